// Uses the installed headers and libraries the way a host does: logs and
// observes a record, opens a database, stores settings and a recipient and
// reads them back, composes a branded body, names an error value both ways
// a host may spell it (the client's and the leaf header's).
#include <libsmtp/classlogs.h>
#include <libsmtp/database_t.h>
#include <libsmtp/oauth_provider_t.h>
#include <libsmtp/smtp_error_t.h>
#include <libsmtp/smtp_t.h>
#include <libsmtp/template_snmp_email_t.h>
#include <libsmtp/utility_t.h>

#include <QCoreApplication>
#include <QMetaEnum>
#include <QMetaType>
#include <QTemporaryDir>

#include <cstdio>

// Walks through the installed API in one pass and stops at the first check that fails, each with
// its own exit status from 1 to 8, so the status alone tells which step broke. The log record and
// the database are written first and checked later: the counter filled by the observer is compared
// only after the database and template checks, and the stored values are read through a second
// database object on the same file. The enum checks come last, partly at compile time.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seen = 0;
    auto* logs = utility::logs::classlogs::getInstance();
    // The lambda holds seen by reference and counts only records whose text is exactly "hello", so
    // other log lines do not disturb the later test for 1. main starts no event loop, so that test
    // also requires delivery to work without one here.
    int const id = logs->addObserver([&](utility::logs::record_t const& r) { seen += r.message == "hello"; });
    logs->log_asynch(QStringLiteral("hello"), utility::logs::Info, QStringLiteral("main"), __FILE__, __LINE__);
    logs->removeObserver(id);

    QTemporaryDir dir;
    database::database_t db(dir.filePath(QStringLiteral("home.db")));
    if (!db.isOpen()) {
        std::fprintf(stderr, "open: %s\n", qPrintable(db.lastError()));
        return 1;
    }
    database::persistent::objects::ps_smtp_notify_t settings(QStringLiteral("mail.example.org"), 587,
        QStringLiteral("panel@example.org"), QStringLiteral("secret"), QStringLiteral("STARTTLS"),
        QStringLiteral("AUTO"));
    QString const key = db.addEmail(QStringLiteral("ann@example.org"), QStringLiteral("Ann"));
    if (!db.storeSMTP(settings) || key.isEmpty()) return 2;
    // Opened while db is still open, so the values compared below come through an object that did
    // not write them.
    database::database_t again(dir.filePath(QStringLiteral("home.db")));
    auto* notify = again.getPersistent()->getDbs()->getNotify();
    // The order of the || terms matters: the address is read only once list_email(key) has given a
    // non-null entry.
    if (!(*notify->getSMTP() == settings) || !notify->list_email(key) ||
        notify->list_email(key)->getAddress() != QLatin1String("ann@example.org"))
        return 3;
    smtp_engine::template_snmp_email_t tpl;
    if (!tpl.getMessage(QStringLiteral("T"), QStringLiteral("C")).contains(QLatin1String("PALUX QORTEX - T"))) return 4;
    if (utility::utility_t::getHash(QString()) != QLatin1String("da39a3ee5e6b4b0d3255bfef95601890afd80709")) return 5;
    if (seen != 1) return 6;
    oauth_provider_t google;
    // The port is looked at only after preset() reports success.
    if (!oauth_provider_t::preset(QStringLiteral("google"), QString(), &google) || google.port != 587) return 7;
    static_assert(smtp_client_t::Timeout == smtp_error_t::Timeout && smtp_client_t::Timeout == 19, "stable values");
    smtp_client_t::SmtpError const e = smtp_client_t::LoginDenied;
    // 999 checks the fallback for a number without a name, which must come out as "Error999".
    // qstrcmp accepts the null that valueToKey() returns for an unknown value, so a missing key
    // ends in status 8 instead of a crash. The last term requires the lookup by spelled name to
    // find the same type id as the template.
    if (smtp_error_t::name(e) != QLatin1String("LoginDenied") || smtp_error_t::name(999) != QLatin1String("Error999") ||
        qstrcmp(QMetaEnum::fromType<smtp_client_t::SmtpError>().valueToKey(e), "LoginDenied") != 0 ||
        QMetaType::type("smtp_client_t::SmtpError") != qMetaTypeId<smtp_client_t::SmtpError>())
        return 8;
    std::printf("consumer ok\n");
    return 0;
}

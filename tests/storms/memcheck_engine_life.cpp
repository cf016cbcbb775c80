// Driver for valgrind memcheck: the engine's whole life against a real
// database file and a loopback SMTP receiver - create, 100 rebuilds from
// stored settings changes, 100 notifications, destroy. Exit status 0 only
// when every notification arrived (memcheck adds its own verdict).
#include "database_t.h"
#include "loopback_smtp_t.h"
#include "ps_email_notify_t.h"
#include "ps_smtp_notify_t.h"
#include "smtp_client_t.h"
#include "smtp_outbox_t.h"
#include "smtp_t.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>

using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    smtp_outbox_t::setRate(0);  // 100 notifications at once, not spaced by the rate
    int status = 1;
    {
        QTemporaryDir dir;
        loopback_smtp_t server;
        if (!dir.isValid() || !server.start(QStringList{QStringLiteral("--ignore-stdin")})) return 2;
        auto settings = [&](int i) {
            return ps_smtp_notify_t(QStringLiteral("127.0.0.1"), server.port(),
                QStringLiteral("panel+%1@example.org").arg(i), QString(), QStringLiteral("TCP"),
                QStringLiteral("NONE"));
        };
        database::database_t db(dir.filePath(QStringLiteral("home.db")));
        if (!db.isOpen() || !db.storeSMTP(settings(0))) return 3;
        auto* engine = new smtp_engine::smtp_t(&db);
        for (int i = 1; i <= 100; ++i) {
            db.storeSMTP(settings(i));
            QCoreApplication::processEvents();
        }
        QCoreApplication::sendPostedEvents(nullptr, 0);
        QList<ps_email_notify_t> const to{ps_email_notify_t(QStringLiteral("ann@example.org"), QStringLiteral("Ann"))};
        for (int i = 0; i < 100; ++i)
            engine->sendEmails(to, QStringLiteral("notification %1").arg(i), QStringLiteral("<p>%1</p>").arg(i));
        bool const all = server.waitForMessages(100, 240000);
        delete engine;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bool const drained = smtp_client_t::waitForPendingTransfers(60000);
        std::printf("arrived %d of 100, transfers drained %d\n", static_cast<int>(server.messages().size()), drained);
        status = all && drained ? 0 : 1;
    }
    return status;
}

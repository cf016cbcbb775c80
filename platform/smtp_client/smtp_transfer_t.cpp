#include "smtp_transfer_t.h"

#include "mime_composer_t.h"
#include "smtp_auth_t.h"
#include "smtp_connection_t.h"
#include "smtp_error_t.h"
#include "smtp_host_name_t.h"
#include "smtp_pool_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_token_source_t.h"
#include "smtp_transcript_t.h"

#include "type_smtp_auth_type_t.h"
#include "type_smtp_connection_type_t.h"

#include <QDateTime>

#include <arpa/inet.h>
#include <netinet/in.h>

using database::definition::smtp::type_smtp_auth_type_t;
using database::definition::smtp::type_smtp_connection_type_t;
using E = smtp_error_t;
using failure_t = smtp_connection_t::failure_t;

namespace {

QString quoted(QString const& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

bool isLoopbackLiteral(QString const& host) {
    QByteArray const h = host.toLatin1();
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, h.constData(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, h.constData(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// AUTO without a user counts as no login at all, while a named method such as PLAIN without a user
// still counts as needing one; checkSettings() relies on that difference to report the missing
// user.
bool authNeeded(smtp_settings_t const& s) {
    return !(s.authMethod == type_smtp_auth_type_t::NONE.ToString() ||
             (s.authMethod == type_smtp_auth_type_t::AUTO.ToString() && s.user.isEmpty()));
}

} // namespace

// A send: a mail to compose, or a composed message with its envelope.
struct smtp_transfer_t::request_t {
    // Borrowed, like message below: run() finishes before send() or sendMessage() returns, so the
    // caller's object outlives the use. When mail is set, run() works out sender and recipients
    // from it and does not read the two fields below.
    smtp_mail_t const* mail = nullptr;
    QString sender;
    QStringList recipients;
    QByteArray const* message = nullptr;
};

smtp_transfer_t::smtp_transfer_t(smtp_settings_t settings, reuse_t reuse) : s_(std::move(settings)), reuse_(reuse) {}

smtp_transfer_t::~smtp_transfer_t() = default;

smtp_outcome_t smtp_transfer_t::send(smtp_mail_t const& mail) {
    request_t r;
    r.mail = &mail;
    return run(&r);
}

smtp_outcome_t smtp_transfer_t::sendMessage(QString const& sender, QStringList const& recipients,
                                            QByteArray const& message) {
    request_t r;
    r.sender = sender;
    r.recipients = recipients;
    r.message = &message;
    return run(&r);
}

smtp_outcome_t smtp_transfer_t::test() { return run(nullptr); }

// Stops at the first setting that fails, so the text names one problem even when there are
// several. message may be null and is left untouched on success.
int smtp_transfer_t::checkSettings(smtp_settings_t const& s, QString* message) {
    auto refuse = [&](QString const& text) {
        if (message) *message = text;
        return int(E::InvalidSettings);
    };
    if (!type_smtp_connection_type_t::isValid(s.connectionType))
        return refuse(
            QStringLiteral("unknown connection type %1 (expected TCP, STARTTLS or SSL)").arg(quoted(s.connectionType)));
    if (!type_smtp_auth_type_t::isValid(s.authMethod))
        return refuse(QStringLiteral("unknown authentication method %1 (expected AUTO, PLAIN, LOGIN, CRAM-MD5, "
                                     "XOAUTH2 or NONE)")
                          .arg(quoted(s.authMethod)));
    if (!smtp_host_name_t::isValid(s.host))
        return refuse(QStringLiteral("invalid server host name %1").arg(quoted(s.host)));
    if (s.port < 1 || s.port > 65535) return refuse(QStringLiteral("invalid server port %1").arg(s.port));
    if (!s.clientName.isEmpty() && !mime_composer_t::isDomain(s.clientName))
        return refuse(QStringLiteral("invalid client name for EHLO %1").arg(quoted(s.clientName)));
    if (authNeeded(s) && s.user.isEmpty())
        return refuse(QStringLiteral("authentication method %1 needs a user name").arg(s.authMethod));
    return E::NoError;
}

// Writes *sender and *recipients after the last check has passed, so a refusal leaves both as they
// were. Each of the three pointers may be null.
int smtp_transfer_t::checkEnvelope(smtp_settings_t const& s, smtp_mail_t const& mail, QString* sender,
                                   QStringList* recipients, QString* message) {
    auto refuse = [&](int value, QString const& text) {
        if (message) *message = text;
        return value;
    };
    QString from = mail.sender.address;
    if (from.isEmpty()) from = s.sender;
    if (from.isEmpty()) {
        // The user name is the last resort and has its own error: a login such as "robot" is no
        // address, hence MissingSender. A malformed sender in the mail or the settings is not
        // replaced by the next candidate but ends in InvalidAddress below.
        if (!mime_composer_t::isAddrSpec(s.user))
            return refuse(
                E::MissingSender,
                QStringLiteral("the message has no sender address and the user name is not an e-mail address"));
        from = s.user;
    }
    if (!mime_composer_t::isAddrSpec(from))
        return refuse(E::InvalidAddress, QStringLiteral("invalid sender address %1").arg(quoted(from)));
    QStringList all;
    // Duplicates are kept: an address in both to and ccn is named twice in the envelope.
    for (auto const* list : {&mail.to, &mail.ccn}) {
        for (auto const& r : *list) {
            if (!mime_composer_t::isAddrSpec(r.address))
                return refuse(E::InvalidAddress, QStringLiteral("invalid recipient address %1").arg(quoted(r.address)));
            all << r.address;
        }
    }
    if (all.isEmpty()) return refuse(E::NoRecipients, QStringLiteral("the message has no recipients"));
    if (sender) *sender = from;
    if (recipients) *recipients = all;
    return E::NoError;
}

smtp_outcome_t smtp_transfer_t::run(request_t const* request) {
    smtp_outcome_t o;
    auto refuse = [&o](int value, QString const& text) {
        o.value = value;
        o.message = text;
        o.stage = smtp_stage_t::none;
        return o;
    };

    // --- settings, checked before anything is sent ------------------------------
    QString text;
    if (checkSettings(s_, &text) != E::NoError) return refuse(E::InvalidSettings, text);
    QString const& conn = s_.connectionType;
    QString const host = smtp_host_name_t::wireForm(s_.host);
    smtp_connection_t::config_t cfg;
    cfg.host = host;
    cfg.port = s_.port;
    cfg.tls = conn == type_smtp_connection_type_t::SSL.ToString()        ? smtp_connection_t::tls_t::implicit
              : conn == type_smtp_connection_type_t::STARTTLS.ToString() ? smtp_connection_t::tls_t::starttls
                                                                         : smtp_connection_t::tls_t::none;
    cfg.clientName = s_.clientName;
    cfg.connectLimit = std::chrono::seconds(s_.connectSeconds);
    cfg.replyLimit = std::chrono::seconds(s_.replySeconds);
    smtp_runtime_core_t& runtime = smtp_runtime_core_t::of(s_);
    cfg.transcript = s_.transcript ? s_.transcript : runtime.transcript();
    if (cfg.tls != smtp_connection_t::tls_t::none) {
        // The CA certificates, parsed once per source and shared (ca_store_t).
        cfg.caStore = runtime.caStores().forTransfer(s_.caFile, &text);
        cfg.tlsSessions = runtime.tlsSessions();
        if (!cfg.caStore) return refuse(E::CaFileMissing, text);
    }
    bool const needAuth = authNeeded(s_);
    bool const xoauth2 = s_.authMethod == type_smtp_auth_type_t::XOAUTH2.ToString();
    bool const tokenFromSource = needAuth && xoauth2 && s_.tokenSource;
    if (needAuth && cfg.tls == smtp_connection_t::tls_t::none && (!s_.password.isEmpty() || tokenFromSource)) {
        if (smtp_host_name_t::isIpLiteral(host) && !isLoopbackLiteral(host))
            return refuse(
                E::PlaintextPasswordRefused,
                QStringLiteral("refusing to send the password to %1 without TLS: use STARTTLS or SSL").arg(host));
        cfg.loopbackOnly = true;  // a name: only the loopback addresses it resolves to
    }

    // --- envelope, checked before anything is sent -------------------------------
    QString sender;
    QStringList recipients;
    QByteArray composed;
    QByteArray const* payload = nullptr;
    if (request && request->mail) {
        int const v = checkEnvelope(s_, *request->mail, &sender, &recipients, &text);
        if (v != E::NoError) return refuse(v, text);
        if (!mime_composer_t::composeMessage(*request->mail, sender, QDateTime::currentDateTime(),
                                             mime_composer_t::newMessageId(sender), &composed, &text))
            return refuse(E::InternalError, text);
        payload = &composed;
    } else if (request) {
        sender = request->sender;
        recipients = request->recipients;
        if (!mime_composer_t::isAddrSpec(sender))
            return refuse(E::InvalidAddress, QStringLiteral("invalid sender address %1").arg(quoted(sender)));
        for (QString const& r : recipients)
            if (!mime_composer_t::isAddrSpec(r))
                return refuse(E::InvalidAddress, QStringLiteral("invalid recipient address %1").arg(quoted(r)));
        if (recipients.isEmpty()) return refuse(E::NoRecipients, QStringLiteral("the message has no recipients"));
        payload = request->message;
    }
    for (QString const& r : recipients) o.recipients.push_back({r, 0, {}});
    QList<QByteArray> envelope;
    for (QString const& r : recipients) envelope << r.toLatin1();

    // --- the secret: the password, or a bearer token from the source -----------
    QByteArray const user = s_.user.toUtf8();
    QByteArray secret = s_.password.toUtf8();
    if (tokenFromSource) {
        smtp_token_source_t::token_t const token = s_.tokenSource->accessToken(false);
        if (!token.ok) return refuse(token.errorValue, token.message);
        secret = token.bearer.toUtf8();
    }

    // --- the exchange ------------------------------------------------------------
    QByteArray const none;
    QByteArray const& data = payload ? *payload : none;  // stuffed as it is sent, never copied
    auto const deadline = smtp_connection_t::clock_t::now() + std::chrono::seconds(s_.totalSeconds);
    QString const where = (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
                          QLatin1Char(':') + QString::number(s_.port);

    auto finish = [&](failure_t const& f) {
        o.ok = false;
        o.value = f.value;
        o.stage = f.stage;
        o.replyCode = f.code;
        o.reply = f.stage == smtp_stage_t::auth ? QString() : f.reply;
        QStringList refused;
        for (smtp_rcpt_result_t const& r : o.recipients)
            if (r.code >= 400) {
                o.rejected << r.address;
                refused << QStringLiteral("%1 (%2)").arg(r.address, r.reply);
            }
        QString what = f.what;
        if (f.value == E::LoginDenied)
            what = QStringLiteral("login denied for user %1").arg(quoted(s_.user));
        else if (f.value == E::TemporaryFailure && f.stage == smtp_stage_t::auth && f.code > 0)
            what = QStringLiteral("temporary failure of the login for user %1").arg(quoted(s_.user));
        else if (f.stage == smtp_stage_t::rcpt &&
                 (f.value == E::AllRecipientsRejected || f.value == E::TemporaryFailure))
            what += QStringLiteral(": ") + refused.join(QStringLiteral(", "));
        bool const bare = f.stage == smtp_stage_t::none ||
                          (f.stage == smtp_stage_t::connect && f.value != E::Timeout) || f.value == E::CaFileMissing ||
                          f.value == E::OAuthLoginRequired || f.value == E::OAuthTokenFailed;
        if (bare) {
            o.message = what;
            return o;
        }
        QString said;
        if (f.code > 0 && f.stage == smtp_stage_t::auth)
            said = QStringLiteral(": server replied %1").arg(f.code);  // never the text
        else if (f.code > 0)
            said = QStringLiteral(": server replied %1")
                       .arg(quoted(f.reply.isEmpty() ? QString::number(f.code) : f.reply));
        else if (f.value == E::Timeout || f.value == E::ConnectionDropped)
            said = QStringLiteral(": no reply from the server");
        o.message = QStringLiteral("%1 at %2 (%3, stage %4)%5").arg(what, where, conn, smtpStageName(f.stage), said);
        return o;
    };

    // AUTH on a session, with one forced token refresh when the server
    // refuses a token from the source (XOAUTH2: 334 with its error, 535).
    auto login = [&](std::unique_ptr<smtp_connection_t>& c, failure_t* f) {
        if (!c->offersAuth()) {
            *f = {E::NoAuthOffered, smtp_stage_t::auth, 0, {}, QStringLiteral("the server offered no authentication")};
            return false;
        }
        smtp_auth_t::mechanism_t const m = smtp_auth_t::choose(s_.authMethod, c->authMechanisms());
        if (m == smtp_auth_t::mechanism_t::none) {
            *f = {E::AuthMechanismUnavailable,
                  smtp_stage_t::auth,
                  0,
                  {},
                  QStringLiteral("the server does not offer authentication method %1 (offers %2)")
                      .arg(s_.authMethod, c->authMechanisms().join(QLatin1Char(' ')))};
            return false;
        }
        if (c->login(m, user, secret, deadline, f)) return true;
        if (!(tokenFromSource && f->value == E::LoginDenied)) return false;
        smtp_token_source_t::token_t const token = s_.tokenSource->accessToken(true);
        if (!token.ok) {
            *f = {token.errorValue, smtp_stage_t::auth, 0, {}, token.message};
            return false;
        }
        secret = token.bearer.toUtf8();
        if (!c->isUp()) {
            c = std::make_unique<smtp_connection_t>(cfg);
            if (!c->open(deadline, f)) return false;
        }
        return c->login(m, user, secret, deadline, f);
    };

    bool const pooled = reuse_ == reuse_t::pooled && payload;
    QByteArray const key = pooled ? smtp_pool_t::keyOf(s_) : QByteArray();
    std::unique_ptr<smtp_connection_t> c;
    if (pooled) c = runtime.pool().take(key);
    bool reused = c != nullptr;
    failure_t f;
    smtp_connection_t::transaction_t t;
    for (;;) {
        if (!c) {
            c = std::make_unique<smtp_connection_t>(cfg);
            if (!c->open(deadline, &f) || (needAuth && !login(c, &f))) {
                c->quit();
                return finish(f);
            }
        }
        if (!payload) {  // the login test ends here
            c->quit();
            o.ok = true;
            o.stage = needAuth ? smtp_stage_t::auth : smtp_stage_t::ehlo;
            return o;
        }
        bool const sent = c->transact(sender.toLatin1(), envelope, data, deadline, &t, &f);
        for (int i = 0; i < o.recipients.size() && i < t.recipients.size(); ++i) {
            o.recipients[i].code = t.recipients[i].code;
            o.recipients[i].reply = t.recipients[i].reply;
        }
        if (!sent && reused && !t.mailAccepted) {
            // A kept connection the server gave up on: nothing was
            // delivered, so once more on a fresh one.
            c->quit();
            c.reset();
            reused = false;
            for (smtp_rcpt_result_t& r : o.recipients) r = {r.address, 0, {}};
            continue;
        }
        if (!sent) {
            c->quit();
            return finish(f);
        }
        if (pooled)
            runtime.pool().put(key, std::move(c), std::chrono::seconds(s_.idleSeconds));
        else
            c->quit();
        break;
    }

    o.ok = true;
    o.dataAccepted = true;
    o.stage = smtp_stage_t::message;
    o.replyCode = t.finalCode;
    o.reply = t.finalReply;
    QStringList refused;
    for (smtp_rcpt_result_t const& r : o.recipients)
        if (r.code >= 400) {
            o.rejected << r.address;
            refused << QStringLiteral("%1 (%2)").arg(r.address, r.reply);
        }
    if (!refused.isEmpty()) {
        o.value = E::SomeRecipientsRejected;
        o.message = QStringLiteral("sent, but the server refused %1 of %2 recipients: %3")
                        .arg(refused.size())
                        .arg(o.recipients.size())
                        .arg(refused.join(QStringLiteral(", ")));
    }
    return o;
}

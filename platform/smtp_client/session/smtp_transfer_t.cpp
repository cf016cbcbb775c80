#include "smtp_transfer_t.h"

#include "mime_composer_t.h"
#include "smtp_auth_t.h"
#include "smtp_connection_t.h"
#include "smtp_error_t.h"
#include "smtp_error_text_t.h"
#include "smtp_host_name_t.h"
#include "smtp_pool_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_token_source_t.h"
#include "smtp_transcript_t.h"

#include <QDateTime>

#include <arpa/inet.h>
#include <netinet/in.h>

using E = smtp_error_t;
using T = smtp_error_text_t;
using failure_t = smtp_connection_t::failure_t;
using connection_t = std::unique_ptr<smtp_connection_t>;

namespace {

bool isLoopbackLiteral(QString const& host) {
    QByteArray const h = host.toLatin1();
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, h.constData(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, h.constData(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool authNeeded(smtp_settings_t const& s) {
    return !(s.authMethod == smtp_auth_method_t::none ||
             (s.authMethod == smtp_auth_method_t::automatic && s.user.isEmpty()));
}

smtp_connection_t::tls_t tlsOf(smtp_connection_type_t type) {
    switch (type) {
    case smtp_connection_type_t::ssl: return smtp_connection_t::tls_t::implicit;
    case smtp_connection_type_t::starttls: return smtp_connection_t::tls_t::starttls;
    case smtp_connection_type_t::tcp:
    case smtp_connection_type_t::invalid: break;
    }
    return smtp_connection_t::tls_t::none;
}

smtp_outcome_t refusedOutcome(int value, QString const& text) {
    smtp_outcome_t o;
    o.value = value;
    o.message = text;
    o.stage = smtp_stage_t::none;
    return o;
}

// Every recipient the server refused (4xx or 5xx), into rejected; returned
// as the error texts list them.
QStringList collectRefused(smtp_outcome_t* o) {
    QStringList refused;
    for (smtp_rcpt_result_t const& r : o->recipients)
        if (r.code >= 400) {
            o->rejected << r.address;
            refused << T::refusedRecipient(r.address, r.reply);
        }
    return refused;
}

}  // namespace

// What the settings make of a transfer, settled before anything is sent.
struct smtp_transfer_t::plan_t {
    smtp_connection_t::config_t config;
    bool needAuth = false;
    bool tokenFromSource = false;  // XOAUTH2 with a bearer token from the source, not the password
    T::place_t place;              // for the error texts
};

// One exchange under way: the connection taken or opened and logged in
// (acquire), the transaction on it (transact), the connection kept or let
// go (release), and the outcome of a failure.
class smtp_transfer_t::exchange_t {
public:
    exchange_t(smtp_settings_t const& s, plan_t const& plan, bool pooled)
        : s_(s), plan_(plan), pooled_(pooled), key_(pooled ? smtp_pool_t::keyOf(s) : QByteArray()),
          user_(s.user.toUtf8()), secret_(s.password.toUtf8()) {}

    // The bearer token, when it comes from the source; then the time limit
    // of the whole exchange starts.
    bool start(smtp_outcome_t* o) {
        if (plan_.tokenFromSource) {
            smtp_token_source_t::token_t const token = s_.tokenSource->accessToken(false);
            if (!token.ok) {
                o->value = token.errorValue;
                o->message = token.message;
                o->stage = smtp_stage_t::none;
                return false;
            }
            secret_ = token.bearer.toUtf8();
        }
        deadline_ = smtp_connection_t::clock_t::now() + std::chrono::seconds(s_.totalSeconds);
        return true;
    }

    // The connection kept for these settings (pooled, the first time only:
    // a retry goes on a fresh one), else a new one, opened and logged in.
    // *reused: it was a kept one. A failed new one has said goodbye.
    bool acquire(connection_t& c, bool* reused, failure_t* f) {
        *reused = false;
        if (!c && pooled_ && !poolTried_) {
            poolTried_ = true;
            c = smtp_runtime_core_t::of(s_).pool().take(key_);
            *reused = c != nullptr;
        }
        if (c) return true;
        c = std::make_unique<smtp_connection_t>(plan_.config);
        if (c->open(deadline_, f) && (!plan_.needAuth || login(c, f))) return true;
        c->quit();
        return false;
    }

    bool transact(smtp_connection_t& c, smtp_envelope_t const& envelope, smtp_connection_t::transaction_t* t,
        failure_t* f) const {
        QList<QByteArray> recipients;
        for (auto const& r : envelope.recipients()) recipients << r.address.toLatin1();
        return c.transact(envelope.sender().toLatin1(), recipients, envelope.message(), deadline_, t, f);
    }

    // After a success: kept for the next send (pooled), else QUIT.
    void release(connection_t& c) const {
        if (pooled_)
            smtp_runtime_core_t::of(s_).pool().put(key_, std::move(c), std::chrono::seconds(s_.idleSeconds));
        else
            c->quit();
    }

    void failed(failure_t const& f, smtp_outcome_t* o) const {
        o->ok = false;
        o->value = f.value;
        o->stage = f.stage;
        o->replyCode = f.code;
        o->reply = f.stage == smtp_stage_t::auth ? QString() : f.reply;
        QStringList const refused = collectRefused(o);
        o->message = T::failed(plan_.place, {f.value, f.stage, f.code, f.reply, f.what}, refused);
    }

private:
    bool login(connection_t& c, failure_t* f);

    smtp_settings_t const& s_;
    plan_t const& plan_;
    bool const pooled_;
    QByteArray const key_;  // the pool's, when pooled
    bool poolTried_ = false;
    QByteArray const user_;
    QByteArray secret_;
    smtp_connection_t::time_point deadline_{};
};

// AUTH on a session, with one forced token refresh when the server refuses
// a token from the source (XOAUTH2: 334 with its error, 535).
bool smtp_transfer_t::exchange_t::login(connection_t& c, failure_t* f) {
    if (!c->offersAuth()) {
        *f = {E::NoAuthOffered, smtp_stage_t::auth, 0, {}, T::noAuthOffered()};
        return false;
    }
    smtp_auth_t::mechanism_t const m = smtp_auth_t::choose(s_.authMethod, c->authMechanisms());
    if (m == smtp_auth_t::mechanism_t::none) {
        *f = {E::AuthMechanismUnavailable, smtp_stage_t::auth, 0, {},
            T::authMechanismUnavailable(smtp_setting_text_t::name(s_.authMethod), c->authMechanisms())};
        return false;
    }
    if (c->login(m, user_, secret_, deadline_, f)) return true;
    if (!(plan_.tokenFromSource && f->value == E::LoginDenied)) return false;
    smtp_token_source_t::token_t const token = s_.tokenSource->accessToken(true);
    if (!token.ok) {
        *f = {token.errorValue, smtp_stage_t::auth, 0, {}, token.message};
        return false;
    }
    secret_ = token.bearer.toUtf8();
    if (!c->isUp()) {
        c = std::make_unique<smtp_connection_t>(plan_.config);
        if (!c->open(deadline_, f)) return false;
    }
    return c->login(m, user_, secret_, deadline_, f);
}

smtp_transfer_t::smtp_transfer_t(smtp_settings_t settings, reuse_t reuse) : s_(std::move(settings)), reuse_(reuse) {}

smtp_transfer_t::~smtp_transfer_t() = default;

smtp_outcome_t smtp_transfer_t::send(smtp_envelope_t const& envelope) { return run(&envelope); }

smtp_outcome_t smtp_transfer_t::send(smtp_mail_t const& mail) {
    smtp_envelope_t envelope = smtp_envelope_t::of(s_, mail);
    if (envelope.ok())
        envelope.compose(mail, QDateTime::currentDateTime(), mime_composer_t::newMessageId(envelope.sender()));
    return run(&envelope);
}

smtp_outcome_t smtp_transfer_t::sendMessage(
    QString const& sender, QStringList const& recipients, QByteArray const& message) {
    smtp_envelope_t const envelope = smtp_envelope_t::of(sender, recipients, message);
    return run(&envelope);
}

smtp_outcome_t smtp_transfer_t::test() { return run(nullptr); }

int smtp_transfer_t::checkSettings(smtp_settings_t const& s, QString* message) {
    auto refuse = [&](QString const& text) {
        if (message) *message = text;
        return int(E::InvalidSettings);
    };
    if (s.connectionType == smtp_connection_type_t::invalid)
        return refuse(T::unknownConnectionType(s.invalidConnectionType));
    if (s.authMethod == smtp_auth_method_t::invalid) return refuse(T::unknownAuthMethod(s.invalidAuthMethod));
    if (!smtp_host_name_t::isValid(s.host)) return refuse(T::invalidHost(s.host));
    if (s.port < 1 || s.port > 65535) return refuse(T::invalidPort(s.port));
    if (!s.clientName.isEmpty() && !mime_composer_t::isDomain(s.clientName))
        return refuse(T::invalidClientName(s.clientName));
    if (authNeeded(s) && s.user.isEmpty()) return refuse(T::authNeedsUser(smtp_setting_text_t::name(s.authMethod)));
    return E::NoError;
}

int smtp_transfer_t::checkEnvelope(
    smtp_settings_t const& s, smtp_mail_t const& mail, QString* sender, QStringList* recipients, QString* message) {
    smtp_envelope_t const envelope = smtp_envelope_t::of(s, mail);
    if (!envelope.ok()) {
        if (message) *message = envelope.refusal().text;
        return envelope.refusal().value;
    }
    if (sender) *sender = envelope.sender();
    if (recipients) *recipients = envelope.addresses();
    return E::NoError;
}

// The settings as a connection's configuration, or the refusal that stops
// the transfer before anything is sent.
bool smtp_transfer_t::prepare(plan_t* plan, smtp_outcome_t* refusal) const {
    QString text;
    if (checkSettings(s_, &text) != E::NoError) {
        *refusal = refusedOutcome(E::InvalidSettings, text);
        return false;
    }
    smtp_connection_t::config_t& cfg = plan->config;
    cfg.host = smtp_host_name_t::wireForm(s_.host);
    cfg.port = s_.port;
    cfg.tls = tlsOf(s_.connectionType);
    cfg.clientName = s_.clientName;
    cfg.connectLimit = std::chrono::seconds(s_.connectSeconds);
    cfg.replyLimit = std::chrono::seconds(s_.replySeconds);
    smtp_runtime_core_t& runtime = smtp_runtime_core_t::of(s_);
    cfg.transcript = s_.transcript ? s_.transcript : runtime.transcript();
    if (cfg.tls != smtp_connection_t::tls_t::none) {
        // The CA certificates, parsed once per source and shared (ca_store_t).
        cfg.caStore = runtime.caStores().forTransfer(s_.caFile, &text);
        cfg.tlsSessions = runtime.tlsSessions();
        if (!cfg.caStore) {
            *refusal = refusedOutcome(E::CaFileMissing, text);
            return false;
        }
    }
    plan->needAuth = authNeeded(s_);
    plan->tokenFromSource = plan->needAuth && s_.authMethod == smtp_auth_method_t::xoauth2 && s_.tokenSource;
    if (plan->needAuth && cfg.tls == smtp_connection_t::tls_t::none &&
        (!s_.password.isEmpty() || plan->tokenFromSource)) {
        if (smtp_host_name_t::isIpLiteral(cfg.host) && !isLoopbackLiteral(cfg.host)) {
            *refusal = refusedOutcome(E::PlaintextPasswordRefused, T::plaintextRefused(cfg.host));
            return false;
        }
        cfg.loopbackOnly = true;  // a name: only the loopback addresses it resolves to
    }
    plan->place = {s_.user, cfg.host, s_.port, smtp_setting_text_t::name(s_.connectionType)};
    return true;
}

// Acquire a connection, transact on it, release it; a kept connection the
// server gave up on before MAIL FROM was accepted is replaced once by a
// fresh one (nothing was delivered, so nothing is sent twice).
smtp_outcome_t smtp_transfer_t::run(smtp_envelope_t const* envelope) {
    smtp_outcome_t o;
    plan_t plan;
    if (!prepare(&plan, &o)) return o;
    if (envelope && !envelope->ok()) return refusedOutcome(envelope->refusal().value, envelope->refusal().text);
    if (envelope)
        for (auto const& r : envelope->recipients()) o.recipients.push_back({r.address, 0, {}});

    exchange_t x(s_, plan, reuse_ == reuse_t::pooled && envelope);
    if (!x.start(&o)) return o;
    connection_t c;
    bool reused = false;
    failure_t f;
    smtp_connection_t::transaction_t t;
    for (;;) {
        if (!x.acquire(c, &reused, &f)) {
            x.failed(f, &o);
            return o;
        }
        if (!envelope) {  // the login test ends here
            c->quit();
            o.ok = true;
            o.stage = plan.needAuth ? smtp_stage_t::auth : smtp_stage_t::ehlo;
            return o;
        }
        bool const sent = x.transact(*c, *envelope, &t, &f);
        for (int i = 0; i < o.recipients.size() && i < t.recipients.size(); ++i) {
            o.recipients[i].code = t.recipients[i].code;
            o.recipients[i].reply = t.recipients[i].reply;
        }
        if (sent) break;
        c->quit();
        c.reset();
        if (!reused || t.mailAccepted) {
            x.failed(f, &o);
            return o;
        }
        for (smtp_rcpt_result_t& r : o.recipients) r = {r.address, 0, {}};
    }
    x.release(c);

    o.ok = true;
    o.dataAccepted = true;
    o.stage = smtp_stage_t::message;
    o.replyCode = t.finalCode;
    o.reply = t.finalReply;
    QStringList const refused = collectRefused(&o);
    if (!refused.isEmpty()) {
        o.value = E::SomeRecipientsRejected;
        o.message = T::someRefused(refused, o.recipients.size());
    }
    return o;
}

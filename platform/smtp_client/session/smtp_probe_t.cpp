/*
 * Runs one login test and gathers what the server said into a report. run copies the settings,
 * hands smtp_transfer_t a collector_t as its transcript and lets test() drive the exchange; the
 * collector fills the greeting, capability, TLS and login fields as events arrive. run then adds
 * the outcome. Each event is also passed on to the caller's transcript, if there is one.
 */
#include "smtp_probe_t.h"

#include "smtp_outcome_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_settings_t.h"
#include "smtp_transfer_t.h"

namespace {

// Collects the report from the session's transcript, and passes it on.
class collector_t : public smtp_transcript_t {
public:
    // Keeps a plain pointer: the report must outlive every event.
    collector_t(smtp_probe_t::report_t* report, std::shared_ptr<smtp_transcript_t> also)
        : r_(report), also_(std::move(also)) {}

    void connected(QString const& address, int port) override {
        r_->address = address;
        r_->port = port;
        awaitingGreeting_ = true;
        if (also_) also_->connected(address, port);
    }
    void sent(QByteArray const& line) override {
        QByteArray const verb = line.left(5).toUpper();
        // Five characters take in the space, so only the whole verb matches. The flag marks the
        // next complete reply as the one to read capabilities from.
        afterEhlo_ = verb == "EHLO " || verb == "HELO ";
        lines_.clear();
        if (also_) also_->sent(line);
    }
    void received(int code, QByteArray const& text, bool last) override {
        lines_ << QString::fromUtf8(text);
        if (last) {
            if (awaitingGreeting_) {
                r_->greetingCode = code;
                r_->greeting = lines_.join(QLatin1Char(' '));
                awaitingGreeting_ = false;
            } else if (afterEhlo_ && code == 250) {
                // The first line of an EHLO reply names the server and is not a capability.
                capabilities(lines_.mid(1));
            }
            afterEhlo_ = false;
            lines_.clear();
        }
        if (also_) also_->received(code, text, last);
    }
    void dataSent(qint64 octets, qint64 lines) override {
        if (also_) also_->dataSent(octets, lines);
    }
    void tls(tls_t const& state) override {
        r_->tlsSeen = true;
        r_->tls = state;
        if (also_) also_->tls(state);
    }
    void authenticated(QString const& mechanism, int code) override {
        r_->mechanism = mechanism;
        r_->authCode = code;
        if (also_) also_->authenticated(mechanism, code);
    }

private:
    // RFC 5321 4.1.1.1: a keyword and its parameters a line; after
    // STARTTLS the second EHLO replaces what the first said.
    void capabilities(QStringList const& lines) {
        // Everything is reset first, so a keyword that the second EHLO no longer lists does not
        // linger from the first.
        r_->capabilities = lines;
        r_->size = -1;
        r_->pipelining = r_->eightBitMime = r_->smtpUtf8 = r_->startTls = false;
        r_->authMechanisms.clear();
        for (QString const& l : lines) {
            // Both spellings of AUTH are read below: "AUTH PLAIN LOGIN" and "AUTH=LOGIN PLAIN"
            // together give PLAIN and LOGIN once each. A blank line gives an empty keyword, which
            // matches nothing.
            QStringList const words = l.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            QString const keyword = words.value(0).toUpper();
            // "SIZE 1000" gives 1000; a bare "SIZE" has no second word, and the empty text
            // converts to 0.
            if (keyword == QLatin1String("SIZE"))
                r_->size = words.value(1).toLongLong();
            else if (keyword == QLatin1String("PIPELINING"))
                r_->pipelining = true;
            else if (keyword == QLatin1String("8BITMIME"))
                r_->eightBitMime = true;
            else if (keyword == QLatin1String("SMTPUTF8"))
                r_->smtpUtf8 = true;
            else if (keyword == QLatin1String("STARTTLS"))
                r_->startTls = true;
            else if (keyword == QLatin1String("AUTH") || keyword.startsWith(QLatin1String("AUTH=")))
                for (QString const& m :
                    keyword == QLatin1String("AUTH") ? words.mid(1) : QStringList{keyword.mid(5)} + words.mid(1))
                    if (!r_->authMechanisms.contains(m.toUpper())) r_->authMechanisms << m.toUpper();
        }
    }

    smtp_probe_t::report_t* r_;
    std::shared_ptr<smtp_transcript_t> also_;
    bool awaitingGreeting_ = false;
    bool afterEhlo_ = false;
    QStringList lines_;
};

}  // namespace

smtp_probe_t::report_t smtp_probe_t::run(settings_t const& settings, std::shared_ptr<smtp_transcript_t> also) {
    report_t report;
    smtp_settings_t s;
    s.host = settings.host;
    s.port = settings.port;
    smtp_setting_text_t::setConnectionType(s, settings.connectionType);
    smtp_setting_text_t::setAuthMethod(s, settings.authMethod);
    s.user = settings.user;
    s.password = settings.password;
    s.caFile = settings.caFile;
    s.clientName = settings.clientName;
    s.tokenSource = settings.tokenSource;
    s.connectSeconds = settings.connectSeconds;
    s.replySeconds = settings.replySeconds;
    s.totalSeconds = settings.totalSeconds;
    // Not a positive idle time, which smtp_pool_t::put requires before it keeps a connection.
    s.idleSeconds = 0;
    s.transcript = std::make_shared<collector_t>(&report, std::move(also));
    // Read from the converted method: automatic without a user means no login, while a method
    // named outright counts as needing one even when the user is empty.
    report.loginNeeded = !(s.authMethod == smtp_auth_method_t::none ||
                           (s.authMethod == smtp_auth_method_t::automatic && s.user.isEmpty()));
    smtp_outcome_t const o = smtp_transfer_t(s).test();
    report.ok = o.ok;
    report.error = o.value;
    report.stage = smtpStageName(o.stage);
    report.message = o.message;
    return report;
}

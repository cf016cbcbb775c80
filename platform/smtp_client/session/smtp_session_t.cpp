#include "smtp_session_t.h"

#include "smtp_data_t.h"
#include "smtp_error_t.h"
#include "smtp_handshake_t.h"

#include "classlogs.h"

using std::chrono::milliseconds;
using E = smtp_error_t;

namespace {

QString seconds(milliseconds ms) {
    return ms.count() % 1000 == 0 ? QString::number(ms.count() / 1000) : QString::number(ms.count() / 1000.0, 'f', 1);
}

// A refused MAIL (or DATA) is the verdict on the recipients it covers:
// their records carry it, not what the server said to their RCPTs.
void standFor(smtp_session_t::transaction_t* t, smtp_reply_t const& r, bool acceptedOnly) {
    for (smtp_session_t::rcpt_t& x : t->recipients)
        if (!acceptedOnly || x.code / 100 == 2) x = {r.code(), r.text()};
}

}  // namespace

char const* smtp_session_t::stateName(state_t state) {
    switch (state) {
    case state_t::down: return "down";
    case state_t::ready: return "ready";
    case state_t::auth: return "auth";
    case state_t::transaction: return "transaction";
    case state_t::data: return "data";
    }
    return "?";
}

smtp_session_t::smtp_session_t(
    smtp_connection_config_t const& config, smtp_secrets_t* secrets, smtp_handshake_t const* handshake)
    : cfg_(config), secrets_(secrets), handshake_(handshake) {}

smtp_session_t::~smtp_session_t() = default;

void smtp_session_t::setState(state_t state) {
    if (state == state_) return;
    cfg_.logTransition("session with", stateName(state_), stateName(state), "smtp_session_t::setState");
    state_ = state;
}

void smtp_session_t::begin(std::unique_ptr<smtp_channel_t> channel) {
    channel_ = std::move(channel);
    setState(channel_ ? state_t::ready : state_t::down);
}

void smtp_session_t::end() {
    setState(state_t::down);
    channel_.reset();
}

// --- the channel -------------------------------------------------------------------------

void smtp_session_t::ioFailure(
    smtp_channel_t::status_t status, smtp_stage_t stage, time_point deadline, smtp_failure_t* failure) {
    using status_t = smtp_channel_t::status_t;
    failure->stage = stage;
    failure->code = 0;
    failure->reply.clear();
    switch (status) {
    case status_t::timeout: {
        bool const past = clock_t::now() >= deadline;
        failure->value = E::Timeout;
        failure->what = past
                            ? QStringLiteral("time limit reached (the whole exchange took too long)")
                            : QStringLiteral("time limit reached (no reply within %1 s)").arg(seconds(cfg_.replyLimit));
        // A goodbye still fits after a reply that did not come, never in
        // the middle of message data.
        if (state_ == state_t::data || past) setState(state_t::down);
        return;
    }
    case status_t::closed:
        failure->value = E::ConnectionDropped;
        failure->what = QStringLiteral("connection lost (the server closed the connection)");
        break;
    case status_t::malformed:
        failure->value = E::ConnectionDropped;
        failure->what = QStringLiteral("connection lost (the server's reply is not SMTP)");
        break;
    case status_t::too_long:
        failure->value = E::ConnectionDropped;
        failure->what = QStringLiteral("connection lost (the server's reply is too long)");
        break;
    case status_t::early:
        // Replies out of step with the commands: none of them can be
        // trusted. Still up, so the goodbye is said.
        failure->value = E::TemporaryFailure;
        failure->what = QStringLiteral("protocol error (the server replied before the command was sent)");
        return;
    case status_t::ok: break;
    }
    setState(state_t::down);
}

bool smtp_session_t::readReply(smtp_reply_t* reply, smtp_stage_t stage, time_point deadline, smtp_failure_t* failure) {
    if (state_ == state_t::down || !channel_) {
        ioFailure(smtp_channel_t::status_t::closed, stage, deadline, failure);
        return false;
    }
    smtp_channel_t::status_t const s = channel_->read(reply, std::min(deadline, clock_t::now() + cfg_.replyLimit));
    if (s == smtp_channel_t::status_t::ok) return true;
    ioFailure(s, stage, deadline, failure);
    return false;
}

bool smtp_session_t::writeCommands(
    QByteArray const& bytes, smtp_stage_t stage, time_point deadline, smtp_failure_t* failure) {
    if (state_ == state_t::down || !channel_) {
        ioFailure(smtp_channel_t::status_t::closed, stage, deadline, failure);
        return false;
    }
    smtp_channel_t::status_t const s = channel_->write(bytes, cfg_.replyLimit, deadline);
    if (s == smtp_channel_t::status_t::ok) return true;
    ioFailure(s, stage, deadline, failure);
    return false;
}

bool smtp_session_t::writeData(QByteArray const& message, time_point deadline, smtp_failure_t* failure) {
    // Small pieces are gathered in one buffer (kept for the session's next
    // message); a long run of the message goes from the message's own bytes.
    constexpr qsizetype direct = 16 * 1024, gather = 64 * 1024;
    QByteArray& buffer = dataBuffer_;
    if (buffer.capacity() < gather) buffer.reserve(gather);  // reserved: resize(0) keeps it
    buffer.resize(0);
    bool ok = true;
    // Only the first piece looks for a reply that came before it: once data
    // has gone, a stop would leave the server inside the message (a QUIT
    // would be taken as text). A reply during the data is found by the
    // caller after the end line, which the message then always has.
    bool first = true;
    auto put = [&](QByteArray const& bytes) {
        if (first) {
            first = false;
            return writeCommands(bytes, smtp_stage_t::message, deadline, failure);
        }
        if (state_ == state_t::down || !channel_) {
            ioFailure(smtp_channel_t::status_t::closed, smtp_stage_t::message, deadline, failure);
            return false;
        }
        smtp_channel_t::status_t const s = channel_->writeRegardless(bytes, cfg_.replyLimit, deadline);
        if (s == smtp_channel_t::status_t::ok) return true;
        ioFailure(s, smtp_stage_t::message, deadline, failure);
        return false;
    };
    auto flush = [&] {
        if (ok && !buffer.isEmpty()) ok = put(buffer);
        buffer.resize(0);
    };
    smtp_data_t::forEachPiece(message.constData(), message.size(), [&](char const* d, qsizetype n, bool inMessage) {
        if (!ok) return;
        if (inMessage && n >= direct) {
            flush();
            if (ok) ok = put(QByteArray::fromRawData(d, int(n)));
            return;
        }
        if (buffer.size() + n > gather) flush();
        buffer.append(d, int(n));
    });
    flush();
    return ok;
}

// --- AUTH ----------------------------------------------------------------------------------

bool smtp_session_t::login(smtp_auth_t::mechanism_t mechanism, QByteArray const& user, QByteArray const& secret,
    time_point deadline, smtp_failure_t* failure) {
    secrets_->addSecret(secret);
    for (QByteArray const& form : smtp_auth_t::wireForms(mechanism, user, secret)) secrets_->addWireForm(form);
    if (state_ == state_t::down || !channel_) {
        ioFailure(smtp_channel_t::status_t::closed, smtp_stage_t::auth, deadline, failure);
        return false;
    }
    setState(state_t::auth);
    smtp_auth_t::result_t const r = smtp_auth_t::run(*channel_, mechanism, user, secret, cfg_.replyLimit, deadline);
    if (r.ok) {
        setState(state_t::ready);
        return true;
    }
    if (r.tooManyChallenges) {
        // The server is still in the exchange: a QUIT would be taken for
        // one more answer.
        setState(state_t::down);
        *failure = {E::TemporaryFailure, smtp_stage_t::auth, 0, {},
            QStringLiteral("protocol error (more than %1 AUTH challenges)").arg(smtp_auth_t::maxChallenges)};
        return false;
    }
    if (r.io != smtp_channel_t::status_t::ok)
        ioFailure(r.io, smtp_stage_t::auth, deadline, failure);
    else  // the code and a fixed description: AUTH reply texts may quote what was sent
        *failure = smtp_failure_t::ofReply(smtp_stage_t::auth, r.code, {}, r.code / 100 == 4);
    if (state_ == state_t::auth) setState(state_t::ready);
    return false;
}

// --- the mail transaction (RFC 5321 3.3) -------------------------------------------------

bool smtp_session_t::transact(QByteArray const& sender, QList<QByteArray> const& recipients, QByteArray const& data,
    time_point deadline, transaction_t* result, smtp_failure_t* failure) {
    result->mailAccepted = false;
    result->dataAccepted = false;
    result->recipients = QVector<rcpt_t>(recipients.size());
    bool const pipelining = handshake_->offers("PIPELINING");
    // RFC 1870: the message's size, before dot-stuffing and without the
    // end line; one over the server's limit is not sent at all.
    qint64 const size = smtp_data_t::messageSize(data);
    qint64 const limit = handshake_->offers("SIZE") ? handshake_->sizeLimit() : 0;
    if (limit > 0 && size > limit) {
        *failure = {E::PermanentFailure, smtp_stage_t::mail, 0, {},
            QStringLiteral("the message is too large for the server (%1 octets; the server's limit is %2 "
                           "octets): nothing was sent")
                .arg(size)
                .arg(limit)};
        return false;
    }
    if (state_ == state_t::ready) setState(state_t::transaction);
    bool const ok = mail(sender, recipients, size, pipelining, deadline, result, failure) &&
                    recipientsAndData(recipients, pipelining, deadline, result, failure) &&
                    message(data, deadline, result, failure);
    if (state_ != state_t::down) setState(state_t::ready);
    return ok;
}

bool smtp_session_t::mail(QByteArray const& sender, QList<QByteArray> const& recipients, qint64 size, bool pipelining,
    time_point deadline, transaction_t* result, smtp_failure_t* failure) {
    QByteArray group = "MAIL FROM:<" + sender + '>';
    if (handshake_->offers("SIZE")) group += " SIZE=" + QByteArray::number(size);
    group += "\r\n";
    if (pipelining) {
        for (QByteArray const& r : recipients) group += "RCPT TO:<" + r + ">\r\n";
        group += "DATA\r\n";  // RFC 2920 3.1: DATA ends a group
    }
    if (!writeCommands(group, smtp_stage_t::mail, deadline, failure)) return false;
    smtp_reply_t reply;
    if (!readReply(&reply, smtp_stage_t::mail, deadline, failure)) return false;
    result->mailAccepted = reply.kind() == 2;
    if (result->mailAccepted) return true;
    if (pipelining) drainGroup(recipients.size(), deadline);
    standFor(result, reply, false);
    *failure = smtp_failure_t::ofReply(smtp_stage_t::mail, reply);
    return false;
}

void smtp_session_t::drainGroup(int recipients, time_point deadline) {
    // RFC 2920 3.1: the rest of the group is answered all the same (503
    // "sender not yet given", and so on): read to stay in step, never taken
    // as a verdict. A 354 gets an empty message.
    smtp_failure_t ignored;
    smtp_reply_t reply;
    bool inStep = true;
    for (int i = 0; i < recipients && inStep; ++i) inStep = readReply(&reply, smtp_stage_t::rcpt, deadline, &ignored);
    if (inStep && readReply(&reply, smtp_stage_t::data, deadline, &ignored) && reply.code() == 354 &&
        writeCommands(".\r\n", smtp_stage_t::message, deadline, &ignored))
        readReply(&reply, smtp_stage_t::message, deadline, &ignored);
}

bool smtp_session_t::recipientsAndData(QList<QByteArray> const& recipients, bool pipelining, time_point deadline,
    transaction_t* result, smtp_failure_t* failure) {
    int accepted = 0;
    bool any4xx = false, any5xx = false;
    smtp_reply_t reply, lastRcpt;
    for (int i = 0; i < recipients.size(); ++i) {
        if (!pipelining && !writeCommands("RCPT TO:<" + recipients[i] + ">\r\n", smtp_stage_t::rcpt, deadline, failure))
            return false;
        if (!readReply(&reply, smtp_stage_t::rcpt, deadline, failure)) return false;
        result->recipients[i] = {reply.code(), reply.text()};
        lastRcpt = reply;
        if (reply.kind() == 2)
            ++accepted;
        else if (reply.kind() == 4)
            any4xx = true;
        else
            any5xx = true;
    }
    smtp_reply_t dataReply;
    if (pipelining && !readReply(&dataReply, smtp_stage_t::data, deadline, failure)) return false;
    if (accepted == 0) {
        // RFC 2920 3.1: a 354 after all that gets an empty message, ended at once.
        if (pipelining && dataReply.code() == 354) {
            smtp_reply_t ignored;
            if (writeCommands(".\r\n", smtp_stage_t::message, deadline, failure))
                readReply(&ignored, smtp_stage_t::message, deadline, failure);
        }
        *failure = smtp_failure_t::ofReply(smtp_stage_t::rcpt, lastRcpt.code(), lastRcpt.text(), any4xx && !any5xx);
        return false;
    }
    if (!pipelining && !(writeCommands("DATA\r\n", smtp_stage_t::data, deadline, failure) &&
                           readReply(&dataReply, smtp_stage_t::data, deadline, failure)))
        return false;
    if (dataReply.code() == 354) return true;
    standFor(result, dataReply, true);
    *failure = smtp_failure_t::ofReply(smtp_stage_t::data, dataReply);
    return false;
}

bool smtp_session_t::message(
    QByteArray const& data, time_point deadline, transaction_t* result, smtp_failure_t* failure) {
    setState(state_t::data);
    qint64 const heard = channel_->received();
    if (!writeData(data, deadline, failure)) {
        // Never a QUIT in the middle of message data; when the server
        // spoke before any of it went (TemporaryFailure), the QUIT cannot
        // end a message (no end line follows it).
        setState(
            failure->value == E::TemporaryFailure && state_ != state_t::down ? state_t::transaction : state_t::down);
        return false;
    }
    setState(state_t::transaction);
    if (channel_->received() != heard) {
        // A reply before the end of the data was written answers nothing we sent.
        ioFailure(smtp_channel_t::status_t::early, smtp_stage_t::message, deadline, failure);
        return false;
    }
    smtp_reply_t reply;
    if (!readReply(&reply, smtp_stage_t::message, deadline, failure)) return false;
    if (reply.kind() != 2) {
        *failure = smtp_failure_t::ofReply(smtp_stage_t::message, reply);
        return false;
    }
    result->dataAccepted = true;
    result->finalCode = reply.code();
    result->finalReply = reply.text();
    return true;
}

// --- RSET, QUIT ----------------------------------------------------------------------------

bool smtp_session_t::reset(time_point deadline) {
    smtp_failure_t ignored;
    smtp_reply_t reply;
    return writeCommands("RSET\r\n", smtp_stage_t::mail, deadline, &ignored) &&
           readReply(&reply, smtp_stage_t::mail, deadline, &ignored) && reply.code() == 250;
}

void smtp_session_t::quit() {
    if (state_ != state_t::down && state_ != state_t::data && channel_) {
        // After a failure as after a success: at most 2 s for the answer.
        time_point const end = clock_t::now() + std::chrono::seconds(2);
        // Whatever the server still has to say (a reply that came too
        // late, or too early) does not keep the goodbye back.
        if (channel_->writeRegardless("QUIT\r\n", std::chrono::seconds(2), end) == smtp_channel_t::status_t::ok) {
            // Its answer is the 221; replies still due before it (late or
            // out of step) are passed over, so that none is left unread
            // when the connection closes (which would reset it, and the
            // QUIT could be lost).
            smtp_reply_t reply;
            while (channel_->read(&reply, end) == smtp_channel_t::status_t::ok && reply.code() != 221) {
            }
        }
    }
    end();
}

bool smtp_session_t::stillQuiet() { return state_ != state_t::down && channel_ && !channel_->peerSpoke(); }

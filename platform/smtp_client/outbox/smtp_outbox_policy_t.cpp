#include "smtp_outbox_policy_t.h"

#include "smtp_error_t.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

using E = smtp_error_t;

namespace {

using R = smtp_recipient_state_t;
using S = smtp_entry_state_t;

bool is4xx(int code) { return code >= 400 && code < 500; }
bool is5xx(int code) { return code >= 500 && code < 600; }

}  // namespace

smtp_outbox_policy_t::next_t smtp_outbox_policy_t::classify(smtp_outcome_t const& o) {
    if (o.dataAccepted) return next_t::delivered;
    // RFC 5321 4.2.1: a 4xx is transient wherever it comes (greeting, EHLO,
    // STARTTLS as RFC 3207's 454, AUTH as RFC 4954's 454, MAIL, DATA, after
    // the data), whatever error value the transfer gave it.
    if (o.stage != smtp_stage_t::rcpt && is4xx(o.replyCode)) return next_t::retry;
    switch (o.value) {
    case E::NameLookupFailed:
    case E::ConnectFailed:
    case E::TlsHandshakeFailed:
    case E::TemporaryFailure:
    case E::Timeout:
    case E::ConnectionDropped:
    case E::InternalError:
    case E::OAuthTokenFailed: return next_t::retry;
    case E::InvalidSettings:
    case E::MissingSender:
    case E::CertificateRejected:
    case E::CaFileMissing:
    case E::StartTlsNotOffered:
    case E::PlaintextPasswordRefused:
    case E::NoAuthOffered:
    case E::AuthMechanismUnavailable:
    case E::LoginDenied:
    case E::OAuthLoginRequired: return next_t::held;
    case E::PermanentFailure:
        // A 5xx to AUTH (534, 538: the account's settings) is the login's; a
        // 5xx greeting or EHLO refuses this client (its address, its EHLO
        // name), not the message: only other settings can fix either.
        return o.stage == smtp_stage_t::auth || o.stage == smtp_stage_t::greeting || o.stage == smtp_stage_t::ehlo
                   ? next_t::held
                   : next_t::failed;
    case E::InvalidAddress:
    case E::NoRecipients:
    case E::AllRecipientsRejected: return next_t::failed;
    default:
        // Unknown to this version: try again while the lifetime lasts.
        return next_t::retry;
    }
}

qint64 smtp_outbox_policy_t::retryDelayMs(int attempts, qint64 firstMs, qint64 maxMs, double jitter) {
    double base = double(std::max<qint64>(firstMs, 1));
    for (int i = 1; i < attempts && base < double(maxMs); ++i) base *= 2;
    base = std::min(base, double(maxMs));
    double const scaled = base * (1.0 + 0.2 * std::max(-1.0, std::min(1.0, jitter)));
    return std::max<qint64>(1, std::min<qint64>(qint64(std::llround(scaled)), maxMs));
}

QVector<int> smtp_outbox_policy_t::envelopeOf(QVector<recipient_t> const& recipients) {
    QVector<int> envelope;
    for (recipient_t const& r : recipients)
        if (r.state == R::pending) envelope.push_back(r.pos);
    return envelope;
}

namespace {

using recipient_t = smtp_outbox_policy_t::recipient_t;

// Each RCPT reply to the recipient at its place in the envelope (its stored
// position): two recipients with one address, or addresses that differ
// only in case, each keep their own reply.
void recordReplies(smtp_outbox_policy_t::input_t const& in, QVector<recipient_t>* recipients) {
    smtp_outcome_t const& o = in.outcome;
    for (int k = 0; k < o.recipients.size() && k < in.envelope.size(); ++k) {
        smtp_rcpt_result_t const& result = o.recipients[k];
        auto const match = std::find_if(recipients->begin(), recipients->end(),
            [&](recipient_t const& r) { return r.pos == in.envelope[k] && r.state == R::pending; });
        if (match == recipients->end() || result.code == 0) continue;
        match->code = result.code;
        match->reply = result.reply;
        if (is5xx(result.code))
            match->state = R::failed;
        else if (result.code >= 200 && result.code < 300 && o.dataAccepted)
            match->state = R::delivered;
    }
}

// The recipients of one state, each with its reply when it has one.
QStringList described(QVector<recipient_t> const& recipients, R state) {
    QStringList out;
    for (recipient_t const& r : recipients)
        if (r.state == state)
            out << (r.reply.isEmpty() ? r.address : QStringLiteral("%1 (%2)").arg(r.address, r.reply));
    return out;
}

// Recipients wait: the transaction decides for them. After accepted data,
// or with every recipient refused at RCPT, those left got a 4xx.
void decideForTheWaiting(smtp_outbox_policy_t::input_t const& in, QStringList const& waiting, bool anyDelivered,
    smtp_outbox_policy_t::decision_t* d) {
    using next_t = smtp_outbox_policy_t::next_t;
    smtp_outcome_t const& o = in.outcome;
    next_t next =
        (o.dataAccepted || o.value == E::AllRecipientsRejected) ? next_t::retry : smtp_outbox_policy_t::classify(o);
    if (next == next_t::delivered) next = next_t::retry;
    QString reason = o.dataAccepted || o.message.isEmpty()
                         ? QStringLiteral("waiting for %1").arg(waiting.join(QStringLiteral(", ")))
                         : o.message;
    if (next == next_t::retry) {
        if (in.nowMs >= in.expiresMs) {
            next = next_t::failed;
            reason = QStringLiteral("given up, its lifetime ended: ") + reason;
        } else {
            qint64 const delay =
                smtp_outbox_policy_t::retryDelayMs(in.attempts, in.retryFirstMs, in.retryMaxMs, in.jitter);
            d->nextMs = std::min(in.nowMs + delay, in.expiresMs);
        }
    }
    d->next = next;
    d->reason = reason;
    switch (next) {
    case next_t::retry:
        d->state = S::pending;
        d->waitsForServer = !o.dataAccepted && (o.stage != smtp_stage_t::none || o.value == E::OAuthTokenFailed) &&
                            (o.replyCode == 0 || o.stage < smtp_stage_t::rcpt);
        break;
    case next_t::held: d->state = S::held; break;
    default:
        d->state = anyDelivered ? S::delivered : S::failed;
        for (recipient_t& r : d->recipients)
            if (r.state == R::pending) {
                r.state = R::failed;
                if (r.reply.isEmpty()) r.reply = o.reply;
            }
        break;
    }
}

}  // namespace

smtp_outbox_policy_t::decision_t smtp_outbox_policy_t::decide(input_t const& in) {
    smtp_outcome_t const& o = in.outcome;
    decision_t d;
    d.recipients = in.recipients;
    d.serverTookData = o.dataAccepted;
    recordReplies(in, &d.recipients);

    QStringList const waiting = described(d.recipients, R::pending);
    bool const anyDelivered = std::any_of(
        d.recipients.begin(), d.recipients.end(), [](recipient_t const& r) { return r.state == R::delivered; });
    if (!waiting.isEmpty()) {
        decideForTheWaiting(in, waiting, anyDelivered, &d);
        return d;
    }
    d.next = anyDelivered ? next_t::delivered : next_t::failed;
    d.state = anyDelivered ? S::delivered : S::failed;
    if (!anyDelivered)
        d.reason = o.message.isEmpty() ? QStringLiteral("every recipient refused: %1")
                                             .arg(described(d.recipients, R::failed).join(QStringLiteral(", ")))
                                       : o.message;
    return d;
}

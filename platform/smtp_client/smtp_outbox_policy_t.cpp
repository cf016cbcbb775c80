#include "smtp_outbox_policy_t.h"

#include "smtp_error_t.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

using E = smtp_error_t;

namespace {

QString const pending = QStringLiteral("pending");
QString const delivered = QStringLiteral("delivered");
QString const failed = QStringLiteral("failed");

bool is4xx(int code) { return code >= 400 && code < 500; }
bool is5xx(int code) { return code >= 500 && code < 600; }

} // namespace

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
    case E::OAuthTokenFailed:
        return next_t::retry;
    case E::InvalidSettings:
    case E::MissingSender:
    case E::CertificateRejected:
    case E::CaFileMissing:
    case E::StartTlsNotOffered:
    case E::PlaintextPasswordRefused:
    case E::NoAuthOffered:
    case E::AuthMechanismUnavailable:
    case E::LoginDenied:
    case E::OAuthLoginRequired:
        return next_t::held;
    case E::PermanentFailure:
        // A 5xx to AUTH (534, 538: the account's settings) is the login's; a
        // 5xx greeting or EHLO refuses this client (its address, its EHLO
        // name), not the message: only other settings can fix either.
        return o.stage == smtp_stage_t::auth || o.stage == smtp_stage_t::greeting || o.stage == smtp_stage_t::ehlo
                   ? next_t::held
                   : next_t::failed;
    case E::InvalidAddress:
    case E::NoRecipients:
    case E::AllRecipientsRejected:
        return next_t::failed;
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

smtp_outbox_policy_t::decision_t smtp_outbox_policy_t::decide(input_t const& in) {
    smtp_outcome_t const& o = in.outcome;
    decision_t d;
    d.recipients = in.recipients;
    d.serverTookData = o.dataAccepted;

    // The envelope held the pending recipients, in order: match the RCPT
    // results to them by address.
    QVector<recipient_t*> attempted;
    for (recipient_t& r : d.recipients)
        if (r.state == pending) attempted.push_back(&r);
    int from = 0;
    for (smtp_rcpt_result_t const& result : o.recipients) {
        recipient_t* match = nullptr;
        for (int i = from; i < attempted.size() && !match; ++i)
            if (attempted[i]->address.compare(result.address, Qt::CaseInsensitive) == 0) {
                match = attempted[i];
                from = i + 1;
            }
        if (!match || result.code == 0) continue;
        match->code = result.code;
        match->reply = result.reply;
        if (is5xx(result.code))
            match->state = failed;
        else if (result.code >= 200 && result.code < 300 && o.dataAccepted)
            match->state = delivered;
    }

    QStringList waiting, refused;
    bool anyDelivered = false;
    for (recipient_t const& r : d.recipients) {
        QString const what = r.reply.isEmpty() ? r.address : QStringLiteral("%1 (%2)").arg(r.address, r.reply);
        if (r.state == pending) waiting << what;
        if (r.state == failed) refused << what;
        anyDelivered = anyDelivered || r.state == delivered;
    }
    if (waiting.isEmpty()) {
        d.next = anyDelivered ? next_t::delivered : next_t::failed;
        d.state = anyDelivered ? delivered : failed;
        if (!anyDelivered)
            d.reason = o.message.isEmpty()
                           ? QStringLiteral("every recipient refused: %1").arg(refused.join(QStringLiteral(", ")))
                           : o.message;
        return d;
    }

    // Recipients wait: the transaction decides for them. After accepted
    // data, or with every recipient refused at RCPT, those left got a 4xx.
    next_t next = (o.dataAccepted || o.value == E::AllRecipientsRejected) ? next_t::retry : classify(o);
    if (next == next_t::delivered) next = next_t::retry;
    QString reason = o.dataAccepted || o.message.isEmpty()
                         ? QStringLiteral("waiting for %1").arg(waiting.join(QStringLiteral(", ")))
                         : o.message;
    if (next == next_t::retry) {
        if (in.nowMs >= in.expiresMs) {
            next = next_t::failed;
            reason = QStringLiteral("given up, its lifetime ended: ") + reason;
        } else {
            qint64 const delay = retryDelayMs(in.attempts, in.retryFirstMs, in.retryMaxMs, in.jitter);
            d.nextMs = std::min(in.nowMs + delay, in.expiresMs);
        }
    }
    d.next = next;
    d.reason = reason;
    switch (next) {
    case next_t::retry:
        d.state = pending;
        d.waitsForServer = !o.dataAccepted && (o.stage != smtp_stage_t::none || o.value == E::OAuthTokenFailed) &&
                           (o.replyCode == 0 || o.stage < smtp_stage_t::rcpt);
        break;
    case next_t::held: d.state = QStringLiteral("held"); break;
    default:
        d.state = anyDelivered ? delivered : failed;
        for (recipient_t& r : d.recipients)
            if (r.state == pending) {
                r.state = failed;
                if (r.reply.isEmpty()) r.reply = o.reply;
            }
        break;
    }
    return d;
}

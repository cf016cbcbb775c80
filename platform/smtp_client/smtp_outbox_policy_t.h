#pragma once
// Private: what happens to a kept notification after one attempt, decided
// from the attempt's outcome alone (the transfer says what happened, the
// policy says what happens next). A pure function: no clock, no random
// source, no file; the caller passes the time and the jitter.
//
// Per recipient (only the recipients still pending were in the envelope):
//   RCPT 2xx and the data accepted    delivered; never sent again
//   RCPT 5xx                          failed; the others go on
//   RCPT 4xx, or never answered       stays pending (next envelope)
// The whole notification, when recipients are still pending:
//   retry later      name lookup, connect, TLS handshake, time-out,
//                    connection dropped, any 4xx (greeting, EHLO, AUTH such
//                    as 454, MAIL, DATA, after the data), a token endpoint
//                    that failed for now, an internal failure
//   held             only new settings can fix it: login denied (535),
//                    certificate rejected, CA file missing, STARTTLS not
//                    offered, no AUTH or mechanism, password without TLS,
//                    invalid settings, no sender, a new OAuth login needed
//   failed           any other 5xx (MAIL, DATA, after the data, greeting,
//                    EHLO), an address refused by the client
// Retries: the first after retryFirstMs, then doubling, at most retryMaxMs
// apart, each scaled by 1 + 0.2 * jitter; never after the end of the
// lifetime: the last attempt is made at its end, and a retry due after it
// gives the notification up (failed).

#include "smtp_outcome_t.h"

#include <QString>
#include <QVector>

struct smtp_outbox_policy_t {
    enum class next_t { delivered, retry, held, failed };

    struct recipient_t {
        QString address;
        QString state;  // "pending", "delivered" or "failed"
        int code = 0;   // the last RCPT reply code (0: none yet)
        QString reply;  // the last RCPT reply
    };

    struct input_t {
        smtp_outcome_t outcome;
        QVector<recipient_t> recipients;  // every recipient, with its state before the attempt
        int attempts = 1;                 // attempts made, this one included
        qint64 nowMs = 0;
        qint64 expiresMs = 0;             // the end of the lifetime
        qint64 retryFirstMs = 30000;
        qint64 retryMaxMs = 900000;
        double jitter = 0;                // in [-1, 1]
    };

    struct decision_t {
        next_t next = next_t::failed;
        QString state;                    // the notification's state: "pending", "held", "delivered", "failed"
        QVector<recipient_t> recipients;  // every recipient with its new state
        qint64 nextMs = 0;                // the next attempt (retry only), else 0
        QString reason;                   // why it waits or failed; empty when delivered
        // The server took the message data: whoever waits for this server
        // (below) need not wait any longer.
        bool serverTookData = false;
        // Retry only: the session ended before any recipient or the message
        // was answered (no connection, TLS, a time-out or a drop, a 4xx to
        // the greeting, EHLO, STARTTLS, AUTH or MAIL): it waits for the
        // server, not for a recipient or this message (4xx at RCPT, DATA,
        // after the data keep their schedule).
        bool waitsForServer = false;
    };

    // What the attempt's outcome means for recipients still pending.
    static next_t classify(smtp_outcome_t const& outcome);
    // The delay before the retry after attempt number `attempts` (1 = the first).
    static qint64 retryDelayMs(int attempts, qint64 firstMs, qint64 maxMs, double jitter);
    static decision_t decide(input_t const& in);
};

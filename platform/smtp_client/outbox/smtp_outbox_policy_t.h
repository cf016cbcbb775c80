#pragma once
// Private: what happens to a kept notification after one attempt, decided
// from the attempt's outcome alone (the transfer says what happened, the
// policy says what happens next). A pure function: no clock, no random
// source, no file; the caller passes the time and the jitter.
//
// The outcome table: what one attempt's outcome does to a kept
// notification. This is the one place it is written (the README and
// smtp_outbox_t.h point here); classify() and decide() are this table.
// Per recipient where the reply is the recipient's own (only the recipients
// still pending were in the envelope; each reply goes to the recipient at its
// place in the envelope, never looked up by address), else for the whole
// notification while recipients are still pending.
//
//   Outcome                                        Next
//   250 after the data                             that recipient delivered; never sent again
//   5xx at RCPT                                    that recipient failed; the others go on
//   4xx at RCPT, or the RCPT never answered        that recipient waits; the next envelope holds
//                                                  only the waiting ones
//   no connection (name lookup, connect),          retried (pending until the next retry below)
//   time-out, dropped, TLS handshake failed;
//   a reply before its command was written;
//   4xx anywhere else (greeting, EHLO, STARTTLS,
//   454 at AUTH, MAIL, DATA, after the data);
//   a token endpoint that failed for now;
//   an internal failure
//   5xx at MAIL, DATA or after the data;           failed
//   a message larger than the server's SIZE
//   (refused before MAIL); an address the
//   client refuses
//   (A refused MAIL or DATA decides for every recipient of that envelope:
//   the RCPT and DATA replies that follow a refused MAIL in a pipelined
//   group are its consequences, and each recipient carries the MAIL reply.)
//   535 or any other 5xx at AUTH, certificate      held until the settings change, else until the
//   rejected, CA file missing, no STARTTLS, no     lifetime ends: held notifications are tried
//   AUTH or no mechanism, password without TLS,    again as soon as a client with other settings
//   invalid settings, no sender, OAuth login       resumes the outbox
//   required, 5xx at greeting or EHLO
//   an invalid recipient address at hand-over      that recipient failed ("invalid address"),
//                                                  the others go on; a repeated mailbox is
//                                                  kept once
//   no valid recipient, or settings known bad      refused at hand-over; nothing kept (never
//   before any connection                          reaches the policy)
//   an error value this version does not know      retried
//
// Retries: the first after retryFirstMs, then doubling, at most retryMaxMs
// apart, each scaled by 1 + 0.2 * jitter; never after the end of the
// lifetime: the last attempt is made at its end, and a retry due after it
// gives the notification up (failed). A pending notification found past its
// lifetime without an attempt since its retry became due (a clock that
// jumped forward) gets that one attempt first; only its failure ends it.

#include "smtp_outbox_state_t.h"
#include "smtp_outcome_t.h"

#include <QString>
#include <QVector>

struct smtp_outbox_policy_t {
    enum class next_t { delivered, retry, held, failed };

    struct recipient_t {
        QString address;
        smtp_recipient_state_t state = smtp_recipient_state_t::pending;
        int code = 0;   // the last RCPT reply code (0: none yet)
        QString reply;  // the last RCPT reply
        int pos = 0;    // its position in the notification (the key of its stored row)
    };

    struct input_t {
        smtp_outcome_t outcome;
        QVector<recipient_t> recipients;  // every recipient, with its state before the attempt
        // The positions of the recipients the attempt's envelope held, in
        // envelope order: outcome.recipients[k] answers envelope[k].
        QVector<int> envelope;
        int attempts = 1;  // attempts made, this one included
        qint64 nowMs = 0;
        qint64 expiresMs = 0;  // the end of the lifetime
        qint64 retryFirstMs = 30000;
        qint64 retryMaxMs = 900000;
        double jitter = 0;  // in [-1, 1]
    };

    struct decision_t {
        next_t next = next_t::failed;
        smtp_entry_state_t state = smtp_entry_state_t::failed;  // pending, held, delivered or failed
        QVector<recipient_t> recipients;                        // every recipient with its new state
        qint64 nextMs = 0;                                      // the next attempt (retry only), else 0
        QString reason;                                         // why it waits or failed; empty when delivered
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

    // The envelope of an attempt: the positions of the recipients still
    // pending, in order.
    static QVector<int> envelopeOf(QVector<recipient_t> const& recipients);
    // What the attempt's outcome means for recipients still pending.
    static next_t classify(smtp_outcome_t const& outcome);
    // The delay before the retry after attempt number `attempts` (1 = the first).
    static qint64 retryDelayMs(int attempts, qint64 firstMs, qint64 maxMs, double jitter);
    static decision_t decide(input_t const& in);
};

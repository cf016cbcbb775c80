#pragma once
// Observers of finished asynchronous transfers, of the default runtime's
// clients (smtp_runtime_t; each runtime has its own).
//
// Every transfer handed to a client's worker (connect_login_send reached
// through a signal) reports its outcome here exactly once when it is over,
// also when its client was released meanwhile and no delivered() signal is
// emitted. Hosts that need outcomes without holding the client observe them
// here; the outcome of a submission of their own they get from its handle
// (smtp_submission_t). Observers, handles and clients are fed from the same
// report, at one point of the library.
//
// Concurrency: any thread may add and remove observers. Observers are called
// on the worker thread that ran the transfer, one at a time, before the
// transfer stops counting for smtp_client_t::waitForPendingTransfers(); they
// must return quickly and must not add or remove observers.

#include "smtp_client_export.h"

#include <QString>

#include <functional>

// One attempt of a notification, as the outbox saw it (see smtp_outbox_t.h).
struct smtp_delivery_report_t {
    QString outbox;         // the outbox file; empty when the notification is not kept
    qint64 outboxId = 0;    // its entry; 0 when not kept
    bool handOver = false;  // the first attempt after the hand-over (finished() reports these too)
    QString state;          // the entry's state after the attempt: "pending", "held", "delivered", "failed";
                            // empty when not kept
    bool ok = false;        // as finished() carries them
    int errorValue = 0;
    QString errorMessage;
    QString reason;             // why it waits or failed
    qint64 handOverNumber = 0;  // the hand-over's number in this process (handOvers()); 0 for a retry
};

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_delivery_monitor_t {
public:
    // ok, the error value and the error message, as delivered() carries them.
    using observer_t = std::function<void(bool ok, int errorValue, QString const& errorMessage)>;

    static int addObserver(observer_t observer);
    static void removeObserver(int id);

    // Called by the client for every finished asynchronous transfer.
    static void finished(bool ok, int errorValue, QString const& errorMessage);

    // Every attempt of a notification handed over to a client with an
    // outbox (the first one and every retry, also by the outbox's own
    // threads), and every hand-over the outbox could not keep. Called like
    // the observers above, before finished() for a first attempt.
    using report_observer_t = std::function<void(smtp_delivery_report_t const& report)>;
    static int addReportObserver(report_observer_t observer);
    static void removeReportObserver(int id);
    static void reported(smtp_delivery_report_t const& report);

    // Hand-overs to a client with an outbox are numbered 1 upwards in the
    // order connect_login_send() took them, across the runtime: a host that
    // hands over one at a time reads handOvers() after its hand-over to know
    // which reports are its own.
    static qint64 handOvers();
    static qint64 nextHandOver();  // for the outbox: counts one more, returns its number

    // A hand-over committed to its outbox, its first attempt still to come
    // (state "pending", outboxId and handOverNumber set). Called like the
    // observers above, once per hand-over, before its first attempt's report.
    static int addAcceptObserver(report_observer_t observer);
    static void removeAcceptObserver(int id);
    static void accepted(smtp_delivery_report_t const& report);
};

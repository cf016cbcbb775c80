#pragma once
// Private: the one point every outcome of a submission passes, so that each
// observer of it sees the same report, in the same order: the submission's
// handle first (its state, then its signals queued to its thread), then the
// client that made it while that client is still there, then the
// monitors of the runtime that did the work (its delivery_observers_t, which
// smtp_delivery_monitor_t shows for the default runtime).
//
// Threads: any; the workers call it from their own threads. Nothing here
// blocks: the handle and the client are posted to, the monitors' observers
// return quickly by their contract.

#include "smtp_delivery_monitor_t.h"
#include "smtp_outcome_t.h"

class delivery_observers_t;

#include <functional>
#include <memory>

class smtp_submission_t;

class smtp_reports_t {
public:
    // The client's side of a queued submission: records the outcome as the
    // client's last and posts its signals. Empty, or a callable that does
    // nothing, once the client is gone.
    using client_t = std::function<void(smtp_outcome_t const&)>;

    // The handle of a submission made now on the calling thread: the next
    // one expected there (smtp_submission_t::expect); else a new one
    // (create) or null.
    static std::shared_ptr<smtp_submission_t> handleFor(bool create);
    // A hand-over to a client with an outbox got its number.
    static void numbered(smtp_submission_t* handle, qint64 number);
    // A hand-over committed to its outbox, its first attempt still to come:
    // the handle's committed(), then the monitor's accept observers.
    static void committed(
        delivery_observers_t& observers, smtp_submission_t* handle, smtp_delivery_report_t const& report);
    // The end of a queued submission (refused, its first attempt over, held,
    // or attempted elsewhere): the handle's attempted() when the outcome
    // reached the network, its finished(); the client; the monitor's report
    // observers when the submission went to a client with an outbox
    // (byOutbox); the monitor's finished().
    static void finished(delivery_observers_t& observers, smtp_submission_t* handle, smtp_outcome_t const& outcome,
        smtp_delivery_report_t const& report, client_t const& client, bool byOutbox);
    // The end of a blocking send or test: the handle only (null: none). The
    // client records its own outcome; the monitors see queued work only.
    static void finishedNow(smtp_submission_t* handle, smtp_outcome_t const& outcome);
    // An attempt of a kept entry that is no submission's any more (a retry,
    // also one of another process's entry): the monitor's report observers.
    static void retried(delivery_observers_t& observers, smtp_delivery_report_t const& report);

    // A handle expected on a thread that ended before a submission took it:
    // finished as never handed to a client (InternalError).
    static void abandon(smtp_submission_t* handle);

    // The report of an outcome not kept in an outbox.
    static smtp_delivery_report_t reportOf(smtp_outcome_t const& outcome);
};

#pragma once
// One submission to an SMTP client: a message handed over (queued, with or
// without an outbox) or sent blocking, or a login test. The handle is the
// one place its outcome comes back to, in the manner of a network reply.
//
// Life of a submission, and its signals (each at most once, in this order):
//   - committed(outboxId): kept in the client's outbox file and owed its
//     first attempt, before that attempt. Only for a client with an outbox;
//     not for one held at once (no sender: its finished() carries the
//     entry, state "held").
//   - attempted(report): its first attempt reached the network and is over
//     (whatever the server said). Not for a refusal before the network.
//   - finished(report): exactly once, and last. A submission finishes when
//       * it is refused before the network (settings, sender or recipients:
//         nothing is sent and nothing kept; report.state empty),
//       * its first attempt is over (report.state is the outbox entry's
//         state after it when kept: "pending" when it waits for a retry,
//         "delivered", "failed"; empty when not kept),
//       * it is kept but held before any attempt (no sender: "held"),
//       * its entry was attempted by another process or dropped from the
//         outbox before this process attempted it ("dropped" and the like),
//       * or it never reached a client: a handle expected on a thread (see
//         expect()) and not taken by the time that thread ends.
//   No signal comes after finished(). Retries of a kept entry are not the
//   submission's: they are reported through smtp_delivery_monitor_t and
//   smtp_outbox_t::changed().
//
// The handle outlives its client: a client released (deleteLater or
// delete) while the submission waits or runs drops its own signals
// (delivered(), smtpError()), but the submission still runs and its handle
// still gets finished(). isFinished() and report() may be read at once on
// any thread; the signals are emitted on the handle's thread (the one it
// lives in), queued from the threads that ran the work, so that thread needs
// an event loop to see them. A blocking send finishes its handle before it
// returns (isFinished() is true), its signals still come through the loop.
//
// Threads: every member is thread-safe. Hold the handle as the shared
// pointer create() gives: the last owner may be a worker thread, and the
// handle is then deleted by its own thread's event loop (deleteLater). It
// stays in the thread that made it (no moveToThread).

#include "smtp_client_export.h"
#include "smtp_delivery_monitor_t.h"

#include <QObject>

#include <memory>
#include <mutex>
#include <thread>

class thread_inbox_t;

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_submission_t : public QObject {
    Q_OBJECT
public:
    // A new handle living in the calling thread.
    static std::shared_ptr<smtp_submission_t> create();
    ~smtp_submission_t() override;

    // The hand-over's number in this process when it went to a client with
    // an outbox (as smtp_delivery_report_t::handOverNumber); 0 otherwise and
    // until then.
    qint64 number() const;
    // The outbox entry once committed; 0 when not kept.
    qint64 outboxId() const;
    bool isFinished() const;
    // The final report once finished (a default report before).
    smtp_delivery_report_t report() const;

    // Tickets: the next submissions made on the calling thread (a client's
    // submit(), send(), test() or connect_login_send() running on it) report
    // to these handles, one each, in the order given, instead of new ones.
    // For a host that reaches the client only through another object (the
    // engine's sendEmails and test_email) and owns the sends of that thread.
    static void expect(std::shared_ptr<smtp_submission_t> handle);
    // Takes a handle back that no submission has taken yet; true when it was
    // still waiting (it is then not finished: the caller decides).
    static bool withdraw(smtp_submission_t const* handle);
    // The handles still waiting on the calling thread.
    static int expected();

signals:
    void committed(qint64 outboxId);
    void attempted(smtp_delivery_report_t const& report);
    void finished(smtp_delivery_report_t const& report);

private:
    smtp_submission_t();
    friend class smtp_reports_t;  // the library's one report point
    // The next ticket of the calling thread; else a new handle (create) or null.
    static std::shared_ptr<smtp_submission_t> next(bool create);
    void setNumber(qint64 number);
    void commit(smtp_delivery_report_t const& report);
    // False when it had finished already (the report is then dropped).
    bool finish(smtp_delivery_report_t const& report, bool attempt);

    std::thread::id const owner_;  // the thread that made it (see create())
    mutable std::mutex mutex_;
    qint64 number_ = 0;
    qint64 outboxId_ = 0;
    bool finished_ = false;
    smtp_delivery_report_t report_;
    thread_inbox_t* inbox_ = nullptr;  // a child: the signals' way to this thread
};

Q_DECLARE_METATYPE(smtp_delivery_report_t)

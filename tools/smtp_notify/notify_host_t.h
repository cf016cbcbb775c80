#pragma once
// What the home-automation server does with the library, for one process:
// the database and the engine live in a host thread that runs an event
// loop; the engine's slots are invoked through its meta-object, on that
// thread.
//
// Threads: create, call and destroy the host on the main thread, which must
// run an event loop for the callbacks. Callbacks run on the main thread.
// send() may be called again at once: notifications are handed over one
// after the other, in the order of the calls, each committed to the outbox
// without waiting for another's attempt. Each request has its own handle
// (smtp_submission_t), expected on the host thread just before the engine's
// sendEmails runs there, so the client's submission of it reports to that
// handle: each callback gets its own notification's outcome from its
// handle's committed() and finished(), nothing else. test() may be called
// again only after its callback ran.

#include "ps_smtp_notify_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_outbox_state_t.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QList>
#include <QPair>
#include <QThread>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace database {
class database_t;
}
class smtp_submission_t;
namespace smtp_engine {
class smtp_t;
}

class notify_host_t : public QObject {
    Q_OBJECT
public:
    // The outcome of one notification's first attempt: accepted (ok), the
    // SMTP client's error value (-1 when the tool refused the request and
    // nothing was handed to the client) and the client's text with the
    // server's reply; when the outbox kept it, its entry and the entry's
    // state after the attempt (pending, held, delivered, failed, or dropped
    // meanwhile), read once from the report's text.
    struct outcome_t {
        bool ok = false;
        int error = -1;
        QString message;
        qint64 outboxId = 0;                      // 0: not kept
        std::optional<smtp_entry_state_t> state;  // none: not kept
        QString reason;                           // why it waits or failed
    };

    notify_host_t();
    ~notify_host_t() override;

    // Opens the database and creates the engine in the host thread. False,
    // with the database's reason in error, when the file cannot be opened.
    bool start(QString const& databasePath, QString* error);

    // Re-reads the database file (settings or recipients changed by another
    // process), lets the engine rebuild its client, then hands one
    // notification for the stored recipients to the engine's sendEmails.
    // committed (may be empty) gets the outbox entry as soon as the
    // notification is on disk, before its first attempt; done gets the first
    // attempt's outcome, or the refusal (then committed is not called).
    void send(QString const& subject, QString const& text, std::function<void(outcome_t)> done,
        std::function<void(qint64 outboxId)> committed = {});
    // Calls handed to send() whose notification is neither committed nor refused yet.
    int uncommitted() const { return uncommitted_; }

    // For the exit, not for requests (those report through their handles):
    // waits at most timeoutMs for whatever this process still has in flight
    // (another entry's retry the outbox started meanwhile); true when none is
    // left. A tool that gets false ends at once (exitNow), leaving it to the
    // next process; otherwise the destructor joins the threads that leave.
    static bool settleWithin(int timeoutMs);
    // Ends the process now with status, standard output, error and the log
    // written out: what is committed stays in the outbox, an attempt in
    // flight is abandoned (its entry is taken over as not sent by the next
    // process, so it may arrive twice, with the same Message-ID).
    [[noreturn]] static void exitNow(int status);
    // Addresses the next sends go to instead of the stored recipients
    // (empty: the stored ones again).
    void setRecipients(QStringList const& addresses) { recipientsOverride_ = addresses; }

    // The engine's test_email with these settings, run on the host thread
    // with a handle expected for its blocking send or login test; done gets
    // the test's error value (as onSMTPNotification carries it) and the
    // engine's error (or warning) line for it (empty on success).
    void test(database::persistent::objects::ps_smtp_notify_t const& settings,
        std::function<void(int code, QString const& message)> done);

private:
    struct request_t {
        QString subject, text;
        std::function<void(outcome_t)> done;
        std::function<void(qint64)> committed;
        std::shared_ptr<smtp_submission_t> handle;
        bool committedSent = false;
    };
    void handOverNext();  // main thread: the waiting requests to the engine
    // Host thread: re-reads the database, rebuilds the engine's client when
    // it changed, and hands each to sendEmails; returns those not handed over.
    QList<QPair<smtp_submission_t*, QString>> handOver(QList<request_t> const& batch);
    void onCommitted(smtp_submission_t* handle, qint64 outboxId);
    void onFinished(smtp_submission_t* handle, outcome_t const& o);
    void runTest(std::shared_ptr<smtp_submission_t> const& handle,
        database::persistent::objects::ps_smtp_notify_t const& settings);
    void finishRequest(request_t& r, outcome_t const& o);
    void endTest(smtp_delivery_report_t const& report);

    QThread thread_;
    QObject* context_ = nullptr;  // lives in thread_
    database::database_t* database_ = nullptr;
    smtp_engine::smtp_t* engine_ = nullptr;

    QList<request_t> waiting_;  // not handed over yet, in order
    bool handingOver_ = false;
    std::map<smtp_submission_t*, request_t> handed_;  // by handle
    std::shared_ptr<smtp_submission_t> testing_;      // the test running
    std::function<void(int, QString const&)> testDone_;
    int uncommitted_ = 0;
    QStringList recipientsOverride_;
};

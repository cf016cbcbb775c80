#pragma once
// What the home-automation server does with the library, for one process:
// the database and the engine live in a host thread that runs an event
// loop; the engine's slots are invoked queued through its meta-object.
//
// Threads: create, call and destroy the host on the main thread, which must
// run an event loop for the callbacks. Callbacks run on the main thread.
// send() may be called again at once: notifications are handed over one
// after the other, in the order of the calls, each committed to the outbox
// without waiting for another's attempt; each callback gets its own
// notification's outcome (hand-overs are matched by their number,
// smtp_delivery_monitor_t::handOvers()). test() may be called again only
// after its callback ran.

#include "ps_smtp_notify_t.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QMap>
#include <QThread>

#include <functional>
#include <mutex>

namespace database {
class database_t;
}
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
    // state after the attempt ("pending", "held", "delivered", "failed").
    struct outcome_t {
        bool ok = false;
        int error = -1;
        QString message;
        qint64 outboxId = 0;  // 0: not kept
        QString state;        // empty: not kept
        QString reason;       // why it waits or failed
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

    // Waits at most timeoutMs for the hand-overs and attempts of this
    // process; true when none is left.
    static bool settleWithin(int timeoutMs);
    // Ends the process now with status, standard output, error and the log
    // written out: what is committed stays in the outbox, an attempt in
    // flight is abandoned (its entry is taken over as not sent by the next
    // process, so it may arrive twice, with the same Message-ID).
    [[noreturn]] static void exitNow(int status);
    // Addresses the next sends go to instead of the stored recipients
    // (empty: the stored ones again).
    void setRecipients(QStringList const& addresses) { recipientsOverride_ = addresses; }

    // The engine's test_email with these settings; done gets the value of
    // onSMTPNotification and the engine's error text (empty on success).
    void test(database::persistent::objects::ps_smtp_notify_t const& settings,
              std::function<void(int code, QString const& message)> done);

private:
    // Runs fn on the host thread after the events queued there by now, and
    // those they queue in turn, n levels deep, have been handled.
    void settle(int depth, std::function<void()> fn);
    struct request_t {
        QString subject, text;
        std::function<void(outcome_t)> done;
        std::function<void(qint64)> committed;
        qint64 number = 0;       // its hand-over's number, once handed over
        bool committedSent = false;
    };
    void handOverNext();                   // main thread: the next request to the engine
    void handedOver(int n, qint64 before, qint64 after);  // main thread: after the engine took the first n, or not
    void pump();                           // main thread: the events the outbox reported, to their requests
    void finishRequest(request_t& r, outcome_t const& o);

    QThread thread_;
    QObject* context_ = nullptr;  // lives in thread_
    database::database_t* database_ = nullptr;
    smtp_engine::smtp_t* engine_ = nullptr;

    std::mutex eventsMutex_;
    QMap<qint64, qint64> acceptedEvents_;   // hand-over number -> outbox entry
    QMap<qint64, outcome_t> finalEvents_;   // hand-over number -> first attempt or refusal
    int accepts_ = 0;
    int reports_ = 0;
    QList<request_t> waiting_;             // not handed over yet, in order
    bool handingOver_ = false;
    QMap<qint64, request_t> handed_;       // by hand-over number
    int uncommitted_ = 0;
    QStringList recipientsOverride_;
};

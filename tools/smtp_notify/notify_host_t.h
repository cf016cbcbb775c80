#pragma once
// What the home-automation server does with the library, for one process:
// the database and the engine live in a host thread that runs an event
// loop; the engine's slots are invoked queued through its meta-object.
//
// Threads: create, call and destroy the host on the main thread, which must
// run an event loop for the callbacks. Callbacks run on the main thread.
// send() and test() may be called again only after their callback ran
// (one request at a time, so the outcome observed is the request's own).

#include "ps_smtp_notify_t.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <mutex>
#include <thread>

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
    // notification for the stored recipients to the engine's sendEmails and
    // waits (without blocking the caller's loop) until the client has
    // finished the transfer.
    void send(QString const& subject, QString const& text, std::function<void(outcome_t)> done);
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
    void finishSend();

    QThread thread_;
    QObject* context_ = nullptr;  // lives in thread_
    database::database_t* database_ = nullptr;
    smtp_engine::smtp_t* engine_ = nullptr;

    std::mutex outcomesMutex_;
    QList<outcome_t> outcomes_;
    QList<outcome_t> kept_;  // first attempts the outbox reported
    int monitor_ = 0;
    int reports_ = 0;
    std::thread waiter_;
    std::function<void(outcome_t)> sendDone_;
    QStringList recipientsOverride_;
};

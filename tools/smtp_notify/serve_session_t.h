#pragma once
// smtp-notify serve: notification requests as JSON lines on standard input,
// one JSON line per request on standard output, in the order of the
// requests.
//
// Request: {"subject": text, "text": text[, "id": any]}. Answer:
// {"ok": bool, "error": int, "message": text, "state": text, "outbox_id": int
// or null[, "id": the request's id]}, error being the SMTP client's error
// value of the first attempt, or -1 when the request was refused (not a JSON
// object, subject or text missing, no recipients) and nothing was sent;
// state "delivered", "queued" (kept in the outbox for a retry, or held) or
// "failed"; outbox_id the outbox entry (null when not kept). Empty lines are
// ignored. Meanwhile the outbox retries what waits, in the background.
//
// Requests run one at a time; each one first re-reads the database, so
// settings and recipients changed by another process apply to the next
// request. The session ends at end of input, or on SIGTERM/SIGINT: then the
// lines already written to standard input are still read, every request
// received is sent and answered, and finished() is emitted.

#include "notify_host_t.h"

#include <QByteArray>
#include <QObject>
#include <QQueue>

class QSocketNotifier;

class serve_session_t : public QObject {
    Q_OBJECT
public:
    explicit serve_session_t(notify_host_t* host, QObject* parent = nullptr);
    ~serve_session_t() override;

    // Installs the signal handlers and starts reading; false when the
    // signal pipe cannot be made.
    bool start();

signals:
    void finished();

private:
    void readInput(bool drainOnly);
    void takeLines(bool atEnd);
    void onSignal();
    void next();
    void answer(QJsonObject const& reply);

    notify_host_t* host_;
    QSocketNotifier* input_ = nullptr;
    QSocketNotifier* signals_ = nullptr;
    QByteArray buffer_;
    QQueue<QByteArray> requests_;
    bool busy_ = false;
    bool inputEnded_ = false;
    bool stopping_ = false;
    bool finishedSent_ = false;
};

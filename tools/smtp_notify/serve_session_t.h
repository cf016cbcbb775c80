#pragma once
// smtp-notify serve: notification requests as JSON lines on standard input,
// one JSON line per request on standard output.
//
// Request: {"subject": text, "text": text[, "id": any]}. Answer:
// {"ok": bool, "error": int, "message": text, "state": text, "outbox_id": int
// or null[, "id": the request's id]}, error being the SMTP client's error
// value of the first attempt, or -1 when the request was refused (not a JSON
// object, subject or text missing, no recipients) and nothing was sent;
// state "delivered", "queued" (kept in the outbox, retried by itself),
// "held" (kept until the settings change) or "failed"; outbox_id the outbox
// entry (null when not kept); a key repeated with an array or object value is
// not JSON here (json_prescan_t). Empty lines are ignored. A line is at most
// 1 MiB: a longer one is answered {"ok":false,"error":-1,"message":"request
// line too long"} as soon as it passes the limit and is skipped without being
// kept (stdin_reader_t). While the lines read but not yet taken hold more
// than 8 MiB, or 1,000 requests wait for their answer, standard input is not
// read. Meanwhile the outbox retries what
// waits, in the background.
//
// Every request is handed over as soon as it is read and checked (each
// first re-reads the database, so settings and recipients changed by
// another process apply to it), so many may wait for their first attempt at
// once. Each answer reports the first attempt's outcome, but comes at the
// latest after the bound (setAnswerWithin, 5 s): then "queued" with the
// message "waiting for its first attempt". Answers may come in another order
// than the requests; each carries its request's id.
//
// The session ends at end of input, or on SIGTERM/SIGINT: then the lines
// already written to standard input (what a pipe holds: at most 2 MiB more)
// are still read and handed over, each open request is answered within
// 1.2 s (queued when its attempt has not ended), and finished() is emitted.

#include "notify_host_t.h"
#include "stdin_reader_t.h"

#include <QElapsedTimer>
#include <QJsonValue>
#include <QMap>
#include <QObject>

class QTimer;

class QSocketNotifier;

class serve_session_t : public QObject {
    Q_OBJECT
public:
    explicit serve_session_t(notify_host_t* host, QObject* parent = nullptr);
    ~serve_session_t() override;

    // Installs the signal handlers and starts reading; false when the
    // signal pipe cannot be made.
    bool start();
    // The longest wait for a first attempt's outcome before an answer (ms).
    void setAnswerWithin(qint64 ms) { answerWithinMs_ = ms; }

signals:
    void finished();

private:
    void readInput(bool drainOnly);
    void onSignal();
    void next();
    void onTick();
    void beginStop();
    void checkFinished();
    void pauseInput();  // reading stops while much waits, and goes on again
    void answer(QJsonObject const& reply);

    notify_host_t* host_;
    QSocketNotifier* input_ = nullptr;
    QSocketNotifier* signals_ = nullptr;
    stdin_reader_t reader_;
    struct open_t {  // a request handed over, not answered yet
        QJsonValue id;
        qint64 outboxId = 0;  // once committed
        qint64 deadline = 0;  // clock_ time of its answer at the latest
    };
    QMap<int, open_t> open_;
    int serial_ = 0;
    QElapsedTimer clock_;
    QTimer* tick_ = nullptr;
    qint64 answerWithinMs_ = 5000;
    qint64 stopAt_ = 0;
    bool inputEnded_ = false;
    bool stopping_ = false;
    bool finishedSent_ = false;
};

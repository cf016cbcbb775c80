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
// "failed"; outbox_id the outbox entry (null when not kept); a key repeated
// with an array or object value is not JSON here (json_prescan_t). Empty
// lines are ignored. A line is at most 1 MiB: a longer one is answered
// {"ok":false,"error":-1,"message":"request line too long"} as soon as it
// passes the limit and is skipped without being kept (stdin_reader_t). While
// the requests read but not yet answered hold more than 8 MiB, standard
// input is not read. Meanwhile the outbox retries what waits, in the
// background.
//
// Requests run one at a time; each one first re-reads the database, so
// settings and recipients changed by another process apply to the next
// request. The session ends at end of input, or on SIGTERM/SIGINT: then the
// lines already written to standard input (what a pipe holds: at most 2 MiB
// more) are still read, every request received is sent and answered, and
// finished() is emitted.

#include "notify_host_t.h"
#include "stdin_reader_t.h"

#include <QObject>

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
    void onSignal();
    void next();
    void pauseInput();  // reading stops while much waits, and goes on again
    void answer(QJsonObject const& reply);

    notify_host_t* host_;
    QSocketNotifier* input_ = nullptr;
    QSocketNotifier* signals_ = nullptr;
    stdin_reader_t reader_;
    bool busy_ = false;
    bool inputEnded_ = false;
    bool stopping_ = false;
    bool finishedSent_ = false;
};

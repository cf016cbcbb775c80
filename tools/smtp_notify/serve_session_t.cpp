#include "serve_session_t.h"

#include "json_prescan_t.h"
#include "smtp_outbox_state_t.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// At file scope because a signal handler gets no object to work on; -1 until the first start()
// makes the pipe.
int signalPipe[2] = {-1, -1};

// Async-signal-safe: only write(2) to the self-pipe.
void onTerminate(int) {
    // The handler may run between a failed call and the check of its errno, so the value is put
    // back afterwards.
    int const saved = errno;
    char const byte = 1;
    ssize_t const n = ::write(signalPipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

// Reading is paused while the requests waiting hold more than this.
constexpr qint64 kHeldBytes = 8LL * 1024 * 1024;
// At a signal: at most this much more input is read (a pipe holds at most 1 MiB).
constexpr qint64 kDrainBytes = 2LL * 1024 * 1024;
// Reading is paused while this many requests wait for their answer (as
// many as the outbox keeps waiting): memory stays bounded under a flood.
constexpr int kMaxOpen = 1000;
// From a signal or the end of input, the session ends within this (the
// process within 2 s: what is left of attempts is abandoned).
constexpr qint64 kStopMs = 1200;

QJsonObject refused(QString const& why) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), -1}, {QStringLiteral("message"), why},
        {QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("outbox_id"), QJsonValue()}};
}

// The answer's state: delivered, queued (waits for a retry), held (waits
// for new settings) or failed; from the outbox entry's state when the
// notification was kept (none when it was not).
QString answerState(notify_host_t::outcome_t const& r) {
    QString const delivered = r.ok ? QStringLiteral("delivered") : QStringLiteral("failed");
    if (!r.state) return delivered;
    switch (*r.state) {
    case smtp_entry_state_t::pending: return QStringLiteral("queued");
    case smtp_entry_state_t::held: return QStringLiteral("held");
    case smtp_entry_state_t::delivered: return delivered;
    default: return QStringLiteral("failed");
    }
}

}  // namespace

serve_session_t::serve_session_t(notify_host_t* host, QObject* parent) : QObject(parent), host_(host) {}

// Gives both signals their default action again. The pipe stays open, and a later start() uses it
// again.
serve_session_t::~serve_session_t() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

bool serve_session_t::start() {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A reader that went away must not end the process mid-request.
    std::signal(SIGPIPE, SIG_IGN);

    signals_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signals_, &QSocketNotifier::activated, this, &serve_session_t::onSignal);
    clock_.start();
    tick_ = new QTimer(this);
    tick_->setInterval(50);
    connect(tick_, &QTimer::timeout, this, &serve_session_t::onTick);
    tick_->start();
    input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(input_, &QSocketNotifier::activated, this, [this] { readInput(false); });
    return true;
}

void serve_session_t::beginStop() {
    // What is open now is answered within this bound: its outcome when the
    // attempt ends by then, else queued.
    stopping_ = true;
    stopAt_ = clock_.elapsed() + kStopMs;
    for (auto it = open_.begin(); it != open_.end(); ++it) it->deadline = std::min(it->deadline, stopAt_);
}

void serve_session_t::readInput(bool drainOnly) {
    char chunk[65536];
    qint64 drained = 0;
    for (;;) {
        if (drainOnly) {
            // Only what is already waiting, as much as a pipe holds: never
            // block once stopping, and never read on without end (/dev/zero).
            struct pollfd p {
                STDIN_FILENO, POLLIN, 0
            };
            if (drained >= kDrainBytes || ::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
        }
        ssize_t const n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!stopping_) beginStop();
            inputEnded_ = true;
            reader_.finish();
            if (input_) input_->setEnabled(false);
            break;
        }
        drained += n;
        reader_.feed(chunk, int(n));
        if (!drainOnly) break;  // one read per notification keeps the loop responsive
    }
    next();
}

void serve_session_t::onSignal() {
    char bytes[64];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (stopping_) return;
    beginStop();
    // Lines written before the signal are requests received: take them.
    if (!inputEnded_) readInput(true);
    if (input_) input_->setEnabled(false);
    if (!inputEnded_) reader_.finish();
    inputEnded_ = true;
    next();
}

void serve_session_t::next() {
    stdin_reader_t::line_t item;
    while (reader_.take(&item)) {
        if (item.tooLong) {
            answer(refused(QStringLiteral("request line too long")));
            continue;
        }
        QByteArray const line = item.bytes.trimmed();
        if (line.isEmpty()) continue;
        QJsonParseError parseError{};
        QJsonDocument const doc = json_prescan_t::parse(line, &parseError);
        if (!doc.isObject()) {
            answer(refused(QStringLiteral("not a JSON object")));
            continue;
        }
        QJsonObject const request = doc.object();
        QJsonValue const id = request.value(QStringLiteral("id"));
        QJsonValue const subject = request.value(QStringLiteral("subject"));
        QJsonValue const text = request.value(QStringLiteral("text"));
        if (!subject.isString() || !text.isString()) {
            QJsonObject reply = refused(QStringLiteral("\"subject\" and \"text\" must be texts"));
            if (!id.isUndefined()) reply.insert(QStringLiteral("id"), id);
            answer(reply);
            continue;
        }
        // Handed over at once: committed whatever the others wait for.
        int const serial = ++serial_;
        open_t o;
        o.id = id;
        o.deadline = clock_.elapsed() + answerWithinMs_;
        if (stopping_) o.deadline = std::min(o.deadline, stopAt_);
        open_.insert(serial, o);
        host_->send(
            subject.toString(), text.toString(),
            [this, serial](notify_host_t::outcome_t const& r) {
                auto it = open_.find(serial);
                if (it == open_.end()) return;  // answered at its bound already
                QJsonObject reply{{QStringLiteral("ok"), r.ok}, {QStringLiteral("error"), r.error},
                    {QStringLiteral("message"), r.message}, {QStringLiteral("state"), answerState(r)},
                    {QStringLiteral("outbox_id"), r.outboxId > 0 ? QJsonValue(r.outboxId) : QJsonValue()}};
                if (!it->id.isUndefined()) reply.insert(QStringLiteral("id"), it->id);
                open_.erase(it);
                answer(reply);
                checkFinished();
            },
            [this, serial](qint64 outboxId) {
                auto it = open_.find(serial);
                if (it != open_.end()) it->outboxId = outboxId;
            });
    }
    pauseInput();
    checkFinished();
}

void serve_session_t::onTick() {
    qint64 const now = clock_.elapsed();
    bool const late = stopping_ && now >= stopAt_;
    for (auto it = open_.begin(); it != open_.end();) {
        // Committed and past its bound (or the stop's): answered as queued;
        // its attempt goes on, or waits in the outbox for the next start.
        if (now >= it->deadline && (it->outboxId > 0 || late)) {
            QJsonObject reply{{QStringLiteral("ok"), false}, {QStringLiteral("error"), 0},
                {QStringLiteral("message"), QStringLiteral("waiting for its first attempt")},
                {QStringLiteral("state"), QStringLiteral("queued")},
                {QStringLiteral("outbox_id"), it->outboxId > 0 ? QJsonValue(it->outboxId) : QJsonValue()}};
            if (!it->id.isUndefined()) reply.insert(QStringLiteral("id"), it->id);
            it = open_.erase(it);
            answer(reply);
            continue;
        }
        ++it;
    }
    checkFinished();
}

void serve_session_t::checkFinished() {
    pauseInput();
    if (inputEnded_ && open_.isEmpty() && !finishedSent_) {
        finishedSent_ = true;
        emit finished();
    }
}

void serve_session_t::pauseInput() {
    if (input_ && !inputEnded_) input_->setEnabled(reader_.heldBytes() <= kHeldBytes && open_.size() < kMaxOpen);
}

void serve_session_t::answer(QJsonObject const& reply) {
    QByteArray const line = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Standard output may be a pipe, which is buffered in full; without the flush a client waiting
    // for its answer would see nothing.
    std::fflush(stdout);
}

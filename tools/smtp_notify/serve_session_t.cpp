#include "serve_session_t.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// Async-signal-safe: only write(2) to the self-pipe.
void onTerminate(int) {
    int const saved = errno;
    char const byte = 1;
    ssize_t const n = ::write(signalPipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

QJsonObject refused(QString const& why) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), -1},
                       {QStringLiteral("message"), why}, {QStringLiteral("state"), QStringLiteral("failed")},
                       {QStringLiteral("outbox_id"), QJsonValue()}};
}

} // namespace

serve_session_t::serve_session_t(notify_host_t* host, QObject* parent) : QObject(parent), host_(host) {}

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
    input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(input_, &QSocketNotifier::activated, this, [this] { readInput(false); });
    return true;
}

void serve_session_t::readInput(bool drainOnly) {
    char chunk[65536];
    for (;;) {
        if (drainOnly) {
            // Only what is already waiting: never block once stopping.
            struct pollfd p {STDIN_FILENO, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
        }
        ssize_t const n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            inputEnded_ = true;
            if (input_) input_->setEnabled(false);
            break;
        }
        buffer_.append(chunk, int(n));
        if (!drainOnly) break;  // one read per notification keeps the loop responsive
    }
    takeLines(inputEnded_);
    next();
}

void serve_session_t::takeLines(bool atEnd) {
    int nl;
    while ((nl = buffer_.indexOf('\n')) >= 0) {
        requests_.enqueue(buffer_.left(nl));
        buffer_.remove(0, nl + 1);
    }
    if (atEnd && !buffer_.isEmpty()) {
        requests_.enqueue(buffer_);
        buffer_.clear();
    }
}

void serve_session_t::onSignal() {
    char bytes[64];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (stopping_) return;
    stopping_ = true;
    // Lines written before the signal are requests received: take them.
    if (!inputEnded_) readInput(true);
    if (input_) input_->setEnabled(false);
    inputEnded_ = true;
    next();
}

void serve_session_t::next() {
    if (busy_) return;
    while (!requests_.isEmpty()) {
        QByteArray const line = requests_.dequeue().trimmed();
        if (line.isEmpty()) continue;
        QJsonParseError parseError{};
        QJsonDocument const doc = QJsonDocument::fromJson(line, &parseError);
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
        busy_ = true;
        host_->send(subject.toString(), text.toString(), [this, id](notify_host_t::outcome_t const& o) {
            // delivered, queued (waits for a retry or is held) or failed.
            QString state = o.ok ? QStringLiteral("delivered") : QStringLiteral("failed");
            if (o.state == QLatin1String("pending") || o.state == QLatin1String("held"))
                state = QStringLiteral("queued");
            else if (!o.state.isEmpty() && o.state != QLatin1String("delivered"))
                state = QStringLiteral("failed");
            QJsonObject reply{{QStringLiteral("ok"), o.ok}, {QStringLiteral("error"), o.error},
                              {QStringLiteral("message"), o.message}, {QStringLiteral("state"), state},
                              {QStringLiteral("outbox_id"), o.outboxId > 0 ? QJsonValue(o.outboxId) : QJsonValue()}};
            if (!id.isUndefined()) reply.insert(QStringLiteral("id"), id);
            answer(reply);
            busy_ = false;
            next();
        });
        return;
    }
    if (inputEnded_ && !finishedSent_) {
        finishedSent_ = true;
        emit finished();
    }
}

void serve_session_t::answer(QJsonObject const& reply) {
    QByteArray const line = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

/*
 * Turns SIGTERM and SIGINT into a Qt signal: onStop() writes a byte to a pipe, the notifier wakes
 * the event loop, and onReadable() drains the pipe and emits raised() once. The pipe is
 * process-wide, because a signal handler has no object to work on, and it stays open for a later
 * instance.
 */
#include "stop_signal_t.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

// Async-signal-safe: only write(2) to the self-pipe.
void onStop(int) {
    int const saved = errno;
    char const byte = 1;
    ssize_t const n = ::write(stopPipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

}  // namespace

stop_signal_t::stop_signal_t(QObject* parent) : QObject(parent) {}

stop_signal_t::~stop_signal_t() {
    if (!notifier_) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

bool stop_signal_t::install() {
    if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    notifier_ = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &stop_signal_t::onReadable);
    return true;
}

void stop_signal_t::onReadable() {
    char bytes[64];
    // The pipe is non-blocking, so read() fails once it is empty and ends the loop.
    while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (raised_) return;
    raised_ = true;
    emit raised();
}

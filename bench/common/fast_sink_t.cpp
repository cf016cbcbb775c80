/*
 * Answers SMTP clients on a loopback socket with canned replies, keeping only a message count and
 * the bytes of one message. An accept thread polls the listening socket and gives each connection
 * a thread, which appends what it reads to a buffer, takes complete lines or message data from it
 * and collects the replies in a string that is flushed once the buffer is used up. The connection
 * list and the kept message are shared under one mutex, while the stop flag, reply mode and
 * counter are atomics. Shutdown runs in order: the accept thread ends, open sockets are shut down,
 * session threads are joined, and then the listening socket and TLS context are released.
 */
#include "fast_sink_t.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// True when the line starts with the command word (case-insensitive, RFC 5321
// 2.4), followed by the end of the line or a space.
bool is(std::string const& in, size_t at, size_t len, const char* word) {
    // len excludes the CRLF, so "DATA" matches through len == n, "DATA x" through the space, and
    // "DATAX" not at all.
    size_t const n = std::strlen(word);
    return len >= n && strncasecmp(in.data() + at, word, n) == 0 && (len == n || in[at + n] == ' ');
}

// Only one dot goes per line, since dropping it clears lineStart: "..a" becomes ".a".
std::string unstuffed(std::string const& data) {
    std::string out;
    out.reserve(data.size());
    bool lineStart = true;
    for (size_t i = 0; i < data.size(); ++i) {
        if (lineStart && data[i] == '.') {
            lineStart = false;
            continue;  // RFC 5321 4.5.2: the first of a leading dot is dropped
        }
        out += data[i];
        lineStart = data[i] == '\n';
    }
    return out;
}

}  // namespace

fast_sink_t::fast_sink_t() { start(nullptr); }

fast_sink_t::fast_sink_t(int port) { start(nullptr, port); }

fast_sink_t::fast_sink_t(std::string const& certFile, std::string const& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Returning before start() leaves port_ at 0, which is how ok() reports the failure.
        // SSL_CTX_free accepts null.
        SSL_CTX_free(ctx);
        return;
    }
    start(ctx);
}

// Takes ownership of tls, which the destructor frees. With port 0 the kernel picks a free port and
// getsockname reads it back. On failure port_ stays 0 and no thread is started.
void fast_sink_t::start(SSL_CTX* tls, int port) {
    tls_ = tls;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    if (port > 0 && listen_ >= 0) ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

fast_sink_t::~fast_sink_t() {
    stop_ = true;
    // Joined first, so that connections_ can no longer grow while it is walked below.
    if (acceptor_.joinable()) acceptor_.join();
    {
        // Wakes the sessions still reading; a finished one has closed its socket.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto const& c : connections_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Joined without the mutex, because serve() locks it on its way out and would deadlock.
    for (auto const& c : connections_) c->thread.join();
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(tls_);
}

std::string fast_sink_t::firstMessage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
}

void fast_sink_t::acceptLoop() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for this loop to notice stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int const fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> lock(mutex_);
        // Held by pointer, so c stays valid in its thread when the vector reallocates. Entries
        // remain until the destructor joins them.
        connections_.push_back(std::make_unique<connection_t>());
        connection_t* c = connections_.back().get();
        c->fd = fd;
        c->thread = std::thread([this, c] { serve(c); });
    }
}

void fast_sink_t::serve(connection_t* c) {
    // A write to a peer that left fails with EPIPE instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Needed for SSL_write, whose socket writes don't carry the MSG_NOSIGNAL used on the plain
    // path.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    int const fd = c->fd;
    SSL* ssl = nullptr;
    std::string in, out = "220 sink ESMTP\r\n";
    // Sends all of out, looping over short writes; false means the session can't go on.
    auto flush = [&] {
        for (size_t done = 0; done < out.size();) {
            int const n = ssl ? SSL_write(ssl, out.data() + done, int(out.size() - done))
                              : int(::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL));
            if (n <= 0) return false;
            done += size_t(n);
        }
        out.clear();
        return true;
    };
    bool data = false, authPending = false, capturing = false, open = flush();
    size_t scan = 0, captureFrom = 0;  // in data: where CRLF.CRLF is searched from, the kept part
    std::string capture;
    char buffer[65536];
    bool const perWrite = replyPerWrite_;
    while (open) {
        int const n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : int(::read(fd, buffer, sizeof buffer));
        if (n <= 0) break;
        in.append(buffer, size_t(n));
        size_t pos = 0;
        for (;;) {
            if (perWrite && !out.empty() && !flush()) {
                open = false;
                break;
            }
            if (data) {
                size_t const end = in.find("\r\n.\r\n", scan);
                if (end == std::string::npos) {
                    // Keeps the last 4 bytes: the end mark may be split over reads.
                    size_t const keep = in.size() > 4 ? in.size() - 4 : 0;
                    if (keep > scan) scan = keep;
                    // Right after DATA, scan is 2 below captureFrom, so nothing is kept until it
                    // has moved past that point.
                    if (scan > captureFrom) {
                        if (capturing) capture.append(in, captureFrom, scan - captureFrom);
                        captureFrom = scan;
                    }
                    pos = scan;
                    break;
                }
                if (capturing) {
                    // The end + 2 keeps the CRLF of the last line but not the dot. For an empty
                    // message end is captureFrom - 2, so the length is 0.
                    capture.append(in, captureFrom, end + 2 - captureFrom);
                    std::lock_guard<std::mutex> lock(mutex_);
                    first_ = unstuffed(capture);
                    captured_ = true;
                    capturing = false;
                    capture.clear();
                }
                pos = end + 5;
                data = false;
                // Counted after first_ is stored, so a caller that sees a count above 0 also finds
                // the first message.
                ++messages_;
                out += "250 2.0.0 ok\r\n";
                continue;
            }
            size_t const eol = in.find("\r\n", pos);
            // An incomplete line stays in the buffer until a later read completes it.
            if (eol == std::string::npos) break;
            size_t const at = pos, len = eol - pos;
            pos = eol + 2;
            if (authPending) {
                authPending = false;
                out += len == 1 && in[at] == '*' ? "501 5.7.0 cancelled\r\n" : "235 2.7.0 ok\r\n";
            } else if (is(in, at, len, "EHLO")) {
                out += "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n";
                if (tls_ && !ssl) out += "250-STARTTLS\r\n";
                out += "250 AUTH PLAIN\r\n";
            } else if (is(in, at, len, "HELO")) {
                out += "250 sink\r\n";
            } else if (is(in, at, len, "DATA")) {
                out += "354 go ahead\r\n";
                data = true;
                scan = pos - 2;  // the CRLF of the DATA line: an empty message ends at once
                captureFrom = pos;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    capturing = !captured_;
                }
            } else if (is(in, at, len, "AUTH")) {
                // The text after "AUTH PLAIN " is the initial response and ends the exchange at
                // once; without it, the next line is taken as the credentials.
                if (len > 10 && strncasecmp(in.data() + at, "AUTH PLAIN ", 11) == 0)
                    out += "235 2.7.0 ok\r\n";
                else if (len == 10 && strncasecmp(in.data() + at, "AUTH PLAIN", 10) == 0) {
                    out += "334 \r\n";
                    authPending = true;
                } else
                    out += "504 5.5.4 unknown mechanism\r\n";
            } else if (is(in, at, len, "STARTTLS")) {
                if (!tls_ || ssl) {
                    out += "454 4.7.0 TLS not available\r\n";
                    continue;
                }
                out += "220 2.0.0 ready\r\n";
                // RFC 3207: nothing the client sent after STARTTLS counts.
                in.clear();
                pos = 0;
                // The flush must come first: while ssl is null it sends the 220 in plain text,
                // which the client awaits before its handshake.
                if (!flush() || !(ssl = SSL_new(tls_)) || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1)
                    open = false;
                break;
            } else if (is(in, at, len, "QUIT")) {
                out += "221 2.0.0 bye\r\n";
                // The 221 still goes out, in the flush after this loop.
                open = false;
                break;
            } else {
                out += "250 2.0.0 ok\r\n";
            }
        }
        in.erase(0, data ? std::min(scan, captureFrom) : pos);
        if (data) {
            // The offsets move with the erased bytes. With just "DATA\r\n" buffered, scan is 4 and
            // captureFrom 6; 4 bytes go, leaving 0 and 2, so a following ".\r\n" still completes
            // the end mark.
            size_t const dropped = std::min(scan, captureFrom);
            scan -= dropped;
            captureFrom -= dropped;
        }
        if (!out.empty() && !flush()) break;
    }
    if (ssl) {
        if (!open) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    // Closing and clearing fd under the mutex keeps the destructor from shutting down a descriptor
    // number that has since been reused.
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd);
    c->fd = -1;
}

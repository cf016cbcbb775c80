#pragma once
// A fast SMTP receiver on loopback for the benchmarks, in the benchmark's
// own process, so that the receiver costs next to nothing next to the
// client measured (a few microseconds a message).
//
// Canned replies, no checks: 220 on connect; EHLO is answered with
// PIPELINING, 8BITMIME, AUTH PLAIN and, when a certificate is given and the
// session is not yet in TLS, STARTTLS; STARTTLS (RFC 3207) switches to TLS
// with OpenSSL; AUTH PLAIN (RFC 4616) accepts any credentials, with the
// initial response or after a 334; MAIL, RCPT, RSET, NOOP and anything else
// get 250; DATA gets 354 and the data is read up to CRLF.CRLF and dropped
// (250, a message counted); QUIT gets 221 and ends the session.
//
// Commands are read from a buffered stream: a pipelined group (RFC 2920) is
// answered in order, all its replies in one write (or, with
// setReplyPerWrite(), each in a write of its own). Each connection is
// served by a thread of its own; the object's destructor ends them all.
// The bytes of the first message received are kept (dot-unstuffed), so a
// benchmark can hand the same bytes to other clients.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

class fast_sink_t {
public:
    // Plain only (no STARTTLS offered).
    fast_sink_t();
    // Plain, on this loopback port (a server that comes back on its port).
    explicit fast_sink_t(int port);
    // STARTTLS with this certificate chain and key (PEM files).
    fast_sink_t(std::string const& certFile, std::string const& keyFile);
    ~fast_sink_t();
    fast_sink_t(fast_sink_t const&) = delete;
    fast_sink_t& operator=(fast_sink_t const&) = delete;

    // Each reply in a write of its own instead of a pipelined group's
    // replies in one write (a real server may do either); for connections
    // accepted from then on.
    void setReplyPerWrite(bool on) { replyPerWrite_ = on; }

    // False when the socket or the certificate could not be set up.
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // Messages received to the end of their data.
    long messages() const { return messages_; }
    // The first message received, as the client meant it (dot-unstuffed),
    // empty until one arrived.
    std::string firstMessage() const;

private:
    struct connection_t {
        int fd = -1;
        std::thread thread;
    };

    void start(SSL_CTX* tls, int port = 0);
    void acceptLoop();
    void serve(connection_t* c);

    int listen_ = -1;
    int port_ = 0;
    SSL_CTX* tls_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> replyPerWrite_{false};
    std::atomic<long> messages_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;  // connections_, first_, captured_
    std::vector<std::unique_ptr<connection_t>> connections_;
    std::string first_;
    bool captured_ = false;
};

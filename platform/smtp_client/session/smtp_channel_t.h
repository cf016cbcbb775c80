#pragma once
// Private: the line reader and writer over one established libcurl
// connection (CURLOPT_CONNECT_ONLY). Bytes go through curl_easy_send and
// curl_easy_recv, which keep TLS; poll() on the socket waits only when
// libcurl answers CURLE_AGAIN. Every reply line is masked with the
// session's secrets before anything else sees it.
//
// While a write waits for the connection to take more bytes, what the
// server sends meanwhile is read into the receive buffer (RFC 2920 3.5: a
// pipelining client must not deadlock with a server that answers early),
// at most maxBuffered octets.
//
// Replies come after their commands (RFC 5321 4.1, RFC 2920 3.2): a write
// that expects the server to have nothing more to say (every reply read)
// fails with `early` when something is there already, so a reply is never
// taken as the answer to a command it came before.
//
// Threads: one thread at a time (a pooled connection moves between
// threads only through the pool's lock).

#include "smtp_reply_t.h"
#include "smtp_secrets_t.h"

#include <QByteArray>

#include <chrono>

#include <curl/curl.h>

class smtp_transcript_tap_t;

class smtp_channel_t {
public:
    using clock_t = std::chrono::steady_clock;
    static constexpr int maxBuffered = 256 * 1024;

    enum class status_t {
        ok,
        timeout,    // the deadline (or the write's idle limit) passed
        closed,     // the server closed the connection, or it broke
        malformed,  // the server sent something that is not an SMTP reply
        too_long,   // a reply over smtp_reply_t's bounds
        early,      // the server spoke before the command was written
    };

    smtp_channel_t(CURL* easy, curl_socket_t socket, smtp_secrets_t const* secrets);

    // Sends every byte. Gives up when the connection takes nothing for
    // `idle`, and at `deadline` in any case.
    status_t write(QByteArray const& bytes, std::chrono::milliseconds idle, clock_t::time_point deadline);
    // The next reply, waiting until `deadline`.
    status_t read(smtp_reply_t* reply, clock_t::time_point deadline);
    // write() expects every reply so far read: it fails with `early`,
    // sending nothing, when the server has sent something meanwhile.
    // writeRegardless() is for the goodbye, whatever is still to come.
    status_t writeRegardless(QByteArray const& bytes, std::chrono::milliseconds idle, clock_t::time_point deadline);
    // Octets of the server's data received so far (to tell what came during a write).
    qint64 received() const { return received_; }
    // For an idle connection: true when the server has sent something or
    // closed the connection (a server that gave up on us), false when
    // nothing is there (TLS records without data, such as late session
    // tickets, are taken and do not count).
    bool peerSpoke();
    // Shows every write and every reply read to a transcript (null: none).
    void setTap(smtp_transcript_tap_t* tap) { tap_ = tap; }

private:
    enum class pull_t { data, again, closed };
    pull_t pull();
    bool wait(short events, clock_t::time_point deadline, short* revents);
    bool heardBeforeWrite();

    bool checkQuiet_ = true;
    qint64 received_ = 0;

    CURL* easy_;
    curl_socket_t socket_;
    smtp_secrets_t const* secrets_;
    QByteArray in_;
    smtp_transcript_tap_t* tap_ = nullptr;
};

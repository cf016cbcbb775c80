/*
 * Moves bytes between an SMTP dialogue and a non-blocking libcurl connection, with poll()
 * supplying the waits. Everything received goes through pull() into the one buffer in_, whether
 * read(), a waiting write() or a quiet check asked for it. read() parses replies out of that
 * buffer, so data taken in during a write is not lost. An ordinary write() needs the buffer empty
 * first, which ties each command to its own reply.
 */
#include "smtp_channel_t.h"

#include "smtp_transcript_tap_t.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

using std::chrono::milliseconds;

// Only the pointers are kept, so the handle and the secrets must outlive the channel. With null
// secrets read() passes lines on unmasked.
smtp_channel_t::smtp_channel_t(CURL* easy, curl_socket_t socket, smtp_secrets_t const* secrets)
    : easy_(easy), socket_(socket), secrets_(secrets) {}

smtp_channel_t::pull_t smtp_channel_t::pull() {
    char buf[16384];
    size_t got = 0;
    CURLcode const rc = curl_easy_recv(easy_, buf, sizeof buf, &got);
    if (rc == CURLE_AGAIN) return pull_t::again;
    // Success with zero bytes is how libcurl reports that the peer has ended the connection.
    if (rc != CURLE_OK || got == 0) return pull_t::closed;
    in_.append(buf, static_cast<int>(got));
    received_ += static_cast<qint64>(got);
    return pull_t::data;
}

bool smtp_channel_t::wait(short events, clock_t::time_point deadline, short* revents) {
    for (;;) {
        auto const left = std::chrono::duration_cast<milliseconds>(deadline - clock_t::now()).count();
        if (left <= 0) return false;
        pollfd p{socket_, events, 0};
        // The cast above rounds down, so one millisecond is added: with 2.7 ms left, left is 2 and
        // poll gets 3, not waking early. The cap keeps the value within int; a longer wait just
        // goes round the loop.
        int const n = poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *revents = POLLERR;
            return true;
        }
        if (n > 0) {
            *revents = p.revents;
            return true;
        }
    }
}

bool smtp_channel_t::heardBeforeWrite() {
    // What is already there, without waiting (a TLS record without data is
    // taken and does not count; an end is left to the write).
    for (int tries = 0; in_.isEmpty() && tries < 4; ++tries) {
        pollfd p{socket_, POLLIN, 0};
        int const n = poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed connection ends the check without counting as heard; the send that follows
        // reports it.
        if (n <= 0 || pull() == pull_t::closed) break;
    }
    return !in_.isEmpty();
}

smtp_channel_t::status_t smtp_channel_t::writeRegardless(
    QByteArray const& bytes, milliseconds idle, clock_t::time_point deadline) {
    // Off for this one call only; left off, later commands could be matched with stale replies.
    checkQuiet_ = false;
    status_t const s = write(bytes, idle, deadline);
    checkQuiet_ = true;
    return s;
}

smtp_channel_t::status_t smtp_channel_t::write(
    QByteArray const& bytes, milliseconds idle, clock_t::time_point deadline) {
    // The same pointer and length again after CURLE_AGAIN: OpenSSL wants a
    // write retried with the same arguments.
    constexpr qsizetype chunk = 64 * 1024;
    if (checkQuiet_ && heardBeforeWrite()) return status_t::early;
    // A command refused as early never went out: the transcript shows only what did.
    if (tap_) tap_->clientBytes(bytes);
    qsizetype offset = 0;
    auto progress = clock_t::now();
    while (offset < bytes.size()) {
        size_t sent = 0;
        // If each send takes all it is given, 150000 bytes go as 65536, 65536 and 18928. After
        // CURLE_AGAIN the offset is unchanged, so pointer and n come out the same.
        qsizetype const n = std::min(chunk, bytes.size() - offset);
        CURLcode const rc = curl_easy_send(easy_, bytes.constData() + offset, static_cast<size_t>(n), &sent);
        if (rc == CURLE_OK) {
            offset += static_cast<qsizetype>(sent);
            if (sent > 0) progress = clock_t::now();
            continue;
        }
        if (rc != CURLE_AGAIN) return status_t::closed;
        // With the buffer full, POLLIN is not asked for, so the server's further data waits in the
        // socket instead of growing in_.
        short const events = in_.size() < maxBuffered ? short(POLLOUT | POLLIN) : short(POLLOUT);
        short revents = 0;
        // The idle limit runs from the last bytes accepted, so a slow but moving transfer ends
        // only at the deadline.
        if (!wait(events, std::min(deadline, progress + idle), &revents)) return status_t::timeout;
        if (revents & POLLIN) {
            if (pull() == pull_t::closed) return status_t::closed;
        } else if ((revents & (POLLERR | POLLHUP | POLLNVAL)) && !(revents & POLLOUT)) {
            return status_t::closed;
        }
    }
    return status_t::ok;
}

smtp_channel_t::status_t smtp_channel_t::read(smtp_reply_t* reply, clock_t::time_point deadline) {
    for (;;) {
        smtp_reply_t raw;
        switch (smtp_reply_t::parse(&in_, &raw)) {
        case smtp_reply_t::parse_t::complete: {
            QList<QByteArray> lines;
            for (QByteArray const& l : raw.lines()) lines << (secrets_ ? secrets_->mask(l) : l);
            *reply = smtp_reply_t(raw.code(), lines);
            if (tap_) tap_->serverReply(*reply);
            return status_t::ok;
        }
        case smtp_reply_t::parse_t::malformed: return status_t::malformed;
        case smtp_reply_t::parse_t::too_long: return status_t::too_long;
        case smtp_reply_t::parse_t::incomplete: break;
        }
        // Reading comes before polling because TLS may already hold decrypted data that the socket
        // no longer shows as readable.
        pull_t const p = pull();
        if (p == pull_t::closed) return status_t::closed;
        if (p == pull_t::data) continue;
        short revents = 0;
        if (!wait(POLLIN, deadline, &revents)) return status_t::timeout;
    }
}

bool smtp_channel_t::peerSpoke() {
    if (!in_.isEmpty()) return true;
    // Readable means data, the end, or TLS records without data (taken by
    // the read, after which the socket is quiet again).
    for (int tries = 0; tries < 4; ++tries) {
        pollfd p{socket_, POLLIN, 0};
        int const n = poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;
        if (n == 0) return false;
        // Data pulled here stays in in_, so later calls return true at once and an ordinary write
        // fails as early.
        if (pull() != pull_t::again) return true;
    }
    return true;  // readable all the time without data: not a quiet connection
}

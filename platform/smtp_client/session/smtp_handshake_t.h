#pragma once
// Private: libcurl's part of a session, as we follow it: the greeting,
// EHLO (or HELO), STARTTLS and the TLS handshake, which libcurl runs on
// the connection smtp_dialer_t opens (CURLOPT_CONNECT_ONLY), before the
// dialogue becomes ours (smtp_session_t).
//
// Where libcurl is comes from two sources only: its debug trace (what the
// server said, read here and nowhere else: the trace reader below) and
// OpenSSL's info callback (where TLS starts and ends). Both move one state,
// phase(), through setPhase(), which logs every transition at level 6;
// nothing else infers where libcurl is. What libcurl sends only goes to the
// transcript.
//
// Why libcurl keeps this part, rather than us speaking it on smtp_channel_t
// with OpenSSL on the socket libcurl connected: measured
// (bench/smtp_client/bench_smtp_open), a whole cold open through libcurl
// costs 1.1 to 1.3 times the least the same exchange could cost spoken by
// hand on a blocking socket (plain about 0.23 against 0.18 ms on loopback,
// STARTTLS with the certificate checked about 4.8 against 4.3 ms), a
// fraction of one round trip to a real server; and a burst on a kept
// connection never runs this part again (bench_smtp_burst: unchanged by
// the split). Owning it would mean a TLS stack of our own beside libcurl's
// for every byte after STARTTLS (curl_easy_send would no longer be the
// path), our own certificate and host-name checks and session cache, and
// every fault table of the greeting, EHLO, STARTTLS and TLS rebuilt at
// once. The price of keeping it is this shadow: a change in the trace's
// format shows as a wrong phase, which those fault tables (each reply and
// each silence at each phase) catch and the transition log shows.
//
// TLS: only the CA store vouches (ca_store_t, through libcurl's TLS
// context; libcurl loads no CA file or folder), the host name is checked
// (CURLOPT_SSL_VERIFYHOST 2). TLS sessions are kept for new connections to
// the same server, one cache per CA store, so that a session is never
// resumed under certificates other than those that checked it.
//
// Threads: the session's.

#include "smtp_connection_config_t.h"
#include "smtp_failure_t.h"
#include "smtp_secrets_t.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

#include <curl/curl.h>
#include <sys/socket.h>

struct ssl_st;
class smtp_transcript_tap_t;

class smtp_handshake_t {
public:
    using clock_t = std::chrono::steady_clock;
    using time_point = clock_t::time_point;

    enum class phase_t {
        tcp,           // connecting
        implicit_tls,  // the TLS handshake of an smtps connection
        greeting,      // waiting for the greeting
        ehlo,          // EHLO sent (again after TLS)
        helo,          // EHLO refused: libcurl falls back to HELO
        starttls,      // STARTTLS sent
        tls,           // the TLS handshake after STARTTLS
        done,          // libcurl's part is over (STARTTLS may have been refused)
    };
    static char const* phaseName(phase_t phase);

    // tlsShare: the TLS session cache of the CA store (null: none).
    smtp_handshake_t(
        smtp_connection_config_t const& config, smtp_secrets_t* secrets, smtp_transcript_tap_t* tap, CURLSH* tlsShare);

    // A new attempt, on the connection to `address`, started at `start`.
    void reset(sockaddr const* address, socklen_t length, time_point start);
    // libcurl's TLS options and the trace and TLS callbacks for `easy`.
    void configure(CURL* easy);
    // The TCP connection is up (the trace or the socket says so).
    void tcpUp(time_point now);

    phase_t phase() const { return phase_; }
    bool connected() const { return phase_ != phase_t::tcp; }
    smtp_stage_t stage() const;
    // The limit of the moment once connected, and what it is for: the
    // connect limit's rest for the TLS handshake, the reply limit otherwise.
    time_point limit(QString* what) const;
    // The last complete reply of libcurl's part when it was a refusal; 0: none.
    int refusalCode() const { return lastCode_ >= 400 ? lastCode_ : 0; }

    // Why libcurl's part ended with `rc` on a connection that was up.
    smtp_failure_t failure(CURLcode rc, QString const& curlText) const;
    // After libcurl's part went through: false when TLS is not up as
    // configured. *keepUp: the connection stays for the goodbye (STARTTLS
    // not offered or refused: nothing was sent, it is said in the clear).
    bool tlsAsConfigured(smtp_failure_t* failure, bool* keepUp) const;

    // libcurl lets go of the socket after a refused greeting or EHLO
    // (RFC 5321 3.1: the client should still say QUIT); in the clear we can.
    bool owesGoodbye() const;
    void goodbyeInTheClear(curl_socket_t socket);

    // What libcurl's trace shows of the server (CURLINFO_HEADER_IN), in
    // pieces as they come: complete replies move the phase.
    void serverBytes(char const* data, size_t size);

    bool tlsUp() const { return tlsUp_; }
    bool tlsResumed() const { return tlsResumed_; }
    // The EHLO capabilities (RFC 5321 4.1.1.1), keywords in upper case.
    bool offers(QByteArray const& keyword) const;
    QStringList authMechanisms() const;
    // The server's SIZE limit from EHLO (RFC 1870 4); 0: none announced.
    qint64 sizeLimit() const;

private:
    void setPhase(phase_t phase);
    void onTraceLine(QByteArray const& line);
    void onTraceReply(int code);
    static int onDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* self);
    static CURLcode onSslContext(CURL* handle, void* sslContext, void* self);
    static void onSslInfo(ssl_st const* ssl, int where, int ret);

    smtp_connection_config_t const& cfg_;
    smtp_secrets_t* secrets_;
    smtp_transcript_tap_t* tap_;  // null: no transcript
    CURLSH* tlsShare_;
    sockaddr_storage address_{};
    socklen_t addressLength_ = 0;

    phase_t phase_ = phase_t::tcp;
    bool tlsUp_ = false;  // the first TLS handshake is done
    bool tlsResumed_ = false;
    time_point start_{};
    time_point tlsStartAt_{};
    time_point lastEvent_{};
    std::chrono::milliseconds connectLeft_{0};
    int lastCode_ = 0;  // the last complete reply of libcurl's part
    QString lastReply_;
    int starttlsCode_ = 0;  // the reply to STARTTLS when it was refused
    QString starttlsReply_;
    QList<QByteArray> ehloLines_;

    // The trace reader: the server's lines as libcurl shows them.
    QByteArray partial_;
    QList<QByteArray> lines_;
};

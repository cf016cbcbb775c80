#pragma once
// Private: one SMTP session on one connection, as the transfer and the
// pool hold it; made of three parts, each with one state of its own:
//   - smtp_dialer_t: the addresses, their shares of the connect limit, the
//     loopback rule, libcurl's connect-only loop and its timers;
//   - smtp_handshake_t: libcurl's part (greeting, EHLO, STARTTLS, TLS) as
//     we follow it, and what EHLO said;
//   - smtp_session_t: our part (AUTH, transactions, RSET, QUIT) over
//     smtp_channel_t.
// Refusals map to failures in one place (smtp_failure_t::ofReply).
//
// Failures leave the session in one of two states: still up (a refusal:
// quit() says goodbye with QUIT, waiting at most 2 s for the answer) or
// down (dropped, broken, timed out mid-data or past the deadline: quit()
// only closes). A greeting or EHLO refused in the clear ends libcurl's
// part; the goodbye is then said as libcurl lets go of the socket. The
// destructor closes without QUIT; libcurl never sends one of its own.
//
// Threads: one thread at a time.

#include "smtp_auth_t.h"
#include "smtp_connection_config_t.h"
#include "smtp_data_t.h"
#include "smtp_dialer_t.h"
#include "smtp_ehlo_name_t.h"
#include "smtp_failure_t.h"
#include "smtp_handshake_t.h"
#include "smtp_outcome_t.h"
#include "smtp_secrets_t.h"
#include "smtp_session_t.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <sys/socket.h>

class smtp_transcript_tap_t;

class smtp_connection_t {
public:
    using clock_t = smtp_channel_t::clock_t;
    using time_point = clock_t::time_point;
    using tls_t = smtp_connection_config_t::tls_t;
    using config_t = smtp_connection_config_t;
    // Why a step failed, with the evidence for the outcome.
    using failure_t = smtp_failure_t;
    using rcpt_t = smtp_session_t::rcpt_t;
    using transaction_t = smtp_session_t::transaction_t;

    explicit smtp_connection_t(config_t config);
    ~smtp_connection_t();
    smtp_connection_t(smtp_connection_t const&) = delete;
    smtp_connection_t& operator=(smtp_connection_t const&) = delete;

    // Resolves, connects and lets libcurl run its part. With STARTTLS
    // configured and TLS not up afterwards (not offered or refused), fails
    // with StartTlsNotOffered and stays up for the goodbye in the clear.
    bool open(time_point deadline, failure_t* failure);

    bool isUp() const { return session_.isUp(); }
    bool usesTls() const { return handshake_.tlsUp(); }
    bool tlsSessionResumed() const { return handshake_.tlsResumed(); }
    // The EHLO capabilities (RFC 5321 4.1.1.1), keywords in upper case.
    bool offers(QByteArray const& keyword) const { return handshake_.offers(keyword); }
    QStringList authMechanisms() const { return handshake_.authMechanisms(); }
    bool offersAuth() const { return !authMechanisms().isEmpty(); }
    QString ehloName() const { return dialer_.ehloName(); }

    smtp_secrets_t& secrets() { return secrets_; }

    // AUTH with the chosen mechanism (smtp_auth_t). The secret and its
    // wire forms join the session's secrets before anything is sent.
    bool login(smtp_auth_t::mechanism_t mechanism, QByteArray const& user, QByteArray const& secret,
        time_point deadline, failure_t* failure) {
        return session_.login(mechanism, user, secret, deadline, failure);
    }

    // One mail transaction (RFC 5321 3.3): MAIL FROM (with SIZE= when
    // offered), every RCPT TO, DATA and the message. With PIPELINING (RFC
    // 2920) the commands up to DATA go as one group and the replies are
    // read in order, as a group: after a refused MAIL the RCPT and DATA
    // replies are consequences, and every recipient's record is the MAIL
    // reply (after a refused DATA, every accepted recipient's is the DATA
    // reply). A message over the server's SIZE limit fails with
    // PermanentFailure before MAIL. A reply that comes before its command
    // was written (or before the end of the data) fails the transaction
    // with TemporaryFailure; the session stays up for QUIT unless it was
    // in the message data. data is the message in CRLF lines, not
    // dot-stuffed: it is stuffed as it goes out, in pieces, never copied whole.
    bool transact(QByteArray const& sender, QList<QByteArray> const& recipients, QByteArray const& data,
        time_point deadline, transaction_t* result, failure_t* failure) {
        return session_.transact(sender, recipients, data, deadline, result, failure);
    }

    // RSET (RFC 5321 4.1.1.5): true when the server answered 250.
    bool reset(time_point deadline) { return session_.reset(deadline); }
    // QUIT when the session is up and not in the middle of message data,
    // at most 2 s for the answer; then the connection is closed.
    void quit();
    // Closes without a goodbye.
    void close();

    // For a kept connection: true while it is up and the server has not
    // said or closed anything since (a server that gave up on us).
    bool stillQuiet() { return session_.stillQuiet(); }

    // The message data for DATA (smtp_data_t).
    static QByteArray dotStuff(QByteArray const& message) { return smtp_data_t::dotStuff(message); }
    static qsizetype dataSize(QByteArray const& message) { return smtp_data_t::dataSize(message); }
    static qint64 messageSize(QByteArray const& message) { return smtp_data_t::messageSize(message); }
    // The server's SIZE limit from EHLO (RFC 1870 4); 0: none announced.
    qint64 sizeLimit() const { return handshake_.sizeLimit(); }
    // The connection's socket (tests read its options); CURL_SOCKET_BAD when closed.
    curl_socket_t nativeSocket() const { return dialer_.socket(); }
    // The EHLO name when none is configured (smtp_ehlo_name_t).
    static QString automaticEhloName(QString const& machineName, sockaddr const* local) {
        return smtp_ehlo_name_t::automatic(machineName, local);
    }
    // The machine's host name; tests replace it.
    static QString (*&machineName)();

private:
    config_t cfg_;
    smtp_secrets_t secrets_;
    std::unique_ptr<smtp_transcript_tap_t> tap_;  // null: no transcript
    smtp_handshake_t handshake_;
    smtp_dialer_t dialer_;
    smtp_session_t session_;
};

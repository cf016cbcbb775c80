#pragma once
// Private: one SMTP session on one connection.
//
// libcurl opens it (CURLOPT_CONNECT_ONLY on an smtp:// or smtps:// URL):
// the TCP connect to the one address we chose (CURLOPT_RESOLVE, so libcurl
// resolves nothing), the greeting, EHLO, STARTTLS and the TLS handshake,
// with no credentials and no proxy. From then on the dialogue is ours on
// the same connection (smtp_channel_t): AUTH, transactions, RSET, QUIT.
// libcurl's trace is read for the server's replies of its part only (the
// EHLO capabilities, the stage it waits in); what it sends only goes to
// the transcript, when one is set (config_t::transcript).
//
// TLS: only the CA store vouches (ca_store_t, through libcurl's TLS
// context; libcurl loads no CA file or folder), the host name is checked
// (CURLOPT_SSL_VERIFYHOST 2). TLS sessions are kept for new connections to
// the same server, one cache per CA store, so that a session is never
// resumed under certificates other than those that checked it.
//
// Time limits: the connect limit covers the TCP connect and the TLS
// handshake together; every reply, libcurl's included, has the reply
// limit; nothing goes beyond the deadline of the whole exchange. The open
// loop drives libcurl's multi interface itself, so these hold whatever
// libcurl's own timers say.
//
// Failures leave the session in one of two states: still up (a refusal:
// quit() says goodbye with QUIT, waiting at most 2 s for the answer) or
// down (dropped, broken, timed out mid-data or past the deadline: quit()
// only closes). A greeting or EHLO refused in the clear ends libcurl's
// part; the goodbye is then said as libcurl lets go of the socket. The destructor closes without QUIT; libcurl never sends
// one of its own (the socket is shut down before libcurl lets go of it).
//
// Threads: one thread at a time.

#include "smtp_auth_t.h"
#include "smtp_channel_t.h"
#include "smtp_outcome_t.h"
#include "smtp_secrets_t.h"

#include "ca_store_t.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <sys/socket.h>

struct ssl_st;
class smtp_transcript_t;
class smtp_transcript_tap_t;
class tls_session_cache_t;

class smtp_connection_t {
public:
    using clock_t = smtp_channel_t::clock_t;
    using time_point = clock_t::time_point;

    enum class tls_t { none, starttls, implicit };

    struct config_t {
        QString host;  // the wire form: an ACE name or a bare IP literal
        int port = 25;
        tls_t tls = tls_t::none;
        std::shared_ptr<ca_store_t const> caStore;  // with TLS: the only certificates that vouch
        QString clientName;  // the EHLO name; empty: automaticEhloName()
        bool loopbackOnly = false;  // a secret will go without TLS: loopback addresses only
        std::chrono::milliseconds connectLimit{30000};
        std::chrono::milliseconds replyLimit{60000};
        std::shared_ptr<smtp_transcript_t> transcript;  // sees the dialogue, made safe (smtp_transcript_tap_t)
        std::shared_ptr<tls_session_cache_t> tlsSessions;  // the runtime's; null: no session resumed
    };

    // Why a step failed, with the evidence for the outcome.
    struct failure_t {
        int value = 0;  // smtp_client_t::SmtpError
        smtp_stage_t stage = smtp_stage_t::none;
        int code = 0;  // the reply that decided it; 0: none
        QString reply;  // its text, masked; empty for AUTH
        QString what;  // what went wrong, for the error text
    };

    struct rcpt_t {
        int code = 0;  // 0: never answered
        QString reply;
    };
    struct transaction_t {
        bool mailAccepted = false;
        QVector<rcpt_t> recipients;  // in envelope order
        bool dataAccepted = false;
        int finalCode = 0;  // the reply after the message data
        QString finalReply;
    };

    explicit smtp_connection_t(config_t config);
    ~smtp_connection_t();
    smtp_connection_t(smtp_connection_t const&) = delete;
    smtp_connection_t& operator=(smtp_connection_t const&) = delete;

    // Resolves, connects and lets libcurl run its part. With STARTTLS
    // configured and TLS not up afterwards (not offered or refused), fails
    // with StartTlsNotOffered and stays up for the goodbye in the clear.
    bool open(time_point deadline, failure_t* failure);

    bool isUp() const;
    bool usesTls() const { return tlsUp_; }
    bool tlsSessionResumed() const { return tlsResumed_; }
    // The EHLO capabilities (RFC 5321 4.1.1.1), keywords in upper case.
    bool offers(QByteArray const& keyword) const;
    QStringList authMechanisms() const;
    bool offersAuth() const { return !authMechanisms().isEmpty(); }
    QString ehloName() const { return ehloName_; }

    smtp_secrets_t& secrets() { return secrets_; }

    // AUTH with the chosen mechanism (smtp_auth_t). The secret and its
    // wire forms join the session's secrets before anything is sent.
    bool login(smtp_auth_t::mechanism_t mechanism, QByteArray const& user, QByteArray const& secret,
               time_point deadline, failure_t* failure);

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
                  time_point deadline, transaction_t* result, failure_t* failure);

    // RSET (RFC 5321 4.1.1.5): true when the server answered 250.
    bool reset(time_point deadline);
    // QUIT when the session is up and not in the middle of message data,
    // at most 2 s for the answer; then the connection is closed.
    void quit();
    // Closes without a goodbye.
    void close();

    // For a kept connection: true while it is up and the server has not
    // said or closed anything since (a server that gave up on us).
    bool stillQuiet();

    // The message data for DATA (RFC 5321 4.5.2): every line ended by CRLF
    // (a bare CR or LF becomes CRLF), a line starting with "." gets one
    // more, and the end is CRLF "." CRLF.
    static QByteArray dotStuff(QByteArray const& message);
    // The size of dotStuff(message), counted without making it.
    static qsizetype dataSize(QByteArray const& message);
    // The size SIZE= declares for the message (RFC 1870 5): its lines as they
    // go out (bare CR or LF made CRLF), without the added dots and the end line.
    static qint64 messageSize(QByteArray const& message);
    // The server's SIZE limit from EHLO (RFC 1870 4); 0: none announced.
    qint64 sizeLimit() const;
    // The connection's socket (tests read its options); CURL_SOCKET_BAD when closed.
    curl_socket_t nativeSocket() const { return socket_; }
    // The EHLO name when none is configured: the machine's host name when
    // it is fully qualified (two labels or more, LDH, not localhost),
    // otherwise the address literal of the local end ("[192.0.2.10]",
    // "[IPv6:2001:db8::1]", RFC 5321 4.1.3).
    static QString automaticEhloName(QString const& machineName, sockaddr const* local);
    // The machine's host name; tests replace it.
    static QString (*machineName)();

private:
    enum class phase_t { tcp, implicit_tls, greeting, ehlo, helo, starttls, tls, done };
    struct trace_t;
    struct address_t {
        sockaddr_storage addr;
        socklen_t len;
    };

    bool attempt(address_t const& address, time_point connectDeadline, time_point deadline, failure_t* failure,
                 bool* tryNext);
    void configure(CURL* easy, address_t const& address, time_point deadline);
    smtp_stage_t phaseStage() const;
    bool readReply(smtp_reply_t* reply, smtp_stage_t stage, time_point deadline, failure_t* failure);
    bool writeCommands(QByteArray const& bytes, smtp_stage_t stage, time_point deadline, failure_t* failure);
    bool writeData(QByteArray const& message, time_point deadline, failure_t* failure);
    void ioFailure(smtp_channel_t::status_t status, smtp_stage_t stage, time_point deadline, failure_t* failure);
    void markTcpUp(time_point now);
    void releaseHandles();

    static int onDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* self);
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
    static int onCloseSocket(void* self, curl_socket_t socket);
    static void goodbyeInTheClear(curl_socket_t socket);
    static CURLcode onSslContext(CURL* handle, void* sslContext, void* self);
    static void onSslInfo(ssl_st const* ssl, int where, int ret);
    void onTraceReply(int code, QList<QByteArray> const& lines);

    config_t cfg_;
    smtp_secrets_t secrets_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    std::unique_ptr<smtp_channel_t> channel_;
    std::unique_ptr<trace_t> trace_;
    std::unique_ptr<smtp_transcript_tap_t> tap_;  // null: no transcript
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolveList_{nullptr, &curl_slist_free_all};
    address_t expected_{};  // the address this attempt may connect to
    address_t local_{};  // the local address to bind to (automatic EHLO literal)
    bool bindLocal_ = false;
    QString ehloName_;
    QList<QByteArray> ehloLines_;

    // The libcurl part, as the trace and the TLS callback show it.
    phase_t phase_ = phase_t::tcp;
    bool tcpUp_ = false;
    time_point tcpUpAt_{};
    std::chrono::milliseconds connectLeft_{0};
    bool tlsStarted_ = false;
    bool tlsUp_ = false;
    bool tlsResumed_ = false;
    time_point tlsStartAt_{};
    time_point lastEvent_{};
    int lastCode_ = 0;  // the last complete reply of libcurl's part
    QString lastReply_;
    int starttlsCode_ = 0;  // the reply to STARTTLS when it was refused
    QString starttlsReply_;

    time_point openStart_{};
    char errors_[CURL_ERROR_SIZE] = {};
    bool pastDeadline_ = false;
    bool releasing_ =
        false;  // we let go of libcurl's handles ourselves  // the whole exchange's limit ran out: no goodbye
    bool up_ = false;  // connected and usable for our dialogue
    bool midData_ = false;
    QByteArray dataBuffer_;  // writeData()'s gathered pieces, kept for the next message
};

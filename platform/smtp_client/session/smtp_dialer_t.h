#pragma once
// Private: the connection of a session. Resolves the server's name, tries
// its addresses in order, each with its share of what is left of the
// connect limit, and has libcurl connect to the one chosen
// (CURLOPT_CONNECT_ONLY on an smtp:// or smtps:// URL, CURLOPT_RESOLVE so
// that libcurl resolves nothing, no credentials, no proxy) and run its part
// of the dialogue (smtp_handshake_t) on it. Only the chosen address may be
// connected to; when a secret will go without TLS, only loopback addresses.
//
// Time limits: the connect limit covers the TCP connect and the TLS
// handshake together; every reply of libcurl's part has the reply limit;
// nothing goes beyond the deadline of the whole exchange. The open loop
// drives libcurl's multi interface itself, so these hold whatever libcurl's
// own timers say.
//
// The socket is ours to close: libcurl never says goodbye of its own (the
// socket is shut down before libcurl lets go of it), and after a refused
// greeting or EHLO the handshake says it in the clear as libcurl gives up.
//
// One state, state(), changed through setState(), which logs every
// transition at level 6.
//
// Threads: the session's.

#include "smtp_connection_config_t.h"
#include "smtp_failure_t.h"

#include <QString>
#include <QVector>

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <sys/socket.h>

class smtp_handshake_t;

class smtp_dialer_t {
public:
    using clock_t = std::chrono::steady_clock;
    using time_point = clock_t::time_point;

    enum class state_t {
        closed,      // no connection
        connecting,  // libcurl connects to an address and runs its part
        open,        // the connection is up and ours (easy(), socket())
        releasing,   // we let go of libcurl's handles
    };
    static char const* stateName(state_t state);

    smtp_dialer_t(smtp_connection_config_t const& config, smtp_handshake_t* handshake);
    ~smtp_dialer_t();
    smtp_dialer_t(smtp_dialer_t const&) = delete;
    smtp_dialer_t& operator=(smtp_dialer_t const&) = delete;

    // Resolves, connects and lets libcurl run its part. False with
    // *failure; the connection may be open all the same (STARTTLS not
    // offered or refused: for the goodbye in the clear).
    bool open(time_point deadline, smtp_failure_t* failure);
    // Closes, without a goodbye.
    void release();

    state_t state() const { return state_; }
    CURL* easy() const { return easy_; }
    curl_socket_t socket() const { return socket_; }
    QString ehloName() const { return ehloName_; }

private:
    struct address_t {
        sockaddr_storage addr;
        socklen_t len;
    };

    void setState(state_t state);
    bool resolve(QVector<address_t>* addresses, smtp_failure_t* failure);
    bool attempt(address_t const& address, time_point connectDeadline, time_point deadline, smtp_failure_t* failure,
        bool* tryNext);
    void configure(address_t const& address, time_point deadline);
    bool drive(time_point connectDeadline, time_point deadline, CURLcode* rc, smtp_failure_t* failure, bool* tryNext);
    bool takeOver(CURLcode rc, smtp_failure_t* failure, bool* tryNext);

    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
    static int onCloseSocket(void* self, curl_socket_t socket);

    smtp_connection_config_t const& cfg_;
    smtp_handshake_t* handshake_;
    state_t state_ = state_t::closed;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolveList_{nullptr, &curl_slist_free_all};
    address_t expected_{};  // the address this attempt may connect to
    address_t local_{};     // the local address to bind to (automatic EHLO literal, smtp_ehlo_name_t)
    bool bindLocal_ = false;
    QString ehloName_;
    time_point openStart_{};
    char errors_[CURL_ERROR_SIZE] = {};
};

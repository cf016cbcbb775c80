/*
 * Connects to an SMTP server through libcurl's multi interface and holds the socket until it is
 * released. open() resolves the host and calls attempt() for the addresses in turn; attempt() sets
 * up the handles with configure(), runs them in drive() and checks the result in takeOver(). The
 * tryNext flag they pass back says whether a failure concerns one address or ends open()
 * altogether. libcurl gets its socket from onOpenSocket() and gives it back through
 * onCloseSocket(), so socket_ follows the descriptor's life. release() can be called at any point,
 * also repeatedly.
 */
#include "smtp_dialer_t.h"

#include "smtp_ehlo_name_t.h"
#include "smtp_error_t.h"
#include "smtp_handshake_t.h"
#include "smtp_host_name_t.h"
#include "smtp_transcript_t.h"

#include "classlogs.h"
#include "curl_global_t.h"

#include <QByteArray>
#include <QUrl>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using std::chrono::milliseconds;
using E = smtp_error_t;

namespace {

bool isLoopback(sockaddr const* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in const*>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// Compares the fields that name an endpoint, not the raw bytes, which also hold padding or flow
// information. Families other than IPv4 and IPv6 never match.
bool sameAddress(sockaddr const* a, sockaddr const* b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        auto const* x = reinterpret_cast<sockaddr_in const*>(a);
        auto const* y = reinterpret_cast<sockaddr_in const*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        auto const* x = reinterpret_cast<sockaddr_in6 const*>(a);
        auto const* y = reinterpret_cast<sockaddr_in6 const*>(b);
        // The scope counts too: the same link-local address on two interfaces means two different
        // peers.
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// The address as text, without a reverse lookup; empty when it cannot be converted.
QString numericHost(sockaddr const* sa, socklen_t len) {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return QString();
    return QString::fromLatin1(host);
}

// For messages: 30000 ms gives "30", 1500 ms gives "1.5".
QString seconds(milliseconds ms) {
    return ms.count() % 1000 == 0 ? QString::number(ms.count() / 1000) : QString::number(ms.count() / 1000.0, 'f', 1);
}

// Time left in whole milliseconds, cut toward zero; negative once t has passed, so callers clamp
// it before giving it to libcurl.
milliseconds until(smtp_dialer_t::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t - smtp_dialer_t::clock_t::now());
}

QString quoted(QString const& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

}  // namespace

char const* smtp_dialer_t::stateName(state_t state) {
    switch (state) {
    case state_t::closed: return "closed";
    case state_t::connecting: return "connecting";
    case state_t::open: return "open";
    case state_t::releasing: return "releasing";
    }
    return "?";
}

smtp_dialer_t::smtp_dialer_t(smtp_connection_config_t const& config, smtp_handshake_t* handshake)
    : cfg_(config), handshake_(handshake) {}

smtp_dialer_t::~smtp_dialer_t() { release(); }

void smtp_dialer_t::setState(state_t state) {
    if (state == state_) return;
    cfg_.logTransition("connection to", stateName(state_), stateName(state), "smtp_dialer_t::setState");
    state_ = state;
}

void smtp_dialer_t::release() {
    // Makes repeated calls harmless, such as the destructor's after an explicit release.
    if (state_ == state_t::closed) return;
    // Set before libcurl is touched: onCloseSocket() runs during the cleanup below and sends no
    // goodbye in this state.
    setState(state_t::releasing);
    if (easy_) {
        // libcurl must not say goodbye a second time, nor wait for it.
        if (socket_ != CURL_SOCKET_BAD) shutdown(socket_, SHUT_RDWR);
        // An easy handle has to leave its multi handle before it is cleaned up.
        if (multi_) curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    if (multi_) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    // Still set only if libcurl did not return the socket through onCloseSocket(), which clears
    // socket_; this way the descriptor is closed once.
    if (socket_ != CURL_SOCKET_BAD) {
        ::close(socket_);
        socket_ = CURL_SOCKET_BAD;
    }
    // The easy handle was given this list, so the list goes after the handle.
    resolveList_.reset();
    setState(state_t::closed);
}

// --- the addresses ---------------------------------------------------------------------

bool smtp_dialer_t::open(time_point deadline, smtp_failure_t* failure) {
    curl_global_t::start();
    // Drops any earlier connection, so that the attempts start from the closed state.
    release();
    openStart_ = clock_t::now();
    if (cfg_.transcript) cfg_.transcript->connecting(cfg_.host, cfg_.port);
    QVector<address_t> addresses;
    if (!resolve(&addresses, failure)) return false;

    // Over the addresses in order, each with its share of what is left
    // of the connect limit.
    time_point const connectEnd = std::min(deadline, openStart_ + cfg_.connectLimit);
    smtp_failure_t last;
    for (int i = 0; i < addresses.size(); ++i) {
        time_point const now = clock_t::now();
        if (now >= connectEnd) break;
        // An even split of the time left, worked out anew for each address. With 30 s and three
        // addresses the first gets 10 s; if it is refused after 1 s, the second gets 29 / 2 = 14.5
        // s. The last one gets all that remains.
        time_point const share =
            i + 1 == addresses.size() ? connectEnd : now + (connectEnd - now) / (addresses.size() - i);
        bool tryNext = false;
        if (attempt(addresses[i], share, deadline, failure, &tryNext)) return true;
        // Without tryNext the failure is final and *failure already tells why; the connection may
        // even be open here, when takeOver() kept it for the goodbye.
        if (!tryNext) return false;
        last = *failure;
    }
    // Reached when the addresses or the time ran out. A timeout on the last address tried counts
    // as the connect limit; otherwise the text of that address's failure goes into the message.
    if (last.value == E::Timeout || clock_t::now() >= connectEnd)
        *failure = {E::Timeout, smtp_stage_t::connect, 0, {},
            QStringLiteral("time limit reached (no connection within %1 s)").arg(seconds(cfg_.connectLimit))};
    else
        *failure = {E::ConnectFailed, smtp_stage_t::connect, 0, {},
            QStringLiteral("cannot connect to %1:%2: %3").arg(cfg_.host).arg(cfg_.port).arg(last.what)};
    return false;
}

// Fills addresses in the order getaddrinfo gives them, without duplicates. True means at least one
// is usable.
bool smtp_dialer_t::resolve(QVector<address_t>* addresses, smtp_failure_t* failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An IP literal is only parsed, never looked up; the port is always a number.
    hints.ai_flags = AI_NUMERICSERV | (smtp_host_name_t::isIpLiteral(cfg_.host) ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    QByteArray const port = QByteArray::number(cfg_.port);
    int const rc = getaddrinfo(cfg_.host.toLatin1().constData(), port.constData(), &hints, &found);
    if (rc != 0) {
        *failure = {E::NameLookupFailed, smtp_stage_t::connect, 0, {},
            QStringLiteral("cannot resolve the server name %1: %2")
                .arg(quoted(cfg_.host), QString::fromLocal8Bit(gai_strerror(rc)))};
        return false;
    }
    bool refused = false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // The length check also guards the memcpy into sockaddr_storage below.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        if (cfg_.loopbackOnly && !isLoopback(a->ai_addr)) {
            // Remembered so that an empty list can be explained: addresses were found, but none
            // was loopback. If a name has a loopback address and another one, the loopback one is
            // kept and resolve() succeeds.
            refused = true;
            continue;
        }
        address_t x{};
        std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
        x.len = a->ai_addrlen;
        // A linear search will do for the few addresses of one name; a repeated address would
        // otherwise take a share of the connect time twice.
        bool seen = false;
        for (address_t const& y : *addresses)
            seen = seen ||
                   sameAddress(reinterpret_cast<sockaddr const*>(&x.addr), reinterpret_cast<sockaddr const*>(&y.addr));
        if (!seen) *addresses << x;
    }
    freeaddrinfo(found);
    if (!addresses->isEmpty()) return true;
    if (refused)
        *failure = {E::PlaintextPasswordRefused, smtp_stage_t::connect, 0, {},
            QStringLiteral("refusing to send the password to %1:%2 without TLS (not a loopback address): "
                           "use STARTTLS or SSL")
                .arg(cfg_.host)
                .arg(cfg_.port)};
    else
        *failure = {E::NameLookupFailed, smtp_stage_t::connect, 0, {},
            QStringLiteral("cannot resolve the server name %1: no address").arg(quoted(cfg_.host))};
    return false;
}

// --- one address -------------------------------------------------------------------------

bool smtp_dialer_t::attempt(
    address_t const& address, time_point connectDeadline, time_point deadline, smtp_failure_t* failure, bool* tryNext) {
    *tryNext = false;
    // Has to be set before libcurl runs: onOpenSocket() refuses any other address.
    expected_ = address;
    errors_[0] = '\0';
    handshake_->reset(reinterpret_cast<sockaddr const*>(&address.addr), address.len, openStart_);
    // Chosen for each address, since an automatic literal depends on the local end that reaches
    // this server. It comes before configure(), which puts the name into the URL.
    ehloName_ = smtp_ehlo_name_t::choose(cfg_.clientName, reinterpret_cast<sockaddr const*>(&address.addr), address.len,
        &local_.addr, &local_.len, &bindLocal_);

    setState(state_t::connecting);
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
        release();
        *failure = {
            E::InternalError, smtp_stage_t::connect, 0, {}, QStringLiteral("could not create a libcurl handle")};
        return false;
    }
    // From here on drive() and takeOver() release the handles themselves when they fail, unless
    // the connection is kept for the goodbye.
    configure(address, deadline);
    curl_multi_add_handle(multi_, easy_);
    CURLcode rc = CURLE_OK;
    if (!drive(connectDeadline, deadline, &rc, failure, tryNext)) return false;
    return takeOver(rc, failure, tryNext);
}

void smtp_dialer_t::configure(address_t const& address, time_point deadline) {
    CURL* const c = easy_;
    // An IPv6 literal needs brackets in a URL, or its colons would run into the port: ::1 becomes
    // [::1]:587.
    QString const urlHost =
        cfg_.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + cfg_.host + QLatin1Char(']') : cfg_.host;
    // The URL path is the EHLO name (libcurl decodes it).
    QByteArray const url =
        (cfg_.tls == smtp_connection_config_t::tls_t::implicit ? QByteArray("smtps://") : QByteArray("smtp://")) +
        urlHost.toLatin1() + ':' + QByteArray::number(cfg_.port) + '/' + QUrl::toPercentEncoding(ehloName_);
    // libcurl copies string options, so url may end with this function.
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_slist* resolve = nullptr;
    // Pins the name to the address of this attempt, in the form host:port:address, for example
    // host:587:[::1]. The URL keeps the name itself, and a literal host needs no entry.
    if (!smtp_host_name_t::isIpLiteral(cfg_.host)) {
        QString numeric = numericHost(reinterpret_cast<sockaddr const*>(&address.addr), address.len);
        if (numeric.contains(QLatin1Char(':'))) numeric = QLatin1Char('[') + numeric + QLatin1Char(']');
        QByteArray const entry = cfg_.host.toLatin1() + ':' + QByteArray::number(cfg_.port) + ':' + numeric.toLatin1();
        resolve = curl_slist_append(nullptr, entry.constData());
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    }
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    // No proxy, whatever the environment says (ALL_PROXY, smtp_proxy, ...).
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // libcurl writes into this member until the handle is cleaned up; takeOver() reads the text.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors_);
    // libcurl's own limits are only a backstop: the open loop enforces ours.
    long const total = static_cast<long>(std::max<long long>(until(deadline).count(), 1) + 1000);
    // One second past the deadline: 20 s left gives 21000 ms. The lower bound of 1 ms makes 1001
    // the smallest value; a 0 would select libcurl's default instead of a short limit.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, total);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
    // Two seconds over the reply limit in whole seconds, so that the loop's limit comes first: 1.5
    // s gives 1 + 2 = 3 s.
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg_.replyLimit).count() + 2));
    // Both callbacks get this object as their first argument, so it has to stay in place while the
    // handle lives.
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &smtp_dialer_t::onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &smtp_dialer_t::onCloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    handshake_->configure(c);
    // libcurl keeps its own copy of the resolve entries once the transfer starts.
    resolveList_.reset(resolve);
}

bool smtp_dialer_t::drive(
    time_point connectDeadline, time_point deadline, CURLcode* rc, smtp_failure_t* failure, bool* tryNext) {
    // Each round lets libcurl work, looks for its result, notes when TCP is up, checks the limit
    // that applies now and then sleeps until there is activity or the limit is near.
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            // Read before release(), which takes the connection down and can call back into this
            // object.
            smtp_stage_t const stage = handshake_->stage();
            release();
            *failure = {E::InternalError, stage, 0, {}, QStringLiteral("libcurl failed")};
            return false;
        }
        int queued = 0;
        bool done = false;
        // Drains the message queue; *rc is set only when our transfer has finished, well or badly.
        while (CURLMsg* m = curl_multi_info_read(multi_, &queued))
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
                *rc = m->data.result;
                done = true;
            }
        if (done) return true;

        time_point const now = clock_t::now();
        // socket_ is set as soon as onOpenSocket() makes the socket, before it is connected.
        // getpeername succeeds only once there is a peer, which tells the two apart.
        if (!handshake_->connected() && socket_ != CURL_SOCKET_BAD) {
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            if (getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) == 0) handshake_->tcpUp(now);
        }
        // The limit of the moment and what it is for.
        bool const connecting = !handshake_->connected();
        QString what;
        // Before TCP is up the address's own share applies; after that the handshake supplies both
        // the limit and its text.
        time_point limit = connecting ? connectDeadline : handshake_->limit(&what);
        if (connecting)
            what = QStringLiteral("time limit reached (no connection within %1 s)").arg(seconds(cfg_.connectLimit));
        // A tie goes to the deadline. If the connect share ends exactly at the deadline, the whole
        // exchange is over, and tryNext below stays false because limit < deadline no longer
        // holds.
        if (deadline <= limit) {
            limit = deadline;
            what = QStringLiteral("time limit reached (the whole exchange took too long)");
        }
        if (now >= limit) {
            smtp_stage_t const stage = handshake_->stage();
            int const code = handshake_->refusalCode();
            release();
            *tryNext = connecting && limit < deadline;  // the next address, if any time is left
            *failure = {E::Timeout, *tryNext ? smtp_stage_t::connect : stage, *tryNext ? 0 : code, {}, what};
            return false;
        }
        // until() cuts fractions, so 0.4 ms left would give 0 and a busy loop; adding 1 makes it a
        // 1 ms wait. With 2500 ms left the wait is capped at 1000.
        long const wait = static_cast<long>(std::clamp<long long>(until(limit).count() + 1, 1, 1000));
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    }
}

// Turns libcurl's result into ours: a released connection with *failure set, or the open state, in
// which the session takes over the socket.
bool smtp_dialer_t::takeOver(CURLcode rc, smtp_failure_t* failure, bool* tryNext) {
    QString const curlText =
        errors_[0] ? QString::fromUtf8(errors_).trimmed() : QString::fromUtf8(curl_easy_strerror(rc));
    if (rc != CURLE_OK) {
        // Both are asked for before release(), while the connection they describe still exists.
        bool const connected = handshake_->connected();
        smtp_failure_t const f = handshake_->failure(rc, curlText);
        release();
        // No TCP connection means the fault lies with this address, so the next may do better.
        // Once the server was reached, its failure is final.
        if (!connected) {
            *tryNext = true;
            *failure = {E::ConnectFailed, smtp_stage_t::connect, 0, {}, curlText};
            return false;
        }
        *failure = f;
        return false;
    }
    curl_socket_t active = CURL_SOCKET_BAD;
    // The socket libcurl reports must be the one onOpenSocket() made: socket_ is what the session
    // gets and what release() shuts down.
    if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK || active == CURL_SOCKET_BAD ||
        active != socket_) {
        smtp_stage_t const stage = handshake_->stage();
        release();
        *failure = {E::InternalError, stage, 0, {}, QStringLiteral("libcurl gave no connection")};
        return false;
    }
    // From here on the dialogue is ours: libcurl traces nothing of it.
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    // Set before the TLS check, so that a failure with keepUp leaves the state open and the caller
    // can still say goodbye.
    setState(state_t::open);
    bool keepUp = true;
    if (handshake_->tlsAsConfigured(failure, &keepUp)) return true;
    if (!keepUp) release();
    return false;
}

// --- the socket ------------------------------------------------------------------------------

curl_socket_t smtp_dialer_t::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* d = static_cast<smtp_dialer_t*>(self);
    // Only the address chosen for this attempt, and only loopback when a
    // secret goes without TLS: nothing libcurl might have found elsewhere.
    if (purpose != CURLSOCKTYPE_IPCXN ||
        !sameAddress(&address->addr, reinterpret_cast<sockaddr*>(&d->expected_.addr)) ||
        (d->cfg_.loopbackOnly && !isLoopback(&address->addr)))
        return CURL_SOCKET_BAD;
    // Close-on-exec keeps the connection from leaking into child processes.
    curl_socket_t const fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    // Commands and replies are small and answered at once: no Nagle delay
    // behind an unacknowledged segment (a pipelined group, the data's end).
    int const one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // choose() found this address by a probe to the same server; binding to it makes the
    // connection come from the address that EHLO names.
    if (d->bindLocal_ && d->local_.addr.ss_family == address->family) {
        // The local end the EHLO literal names.
        sockaddr_storage local = d->local_.addr;
        // Port 0 lets the system pick a free one; the stored port belonged to the probe socket.
        if (local.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
        if (local.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
        (void)bind(fd, reinterpret_cast<sockaddr*>(&local), d->local_.len);
    }
    // Recorded before the connect, as drive() needs it to see when TCP is up.
    d->socket_ = fd;
    return fd;
}

int smtp_dialer_t::onCloseSocket(void* self, curl_socket_t socket) {
    auto* d = static_cast<smtp_dialer_t*>(self);
    if (socket == d->socket_) {
        // Last chance to write to the server, so it comes before the close. In the releasing state
        // the socket is already shut down.
        if (d->state_ != state_t::releasing && d->handshake_->owesGoodbye()) d->handshake_->goodbyeInTheClear(socket);
        // Cleared so that release() does not close the same number again, which the system may
        // have given to another file by then.
        d->socket_ = CURL_SOCKET_BAD;
    }
    // Installing this callback makes closing our task, so any socket libcurl passes in is closed
    // here.
    return ::close(socket);
}

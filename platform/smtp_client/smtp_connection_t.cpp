#include "smtp_connection_t.h"

#include "smtp_auth_t.h"
#include "smtp_error_t.h"
#include "smtp_host_name_t.h"
#include "smtp_transcript_tap_t.h"
#include "tls_session_cache_t.h"

#include "curl_global_t.h"

#include <QUrl>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

using std::chrono::milliseconds;
using E = smtp_error_t;

namespace {

// The slot is reserved once per process; the function-local static makes this happen a single
// time, also with several threads.
int sslContextIndex() {
    static int const index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool isLoopback(sockaddr const* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in const*>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// Compares the meaningful fields, not the raw structures, whose padding may differ. The IPv6 scope
// counts: fe80::1 on two interfaces is two addresses. Families other than IPv4 and IPv6 are never
// equal, so onOpenSocket() refuses them.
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
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// Purely a conversion to text, without a reverse lookup; empty when it fails.
QString numericHost(sockaddr const* sa, socklen_t len) {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return QString();
    return QString::fromLatin1(host);
}

// RFC 5321 4.1.3 address literals.
QString addressLiteral(sockaddr const* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa && sa->sa_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
            return QStringLiteral("[%1]").arg(QString::fromLatin1(text));
        }
        inet_ntop(AF_INET6, &a, text, sizeof text);
        return QStringLiteral("[IPv6:%1]").arg(QString::fromLatin1(text));
    }
    if (sa && sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const*>(sa)->sin_addr, text, sizeof text);
        return QStringLiteral("[%1]").arg(QString::fromLatin1(text));
    }
    return QStringLiteral("[127.0.0.1]");
}

QString hostNameOfThisMachine() {
    char buf[256] = {};
    // One byte is held back, so the zero-filled buffer stays terminated even when a long name is
    // cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return QString();
    return QString::fromLatin1(buf).trimmed();
}

QString seconds(milliseconds ms) {
    // 30000 ms gives "30" and 1500 ms gives "1.5".
    return ms.count() % 1000 == 0 ? QString::number(ms.count() / 1000) : QString::number(ms.count() / 1000.0, 'f', 1);
}

// Negative once t has passed. The cast cuts toward zero, so 0.6 ms left reads as 0; callers that
// sleep on the result add 1 ms so as not to wake too early and spin.
milliseconds until(smtp_connection_t::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t - smtp_connection_t::clock_t::now());
}

QString quoted(QString const& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

} // namespace

// Replaceable at run time. attempt() takes a null pointer as an empty name, which leads to an
// address literal in EHLO.
QString (*smtp_connection_t::machineName)() = &hostNameOfThisMachine;

// libcurl's replies as its trace shows them, line by line.
struct smtp_connection_t::trace_t {
    // Bytes after the last line feed, kept because the trace may hand over a line in pieces.
    QByteArray partial;
    // The masked texts of a reply whose last line has not come yet.
    QList<QByteArray> lines;
};

smtp_connection_t::smtp_connection_t(config_t config) : cfg_(std::move(config)), trace_(std::make_unique<trace_t>()) {
    if (cfg_.transcript)
        tap_ = std::make_unique<smtp_transcript_tap_t>(cfg_.transcript, &secrets_, cfg_.host,
                                                       cfg_.caStore ? cfg_.caStore->source() : QString());
}

// Drops the connection without QUIT; a caller that wants a goodbye calls quit() first.
smtp_connection_t::~smtp_connection_t() { close(); }

bool smtp_connection_t::isUp() const { return up_; }

// Starts at 1 because the first line of an EHLO reply names the server and is no extension. The
// keyword must be given in upper case, as the lines are raised to it. A space, "=" or the end must
// follow, so SIZE matches "SIZE 1000000" but not "SIZEX".
bool smtp_connection_t::offers(QByteArray const& keyword) const {
    for (int i = 1; i < ehloLines_.size(); ++i) {
        QByteArray const l = ehloLines_[i].trimmed().toUpper();
        if (l == keyword || l.startsWith(keyword + ' ') || l.startsWith(keyword + '=')) return true;
    }
    return false;
}

// Both prefixes are five characters long, so mid(5) fits either. A server that sends "AUTH PLAIN
// LOGIN" and "AUTH=PLAIN LOGIN" yields PLAIN and LOGIN once each, in the order first seen.
QStringList smtp_connection_t::authMechanisms() const {
    QStringList out;
    for (int i = 1; i < ehloLines_.size(); ++i) {
        QByteArray const l = ehloLines_[i].trimmed().toUpper();
        // "AUTH=" is the form of servers older than RFC 4954.
        if (l.startsWith("AUTH ") || l.startsWith("AUTH="))
            for (QString const& m : QString::fromLatin1(l.mid(5)).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                if (!out.contains(m)) out << m;
    }
    return out;
}

// "mail.example.com" is used as it is; a single label such as "phone", a name with characters
// outside LDH, and "localhost.localdomain" all give the address literal. The literal starts with
// "[", and attempt() tests for that.
QString smtp_connection_t::automaticEhloName(QString const& machine, sockaddr const* local) {
    QString const name = machine.trimmed();
    QStringList const labels = name.split(QLatin1Char('.'));
    if (labels.size() >= 2 && smtp_host_name_t::isLdhName(name) &&
        labels.first().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return name;
    return addressLiteral(local);
}

namespace {

// The message data as runs of the message itself and the few bytes put
// between them: a '.' before a line that starts with one, CR before a bare
// LF, LF after a bare CR, CRLF after a last line without one, the end
// marker. One pass: memchr finds the line ends, the runs between them are
// never looked at byte by byte. piece(pointer, length, inMessage).
template <class Emit>
void forEachDataPiece(char const* const begin, qsizetype const n, Emit&& piece) {
    char const* const end = begin + n;
    char const* run = begin;  // the start of the run not emitted yet
    char const* p = begin;  // a line start
    auto insert = [&](char const* at, char const* bytes, qsizetype length) {
        if (at > run) piece(run, qsizetype(at - run), true);
        piece(bytes, length, false);
        run = at;
    };
    while (p < end) {
        if (*p == '.') insert(p, ".", 1);
        auto const* lf = static_cast<char const*>(std::memchr(p, '\n', size_t(end - p)));
        char const* const lineEnd = lf ? lf : end;
        auto const* cr = static_cast<char const*>(std::memchr(p, '\r', size_t(lineEnd - p)));
        if (cr && cr + 1 != lf) {  // a bare CR ends this line
            insert(cr + 1, "\n", 1);
            p = cr + 1;
            continue;
        }
        if (!lf) {  // the last line, without a line end
            insert(end, "\r\n", 2);
            p = end;
            break;
        }
        if (!cr) insert(lf, "\r", 1);  // a bare LF
        p = lf + 1;
    }
    if (end > run) piece(run, qsizetype(end - run), true);
    piece(".\r\n", 3, false);
}

} // namespace

QByteArray smtp_connection_t::dotStuff(QByteArray const& message) {
    qsizetype size = 0;
    forEachDataPiece(message.constData(), message.size(), [&](char const*, qsizetype n, bool) { size += n; });
    QByteArray out(size, Qt::Uninitialized);
    char* o = out.data();
    forEachDataPiece(message.constData(), message.size(), [&](char const* d, qsizetype n, bool) {
        std::memcpy(o, d, size_t(n));
        o += n;
    });
    return out;
}

qint64 smtp_connection_t::sizeLimit() const {
    for (int i = 1; i < ehloLines_.size(); ++i) {
        QByteArray const l = ehloLines_[i].trimmed().toUpper();
        if (l.startsWith("SIZE ")) {
            bool ok = false;
            qint64 const n = l.mid(5).trimmed().toLongLong(&ok);
            return ok && n > 0 ? n : 0;
        }
    }
    return 0;
}

qint64 smtp_connection_t::messageSize(QByteArray const& message) {
    // What the server stores (RFC 1870 5): the lines as they go out, without
    // the dots stuffing adds and without the end line.
    qint64 size = 0;
    forEachDataPiece(message.constData(), message.size(), [&](char const* d, qsizetype n, bool inMessage) {
        if (inMessage || !(n == 1 && *d == '.')) size += n;
    });
    return size - 3;  // the end line ".\r\n"
}

qsizetype smtp_connection_t::dataSize(QByteArray const& message) {
    qsizetype size = 0;
    forEachDataPiece(message.constData(), message.size(), [&](char const*, qsizetype n, bool) { size += n; });
    return size;
}

bool smtp_connection_t::writeData(QByteArray const& message, time_point deadline, failure_t* failure) {
    // Small pieces are gathered in one buffer (kept for the session's next
    // message); a long run of the message goes from the message's own bytes.
    constexpr qsizetype direct = 16 * 1024, gather = 64 * 1024;
    QByteArray& buffer = dataBuffer_;
    if (buffer.capacity() < gather) buffer.reserve(gather);  // reserved: resize(0) keeps it
    buffer.resize(0);
    bool ok = true;
    // Only the first piece looks for a reply that came before it: once data
    // has gone, a stop would leave the server inside the message (a QUIT
    // would be taken as text). A reply during the data is found by the
    // caller after the end line, which the message then always has.
    bool first = true;
    auto put = [&](QByteArray const& bytes) {
        if (first) {
            first = false;
            return writeCommands(bytes, smtp_stage_t::message, deadline, failure);
        }
        if (!up_ || !channel_) {
            ioFailure(smtp_channel_t::status_t::closed, smtp_stage_t::message, deadline, failure);
            return false;
        }
        smtp_channel_t::status_t const s = channel_->writeRegardless(bytes, cfg_.replyLimit, deadline);
        if (s == smtp_channel_t::status_t::ok) return true;
        ioFailure(s, smtp_stage_t::message, deadline, failure);
        return false;
    };
    auto flush = [&] {
        if (ok && !buffer.isEmpty()) ok = put(buffer);
        buffer.resize(0);
    };
    forEachDataPiece(message.constData(), message.size(), [&](char const* d, qsizetype n, bool inMessage) {
        if (!ok) return;
        if (inMessage && n >= direct) {
            flush();
            if (ok) ok = put(QByteArray::fromRawData(d, int(n)));
            return;
        }
        if (buffer.size() + n > gather) flush();
        buffer.append(d, int(n));
    });
    flush();
    return ok;
}

// --- libcurl's part ------------------------------------------------------------

void smtp_connection_t::markTcpUp(time_point now) {
    if (tcpUp_) return;
    tcpUp_ = true;
    tcpUpAt_ = now;
    if (tap_) tap_->connected(reinterpret_cast<sockaddr const*>(&expected_.addr), expected_.len);
    lastEvent_ = now;
    connectLeft_ =
        std::max(milliseconds(0), cfg_.connectLimit - std::chrono::duration_cast<milliseconds>(now - openStart_));
    if (cfg_.tls == tls_t::implicit) {
        phase_ = phase_t::implicit_tls;
        tlsStartAt_ = now;
    } else {
        phase_ = phase_t::greeting;
    }
}

int smtp_connection_t::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* c = static_cast<smtp_connection_t*>(self);
    // What libcurl sends (EHLO, STARTTLS: never a credential) only for the transcript.
    if (type == CURLINFO_HEADER_OUT && c->tap_) c->tap_->clientBytes(QByteArray(data, static_cast<int>(size)));
    // Only what the server says; what libcurl sends is never looked at.
    if (type != CURLINFO_HEADER_IN) return 0;
    trace_t& t = *c->trace_;
    t.partial.append(data, static_cast<int>(size));
    for (int lf; (lf = t.partial.indexOf('\n')) >= 0;) {
        QByteArray line = t.partial.left(lf);
        t.partial.remove(0, lf + 1);
        if (line.endsWith('\r')) line.chop(1);
        if (line.size() < 3 ||
            !std::all_of(line.begin(), line.begin() + 3, [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        bool const last = line.size() == 3 || line[3] == ' ';
        if (c->tap_) {
            c->markTcpUp(clock_t::now());  // the connection before its first line
            c->tap_->serverLine(line.left(3).toInt(), c->secrets_.mask(line.mid(4).left(smtp_reply_t::maxLine)), last);
        }
        if (t.lines.size() < smtp_reply_t::maxLines)
            t.lines << c->secrets_.mask(line.mid(4).left(smtp_reply_t::maxLine));
        if (last) {
            c->onTraceReply(line.left(3).toInt(), t.lines);
            t.lines.clear();
        }
    }
    if (t.partial.size() > smtp_reply_t::maxLine) t.partial.clear();
    return 0;
}

// Follows libcurl's dialogue from the replies alone: phase_ is moved to what the server is
// expected to answer next. The timeout loop, the stage in a failure and the goodbye in
// onCloseSocket() all depend on it.
void smtp_connection_t::onTraceReply(int code, QList<QByteArray> const& lines) {
    time_point const now = clock_t::now();
    markTcpUp(now);
    lastEvent_ = now;
    lastCode_ = code;
    lastReply_ = smtp_reply_t(code, lines).text();
    switch (phase_) {
    case phase_t::tcp:
    case phase_t::greeting:
        // A refused greeting leaves phase_ where it is, so the failure names the greeting and
        // onCloseSocket() can still send QUIT.
        if (code / 100 == 2) phase_ = phase_t::ehlo;
        break;
    case phase_t::ehlo:
        if (code == 250) {
            // The second EHLO, sent after STARTTLS, replaces the list of the first, so offers()
            // then answers from what was announced under TLS.
            ehloLines_ = lines;
            // libcurl asks for STARTTLS when it is offered (CURLUSESSL_TRY).
            phase_ = cfg_.tls == tls_t::starttls && !tlsUp_ && offers("STARTTLS") ? phase_t::starttls : phase_t::done;
        } else {
            phase_ = phase_t::helo;  // libcurl falls back to HELO
        }
        break;
    case phase_t::helo:
        if (code / 100 == 2) {
            // HELO announces no extensions; with the list empty, offers() says no to everything
            // and transact() does without pipelining and SIZE.
            ehloLines_.clear();
            phase_ = phase_t::done;
        }
        break;
    case phase_t::starttls:
        if (code == 220) {
            // From here the limit is the rest of the connect time, counted from this moment,
            // instead of the reply limit.
            phase_ = phase_t::tls;
            tlsStartAt_ = now;
        } else {
            // Kept for the StartTlsNotOffered failure in attempt(). A server that never offered
            // STARTTLS leaves the code 0 and the text empty.
            starttlsCode_ = code;
            starttlsReply_ = lastReply_;
            phase_ = phase_t::done;
        }
        break;
    case phase_t::implicit_tls:
    case phase_t::tls:
    case phase_t::done: break;
    }
}

CURLcode smtp_connection_t::onSslContext(CURL* handle, void* sslContext, void* self) {
    auto* c = static_cast<smtp_connection_t*>(self);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    // The connection holds its store for as long as it lives.
    if (!c->cfg_.caStore) return CURLE_SSL_CERTPROBLEM;
    CURLcode const rc =
        ca_store_t::sslContextFunction(handle, sslContext, const_cast<ca_store_t*>(c->cfg_.caStore.get()));
    if (rc != CURLE_OK) return rc;
    // OpenSSL's info callback receives only the SSL object, so the connection is stored in the
    // context for onSslInfo() to find.
    SSL_CTX_set_ex_data(ctx, sslContextIndex(), self);
    SSL_CTX_set_info_callback(ctx, &smtp_connection_t::onSslInfo);
    return CURLE_OK;
}

void smtp_connection_t::onSslInfo(ssl_st const* ssl, int where, int) {
    auto* c = static_cast<smtp_connection_t*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslContextIndex()));
    if (!c) return;
    time_point const now = clock_t::now();
    if (where & SSL_CB_HANDSHAKE_START) {
        c->markTcpUp(now);
        if (!c->tlsStarted_ && c->phase_ != phase_t::tls && c->phase_ != phase_t::implicit_tls) c->tlsStartAt_ = now;
        c->tlsStarted_ = true;
    }
    // TLS 1.3 tickets and key updates run "handshakes" later on: only the first counts.
    if ((where & SSL_CB_HANDSHAKE_DONE) && !c->tlsUp_) {
        c->tlsUp_ = true;
        c->tlsResumed_ = SSL_session_reused(ssl) == 1;
        c->lastEvent_ = now;
        c->phase_ = c->phase_ == phase_t::implicit_tls ? phase_t::greeting : phase_t::ehlo;
        if (c->tap_) c->tap_->tls(ssl, true);
    }
    // Our alert ends a failed handshake: the certificate, if any, is in by now.
    if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT && !c->tlsUp_ && c->tap_) c->tap_->tls(ssl, false);
}

curl_socket_t smtp_connection_t::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* c = static_cast<smtp_connection_t*>(self);
    // Only the address chosen for this attempt, and only loopback when a
    // secret goes without TLS: nothing libcurl might have found elsewhere.
    if (purpose != CURLSOCKTYPE_IPCXN ||
        !sameAddress(&address->addr, reinterpret_cast<sockaddr*>(&c->expected_.addr)) ||
        (c->cfg_.loopbackOnly && !isLoopback(&address->addr)))
        return CURL_SOCKET_BAD;
    curl_socket_t const fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    // Commands and replies are small and answered at once: no Nagle delay
    // behind an unacknowledged segment (a pipelined group, the data's end).
    int const one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c->bindLocal_ && c->local_.addr.ss_family == address->family) {
        // The local end the EHLO literal names.
        sockaddr_storage local = c->local_.addr;
        if (local.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
        if (local.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
        (void)bind(fd, reinterpret_cast<sockaddr*>(&local), c->local_.len);
    }
    c->socket_ = fd;
    return fd;
}

int smtp_connection_t::onCloseSocket(void* self, curl_socket_t socket) {
    auto* c = static_cast<smtp_connection_t*>(self);
    if (socket == c->socket_) {
        // libcurl gives up after a refused greeting or EHLO (RFC 5321 3.1:
        // the client should still say QUIT); in the clear we can.
        if (!c->releasing_ && c->tcpUp_ && !c->tlsStarted_ && c->lastCode_ >= 400 &&
            (c->phase_ == phase_t::greeting || c->phase_ == phase_t::ehlo || c->phase_ == phase_t::helo)) {
            if (c->tap_) c->tap_->clientBytes("QUIT\r\n");
            goodbyeInTheClear(socket);
        }
        c->socket_ = CURL_SOCKET_BAD;
    }
    return ::close(socket);
}

void smtp_connection_t::goodbyeInTheClear(curl_socket_t socket) {
    static char const quit[] = "QUIT\r\n";
    // MSG_NOSIGNAL turns a broken connection into an error return; without it the process could
    // get SIGPIPE.
    if (send(socket, quit, sizeof quit - 1, MSG_NOSIGNAL) != ssize_t(sizeof quit - 1)) return;
    // The answer, at most 2 s: a line, the end, or nothing.
    time_point const end = clock_t::now() + std::chrono::seconds(2);
    QByteArray in;
    // One line feed or 4096 bytes is enough; the answer itself is not examined.
    while (!in.contains('\n') && in.size() < 4096) {
        milliseconds const left = until(end);
        if (left.count() <= 0) return;
        pollfd p{socket, POLLIN, 0};
        int const n = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        char buf[512];
        // Readiness from poll() does not guarantee data, so the read must not block; an
        // empty-handed one goes round again within the same 2 s.
        ssize_t const got = recv(socket, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return;
        in.append(buf, static_cast<int>(got));
    }
}

// The phases ehlo, helo and done share one stage, so a failure after the last expected reply is
// reported under EHLO.
smtp_stage_t smtp_connection_t::phaseStage() const {
    switch (phase_) {
    case phase_t::tcp: return smtp_stage_t::connect;
    case phase_t::implicit_tls:
    case phase_t::tls: return smtp_stage_t::tls;
    case phase_t::greeting: return smtp_stage_t::greeting;
    case phase_t::starttls: return smtp_stage_t::starttls;
    case phase_t::ehlo:
    case phase_t::helo:
    case phase_t::done: break;
    }
    return smtp_stage_t::ehlo;
}

void smtp_connection_t::configure(CURL* c, address_t const& address, time_point deadline) {
    QString const urlHost =
        cfg_.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + cfg_.host + QLatin1Char(']') : cfg_.host;
    // The URL path is the EHLO name (libcurl decodes it).
    QByteArray const url = (cfg_.tls == tls_t::implicit ? QByteArray("smtps://") : QByteArray("smtp://")) +
                           urlHost.toLatin1() + ':' + QByteArray::number(cfg_.port) + '/' +
                           QUrl::toPercentEncoding(ehloName_);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_slist* resolve = nullptr;
    if (!smtp_host_name_t::isIpLiteral(cfg_.host)) {
        QString numeric = numericHost(reinterpret_cast<sockaddr const*>(&address.addr), address.len);
        if (numeric.contains(QLatin1Char(':'))) numeric = QLatin1Char('[') + numeric + QLatin1Char(']');
        QByteArray const entry = cfg_.host.toLatin1() + ':' + QByteArray::number(cfg_.port) + ':' + numeric.toLatin1();
        resolve = curl_slist_append(nullptr, entry.constData());
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    }
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    // No proxy, whatever the environment says (ALL_PROXY, smtp_proxy, ...).
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors_);
    // libcurl's own limits are only a backstop: the open loop enforces ours.
    long const total = static_cast<long>(std::max<long long>(until(deadline).count(), 1) + 1000);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, total);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg_.replyLimit).count() + 2));
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &smtp_connection_t::onDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &smtp_connection_t::onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &smtp_connection_t::onCloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    if (cfg_.tls != tls_t::none) {
        // TRY: libcurl goes on without TLS when STARTTLS is not offered or
        // refused; open() then says goodbye in the clear and fails. No
        // credential is ever given to libcurl, so nothing else can follow.
        if (cfg_.tls == tls_t::starttls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // Only the CA store vouches: libcurl itself loads no file or folder.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &smtp_connection_t::onSslContext);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
        if (CURLSH* share = cfg_.tlsSessions ? cfg_.tlsSessions->share(cfg_.caStore) : nullptr)
            curl_easy_setopt(c, CURLOPT_SHARE, share);
    }
    // libcurl keeps its own copy of the resolve entries once the transfer starts.
    resolveList_.reset(resolve);
}

// Can be called in any state, also twice, because each part is checked before it is released. The
// channel goes first, as it works on the easy handle, which leaves the multi handle before either
// is cleaned up.
void smtp_connection_t::releaseHandles() {
    channel_.reset();
    // Keeps onCloseSocket() from sending its own QUIT when the cleanup below closes the socket.
    releasing_ = true;
    if (easy_) {
        // libcurl must not say goodbye a second time, nor wait for it.
        if (socket_ != CURL_SOCKET_BAD) shutdown(socket_, SHUT_RDWR);
        if (multi_) curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    if (multi_) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    // Still set only when libcurl did not close the socket through onCloseSocket(), which clears
    // it.
    if (socket_ != CURL_SOCKET_BAD) {
        ::close(socket_);
        socket_ = CURL_SOCKET_BAD;
    }
    resolveList_.reset();
    releasing_ = false;
    up_ = false;
}

bool smtp_connection_t::attempt(address_t const& address, time_point connectDeadline, time_point deadline,
                                failure_t* failure, bool* tryNext) {
    *tryNext = false;
    expected_ = address;
    phase_ = phase_t::tcp;
    tcpUp_ = tlsStarted_ = tlsUp_ = tlsResumed_ = false;
    lastCode_ = starttlsCode_ = 0;
    lastReply_.clear();
    starttlsReply_.clear();
    ehloLines_.clear();
    trace_->partial.clear();
    trace_->lines.clear();
    errors_[0] = '\0';

    bindLocal_ = false;
    ehloName_ = cfg_.clientName;
    if (ehloName_.isEmpty()) {
        QString const machine = machineName ? machineName() : QString();
        ehloName_ = automaticEhloName(machine, nullptr);
        if (ehloName_.startsWith(QLatin1Char('['))) {
            // The local end as the route to the server gives it (a UDP
            // connect sends nothing); the TCP socket is bound to it.
            int const probe = socket(address.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            local_.len = sizeof local_.addr;
            if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr const*>(&address.addr), address.len) == 0 &&
                getsockname(probe, reinterpret_cast<sockaddr*>(&local_.addr), &local_.len) == 0) {
                bindLocal_ = true;
                ehloName_ = automaticEhloName(machine, reinterpret_cast<sockaddr const*>(&local_.addr));
            }
            if (probe >= 0) ::close(probe);
        }
    }

    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
        releaseHandles();
        *failure = {
            E::InternalError, smtp_stage_t::connect, 0, {}, QStringLiteral("could not create a libcurl handle")};
        return false;
    }
    configure(easy_, address, deadline);
    curl_multi_add_handle(multi_, easy_);

    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            releaseHandles();
            *failure = {E::InternalError, phaseStage(), 0, {}, QStringLiteral("libcurl failed")};
            return false;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &queued))
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
                rc = m->data.result;
                done = true;
            }
        if (done) break;

        time_point const now = clock_t::now();
        if (!tcpUp_ && socket_ != CURL_SOCKET_BAD) {
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            if (getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) == 0) markTcpUp(now);
        }
        // The limit of the moment and what it is for.
        time_point limit;
        QString what;
        if (!tcpUp_) {
            limit = connectDeadline;
            what = QStringLiteral("time limit reached (no connection within %1 s)").arg(seconds(cfg_.connectLimit));
        } else if (phase_ == phase_t::tls || phase_ == phase_t::implicit_tls) {
            limit = tlsStartAt_ + connectLeft_;
            what = QStringLiteral("time limit reached (TLS handshake not done within the connect limit of %1 s)")
                       .arg(seconds(cfg_.connectLimit));
        } else {
            limit = lastEvent_ + cfg_.replyLimit;
            what = QStringLiteral("time limit reached (no reply within %1 s)").arg(seconds(cfg_.replyLimit));
        }
        if (deadline <= limit) {
            limit = deadline;
            what = QStringLiteral("time limit reached (the whole exchange took too long)");
        }
        if (now >= limit) {
            smtp_stage_t const stage = phaseStage();
            bool const connecting = !tcpUp_;
            releaseHandles();
            if (connecting && limit < deadline) {
                *tryNext = true;  // the next address, if any time is left
                *failure = {E::Timeout, smtp_stage_t::connect, 0, {}, what};
                return false;
            }
            pastDeadline_ = limit >= deadline;
            *failure = {E::Timeout, stage, lastCode_ >= 400 ? lastCode_ : 0, {}, what};
            return false;
        }
        long const wait = static_cast<long>(std::clamp<long long>(until(limit).count() + 1, 1, 1000));
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    }

    QString const curlText =
        errors_[0] ? QString::fromUtf8(errors_).trimmed() : QString::fromUtf8(curl_easy_strerror(rc));
    if (rc != CURLE_OK) {
        smtp_stage_t const stage = phaseStage();
        bool const connected = tcpUp_;
        releaseHandles();
        if (!connected) {
            *tryNext = true;
            *failure = {E::ConnectFailed, smtp_stage_t::connect, 0, {}, curlText};
            return false;
        }
        failure->stage = stage;
        switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION:
            *failure = {E::CertificateRejected,
                        smtp_stage_t::tls,
                        0,
                        {},
                        QStringLiteral("server certificate rejected (%1)").arg(curlText)};
            return false;
        case CURLE_SSL_CACERT_BADFILE:
            *failure = {E::CaFileMissing,
                        smtp_stage_t::tls,
                        0,
                        {},
                        QStringLiteral("cannot load the CA certificates of %1: %2")
                                       .arg(quoted(cfg_.caStore ? cfg_.caStore->source() : QString()), curlText)};
            return false;
        case CURLE_OPERATION_TIMEDOUT:
            *failure = {E::Timeout, stage, 0, {}, QStringLiteral("time limit reached (%1)").arg(curlText)};
            return false;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_NOT_BUILT_IN:
            *failure = {E::InternalError, stage, 0, {}, QStringLiteral("libcurl: %1").arg(curlText)};
            return false;
        default: break;
        }
        if (stage == smtp_stage_t::tls) {
            *failure = {E::TlsHandshakeFailed, stage, 0, {}, QStringLiteral("TLS handshake failed (%1)").arg(curlText)};
            return false;
        }
        if (lastCode_ >= 400 && lastCode_ < 500)
            *failure = {E::TemporaryFailure, stage, lastCode_, lastReply_, QStringLiteral("temporary failure")};
        else if (lastCode_ >= 500)
            *failure = {E::PermanentFailure, stage, lastCode_, lastReply_, QStringLiteral("permanent failure")};
        else
            *failure = {E::ConnectionDropped, stage, 0, {}, QStringLiteral("connection lost (%1)").arg(curlText)};
        return false;
    }

    curl_socket_t active = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK || active == CURL_SOCKET_BAD ||
        active != socket_) {
        releaseHandles();
        *failure = {E::InternalError, phaseStage(), 0, {}, QStringLiteral("libcurl gave no connection")};
        return false;
    }
    // From here on the dialogue is ours: libcurl traces nothing of it.
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    channel_ = std::make_unique<smtp_channel_t>(easy_, socket_, &secrets_);
    channel_->setTap(tap_.get());
    up_ = true;
    if (cfg_.tls == tls_t::starttls && !tlsUp_) {
        *failure = {E::StartTlsNotOffered, smtp_stage_t::starttls, starttlsCode_, starttlsReply_,
                    QStringLiteral("the server does not offer STARTTLS or refused it; nothing was sent without TLS")};
        return false;
    }
    if (cfg_.tls == tls_t::implicit && !tlsUp_) {
        releaseHandles();
        *failure = {E::TlsHandshakeFailed, smtp_stage_t::tls, 0, {}, QStringLiteral("TLS handshake failed")};
        return false;
    }
    return true;
}

bool smtp_connection_t::open(time_point deadline, failure_t* failure) {
    curl_global_t::start();
    close();
    pastDeadline_ = false;
    openStart_ = clock_t::now();
    if (cfg_.transcript) cfg_.transcript->connecting(cfg_.host, cfg_.port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (smtp_host_name_t::isIpLiteral(cfg_.host) ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    QByteArray const port = QByteArray::number(cfg_.port);
    int const rc = getaddrinfo(cfg_.host.toLatin1().constData(), port.constData(), &hints, &found);
    if (rc != 0) {
        *failure = {E::NameLookupFailed,
                    smtp_stage_t::connect,
                    0,
                    {},
                    QStringLiteral("cannot resolve the server name %1: %2")
                        .arg(quoted(cfg_.host), QString::fromLocal8Bit(gai_strerror(rc)))};
        return false;
    }
    QVector<address_t> addresses;
    bool refused = false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        if (cfg_.loopbackOnly && !isLoopback(a->ai_addr)) {
            refused = true;
            continue;
        }
        address_t x{};
        std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
        x.len = a->ai_addrlen;
        bool seen = false;
        for (address_t const& y : addresses)
            seen = seen ||
                   sameAddress(reinterpret_cast<sockaddr const*>(&x.addr), reinterpret_cast<sockaddr const*>(&y.addr));
        if (!seen) addresses << x;
    }
    freeaddrinfo(found);
    if (addresses.isEmpty()) {
        if (refused)
            *failure = {E::PlaintextPasswordRefused,
                        smtp_stage_t::connect,
                        0,
                        {},
                        QStringLiteral("refusing to send the password to %1:%2 without TLS (not a loopback address): "
                                       "use STARTTLS or SSL")
                            .arg(cfg_.host)
                            .arg(cfg_.port)};
        else
            *failure = {E::NameLookupFailed,
                        smtp_stage_t::connect,
                        0,
                        {},
                        QStringLiteral("cannot resolve the server name %1: no address").arg(quoted(cfg_.host))};
        return false;
    }

    // Over the addresses in order, each with its share of what is left
    // of the connect limit.
    time_point const connectEnd = std::min(deadline, openStart_ + cfg_.connectLimit);
    failure_t last;
    for (int i = 0; i < addresses.size(); ++i) {
        time_point const now = clock_t::now();
        if (now >= connectEnd) break;
        time_point const share =
            i + 1 == addresses.size() ? connectEnd : now + (connectEnd - now) / (addresses.size() - i);
        bool tryNext = false;
        if (attempt(addresses[i], share, deadline, failure, &tryNext)) return true;
        if (!tryNext) return false;
        last = *failure;
    }
    if (last.value == E::Timeout || clock_t::now() >= connectEnd)
        *failure = {E::Timeout,
                    smtp_stage_t::connect,
                    0,
                    {},
                    QStringLiteral("time limit reached (no connection within %1 s)").arg(seconds(cfg_.connectLimit))};
    else
        *failure = {E::ConnectFailed,
                    smtp_stage_t::connect,
                    0,
                    {},
                    QStringLiteral("cannot connect to %1:%2: %3").arg(cfg_.host).arg(cfg_.port).arg(last.what)};
    return false;
}

// --- our part ---------------------------------------------------------------------

void smtp_connection_t::ioFailure(smtp_channel_t::status_t status, smtp_stage_t stage, time_point deadline,
                                  failure_t* failure) {
    using status_t = smtp_channel_t::status_t;
    failure->stage = stage;
    failure->code = 0;
    failure->reply.clear();
    switch (status) {
    case status_t::timeout:
        failure->value = E::Timeout;
        if (clock_t::now() >= deadline) {
            pastDeadline_ = true;
            failure->what = QStringLiteral("time limit reached (the whole exchange took too long)");
        } else {
            failure->what = QStringLiteral("time limit reached (no reply within %1 s)").arg(seconds(cfg_.replyLimit));
        }
        // A goodbye still fits after a reply that did not come, never in
        // the middle of message data.
        if (midData_ || pastDeadline_) up_ = false;
        return;
    case status_t::closed:
        failure->value = E::ConnectionDropped;
        failure->what = QStringLiteral("connection lost (the server closed the connection)");
        break;
    case status_t::malformed:
        failure->value = E::ConnectionDropped;
        failure->what = QStringLiteral("connection lost (the server's reply is not SMTP)");
        break;
    case status_t::too_long:
        failure->value = E::ConnectionDropped;
        failure->what = QStringLiteral("connection lost (the server's reply is too long)");
        break;
    case status_t::early:
        // Replies out of step with the commands: none of them can be
        // trusted. Still up, so the goodbye is said.
        failure->value = E::TemporaryFailure;
        failure->what = QStringLiteral("protocol error (the server replied before the command was sent)");
        return;
    case status_t::ok: break;
    }
    up_ = false;
}

bool smtp_connection_t::readReply(smtp_reply_t* reply, smtp_stage_t stage, time_point deadline, failure_t* failure) {
    if (!up_ || !channel_) {
        ioFailure(smtp_channel_t::status_t::closed, stage, deadline, failure);
        return false;
    }
    // Each reply gets the full reply limit, cut short by the deadline of the whole exchange.
    smtp_channel_t::status_t const s = channel_->read(reply, std::min(deadline, clock_t::now() + cfg_.replyLimit));
    if (s == smtp_channel_t::status_t::ok) return true;
    ioFailure(s, stage, deadline, failure);
    return false;
}

bool smtp_connection_t::writeCommands(QByteArray const& bytes, smtp_stage_t stage, time_point deadline,
                                      failure_t* failure) {
    if (!up_ || !channel_) {
        ioFailure(smtp_channel_t::status_t::closed, stage, deadline, failure);
        return false;
    }
    // Here the reply limit is the longest time without progress, so a large message may take
    // longer in all as long as bytes keep moving.
    smtp_channel_t::status_t const s = channel_->write(bytes, cfg_.replyLimit, deadline);
    if (s == smtp_channel_t::status_t::ok) return true;
    ioFailure(s, stage, deadline, failure);
    return false;
}

bool smtp_connection_t::login(smtp_auth_t::mechanism_t mechanism, QByteArray const& user, QByteArray const& secret,
                              time_point deadline, failure_t* failure) {
    secrets_.addSecret(secret);
    for (QByteArray const& form : smtp_auth_t::wireForms(mechanism, user, secret)) secrets_.addWireForm(form);
    if (!up_ || !channel_) {
        ioFailure(smtp_channel_t::status_t::closed, smtp_stage_t::auth, deadline, failure);
        return false;
    }
    smtp_auth_t::result_t const r = smtp_auth_t::run(*channel_, mechanism, user, secret, cfg_.replyLimit, deadline);
    if (r.ok) return true;
    if (r.tooManyChallenges) {
        // The server is still in the exchange: a QUIT would be taken for
        // one more answer.
        up_ = false;
        *failure = {E::TemporaryFailure, smtp_stage_t::auth, 0, {},
                    QStringLiteral("protocol error (more than %1 AUTH challenges)").arg(smtp_auth_t::maxChallenges)};
        return false;
    }
    if (r.io != smtp_channel_t::status_t::ok) {
        ioFailure(r.io, smtp_stage_t::auth, deadline, failure);
        return false;
    }
    // The code and a fixed description: AUTH reply texts may quote what
    // was sent.
    *failure = {r.code / 100 == 4 ? int(E::TemporaryFailure) : int(E::LoginDenied),
                smtp_stage_t::auth,
                r.code,
                {},
                r.code / 100 == 4 ? QStringLiteral("temporary failure of the login") : QStringLiteral("login denied")};
    return false;
}

bool smtp_connection_t::transact(QByteArray const& sender, QList<QByteArray> const& recipients, QByteArray const& data,
                                 time_point deadline, transaction_t* result, failure_t* failure) {
    result->mailAccepted = false;
    result->dataAccepted = false;
    result->recipients = QVector<rcpt_t>(recipients.size());
    bool const pipelining = offers("PIPELINING");
    auto refusal = [](smtp_reply_t const& r, smtp_stage_t stage) {
        return failure_t{r.kind() == 4 ? int(E::TemporaryFailure) : int(E::PermanentFailure), stage, r.code(), r.text(),
                         r.kind() == 4 ? QStringLiteral("temporary failure") : QStringLiteral("permanent failure")};
    };
    // A refused MAIL (or DATA) is the verdict on the recipients it covers:
    // their records carry it, not what the server said to their RCPTs.
    auto standsFor = [&](smtp_reply_t const& r, bool acceptedOnly) {
        for (rcpt_t& x : result->recipients)
            if (!acceptedOnly || x.code / 100 == 2) x = {r.code(), r.text()};
    };

    // RFC 1870: the message's size, before dot-stuffing and without the
    // end line; one over the server's limit is not sent at all.
    qint64 const size = messageSize(data);
    qint64 const limit = offers("SIZE") ? sizeLimit() : 0;
    if (limit > 0 && size > limit) {
        *failure = {E::PermanentFailure, smtp_stage_t::mail, 0, {},
                    QStringLiteral("the message is too large for the server (%1 octets; the server's limit is %2 "
                                   "octets): nothing was sent")
                        .arg(size)
                        .arg(limit)};
        return false;
    }
    QByteArray mail = "MAIL FROM:<" + sender + '>';
    if (offers("SIZE")) mail += " SIZE=" + QByteArray::number(size);
    mail += "\r\n";
    QByteArray group = mail;
    if (pipelining) {
        for (QByteArray const& r : recipients) group += "RCPT TO:<" + r + ">\r\n";
        group += "DATA\r\n";  // RFC 2920 3.1: DATA ends a group
    }
    if (!writeCommands(group, smtp_stage_t::mail, deadline, failure)) return false;

    smtp_reply_t reply;
    if (!readReply(&reply, smtp_stage_t::mail, deadline, failure)) return false;
    smtp_reply_t const mailReply = reply;
    result->mailAccepted = mailReply.kind() == 2;
    if (!result->mailAccepted) {
        if (pipelining) {
            // RFC 2920 3.1: the rest of the group is answered all the same
            // (503 "sender not yet given", and so on): read to stay in
            // step, never taken as a verdict. A 354 gets an empty message.
            failure_t ignored;
            bool inStep = true;
            for (int i = 0; i < recipients.size() && inStep; ++i)
                inStep = readReply(&reply, smtp_stage_t::rcpt, deadline, &ignored);
            if (inStep && readReply(&reply, smtp_stage_t::data, deadline, &ignored) && reply.code() == 354 &&
                writeCommands(".\r\n", smtp_stage_t::message, deadline, &ignored))
                readReply(&reply, smtp_stage_t::message, deadline, &ignored);
        }
        standsFor(mailReply, false);
        *failure = refusal(mailReply, smtp_stage_t::mail);
        return false;
    }

    int accepted = 0;
    bool any4xx = false, any5xx = false;
    smtp_reply_t lastRcpt;
    for (int i = 0; i < recipients.size(); ++i) {
        if (!pipelining && !writeCommands("RCPT TO:<" + recipients[i] + ">\r\n", smtp_stage_t::rcpt, deadline, failure))
            return false;
        if (!readReply(&reply, smtp_stage_t::rcpt, deadline, failure)) return false;
        result->recipients[i] = {reply.code(), reply.text()};
        lastRcpt = reply;
        if (reply.kind() == 2)
            ++accepted;
        else if (reply.kind() == 4)
            any4xx = true;
        else
            any5xx = true;
    }

    smtp_reply_t dataReply;
    bool haveDataReply = false;
    if (pipelining) {
        if (!readReply(&dataReply, smtp_stage_t::data, deadline, failure)) return false;
        haveDataReply = true;
    }
    if (accepted == 0) {
        // RFC 2920 3.1: a 354 after all that gets an empty message, ended at once.
        if (haveDataReply && dataReply.code() == 354) {
            smtp_reply_t ignored;
            if (writeCommands(".\r\n", smtp_stage_t::message, deadline, failure))
                readReply(&ignored, smtp_stage_t::message, deadline, failure);
        }
        if (any4xx && !any5xx)
            *failure = {E::TemporaryFailure, smtp_stage_t::rcpt, lastRcpt.code(), lastRcpt.text(),
                        QStringLiteral("temporary failure of every recipient")};
        else
            *failure = {E::AllRecipientsRejected, smtp_stage_t::rcpt, lastRcpt.code(), lastRcpt.text(),
                        QStringLiteral("the server refused every recipient")};
        return false;
    }

    if (!pipelining) {
        if (!writeCommands("DATA\r\n", smtp_stage_t::data, deadline, failure)) return false;
        if (!readReply(&dataReply, smtp_stage_t::data, deadline, failure)) return false;
    }
    if (dataReply.code() != 354) {
        standsFor(dataReply, true);
        *failure = refusal(dataReply, smtp_stage_t::data);
        return false;
    }

    midData_ = true;
    qint64 const heard = channel_->received();
    if (!writeData(data, deadline, failure)) {
        midData_ = false;
        // Never a QUIT in the middle of message data; when the server
        // spoke before any of it went, the QUIT cannot end a message (no
        // end line follows it).
        if (failure->value != E::TemporaryFailure) up_ = false;  // TemporaryFailure: the server spoke first
        return false;
    }
    midData_ = false;
    if (channel_->received() != heard) {
        // A reply before the end of the data was written answers nothing we sent.
        ioFailure(smtp_channel_t::status_t::early, smtp_stage_t::message, deadline, failure);
        return false;
    }
    if (!readReply(&reply, smtp_stage_t::message, deadline, failure)) return false;
    if (reply.kind() != 2) {
        *failure = refusal(reply, smtp_stage_t::message);
        return false;
    }
    result->dataAccepted = true;
    result->finalCode = reply.code();
    result->finalReply = reply.text();
    return true;
}

// Clears the server's state between two messages on one connection. Only 250 counts; on false the
// cause is discarded.
bool smtp_connection_t::reset(time_point deadline) {
    failure_t ignored;
    smtp_reply_t reply;
    return writeCommands("RSET\r\n", smtp_stage_t::mail, deadline, &ignored) &&
           readReply(&reply, smtp_stage_t::mail, deadline, &ignored) && reply.code() == 250;
}

void smtp_connection_t::quit() {
    if (up_ && !midData_ && !pastDeadline_ && channel_) {
        // After a failure as after a success: at most 2 s for the answer.
        time_point const end = clock_t::now() + std::chrono::seconds(2);
        // Whatever the server still has to say (a reply that came too
        // late, or too early) does not keep the goodbye back.
        if (channel_->writeRegardless("QUIT\r\n", std::chrono::seconds(2), end) == smtp_channel_t::status_t::ok) {
            // Its answer is the 221; replies still due before it (late or
            // out of step) are passed over, so that none is left unread
            // when the connection closes (which would reset it, and the
            // QUIT could be lost).
            smtp_reply_t reply;
            while (channel_->read(&reply, end) == smtp_channel_t::status_t::ok && reply.code() != 221) {
            }
        }
    }
    close();
}

void smtp_connection_t::close() { releaseHandles(); }

// True when the idle connection can be used again. A server that has said something unasked, such
// as a 421 before closing, or has already closed, makes it false.
bool smtp_connection_t::stillQuiet() { return up_ && channel_ && !channel_->peerSpoke(); }

/*
 * Follows the opening of an SMTP connection that libcurl drives, from its debug trace and
 * OpenSSL's info callback. configure() hooks both into the handle, and reset() starts the record
 * of a new attempt. Server bytes pass from serverBytes() through onTraceLine() to onTraceReply(),
 * while onSslInfo() reports the start and end of TLS; both paths move the same phase_. stage(),
 * limit() and failure() read that state, and tlsAsConfigured() judges the result. The object's
 * address is the callbacks' user data, so it must neither move nor go away while they can still
 * run.
 */
#include "smtp_handshake_t.h"

#include "smtp_error_t.h"
#include "smtp_reply_t.h"
#include "smtp_transcript_tap_t.h"

#include "classlogs.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

#include <poll.h>

using std::chrono::milliseconds;
using E = smtp_error_t;

namespace {

// Whole seconds have no decimals: 30000 ms gives "30", 1500 ms gives "1.5".
QString seconds(milliseconds ms) {
    return ms.count() % 1000 == 0 ? QString::number(ms.count() / 1000) : QString::number(ms.count() / 1000.0, 'f', 1);
}

QString quoted(QString const& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

// The TLS context's slot for its handshake (one for the process: OpenSSL's).
int sslContextIndex() {
    // The static is set once, so every context uses the same slot; asking OpenSSL on each call
    // would take a new index each time.
    static int const index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

char const* smtp_handshake_t::phaseName(phase_t phase) {
    switch (phase) {
    case phase_t::tcp: return "tcp";
    case phase_t::implicit_tls: return "implicit_tls";
    case phase_t::greeting: return "greeting";
    case phase_t::ehlo: return "ehlo";
    case phase_t::helo: return "helo";
    case phase_t::starttls: return "starttls";
    case phase_t::tls: return "tls";
    case phase_t::done: return "done";
    }
    return "?";
}

smtp_handshake_t::smtp_handshake_t(
    smtp_connection_config_t const& config, smtp_secrets_t* secrets, smtp_transcript_tap_t* tap, CURLSH* tlsShare)
    : cfg_(config), secrets_(secrets), tap_(tap), tlsShare_(tlsShare) {}

void smtp_handshake_t::setPhase(phase_t phase) {
    // Returning here keeps the log to real changes. The log line below needs the old phase, so
    // phase_ is assigned after it.
    if (phase == phase_) return;
    cfg_.logTransition("handshake with", phaseName(phase_), phaseName(phase), "smtp_handshake_t::setPhase");
    phase_ = phase;
}

// Clears the replies and TLS results of the attempt before, so that failure() cannot blame an old
// reply for a new connection. connectLeft_ and lastEvent_ are not set here but in tcpUp(), so
// limit() is meaningful only after that call.
void smtp_handshake_t::reset(sockaddr const* address, socklen_t length, time_point start) {
    setPhase(phase_t::tcp);
    std::copy_n(reinterpret_cast<char const*>(address), std::min<size_t>(length, sizeof address_),
        reinterpret_cast<char*>(&address_));
    addressLength_ = length;
    start_ = start;
    tlsUp_ = tlsResumed_ = false;
    lastCode_ = starttlsCode_ = 0;
    lastReply_.clear();
    starttlsReply_.clear();
    ehloLines_.clear();
    partial_.clear();
    lines_.clear();
}

// The trace reader and onSslInfo() both call this, and whichever sees the connection first does
// the work. Reporting to the tap here puts the connection before the first server line in the
// transcript.
void smtp_handshake_t::tcpUp(time_point now) {
    if (connected()) return;
    if (tap_) tap_->connected(reinterpret_cast<sockaddr const*>(&address_), addressLength_);
    lastEvent_ = now;
    // TCP and TLS share one connect limit: with 30 s allowed and 12 s spent on TCP, 18 s are left
    // for the handshake. The time of the greeting and EHLO before a STARTTLS does not count
    // against it. The result is never negative.
    connectLeft_ =
        std::max(milliseconds(0), cfg_.connectLimit - std::chrono::duration_cast<milliseconds>(now - start_));
    // With implicit TLS the handshake comes before the greeting, so its clock starts now.
    if (cfg_.tls == smtp_connection_config_t::tls_t::implicit) {
        tlsStartAt_ = now;
        setPhase(phase_t::implicit_tls);
    } else {
        setPhase(phase_t::greeting);
    }
}

void smtp_handshake_t::configure(CURL* c) {
    using tls_t = smtp_connection_config_t::tls_t;
    // libcurl calls the debug function only in verbose mode; without this line the phases would
    // not follow the replies.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &smtp_handshake_t::onDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, this);
    if (cfg_.tls == tls_t::none) return;
    // TRY: libcurl goes on without TLS when STARTTLS is not offered or
    // refused; the session then says goodbye in the clear and fails. No
    // credential is ever given to libcurl, so nothing else can follow.
    if (cfg_.tls == tls_t::starttls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl match the certificate against the host name, which the peer check
    // above does not do.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the CA store vouches: libcurl itself loads no file or folder.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    // libcurl calls this once it has made the SSL context and before the handshake, which is when
    // the CA store must be in place.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &smtp_handshake_t::onSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
    if (tlsShare_) curl_easy_setopt(c, CURLOPT_SHARE, tlsShare_);
}

// --- the trace reader --------------------------------------------------------------

int smtp_handshake_t::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* h = static_cast<smtp_handshake_t*>(self);
    // What libcurl sends (EHLO, STARTTLS: never a credential) only for the transcript.
    if (type == CURLINFO_HEADER_OUT && h->tap_) h->tap_->clientBytes(QByteArray(data, static_cast<int>(size)));
    // Only what the server says; what libcurl sends is never looked at.
    if (type == CURLINFO_HEADER_IN) h->serverBytes(data, size);
    return 0;
}

// A chunk may end anywhere, so the unfinished rest waits in partial_: "250-A\r\n250 " followed by
// "B\r\n" gives the lines "250-A" and "250 B". A bare line feed also ends a line.
void smtp_handshake_t::serverBytes(char const* data, size_t size) {
    partial_.append(data, static_cast<int>(size));
    for (int lf; (lf = partial_.indexOf('\n')) >= 0;) {
        QByteArray line = partial_.left(lf);
        partial_.remove(0, lf + 1);
        if (line.endsWith('\r')) line.chop(1);
        onTraceLine(line);
    }
    // What is left here has no line end yet; dropping it beyond maxLine bounds the memory a server
    // can make this hold.
    if (partial_.size() > smtp_reply_t::maxLine) partial_.clear();
}

void smtp_handshake_t::onTraceLine(QByteArray const& line) {
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char ch) { return ch >= '0' && ch <= '9'; }))
        return;
    // "250-SIZE" announces more lines, "250 SIZE" or a bare "250" ends the reply. The size is
    // tested first because a line of three characters has no line[3].
    bool const last = line.size() == 3 || line[3] == ' ';
    int const code = line.left(3).toInt();
    // Masked before it reaches the tap or lines_, so the reply and error texts made from these
    // lines are masked as well.
    QByteArray const text = secrets_->mask(line.mid(4).left(smtp_reply_t::maxLine));
    if (tap_) {
        tcpUp(clock_t::now());  // the connection before its first line
        tap_->serverLine(code, text, last);
    }
    // Lines beyond maxLines are dropped, but the reply still ends at its last line and its code
    // still counts.
    if (lines_.size() < smtp_reply_t::maxLines) lines_ << text;
    if (last) {
        onTraceReply(code);
        lines_.clear();
    }
}

// Takes one complete reply and moves the phase on by what libcurl does next. Setting lastEvent_
// restarts the reply limit, and lastCode_ is what failure() and owesGoodbye() judge by.
void smtp_handshake_t::onTraceReply(int code) {
    time_point const now = clock_t::now();
    tcpUp(now);
    lastEvent_ = now;
    lastCode_ = code;
    lastReply_ = smtp_reply_t(code, lines_).text();
    switch (phase_) {
    case phase_t::tcp:
    case phase_t::greeting:
        // Any other greeting leaves the phase alone, so a 554 here is later reported at stage
        // greeting.
        if (code / 100 == 2) setPhase(phase_t::ehlo);
        break;
    case phase_t::ehlo:
        if (code == 250) {
            // After STARTTLS the second EHLO reply comes through here too and replaces the list
            // received in the clear. tlsUp_ is set by then, so the phase goes to done and not to
            // starttls again.
            ehloLines_ = lines_;
            // libcurl asks for STARTTLS when it is offered (CURLUSESSL_TRY).
            setPhase(cfg_.tls == smtp_connection_config_t::tls_t::starttls && !tlsUp_ && offers("STARTTLS")
                         ? phase_t::starttls
                         : phase_t::done);
        } else {
            setPhase(phase_t::helo);  // libcurl falls back to HELO
        }
        break;
    case phase_t::helo:
        if (code / 100 == 2) {
            // A HELO reply lists no extensions; with the list empty, offers() is false and
            // sizeLimit() is 0.
            ehloLines_.clear();
            setPhase(phase_t::done);
        }
        break;
    case phase_t::starttls:
        if (code == 220) {
            tlsStartAt_ = now;
            setPhase(phase_t::tls);
        } else {
            // Kept apart from lastCode_, which the next reply overwrites; tlsAsConfigured() needs
            // this one as its evidence.
            starttlsCode_ = code;
            starttlsReply_ = lastReply_;
            setPhase(phase_t::done);
        }
        break;
    // Replies in these phases change only the last code, its text and the time.
    case phase_t::implicit_tls:
    case phase_t::tls:
    case phase_t::done: break;
    }
}

// --- TLS -----------------------------------------------------------------------------

CURLcode smtp_handshake_t::onSslContext(CURL* handle, void* sslContext, void* self) {
    auto* h = static_cast<smtp_handshake_t*>(self);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    // The connection holds its store for as long as it lives.
    if (!h->cfg_.caStore) return CURLE_SSL_CERTPROBLEM;
    // An error from the store is passed on and ends the connection attempt, before the info
    // callback is installed.
    CURLcode const rc =
        ca_store_t::sslContextFunction(handle, sslContext, const_cast<ca_store_t*>(h->cfg_.caStore.get()));
    if (rc != CURLE_OK) return rc;
    // The info callback has no user pointer, so the object travels in the context's slot and
    // onSslInfo() fetches it from there.
    SSL_CTX_set_ex_data(ctx, sslContextIndex(), self);
    SSL_CTX_set_info_callback(ctx, &smtp_handshake_t::onSslInfo);
    return CURLE_OK;
}

void smtp_handshake_t::onSslInfo(ssl_st const* ssl, int where, int) {
    auto* h = static_cast<smtp_handshake_t*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslContextIndex()));
    if (!h) return;
    time_point const now = clock_t::now();
    // The argument is a set of bits, hence the masks. A start that the trace did not announce
    // still moves the phase to tls and starts the clock, so that limit() applies the connect
    // limit.
    if (where & SSL_CB_HANDSHAKE_START) {
        h->tcpUp(now);
        // TLS has started whatever the trace said last.
        if (!h->tlsUp_ && h->phase_ != phase_t::tls && h->phase_ != phase_t::implicit_tls) {
            h->tlsStartAt_ = now;
            h->setPhase(phase_t::tls);
        }
    }
    // TLS 1.3 tickets and key updates run "handshakes" later on: only the first counts.
    if ((where & SSL_CB_HANDSHAKE_DONE) && !h->tlsUp_) {
        h->tlsUp_ = true;
        h->tlsResumed_ = SSL_session_reused(ssl) == 1;
        h->lastEvent_ = now;
        // With implicit TLS the server's greeting is still to come; after STARTTLS it was read
        // long before, and libcurl sends EHLO again.
        h->setPhase(h->phase_ == phase_t::implicit_tls ? phase_t::greeting : phase_t::ehlo);
        if (h->tap_) h->tap_->tls(ssl, true);
    }
    // Our alert ends a failed handshake: the certificate, if any, is in by now.
    if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT && !h->tlsUp_ && h->tap_) h->tap_->tls(ssl, false);
}

// --- where libcurl's part stands -------------------------------------------------------

smtp_stage_t smtp_handshake_t::stage() const {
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
    // The done phase counts as ehlo too: libcurl's part has no later stage.
    return smtp_stage_t::ehlo;
}

// Returns the moment by which the current step must be over and, in *what, the text for missing
// it; what must not be null.
smtp_handshake_t::time_point smtp_handshake_t::limit(QString* what) const {
    if (phase_ == phase_t::tls || phase_ == phase_t::implicit_tls) {
        *what = QStringLiteral("time limit reached (TLS handshake not done within the connect limit of %1 s)")
                    .arg(seconds(cfg_.connectLimit));
        // With 18 s left, a handshake begun 5 s after the connection must be done at 23 s.
        return tlsStartAt_ + connectLeft_;
    }
    *what = QStringLiteral("time limit reached (no reply within %1 s)").arg(seconds(cfg_.replyLimit));
    // Each complete reply and the end of the handshake move lastEvent_, so this limits every wait
    // and not the whole exchange.
    return lastEvent_ + cfg_.replyLimit;
}

// The order decides: curl codes with a meaning of their own come first, then the TLS phase, then
// the server's last reply, and a lost connection is what remains.
smtp_failure_t smtp_handshake_t::failure(CURLcode rc, QString const& curlText) const {
    smtp_stage_t const now = stage();
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
        return {E::CertificateRejected, smtp_stage_t::tls, 0, {},
            QStringLiteral("server certificate rejected (%1)").arg(curlText)};
    case CURLE_SSL_CACERT_BADFILE:
        return {E::CaFileMissing, smtp_stage_t::tls, 0, {},
            QStringLiteral("cannot load the CA certificates of %1: %2")
                .arg(quoted(cfg_.caStore ? cfg_.caStore->source() : QString()), curlText)};
    // A timeout stays a timeout even if the last reply was a refusal.
    case CURLE_OPERATION_TIMEDOUT:
        return {E::Timeout, now, 0, {}, QStringLiteral("time limit reached (%1)").arg(curlText)};
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN: return {E::InternalError, now, 0, {}, QStringLiteral("libcurl: %1").arg(curlText)};
    default: break;
    }
    // During the handshake the last reply is older than the failure and does not explain it, so it
    // is not looked at.
    if (now == smtp_stage_t::tls)
        return {E::TlsHandshakeFailed, now, 0, {}, QStringLiteral("TLS handshake failed (%1)").arg(curlText)};
    // A last code of 421 gives TemporaryFailure and 554 gives PermanentFailure; after a 250 the
    // connection is simply reported as lost.
    if (lastCode_ >= 400) return smtp_failure_t::ofReply(now, lastCode_, lastReply_, lastCode_ < 500);
    return {E::ConnectionDropped, now, 0, {}, QStringLiteral("connection lost (%1)").arg(curlText)};
}

bool smtp_handshake_t::tlsAsConfigured(smtp_failure_t* failure, bool* keepUp) const {
    using tls_t = smtp_connection_config_t::tls_t;
    *keepUp = true;
    // The connection still works in the clear, so *keepUp stays true and a goodbye remains
    // possible. starttlsCode_ is 0 when the server never offered STARTTLS, and the failure then
    // names no reply.
    if (cfg_.tls == tls_t::starttls && !tlsUp_) {
        *failure = {E::StartTlsNotOffered, smtp_stage_t::starttls, starttlsCode_, starttlsReply_,
            QStringLiteral("the server does not offer STARTTLS or refused it; nothing was sent without TLS")};
        return false;
    }
    // Without TLS nothing can be said on a port that expects it, so the connection is not to be
    // kept. *failure is written only when the result is false.
    if (cfg_.tls == tls_t::implicit && !tlsUp_) {
        *keepUp = false;
        *failure = {E::TlsHandshakeFailed, smtp_stage_t::tls, 0, {}, QStringLiteral("TLS handshake failed")};
        return false;
    }
    return true;
}

// --- the goodbye after a refusal in the clear ----------------------------------------

bool smtp_handshake_t::owesGoodbye() const {
    // Once TLS started, libcurl's goodbye would be ours to say inside it:
    // never in the clear. Within these phases TLS started only if it is up.
    return !tlsUp_ && lastCode_ >= 400 &&
           (phase_ == phase_t::greeting || phase_ == phase_t::ehlo || phase_ == phase_t::helo);
}

void smtp_handshake_t::goodbyeInTheClear(curl_socket_t socket) {
    if (tap_) tap_->clientBytes("QUIT\r\n");
    static char const quit[] = "QUIT\r\n";
    // The size less one leaves out the terminating zero, so 6 bytes go out. MSG_NOSIGNAL turns a
    // connection closed by the peer into an error here, where SIGPIPE would otherwise end the
    // process.
    if (send(socket, quit, sizeof quit - 1, MSG_NOSIGNAL) != ssize_t(sizeof quit - 1)) return;
    // The answer, at most 2 s: a line, the end, or nothing.
    time_point const end = clock_t::now() + std::chrono::seconds(2);
    QByteArray in;
    // Three things end the wait: a line end, 4096 bytes without one, or the deadline, which is
    // worked out anew on each round so that slow single bytes cannot extend it.
    while (!in.contains('\n') && in.size() < 4096) {
        milliseconds const left = std::chrono::duration_cast<milliseconds>(end - clock_t::now());
        if (left.count() <= 0) return;
        pollfd p{socket, POLLIN, 0};
        // The cast above cuts fractions off: 5.7 ms left counts as 5, and the added one keeps poll
        // from waking just before the deadline.
        int const n = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        char buf[512];
        // Does not block even if poll reported data that is gone by now; EAGAIN leads back to the
        // loop and its deadline.
        ssize_t const got = recv(socket, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return;
        in.append(buf, static_cast<int>(got));
    }
}

// --- what EHLO said -----------------------------------------------------------------

bool smtp_handshake_t::offers(QByteArray const& keyword) const {
    for (int i = 1; i < ehloLines_.size(); ++i) {
        QByteArray const l = ehloLines_[i].trimmed().toUpper();
        // A longer word does not match: "SIZE 1000" offers SIZE, "SIZEX" does not. The line is in
        // upper case by now, so the keyword must be given in upper case.
        if (l == keyword || l.startsWith(keyword + ' ') || l.startsWith(keyword + '=')) return true;
    }
    return false;
}

QStringList smtp_handshake_t::authMechanisms() const {
    QStringList out;
    // Both forms may appear together: "AUTH PLAIN LOGIN" and "AUTH=PLAIN LOGIN" give PLAIN and
    // LOGIN once each, in the order first seen. Both prefixes are five characters long, which is
    // what mid(5) skips.
    for (int i = 1; i < ehloLines_.size(); ++i) {
        QByteArray const l = ehloLines_[i].trimmed().toUpper();
        // "AUTH=" is the form of servers older than RFC 4954.
        if (l.startsWith("AUTH ") || l.startsWith("AUTH="))
            for (QString const& m : QString::fromLatin1(l.mid(5)).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                if (!out.contains(m)) out << m;
    }
    return out;
}

qint64 smtp_handshake_t::sizeLimit() const {
    for (int i = 1; i < ehloLines_.size(); ++i) {
        QByteArray const l = ehloLines_[i].trimmed().toUpper();
        if (l.startsWith("SIZE ")) {
            bool ok = false;
            qint64 const n = l.mid(5).trimmed().toLongLong(&ok);
            // The first SIZE line with a value decides: "SIZE 1000000" gives 1000000. Zero, a
            // negative number, text, or a number too large for qint64 gives 0, the same as no SIZE
            // at all, so callers must read 0 as no known limit.
            return ok && n > 0 ? n : 0;
        }
    }
    return 0;
}

/*
 * Follows an SMTP dialogue as a small state machine, hides AUTH exchanges and counts message data
 * instead of showing it. Client bytes are cut into lines or counted, depending on mode_, while
 * server replies move that mode, so both directions must be fed in the order they happen on the
 * wire. A client AUTH line enters the auth mode, a final reply other than 334 leaves it, and a
 * final 354 opens the data. The TLS report stands beside this and is read from OpenSSL's handshake
 * state.
 */
#include "smtp_transcript_tap_t.h"

#include <QDateTime>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace {

constexpr int maxLine = 4096;  // a command line kept while incomplete

// The text is copied into a QString before BIO_free, because data points into the BIO's own
// buffer. A failed allocation gives an empty string.
QString nameText(X509_NAME const* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return QString();
    X509_NAME_print_ex(bio, const_cast<X509_NAME*>(name), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long const n = BIO_get_mem_data(bio, &data);
    QString const text = n > 0 ? QString::fromUtf8(data, int(n)) : QString();
    BIO_free(bio);
    return text;
}

// ASN1_TIME_to_tm yields UTC, hence the literal Z. The 20 characters and their terminator fit buf;
// a null or unparsable time gives an empty string.
QString timeText(ASN1_TIME const* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return QString();
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return QString::fromLatin1(buf);
}

// Decides which certificate check tlsState makes. The buffer has the 16 bytes of an IPv6 address,
// so the 4 of an IPv4 one fit too.
bool isIpLiteral(QByteArray const& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.constData(), buf) == 1 || inet_pton(AF_INET6, host.constData(), buf) == 1;
}

}  // namespace

// secrets is a bare pointer the tap does not own, so it must outlive the tap; the observer is
// shared.
smtp_transcript_tap_t::smtp_transcript_tap_t(
    std::shared_ptr<smtp_transcript_t> observer, smtp_secrets_t const* secrets, QString host, QString caSource)
    : observer_(std::move(observer)), secrets_(secrets), host_(std::move(host)), caSource_(std::move(caSource)) {}

void smtp_transcript_tap_t::connected(sockaddr const* address, socklen_t length) {
    // A new connection: nothing of an earlier attempt carries over.
    mode_ = mode_t::command;
    // octets_, lines_ and tail_ need no reset here: the 354 that starts the next data clears them.
    partial_.clear();
    tlsReported_ = false;
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    // The numeric flags avoid a DNS or service name lookup. On failure the observer is not told,
    // but the state above is already fresh.
    if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    observer_->connected(QString::fromLatin1(host), QByteArray(port).toInt());
}

void smtp_transcript_tap_t::clientBytes(QByteArray const& bytes) {
    qsizetype i = 0;
    qsizetype const n = bytes.size();
    while (i < n) {
        if (mode_ == mode_t::data) {
            // The data ends with CRLF "." CRLF (or is only "." CRLF), and
            // nothing follows it in the same write.
            QByteArray const chunk = bytes.mid(i);
            octets_ += chunk.size();
            lines_ += chunk.count('\n');
            // Five octets are kept across writes so that a split end is still found: a write
            // ending in CRLF "." and a next one of only CRLF join here to the full marker.
            tail_ = (tail_ + chunk.right(5)).right(5);
            i = n;
            if (tail_.endsWith("\r\n.\r\n") || (octets_ == 3 && tail_ == ".\r\n")) endData();
            break;
        }
        qsizetype const lf = bytes.indexOf('\n', i);
        if (lf < 0) {
            // Held back until its LF arrives, so that an AUTH command split over two writes is
            // judged as one line. The cap bounds the memory when no LF comes.
            partial_ += bytes.mid(i, maxLine);
            if (partial_.size() > maxLine) partial_.truncate(maxLine);
            break;
        }
        QByteArray line = partial_ + bytes.mid(i, lf - i);
        partial_.clear();
        i = lf + 1;
        if (line.endsWith('\r')) line.chop(1);
        commandLine(line);
    }
}

void smtp_transcript_tap_t::commandLine(QByteArray line) {
    // Any client line in this mode may be a credential, so its content is not looked at.
    if (mode_ == mode_t::auth) {
        observer_->sent(smtp_transcript_t::credentialsHidden);
        return;
    }
    if (line.left(5).toUpper() == "AUTH ") {
        QList<QByteArray> const words = line.mid(5).trimmed().split(' ');
        mechanism_ = QString::fromLatin1(secrets_->mask(words.value(0).left(32))).toUpper();
        QByteArray shown = "AUTH " + mechanism_.toLatin1();
        // "auth plain abc" is shown as AUTH PLAIN and the placeholder, "AUTH LOGIN" without it,
        // since there is no argument to hide.
        if (words.size() > 1) shown += QByteArray(" ") + smtp_transcript_t::credentialsHidden;
        mode_ = mode_t::auth;
        observer_->sent(shown);
        return;
    }
    observer_->sent(secrets_->mask(line.left(maxLine)));
}

// Example: "Hi" CRLF "." CRLF counts 7 octets and 2 lines and is reported as 4 and 1; an empty
// message, "." CRLF, as 0 and 0. The state is reset before the observer is called.
void smtp_transcript_tap_t::endData() {
    // Without the final "." line.
    qint64 const octets = octets_ >= 3 ? octets_ - 3 : 0;
    qint64 const lines = lines_ >= 1 ? lines_ - 1 : 0;
    mode_ = mode_t::command;
    octets_ = lines_ = 0;
    tail_.clear();
    observer_->dataSent(octets, lines);
}

void smtp_transcript_tap_t::serverLine(int code, QByteArray const& text, bool last) {
    if (mode_ == mode_t::data) endData();  // a reply before the end: the data stopped
    if (mode_ == mode_t::auth) {
        // A multi-line reply is reported once, by its last line.
        if (!last) return;
        observer_->received(code, smtp_transcript_t::credentialsHidden, true);
        // 334 asks for another client line, so AUTH goes on; any other code, success or refusal,
        // ends it.
        if (code != 334) {
            mode_ = mode_t::command;
            observer_->authenticated(mechanism_, code);
        }
        return;
    }
    observer_->received(code, text, last);
    if (last && code == 354) {
        mode_ = mode_t::data;
        octets_ = lines_ = 0;
        tail_.clear();
    }
}

void smtp_transcript_tap_t::serverReply(smtp_reply_t const& reply) {
    QList<QByteArray> const lines = reply.lines();
    // A reply without text still has to pass as a last line, or it could neither end AUTH nor
    // start the data.
    if (lines.isEmpty()) {
        serverLine(reply.code(), QByteArray(), true);
        return;
    }
    for (int i = 0; i < lines.size(); ++i) serverLine(reply.code(), lines[i], i + 1 == lines.size());
}

void smtp_transcript_tap_t::tls(ssl_st const* ssl, bool established) {
    if (tlsReported_) return;
    tlsReported_ = true;
    observer_->tls(tlsState(ssl, host_, caSource_, established));
}

smtp_transcript_t::tls_t smtp_transcript_tap_t::tlsState(
    ssl_st const* ssl, QString const& host, QString const& caSource, bool established) {
    smtp_transcript_t::tls_t t;
    t.established = established;
    t.caSource = caSource;
    t.version = QString::fromLatin1(SSL_get_version(ssl));
    if (SSL_CIPHER const* cipher = SSL_get_current_cipher(ssl))
        t.cipher = QString::fromLatin1(SSL_CIPHER_get_name(cipher));
    t.resumed = SSL_session_reused(const_cast<SSL*>(ssl)) == 1;
    // For a client the chain begins with the server's own certificate. The chain and leaf are
    // borrowed from ssl, so nothing is freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    X509* leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    if (leaf) {
        t.certificateSeen = true;
        t.certificate.subject = nameText(X509_get_subject_name(leaf));
        t.certificate.issuer = nameText(X509_get_issuer_name(leaf));
        t.certificate.notBefore = timeText(X509_get0_notBefore(leaf));
        t.certificate.notAfter = timeText(X509_get0_notAfter(leaf));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLength = 0;
        if (X509_digest(leaf, EVP_sha256(), md, &mdLength) == 1)
            t.certificate.sha256 =
                QString::fromLatin1(QByteArray(reinterpret_cast<char const*>(md), int(mdLength)).toHex(':').toUpper());
        QByteArray const name = host.toLatin1();
        // X509_check_host compares DNS names only; an address has to be matched against the
        // certificate's IP entries.
        t.nameMatches = isIpLiteral(name) ? X509_check_ip_asc(leaf, name.constData(), 0) == 1
                                          : X509_check_host(leaf, name.constData(), name.size(), 0, nullptr) == 1;
    }
    long const verify = SSL_get_verify_result(ssl);
    // OpenSSL also gives X509_V_OK when the peer sent no certificate, so the result counts only
    // with a leaf.
    t.chainTrusted = leaf && verify == X509_V_OK;
    if (!t.chainTrusted)
        t.verifyError =
            leaf ? QString::fromLatin1(X509_verify_cert_error_string(verify)) : QStringLiteral("no certificate");
    return t;
}

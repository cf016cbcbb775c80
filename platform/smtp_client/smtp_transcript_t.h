#pragma once
// An observer of SMTP sessions: the dialogue as it goes over the wire and
// the TLS state, for a person finding out why a server refuses (a probe, a
// debug transcript).
//
// What an observer gets is already safe to show: every line masked with
// the session's secrets (the password or token and their base64 forms,
// also where a server quotes them), the client's AUTH arguments and every
// server reply during AUTH replaced by credentialsHidden, the message data
// only as its size and line count. Lines come without their CRLF.
//
// Set one per transfer (the probe), or install one for the process: every
// session that starts afterwards, on any client and worker thread, reports
// to it. Calls come from the thread that runs the session, several
// sessions at once when several clients send: an installed observer must
// be thread-safe.

#include "smtp_client_export.h"

#include <QByteArray>
#include <QString>

#include <memory>

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_transcript_t {
public:
    static constexpr char credentialsHidden[] = "<credentials hidden>";

    struct certificate_t {
        QString subject;  // RFC 2253
        QString issuer;
        QString notBefore;  // ISO 8601 UTC
        QString notAfter;
        QString sha256;  // of the DER, upper-case hex pairs joined by ':'
    };
    struct tls_t {
        bool established = false;  // false: the handshake failed after the certificate came
        QString version;           // "TLSv1.3"
        QString cipher;            // OpenSSL's name
        bool resumed = false;      // an earlier session was resumed (no certificate sent)
        bool certificateSeen = false;
        certificate_t certificate;  // the server's own (the first of its chain)
        bool chainTrusted = false;  // a CA of caSource vouches for the chain
        QString verifyError;        // why not (OpenSSL's text); empty when trusted
        bool nameMatches = false;   // the certificate names the host connected to
        QString caSource;           // the CA file or folder that was asked
    };

    virtual ~smtp_transcript_t();

    // The TCP connection is up, to this numeric address.
    virtual void connected(QString const& address, int port);
    // One command line the client sent.
    virtual void sent(QByteArray const& line);
    // One line of a server reply; last: the reply's final line.
    virtual void received(int code, QByteArray const& text, bool last);
    // The message data went out: its octets and lines, dot-stuffed, without
    // the final ".".
    virtual void dataSent(qint64 octets, qint64 lines);
    // The TLS handshake ended (or failed once the server's certificate was in).
    virtual void tls(tls_t const& state);
    // An AUTH exchange ended with this reply code.
    virtual void authenticated(QString const& mechanism, int code);
    // A session starts: the name is looked up and the TCP connection made
    // (host as configured, in its wire form).
    virtual void connecting(QString const& host, int port);
    // Not of a session: the outbox holds a due message back for the send
    // rate until this time (ms since the epoch). Only the installed
    // observer hears it, possibly several times for one wait.
    virtual void waitingForRate(qint64 untilMs);

    // The default runtime's observer (null: none, the default; another
    // runtime's: smtp_runtime_t::installTranscript).
    static void install(std::shared_ptr<smtp_transcript_t> observer);
    static std::shared_ptr<smtp_transcript_t> installed();
};

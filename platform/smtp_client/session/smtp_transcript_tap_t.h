#pragma once
// Private: what a session shows its transcript observer (smtp_transcript_t),
// made safe on the way. The session hands over what goes out and what
// comes in, as it is; the tap follows the dialogue to know what it sees:
//   - a command line "AUTH MECH ..." starts AUTH: its arguments, every
//     client line after it and every server reply until the one that is
//     not 334 become credentialsHidden (the codes stay);
//   - a 354 starts the message data: it is only counted, and reported as
//     its size and line count when its final "." has gone out;
//   - every other line, both ways, is masked with the session's secrets.
// A line never reaches the observer before it is complete.
//
// Threads: the session's.

#include "smtp_reply_t.h"
#include "smtp_secrets_t.h"
#include "smtp_transcript_t.h"

#include <QByteArray>
#include <QString>

#include <memory>

#include <sys/socket.h>

struct ssl_st;

class smtp_transcript_tap_t {
public:
    // host: the name the certificate must carry (the wire form);
    // caSource: the CA file or folder that vouches, empty without TLS.
    smtp_transcript_tap_t(
        std::shared_ptr<smtp_transcript_t> observer, smtp_secrets_t const* secrets, QString host, QString caSource);

    void connected(sockaddr const* address, socklen_t length);
    // Bytes as they go out: whole lines, several lines, or part of the data.
    void clientBytes(QByteArray const& bytes);
    // One line of a reply (its text after the code, masked already).
    void serverLine(int code, QByteArray const& text, bool last);
    void serverReply(smtp_reply_t const& reply);
    // The TLS state once the handshake is done, or once it failed after
    // the certificate came; reported once a connection.
    void tls(ssl_st const* ssl, bool established);

    // The TLS state of a handshake, as the observer gets it.
    static smtp_transcript_t::tls_t tlsState(
        ssl_st const* ssl, QString const& host, QString const& caSource, bool established);

private:
    enum class mode_t { command, auth, data };
    void commandLine(QByteArray line);
    void endData();

    std::shared_ptr<smtp_transcript_t> observer_;
    smtp_secrets_t const* secrets_;
    QString host_;
    QString caSource_;
    mode_t mode_ = mode_t::command;
    QByteArray partial_;  // a command line not yet complete
    QString mechanism_;
    qint64 octets_ = 0;
    qint64 lines_ = 0;
    QByteArray tail_;  // the last octets of the data: where it ends
    bool tlsReported_ = false;
};

#pragma once
// The loopback SMTP receiver (tests/smtp_server.py) for one test: started
// by the constructor on a free port, stopped by the destructor.

#include "peer_process_t.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class smtp_peer_t {
public:
    explicit smtp_peer_t(QStringList const& args);
    ~smtp_peer_t();

    int port() const { return port_; }
    bool started() const { return port_ > 0; }
    QString caFile() const;  // the CA that vouches for the server
    QString folder() const { return dir_.path(); }
    // The raw dialogue ("C: " and "S: " lines).
    QByteArray dialogue() const;
    // Lines the client sent.
    QStringList clientLines() const;
    // The dialogue of each connection, in order: its lines as logged
    // ("C: ...", "S: ...", "* bare LF"), the line ends removed. A session
    // still open has no "* close" yet.
    QList<QList<QByteArray>> sessions() const;
    // True when every line the client sent ended with CRLF and held no
    // other CR or LF (read from the raw log, nothing stripped).
    bool clientLinesEndWithCrlf() const;
    // Waits until the dialogue log holds `text` (count times), at most timeoutMs.
    bool waitForDialogue(QByteArray const& text, int timeoutMs, int count = 1) const;
    // Envelope of message n (1 = first): {"mail_from", "rcpt_tos", "ehlo"}; empty when none.
    QJsonObject envelope(int n) const;
    // Message n as parsed by Python's email package (tests/mailcheck.py).
    QJsonObject parsed(int n) const;
    int messageCount() const;

    // The shared test-time certificates (made once per build tree).
    static QString certDir();

private:
    QTemporaryDir dir_;
    peer_process_t peer_;
    int port_ = 0;
};

#pragma once
// The loopback SMTP receiver (tests/smtp_server.py) for one test: started
// by the constructor on a free port, stopped by the destructor.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class smtp_peer_t {
public:
    explicit smtp_peer_t(QStringList const& args);
    ~smtp_peer_t();

    int port() const { return port_; }
    bool started() const { return port_ > 0; }
    QString caFile() const;       // the CA that vouches for the server
    QString folder() const { return dir_.path(); }
    // The raw dialogue ("C: " and "S: " lines).
    QByteArray dialogue() const;
    // Lines the client sent.
    QStringList clientLines() const;
    // Envelope of message n (1 = first): {"mail_from", "rcpt_tos", "ehlo"}; empty when none.
    QJsonObject envelope(int n) const;
    // Message n as parsed by Python's email package (tests/mailcheck.py).
    QJsonObject parsed(int n) const;
    int messageCount() const;

    // The shared test-time certificates (made once per build tree).
    static QString certDir();

private:
    QTemporaryDir dir_;
    QProcess proc_;
    int port_ = 0;
};

#pragma once
// What the status line says while a session runs: the stage it is in, as
// the session's transcript reports it, never what the lines say (so no
// secret can reach the line):
//   connecting to HOST:PORT...
//   TLS handshake with HOST:PORT...             (implicit TLS, STARTTLS)
//   waiting for the server's greeting (12 s)...
//   waiting for the server's capabilities...    (EHLO)
//   logging in...
//   sending the message...                      (MAIL, RCPT, DATA)
//   waiting for the server to accept the message...
//   waiting 3 s for the send rate...            (counted down)
// A stage's seconds are shown once it has lasted one. Before the first
// report the line shows the text it was made with.
//
// Installed for the process (smtp_transcript_t::install): reports come on
// the sessions' threads, text() is read on the tool's; both under a lock.

#include "smtp_transcript_t.h"

#include <QElapsedTimer>
#include <QString>

#include <mutex>

class status_stages_t : public smtp_transcript_t {
public:
    // initial: shown before any report, "%1" standing for the seconds.
    // implicitTls: the handshake comes before the greeting.
    status_stages_t(QString initial, bool implicitTls);

    void connecting(QString const& host, int port) override;
    void connected(QString const& address, int port) override;
    void sent(QByteArray const& line) override;
    void received(int code, QByteArray const& text, bool last) override;
    void dataSent(qint64 octets, qint64 lines) override;
    void tls(tls_t const& state) override;
    void waitingForRate(qint64 untilMs) override;

    // The line as it reads now.
    QString text() const;

private:
    enum class stage_t {
        initial,
        connecting,
        handshake,
        greeting,
        capabilities,
        login,
        message,
        accepting,
        closing,
        rate
    };
    void enter(stage_t stage);  // under mutex_

    mutable std::mutex mutex_;
    QString initial_;
    bool implicitTls_ = false;
    QString where_;  // HOST:PORT of the session
    stage_t stage_ = stage_t::initial;
    bool greeted_ = false;
    qint64 rateUntilMs_ = 0;
    QElapsedTimer started_;  // the whole wait
    QElapsedTimer since_;    // the stage
};

#pragma once
// --debug: the SMTP dialogue of every session of the run on standard error,
// one time-stamped line each (UTC, milliseconds):
//   12:00:01.250 * connected to 192.0.2.1 port 587
//   12:00:01.262 S: 220 mail.example.org ESMTP
//   12:00:01.263 C: EHLO panel.example.org
//   12:00:01.300 * TLS TLSv1.3 TLS_AES_256_GCM_SHA384, certificate CN=mail.example.org (trusted by FILE)
//   12:00:01.320 C: AUTH PLAIN <credentials hidden>
//   12:00:01.500 C: <message data: 5230 octets, 81 lines>
// What it prints is what the session's transcript gives (smtp_transcript_t:
// secrets masked, AUTH hidden, the data summarised), escaped as every line
// of the tool. Thread-safe: sessions of worker threads write whole lines.

#include "smtp_transcript_t.h"

#include <mutex>

class debug_transcript_t : public smtp_transcript_t {
public:
    void connected(QString const& address, int port) override;
    void sent(QByteArray const& line) override;
    void received(int code, QByteArray const& text, bool last) override;
    void dataSent(qint64 octets, qint64 lines) override;
    void tls(tls_t const& state) override;

    // Installs one for the whole process (smtp_transcript_t::install).
    static void install();

private:
    void write(QString const& tag, QString const& text);
    std::mutex mutex_;
};

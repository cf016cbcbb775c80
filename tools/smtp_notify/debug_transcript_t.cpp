/*
 * Turns the events of an SMTP session into single time-stamped lines on standard error. Each event
 * method picks a tag and builds a text: * for connection and TLS news, C: for what the client
 * sends, S: for the replies of the server. They all end in write(), which stamps, escapes and
 * prints the line, with one mutex around the output.
 */
#include "debug_transcript_t.h"

#include "output_escape_t.h"

#include <QDateTime>

#include <cstdio>

void debug_transcript_t::write(QString const& tag, QString const& text) {
    QByteArray const line = QDateTime::currentDateTimeUtc().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + ' ' +
                            tag.toLatin1() + ' ' + output_escape_t::field(text) + '\n';
    // The line is built before the lock is taken, so the mutex covers the output alone; two
    // threads may print their stamps slightly out of order.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void debug_transcript_t::connected(QString const& address, int port) {
    write(QStringLiteral("*"), QStringLiteral("connected to %1 port %2").arg(address).arg(port));
}

void debug_transcript_t::sent(QByteArray const& line) { write(QStringLiteral("C:"), QString::fromUtf8(line)); }

void debug_transcript_t::received(int code, QByteArray const& text, bool last) {
    // As on the wire: "250-" before a line that more lines follow.
    QString const head = QString::number(code) + (last ? QLatin1Char(' ') : QLatin1Char('-'));
    // A 250 reply with the text SIZE prints as "250-SIZE" when more lines follow and as "250 SIZE"
    // when it is the last.
    write(QStringLiteral("S:"), text.isEmpty() ? QString::number(code) : head + QString::fromUtf8(text));
}

void debug_transcript_t::dataSent(qint64 octets, qint64 lines) {
    write(QStringLiteral("C:"), QStringLiteral("<message data: %1 octets, %2 lines>").arg(octets).arg(lines));
}

void debug_transcript_t::tls(tls_t const& t) {
    QString text = QStringLiteral("TLS %1 %2").arg(t.version, t.cipher);
    if (!t.established) text += QStringLiteral(" (handshake failed)");
    if (t.resumed) text += QStringLiteral(", session resumed");
    if (t.certificateSeen)
        text += QStringLiteral(", certificate %1 issued by %2, SHA-256 %3 (%4)")
                    .arg(t.certificate.subject, t.certificate.issuer, t.certificate.sha256,
                        t.chainTrusted ? QStringLiteral("trusted by %1").arg(t.caSource)
                                       : QStringLiteral("not trusted by %1: %2").arg(t.caSource, t.verifyError));
    if (t.certificateSeen && !t.nameMatches) text += QStringLiteral(", not issued for the host connected to");
    write(QStringLiteral("*"), text);
}

void debug_transcript_t::install() { smtp_transcript_t::install(std::make_shared<debug_transcript_t>()); }

/*
 * Turns the reports of an SMTP session into one current stage and words that stage for the status
 * line. Reports arrive on the session's thread while text() runs on the tool's, so both take
 * mutex_; enter() expects it held already, as std::mutex cannot be locked twice by one thread.
 * What is kept is the stage, the host and port, the greeting flag and the rate deadline, never a
 * command's arguments or a reply's text.
 */
#include "status_stages_t.h"

#include <QDateTime>

status_stages_t::status_stages_t(QString initial, bool implicitTls)
    : initial_(std::move(initial)), implicitTls_(implicitTls) {
    started_.start();
    since_.start();
}

void status_stages_t::enter(stage_t stage) {
    // Staying in a stage keeps since_ running, so MAIL, RCPT and DATA count as one wait instead of
    // starting at zero with each command.
    if (stage == stage_) return;
    stage_ = stage;
    since_.restart();
}

void status_stages_t::connecting(QString const& host, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    where_ = QStringLiteral("%1:%2").arg(host).arg(port);
    greeted_ = false;
    enter(stage_t::connecting);
}

void status_stages_t::connected(QString const&, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeted_ = false;
    enter(implicitTls_ ? stage_t::handshake : stage_t::greeting);
}

void status_stages_t::sent(QByteArray const& line) {
    // Only the command's name is looked at: its arguments may be secret.
    int const space = line.indexOf(' ');
    QByteArray const verb = (space < 0 ? line : line.left(space)).toUpper();
    std::lock_guard<std::mutex> lock(mutex_);
    if (verb == "EHLO" || verb == "HELO")
        enter(stage_t::capabilities);
    else if (verb == "STARTTLS")
        enter(stage_t::handshake);
    else if (verb == "AUTH")
        enter(stage_t::login);
    else if (verb == "MAIL" || verb == "RCPT" || verb == "DATA" || verb == "BDAT")
        enter(stage_t::message);
    else if (verb == "QUIT")
        enter(stage_t::closing);
}

void status_stages_t::received(int, QByteArray const&, bool last) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A greeting may have several lines and counts as received with its last one. tls() reads the
    // flag to tell a handshake before the greeting from one after it.
    if (last) greeted_ = true;
}

void status_stages_t::dataSent(qint64, qint64) {
    std::lock_guard<std::mutex> lock(mutex_);
    enter(stage_t::accepting);
}

void status_stages_t::tls(tls_t const&) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After implicit TLS the greeting comes; after STARTTLS the client speaks.
    if (stage_ == stage_t::handshake && !greeted_) enter(stage_t::greeting);
}

void status_stages_t::waitingForRate(qint64 untilMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    rateUntilMs_ = untilMs;
    enter(stage_t::rate);
}

QString status_stages_t::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole seconds, cut off: 999 ms gives 0 and a text without a count, 1,000 ms gives " (1
    // s)...".
    qint64 const seconds = since_.elapsed() / 1000;
    QString const counted = seconds > 0 ? QStringLiteral(" (%1 s)...").arg(seconds) : QStringLiteral("...");
    switch (stage_) {
    case stage_t::initial: return initial_.arg((started_.elapsed() + 500) / 1000);
    case stage_t::connecting: return QStringLiteral("connecting to ") + where_ + counted;
    case stage_t::handshake: return QStringLiteral("TLS handshake with ") + where_ + counted;
    case stage_t::greeting: return QStringLiteral("waiting for the server's greeting") + counted;
    case stage_t::capabilities: return QStringLiteral("waiting for the server's capabilities") + counted;
    case stage_t::login: return QStringLiteral("logging in") + counted;
    case stage_t::message: return QStringLiteral("sending the message") + counted;
    case stage_t::accepting: return QStringLiteral("waiting for the server to accept the message") + counted;
    case stage_t::closing: return QStringLiteral("closing the connection") + counted;
    case stage_t::rate: {
        qint64 const left = rateUntilMs_ - QDateTime::currentMSecsSinceEpoch();
        // Rounded up, so 2,001 ms left reads 3 s, and held at 1 once the deadline has passed, so
        // the line never shows 0 or a negative wait.
        return QStringLiteral("waiting %1 s for the send rate...").arg(std::max<qint64>(1, (left + 999) / 1000));
    }
    }
    return QString();
}

/*
 * Runs the Python SMTP server as a child process for one test and answers questions about it from
 * the files it leaves in a temporary folder. The constructor starts the process and keeps its
 * port; later calls read the dialogue log or the mail folder afresh, so they see what is on disk
 * at that moment. The views of the dialogue all rest on dialogue(), which hands out the raw bytes,
 * while envelope(), parsed() and messageCount() look at the mail folder.
 */
#include "smtp_peer_t.h"

#include <QDir>
#include <QProcess>
#include <QElapsedTimer>
#include <QTest>
#include <QFile>
#include <QJsonDocument>

smtp_peer_t::smtp_peer_t(QStringList const& args) {
    QStringList all{QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"),
        dir_.path() + QStringLiteral("/mail"), QStringLiteral("--log"), dir_.path() + QStringLiteral("/dialogue.log"),
        QStringLiteral("--cert-dir"), certDir()};
    all += args;
    // When the start fails port_ keeps its 0, which started() reports as false, so a test must
    // assert started() before it connects.
    if (peer_.start(all)) port_ = peer_.waitForPort(30000);
}

smtp_peer_t::~smtp_peer_t() = default;  // the peer stops at the end of its input

QString smtp_peer_t::certDir() { return QStringLiteral(LIBSMTP_BINARY_DIR "/smtp_test_certs"); }
QString smtp_peer_t::caFile() const { return certDir() + QStringLiteral("/ca.pem"); }

QByteArray smtp_peer_t::dialogue() const {
    QFile f(dir_.path() + QStringLiteral("/dialogue.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList smtp_peer_t::clientLines() const {
    QStringList out;
    for (QByteArray const& l : dialogue().split('\n'))
        if (l.startsWith("C: ")) out << QString::fromUtf8(l.mid(3)).remove(QLatin1Char('\r'));
    return out;
}

QList<QList<QByteArray>> smtp_peer_t::sessions() const {
    QList<QList<QByteArray>> out;
    for (QByteArray line : dialogue().split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        // The marker opens a new list and is not stored itself; lines logged before the first
        // marker belong to no session and are dropped.
        if (line == "* open")
            out.append(QList<QByteArray>());
        else if (!out.isEmpty() && !line.isEmpty())
            out.last().append(line);
    }
    return out;
}

bool smtp_peer_t::clientLinesEndWithCrlf() const {
    QByteArray const log = dialogue();
    if (log.contains("* bare ") || log.contains("* unterminated")) return false;
    for (QByteArray const& line : log.split('\n')) {
        if (!line.startsWith("C: ")) continue;
        // split() took the LF; the CR before it must be the only one.
        if (!line.endsWith('\r') || line.count('\r') != 1) return false;
    }
    return true;
}

bool smtp_peer_t::waitForDialogue(QByteArray const& text, int timeoutMs, int count) const {
    QElapsedTimer timer;
    timer.start();
    // The whole log is read again on each round, and `count` is a minimum: more occurrences also
    // end the wait.
    while (dialogue().count(text) < count) {
        if (timer.elapsed() > timeoutMs) return false;
        QTest::qWait(20);  // queued deliveries go on meanwhile
    }
    return true;
}

QJsonObject smtp_peer_t::envelope(int n) const {
    QFile f(dir_.path() + QStringLiteral("/mail/%1.json").arg(n));
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

QJsonObject smtp_peer_t::parsed(int n) const {
    QProcess p;
    p.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
        {QStringLiteral(LIBSMTP_TEST_DIR "/mailcheck.py"), dir_.path() + QStringLiteral("/mail/%1.eml").arg(n)});
    // A process that fails to start or prints no valid JSON ends as an empty object, not as an
    // error.
    p.waitForFinished(30000);
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

int smtp_peer_t::messageCount() const {
    return QDir(dir_.path() + QStringLiteral("/mail")).entryList({QStringLiteral("*.json")}, QDir::Files).size();
}

#pragma once
// A loopback SMTP receiver for tests: runs tests/smtp_server.py (Debian's
// aiosmtpd) on a free port, and reads what it received with Python's email
// package (tests/mailcheck.py). Header-only; needs LIBSMTP_TEST_DIR and
// LIBSMTP_TEST_PYTHON from the test build.

#include "peer_process_t.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

class loopback_smtp_t {
public:
    loopback_smtp_t() = default;
    loopback_smtp_t(loopback_smtp_t const&) = delete;
    loopback_smtp_t& operator=(loopback_smtp_t const&) = delete;
    ~loopback_smtp_t() { stop(); }

    // Starts the server with extra options (see tests/smtp_server.py);
    // false when it did not announce its port within 15 s.
    bool start(QStringList const& options = {}) {
        if (!dir_.isValid()) return false;
        QStringList args = {QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"), mailDir(),
            QStringLiteral("--log"), dialogueLog()};
        args += options;
        if (!peer_.start(args)) return false;
        port_ = peer_.waitForPort();
        return port_ > 0;
    }

    void stop() { peer_.stop(); }

    int port() const { return port_; }
    QString mailDir() const { return dir_.filePath(QStringLiteral("mail")); }
    QString dialogueLog() const { return dir_.filePath(QStringLiteral("dialogue.log")); }
    QString certDir() const { return dir_.filePath(QStringLiteral("certs")); }

    // Envelopes of the messages received so far, in order:
    // {"mail_from", "rcpt_tos", "eml"}.
    QList<QJsonObject> messages() const {
        QDir d(mailDir());
        QStringList names = d.entryList({QStringLiteral("*.json")}, QDir::Files);
        std::sort(names.begin(), names.end(), [](QString const& a, QString const& b) {
            return a.section(QLatin1Char('.'), 0, 0).toInt() < b.section(QLatin1Char('.'), 0, 0).toInt();
        });
        QList<QJsonObject> out;
        for (QString const& name : names) {
            QFile f(d.filePath(name));
            if (f.open(QIODevice::ReadOnly)) out << QJsonDocument::fromJson(f.readAll()).object();
        }
        return out;
    }

    // Waits, with the caller's event loop running, until at least n
    // messages arrived or the time is up.
    bool waitForMessages(int n, int timeoutMs = 20000) const {
        QElapsedTimer timer;
        timer.start();
        while (messages().size() < n && timer.elapsed() < timeoutMs) QTest::qWait(50);
        return messages().size() >= n;
    }

    // What Python's email package reads in message i (see tests/mailcheck.py).
    QJsonObject parsed(int i) const {
        QList<QJsonObject> const all = messages();
        if (i < 0 || i >= all.size()) return {};
        QString eml = all[i].value(QStringLiteral("eml")).toString();
        if (QFileInfo(eml).isRelative()) eml = QDir(mailDir()).filePath(eml);
        QProcess check;
        check.start(QStringLiteral(LIBSMTP_TEST_PYTHON), {QStringLiteral(LIBSMTP_TEST_DIR "/mailcheck.py"), eml});
        check.waitForFinished(20000);
        return QJsonDocument::fromJson(check.readAllStandardOutput()).object();
    }

    QString dialogue() const {
        QFile f(dialogueLog());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryDir dir_;
    peer_process_t peer_;
    int port_ = 0;
};

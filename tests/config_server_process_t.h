#pragma once
// Test helper: runs tests/config_server.py as a child process on 127.0.0.1
// and stops it when destroyed. Port 0 takes a free port (read port());
// 4321 is the configuration server's fixed port (serialise those tests with
// the ctest RESOURCE_LOCK config_server_4321).

#include "support/peer_process_t.h"
#include "support/reachable_copy_t.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

class config_server_process_t {
public:
    // The document is written as given (raw bytes), so tests can serve any text.
    // With runAsUid (as root only) the server runs as that user and group
    // (setpriv), its folder open to it.
    explicit config_server_process_t(
        QByteArray const& document, int port = 0, QString const& fail = "none", int runAsUid = -1)
        : peer_(peer_process_t::ending::terminate), port_(port) {
        writeFile(path("doc.json"), document);
        QStringList args{QStringLiteral(LIBSMTP_TEST_DIR "/config_server.py"), "--document", path("doc.json"), "--port",
            QString::number(port), "--record", path("requests.jsonl"), "--control", path("control.json"), "--ready",
            path("ready"), "--fail", fail};
        if (runAsUid >= 0) {
            QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::WriteOther | QFileDevice::ExeOther);
            // That user reads the script from a copy when the source tree
            // lies below a folder it may not enter.
            args[0] = script_.file(args[0]);
            QString const id = QString::number(runAsUid);
            args.prepend(QStringLiteral(LIBSMTP_TEST_PYTHON));
            args = QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups"} + args;
            peer_.start(args, QProcess::ForwardedChannels, QStringLiteral("setpriv"));
        } else {
            peer_.start(args, QProcess::ForwardedChannels);
        }
    }

    explicit config_server_process_t(QJsonObject const& document, int port = 0)
        : config_server_process_t(QJsonDocument(document).toJson(), port) {}

    ~config_server_process_t() { stop(); }

    // Waits until the socket listens; false when the server did not come up.
    bool waitReady(int timeoutMs = 10000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            QFile f(path("ready"));
            if (f.open(QIODevice::ReadOnly)) {
                port_ = f.readAll().trimmed().toInt();
                return port_ > 0;
            }
            if (!peer_.running()) return false;
            QThread::msleep(20);
        }
        return false;
    }

    void stop() { peer_.stop(); }

    // Switches the failure mode for the following requests.
    void setFail(QString const& mode, double delaySeconds = 10.0) {
        QJsonObject c{{"fail", mode}, {"delay", delaySeconds}};
        peer_process_t::replaceFile(path("control.json"), QJsonDocument(c).toJson());
    }

    QList<QJsonObject> requests() const { return peer_process_t::jsonLines(path("requests.jsonl")); }

    // Replaces the served document (read anew on every GET).
    void setDocument(QJsonObject const& document) {
        peer_process_t::replaceFile(path("doc.json"), QJsonDocument(document).toJson());
    }

    QJsonObject document() const {
        QFile f(path("doc.json"));
        f.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    int port() const { return port_; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }
    QString path(QString const& name) const { return dir_.filePath(name); }

private:
    static void writeFile(QString const& name, QByteArray const& bytes) {
        QFile f(name);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }

    QTemporaryDir dir_;
    reachable_copy_t script_;  // the script, where another user runs it
    peer_process_t peer_;
    int port_;
};

#pragma once
// Test helper: runs tests/config_server.py as a child process on 127.0.0.1
// and stops it when destroyed. Port 0 takes a free port (read port());
// 4321 is the configuration server's fixed port (serialise those tests with
// the ctest RESOURCE_LOCK config_server_4321).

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

#include <cstdio>
#include <memory>

class config_server_process_t {
public:
    // The document is written as given (raw bytes), so tests can serve any text.
    // With runAsUid (as root only) the server runs as that user and group
    // (setpriv), its folder open to it.
    explicit config_server_process_t(QByteArray const& document, int port = 0, QString const& fail = "none",
                                     int runAsUid = -1)
        : port_(port) {
        writeFile(path("doc.json"), document);
        QStringList args{QStringLiteral(LIBSMTP_TEST_DIR "/config_server.py"),
                         "--document", path("doc.json"), "--port", QString::number(port),
                         "--record", path("requests.jsonl"), "--control", path("control.json"),
                         "--ready", path("ready"), "--fail", fail};
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        if (runAsUid >= 0) {
            QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::WriteOther | QFileDevice::ExeOther);
            QString const id = QString::number(runAsUid);
            args.prepend(QStringLiteral(LIBSMTP_TEST_PYTHON));
            args = QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups"} + args;
            process_.start(QStringLiteral("setpriv"), args);
        } else {
            process_.start(QStringLiteral(LIBSMTP_TEST_PYTHON), args);
        }
        process_.waitForStarted(10000);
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
            if (process_.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return false;
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Switches the failure mode for the following requests.
    void setFail(QString const& mode, double delaySeconds = 10.0) {
        QJsonObject c{{"fail", mode}, {"delay", delaySeconds}};
        writeFile(path("control.json.tmp"), QJsonDocument(c).toJson());
        std::rename(QFile::encodeName(path("control.json.tmp")).constData(),
                    QFile::encodeName(path("control.json")).constData());
    }

    QList<QJsonObject> requests() const {
        QList<QJsonObject> out;
        QFile f(path("requests.jsonl"));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (QByteArray const& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }

    // Replaces the served document (read anew on every GET).
    void setDocument(QJsonObject const& document) {
        writeFile(path("doc.json.tmp"), QJsonDocument(document).toJson());
        std::rename(QFile::encodeName(path("doc.json.tmp")).constData(), QFile::encodeName(path("doc.json")).constData());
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
    QProcess process_;
    int port_;
};

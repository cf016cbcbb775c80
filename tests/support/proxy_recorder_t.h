#pragma once
// Test helper: runs tests/proxy_recorder.py, a hostile proxy on a free
// loopback port that records every connection and forwards nothing, and
// points the proxy variables of this process's environment at it while the
// helper lives. Header-only; needs LIBSMTP_TEST_DIR and LIBSMTP_TEST_PYTHON.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <string>
#include <utility>

class proxy_recorder_t {
public:
    proxy_recorder_t() = default;
    proxy_recorder_t(proxy_recorder_t const&) = delete;
    proxy_recorder_t& operator=(proxy_recorder_t const&) = delete;
    ~proxy_recorder_t() {
        restoreEnvironment();
        if (process_.state() != QProcess::NotRunning) {
            process_.closeWriteChannel();  // it ends at end of input
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(2000);
            }
        }
    }

    // False when the peer did not announce its port within 15 s.
    bool start() {
        if (!dir_.isValid())
            return false;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
                       {QStringLiteral(LIBSMTP_TEST_DIR "/proxy_recorder.py"), QStringLiteral("--record"), record()});
        if (!process_.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        QByteArray out;
        while (timer.elapsed() < 15000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
            int const nl = out.indexOf('\n');
            if (nl >= 0 && out.startsWith("PORT ")) {
                port_ = out.mid(5, nl - 5).trimmed().toInt();
                return port_ > 0;
            }
        }
        return false;
    }

    int port() const { return port_; }
    // scheme://127.0.0.1:port, e.g. "http" or "socks5h".
    QByteArray url(QByteArray const& scheme) const {
        return scheme + "://127.0.0.1:" + QByteArray::number(port_);
    }

    // Sets one variable of this process's environment until destruction.
    void setVariable(QByteArray const& name, QByteArray const& value) {
        std::string const key = name.toStdString();
        if (!saved_.count(key))
            saved_[key] = {qEnvironmentVariableIsSet(name.constData()), qgetenv(name.constData())};
        qputenv(name.constData(), value);
    }

    // What reached the proxy: one {"peer", "bytes"} object per connection.
    QList<QJsonObject> connections() const {
        QList<QJsonObject> out;
        QFile f(record());
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (QByteArray const& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }

private:
    QString record() const { return dir_.filePath(QStringLiteral("connections.jsonl")); }
    void restoreEnvironment() {
        for (auto const& entry : saved_) {
            if (entry.second.first)
                qputenv(entry.first.c_str(), entry.second.second);
            else
                qunsetenv(entry.first.c_str());
        }
        saved_.clear();
    }

    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
    std::map<std::string, std::pair<bool, QByteArray>> saved_;  // was set, former value
};

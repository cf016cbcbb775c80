#pragma once
// Test helper: runs tests/proxy_recorder.py, a hostile proxy on a free
// loopback port that records every connection and forwards nothing, and
// points the proxy variables of this process's environment at it while the
// helper lives. Header-only; needs LIBSMTP_TEST_DIR and LIBSMTP_TEST_PYTHON.

#include "peer_process_t.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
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
        peer_.stop();
    }

    // False when the peer did not announce its port within 15 s.
    bool start() {
        if (!dir_.isValid()) return false;
        if (!peer_.start({QStringLiteral(LIBSMTP_TEST_DIR "/proxy_recorder.py"), QStringLiteral("--record"), record()}))
            return false;
        port_ = peer_.waitForPort();
        return port_ > 0;
    }

    int port() const { return port_; }
    // scheme://127.0.0.1:port, e.g. "http" or "socks5h".
    QByteArray url(QByteArray const& scheme) const { return scheme + "://127.0.0.1:" + QByteArray::number(port_); }

    // Sets one variable of this process's environment until destruction.
    void setVariable(QByteArray const& name, QByteArray const& value) {
        std::string const key = name.toStdString();
        if (!saved_.count(key)) saved_[key] = {qEnvironmentVariableIsSet(name.constData()), qgetenv(name.constData())};
        qputenv(name.constData(), value);
    }

    // What reached the proxy: one {"peer", "bytes"} object per connection.
    QList<QJsonObject> connections() const { return peer_process_t::jsonLines(record()); }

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
    peer_process_t peer_;
    int port_ = 0;
    std::map<std::string, std::pair<bool, QByteArray>> saved_;  // was set, former value
};

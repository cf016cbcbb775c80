#pragma once
// A loopback OAuth 2.0 authorization server for tests: runs
// tests/oauth_server.py on a free port and reads its state files (the
// current tokens, the requests it saw). Header-only; needs LIBSMTP_TEST_DIR
// and LIBSMTP_TEST_PYTHON from the test build.

#include "peer_process_t.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class oauth_server_t {
public:
    oauth_server_t() = default;
    oauth_server_t(oauth_server_t const&) = delete;
    oauth_server_t& operator=(oauth_server_t const&) = delete;
    ~oauth_server_t() { stop(); }

    // Starts the server with extra options (see tests/oauth_server.py);
    // false when it did not announce its port within 15 s.
    bool start(QStringList const& options = {}) {
        if (!dir_.isValid()) return false;
        tls_ = options.contains(QStringLiteral("--tls"));
        QStringList args = {QStringLiteral(LIBSMTP_TEST_DIR "/oauth_server.py"), QStringLiteral("--state"), stateDir(),
            QStringLiteral("--control"), controlFile()};
        if (tls_ && !options.contains(QStringLiteral("--cert-dir"))) args << QStringLiteral("--cert-dir") << certDir();
        args += options;
        if (!peer_.start(args)) return false;
        port_ = peer_.waitForPort();
        return port_ > 0;
    }

    void stop() { peer_.stop(); }

    int port() const { return port_; }
    // The origin, e.g. "http://127.0.0.1:4711".
    QString origin(QString const& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("%1://%2:%3").arg(tls_ ? "https" : "http", host).arg(port_);
    }
    QString tokenUrl() const { return origin() + QStringLiteral("/oauth2/token"); }
    QString deviceUrl() const { return origin() + QStringLiteral("/oauth2/devicecode"); }

    QString stateDir() const { return dir_.filePath(QStringLiteral("state")); }
    QString certDir() const { return dir_.filePath(QStringLiteral("certs")); }
    QString caFile() const { return certDir() + QStringLiteral("/ca.pem"); }
    QString otherCaFile() const { return certDir() + QStringLiteral("/other-ca.pem"); }
    QString controlFile() const { return dir_.filePath(QStringLiteral("control.json")); }
    // The file holding the one access token now valid (for the SMTP
    // receiver's --oauth-token-file).
    QString accessTokenFile() const { return stateDir() + QStringLiteral("/access_token"); }

    QString accessToken() const { return readState(QStringLiteral("access_token")); }
    QString refreshToken() const { return readState(QStringLiteral("refresh_token")); }

    // Replaces the control document read on every request.
    void setControl(QJsonObject const& control) const {
        peer_process_t::replaceFile(controlFile(), QJsonDocument(control).toJson());
    }

    // Every request so far, in order (see tests/oauth_server.py).
    QList<QJsonObject> requests() const {
        return peer_process_t::jsonLines(stateDir() + QStringLiteral("/requests.jsonl"));
    }

    // The requests of one grant type ("refresh_token", or the device code grant).
    QList<QJsonObject> grants(QString const& type) const {
        QList<QJsonObject> out;
        for (QJsonObject const& r : requests())
            if (r.value(QStringLiteral("form")).toObject().value(QStringLiteral("grant_type")).toString() == type)
                out << r;
        return out;
    }
    int refreshCount() const { return grants(QStringLiteral("refresh_token")).size(); }

private:
    QString readState(QString const& name) const {
        QFile f(stateDir() + QLatin1Char('/') + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir dir_;
    peer_process_t peer_;
    int port_ = 0;
    bool tls_ = false;
};

/*
 * Gives a test a temporary directory with its own home.db and a token server that runs only once
 * the test starts it. startWith starts the server and then stores a login with the same client and
 * refresh token, so that the two sides agree; storeLogin alone serves a test that starts the
 * server itself. Token sources open the file by dbPath(), and stored() reads it back through a
 * store of its own. Log messages gather in lines under the mutex from SetUp to TearDown.
 */
#pragma once
// A real database file with an OAuth login whose token endpoint is the
// loopback authorization server (tests/oauth_server.py), and the log.

#include "oauth_server_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "oauth_store_t.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

// QString is in the global namespace, so argument-dependent lookup finds this overload there when
// gtest prints a value.
inline std::ostream& operator<<(std::ostream& os, QString const& s) { return os << s.toStdString(); }

class oauth_fixture_t : public ::testing::Test {
protected:
    static constexpr const char* kClientId = "panel-client";
    static constexpr const char* kClientSecret = "cs-Hq83-secret";
    static constexpr const char* kFirstRefresh = "rt-first-Jx2";

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The lambda captures this, so TearDown has to remove the observer before lines and mutex
        // are destroyed.
        observer = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            std::lock_guard<std::mutex> lock(mutex);
            lines << r.message;
        });
    }
    void TearDown() override { utility::logs::classlogs::getInstance()->removeObserver(observer); }

    // Starts the server (extra options) and stores a login with it.
    void startWith(QStringList const& options = {}, QString const& accessToken = QString(), qint64 expires = 0) {
        // ASSERT leaves only this helper: after a failed start no login is stored, but the calling
        // test goes on.
        ASSERT_TRUE(server.start(
            QStringList{"--client-id", kClientId, "--client-secret", kClientSecret, "--refresh-token", kFirstRefresh} +
            options));
        storeLogin(server.tokenUrl(), accessToken, expires);
    }

    void storeLogin(QString const& tokenUrl, QString const& accessToken = QString(), qint64 expires = 0) {
        database::database_t db(dbPath());
        ASSERT_TRUE(db.isOpen()) << db.lastError();
        database::persistent::objects::ps_oauth_notify_t o;
        o.provider = "custom";
        o.tokenUrl = tokenUrl;
        o.clientId = kClientId;
        o.clientSecret = kClientSecret;
        o.scope = "test.send offline_access";
        o.refreshToken = kFirstRefresh;
        o.accessToken = accessToken;
        o.accessExpires = expires;
        ASSERT_TRUE(db.storeSMTP(
            database::persistent::objects::ps_smtp_notify_t("127.0.0.1", 25, "panel@example.org", "", "TCP", "XOAUTH2"),
            o))
            << db.lastError();
    }

    database::persistent::objects::ps_oauth_notify_t stored() {
        database::oauth_store_t store(dbPath());
        database::persistent::objects::ps_oauth_notify_t o;
        QString error;
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(store.read(&o, &error)) << error;
        return o;
    }

    QStringList logged() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }
    QString dbPath() const { return dir.filePath("home.db"); }

    QTemporaryDir dir;
    oauth_server_t server;
    int observer = 0;
    std::mutex mutex;
    QStringList lines;
};

// The engine with an OAuth login stored: XOAUTH2 against a loopback SMTP
// receiver that accepts only the loopback authorization server's current
// access token.
#include "loopback_smtp_t.h"
#include "oauth_server_t.h"

#include "database_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_t.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_oauth_notify_t;
using database::persistent::objects::ps_smtp_notify_t;
using smtp_engine::smtp_t;

namespace {

const QString kUser = QStringLiteral("panel@example.org");

class EngineOAuth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(auth.start({"--rotate", "--client-id", "panel", "--refresh-token", "rt-first"}));
        ASSERT_TRUE(smtp.start(
            {"--user", kUser, "--oauth-token-file", auth.accessTokenFile(), "--mechs", "XOAUTH2", "--auth-required"}));
        db = std::make_unique<database::database_t>(dir.filePath("home.db"));
        ASSERT_TRUE(db->isOpen());
        monitor = smtp_delivery_monitor_t::addObserver([this](bool, int value, QString const& message) {
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.push_back({value, message});
        });
    }
    void TearDown() override {
        smtp_delivery_monitor_t::removeObserver(monitor);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ps_smtp_notify_t account(QString const& password = QString()) const {
        return ps_smtp_notify_t("127.0.0.1", smtp.port(), kUser, password, "TCP", "XOAUTH2");
    }
    ps_oauth_notify_t login() const {
        ps_oauth_notify_t o;
        o.provider = "custom";
        o.tokenUrl = auth.tokenUrl();
        o.clientId = "panel";
        o.refreshToken = "rt-first";
        o.accessToken = "at-expired";
        // Expired one second ago, so the first notification cannot use the stored access token and
        // has to refresh it.
        o.accessExpires = QDateTime::currentSecsSinceEpoch() - 1;
        return o;
    }

    // Sends one notification and waits for its outcome.
    std::pair<int, QString> sendOne(smtp_t& engine) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.clear();
        }
        engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
        QElapsedTimer t;
        t.start();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!outcomes.empty()) return outcomes.front();
            }
            if (t.elapsed() > 30000) return {-1, QStringLiteral("no outcome")};
            QTest::qWait(20);
        }
    }

    QTemporaryDir dir;
    oauth_server_t auth;
    loopback_smtp_t smtp;
    std::unique_ptr<database::database_t> db;
    int monitor = 0;
    std::mutex mutex;
    std::vector<std::pair<int, QString>> outcomes;
};

TEST_F(EngineOAuth, ExpiredTokenIsRefreshedAndTheRotationKept) {
    ASSERT_TRUE(db->storeSMTP(account(), login()));
    smtp_t engine(db.get());
    auto const first = sendOne(engine);
    EXPECT_EQ(first.first, 0) << first.second.toStdString();
    ASSERT_TRUE(smtp.waitForMessages(1));
    // Exactly one refresh: none would mean the expired token was used, two that the new one was
    // not kept.
    EXPECT_EQ(auth.refreshCount(), 1);
    db->checkExternalChanges();
    EXPECT_EQ(db->getOAuth().refreshToken, auth.refreshToken()) << "the rotated refresh token is stored";

    // The cached token serves the next notification without a refresh.
    auto const second = sendOne(engine);
    EXPECT_EQ(second.first, 0) << second.second.toStdString();
    ASSERT_TRUE(smtp.waitForMessages(2));
    EXPECT_EQ(auth.refreshCount(), 1);
}

TEST_F(EngineOAuth, RefusedRefreshTokenIsHeldAndNothingReachesTheServer) {
    ASSERT_TRUE(db->storeSMTP(account(), login()));
    // invalid_grant is the OAuth error for a refresh token that is no longer accepted. The engine
    // has to report that a new login is required and not try to authenticate without a token.
    auth.setControl(QJsonObject{{"token", "invalid_grant"}});
    smtp_t engine(db.get());
    auto const outcome = sendOne(engine);
    EXPECT_EQ(outcome.first, int(smtp_client_t::OAuthLoginRequired)) << outcome.second.toStdString();
    // The message can end up in front of a user or in a log, so it must not carry the refresh
    // token.
    EXPECT_FALSE(outcome.second.contains("rt-first"));
    EXPECT_TRUE(smtp.messages().isEmpty());
    EXPECT_FALSE(smtp.dialogue().contains("AUTH")) << "no token, no AUTH";
}

// Without a stored login, XOAUTH2 takes the password as the bearer token, as before.
TEST_F(EngineOAuth, WithoutALoginThePasswordIsTheToken) {
    // A second receiver that knows a fixed password, because the fixture's own accepts only tokens
    // from the authorization server.
    loopback_smtp_t plain;
    ASSERT_TRUE(plain.start({"--user", kUser, "--password", "at-typed-in", "--mechs", "XOAUTH2", "--auth-required"}));
    ASSERT_TRUE(db->storeSMTP(ps_smtp_notify_t("127.0.0.1", plain.port(), kUser, "at-typed-in", "TCP", "XOAUTH2")));
    smtp_t engine(db.get());
    auto const outcome = sendOne(engine);
    EXPECT_EQ(outcome.first, 0) << outcome.second.toStdString();
    EXPECT_TRUE(plain.waitForMessages(1));
    // The authorization server is running but must not have been asked, as no login is stored.
    EXPECT_EQ(auth.refreshCount(), 0);
}

// The SMTP test of settings without a password uses the stored login.
TEST_F(EngineOAuth, SettingsTestUsesTheStoredLogin) {
    // The engine is built before the login is stored, so test_email() has to find a login that did
    // not exist at construction.
    smtp_t engine(db.get());
    ASSERT_TRUE(db->storeSMTP(account(), login()));
    QSignalSpy spy(&engine, SIGNAL(onSMTPNotification(QString, int, QStringList)));
    engine.test_email(account());
    // Checked without waiting: test_email() must have emitted its one result before it returns.
    // The second signal argument is the result value.
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.at(0).at(1).toInt(), 0);
    EXPECT_EQ(auth.refreshCount(), 1);
    // 235 is the SMTP reply for successful authentication, so the test also proves that a login
    // took place and not just that no error was reported.
    EXPECT_TRUE(smtp.dialogue().contains("235")) << smtp.dialogue().toStdString();
}

}  // namespace

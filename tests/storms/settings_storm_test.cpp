// 1000 changes of the stored SMTP settings while 100 notifications are
// being sent through the engine: no crash (and, under the sanitizers, no
// leak or race), every notification delivered or logged as failed, and
// the last notification goes out on a client built from the last settings.
#include "classlogs.h"
#include "database_t.h"
#include "loopback_smtp_t.h"
#include "ps_email_notify_t.h"
#include "ps_smtp_notify_t.h"
#include "smtp_client_t.h"
#include "smtp_outbox_t.h"
#include "smtp_t.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>

using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;

namespace {

constexpr int changes = 1000;
constexpr int notifyEvery = 10;  // 100 notifications during the storm

ps_smtp_notify_t settings(loopback_smtp_t const& server, int generation) {
    return ps_smtp_notify_t(QStringLiteral("127.0.0.1"), server.port(),
        QStringLiteral("panel+%1@example.org").arg(generation), QString(), QStringLiteral("TCP"),
        QStringLiteral("NONE"));
}

}  // namespace

TEST(SettingsStorm, ThousandChangesWhileSendingLoseNothingAndEndOnTheLastSettings) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    smtp_outbox_t::setRate(0);  // the storm, not the rate: 100 notifications at once
    loopback_smtp_t servers[2];
    ASSERT_TRUE(servers[0].start());
    ASSERT_TRUE(servers[1].start());

    std::atomic<int> failures{0};
    int const observer = utility::logs::classlogs::getInstance()->addObserver([&](utility::logs::record_t const& r) {
        if (r.level <= 2 && r.file.contains(QLatin1String("platform/smtp_client/"))) ++failures;
    });

    database::database_t db(dir.filePath(QStringLiteral("home.db")));
    ASSERT_TRUE(db.isOpen()) << db.lastError().toStdString();
    ASSERT_TRUE(db.storeSMTP(settings(servers[0], 0)));
    auto* engine = new smtp_engine::smtp_t(&db);

    QList<ps_email_notify_t> const to{ps_email_notify_t(QStringLiteral("ann@example.org"), QStringLiteral("Ann"))};
    int sent = 0;
    for (int i = 1; i <= changes; ++i) {
        ASSERT_TRUE(db.storeSMTP(settings(servers[i % 2], i))) << db.lastError().toStdString();
        if (i % notifyEvery == 0) {
            engine->sendEmails(to, QStringLiteral("storm %1").arg(i), QStringLiteral("<p>change %1</p>").arg(i));
            ++sent;
        }
        QCoreApplication::processEvents();
    }
    // Let every queued change notice and rebuild run, then the final one.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, 0);
    engine->sendEmails(to, QStringLiteral("final"), QStringLiteral("<p>final</p>"));
    ++sent;

    loopback_smtp_t const& last = servers[changes % 2];
    auto arrived = [&] { return servers[0].messages().size() + servers[1].messages().size(); };
    QElapsedTimer t;
    t.start();
    while (arrived() + failures < sent && t.elapsed() < 120000) QTest::qWait(50);
    EXPECT_EQ(arrived() + failures, sent) << "delivered " << arrived() << ", failed " << failures;
    EXPECT_EQ(failures, 0);

    QList<QJsonObject> const finalServer = last.messages();
    ASSERT_FALSE(finalServer.isEmpty());
    bool found = false;
    for (QJsonObject const& m : finalServer) {
        if (m.value(QStringLiteral("mail_from")).toString() == QStringLiteral("panel+%1@example.org").arg(changes)) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << "no message from the last settings' sender on the last settings' server";

    delete engine;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(smtp_client_t::waitForPendingTransfers(30000));
    utility::logs::classlogs::getInstance()->removeObserver(observer);
}

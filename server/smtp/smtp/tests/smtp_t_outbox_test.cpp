// The engine with its outbox: a notification handed to sendEmails outlives
// a server that is down and a restart of the host.

#include "engine_fixture_t.h"
#include "free_port.h"

#include "smtp_outbox_t.h"
#include "smtp_t.h"

#include <QFileInfo>
#include <QJsonArray>

#include <unistd.h>

using database::persistent::objects::ps_email_notify_t;
using smtp_engine::smtp_t;

namespace {

// Opens the outbox at the given path and returns a snapshot, so each call sees the current state
// while the engine works on the same file.
QVector<smtp_outbox_t::entry_t> entriesOf(QString const& file) {
    QVector<smtp_outbox_t::entry_t> all;
    smtp_outbox_t::open(file)->list(&all);
    return all;
}

}  // namespace

class EngineOutbox : public engine_fixture_t {
protected:
    void SetUp() override {
        engine_fixture_t::SetUp();
        // The schedule has to bring a second attempt within the 20 seconds that the restart test
        // waits for it.
        smtp_outbox_t::setRetrySchedule(300, 600, 60000);
        smtp_outbox_t::setRate(0);
    }
    void TearDown() override {
        // The default file is a static setting that would outlive the test. Once it is cleared,
        // the outbox again lies beside the database, under its path plus ".outbox".
        smtp_outbox_t::setDefaultFile(QString());
        engine_fixture_t::TearDown();
    }
    // The engine goes as a host shuts down: released, its client with it.
    static void shutDown(smtp_t* engine) {
        // The order counts: deleting the engine releases its client, the posted deletions then
        // destroy it, and only after that are running transfers waited for. Callers do this before
        // closing the database, to which the engine was given a plain pointer.
        delete engine;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(smtp_client_t::waitForPendingTransfers(30000));
    }
};

TEST_F(EngineOutbox, ANotificationOutlivesAServerThatIsDownAndARestartOfTheHost) {
    int const port = freePort();
    ASSERT_TRUE(db->storeSMTP(database::persistent::objects::ps_smtp_notify_t(QStringLiteral("127.0.0.1"), port,
        QString::fromLatin1(sender), QString(), QStringLiteral("TCP"), QStringLiteral("NONE"))));
    QString const file = dbPath() + QStringLiteral(".outbox");
    auto* engine = new smtp_t(db.get());
    engine->sendEmails({ps_email_notify_t(QStringLiteral("ann@example.org"), QStringLiteral("Ann"))},
        QStringLiteral("Water leak"), QStringLiteral("Cellar"));
    // Retried, and waiting for the next retry: one reading shows both (the
    // entry turns "sending" at each attempt, so two readings could race).
    ASSERT_TRUE(waitFor(
        [&] {
            QVector<smtp_outbox_t::entry_t> const all = entriesOf(file);
            return all.size() == 1 && all[0].attempts >= 2 && all[0].state == QLatin1String("pending");
        },
        20000))
        << "attempts " << entriesOf(file).value(0).attempts << ", " << entriesOf(file).value(0).state.toStdString();
    shutDown(engine);
    db.reset();

    // The host starts again, the server is up.
    loopback_smtp_t up;
    ASSERT_TRUE(up.start({QStringLiteral("--port"), QString::number(port)}));
    db = std::make_unique<database::database_t>(dbPath());
    engine = new smtp_t(db.get());
    ASSERT_TRUE(up.waitForMessages(1));
    ASSERT_TRUE(waitFor([&] { return entriesOf(file)[0].state == QLatin1String("delivered"); }));
    shutDown(engine);
    EXPECT_EQ(up.messages().size(), 1);
    QJsonObject const mail = up.parsed(0);
    EXPECT_EQ(mail.value("headers").toObject().value("Message-ID").toArray().at(0).toString(),
        QStringLiteral("<%1>").arg(QString::fromLatin1(entriesOf(file)[0].messageId)));
    EXPECT_EQ(mail.value("headers").toObject().value("Subject").toArray().at(0).toString(), "Water leak");
}

TEST_F(EngineOutbox, TheHostNamesAnotherFile) {
    QString const named = dir.filePath(QStringLiteral("elsewhere.outbox"));
    smtp_outbox_t::setDefaultFile(named);
    auto* engine = new smtp_t(db.get());
    engine->sendEmails({ps_email_notify_t(QStringLiteral("ann@example.org"), QString())}, QStringLiteral("Door"),
        QStringLiteral("open"));
    ASSERT_TRUE(server.waitForMessages(1));
    ASSERT_TRUE(waitFor([&] { return entriesOf(named).value(0).state == QLatin1String("delivered"); }));
    shutDown(engine);
    EXPECT_FALSE(QFileInfo::exists(dbPath() + QStringLiteral(".outbox")));
}

// Writes from several threads and processes at once lose nothing.
#include "database_fixture_t.h"

#include <QCoreApplication>
#include <QSet>

#include <atomic>
#include <thread>

namespace database_test {
namespace {

// Both threads use the same database_t. Each adds 150 recipients, and a device whenever i is a
// multiple of 3 (0, 3, ... 147), which makes 50. Together that is 300 recipients and 100 devices,
// with one signal for each.
TEST_F(database_fixture_t, TwoThreadsWritingAtOnceLoseNothing) {
    constexpr int kPerThread = 150;
    auto db = open();
    // Atomic because the slots have no receiver object and so run directly on whichever thread is
    // writing.
    std::atomic<int> emailSignals{0}, deviceSignals{0};
    // QSignalSpy is not safe across threads; count directly instead.
    QObject::connect(db->getPersistent()->getNotifier(),
        &database::persistent::ps_notifier_t::onPersistentChangeDatabase, [&](QJsonObject const&) { ++emailSignals; });
    QObject::connect(db->getRealtime()->getNotifier(), &database::realtime::rt_notifier_t::onRealtimeChangeDatabase,
        [&](QJsonObject const&) { ++deviceSignals; });
    std::atomic<int> failures{0};
    auto worker = [&](QString const& name) {
        for (int i = 0; i < kPerThread; ++i) {
            // Thread name and index make each address unique, so a lost write shows later as a
            // missing address.
            if (db->addEmail(QStringLiteral("%1-%2@example.org").arg(name).arg(i), name).isEmpty()) ++failures;
            if (i % 3 == 0 && !db->setMqttDevice(QStringLiteral("%1-%2").arg(name).arg(i), "t", "s")) ++failures;
            // Readers on a writing thread see a consistent table.
            if (db->getPersistent()->getDbs()->getNotify()->getEmails().isEmpty()) ++failures;
        }
    };
    std::thread a(worker, QStringLiteral("a")), b(worker, QStringLiteral("b"));
    // Both threads must have ended before the counters are compared and before db is reset, since
    // the workers use these locals by reference.
    a.join();
    b.join();
    // Release the replaced table objects, as the host's event loop would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(failures.load(), 0) << db->lastError();
    EXPECT_EQ(emailSignals.load(), 2 * kPerThread);
    // The +2 rounds the division up, because i = 0 also adds a device: (150 + 2) / 3 = 50 per
    // thread.
    EXPECT_EQ(deviceSignals.load(), 2 * ((kPerThread + 2) / 3));

    // Takes the database as a parameter so that the same checks run on the live object and on a
    // reopened one.
    auto check = [&](database_t const& d) {
        const auto emails = storedEmails(d);
        EXPECT_EQ(emails.size(), 2 * kPerThread);
        QSet<QString> addresses;
        // The set drops repeats, so its size proves 300 different addresses and not just 300 rows.
        for (auto const& e : emails) addresses.insert(e.getAddress());
        EXPECT_EQ(addresses.size(), 2 * kPerThread);
        EXPECT_TRUE(addresses.contains("a-149@example.org"));
        EXPECT_TRUE(addresses.contains("b-0@example.org"));
        EXPECT_EQ(storedDevices(d).size(), 2 * ((kPerThread + 2) / 3));
    };
    check(*db);
    // Closing first makes the second check read what reached the file, not what this object held
    // in memory.
    db.reset();
    check(*open());
}

// Three writer processes and this one add 40 recipients each at the same time, so 160 must remain.
TEST_F(database_fixture_t, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kEach = 40;
    auto db = open();
    QList<QProcess*> writers;
    for (int i = 0; i < 3; ++i) {
        auto* p = new QProcess;
        // start() does not wait for the process to finish, so the writers run alongside each other
        // and the loop below. The proc0- to proc2- prefixes keep their addresses apart.
        p->start(QStringLiteral(DATABASE_WRITER),
            {file(), "emails", QString::number(kEach), QStringLiteral("proc%1-").arg(i)});
        writers << p;
    }
    int mine = 0;
    for (int i = 0; i < kEach; ++i)
        mine += db->addEmail(QStringLiteral("me-%1@example.org").arg(i), "").isEmpty() ? 0 : 1;
    for (QProcess* p : writers) {
        // Wait before reading the exit code, which is valid only after the process has finished,
        // and before the delete, which would kill a running process.
        EXPECT_TRUE(p->waitForFinished(60000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        delete p;
    }
    EXPECT_EQ(mine, kEach) << db->lastError();
    // Brings in rows that the writers committed after this process's last own add, before the
    // table in memory is counted.
    db->checkExternalChanges();
    EXPECT_EQ(storedEmails(*db).size(), 4 * kEach);
    QSet<QString> keys;
    for (QString const& k : storedEmails(*db).keys()) keys.insert(k);
    EXPECT_EQ(keys.size(), 4 * kEach);
}

}  // namespace
}  // namespace database_test

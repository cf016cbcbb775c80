// Which signal each committed write gives, with which packet, whether this
// process or another one wrote.
#include "database_fixture_t.h"

#include <functional>

namespace database_test {
namespace {

// One row per kind of local write. prepare may be null, which the test checks before calling it;
// write is called as it stands and must return true once its change is stored.
struct local_row_t {
    const char* name;
    std::function<void(database_t&)> prepare;  // before the spies are attached
    std::function<bool(database_t&)> write;
    signal_t signal;
    const char* table;
};

class local_write_signals_t : public database_fixture_t, public ::testing::WithParamInterface<local_row_t> {};

// Each row runs on its own database: prepare, attach the spies, write once, then compare what the
// spies counted.
TEST_P(local_write_signals_t, OneSignalWithTheTableAndLocalOrigin) {
    auto db = open();
    auto const& row = GetParam();
    if (row.prepare) row.prepare(*db);
    // Attaching after prepare keeps the preparation's signals out of the count. In the
    // storeSMTP_same_values_again row, spies attached earlier would see two smtp signals instead
    // of one.
    spies_t spies(*db);
    ASSERT_TRUE(row.write(*db)) << db->lastError();
    // Emitted on the writing thread before the write returns.
    QSignalSpy& expected = spyOf(spies, row.signal);
    // ASSERT stops the test here, because at(0) below needs at least one recorded signal.
    ASSERT_EQ(expected.count(), 1) << signalName(row.signal);
    // With one signal already found on the expected spy, a total of one means that no other spy
    // saw anything.
    EXPECT_EQ(spies.total(), 1);
    const QJsonObject packet = expected.at(0).at(0).toJsonObject();
    // The whole object is compared, so an extra key in the packet fails the test just as a wrong
    // value does.
    EXPECT_EQ(packet, (QJsonObject{{"table", row.table}, {"origin", "local"}}));
}

// The smtp_same_values_again row further down repeats these six values as text arguments for the
// writer process, so change both places together.
const ps_smtp_notify_t kSettings("smtp.example.org", 587, "user", "secret", "STARTTLS", "LOGIN");

// Sets three fields and leaves the others as the type initialises them. Passed as the second
// argument of storeSMTP, it gives clearOAuth something to clear.
database::persistent::objects::ps_oauth_notify_t login() {
    database::persistent::objects::ps_oauth_notify_t o;
    o.tokenUrl = "https://login.example.org/token";
    o.clientId = "panel";
    o.refreshToken = "rt-1";
    return o;
}

// The removals and clearOAuth first create what they take away. removeEmail can name its key
// outright because the first address added to a new database gets 0000000001. Each name becomes
// part of a googletest name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(database, local_write_signals_t,
    ::testing::Values(local_row_t{"storeSMTP", nullptr, [](database_t& db) { return db.storeSMTP(kSettings); },
                          signal_t::smtp, "smtp"},
        local_row_t{"storeSMTP_same_values_again", [](database_t& db) { db.storeSMTP(kSettings); },
            [](database_t& db) { return db.storeSMTP(kSettings); }, signal_t::smtp, "smtp"},
        local_row_t{"storeSMTP_with_an_oauth_login", nullptr,
            [](database_t& db) { return db.storeSMTP(kSettings, login()); }, signal_t::smtp, "smtp"},
        local_row_t{"clearOAuth", [](database_t& db) { db.storeSMTP(kSettings, login()); },
            [](database_t& db) { return db.clearOAuth(); }, signal_t::smtp, "smtp"},
        local_row_t{"addEmail", nullptr, [](database_t& db) { return !db.addEmail("a@example.org", "A").isEmpty(); },
            signal_t::persistent, "emails"},
        local_row_t{"removeEmail", [](database_t& db) { db.addEmail("a@example.org", "A"); },
            [](database_t& db) { return db.removeEmail("0000000001"); }, signal_t::persistent, "emails"},
        local_row_t{"setBrand", nullptr, [](database_t& db) { return db.setBrand(type_brand_t::VARNEK); },
            signal_t::persistent, "brand"},
        local_row_t{"setInstallationDescription", nullptr,
            [](database_t& db) { return db.setInstallationDescription("Flat 3"); }, signal_t::realtime, "installation"},
        local_row_t{"setMqttDevice", nullptr, [](database_t& db) { return db.setMqttDevice("b", "localbroker", "S1"); },
            signal_t::realtime, "devices"},
        local_row_t{"removeMqttDevice", [](database_t& db) { db.setMqttDevice("b", "localbroker", "S1"); },
            [](database_t& db) { return db.removeMqttDevice("b"); }, signal_t::realtime, "devices"}),
    [](auto const& info) { return std::string(info.param.name); });

// The slots read the tables from inside the write call. They see the new values only if the tables
// in memory are replaced before the signal is emitted; the opposite order would leave the old
// values in the variables checked below.
TEST_F(database_fixture_t, TablesShowTheWriteWhenItsSignalArrives) {
    auto db = open();
    ps_smtp_notify_t seenSMTP;
    // Starts at -1 so that a slot that never ran differs from one that found an empty table, which
    // would give 0.
    int seenEmails = -1;
    QString seenDescription;
    auto* persistent = db->getPersistent()->getNotifier();
    QObject::connect(persistent, &database::persistent::ps_notifier_t::onPersistentChangeNotifySMTP,
        [&](QJsonObject const&) { seenSMTP = storedSMTP(*db); });
    QObject::connect(persistent, &database::persistent::ps_notifier_t::onPersistentChangeDatabase,
        [&](QJsonObject const&) { seenEmails = storedEmails(*db).size(); });
    QObject::connect(db->getRealtime()->getNotifier(), &database::realtime::rt_notifier_t::onRealtimeChangeDatabase,
        [&](QJsonObject const&) {
            seenDescription = db->getRealtime()->getDbs()->getInstallation()->getDescription();
        });
    ASSERT_TRUE(db->storeSMTP(kSettings));
    EXPECT_EQ(seenSMTP, kSettings);
    ASSERT_FALSE(db->addEmail("a@example.org", "").isEmpty());
    EXPECT_EQ(seenEmails, 1);
    ASSERT_TRUE(db->setInstallationDescription("Flat 3"));
    EXPECT_EQ(seenDescription, "Flat 3");
}

// Covers writes refused for different reasons: an unknown recipient key, an unknown device key, an
// empty address and a port below the valid range. No spy may count anything, not even for a table
// that was left as it was.
TEST_F(database_fixture_t, FailedWritesSignalNothing) {
    auto db = open();
    spies_t spies(*db);
    EXPECT_FALSE(db->removeEmail("0000000001"));
    EXPECT_FALSE(db->removeMqttDevice("none"));
    EXPECT_TRUE(db->addEmail("", "").isEmpty());
    EXPECT_FALSE(db->storeSMTP(ps_smtp_notify_t("h", -1, "", "", "TCP", "AUTO")));
    EXPECT_EQ(spies.total(), 0);
}

// One row per kind of write by another process. The first of writerArgs selects the operation and
// the rest are its values, numbers included, as text. prepare may be null, but check is called
// without a test and must be set in each row.
struct external_row_t {
    const char* name;
    std::function<void(database_t&)> prepare;
    QStringList writerArgs;
    signal_t signal;
    const char* table;
    std::function<void(database_t&)> check;  // the tables show the other process's write
};

class external_write_signals_t : public database_fixture_t, public ::testing::WithParamInterface<external_row_t> {};

// The write happens in a second process on the same file, so this process learns of it only by
// looking at the file again. That takes a running event loop, which wait() provides.
TEST_P(external_write_signals_t, NoticedByTheTimerWithExternalOrigin) {
    auto db = open();
    auto const& row = GetParam();
    if (row.prepare) row.prepare(*db);
    spies_t spies(*db);
    runWriter(file(), row.writerArgs);
    QSignalSpy& expected = spyOf(spies, row.signal);
    // wait() returns true only for a signal that arrives after it is called. If the notice has
    // already been counted, waiting for another would use up the 3000 ms and fail.
    if (expected.count() == 0) {
        ASSERT_TRUE(expected.wait(3000)) << signalName(row.signal) << " not seen";
    }
    // All notices of one change are sent together.
    EXPECT_EQ(expected.count(), 1);
    EXPECT_EQ(spies.total(), 1);
    EXPECT_EQ(expected.at(0).at(0).toJsonObject(), (QJsonObject{{"table", row.table}, {"origin", "external"}}));
    // Checked after the signal, without another call to the database to refresh it: the notice
    // itself has to come with reloaded tables.
    row.check(*db);
}

INSTANTIATE_TEST_SUITE_P(database, external_write_signals_t,
    ::testing::Values(external_row_t{"smtp", nullptr, {"smtp", "ext.example.org", "465", "ext", "pw", "SSL", "PLAIN"},
                          signal_t::smtp, "smtp",
                          [](database_t& db) {
                              // The helper is called through the class name because these lambdas
                              // are not members of the fixture. The port went out as the text
                              // "465" and must come back as the number 465.
                              EXPECT_EQ(database_fixture_t::storedSMTP(db),
                                  ps_smtp_notify_t("ext.example.org", 465, "ext", "pw", "SSL", "PLAIN"));
                          }},
        external_row_t{"smtp_same_values_again", [](database_t& db) { db.storeSMTP(kSettings); },
            {"smtp", "smtp.example.org", "587", "user", "secret", "STARTTLS", "LOGIN"}, signal_t::smtp, "smtp",
            [](database_t& db) { EXPECT_EQ(database_fixture_t::storedSMTP(db), kSettings); }},
        external_row_t{"email", nullptr, {"email", "ext@example.org", "Ext"}, signal_t::persistent, "emails",
            [](database_t& db) {
                EXPECT_EQ(database_fixture_t::storedEmails(db).value("0000000001"),
                    ps_email_notify_t("ext@example.org", "Ext"));
            }},
        external_row_t{"remove_email", [](database_t& db) { db.addEmail("a@example.org", ""); },
            {"remove-email", "0000000001"}, signal_t::persistent, "emails",
            [](database_t& db) { EXPECT_TRUE(database_fixture_t::storedEmails(db).isEmpty()); }},
        external_row_t{"brand", nullptr, {"brand", "SOLK"}, signal_t::persistent, "brand",
            [](database_t& db) {
                EXPECT_EQ(db.getBrand(), type_brand_t::SOLK);
                // The brand is held in two places, the database object and the process-wide
                // defaults. A change by another process has to reach both.
                EXPECT_EQ(database::persistent::ps_default_t::getInstance()->getBrand(), type_brand_t::SOLK);
            }},
        external_row_t{"installation", nullptr, {"installation", "Ext house"}, signal_t::realtime, "installation",
            [](database_t& db) {
                EXPECT_EQ(db.getRealtime()->getDbs()->getInstallation()->getDescription(), "Ext house");
            }},
        external_row_t{"device", nullptr, {"device", "b", "localbroker", "S9"}, signal_t::realtime, "devices",
            [](database_t& db) {
                EXPECT_EQ(
                    database_fixture_t::storedDevices(db).value("b"), qMakePair(QString("localbroker"), QString("S9")));
            }},
        external_row_t{"remove_device", [](database_t& db) { db.setMqttDevice("b", "t", "s"); }, {"remove-device", "b"},
            signal_t::realtime, "devices",
            [](database_t& db) { EXPECT_TRUE(database_fixture_t::storedDevices(db).isEmpty()); }}),
    [](auto const& info) { return std::string(info.param.name); });

// Two external writes to different tables are followed by one explicit check. It must give one
// signal per changed table, each on its own notifier.
TEST_F(database_fixture_t, CheckExternalChangesSignalsAtOnce) {
    auto db = open();
    spies_t spies(*db);
    runWriter(file(), {"email", "ext@example.org", "Ext"});
    runWriter(file(), {"installation", "Ext house"});
    db->checkExternalChanges();  // no event loop ran: only this call can have noticed
    // Both counts are asserted before at(0) is used on either spy.
    ASSERT_EQ(spies.persistent.count(), 1);
    ASSERT_EQ(spies.realtime.count(), 1);
    EXPECT_EQ(spies.smtp.count(), 0);
    EXPECT_EQ(spies.persistent.at(0).at(0).toJsonObject(), (QJsonObject{{"table", "emails"}, {"origin", "external"}}));
    EXPECT_EQ(
        spies.realtime.at(0).at(0).toJsonObject(), (QJsonObject{{"table", "installation"}, {"origin", "external"}}));
    // The first call must remember what it has reported. Otherwise this one would send both
    // notices again and the total would be 4 instead of 2.
    db->checkExternalChanges();  // nothing new
    EXPECT_EQ(spies.total(), 2);
}

// The other process writes first and nothing looks at the file before setBrand. The local write
// must therefore report the foreign change as well, without marking it as its own.
TEST_F(database_fixture_t, LocalWriteAfterUnseenExternalWriteTellsTheOriginsApart) {
    auto db = open();
    spies_t spies(*db);
    runWriter(file(), {"email", "ext@example.org", "Ext"});
    ASSERT_TRUE(db->setBrand(type_brand_t::VARNEK));
    // The emails and brand tables share the persistent signal, so both packets land on this one
    // spy.
    ASSERT_EQ(spies.persistent.count(), 2);
    QList<QJsonObject> packets{
        spies.persistent.at(0).at(0).toJsonObject(), spies.persistent.at(1).at(0).toJsonObject()};
    // Looks for each packet anywhere in the list, so the order of the two notices is left open.
    EXPECT_TRUE(packets.contains(QJsonObject{{"table", "emails"}, {"origin", "external"}}));
    EXPECT_TRUE(packets.contains(QJsonObject{{"table", "brand"}, {"origin", "local"}}));
    // The foreign recipient is already in memory although checkExternalChanges has not been
    // called: the local write brought it in.
    EXPECT_EQ(storedEmails(*db).size(), 1);
    // The timer has nothing left to report.
    db->checkExternalChanges();
    EXPECT_EQ(spies.total(), 2);
}

// The two processes add in turn. The local add after the writer's must give 3, so the next key has
// to come from the shared file; a counter kept in this process would give 2 a second time.
TEST_F(database_fixture_t, KeysStayUniqueAcrossProcesses) {
    auto db = open();
    EXPECT_EQ(db->addEmail("mine@example.org", ""), "0000000001");
    EXPECT_EQ(runWriter(file(), {"email", "theirs@example.org", ""}), "0000000002");
    EXPECT_EQ(db->addEmail("mine2@example.org", ""), "0000000003");
    EXPECT_EQ(storedEmails(*db).keys(), (QStringList{"0000000001", "0000000002", "0000000003"}));
}

}  // namespace
}  // namespace database_test

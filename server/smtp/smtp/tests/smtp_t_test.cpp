/*
 * Runs the SMTP engine against loopback servers and the fixture's database, and checks what it
 * logs, signals and delivers. sendEmails() emits connect_login_send for the engine's current
 * client and delivery is awaited with waitForMessages(), while test_email() works synchronously on
 * the settings passed in and answers through onSMTPNotification. A change of the stored settings
 * only posts a rebuild of the client, so a test has to call drainPostedEvents() before it looks at
 * the effect, with true when deferred deletions must run too. Log checks compare whole lines in
 * order, so set-up output is dropped with clearLog() first.
 */
#include "engine_fixture_t.h"

#include "smtp_t.h"
#include "template_snmp_email_t.h"

#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>

using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;
using smtp_engine::database_t;
using smtp_engine::smtp_t;

namespace {

// A value that is not an array gives an empty list, because toArray() then returns an empty array.
// A missing header therefore fails the comparison in the test instead of stopping it.
QStringList strings(QJsonValue const& v) {
    QStringList out;
    for (auto const& e : v.toArray()) out << e.toString();
    return out;
}

// Both texts are compared as whole strings, so the run of spaces here and the trailing space in
// the next constant count.
const QString init_line = QStringLiteral("SMTP engine   Call Init smtp");
const QString reload_line = QStringLiteral("Reload smtp configuration ... ");

}  // namespace

// googletest takes the suite name from the fixture class; this empty subclass gives these tests a
// name of their own, apart from the other suites built on the same fixture.
class Engine : public engine_fixture_t {};

TEST_F(Engine, ConstructionLogsOneLineAndBuildsTheClientFromStoredSettings) {
    smtp_t engine(db.get());
    // The braces hold message, level and function name, in that order. Comparing the whole vector
    // also fails on an extra line, so a first init must not log the reload line that a later init
    // adds.
    EXPECT_EQ(logged(), (std::vector<line_t>{{init_line, 6, "init"}}));

    // The log alone does not show that a usable client exists. Sending one message does: it can
    // reach this server with this sender only if the client took both from the stored settings.
    engine.sendEmails({ps_email_notify_t(QStringLiteral("ann@example.org"), QStringLiteral("Ann"))},
        QStringLiteral("Hello"), QStringLiteral("Body"));
    ASSERT_TRUE(server.waitForMessages(1));
    QJsonObject const envelope = server.messages().first();
    EXPECT_EQ(envelope.value("mail_from").toString(), QString::fromLatin1(sender));
    EXPECT_EQ(strings(envelope.value("rcpt_tos")), QStringList{"ann@example.org"});
}

TEST_F(Engine, NotificationGoesToEveryRecipientAsBlindCopyWithTheBrandedBody) {
    smtp_t engine(db.get());
    clearLog();
    QSignalSpy emitted(&engine, SIGNAL(connect_login_send(email_message_t)));
    QList<ps_email_notify_t> const recipients = {
        ps_email_notify_t(QStringLiteral("ann@example.org"), QStringLiteral("Ann Adler")),
        ps_email_notify_t(QStringLiteral("bob@example.org"), QStringLiteral("Bøb Brûlé")),
        ps_email_notify_t(QStringLiteral("cy@example.net"), QString()),
    };
    QString const subject = QStringLiteral("Allarme: porta aperta – garage ✓");
    QString const body = QStringLiteral("The <b>garage</b> door is open.\nSince 10:02.");
    engine.sendEmails(recipients, subject, body);

    EXPECT_EQ(logged(),
        (std::vector<line_t>{
            {"SMTP engine  - Try to send eMail to Ann Adler - ann@example.org;", 4, "sendEmails"},
            {QStringLiteral("SMTP engine  - Try to send eMail to Bøb Brûlé - bob@example.org;"), 4, "sendEmails"},
            {"SMTP engine  - Try to send eMail to  - cy@example.net;", 4, "sendEmails"},
        }));
    // Three recipients give three log lines but one emission: the whole list travels in a single
    // message, not in one message per recipient.
    EXPECT_EQ(emitted.count(), 1);

    ASSERT_TRUE(server.waitForMessages(1));
    // The envelope is where blind recipients must appear, since the headers checked below may not
    // name them. The order is that of the list passed to sendEmails().
    EXPECT_EQ(strings(server.messages().first().value("rcpt_tos")),
        (QStringList{"ann@example.org", "bob@example.org", "cy@example.net"}));
    QJsonObject const mail = server.parsed(0);
    QStringList const names = strings(mail.value("header_names"));
    for (const char* h : {"Cc", "Bcc"}) EXPECT_FALSE(names.contains(QString::fromLatin1(h), Qt::CaseInsensitive)) << h;
    // Blind copies: no header names a recipient.
    QJsonObject const headers = mail.value("headers").toObject();
    // Every value of every header is searched, not just the address headers, so an address that
    // slipped into some other header is found as well.
    for (auto it = headers.begin(); it != headers.end(); ++it)
        for (QString const& value : strings(it.value()))
            for (auto const& r : recipients)
                EXPECT_FALSE(value.contains(r.getAddress())) << it.key().toStdString() << ": " << value.toStdString();
    // The subject contains a dash and a check mark outside ASCII, so equality here shows that it
    // survives header encoding and decoding unchanged.
    EXPECT_EQ(strings(mail.value("headers").toObject().value("Subject")), QStringList{subject});
    smtp_engine::template_snmp_email_t tpl;
    // The expected body is computed with the same template class instead of being written out. A
    // change of the template's layout therefore leaves this test valid; it checks only that the
    // engine passes subject and body through it.
    EXPECT_EQ(mail.value("html").toString(), tpl.getMessage(subject, body));
}

TEST_F(Engine, EmptyRecipientListLogsOneLineAndSendsNothing) {
    smtp_t engine(db.get());
    clearLog();
    QSignalSpy emitted(&engine, SIGNAL(connect_login_send(email_message_t)));
    engine.sendEmails({}, QStringLiteral("S"), QStringLiteral("B"));
    EXPECT_EQ(logged(), (std::vector<line_t>{{"SMTP engine No eMails to send!", 6, "sendEmails"}}));
    // The signal is what hands a message to the client, so zero emissions proves that nothing was
    // sent without having to wait for a server that should stay silent.
    EXPECT_EQ(emitted.count(), 0);
}

TEST_F(Engine, TheSameAddressTwiceIsListedTwice) {
    smtp_t engine(db.get());
    QSignalSpy emitted(&engine, SIGNAL(connect_login_send(email_message_t)));
    engine.sendEmails({ps_email_notify_t("a@example.org", "A"), ps_email_notify_t("a@example.org", "A")}, "S", "B");
    ASSERT_EQ(emitted.count(), 1);
    // The message is read from the recorded signal argument, so the check needs no delivery. It
    // sees the list as the engine built it: two equal entries stay two, both as blind copies, and
    // the direct recipients stay empty.
    auto const message = emitted.first().first().value<email_message_t>();
    ASSERT_EQ(message.getDestinationCCN().size(), 2);
    EXPECT_TRUE(message.getDestinationTO().isEmpty());
    EXPECT_EQ(message.getSubject(), QStringLiteral("S"));
}

// A change of the stored settings, made here or by another process writing
// the same file, rebuilds the client: the next notification goes to the
// new server.
class SettingsChange : public engine_fixture_t, public ::testing::WithParamInterface<bool> {};

// Runs once per origin of the change. The engine is built while the stored settings still name the
// fixture's server, so a message that arrives at the second server can only come from a rebuilt
// client.
TEST_P(SettingsChange, RebuildsTheClientOncePerNoticeAndUsesTheNewServer) {
    bool const otherProcess = GetParam();
    loopback_smtp_t second;
    ASSERT_TRUE(second.start());
    smtp_t engine(db.get());
    clearLog();
    QSignalSpy reinit(&engine, SIGNAL(reinit_smtp_client()));

    if (otherProcess) {
#ifdef DATABASE_WRITER
        QProcess writer;
        writer.start(QStringLiteral(DATABASE_WRITER), {dbPath(), "smtp", "127.0.0.1", QString::number(second.port()),
                                                          QString::fromLatin1(sender), "", "TCP", "NONE"});
        // The writer's exit shows that the settings are in the file, not that this process has
        // noticed them. That is why the reload line is polled for below instead of being expected
        // at once.
        ASSERT_TRUE(writer.waitForFinished(10000));
        ASSERT_EQ(writer.exitCode(), 0);
#else
        GTEST_SKIP() << "database_writer not built";
#endif
    } else {
        ASSERT_TRUE(db->storeSMTP(settingsFor(second)));
    }
    ASSERT_TRUE(waitFor([&] { return count(reload_line) >= 1; }));
    drainPostedEvents();  // the queued rebuild runs, and anything else queued
    // The wait above ends at the first reload line. Counting again after the drain catches a
    // second notice for the same change, which would rebuild the client twice.
    EXPECT_EQ(count(reload_line), 1);
    EXPECT_EQ(reinit.count(), 1);
    EXPECT_EQ(logged().front(), (line_t{reload_line, 4, "onPersistentChangeNotifySMTP"}));

    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "After the change", "B");
    ASSERT_TRUE(second.waitForMessages(1));
    // Checked after the second server has its message, so the old server's silence is not just a
    // matter of looking too early.
    EXPECT_TRUE(server.messages().isEmpty());
}

// The parameter is turned into a readable suffix: false runs as "thisProcess" and true as
// "otherProcess".
INSTANTIATE_TEST_SUITE_P(Origin, SettingsChange, ::testing::Values(false, true),
    [](auto const& info) { return info.param ? "otherProcess" : "thisProcess"; });

// A new recipient arrives through onPersistentChangeDatabase, not through the slot for SMTP
// settings. That slot logs an extra line at level 6 before the reload line, and still asks for
// exactly one rebuild.
TEST_F(Engine, RecipientChangeLogsBothLinesAndRebuilds) {
    smtp_t engine(db.get());
    clearLog();
    QSignalSpy reinit(&engine, SIGNAL(reinit_smtp_client()));
    ASSERT_FALSE(db->addEmail("new@example.org", "New").isEmpty());
    drainPostedEvents();
    EXPECT_EQ(reinit.count(), 1);
    EXPECT_EQ(logged(), (std::vector<line_t>{
                            {"SMTP engine  - Local persistent database updated -", 6, "onPersistentChangeDatabase"},
                            {reload_line, 4, "onPersistentChangeDatabase"},
                        }));
}

// Installation and devices: the change is logged, the client is not rebuilt.
TEST_F(Engine, RealtimeChangeOnlyLogs) {
    smtp_t engine(db.get());
    clearLog();
    QSignalSpy reinit(&engine, SIGNAL(reinit_smtp_client()));
    ASSERT_TRUE(db->setInstallationDescription("Villa"));
    // The two writes give one notice each and the notices are not merged, hence the same line
    // twice in the expected log.
    ASSERT_TRUE(db->setMqttDevice("k1", "localbroker", "SN-1"));
    drainPostedEvents();
    EXPECT_EQ(logged(), (std::vector<line_t>{
                            {"SMTP engine  - Local realtime items updated -", 6, "onRealtimeChangeDatabase"},
                            {"SMTP engine  - Local realtime items updated -", 6, "onRealtimeChangeDatabase"},
                        }));
    EXPECT_EQ(reinit.count(), 0);
}

TEST_F(Engine, RebuildNeverRunsInsideTheChangeSlot) {
    smtp_t engine(db.get());
    QSignalSpy reinit(&engine, SIGNAL(reinit_smtp_client()));
    // Invoke the slot directly: it must only post the rebuild.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        &engine, "onPersistentChangeNotifySMTP", Qt::DirectConnection, Q_ARG(QJsonObject, QJsonObject())));
    // The spy records the emission, not the rebuild. The count is already 1 here although the old
    // client is still in place until the event loop runs.
    EXPECT_EQ(reinit.count(), 1);
    loopback_smtp_t second;
    ASSERT_TRUE(second.start());
    // Settings stored without letting the event loop run: the rebuild that
    // runs later reads what is stored then.
    {
        // With the notifier blocked, this write causes no notice and so no second rebuild. Only
        // the one already posted can pick up the new settings; had it captured them when it was
        // posted, the message below would go to the old server.
        QSignalBlocker quiet(db->getPersistent()->getNotifier());
        ASSERT_TRUE(db->storeSMTP(settingsFor(second)));
    }
    drainPostedEvents();
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    ASSERT_TRUE(second.waitForMessages(1));
}

TEST_F(Engine, LaterInitBindsToTheNewDatabaseAndKeepsAClient) {
    loopback_smtp_t second;
    ASSERT_TRUE(second.start());
    database::database_t other(dir.filePath("other.db"));
    ASSERT_TRUE(other.isOpen());
    ASSERT_TRUE(other.storeSMTP(settingsFor(second)));

    smtp_t engine(db.get());
    clearLog();
    // Through the meta-object, queued, as a host does.
    ASSERT_TRUE(QMetaObject::invokeMethod(&engine, "init", Qt::QueuedConnection, Q_ARG(database_t*, &other)));
    // The call is queued, so nothing has happened yet when invokeMethod() returns. The second line
    // is the reload line that an init logs when it replaces an earlier one.
    ASSERT_TRUE(waitFor([&] { return logged().size() >= 2; }));
    EXPECT_EQ(logged(), (std::vector<line_t>{{init_line, 6, "init"}, {"SMTP engine Reload smtp ...", 4, "init"}}));
    // A queued call copies its arguments, which requires the pointer type to be known to Qt's
    // meta-type system by name. This checks the fully qualified spelling next to the short one
    // used in Q_ARG above.
    EXPECT_NE(QMetaType::type("database::database_t*"), QMetaType::UnknownType);

    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    ASSERT_TRUE(second.waitForMessages(1));

    clearLog();
    QSignalSpy reinit(&engine, SIGNAL(reinit_smtp_client()));
    ASSERT_TRUE(db->storeSMTP(settingsFor(server)));  // the old database no longer reaches the engine
    drainPostedEvents();
    EXPECT_EQ(count(reload_line), 0);
    EXPECT_EQ(reinit.count(), 0);
    // The counterpart of the check before: the same write to the new database does produce one
    // reload line and one rebuild, so the zeros above mean a dropped connection and not a notifier
    // that stays silent.
    ASSERT_TRUE(other.storeSMTP(settingsFor(server)));
    drainPostedEvents();
    EXPECT_EQ(count(reload_line), 1);
    EXPECT_EQ(reinit.count(), 1);
}

// Sees every SMTP client that receives an event on this thread (each one
// released gets its deferred deletion) and counts those destroyed.
class client_counter_t : public QObject {
public:
    // A filter on the application object sees events before their receivers do. The deferred
    // deletion of a client thus passes through eventFilter() while the object is still whole and
    // can be cast and connected to.
    client_counter_t() { QCoreApplication::instance()->installEventFilter(this); }
    ~client_counter_t() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* client = qobject_cast<smtp_client_t*>(watched);
        // A client can receive many events; connecting only at the first one keeps its destruction
        // from being counted more than once.
        if (client && !seen.contains(client)) {
            seen.insert(client);
            // The signal is named through QObject because the counter of the same name in this
            // class hides it. Passing this as context drops the connection if the counter goes
            // first.
            connect(client, &QObject::destroyed, this, [this] { ++destroyed; });
        }
        return QObject::eventFilter(watched, event);
    }
    QSet<QObject*> seen;
    int destroyed = 0;
};

// Every rebuild releases the client it replaces, the engine's destruction
// the last one: 1 + 50 clients made, 51 destroyed, one connected meanwhile.
TEST_F(Engine, ManyRebuildsThenDestructionLeaveNoClientBehind) {
    // Must exist before the engine, so that no client can receive events unseen.
    client_counter_t counter;
    auto engine = std::make_unique<smtp_t>(db.get());
    QSignalSpy reinit(engine.get(), SIGNAL(reinit_smtp_client()));
    // Each emission only posts a rebuild, so all 50 are waiting when the loop ends. The drain then
    // runs them and, because of true, also the deletions of the replaced clients: 51 made, 50
    // gone, one left.
    for (int i = 0; i < 50; ++i) emit engine->reinit_smtp_client();
    drainPostedEvents(true);
    EXPECT_EQ(reinit.count(), 50);
    EXPECT_EQ(counter.destroyed, 50) << "the 50 replaced clients are gone";
    engine->sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    drainPostedEvents();
    // Waits until the transfers are over, so that a copy sent by a client still connected by
    // mistake would already be in the server's list and make the count below 2.
    ASSERT_TRUE(smtp_client_t::waitForPendingTransfers(30000));
    EXPECT_EQ(server.messages().size(), 1) << "one client sends";
    engine.reset();
    drainPostedEvents(true);
    EXPECT_EQ(counter.destroyed, 51);
}

// A null database later detaches the engine: the two lines of a later
// init, its client released, no change notice taken any more, every call
// still safe; a database given afterwards makes it a working engine again.
TEST_F(Engine, LaterNullInitDetachesAndReleasesTheClient) {
    // Declared before the engine, and therefore destroyed after it, so the filter stays in place
    // for the engine's whole life.
    client_counter_t counter;
    smtp_t engine(db.get());
    drainPostedEvents(true);
    clearLog();
    QSignalSpy reinit(&engine, SIGNAL(reinit_smtp_client()));
    ASSERT_TRUE(QMetaObject::invokeMethod(&engine, "init", Qt::DirectConnection, Q_ARG(database_t*, nullptr)));
    EXPECT_EQ(logged(), (std::vector<line_t>{{init_line, 6, "init"}, {"SMTP engine Reload smtp ...", 4, "init"}}));
    drainPostedEvents(true);
    EXPECT_EQ(counter.destroyed, 1) << "the client is released";

    loopback_smtp_t second;
    ASSERT_TRUE(second.start());
    // This write has two uses. It shows that the detached engine ignores the notice, and it leaves
    // the second server in the database, which is why the message after the last init is expected
    // there.
    ASSERT_TRUE(db->storeSMTP(settingsFor(second)));
    drainPostedEvents(true);
    EXPECT_EQ(reinit.count(), 0) << "the change notices are disconnected";
    QSignalSpy emitted(&engine, SIGNAL(connect_login_send(email_message_t)));
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    EXPECT_EQ(emitted.count(), 0);
    EXPECT_EQ(engine.getServerDescription(), QString());
    QSignalSpy tested(&engine, SIGNAL(onSMTPNotification(QString, int, QStringList)));
    engine.test_email(settingsFor(second));
    // Even without a database the caller of a test gets its one answer, before test_email()
    // returns. InternalError tells it apart from a failure reported by a server.
    ASSERT_EQ(tested.count(), 1);
    EXPECT_EQ(tested.at(0).at(1).toInt(), int(smtp_client_t::InternalError));
    drainPostedEvents(true);
    EXPECT_TRUE(second.dialogue().isEmpty()) << "nothing reached the server";

    ASSERT_TRUE(QMetaObject::invokeMethod(&engine, "init", Qt::DirectConnection, Q_ARG(database_t*, db.get())));
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    ASSERT_TRUE(second.waitForMessages(1));
}

// Without a database the engine sends nothing and every call is safe.
TEST_F(Engine, NullDatabaseAtConstructionSendsNothingAndNeverCrashes) {
    smtp_t engine(nullptr);
    EXPECT_EQ(logged(), (std::vector<line_t>{{init_line, 6, "init"}})) << "init is called as with a database";
    clearLog();
    QSignalSpy emitted(&engine, SIGNAL(connect_login_send(email_message_t)));
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    EXPECT_EQ(emitted.count(), 0);
    EXPECT_EQ(logged(), (std::vector<line_t>{{"SMTP engine no database: notification not sent", 2, "sendEmails"}}));
    EXPECT_EQ(engine.getServerDescription(), QString());
    QSignalSpy tested(&engine, SIGNAL(onSMTPNotification(QString, int, QStringList)));
    engine.test_email(settingsFor(server));
    ASSERT_EQ(tested.count(), 1);
    EXPECT_EQ(tested.at(0).at(0).toString(), "SMTP test");
    EXPECT_EQ(tested.at(0).at(1).toInt(), int(smtp_client_t::InternalError));
    // Both ways to ask for a rebuild are tried, the signal itself and the slot that posts it. Each
    // must cope with the null database once the drain runs what was posted.
    emit engine.reinit_smtp_client();
    ASSERT_TRUE(QMetaObject::invokeMethod(
        &engine, "onPersistentChangeNotifySMTP", Qt::DirectConnection, Q_ARG(QJsonObject, QJsonObject())));
    drainPostedEvents(true);
    EXPECT_EQ(emitted.count(), 0);
    EXPECT_TRUE(server.dialogue().isEmpty()) << "nothing reached the server";

    // A database given later makes it a working engine.
    ASSERT_TRUE(QMetaObject::invokeMethod(&engine, "init", Qt::DirectConnection, Q_ARG(database_t*, db.get())));
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    ASSERT_TRUE(server.waitForMessages(1));
}

// The client released by a later init() gets nothing: with the events
// delivered before its deletion runs, one notification still reaches only
// the new server.
TEST_F(Engine, LaterInitDisconnectsTheReleasedClient) {
    loopback_smtp_t second;
    ASSERT_TRUE(second.start());
    database::database_t other(dir.filePath("other.db"));
    ASSERT_TRUE(other.isOpen());
    ASSERT_TRUE(other.storeSMTP(settingsFor(second)));
    smtp_t engine(db.get());
    engine.init(&other);
    // If the replaced client were still connected to connect_login_send, this single emission
    // would reach both clients and each would send the message to its own server.
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    drainPostedEvents();  // not the deferred deletion: the released client is still there
    ASSERT_TRUE(smtp_client_t::waitForPendingTransfers(30000));
    EXPECT_EQ(second.messages().size(), 1);
    EXPECT_TRUE(server.messages().isEmpty()) << "the released client sent it too";
    // Runs the deletion held back until now; a null receiver means the deferred deletions of all
    // objects on this thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---------------------------------------------------------------- SMTP test

class SmtpTest : public engine_fixture_t {
protected:
    // The spy has to exist before the call, since the signal arrives during it. Each entry of the
    // result holds title, result code and a string list, in that order; code 0 is success. The
    // entries are copied out because the spy ends with this function.
    std::vector<QVariantList> runTest(smtp_t& engine, ps_smtp_notify_t const& settings) {
        QSignalSpy spy(&engine, SIGNAL(onSMTPNotification(QString, int, QStringList)));
        engine.test_email(settings);
        std::vector<QVariantList> out;
        for (auto const& args : spy) out.push_back(args);
        return out;
    }
};

TEST_F(SmtpTest, WithStoredRecipientsSendsOneTestEmailToAllAsDirectRecipients) {
    ASSERT_FALSE(db->addEmail("ann@example.org", "Ann").isEmpty());
    ASSERT_FALSE(db->addEmail("bob@example.org", "Bob").isEmpty());
    ASSERT_TRUE(db->setInstallationDescription("Villa Rosa"));
    smtp_t engine(db.get());
    // Drained before the log is cleared, so that nothing still queued from the set-up can add a
    // line to the exact comparison below.
    drainPostedEvents();
    clearLog();

    auto const signals_ = runTest(engine, settingsFor(server));
    EXPECT_EQ(
        logged(), (std::vector<line_t>{
                      {"[SMTP engine ] - Try to send eMail to Ann - ann@example.org;", 4, "test_email"},
                      {"[SMTP engine ] - Try to send eMail to Bob - bob@example.org;", 4, "test_email"},
                      {"[SMTP engine ] Test email destination: ann@example.org;bob@example.org;", 4, "test_email"},
                  }));
    ASSERT_EQ(signals_.size(), 1u);
    EXPECT_EQ(signals_[0][0].toString(), QStringLiteral("SMTP test"));
    EXPECT_EQ(signals_[0][1].toInt(), 0);
    EXPECT_TRUE(signals_[0][2].toStringList().isEmpty());

    ASSERT_EQ(server.messages().size(), 1);  // the test is synchronous
    QJsonObject const mail = server.parsed(0);
    QJsonObject const headers = mail.value("headers").toObject();
    EXPECT_EQ(
        strings(headers.value("Subject")), QStringList{"This is a test to send email from your server Villa Rosa"});
    QString const to = strings(headers.value("To")).join(",");
    // Unlike a notification, a test names its recipients openly in the To header. Only containment
    // is checked, so the order and the way names are written around the addresses are left open.
    EXPECT_TRUE(to.contains("ann@example.org") && to.contains("bob@example.org")) << to.toStdString();
    smtp_engine::template_snmp_email_t tpl;
    // The installation's description goes into the subject only: with "Villa Rosa" stored, the
    // subject ends in it, while the title inside the body stops at "your server " with its
    // trailing space.
    EXPECT_EQ(mail.value("html").toString(), tpl.getMessage("This is a test to send email from your server ", "Test"));
}

TEST_F(SmtpTest, SomeRecipientsRefusedSignalsTheValueAndLogsNoWarningOfItsOwn) {
    loopback_smtp_t picky;
    // The server is told to refuse Bob at the RCPT step with 550, a permanent refusal in SMTP, and
    // to accept Ann. One transfer thus ends both delivered and partly rejected.
    ASSERT_TRUE(picky.start({"--reply", "RCPT:bob@example.org=550"}));
    ASSERT_FALSE(db->addEmail("ann@example.org", "Ann").isEmpty());
    ASSERT_FALSE(db->addEmail("bob@example.org", "Bob").isEmpty());
    smtp_t engine(db.get());
    drainPostedEvents();
    clearLog();

    auto const signals_ = runTest(engine, settingsFor(picky));
    ASSERT_EQ(signals_.size(), 1u);
    EXPECT_EQ(signals_[0][1].toInt(), int(smtp_client_t::SomeRecipientsRejected));
    ASSERT_EQ(picky.messages().size(), 1);  // sent to Ann
    // The outcome is the signal's value (and a host's submission report):
    // the engine logs only its own lines of a test.
    EXPECT_EQ(
        logged(), (std::vector<line_t>{
                      {"[SMTP engine ] - Try to send eMail to Ann - ann@example.org;", 4, "test_email"},
                      {"[SMTP engine ] - Try to send eMail to Bob - bob@example.org;", 4, "test_email"},
                      {"[SMTP engine ] Test email destination: ann@example.org;bob@example.org;", 4, "test_email"},
                  }));
}

TEST_F(SmtpTest, WithoutRecipientsTestsConnectionAndLoginOnly) {
    smtp_t engine(db.get());
    clearLog();
    auto const signals_ = runTest(engine, settingsFor(server));
    EXPECT_EQ(logged(), (std::vector<line_t>{{"[SMTP engine ] Test email destination NOT configred, testing only for "
                                              "connection and login",
                            3, "test_email"}}));
    ASSERT_EQ(signals_.size(), 1u);
    EXPECT_EQ(signals_[0][1].toInt(), 0);
    EXPECT_TRUE(server.messages().isEmpty());
    // An empty message list would also fit a session that began a mail and gave it up. The absence
    // of MAIL FROM shows that none was begun.
    EXPECT_FALSE(server.dialogue().contains("MAIL FROM", Qt::CaseInsensitive));
}

TEST_F(SmtpTest, FailingLoginLogsTheErrorAndStillSignals) {
    loopback_smtp_t guarded;
    ASSERT_TRUE(guarded.start({"--user", "panel", "--password", "right-secret", "--auth-required"}));
    smtp_t engine(db.get());
    clearLog();
    auto const signals_ = runTest(engine, settingsFor(guarded, "panel", "wrong-secret", "PLAIN"));
    ASSERT_EQ(signals_.size(), 1u);
    int const code = signals_[0][1].toInt();
    EXPECT_NE(code, 0);
    auto const lines_ = logged();
    // No recipients are stored, so the first line is the notice about testing connection and login
    // only, and the error follows as the second. The code in its brackets must be the one the
    // signal carried.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1].level, 2);
    EXPECT_EQ(lines_[1].function, QStringLiteral("test_email"));
    EXPECT_TRUE(lines_[1].message.startsWith(QStringLiteral("[SMTP engine ] SMTP test error:  [%1]").arg(code)))
        << lines_[1].message.toStdString();
    for (auto const& l : lines_) EXPECT_FALSE(l.message.contains("wrong-secret"));
}

TEST_F(SmtpTest, TestsTheSettingsGivenAndLeavesTheEngineClientAlone) {
    loopback_smtp_t tested;
    ASSERT_TRUE(tested.start());
    ASSERT_FALSE(db->addEmail("ann@example.org", "Ann").isEmpty());
    smtp_t engine(db.get());
    drainPostedEvents();
    runTest(engine, settingsFor(tested));
    EXPECT_EQ(tested.messages().size(), 1);
    // Bob's message goes through the engine's own client, which must still use the stored server.
    // A test that replaced that client's settings would raise the count on the tested server to 2.
    engine.sendEmails({ps_email_notify_t("bob@example.org", "Bob")}, "S", "B");
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(tested.messages().size(), 1);
}

// ------------------------------------------------------ server description

struct description_row {
    // Becomes the suffix of the test name, so it must be unique among the rows and consist of
    // characters googletest accepts there, such as letters and digits.
    const char* name;
    const char* description;
    std::vector<std::array<const char*, 3>> devices;  // key, type, serial
    const char* expected;
};

// googletest finds this by argument-dependent lookup and uses it to show the row; without it a
// failure would print the struct as raw bytes.
void PrintTo(description_row const& row, std::ostream* os) { *os << row.name; }

class ServerDescription : public engine_fixture_t, public ::testing::WithParamInterface<description_row> {};

TEST_P(ServerDescription, FollowsDescriptionThenFirstLocalBroker) {
    auto const row = GetParam();
    ASSERT_TRUE(db->setInstallationDescription(QString::fromUtf8(row.description)));
    // Devices are stored in the order of the row, which need not be the order of their keys. The
    // row "smallerKeyWins" relies on this.
    for (auto const& d : row.devices) ASSERT_TRUE(db->setMqttDevice(d[0], d[1], d[2]));
    smtp_t engine(db.get());
    EXPECT_EQ(engine.getServerDescription(), QString::fromUtf8(row.expected));
}

// Each row rules out a wrong choice. "description" has a broker too, so the text must win over S1.
// "smallerKeyWins" stores k2 before k1, so taking the first one stored would give SER-2. In
// "letterCaseCounts" key a comes first, so ignoring case would give X instead of Y. The last two
// have neither text nor broker and give an empty string.
INSTANTIATE_TEST_SUITE_P(Rows, ServerDescription,
    ::testing::Values(description_row{"description", "Villa Rosa", {{"a", "localbroker", "S1"}}, "Villa Rosa"},
        description_row{
            "smallerKeyWins", "", {{"k2", "localbroker", "SER-2"}, {"k1", "localbroker", "SER-1"}}, "SER-1"},
        description_row{"letterCaseCounts", "", {{"a", "LocalBroker", "X"}, {"b", "localbroker", "Y"}}, "Y"},
        description_row{"noBroker", "", {{"a", "sensor", "X"}}, ""}, description_row{"nothing", "", {}, ""}),
    [](auto const& info) { return std::string(info.param.name); });

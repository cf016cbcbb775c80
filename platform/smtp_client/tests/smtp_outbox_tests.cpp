// The outbox end to end: a client with an outbox file against the loopback
// receiver (tests/smtp_server.py) with scripted faults; what arrived is read
// with Python's email package. Short schedules (a fraction of a second)
// stand for the real ones.

#include "free_port.h"
#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_outbox_t.h"
#include "smtp_peer_t.h"
#include "test_sender_t.h"

#include "classlogs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sched.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace {

// This is a full address, so it can serve as sender when neither the notification nor the client
// names one. Tests that need the sender to be missing set the user to "robot" instead.
const QString kUser = QStringLiteral("robot@example.org");
const QString kPassword = QStringLiteral("s3cr3t-Pa55");

// Recipients go in as blind copies without display names, and the subject is repeated in the body.
// An empty list is allowed and yields a message without recipients, which the refusal tests rely
// on.
email_message_t notification(QString const& subject, QStringList const& to = {QStringLiteral("one@example.org")}) {
    email_message_t m;
    m.setSubject(subject);
    m.setSender(email_address_t(QStringLiteral("alarm@example.org"), QStringLiteral("Alarm")));
    QList<email_address_t> ccn;
    for (QString const& a : to) ccn << email_address_t(a, QString());
    m.setDestinationCCN(ccn);
    m.setBody(QStringLiteral("<html><body><p>%1</p></body></html>").arg(subject));
    return m;
}

// The receiver gets the same credentials that client() sets by default, so a login fails only when
// a test passes another password. The list is a fresh copy, and callers append further options to
// it.
QStringList authArgs() { return {QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword}; }

// Each test emits through engine, the newest client takes the call from the event loop, and the
// results come back through two observers into reports and records. Tests then compare those with
// the stored entries and with what the receiver got. The observers may run on the outbox's
// threads, so both vectors are touched only under mutex.
class outbox_fixture_t : public ::testing::Test {
protected:
    // A new directory for each test means no entry of one test is found, and retried, by the next.
    QTemporaryDir dir;
    test_sender_t engine;
    std::mutex mutex;
    std::vector<smtp_delivery_report_t> reports;
    std::vector<utility::logs::record_t> records;
    int observer = 0;
    int logObserver = 0;

    // The schedule and rate are static settings that outlive a test, so they are put back here
    // each time. This undoes, for example, the rate of 600 that the burst test leaves behind.
    void SetUp() override {
        // In milliseconds: the second value caps the gap between attempts and the third is the
        // lifetime. At 60 s it is longer than waitFor's default 20 s, so no entry expires while a
        // test still waits for its delivery.
        smtp_outbox_t::setRetrySchedule(200, 800, 60000);
        smtp_outbox_t::setRate(0);
        // The callback keeps a pointer to the fixture, so it has to be removed before the fixture
        // goes; TearDown does that with the number returned here.
        observer = smtp_delivery_monitor_t::addReportObserver([this](smtp_delivery_report_t const& r) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(r);
        });
        logObserver = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        });
    }
    // The order matters: clients go first so nothing new is handed over, running transfers are
    // waited for, and only then are the observers removed. A late report thus still finds the
    // mutex and vectors alive.
    void TearDown() override {
        clients.clear();
        // Objects released with deleteLater() are destroyed by an event loop, and none runs at
        // this point, so their deletion is forced here for all objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // An EXPECT rather than an ASSERT: a timeout must not return early, or the observers below
        // would stay registered with a pointer to a destroyed fixture.
        EXPECT_TRUE(smtp_client_t::waitForPendingTransfers(60000));
        smtp_delivery_monitor_t::removeReportObserver(observer);
        utility::logs::classlogs::getInstance()->removeObserver(logObserver);
    }

    QString outboxFile() const { return dir.filePath(QStringLiteral("notify.db.outbox")); }

    // Owns every client made, replaced ones included, until TearDown or a test clears it. Pointers
    // returned by client() are valid just as long.
    std::vector<std::unique_ptr<smtp_client_t>> clients;
    // A client of the receiver on port with an outbox (the last one made is
    // the one the engine emits to).
    smtp_client_t* client(int port, QString const& auth = QStringLiteral("NONE"), QString const& password = kPassword,
        QString const& file = QString(), std::function<void(smtp_client_t*)> const& configure = nullptr) {
        auto c = std::make_unique<smtp_client_t>(
            QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QStringLiteral("client.example.org"));
        c->setUser(kUser);
        c->setPassword(password);
        c->setAuthMethod(auth);
        c->setTimeouts(3, 3, 10);
        // Runs after the defaults so that it can override them, such as the user or sender, and
        // before the outbox is set.
        if (configure) configure(c.get());
        c->setOutbox(file.isEmpty() ? outboxFile() : file);  // last, as the engine does
        // Without this both the old and the new client would take the next emit, and one
        // notification would be handed over twice. Only the last client can still be connected,
        // since earlier ones were cut off when they were replaced.
        if (!clients.empty()) QObject::disconnect(&engine, nullptr, clients.back().get(), nullptr);
        // Queued, so emit returns at once and the slot runs only when the event loop does; a test
        // has to go through waitFor, or send the posted events itself, before anything happens.
        QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), c.get(),
            SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
        clients.push_back(std::move(c));
        return clients.back().get();
    }

    // Polls about every 20 ms with qWait, which also runs the event loop and so the queued
    // hand-overs. The predicate is evaluated once more at the end, so a condition met during the
    // last wait still counts. Never call it while holding mutex: the observers and most predicates
    // need that lock.
    template <typename P> bool waitFor(P predicate, int timeoutMs = 20000) {
        QElapsedTimer t;
        t.start();
        while (!predicate() && t.elapsed() < timeoutMs) QTest::qWait(20);
        return predicate();
    }
    // Returns a copy, so callers can walk it while further reports arrive. The mutex is not
    // recursive, so this and handOvers() must not be called with it held.
    std::vector<smtp_delivery_report_t> reported() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    // Keeps the order of arrival, which is why tests can index the result by notification. Refused
    // notifications are in it too, with an outboxId of 0.
    std::vector<smtp_delivery_report_t> handOvers() {
        std::vector<smtp_delivery_report_t> out;
        for (auto const& r : reported())
            if (r.handOver) out.push_back(r);
        return out;
    }
    // Level-2 records of the outbox and the client.
    QStringList errors() {
        // The same mutex guards the log records. The filter looks only at the level, so tests that
        // count notices narrow the result further by a phrase such as the subject.
        std::lock_guard<std::mutex> lock(mutex);
        QStringList out;
        for (auto const& r : records)
            if (r.level == 2) out << r.message;
        return out;
    }
    // Reads the stored entries afresh at each call, so it can be used in a waitFor predicate. The
    // result may be empty; calling front() on it needs a prior check that something was kept.
    std::vector<smtp_outbox_t::entry_t> entries() {
        QVector<smtp_outbox_t::entry_t> all;
        smtp_outbox_t::open(outboxFile())->list(&all);
        return std::vector<smtp_outbox_t::entry_t>(all.begin(), all.end());
    }
    // An index past the end gives a null string, which equals no state name. A predicate can
    // therefore ask for the state before the entry exists and simply be asked again.
    QString stateOf(int i) {
        auto const all = entries();
        return i < int(all.size()) ? all[i].state : QString();
    }
    // Messages are counted from 1. A header can occur several times and the first value is taken;
    // a missing header gives an empty string, because at(0) on an empty JSON array is an undefined
    // value.
    static QString header(smtp_peer_t const& peer, int n, char const* name) {
        return peer.parsed(n)["headers"].toObject()[QLatin1String(name)].toArray().at(0).toString();
    }
    // Takes the recipients from the SMTP envelope, not from the message headers: they show whom
    // this one transfer was for, while the headers are the same in each transfer of a message.
    static QStringList rcptTos(smtp_peer_t const& peer, int n) {
        QStringList out;
        for (auto const& v : peer.envelope(n)["rcpt_tos"].toArray()) out << v.toString();
        return out;
    }
};

// --- faults that pass ----------------------------------------------------------------

TEST_F(outbox_fixture_t, server_down_at_send_and_up_later_gets_it_once) {
    // Nothing listens on this port at first, so connecting fails. The receiver is started on the
    // same number further down, which is how the server comes up without any change to the client.
    int const port = freePort();
    smtp_client_t* c = client(port);
    QSignalSpy delivered(c, &smtp_client_t::delivered);
    // Opened after the client was made with the same file: the test relies on open() giving the
    // object that client uses, since the changes checked below are those of the client's
    // notification.
    QSignalSpy changes(smtp_outbox_t::open(outboxFile()).get(), &smtp_outbox_t::changed);
    emit engine.connect_login_send(notification(QStringLiteral("Water leak")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    smtp_delivery_report_t const first = handOvers().front();
    EXPECT_EQ(first.errorValue, smtp_client_t::ConnectFailed);
    EXPECT_EQ(first.state, "pending");
    EXPECT_GT(first.outboxId, 0);
    // Waits for a second failed attempt before the receiver starts; otherwise the first retry
    // might already succeed and no retry during the outage would be shown.
    ASSERT_TRUE(waitFor([&] { return entries().front().attempts >= 2; })) << "retried while down";

    smtp_peer_t peer({QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(waitFor([&] { return stateOf(0) == "delivered"; }));
    EXPECT_EQ(peer.messageCount(), 1);
    EXPECT_EQ(header(peer, 1, "Subject"), "Water leak");
    auto const e = entries().front();
    EXPECT_EQ(e.recipients.at(0).state, "delivered");
    EXPECT_EQ(e.recipients.at(0).code, 250);
    EXPECT_FALSE(e.nextAttempt.isValid());
    // The stored id has no angle brackets, while the header carries them.
    EXPECT_EQ(QStringLiteral("<%1>").arg(QString::fromLatin1(e.messageId)), header(peer, 1, "Message-ID"));
    // The client reports the first attempt only; the outbox every change.
    ASSERT_TRUE(waitFor([&] { return !changes.isEmpty() && changes.last().at(1).toString() == "delivered"; }));
    // The signal fires for the outcome of the first attempt, even a failed one. Its argument 1 is
    // the error value, so it says ConnectFailed although the message arrived later.
    ASSERT_EQ(delivered.count(), 1);
    EXPECT_EQ(delivered.at(0).at(1).toInt(), smtp_client_t::ConnectFailed);
    QStringList states;
    for (auto const& change : changes) states << change.at(1).toString();
    // The shortest path with one failed attempt has five states: pending, sending, pending,
    // sending, delivered. Each further failure adds a sending and a pending, and their number
    // depends on timing, so only the start, the end and a single "delivered" are checked.
    ASSERT_GE(states.size(), 5) << states.join(' ').toStdString();
    EXPECT_EQ(states.mid(0, 3), (QStringList{"pending", "sending", "pending"})) << states.join(' ').toStdString();
    EXPECT_EQ(states.last(), "delivered");
    EXPECT_EQ(states.count("delivered"), 1);
}

// No sender yet: kept with its parts, composed once a sender exists, with
// the time it was accepted and the Message-ID made then.
TEST_F(outbox_fixture_t, a_notification_without_sender_is_held_then_composed_as_accepted) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    // Each call builds another client on the same outbox file and replaces the one before it. The
    // user is no address, so the sender argument alone decides whether a sender exists.
    auto make = [&](QString const& sender) {
        client(peer.port(), QStringLiteral("NONE"), kPassword, QString(), [&](smtp_client_t* c) {
            c->setUser(QStringLiteral("robot"));
            c->setSender(sender);
        });
    };
    make(QString());
    email_message_t m = notification(QStringLiteral("Heating off"));
    // Clears the sender that notification() fills in; otherwise the message would have its own and
    // never be held.
    m.setSender(email_address_t());
    emit engine.connect_login_send(m);
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    EXPECT_EQ(handOvers().front().errorValue, smtp_client_t::MissingSender);
    EXPECT_EQ(handOvers().front().state, "held");
    // The id is taken while the entry is held and compared after delivery, which shows that
    // composing later does not make a new one.
    auto const held = entries().front();
    EXPECT_FALSE(held.messageId.isEmpty());
    EXPECT_TRUE(peer.dialogue().isEmpty());

    // The Date header has whole seconds only, so the wait must exceed one second to cross a
    // boundary: accepted at 10.95 s and sent at 12.05 s or later gives 10 against 12, whatever the
    // fraction.
    QTest::qWait(1100);  // the Date must be the accepted time, not the time of sending
    make(QStringLiteral("panel@example.org"));
    ASSERT_TRUE(waitFor([&] { return stateOf(0) == "delivered"; }));
    ASSERT_EQ(peer.messageCount(), 1);
    EXPECT_EQ(peer.envelope(1)["mail_from"].toString(), "panel@example.org");
    EXPECT_TRUE(header(peer, 1, "From").contains("panel@example.org"));
    EXPECT_EQ(header(peer, 1, "Message-ID"), QStringLiteral("<%1>").arg(QString::fromLatin1(held.messageId)));
    QDateTime const date = QDateTime::fromString(header(peer, 1, "Date"), Qt::RFC2822Date);
    // Compared in seconds because acceptedAt may carry milliseconds, which the header cannot.
    EXPECT_EQ(date.toSecsSinceEpoch(), held.acceptedAt.toSecsSinceEpoch()) << header(peer, 1, "Date").toStdString();
}

// One scripted fault for each row. The name becomes part of the test's name, so it must be unique
// and consist of letters, digits and underscores.
struct transient_row_t {
    char const* name;
    QStringList serverArgs;
    char const* auth;
    int firstError;  // the first attempt's error value
};

// GoogleTest finds this by argument type and prints the row's name in its messages; without it the
// row would be shown as raw bytes.
void PrintTo(transient_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_outbox_transient : public outbox_fixture_t, public ::testing::WithParamInterface<transient_row_t> {};

// A fault that lasts one attempt: retried, delivered exactly once, the same
// message on the wire.
TEST_P(smtp_outbox_transient, is_retried_and_delivered_once) {
    transient_row_t const& r = GetParam();
    smtp_peer_t peer(r.serverArgs);
    ASSERT_TRUE(peer.started());
    client(peer.port(), QString::fromLatin1(r.auth));
    emit engine.connect_login_send(notification(QStringLiteral("Boiler pressure low")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    EXPECT_EQ(handOvers().front().errorValue, r.firstError) << handOvers().front().errorMessage.toStdString();
    EXPECT_EQ(handOvers().front().state, "pending");
    ASSERT_TRUE(waitFor([&] { return stateOf(0) == "delivered"; })) << stateOf(0).toStdString();
    // Exactly two: the attempt that met the fault and the one that delivered.
    EXPECT_EQ(entries().front().attempts, 2);
    // A refused transfer is not counted by the receiver. This matters for the after_data_451 row,
    // where the content had already been sent once when the refusal came.
    EXPECT_EQ(peer.messageCount(), 1);
    EXPECT_TRUE(peer.parsed(1)["defects"].toArray().isEmpty());
}

// The rows place a 4xx reply at different stages: greeting, login, MAIL, the DATA command and the
// end of the content. Each is scripted with x1, so the second attempt goes through, as the
// expected count of two attempts requires. The login row also needs the credentials and a
// mechanism, or the client would not get as far as AUTH.
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_transient,
    ::testing::Values(
        transient_row_t{"greeting_421", {"--reply", "GREETING=421x1"}, "NONE", smtp_client_t::TemporaryFailure},
        transient_row_t{"data_452", {"--reply", "DATACMD=452x1"}, "NONE", smtp_client_t::TemporaryFailure},
        transient_row_t{"after_data_451", {"--reply", "DATA=451x1"}, "NONE", smtp_client_t::TemporaryFailure},
        transient_row_t{"mail_451", {"--reply", "MAIL=451x1"}, "NONE", smtp_client_t::TemporaryFailure},
        transient_row_t{"auth_454",
            authArgs() << "--mechs"
                       << "PLAIN"
                       << "--reply"
                       << "AUTH=454x1",
            "PLAIN", smtp_client_t::TemporaryFailure}),
    [](::testing::TestParamInfo<transient_row_t> const& i) { return std::string(i.param.name); });

TEST_F(outbox_fixture_t, a_recipient_refused_for_now_alone_is_retried) {
    // Only the second of three recipients is refused, and only once, so the first transfer serves
    // two recipients and the retry the remaining one.
    smtp_peer_t peer({"--reply", "RCPT:two@example.org=451x1"});
    ASSERT_TRUE(peer.started());
    client(peer.port());
    QStringList const three{"one@example.org", "two@example.org", "three@example.org"};
    emit engine.connect_login_send(notification(QStringLiteral("Door open"), three));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    // The entry stays pending although two recipients already have the message: its state covers
    // all recipients, while each recipient also has a state of its own.
    EXPECT_EQ(handOvers().front().state, "pending");
    EXPECT_TRUE(handOvers().front().reason.contains("two@example.org")) << handOvers().front().reason.toStdString();
    ASSERT_TRUE(waitFor([&] { return stateOf(0) == "delivered"; }));
    ASSERT_EQ(peer.messageCount(), 2);
    EXPECT_EQ(rcptTos(peer, 1), (QStringList{"one@example.org", "three@example.org"}));
    EXPECT_EQ(rcptTos(peer, 2), QStringList{"two@example.org"});
    // The same message both times: composed once.
    QFile a(peer.folder() + "/mail/1.eml"), b(peer.folder() + "/mail/2.eml");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), b.readAll());
    EXPECT_FALSE(header(peer, 1, "Message-ID").isEmpty());
    // Kept in a variable because the loop below runs over a member of it; looping over
    // entries().front().recipients directly would walk a vector already destroyed.
    auto const kept = entries();
    for (auto const& r : kept.front().recipients) EXPECT_EQ(r.state, "delivered") << r.address.toStdString();
}

// The engine disconnects a client it replaces; what it queued before still
// arrives, and must go the queued way (kept, on the outbox's threads), not
// the direct call's (blocking the engine's thread, past the outbox).
TEST_F(outbox_fixture_t, a_call_queued_before_the_sender_disconnected_is_still_kept) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    smtp_client_t* c = client(peer.port());
    emit engine.connect_login_send(notification(QStringLiteral("Late")));
    QObject::disconnect(&engine, nullptr, c, nullptr);
    // Disconnecting does not withdraw a call already posted to the client. Sending its posted
    // events here runs the slot when the connection is certainly gone.
    QCoreApplication::sendPostedEvents(c, QEvent::MetaCall);
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    // A number above 0 shows that the outbox took the notification; one sent past it is reported
    // with 0.
    EXPECT_GT(handOvers().front().outboxId, 0);
    EXPECT_EQ(handOvers().front().state, "delivered");
}

// --- held and failed -------------------------------------------------------------------

TEST_F(outbox_fixture_t, login_denied_is_held_until_the_settings_change) {
    smtp_peer_t peer(authArgs() << "--mechs"
                                << "PLAIN");
    ASSERT_TRUE(peer.started());
    client(peer.port(), QStringLiteral("PLAIN"), QStringLiteral("wrong"));
    emit engine.connect_login_send(notification(QStringLiteral("first")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    EXPECT_EQ(handOvers().front().errorValue, smtp_client_t::LoginDenied);
    EXPECT_EQ(handOvers().front().state, "held");

    // Built again with the same settings after every client went (as after a
    // restart of the host): the hold stays.
    clients.clear();
    // Lets transfers of the destroyed clients end first, so that the next client starts from a
    // settled outbox.
    ASSERT_TRUE(smtp_client_t::waitForPendingTransfers(10000));
    client(peer.port(), QStringLiteral("PLAIN"), QStringLiteral("wrong"));
    emit engine.connect_login_send(notification(QStringLiteral("second")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 2; }));
    auto held = entries();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].state, "held");
    EXPECT_EQ(held[0].attempts, 1) << "not tried again under the settings that caused the hold";
    EXPECT_FALSE(held[0].nextAttempt.isValid());
    // One login for each notification. A third AUTH line would mean that "first" was tried again
    // under the unchanged password.
    EXPECT_EQ(peer.clientLines().filter(QRegularExpression("^AUTH ")).size(), 2);

    // New settings release both.
    client(peer.port(), QStringLiteral("PLAIN"), kPassword);
    // Neither entry had a next attempt planned, so it is the new client's changed password that
    // sets both going.
    ASSERT_TRUE(waitFor([&] { return stateOf(0) == "delivered" && stateOf(1) == "delivered"; }));
    ASSERT_EQ(peer.messageCount(), 2);
    EXPECT_EQ(header(peer, 1, "Subject"), "first") << "in the order they were accepted";
    EXPECT_EQ(header(peer, 2, "Subject"), "second");
    // The rejected password is the word "wrong" itself, so this checks that it does not leak into
    // the error records.
    for (QString const& e : errors()) EXPECT_FALSE(e.contains("wrong")) << e.toStdString();
}

TEST_F(outbox_fixture_t, a_permanent_refusal_fails_for_good_and_is_logged_once) {
    // Without an x1 the refusal stands for each attempt; a retry would meet it again and show up
    // in the attempt count.
    smtp_peer_t peer({"--reply", "MAIL=550"});
    ASSERT_TRUE(peer.started());
    client(peer.port());
    emit engine.connect_login_send(notification(QStringLiteral("Smoke alarm"), {"ops@example.org"}));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    EXPECT_EQ(handOvers().front().state, "failed");
    EXPECT_EQ(entries().front().attempts, 1);
    EXPECT_EQ(entries().front().recipients.at(0).state, "failed");
    // Read without a wait: the test relies on the notice being logged by the time the hand-over is
    // reported. The lifetime test below watches the stored state instead and so has to wait.
    QStringList const notices = errors().filter("Smoke alarm");
    ASSERT_EQ(notices.size(), 1) << errors().join('\n').toStdString();
    EXPECT_TRUE(notices[0].contains("ops@example.org") && notices[0].contains("550")) << notices[0].toStdString();
}

TEST_F(outbox_fixture_t, the_lifetime_runs_out) {
    // Replaces the fixture's 60 s lifetime with 1.2 s, before the client exists, so the
    // notification is accepted under the short one.
    smtp_outbox_t::setRetrySchedule(150, 300, 1200);
    client(freePort());
    emit engine.connect_login_send(notification(QStringLiteral("Frost warning")));
    ASSERT_TRUE(waitFor([&] { return stateOf(0) == "failed"; }));
    auto const e = entries().front();
    // Both bounds leave slack. Gaps of 300 ms over 1200 ms would make 5 attempts, and gaps of 150
    // ms would make 9, so 3 to 12 holds on a slow machine too and still catches a loop that
    // retries without pause.
    EXPECT_GE(e.attempts, 3);
    EXPECT_TRUE(e.reason.contains("lifetime")) << e.reason.toStdString();
    EXPECT_LE(e.attempts, 12) << "at most 300 ms apart over 1.2 s";
    // The state is committed before the worker logs the notice.
    ASSERT_TRUE(waitFor([&] { return !errors().filter("Frost warning").isEmpty(); }));
    // Lets the worker finish, so that a second notice, if one were logged, would be in the records
    // before they are counted.
    smtp_client_t::waitForPendingTransfers(5000);
    QStringList const notices = errors().filter("Frost warning");
    ASSERT_EQ(notices.size(), 1) << errors().join('\n').toStdString();
    EXPECT_TRUE(notices[0].contains("lifetime"));
}

TEST_F(outbox_fixture_t, refused_at_hand_over_nothing_is_kept) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    client(peer.port());
    emit engine.connect_login_send(notification(QStringLiteral("bad"), {"not an address"}));
    // The explicit empty list is needed: leaving it out would bring in the default recipient.
    emit engine.connect_login_send(notification(QStringLiteral("none"), {}));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 2; }));
    EXPECT_EQ(handOvers()[0].errorValue, smtp_client_t::InvalidAddress);
    EXPECT_EQ(handOvers()[1].errorValue, smtp_client_t::NoRecipients);
    EXPECT_EQ(handOvers()[0].outboxId, 0);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(peer.dialogue().isEmpty());
}

// Without a sender a notification waits for one, but only when its
// recipients are fine: one a later sender cannot mend is refused at once.
TEST_F(outbox_fixture_t, without_sender_only_valid_recipients_are_held) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    client(peer.port(), QStringLiteral("NONE"), kPassword, QString(), [](smtp_client_t* c) {
        c->setUser(QStringLiteral("robot"));  // not an address: no sender from the settings
    });
    // Removes the sender from an otherwise normal notification, so the recipients are the only
    // difference between the three cases.
    auto senderless = [](QString const& subject, QStringList const& to) {
        email_message_t m = notification(subject, to);
        m.setSender(email_address_t());
        return m;
    };
    emit engine.connect_login_send(senderless(QStringLiteral("nobody"), {}));
    emit engine.connect_login_send(senderless(QStringLiteral("bad"), {"not an address"}));
    emit engine.connect_login_send(senderless(QStringLiteral("fine"), {"one@example.org"}));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 3; }));
    // All three lack a sender, yet the first two report their recipients: those are checked before
    // the missing sender decides to hold.
    EXPECT_EQ(handOvers()[0].errorValue, smtp_client_t::NoRecipients);
    EXPECT_EQ(handOvers()[1].errorValue, smtp_client_t::InvalidAddress);
    EXPECT_EQ(handOvers()[2].errorValue, smtp_client_t::MissingSender);
    EXPECT_EQ(handOvers()[2].state, "held");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries().front().subject, "fine");
    EXPECT_TRUE(peer.dialogue().isEmpty());
}

// A host that hands over several at once tells whose report is whose by
// the hand-over's number: each is committed (accepted, with its entry)
// before its first attempt is reported with the same number and entry.
TEST_F(outbox_fixture_t, hand_overs_are_numbered_and_committed_before_their_first_attempt) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    client(peer.port());
    std::vector<smtp_delivery_report_t> accepted;
    int const observer = smtp_delivery_monitor_t::addAcceptObserver([&](smtp_delivery_report_t const& r) {
        std::lock_guard<std::mutex> lock(mutex);
        accepted.push_back(r);
    });
    // The counter runs for the whole process and earlier tests have raised it, so only differences
    // are checked: if it stands at 7 here, the three hand-overs are 8, 9 and 10.
    qint64 const before = smtp_delivery_monitor_t::handOvers();
    for (int i = 0; i < 3; ++i) emit engine.connect_login_send(notification(QStringLiteral("n%1").arg(i)));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 3; }));
    smtp_delivery_monitor_t::removeAcceptObserver(observer);
    EXPECT_EQ(smtp_delivery_monitor_t::handOvers(), before + 3);
    // Held to the end of the test, so the code below reads reports directly; the fixture's
    // handOvers() would try to take the same lock again.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(accepted.size(), 3u);
    std::map<qint64, qint64> entryOf;
    for (size_t i = 0; i < accepted.size(); ++i) {
        EXPECT_EQ(accepted[i].handOverNumber, before + 1 + qint64(i));
        EXPECT_EQ(accepted[i].state, "pending");
        EXPECT_GT(accepted[i].outboxId, 0);
        entryOf[accepted[i].handOverNumber] = accepted[i].outboxId;
    }
    for (auto const& r : reports) {
        if (!r.handOver) continue;
        // Stops at an unknown number, since the subscript below would otherwise insert an entry
        // with the value 0 and compare against that.
        ASSERT_TRUE(entryOf.count(r.handOverNumber)) << r.handOverNumber;
        EXPECT_EQ(r.outboxId, entryOf[r.handOverNumber]);
        EXPECT_EQ(r.state, "delivered");
    }
}

// --- the rate ---------------------------------------------------------------------------

TEST_F(outbox_fixture_t, the_rate_spreads_a_burst_and_drops_nothing) {
    smtp_outbox_t::setRate(600);  // one every 100 ms
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    client(peer.port());
    for (int i = 0; i < 50; ++i) emit engine.connect_login_send(notification(QStringLiteral("burst %1").arg(i)));
    // At 100 ms each, 50 messages need at least 4.9 s, and the longer limit leaves room for a
    // loaded machine.
    ASSERT_TRUE(waitFor([&] { return peer.messageCount() == 50; }, 60000)) << peer.messageCount();
    std::vector<double> at;
    for (int n = 1; n <= 50; ++n) at.push_back(peer.envelope(n)["received"].toDouble());
    // Never more than the rate: the burst spans its 49 intervals, and no 11
    // arrive closer than 8 intervals (arrival times jitter by a few tens of
    // milliseconds on a loaded machine; without the rate they would all
    // arrive within a fraction of that).
    EXPECT_GE(at.back() - at.front(), 4.4);
    for (size_t i = 0; i + 10 < at.size(); ++i) EXPECT_GE(at[i + 10] - at[i], 0.8) << i;
    // Messages are counted from 1 and subjects from 0, so message 1 is "burst 0". This also shows
    // that the limit keeps the order.
    for (int n = 1; n <= 50; ++n) EXPECT_EQ(header(peer, n, "Subject"), QStringLiteral("burst %1").arg(n - 1));
}

// --- degrade, never drop ----------------------------------------------------------------

struct unusable_row_t {
    char const* name;
    void (*make)(QString const& path);
};

void PrintTo(unusable_row_t const& r, std::ostream* os) { *os << r.name; }

void writeFile(QString const& path, QByteArray const& bytes) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

// Runs the statements on a real SQLite file and closes it, so the client later opens a file that
// nobody else holds.
void sqlFile(QString const& path, const char* statements) {
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_exec(db, statements, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

class smtp_outbox_unusable : public outbox_fixture_t, public ::testing::WithParamInterface<unusable_row_t> {};

TEST_P(smtp_outbox_unusable, the_notification_is_sent_at_once_and_the_file_untouched) {
    // The file has to be in place before the client is made, because setOutbox() is called while
    // making it.
    GetParam().make(outboxFile());
    QFile f(outboxFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray const before = f.readAll();
    f.close();
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    client(peer.port());
    emit engine.connect_login_send(notification(QStringLiteral("Door bell")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    EXPECT_EQ(handOvers().front().errorValue, 0) << handOvers().front().errorMessage.toStdString();
    EXPECT_TRUE(handOvers().front().ok);
    // Success with an outboxId of 0 means that the notification went straight to the server, past
    // the outbox.
    EXPECT_EQ(handOvers().front().outboxId, 0);
    EXPECT_EQ(peer.messageCount(), 1);
    QStringList const notices = errors().filter("not kept");
    ASSERT_EQ(notices.size(), 1) << errors().join('\n').toStdString();
    EXPECT_TRUE(notices[0].contains("Door bell"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

// The corrupt row starts with SQLite's 16-byte signature, whose closing NUL is why the length is
// given, and fills up to 4096 bytes with garbage. Such a file is left in place, unlike the one
// without a signature in the next test, which is set aside. The other two rows are valid databases
// with contents the outbox did not write.
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_unusable,
    ::testing::Values(
        unusable_row_t{"corrupt",
            [](QString const& p) { writeFile(p, QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\x5a')); }},
        unusable_row_t{
            "foreign", [](QString const& p) { sqlFile(p, "CREATE TABLE mine (x); INSERT INTO mine VALUES (7);"); }},
        unusable_row_t{"newer",
            [](QString const& p) {
                sqlFile(p, "PRAGMA application_id = 1280528194; PRAGMA user_version = 9; CREATE TABLE t (x);");
            }}),
    [](::testing::TestParamInfo<unusable_row_t> const& i) { return std::string(i.param.name); });

// A damaged file (here no SQLite file at all) costs no notification its
// keeping: set aside, a new outbox keeps this one already.
TEST_F(outbox_fixture_t, a_damaged_outbox_is_set_aside_and_the_notification_kept) {
    writeFile(outboxFile(), QByteArray(8192, 'z'));
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    client(peer.port());
    emit engine.connect_login_send(notification(QStringLiteral("Door bell")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    EXPECT_GT(handOvers().front().outboxId, 0) << "kept";
    EXPECT_EQ(handOvers().front().state, "delivered");
    EXPECT_EQ(peer.messageCount(), 1);
    QStringList const notices = errors().filter("set aside as " + outboxFile() + ".damaged-");
    EXPECT_EQ(notices.size(), 1) << errors().join('\n').toStdString();
    EXPECT_TRUE(errors().filter("not kept").isEmpty()) << errors().join('\n').toStdString();
    // Exactly one file may match; its bytes are compared below to show that the old contents were
    // moved and not rewritten.
    QStringList const aside = QDir(dir.path()).entryList({QStringLiteral("notify.db.outbox.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile f(dir.filePath(aside[0]));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(8192, 'z'));
}

// A full disk: a small tmpfs in a mount namespace of this test's own.
TEST_F(outbox_fixture_t, a_full_disk_sends_at_once_and_keeps_again_once_there_is_room) {
    QString const mountPoint = dir.filePath(QStringLiteral("small"));
    QDir().mkpath(mountPoint);
    // The order counts. The thread first gets its own mount namespace, then all mounts in it are
    // made private so that the tmpfs does not spread to the rest of the system, and only then is 1
    // MiB mounted. The first step that fails ends the chain and skips the test.
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "needs root for a tmpfs of its own";
    // The outbox lies on the small disk, not at outboxFile(), so entries() and stateOf() would
    // look at another file; this test goes by the reports alone.
    QString const file = mountPoint + QStringLiteral("/notify.db.outbox");
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    client(peer.port(), QStringLiteral("NONE"), kPassword, file);
    // Opened while there is still room, so the later failure comes from storing an entry and not
    // from creating the file.
    ASSERT_TRUE(smtp_outbox_t::open(file)->isOpen());
    // Fill what is left.
    QString const filler = mountPoint + QStringLiteral("/filler");
    {
        QFile fill(filler);
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        // QFile buffers writes, so the flush after each block is what brings the full disk to
        // light and ends the loop.
        QByteArray const block(4096, 'f');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
    }
    emit engine.connect_login_send(notification(QStringLiteral("Full disk")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 1; }));
    EXPECT_TRUE(handOvers().front().ok) << handOvers().front().errorMessage.toStdString();
    EXPECT_EQ(handOvers().front().outboxId, 0);
    EXPECT_EQ(peer.messageCount(), 1);
    EXPECT_EQ(errors().filter("not kept").size(), 1) << errors().join('\n').toStdString();

    // Freeing the space is enough: the same client keeps the next notification without being built
    // again.
    QFile::remove(filler);
    emit engine.connect_login_send(notification(QStringLiteral("Room again")));
    ASSERT_TRUE(waitFor([&] { return handOvers().size() == 2; }));
    EXPECT_GT(handOvers().back().outboxId, 0);
    EXPECT_EQ(handOvers().back().state, "delivered");
    EXPECT_EQ(peer.messageCount(), 2);
    // Detached lazily because the client still has the outbox file open until TearDown, and a
    // plain unmount would fail as busy.
    umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
}

}  // namespace

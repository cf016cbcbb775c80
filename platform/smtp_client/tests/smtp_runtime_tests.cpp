// Runtimes: two in one process share no connection, outbox worker or
// schedule; one ends alone and in order (QUIT to its idle connections, its
// threads joined); a transfer in flight at its end is let finish within the
// stop limit and let go past it; the environment is read once, where a
// runtime is made.

#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_outbox_t.h"
#include "smtp_outbox_worker_t.h"
#include "smtp_peer_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_runtime_t.h"
#include "smtp_transcript_t.h"
#include "test_sender_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

email_message_t message(QString const& subject) {
    email_message_t m;
    m.setSubject(subject);
    m.setSender(email_address_t(QStringLiteral("alarm@example.org"), QStringLiteral("Alarm")));
    m.setDestinationTO({email_address_t(QStringLiteral("one@example.org"), QStringLiteral("One"))});
    m.setBody(QStringLiteral("<html><body><p>Body</p></body></html>"));
    return m;
}

// A client of the runtime, reached through a queued signal as the engine does.
struct queued_client_t {
    queued_client_t(smtp_peer_t const& peer, smtp_runtime_t& runtime)
        : client(QStringLiteral("127.0.0.1"), peer.port(), QStringLiteral("TCP"), QStringLiteral("client.example.org")),
          delivered(&client, &smtp_client_t::delivered) {
        client.setTimeouts(5, 5, 20);
        client.setIdleSeconds(60);
        client.setRuntime(runtime);
        QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), &client,
            SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
    }
    // Sends one and waits for its report.
    bool send(QString const& subject) {
        int const before = delivered.count();
        emit engine.connect_login_send(message(subject));
        for (int i = 0; i < 200 && delivered.count() == before; ++i) delivered.wait(100);
        return delivered.count() == before + 1 && delivered.last().at(0).toBool();
    }
    test_sender_t engine;
    smtp_client_t client;
    QSignalSpy delivered;
};

bool endsWithQuit(QList<QByteArray> const& session) {
    for (int i = session.size() - 1; i >= 0; --i)
        if (session[i].startsWith("C: ")) return session[i] == "C: QUIT";
    return false;
}

}  // namespace

TEST(smtp_runtime, two_runtimes_share_no_idle_connection_and_one_ends_alone) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    auto a = std::make_unique<smtp_runtime_t>();
    smtp_runtime_t b;
    std::shared_ptr<smtp_runtime_core_t> const aCore = a->core();  // looked at after a's end
    auto ca = std::make_unique<queued_client_t>(peer, *a);
    queued_client_t cb(peer, b);

    ASSERT_TRUE(ca->send(QStringLiteral("a1")));
    EXPECT_EQ(a->idleConnections(), 1);
    EXPECT_EQ(b.idleConnections(), 0);
    // Same settings, other runtime: a connection of its own.
    ASSERT_TRUE(cb.send(QStringLiteral("b1")));
    EXPECT_EQ(peer.sessions().size(), 2);
    EXPECT_EQ(a->idleConnections(), 1);
    EXPECT_EQ(b.idleConnections(), 1);

    a.reset();  // before its client: the client's hold does not keep the connection
    // a's idle connection said goodbye; its threads are joined.
    ASSERT_TRUE(peer.waitForDialogue("C: QUIT", 5000));
    ASSERT_EQ(peer.sessions().size(), 2);
    EXPECT_NE(endsWithQuit(peer.sessions()[0]), endsWithQuit(peer.sessions()[1]));  // a's, not b's
    EXPECT_EQ(aCore->pool().idleCount(), 0);
    EXPECT_EQ(aCore->transfers().letGo(), 0);
    ca.reset();
    // b keeps working, on its own kept connection.
    ASSERT_TRUE(cb.send(QStringLiteral("b2")));
    EXPECT_EQ(peer.sessions().size(), 2);
    EXPECT_EQ(peer.messageCount(), 3);
}

TEST(smtp_runtime, outbox_workers_and_schedules_are_the_runtimes_own) {
    QTemporaryDir dir;
    QString const file = dir.path() + QStringLiteral("/shared.outbox");
    smtp_runtime_t a, b;
    a.setRetrySchedule(1000, 2000, 60000);
    qint64 first = 0, longest = 0, lifetime = 0;
    b.retrySchedule(&first, &longest, &lifetime);
    EXPECT_EQ(first, 30 * 1000);  // b keeps the defaults
    smtp_runtime_t::instance().retrySchedule(&first, &longest, &lifetime);
    EXPECT_EQ(first, 30 * 1000);
    auto const wa = smtp_outbox_worker_t::forFile(file, a.core());
    auto const wb = smtp_outbox_worker_t::forFile(file, b.core());
    EXPECT_EQ(smtp_outbox_worker_t::forFile(file, a.core()), wa);  // one per file in a runtime
    EXPECT_NE(wa, wb);
}

// A runtime ends with a client still attached to its outbox: the sender is
// told to leave and joined, not let go.
TEST(smtp_runtime, its_end_joins_the_outbox_sender_of_a_client_still_attached) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    QTemporaryDir dir;
    auto runtime = std::make_unique<smtp_runtime_t>();
    std::shared_ptr<smtp_runtime_core_t> const core = runtime->core();
    queued_client_t c(peer, *runtime);
    c.client.setOutbox(dir.path() + QStringLiteral("/kept.outbox"));
    ASSERT_TRUE(c.send(QStringLiteral("kept")));
    runtime.reset();
    EXPECT_EQ(core->outboxThreads().letGo(), 0);
    EXPECT_EQ(peer.messageCount(), 1);
}

// A 4xx to the message data: the first retry is planned by the runtime's
// schedule, not by another runtime's nor the default one.
TEST(smtp_runtime, a_retry_is_planned_by_the_clients_runtime) {
    smtp_peer_t peer({QStringLiteral("--reply"), QStringLiteral("DATA=451")});
    ASSERT_TRUE(peer.started());
    QTemporaryDir dir;
    smtp_runtime_t soon, late;
    soon.setRetrySchedule(60 * 1000, 60 * 1000, 3600 * 1000);
    late.setRetrySchedule(40 * 60 * 1000, 40 * 60 * 1000, 3600 * 1000);
    struct row_t {
        smtp_runtime_t* runtime;
        qint64 firstMs;
    };
    for (row_t const& r : {row_t{&soon, 60 * 1000}, row_t{&late, 40 * 60 * 1000}}) {
        QString const file = dir.path() + QStringLiteral("/%1.outbox").arg(r.firstMs);
        queued_client_t c(peer, *r.runtime);
        c.client.setOutbox(file);
        QDateTime const before = QDateTime::currentDateTimeUtc();
        EXPECT_FALSE(c.send(QStringLiteral("retried")));
        QVector<smtp_outbox_t::entry_t> entries;
        ASSERT_TRUE(smtp_outbox_t::open(file)->list(&entries));
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].state, QStringLiteral("pending"));
        qint64 const wait = before.msecsTo(entries[0].nextAttempt);
        // Within the policy's jitter of the runtime's first retry.
        EXPECT_GT(wait, r.firstMs / 2) << r.firstMs;
        EXPECT_LT(wait, r.firstMs * 2) << r.firstMs;
    }
}

// The installed transcript observer and the observers of finished
// transfers hear the sessions of their own runtime's clients only.
TEST(smtp_runtime, observers_hear_their_own_runtimes_transfers) {
    struct counting_t : smtp_transcript_t {
        std::atomic<int> sessions{0};
        void connecting(QString const&, int) override { ++sessions; }
    };
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    smtp_runtime_t a, b;
    auto const heard = std::make_shared<counting_t>();
    a.installTranscript(heard);
    std::atomic<int> finishedInA{0}, finishedInDefault{0};
    a.core()->observers().addObserver([&](bool, int, QString const&) { ++finishedInA; });
    int const inDefault = smtp_delivery_monitor_t::addObserver([&](bool, int, QString const&) { ++finishedInDefault; });
    {
        queued_client_t ca(peer, a), cb(peer, b);
        ASSERT_TRUE(ca.send(QStringLiteral("a")));
        ASSERT_TRUE(cb.send(QStringLiteral("b")));
        EXPECT_TRUE(cb.client.test()) << cb.client.getErrorMessage().toStdString();
    }
    smtp_delivery_monitor_t::removeObserver(inDefault);
    EXPECT_EQ(heard->sessions.load(), 1);
    EXPECT_EQ(finishedInA.load(), 1);
    EXPECT_EQ(finishedInDefault.load(), 0);
}

// --- a transfer in flight when its runtime ends --------------------------------

struct stop_row_t {
    const char* name;
    int limitMs;        // the stop limit
    bool doneAtReturn;  // the message is through when the destructor returns
};

void PrintTo(stop_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_runtime_stop : public ::testing::TestWithParam<stop_row_t> {};

TEST_P(smtp_runtime_stop, a_transfer_in_flight_ends_by_the_stop_limit) {
    stop_row_t const r = GetParam();
    smtp_peer_t peer({QStringLiteral("--delay-data"), QStringLiteral("2")});
    ASSERT_TRUE(peer.started());
    auto runtime = std::make_unique<smtp_runtime_t>();
    runtime->setStopLimit(r.limitMs);
    std::shared_ptr<smtp_runtime_core_t> const core = runtime->core();
    auto c = std::make_unique<queued_client_t>(peer, *runtime);
    emit c->engine.connect_login_send(message(QStringLiteral("in flight")));
    QCoreApplication::processEvents();  // the slot runs, the transfer starts
    ASSERT_TRUE(peer.waitForDialogue("C: DATA", 10000));
    runtime.reset();
    // Through: the server's reply came and the kept connection said goodbye.
    EXPECT_EQ(peer.dialogue().contains("C: QUIT"), r.doneAtReturn);
    EXPECT_EQ(core->transfers().letGo() == 0, r.doneAtReturn);  // joined, or let go
    // Let go or not, the message goes through and its connection says goodbye.
    ASSERT_TRUE(peer.waitForDialogue("C: QUIT", 10000));
    EXPECT_EQ(peer.messageCount(), 1);
    for (int i = 0; i < 100 && c->delivered.count() == 0; ++i) c->delivered.wait(100);
    ASSERT_EQ(c->delivered.count(), 1);
    EXPECT_TRUE(c->delivered.at(0).at(0).toBool());
}

INSTANTIATE_TEST_SUITE_P(table, smtp_runtime_stop,
    ::testing::Values(
        stop_row_t{"without_limit_let_finish", -1, true}, stop_row_t{"past_the_limit_let_go", 100, false}),
    [](::testing::TestParamInfo<stop_row_t> const& i) { return std::string(i.param.name); });

// --- the environment, read once ------------------------------------------------

struct environment_row_t {
    const char* name;
    const char* variable;
    bool folder;  // the value names a CA folder (else the CA file)
};

void PrintTo(environment_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_runtime_environment : public ::testing::TestWithParam<environment_row_t> {};

TEST_P(smtp_runtime_environment, is_read_where_a_runtime_is_made) {
    environment_row_t const r = GetParam();
    smtp_peer_t peer({QStringLiteral("--tls"), QStringLiteral("implicit")});
    ASSERT_TRUE(peer.started());
    QTemporaryDir dir;
    // Folders of one CA each: the one that vouches, the other.
    auto folderOf = [&](QString const& name, QString const& ca) {
        QString const folder = dir.path() + QLatin1Char('/') + name;
        QDir().mkpath(folder);
        QFile::copy(ca, folder + QStringLiteral("/ca.0"));
        return folder;
    };
    QString const trusted = r.folder ? folderOf(QStringLiteral("good"), peer.caFile()) : peer.caFile();
    QString const other =
        r.folder ? folderOf(QStringLiteral("bad"), smtp_peer_t::certDir() + QStringLiteral("/other-ca.pem"))
                 : smtp_peer_t::certDir() + QStringLiteral("/other-ca.pem");
    smtp_client_t c(
        QStringLiteral("127.0.0.1"), peer.port(), QStringLiteral("SSL"), QStringLiteral("client.example.org"));
    c.setTimeouts(5, 5, 20);
    c.setCA(dir.path() + QStringLiteral("/nonexistent.pem"));  // the environment decides

    qputenv(r.variable, trusted.toLocal8Bit());
    smtp_runtime_t before;
    qputenv(r.variable, other.toLocal8Bit());
    smtp_runtime_t after;
    qunsetenv(r.variable);

    c.setRuntime(before);
    EXPECT_TRUE(c.test()) << c.getErrorMessage().toStdString();
    c.setRuntime(after);
    EXPECT_FALSE(c.test());
    EXPECT_EQ(c.getErrorValue(), smtp_client_t::CertificateRejected) << c.getErrorMessage().toStdString();
}

INSTANTIATE_TEST_SUITE_P(table, smtp_runtime_environment,
    ::testing::Values(environment_row_t{"ca_file", "LIBSMTP_CA_FILE", false},
        environment_row_t{"system_ca_folders", "LIBSMTP_SYSTEM_CA_DIRS", true}),
    [](::testing::TestParamInfo<environment_row_t> const& i) { return std::string(i.param.name); });

// One handle per submission: every way a submission ends finishes its
// handle exactly once, with its own report, also when its client is gone.
// Against the loopback receiver (tests/smtp_server.py).

#include "smtp_client_t.h"
#include "smtp_outbox_t.h"
#include "smtp_peer_t.h"
#include "smtp_submission_t.h"
#include "test_sender_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

const QString kUser = QStringLiteral("robot@example.org");

email_message_t message(
    QString const& to = QStringLiteral("one@example.org"), QString const& from = QStringLiteral("alarm@example.org")) {
    email_message_t m;
    m.setSubject(QStringLiteral("Door open"));
    if (!from.isEmpty()) m.setSender(email_address_t(from, QString()));
    m.setDestinationCCN({email_address_t(to, QString())});
    m.setBody(QStringLiteral("<html><body><p>The door is open.</p></body></html>"));
    return m;
}

// Runs the loop until done() or timeoutMs.
bool waitFor(std::function<bool()> const& done, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The signals of one handle.
struct watched_t {
    std::shared_ptr<smtp_submission_t> handle;
    std::unique_ptr<QSignalSpy> committed, attempted, finished;
    explicit watched_t(std::shared_ptr<smtp_submission_t> h)
        : handle(std::move(h)), committed(new QSignalSpy(handle.get(), &smtp_submission_t::committed)),
          attempted(new QSignalSpy(handle.get(), &smtp_submission_t::attempted)),
          finished(new QSignalSpy(handle.get(), &smtp_submission_t::finished)) {}
    bool waitFinished() {
        return waitFor([this] { return finished->count() > 0; });
    }
    smtp_delivery_report_t finalReport() const { return finished->at(0).at(0).value<smtp_delivery_report_t>(); }
};

class submission_fixture_t : public ::testing::Test {
protected:
    QTemporaryDir dir;

    void SetUp() override {
        smtp_outbox_t::setRetrySchedule(200, 800, 60000);
        smtp_outbox_t::setRate(0);
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(smtp_client_t::waitForPendingTransfers(60000));
    }

    std::unique_ptr<smtp_client_t> client(int port, bool outbox, QString const& user = kUser) {
        auto c = std::make_unique<smtp_client_t>(
            QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QStringLiteral("client.example.org"));
        c->setUser(user);
        c->setAuthMethod(QStringLiteral("NONE"));
        c->setTimeouts(3, 3, 10);
        if (outbox) c->setOutbox(dir.filePath(QStringLiteral("notify.db.outbox")));
        return c;
    }
};

// --- every way a queued submission ends ---------------------------------------------

struct end_row_t {
    const char* name;
    QStringList peer;  // the receiver's faults
    bool outbox;
    QString to, from;  // the message (from empty: none)
    QString user;      // the client's user name
    bool committed;    // kept and owed its first attempt
    bool attempted;    // its first attempt reached the network
    bool ok;
    int error;
    const char* state;  // the entry's state in the final report ("" when not kept)
};

void PrintTo(end_row_t const& r, std::ostream* os) { *os << r.name; }

class submission_ends : public submission_fixture_t, public ::testing::WithParamInterface<end_row_t> {};

// Exactly one finished(), last, with the report of its own end; committed()
// and attempted() exactly when it was kept and reached the network.
TEST_P(submission_ends, once_with_its_own_report) {
    end_row_t const r = GetParam();
    smtp_peer_t peer(r.peer);
    ASSERT_TRUE(peer.started());
    auto c = client(peer.port(), r.outbox, r.user);
    watched_t w(c->submit(message(r.to, r.from)));
    ASSERT_TRUE(w.waitFinished());
    // Anything late (a second finish, a retry's report) would come by now.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(w.finished->count(), 1);
    EXPECT_EQ(w.committed->count(), r.committed ? 1 : 0);
    EXPECT_EQ(w.attempted->count(), r.attempted ? 1 : 0);
    smtp_delivery_report_t const f = w.finalReport();
    EXPECT_EQ(f.ok, r.ok) << f.errorMessage.toStdString();
    EXPECT_EQ(f.errorValue, r.error) << f.errorMessage.toStdString();
    EXPECT_EQ(f.state, QString::fromLatin1(r.state));
    EXPECT_TRUE(w.handle->isFinished());
    EXPECT_EQ(w.handle->report().errorValue, r.error);
    // Kept (committed, or held at once): the entry and the hand-over's number.
    EXPECT_EQ(f.outboxId, w.handle->outboxId());
    EXPECT_EQ(w.handle->outboxId() > 0, r.state[0] != 0);
    EXPECT_EQ(w.handle->number() > 0, r.outbox);
    if (r.committed && w.committed->count() == 1) {
        EXPECT_EQ(w.handle->outboxId(), w.committed->at(0).at(0).toLongLong());
    }
    if (r.attempted) {
        EXPECT_EQ(w.attempted->at(0).at(0).value<smtp_delivery_report_t>().errorValue, r.error);
    }
}

INSTANTIATE_TEST_SUITE_P(table, submission_ends,
    ::testing::Values(end_row_t{"sent", {}, false, "one@example.org", "alarm@example.org", kUser, false, true, true,
                          smtp_client_t::NoError, ""},
        end_row_t{"refused_before_the_network", {}, false, "x@", "alarm@example.org", kUser, false, false, false,
            smtp_client_t::InvalidAddress, ""},
        end_row_t{"server_failure", {"--reply", "MAIL=550"}, false, "one@example.org", "alarm@example.org", kUser,
            false, true, false, smtp_client_t::PermanentFailure, ""},
        end_row_t{"kept_and_delivered", {}, true, "one@example.org", "alarm@example.org", kUser, true, true, true,
            smtp_client_t::NoError, "delivered"},
        // Finished at its first attempt, although it is retried (and then
        // delivered) afterwards: the retry is not the submission's.
        end_row_t{"kept_and_pending", {"--reply", "MAIL=451x1"}, true, "one@example.org", "alarm@example.org", kUser,
            true, true, false, smtp_client_t::TemporaryFailure, "pending"},
        end_row_t{"kept_and_held_without_a_sender", {}, true, "one@example.org", "", "robot", false, false, false,
            smtp_client_t::MissingSender, "held"},
        end_row_t{"refused_by_the_outbox", {}, true, "x@", "alarm@example.org", kUser, false, false, false,
            smtp_client_t::InvalidAddress, ""},
        end_row_t{"server_failure_kept", {"--reply", "MAIL=550"}, true, "one@example.org", "alarm@example.org", kUser,
            true, true, false, smtp_client_t::PermanentFailure, "failed"}),
    [](::testing::TestParamInfo<end_row_t> const& i) { return std::string(i.param.name); });

// --- the handle outlives its client -------------------------------------------------

struct release_row_t {
    const char* name;
    bool outbox;
};

void PrintTo(release_row_t const& r, std::ostream* os) { *os << r.name; }

class submission_outlives : public submission_fixture_t, public ::testing::WithParamInterface<release_row_t> {};

TEST_P(submission_outlives, a_client_deleted_mid_transfer) {
    smtp_peer_t peer({"--delay-data", "1"});
    ASSERT_TRUE(peer.started());
    auto c = client(peer.port(), GetParam().outbox);
    QSignalSpy delivered(c.get(), &smtp_client_t::delivered);
    watched_t w(c->submit(message()));
    ASSERT_TRUE(peer.waitForDialogue("DATA", 10000));
    c.reset();  // mid-transfer: the server holds its reply to the data
    ASSERT_TRUE(w.waitFinished());
    EXPECT_TRUE(w.finalReport().ok) << w.finalReport().errorMessage.toStdString();
    EXPECT_EQ(peer.messageCount(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.finished->count(), 1);
}

INSTANTIATE_TEST_SUITE_P(table, submission_outlives,
    ::testing::Values(release_row_t{"queued", false}, release_row_t{"kept", true}),
    [](::testing::TestParamInfo<release_row_t> const& i) { return std::string(i.param.name); });

// --- each submission its own report -------------------------------------------------

TEST_F(submission_fixture_t, two_clients_in_one_process_each_get_their_own_report) {
    smtp_peer_t good({"--delay-data", "0.3"});
    smtp_peer_t bad({"--reply", "MAIL=550"});
    ASSERT_TRUE(good.started());
    ASSERT_TRUE(bad.started());
    auto a = client(good.port(), false);
    auto b = client(bad.port(), false);
    // Interleaved, and the first to be sent is the last to finish.
    watched_t a1(a->submit(message()));
    watched_t b1(b->submit(message()));
    watched_t a2(a->submit(message(QStringLiteral("x@"))));
    ASSERT_TRUE(a1.waitFinished());
    ASSERT_TRUE(b1.waitFinished());
    ASSERT_TRUE(a2.waitFinished());
    QCoreApplication::processEvents();
    EXPECT_TRUE(a1.finalReport().ok);
    EXPECT_EQ(b1.finalReport().errorValue, int(smtp_client_t::PermanentFailure));
    EXPECT_EQ(a2.finalReport().errorValue, int(smtp_client_t::InvalidAddress));
    for (watched_t const* w : {&a1, &b1, &a2}) EXPECT_EQ(w->finished->count(), 1);
}

// --- tickets: handles expected on a thread -------------------------------------------

// The engine's path: messages reach the client through a queued signal; the
// handles expected on the thread are taken by them in order.
TEST_F(submission_fixture_t, expected_handles_are_taken_in_order_by_queued_calls) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    auto c = client(peer.port(), false);
    test_sender_t engine;
    QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), c.get(),
        SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
    watched_t first(smtp_submission_t::create());
    watched_t second(smtp_submission_t::create());
    smtp_submission_t::expect(first.handle);
    smtp_submission_t::expect(second.handle);
    EXPECT_EQ(smtp_submission_t::expected(), 2);
    emit engine.connect_login_send(message());
    emit engine.connect_login_send(message(QStringLiteral("x@")));
    ASSERT_TRUE(first.waitFinished());
    ASSERT_TRUE(second.waitFinished());
    EXPECT_EQ(smtp_submission_t::expected(), 0);
    EXPECT_TRUE(first.finalReport().ok);
    EXPECT_EQ(second.finalReport().errorValue, int(smtp_client_t::InvalidAddress));
}

// The blocking calls report to an expected handle before they return; a
// handle nobody took can be taken back.
TEST_F(submission_fixture_t, blocking_send_and_test_report_to_the_expected_handle) {
    smtp_peer_t peer({"--reply", "MAIL=550"});
    ASSERT_TRUE(peer.started());
    auto c = client(peer.port(), false);
    watched_t sent(smtp_submission_t::create());
    smtp_submission_t::expect(sent.handle);
    EXPECT_FALSE(c->send(message()));
    EXPECT_TRUE(sent.handle->isFinished());
    EXPECT_EQ(sent.handle->report().errorValue, c->getErrorValue());
    EXPECT_EQ(sent.handle->report().errorMessage, c->getErrorMessage());
    EXPECT_EQ(sent.handle->report().errorValue, int(smtp_client_t::PermanentFailure));

    watched_t tested(smtp_submission_t::create());
    smtp_submission_t::expect(tested.handle);
    EXPECT_TRUE(c->test());
    EXPECT_TRUE(tested.handle->isFinished());
    EXPECT_TRUE(tested.handle->report().ok);

    ASSERT_TRUE(sent.waitFinished());
    ASSERT_TRUE(tested.waitFinished());
    EXPECT_EQ(sent.attempted->count(), 1);

    auto untaken = smtp_submission_t::create();
    smtp_submission_t::expect(untaken);
    EXPECT_TRUE(smtp_submission_t::withdraw(untaken.get()));
    EXPECT_FALSE(smtp_submission_t::withdraw(untaken.get()));
    EXPECT_EQ(smtp_submission_t::expected(), 0);
    EXPECT_FALSE(untaken->isFinished());
}

// A handle expected on a thread that ends before anything takes it still
// finishes (never handed to a client), on the handle's own thread.
TEST_F(submission_fixture_t, a_handle_left_on_an_ended_thread_finishes) {
    watched_t w(smtp_submission_t::create());
    std::unique_ptr<QThread> thread(QThread::create([h = w.handle] { smtp_submission_t::expect(h); }));
    thread->start();
    ASSERT_TRUE(thread->wait(10000));
    ASSERT_TRUE(w.waitFinished());
    EXPECT_FALSE(w.finalReport().ok);
    EXPECT_EQ(w.finalReport().errorValue, int(smtp_client_t::InternalError));
    EXPECT_EQ(w.attempted->count(), 0);
}

}  // namespace

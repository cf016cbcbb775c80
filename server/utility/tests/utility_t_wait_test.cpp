// Waits that deliver the calling thread's events, and the event-loop probe.
// Only lower bounds of durations are checked: a wait must last its full
// time; how little processor time it takes is measured in bench/.
#include "utility_t.h"
#include "utility_t_capture_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using utility::utility_t;

namespace {

class emitter_t : public QObject {
    Q_OBJECT
signals:
    void ping(int value);
};

class receiver_t : public QObject {
    Q_OBJECT
public:
    std::atomic<bool>* sleeping = nullptr;
    std::atomic<int> received{0};
    std::atomic<int> receivedWhileSleeping{0};
public slots:
    void onPing(int value) {
        received += value;
        if (sleeping && *sleeping) receivedWhileSleeping += value;
    }
};

// Runs before the wait, so a wait that returns at once would leave it
// undelivered.
void postToCurrentThread(std::atomic<int>& counter) {
    QObject* context = new QObject;
    QMetaObject::invokeMethod(
        context,
        [&counter, context] {
            ++counter;
            context->deleteLater();
        },
        Qt::QueuedConnection);
}

// ----- at once for zero and negative durations --------------------------------

struct instant_row_t {
    const char* name;
    bool seconds;
    int duration;
    const char* message;
};

const instant_row_t instantRows[] = {
    {"aSleep_zero", true, 0, "Wait 0 sec...."},
    {"aSleep_negative", true, -5, "Wait -5 sec...."},
    {"amSleep_zero", false, 0, "Wait 0 millisec...."},
    {"amSleep_negative", false, -1, "Wait -1 millisec...."},
    {"amSleep_int_min", false, INT_MIN, "Wait -2147483648 millisec...."},
};

class instant_test : public ::testing::TestWithParam<instant_row_t> {};

TEST_P(instant_test, logs_and_returns_without_delivering) {
    auto const& row = GetParam();
    utility_log_capture_t logs;
    std::atomic<int> delivered{0};
    postToCurrentThread(delivered);
    if (row.seconds)
        utility_t::aSleep(row.duration);
    else
        utility_t::amSleep(row.duration);
    EXPECT_EQ(delivered, 0);
    auto const records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, QString::fromLatin1(row.message));
    EXPECT_EQ(records[0].level, 6);
    EXPECT_EQ(records[0].function, QString::fromLatin1(row.seconds ? "aSleep" : "amSleep"));
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 1);
}

INSTANTIATE_TEST_SUITE_P(rows, instant_test, ::testing::ValuesIn(instantRows),
    [](auto const& info) { return std::string(info.param.name); });

// ----- delivery during the wait -------------------------------------------------

TEST(wait, delivers_queued_signals_and_lasts_full_duration) {
    utility_log_capture_t logs;
    std::atomic<bool> sleeping{false};
    receiver_t receiver;
    receiver.sleeping = &sleeping;

    // A signal queued before the wait, and one emitted by another thread
    // once the wait has begun.
    emitter_t emitter;
    QObject::connect(&emitter, &emitter_t::ping, &receiver, &receiver_t::onPing, Qt::QueuedConnection);
    std::thread([&] { emit emitter.ping(1); }).join();
    std::thread late([&] {
        while (!sleeping) std::this_thread::yield();
        emit emitter.ping(10);
    });

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);

    QElapsedTimer clock;
    clock.start();
    sleeping = true;
    utility_t::amSleep(400);
    sleeping = false;
    const qint64 elapsed = clock.elapsed();
    late.join();
    ticker.stop();

    EXPECT_GE(elapsed, 400);
    EXPECT_EQ(receiver.receivedWhileSleeping, 11);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(logs.messages(), QStringList{QStringLiteral("Wait 400 millisec....")});
}

TEST(wait, seconds_last_full_duration) {
    utility_log_capture_t logs;
    std::atomic<int> delivered{0};
    postToCurrentThread(delivered);
    QElapsedTimer clock;
    clock.start();
    utility_t::aSleep(1);
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(delivered, 1);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, QStringLiteral("Wait 1 sec...."));
    EXPECT_EQ(logs.records()[0].function, QStringLiteral("aSleep"));
}

// A slot run inside the wait may wait itself; the outer wait still lasts its
// own full duration.
TEST(wait, nested_wait_inside_delivered_slot) {
    std::atomic<int> innerDone{0};
    QObject context;
    QMetaObject::invokeMethod(
        &context,
        [&] {
            utility_t::amSleep(150);
            ++innerDone;
        },
        Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    utility_t::amSleep(200);
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_EQ(innerDone, 1);
}

TEST(wait, started_thread_delivers_its_own_events) {
    QThread thread;
    QObject worker;
    worker.moveToThread(&thread);
    thread.start();

    std::atomic<bool> sleeping{false};
    std::atomic<int> deliveredWhileSleeping{0};
    std::promise<qint64> elapsed;
    QMetaObject::invokeMethod(&worker, [&] {
        QElapsedTimer clock;
        clock.start();
        sleeping = true;
        utility_t::amSleep(1000);
        sleeping = false;
        elapsed.set_value(clock.elapsed());
    });
    // Posted once the wait has begun: an event already queued behind the one
    // being delivered waits for the outer loop, as with any nested loop.
    while (!sleeping) std::this_thread::yield();
    QMetaObject::invokeMethod(&worker, [&] {
        if (sleeping) ++deliveredWhileSleeping;
    });
    EXPECT_GE(elapsed.get_future().get(), 1000);
    thread.quit();
    thread.wait();
    EXPECT_EQ(deliveredWhileSleeping, 1);
}

TEST(wait, thread_without_dispatcher_only_sleeps) {
    utility_log_capture_t logs;
    bool hasLoop = true;
    qint64 elapsed = 0;
    std::thread([&] {
        hasLoop = utility_t::HaveEventLoop(QThread::currentThread());
        QElapsedTimer clock;
        clock.start();
        utility_t::amSleep(150);
        elapsed = clock.elapsed();
        hasLoop = hasLoop || QThread::currentThread()->eventDispatcher() != nullptr;
    }).join();
    EXPECT_FALSE(hasLoop);  // and the wait did not create one
    EXPECT_GE(elapsed, 150);
    EXPECT_EQ(
        logs.messages(), QStringList({QStringLiteral("Not have event loop"), QStringLiteral("Wait 150 millisec....")}));
}

// ----- HaveEventLoop ---------------------------------------------------------------

TEST(have_event_loop, main_and_started_thread) {
    utility_log_capture_t logs;
    EXPECT_TRUE(utility_t::HaveEventLoop(QCoreApplication::instance()->thread()));
    QThread thread;
    thread.start();
    // started() is emitted from the new thread once its dispatcher exists.
    std::promise<void> running;
    QObject probe;
    probe.moveToThread(&thread);
    QMetaObject::invokeMethod(&probe, [&] { running.set_value(); });
    running.get_future().get();
    EXPECT_TRUE(utility_t::HaveEventLoop(&thread));
    thread.quit();
    thread.wait();
    auto const records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    for (auto const& r : records) {
        EXPECT_EQ(r.message, QStringLiteral("Have event loop"));
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.function, QStringLiteral("HaveEventLoop"));
    }
}

TEST(have_event_loop, unstarted_thread) {
    utility_log_capture_t logs;
    QThread thread;
    EXPECT_FALSE(utility_t::HaveEventLoop(&thread));
    auto const records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, QStringLiteral("Not have event loop"));
    EXPECT_EQ(records[0].level, 2);
}

}  // namespace

#include "utility_t_wait_test.moc"

// Engine figures, each without and with the outbox (smtp_outbox_t) in one
// run:
//   1. sendEmails with 10 recipients, from the call to its return (median);
//      getMessage alone.
//   2. The longest stall of the engine thread's event loop while
//      notifications go to a server that answers slowly (never), and while
//      the client is rebuilt.
// Run: build/bench/engine/engine_bench
#include "loopback_smtp_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "smtp_outbox_t.h"
#include "smtp_t.h"
#include "template_snmp_email_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using database::persistent::objects::ps_email_notify_t;

namespace {

// v must have at least one element; both callers pass 2000, for which v[1000] is returned.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ticks every millisecond on the thread it lives in and records the
// longest gap between two ticks.
class stall_meter_t : public QObject {
public:
    // The timer is a plain member without a parent, so it belongs to the thread that runs this
    // constructor, and a later moveToThread() of the meter would leave it behind. Create the meter
    // in the thread to be measured.
    stall_meter_t() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            qint64 const now = clock_.nsecsElapsed();
            // A negative last_ means that there was no tick yet, so the first tick only sets the
            // mark. Ticks at 1, 2 and 9 ms give a longest gap of 7 ms.
            if (last_ >= 0) longest_ = std::max(longest_.load(), now - last_);
            last_ = now;
        });
    }
    // Call it in the meter's own thread, because a QTimer can't be started from another one. It
    // clears the previous result, so one meter serves several measurements.
    void start() {
        clock_.start();
        last_ = -1;
        longest_ = 0;
        timer_.start();
    }
    // May be called from another thread while the meter runs. The interval itself is part of the
    // gap: a loop that is never blocked gives about 1 ms, not 0.
    double longestMs() const { return longest_ / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    // Atomic because the engine thread writes it and main reads it; last_ and clock_ are touched
    // only in the meter's thread.
    std::atomic<qint64> longest_{0};
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    utility::logs::log_config_t quiet;
    quiet.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(quiet);

    loopback_smtp_t silent;
    if (!silent.start({"--silent"})) {
        std::fprintf(stderr, "receiver did not start\n");
        return 1;
    }
    for (bool const withOutbox : {false, true}) {
        // Set before the database and the engine of this pass exist, so neither sees the setting
        // change.
        smtp_outbox_t::setEnabled(withOutbox);
        std::printf("--- %s the outbox\n", withOutbox ? "with" : "without");
        // A new folder and database for each pass, so the second one does not start with rows left
        // by the first.
        QTemporaryDir dir;
        database::database_t db(dir.filePath("bench.db"));
        // Stored before any engine is built on db, and points the notifications at the silent
        // receiver.
        db.storeSMTP(database::persistent::objects::ps_smtp_notify_t(
            "127.0.0.1", silent.port(), "panel@example.org", "", "TCP", "NONE"));

        // --- 1. sendEmails and getMessage on the calling thread
        {
            // This engine lives in the main thread, where no event loop runs during the
            // measurement. Calls it queues to objects of this thread stay queued, and the figure
            // covers the call alone.
            smtp_engine::smtp_t engine(&db);
            QList<ps_email_notify_t> recipients;
            for (int i = 0; i < 10; ++i)
                recipients << ps_email_notify_t(
                    QStringLiteral("user%1@example.org").arg(i), QStringLiteral("User %1").arg(i));
            std::vector<double> send, compose;
            smtp_engine::template_snmp_email_t tpl;
            for (int i = 0; i < 2000; ++i) {
                QElapsedTimer t;
                t.start();
                engine.sendEmails(
                    recipients, QStringLiteral("Alarm %1").arg(i), QStringLiteral("The garage door is open."));
                // Nanoseconds to microseconds, the unit of the goal printed below.
                send.push_back(t.nsecsElapsed() / 1000.0);
                t.restart();
                QString const body =
                    tpl.getMessage(QStringLiteral("Alarm"), QStringLiteral("The garage door is open."));
                compose.push_back(t.nsecsElapsed() / 1000.0);
                // True at i = 99, 199 and so on, after both samples were taken, so the clearing is
                // not timed and the queue holds the events of 100 rounds at most.
                if (i % 100 == 99) {
                    // Drop what was queued to the client: this part measures the call alone.
                    QCoreApplication::removePostedEvents(nullptr, QEvent::MetaCall);
                }
            }
            QCoreApplication::removePostedEvents(nullptr, QEvent::MetaCall);
            std::printf("sendEmails, 10 recipients: median %.1f us (goal < 100 us)\n", median(send));
            std::printf("getMessage: median %.1f us\n", median(compose));
        }

        // --- 2. event-loop stalls of the engine thread
        {
            QThread thread;
            // Needed because the engine does not exist yet and so can't be the target of the call
            // that creates it.
            QObject anchor;  // lives in the engine thread, to post work there
            anchor.moveToThread(&thread);
            thread.start();
            smtp_engine::smtp_t* engine = nullptr;
            stall_meter_t* meter = nullptr;
            // Blocking, so both pointers are set before main uses them and the locals captured by
            // reference stay valid while the lambda runs.
            QMetaObject::invokeMethod(
                &anchor,
                [&] {
                    engine = new smtp_engine::smtp_t(&db);
                    meter = new stall_meter_t();
                },
                Qt::BlockingQueuedConnection);
            QMetaObject::invokeMethod(
                meter, [meter] { meter->start(); }, Qt::BlockingQueuedConnection);
            QList<ps_email_notify_t> one{ps_email_notify_t("ann@example.org", "Ann")};
            for (int i = 0; i < 20; ++i) {
                // Queued, so main does not wait for the send; the pointer and the list are
                // therefore captured by value. Twenty sends 50 ms apart make about one second of
                // measurement.
                QMetaObject::invokeMethod(
                    engine, [engine, one] { engine->sendEmails(one, "Slow server", "Body"); }, Qt::QueuedConnection);
                QThread::msleep(50);
            }
            double const sending = meter->longestMs();
            // Starts the second measurement from zero, so a stall while sending does not count as
            // one while rebuilding.
            QMetaObject::invokeMethod(
                meter, [meter] { meter->start(); }, Qt::BlockingQueuedConnection);
            for (int i = 0; i < 200; ++i) {
                QMetaObject::invokeMethod(
                    engine, [engine] { emit engine->reinit_smtp_client(); }, Qt::QueuedConnection);
                // Pauses after i = 0, 10, 20 and so on: the rebuilds arrive in bursts of ten,
                // about 200 ms in all.
                if (i % 10 == 0) QThread::msleep(10);
            }
            // Lets the queued rebuilds run. A stall is recorded only by the tick that follows it,
            // so the loop must also get to tick again before the value is read.
            QThread::msleep(500);
            double const rebuilding = meter->longestMs();
            // Both objects are deleted in the thread they live in, where their timers may be
            // stopped, and while its event loop still runs.
            QMetaObject::invokeMethod(
                engine,
                [&] {
                    delete meter;
                    delete engine;
                },
                Qt::BlockingQueuedConnection);
            thread.quit();
            // Destroying a QThread that is still running aborts the program, so the thread must
            // have ended before this block does.
            thread.wait();
            std::printf("longest engine-loop stall while sending to a silent server: %.2f ms (goal < 5 ms)\n", sending);
            std::printf("longest engine-loop stall during 200 client rebuilds: %.2f ms\n", rebuilding);
        }
    }
    silent.stop();
    return 0;
}

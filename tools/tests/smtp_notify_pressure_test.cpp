// smtp-notify with the outbox under pressure, end to end on real SQLite
// files and the loopback receiver: intake that never waits behind retries
// or the rate, a prompt stop on SIGTERM whatever the server does, invalid
// and repeated recipients, and outbox run from a cron-like loop.

#include "database_t.h"
#include "free_port.h"
#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace {

class pressure_t : public tool_fixture_t {
protected:
    QList<QJsonObject> listed() const {
        QList<QJsonObject> out;
        for (QString const& l : run({"outbox", "list", "--json"}).out.split('\n', Qt::SkipEmptyParts))
            out << QJsonDocument::fromJson(l.toUtf8()).object();
        return out;
    }
    int countIn(QString const& state) const {
        QList<QJsonObject> const all = listed();
        return int(std::count_if(
            all.begin(), all.end(), [&](QJsonObject const& e) { return e["state"].toString() == state; }));
    }
    template <typename P> static bool waitFor(P predicate, int timeoutMs = 30000) {
        QElapsedTimer t;
        t.start();
        while (!predicate() && t.elapsed() < timeoutMs) QThread::msleep(50);
        return predicate();
    }
    static QByteArray requests(int n, char const* prefix = "alarm") {
        QByteArray lines;
        for (int i = 1; i <= n; ++i)
            lines += QStringLiteral("{\"subject\":\"%1 %2\",\"text\":\"t\",\"id\":%2}\n").arg(prefix).arg(i).toUtf8();
        return lines;
    }
    // Reads answer lines until n came or the time is up.
    static QList<QJsonObject> answers(QProcess& p, int n, int timeoutMs) {
        QList<QJsonObject> out;
        QElapsedTimer t;
        t.start();
        while (out.size() < n && t.elapsed() < timeoutMs && p.state() == QProcess::Running) {
            if (!p.canReadLine()) p.waitForReadyRead(50);
            while (p.canReadLine()) out << QJsonDocument::fromJson(p.readLine()).object();
        }
        return out;
    }
    // Waits until serve has its signal handlers (its "serving" log line).
    static void waitServing(QProcess& p) {
        QByteArray log;
        while (!log.contains("\tserve\tserving requests") && p.state() == QProcess::Running) {
            p.waitForReadyRead(100);
            log += p.readAllStandardError();
        }
    }
};

// Server down, a 1 s schedule: 20 requests written at once are all in the
// outbox within a second and all answered within the bound, although the
// retries of the first ones are due again and again; once the server is up
// every one is delivered once.
TEST_F(pressure_t, requests_are_committed_and_answered_while_retries_are_due) {
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    QProcess serve;
    start(serve,
        {"serve", "--log-level", "4", "--retry-first", "1", "--retry-max", "1", "--answer-within", "2", "--rate", "60"},
        environment());
    waitServing(serve);
    QElapsedTimer since;
    since.start();
    serve.write(requests(20));
    serve.waitForBytesWritten(5000);
    ASSERT_TRUE(waitFor([&] { return listed().size() == 20; }, 5000));
    EXPECT_LT(since.elapsed(), 1500) << "committed at once, whatever the rate and the retries";
    QList<QJsonObject> const got = answers(serve, 20, 8000);
    ASSERT_EQ(got.size(), 20) << "each answered within the bound";
    QSet<int> ids;
    for (QJsonObject const& a : got) {
        EXPECT_EQ(a["state"].toString(), "queued");
        EXPECT_GT(a["outbox_id"].toInt(), 0);
        ids.insert(a["id"].toInt());
    }
    EXPECT_EQ(ids.size(), 20);
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--port", QString::number(port)}));
    serve.write(requests(1, "after"));
    serve.waitForBytesWritten(5000);
    ASSERT_TRUE(waitFor([&] { return countIn("delivered") == 21; }, 90000))
        << run({"outbox", "list"}).out.toStdString();
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(10000));
    EXPECT_EQ(server.messages().size(), 21);
}

// --rate 60 and 15 requests: all 15 are in the outbox at once, and they go
// out spaced by the rate (one a second), none dropped.
TEST_F(pressure_t, the_rate_spaces_delivery_but_never_intake) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    QProcess serve;
    start(serve, {"serve", "--log-level", "4", "--rate", "60"}, environment());
    waitServing(serve);
    serve.write(requests(15));
    serve.waitForBytesWritten(5000);
    ASSERT_TRUE(waitFor([&] { return listed().size() == 15; }, 1500)) << listed().size();
    EXPECT_LE(countIn("delivered"), 3) << "the rate holds";
    ASSERT_TRUE(waitFor([&] { return countIn("delivered") == 15; }, 60000));
    QList<QJsonObject> const got = answers(serve, 15, 10000);
    EXPECT_EQ(got.size(), 15);
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(10000));
    EXPECT_EQ(server.messages().size(), 15);
}

// --- SIGTERM ----------------------------------------------------------------------

struct stop_row_t {
    char const* name;
    QStringList command;  // what gets SIGTERM
    QStringList server;   // the receiver's options; {"down"}: no server
    int status;           // its exit status
};

void PrintTo(stop_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_notify_stop : public pressure_t, public ::testing::WithParamInterface<stop_row_t> {};

// Whatever the server does (silent, 421 at the greeting, down), SIGTERM ends
// each command within 2 s, nothing accepted is lost, and the next process
// delivers each notification, the one in flight at most twice.
TEST_P(smtp_notify_stop, sigterm_ends_within_two_seconds_and_loses_nothing) {
    stop_row_t const& r = GetParam();
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    loopback_smtp_t server;
    bool const down = r.server == QStringList{"down"};
    if (!down) {
        ASSERT_TRUE(server.start(QStringList{"--port", QString::number(port)} + r.server));
    }
    QStringList const fast{"--rate", "0", "--retry-first", "0.5", "--retry-max", "1"};
    // Something waits in the outbox for every command but send.
    if (r.command.first() != "send") {
        QProcess first;
        start(first, {"serve", "--log-level", "4", "--answer-within", "0.2", "--rate", "0"}, environment());
        waitServing(first);
        first.write(requests(2, "waiting"));
        first.waitForBytesWritten(5000);
        ASSERT_EQ(answers(first, 2, 5000).size(), 2);
        first.terminate();
        ASSERT_TRUE(first.waitForFinished(5000));
        ASSERT_EQ(listed().size(), 2);
    }
    QProcess p;
    start(p,
        QStringList(r.command) << "--log-level"
                               << "4" << fast,
        environment());
    if (r.command.first() == "serve") {
        waitServing(p);
        p.write(requests(2, "served"));
        p.waitForBytesWritten(5000);
    }
    QThread::msleep(1000);  // an attempt is under way (or refused)
    ASSERT_EQ(p.state(), QProcess::Running) << "still waiting when the signal comes";
    QElapsedTimer stopping;
    stopping.start();
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(10000));
    // The tool's own bound is 2 s; the rest is room for being scheduled on a
    // machine that runs the whole suite at once (the commands never wait
    // for an attempt or a server past their bound, so a fault shows as the
    // 10 s above or an attempt's time, far beyond this).
    EXPECT_LT(stopping.elapsed(), 3000);
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), r.status) << p.readAllStandardError().toStdString();
    int const kept = listed().size();
    EXPECT_EQ(kept, r.command.first() == "send" ? 1 : r.command.first() == "serve" ? 4 : 2);

    // Up and well: everything kept goes out, once (the one in flight at most twice).
    server.stop();
    loopback_smtp_t good;
    ASSERT_TRUE(good.start({"--port", QString::number(port)}));
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_EQ(flushed.status, 0) << flushed.out.toStdString() << flushed.err.toStdString();
    EXPECT_EQ(countIn("delivered"), kept);
    EXPECT_GE(good.messages().size(), kept);
    EXPECT_LE(good.messages().size(), kept + 1);
}

QStringList const kSilent{"--delay", "GREETING=60"};
QStringList const kBusy{"--reply", "GREETING=421"};
QStringList const kDown{"down"};
QStringList const kServe{"serve"};
QStringList const kFlush{"outbox", "flush"};
QStringList const kRun{"outbox", "run"};
QStringList const kSend{"send", "--subject", "s", "--text", "t"};

INSTANTIATE_TEST_SUITE_P(table, smtp_notify_stop,
    ::testing::Values(stop_row_t{"serve_silent", kServe, kSilent, 0}, stop_row_t{"serve_421", kServe, kBusy, 0},
        stop_row_t{"serve_down", kServe, kDown, 0}, stop_row_t{"flush_silent", kFlush, kSilent, 75},
        stop_row_t{"run_silent", kRun, kSilent, 75}, stop_row_t{"run_421", kRun, kBusy, 75},
        stop_row_t{"run_down", kRun, kDown, 75}, stop_row_t{"send_silent", kSend, kSilent, 75}),
    [](::testing::TestParamInfo<stop_row_t> const& i) { return std::string(i.param.name); });

// --- addresses --------------------------------------------------------------------

// A host that stores its recipients itself: one invalid address and one
// stored twice (the domain in capitals) among three. The valid ones get it,
// each mailbox once; the invalid one is named and listed as failed.
TEST_F(pressure_t, an_invalid_or_repeated_recipient_never_keeps_the_alarm_from_the_others) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    {
        database::database_t db(defaultDatabase());
        ASSERT_FALSE(db.addEmail("ops@example.org", "Ops").isEmpty());
        ASSERT_FALSE(db.addEmail("not an address", "Typo").isEmpty());
        ASSERT_FALSE(db.addEmail("ops@EXAMPLE.ORG", "Ops again").isEmpty());
        ASSERT_FALSE(db.addEmail("night@example.org", "Night").isEmpty());
    }
    tool_result_t const sent = run({"send", "--subject", "Door", "--text", "open", "--log-level", "2"});
    EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.startsWith("sent <")) << sent.out.toStdString();
    EXPECT_EQ(sent.err.count("not an address"), 1) << sent.err.toStdString();
    ASSERT_TRUE(server.waitForMessages(1));
    QStringList rcpts;
    for (QJsonValue const& v : server.messages().value(0)["rcpt_tos"].toArray()) rcpts << v.toString();
    EXPECT_EQ(rcpts, (QStringList{"ops@example.org", "night@example.org"}));
    QJsonArray const recipients = listed().value(0)["recipients"].toArray();
    ASSERT_EQ(recipients.size(), 3);
    QJsonObject const dropped = recipients.at(2).toObject();
    EXPECT_EQ(dropped["address"].toString(), "not an address");
    EXPECT_EQ(dropped["state"].toString(), "failed");
    EXPECT_EQ(dropped["reply"].toString(), "invalid address");

    // The tool is the door that checks: the same mailbox is refused, naming its key.
    tool_result_t const again = run({"recipients", "add", "night@Example.Org"});
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(again.err.contains("0000000004")) << again.err.toStdString();
}

// Only invalid recipients: refused whole, nothing kept.
TEST_F(pressure_t, no_valid_recipient_is_refused_and_nothing_is_kept) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    {
        database::database_t db(defaultDatabase());
        ASSERT_FALSE(db.addEmail("not an address", "Typo").isEmpty());
    }
    tool_result_t const sent = run({"send", "--subject", "Door", "--text", "open"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_TRUE(sent.err.contains("invalid recipient address")) << sent.err.toStdString();
    EXPECT_TRUE(listed().isEmpty());
}

// serve tells "needs a person" from "will be retried": a refused login is
// answered held, a server that is down queued.
TEST_F(pressure_t, serve_answers_held_for_a_refused_login_and_queued_for_a_server_down) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--user", "panel@example.org", "--password", "right", "--mechs", "PLAIN"}));
    storeLogin(server.port(), "wrong");
    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const held = run({"serve", "--rate", "0"}, requests(1));
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(QJsonDocument::fromJson(held.out.toUtf8()).object()["state"].toString(), "held")
        << held.out.toStdString();
    server.stop();
    tool_result_t const queued = run({"serve", "--rate", "0"}, requests(1, "down"));
    EXPECT_EQ(QJsonDocument::fromJson(queued.out.toUtf8()).object()["state"].toString(), "queued")
        << queued.out.toStdString();
}

// --- outbox flush: bounded, and what it could not do ---------------------------------

// A send killed during DATA leaves its entry "sending" under a process that
// is gone: flush takes it over and delivers it (before, it exited 0 at once
// without touching it).
TEST_F(pressure_t, flush_takes_over_the_entry_of_a_killed_send) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--delay-data", "30"}));
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    QProcess sending;
    start(sending, {"send", "--subject", "Door", "--text", "open", "--rate", "0"}, environment());
    ASSERT_TRUE(waitFor([&] { return server.dialogue().contains("C: DATA"); }));
    ::kill(pid_t(sending.processId()), SIGKILL);
    ASSERT_TRUE(sending.waitForFinished(5000));
    ASSERT_EQ(listed().value(0)["state"].toString(), "sending");
    server.stop();
    loopback_smtp_t good;
    ASSERT_TRUE(good.start({"--port", QString::number(server.port())}));
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_EQ(flushed.status, 0) << flushed.out.toStdString() << flushed.err.toStdString();
    EXPECT_EQ(listed().value(0)["state"].toString(), "delivered");
    EXPECT_EQ(good.messages().size(), 1);
}

// A file it cannot write (another process holds it locked): exit 2 with the
// reason, within the store's busy time-out, instead of waiting for ever.
TEST_F(pressure_t, flush_of_a_file_it_cannot_write_exits_2_with_the_reason) {
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    ASSERT_EQ(run({"send", "--subject", "Door", "--text", "open"}).status, 75);
    QProcess locker;
    locker.start(QStringLiteral("sqlite3"), {defaultDatabase() + ".outbox"});
    if (!locker.waitForStarted(5000)) GTEST_SKIP() << "no sqlite3 on PATH";
    locker.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    ASSERT_TRUE(locker.waitForReadyRead(5000));
    QElapsedTimer t;
    t.start();
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_LT(t.elapsed(), 20000);
    EXPECT_EQ(flushed.status, 2) << flushed.out.toStdString() << flushed.err.toStdString();
    EXPECT_TRUE(flushed.err.contains("database is locked")) << flushed.err.toStdString();
    locker.write("ROLLBACK;\n.quit\n");
    locker.closeWriteChannel();
    locker.waitForFinished(5000);
}

// An outbox file made immutable (chattr +i): flush exits 2 at once, naming
// each entry it could not attempt (it waited for ever before).
TEST_F(pressure_t, flush_of_an_immutable_outbox_exits_2_and_names_what_waits) {
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    ASSERT_EQ(run({"send", "--subject", "Door", "--text", "open", "--retry-first", "100"}).status, 75);
    QString const file = defaultDatabase() + ".outbox";
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), {"+i", file});
    if (!chattr.waitForFinished(5000) || chattr.exitStatus() != QProcess::NormalExit || chattr.exitCode() != 0)
        GTEST_SKIP() << "chattr +i is not possible here (needs root and a file system that has it)";
    QElapsedTimer t;
    t.start();
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    QProcess::execute(QStringLiteral("chattr"), {"-i", file});
    EXPECT_LT(t.elapsed(), 20000);
    EXPECT_EQ(flushed.status, 2) << flushed.out.toStdString() << flushed.err.toStdString();
    EXPECT_TRUE(flushed.err.contains("not attempted 1: the outbox cannot be written")) << flushed.err.toStdString();
}

// --- who retries -------------------------------------------------------------------

// send with the server down leaves it queued; a cron-like loop of
// "outbox run --once" delivers it once the server is up, then exits 0.
TEST_F(pressure_t, outbox_run_once_from_a_loop_delivers_what_send_left) {
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const sent = run({"send", "--subject", "Door", "--text", "open", "--retry-first", "0.5"});
    ASSERT_EQ(sent.status, 75);
    EXPECT_TRUE(sent.out.contains("outbox run")) << "the queued line says what retries";
    EXPECT_EQ(run({"outbox", "run", "--once", "--rate", "0"}).status, 75) << "still down";
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--port", QString::number(port)}));
    int status = -1;
    for (int round = 0; round < 20 && status != 0; ++round) {
        status = run({"outbox", "run", "--once", "--rate", "0"}).status;
        if (status != 0) QThread::msleep(500);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.messages().size(), 1);
    EXPECT_EQ(run({"outbox", "run", "--once"}).status, 0) << "nothing left";
}

}  // namespace

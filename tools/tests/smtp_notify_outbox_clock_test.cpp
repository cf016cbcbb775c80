// smtp-notify's outbox against clocks that jump (faketime) and senders that
// die: a clock once ahead or behind never stops delivery nor gives a
// notification up unattempted, an entry left in flight by a killed process
// (reaped or not) is sent by the next flush, and a slow attempt is never
// taken over while its process lives. And an entry dropped during its
// attempt: send reports what that attempt did.

#include "free_port.h"
#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

char const* const kFaketime = "/usr/bin/faketime";

class outbox_clock_tool_t : public tool_fixture_t {
protected:
    void SetUp() override {
        if (!QFileInfo::exists(QString::fromLatin1(kFaketime)))
            GTEST_SKIP() << "faketime is not installed (scripts/install-deps.sh installs it)";
    }

    // The tool with its wall clock moved by offset ("+1d", "-2d", "+90s");
    // its monotonic clock is left alone, as a clock set by hand or NTP would.
    tool_result_t runShifted(QString const& offset, QStringList const& args) const {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(QString::fromLatin1(kFaketime),
            QStringList{"-m", "--exclude-monotonic", "-f", offset, QStringLiteral(SMTP_NOTIFY_BINARY)} + args);
        if (!p.waitForStarted(10000)) return tool_result_t{-1, {}, QStringLiteral("faketime did not start")};
        return finish(p);
    }

    QList<QJsonObject> listed() const {
        QList<QJsonObject> out;
        for (QString const& l : ok({"outbox", "list", "--json"}).split('\n', Qt::SkipEmptyParts))
            out << QJsonDocument::fromJson(l.toUtf8()).object();
        return out;
    }

    template <typename P> static bool waitFor(P predicate, int timeoutMs = 30000) {
        QElapsedTimer t;
        t.start();
        while (!predicate() && t.elapsed() < timeoutMs) QThread::msleep(50);
        return predicate();
    }
};

TEST_F(outbox_clock_tool_t, a_send_under_a_clock_a_day_ahead_does_not_hold_back_the_sends_after_it) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    // It leaves the rate's next slot a day ahead.
    tool_result_t const ahead = runShifted("+1d", {"send", "--subject", "ahead", "--text", "t"});
    ASSERT_EQ(ahead.status, 0) << ahead.out.toStdString() << ahead.err.toStdString();
    tool_result_t const later = run({"send", "--subject", "later", "--text", "t"});
    EXPECT_EQ(later.status, 0) << later.out.toStdString() << later.err.toStdString();
    EXPECT_TRUE(server.waitForMessages(2)) << "both delivered";
}

TEST_F(outbox_clock_tool_t, a_clock_that_was_behind_costs_one_attempt_not_the_notification) {
    int const port = freePort();
    storeServer(port);  // nothing listens yet
    ok({"recipients", "add", "ops@example.org"});
    for (char const* subject : {"first", "second"}) {
        tool_result_t const behind = runShifted("-2d", {"send", "--subject", subject, "--text", "t"});
        ASSERT_EQ(behind.status, 75) << behind.out.toStdString() << behind.err.toStdString();
    }
    // The clock is right again: both lifetimes ended a day ago.
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--port", QString::number(port)}));
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_EQ(flushed.status, 0) << flushed.out.toStdString() << flushed.err.toStdString();
    EXPECT_TRUE(server.waitForMessages(2));
    for (QJsonObject const& e : listed())
        EXPECT_EQ(e["state"].toString(), "delivered") << e["subject"].toString().toStdString();
}

// A send killed during DATA whose parent does not reap it (a zombie): its
// pid and start time still answer, yet it will never finish its attempt.
TEST_F(outbox_clock_tool_t, an_entry_left_in_flight_by_a_killed_send_is_sent_by_the_next_flush) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--delay-data", "2"}));
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});

    QProcessEnvironment const env = environment();
    QList<QByteArray> envText;
    for (QString const& k : env.keys()) envText << (k + "=" + env.value(k)).toLocal8Bit();
    std::vector<char*> envp;
    for (QByteArray& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    QByteArray binary(SMTP_NOTIFY_BINARY);
    char arg1[] = "send", arg2[] = "--subject", arg3[] = "killed", arg4[] = "--text", arg5[] = "t";
    char* argv[] = {binary.data(), arg1, arg2, arg3, arg4, arg5, nullptr};
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int const null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv, envp.data());
        _exit(127);
    }
    bool const inData = waitFor([&] { return server.dialogue().contains("C: DATA"); });
    ::kill(child, SIGKILL);
    ASSERT_TRUE(inData) << server.dialogue().toStdString();
    ASSERT_TRUE(waitFor(
        [&] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
        },
        10000))
        << "a zombie";
    ASSERT_EQ(listed().value(0)["state"].toString(), "sending");

    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_EQ(flushed.status, 0) << flushed.out.toStdString() << flushed.err.toStdString();
    EXPECT_EQ(listed().value(0)["state"].toString(), "delivered");
    EXPECT_EQ(listed().value(0)["attempts"].toInt(), 2);
    ::waitpid(child, nullptr, 0);
}

// The attempt takes longer than a minute as another process's clock sees
// it; its process lives, so the other process leaves it alone (else the
// notification went out twice).
TEST_F(outbox_clock_tool_t, a_slow_attempt_is_not_taken_over_while_its_process_lives) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--delay-data", "4"}));
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    QProcess slow;
    start(slow, {"send", "--subject", "slow", "--text", "t"}, environment());
    slow.closeWriteChannel();
    ASSERT_TRUE(waitFor([&] { return server.dialogue().contains("C: DATA"); }));

    for (char const* offset : {"+90s", "+299s"}) {
        tool_result_t const other = runShifted(offset, {"outbox", "flush", "--rate", "0"});
        EXPECT_NE(other.status, -1) << offset << ": " << other.err.toStdString();
    }
    ASSERT_TRUE(slow.waitForFinished(60000));
    EXPECT_EQ(slow.exitCode(), 0) << slow.readAllStandardError().toStdString();
    QThread::msleep(4500);  // what a second attempt would take to arrive
    EXPECT_EQ(server.messages().size(), 1) << "sent once";
    EXPECT_EQ(listed().value(0)["attempts"].toInt(), 1);
}

// --- dropped during its attempt --------------------------------------------------------

struct drop_row_t {
    char const* name;
    QStringList serverOptions;
    int status;
    char const* out;
    char const* err;
};

void PrintTo(drop_row_t const& r, std::ostream* os) { *os << r.name; }

class send_dropped_meanwhile : public outbox_clock_tool_t, public ::testing::WithParamInterface<drop_row_t> {
protected:
    void SetUp() override {}  // no faketime here
};

TEST_P(send_dropped_meanwhile, reports_what_the_attempt_did) {
    drop_row_t const& r = GetParam();
    loopback_smtp_t server;
    ASSERT_TRUE(server.start(QStringList{"--delay-data", "2"} + r.serverOptions));
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    QProcess sending;
    start(sending, {"send", "--subject", "dropped", "--text", "t"}, environment());
    sending.closeWriteChannel();
    ASSERT_TRUE(waitFor([&] { return server.dialogue().contains("C: DATA"); }));
    ASSERT_EQ(listed().value(0)["state"].toString(), "sending");
    ok({"outbox", "drop", "1"});
    ASSERT_TRUE(sending.waitForFinished(60000));
    QString const out = QString::fromUtf8(sending.readAllStandardOutput());
    QString const err = QString::fromUtf8(sending.readAllStandardError());
    EXPECT_EQ(sending.exitCode(), r.status) << out.toStdString() << err.toStdString();
    EXPECT_EQ(out, QString::fromLatin1(r.out)) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromLatin1(r.err))) << err.toStdString();
    EXPECT_TRUE(listed().isEmpty()) << "the drop stands";
}

INSTANTIATE_TEST_SUITE_P(table, send_dropped_meanwhile,
    ::testing::Values(drop_row_t{"delivered", {}, 0, "sent\n", "dropped from the outbox during its attempt"},
        drop_row_t{
            "refused", {"--reply", "DATA=550"}, 1, "", "not sent (dropped from the outbox during its attempt) [18"},
        drop_row_t{
            "to_be_retried", {"--reply", "DATA=451"}, 1, "", "not sent (dropped from the outbox during its attempt)"}),
    [](::testing::TestParamInfo<drop_row_t> const& i) { return std::string(i.param.name); });

}  // namespace

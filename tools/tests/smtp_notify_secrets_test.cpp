// Secrets at rest: smtp-notify leaves no core file (and is not dumpable), and
// warns about a database file others may read, whatever the log level.

#include "loopback_smtp_t.h"
#include "reachable_copy_t.h"
#include "tool_fixture_t.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray procFile(qint64 pid, char const* name) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits until a running serve has set itself up (its log line says so).
bool waitServing(QProcess& serve) {
    QByteArray log;
    QElapsedTimer timer;
    timer.start();
    while (
        !log.contains("\tserve\tserving requests") && serve.state() == QProcess::Running && timer.elapsed() < 30000) {
        serve.waitForReadyRead(100);
        log += serve.readAllStandardError();
    }
    return log.contains("\tserve\tserving requests");
}

}  // namespace

// The core file limit of a running serve is 0, soft and hard.
TEST_F(tool_fixture_t, serve_runs_without_core_files) {
    QProcess serve;
    start(serve, {"serve", "--log-level", "4"}, environment());
    ASSERT_TRUE(waitServing(serve));
    QByteArray line;
    for (QByteArray const& l : procFile(serve.processId(), "limits").split('\n'))
        if (l.startsWith("Max core file size")) line = l.simplified();
    EXPECT_EQ(line, QByteArray("Max core file size 0 0 bytes"));
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(30000));
    EXPECT_EQ(serve.exitCode(), 0);
}

// Not dumpable: the kernel gives its /proc entries to root, so a process of
// the same user cannot read its memory. Seen on a serve run as nobody.
TEST_F(tool_fixture_t, serve_is_not_dumpable) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as nobody, which needs root";
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0777), 0);
    if (!reachable_copy_t::reachable(home.path()))
        GTEST_SKIP() << "nobody cannot reach the scratch home " << home.path().toStdString() << " (TMPDIR)";
    // Below a folder only root may enter, nobody runs a copy of the tool.
    reachable_copy_t reachable;
    QString const tool = reachable.program(QStringLiteral(SMTP_NOTIFY_BINARY));
    if (tool.isEmpty()) GTEST_SKIP() << "nobody cannot reach the tool: " << reachable.why().toStdString();
    QProcessEnvironment env = environment();
    reachable.addTo(&env);
    QProcess serve;
    serve.setProcessEnvironment(env);
    serve.start(QStringLiteral("setpriv"),
        {"--reuid=65534", "--regid=65534", "--clear-groups", tool, "serve", "--log-level", "4"});
    ASSERT_TRUE(serve.waitForStarted(10000));
    ASSERT_TRUE(waitServing(serve)) << serve.readAllStandardError().toStdString();
    qint64 const pid = serve.processId();  // setpriv executes the tool in its own process
    QByteArray uid;
    for (QByteArray const& l : procFile(pid, "status").split('\n'))
        if (l.startsWith("Uid:")) uid = l.simplified();
    EXPECT_EQ(uid, QByteArray("Uid: 65534 65534 65534 65534"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(QStringLiteral("/proc/%1/status").arg(pid)).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a dumpable process owns its /proc entries";
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(30000));
    EXPECT_EQ(serve.exitCode(), 0);
}

struct mode_row_t {
    char const* name;
    mode_t mode;
    bool warns;
};

void PrintTo(mode_row_t const& row, std::ostream* os) { *os << row.name; }

class database_mode_test : public tool_fixture_t, public ::testing::WithParamInterface<mode_row_t> {};

// Without --log-level: one warning on standard error naming the file and
// its mode, for commands that open the database directly or in the host.
TEST_P(database_mode_test, looser_than_0600_is_warned_about) {
    ok({"recipients", "add", "ops@example.org"});
    ASSERT_EQ(::chmod(QFile::encodeName(defaultDatabase()).constData(), GetParam().mode), 0);
    QString const expected = QStringLiteral("smtp-notify: warning: %1 has mode %2: ")
                                 .arg(defaultDatabase())
                                 .arg(uint(GetParam().mode), 4, 8, QLatin1Char('0'));
    for (QStringList const& command : {QStringList{"recipients", "list"}, QStringList{"serve"}, QStringList{"test"}}) {
        tool_result_t const r = run(command);
        EXPECT_EQ(r.err.count("warning:"), GetParam().warns ? 1 : 0)
            << command.join(' ').toStdString() << ": " << r.err.toStdString();
        if (GetParam().warns) {
            EXPECT_TRUE(r.err.startsWith(expected)) << r.err.toStdString();
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(defaultDatabase()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode) << "the tool warns, it does not change the mode";
}

INSTANTIATE_TEST_SUITE_P(modes, database_mode_test,
    ::testing::Values(mode_row_t{"owner_only", 0600, false}, mode_row_t{"owner_read_only", 0400, false},
        mode_row_t{"group_readable", 0640, true}, mode_row_t{"world_readable", 0644, true},
        mode_row_t{"others_write_only", 0602, true}),
    [](auto const& info) { return std::string(info.param.name); });

// --- the stored password stays with the account it was given for -----------------

struct account_row_t {
    char const* name;
    char const* auth;
    QStringList first;  // run before the command that talks to the server (empty: none)
    QStringList command;
    bool passwordOnWire;
};

void PrintTo(account_row_t const& row, std::ostream* os) { *os << row.name; }

class stored_password_test : public tool_fixture_t, public ::testing::WithParamInterface<account_row_t> {};

// Whether the password went over the wire in any form: in the clear, or in
// any base64 token of a client line (every AUTH encoding carries it so).
bool passwordSent(QString const& dialogue, QByteArray const& password) {
    for (QString const& line : dialogue.split('\n')) {
        if (!line.startsWith("C: ")) continue;
        QByteArray const bytes = line.mid(3).toUtf8();
        if (bytes.contains(password)) return true;
        for (QByteArray const& token : bytes.trimmed().split(' ')) {
            auto const decoded = QByteArray::fromBase64Encoding(token, QByteArray::AbortOnBase64DecodingErrors);
            if (decoded && decoded.decoded.contains(password)) return true;
        }
    }
    return false;
}

TEST_P(stored_password_test, old_password_never_reaches_the_wire_for_another_user) {
    account_row_t const& row = GetParam();
    QByteArray const password = "Pw-of-panel-7z";
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--user", "panel@example.org", "--password", QString::fromLatin1(password)}));
    QProcessEnvironment env = environment();
    env.insert("SMTP_NOTIFY_PASSWORD", QString::fromLatin1(password));
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()), "--user",
                      "panel@example.org", "--connection", "TCP", "--auth", row.auth},
                  {}, &env)
                  .status,
        0);
    ok({"recipients", "add", "ops@example.org"});
    if (!row.first.isEmpty()) ok(row.first);
    tool_result_t const r = run(row.command);
    EXPECT_NE(r.status, -1) << r.err.toStdString();
    QString const dialogue = server.dialogue();
    ASSERT_TRUE(dialogue.contains("C: EHLO")) << "the command talked to the server";
    EXPECT_EQ(passwordSent(dialogue, password), row.passwordOnWire) << dialogue.toStdString();
}

INSTANTIATE_TEST_SUITE_P(table, stored_password_test,
    ::testing::Values(
        account_row_t{"settings_set_user_then_send_plain", "PLAIN", {"settings", "set", "--user", "other@example.org"},
            {"send", "--subject", "s", "--text", "t"}, false},
        account_row_t{"settings_set_user_then_send_login", "LOGIN", {"settings", "set", "--user", "other@example.org"},
            {"send", "--subject", "s", "--text", "t"}, false},
        account_row_t{"test_with_another_user_plain", "PLAIN", {}, {"test", "--user", "other@example.org"}, false},
        account_row_t{"test_with_another_user_login", "LOGIN", {}, {"test", "--user", "other@example.org"}, false},
        // The check sees the password where it is meant to go.
        account_row_t{"test_with_the_same_user_sends_it", "PLAIN", {}, {"test"}, true},
        account_row_t{
            "send_with_the_same_user_sends_it", "LOGIN", {}, {"send", "--subject", "s", "--text", "t"}, true}),
    [](auto const& info) { return std::string(info.param.name); });

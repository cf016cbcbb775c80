// What smtp-notify reads from standard input, always within a bound: the
// serve request lines (1 MiB each) and the password of --password-stdin
// (16 KiB of UTF-8 without NUL). The stored password is read back from the
// file with Python's sqlite3 module.

#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>

namespace {

QJsonObject jsonLine(QByteArray const& line) { return QJsonDocument::fromJson(line).object(); }

const QJsonObject kTooLong{{"ok", false}, {"error", -1}, {"message", "request line too long"}, {"state", "failed"},
    {"outbox_id", QJsonValue()}};

// Reads one answer line of a running serve, at most 60 s.
QByteArray readAnswer(QProcess& p) {
    QElapsedTimer timer;
    timer.start();
    while (!p.canReadLine() && timer.elapsed() < 60000 && p.state() == QProcess::Running) p.waitForReadyRead(100);
    return p.canReadLine() ? p.readLine() : QByteArray();
}

// One field of /proc/PID/<file> ("VmRSS:" of status, "rchar:" of io), as a number.
qint64 procField(qint64 pid, char const* file, QByteArray const& name) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (QByteArray const& line : f.readAll().split('\n'))
        if (line.startsWith(name)) return line.mid(name.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

// The stored password as hexadecimal UTF-8, read by Python's sqlite3; "none"
// without a stored row.
QString storedPasswordHex(QString const& database) {
    QProcess py;
    py.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
        {"-c",
            "import sqlite3, sys\n"
            "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
            "r = c.execute('SELECT password FROM smtp WHERE id = 1').fetchone()\n"
            "print('none' if r is None else r[0].encode('utf-8', 'surrogatepass').hex())\n",
            database});
    py.waitForFinished(20000);
    return QString::fromUtf8(py.readAllStandardOutput()).trimmed();
}

}  // namespace

// --- serve: request lines of at most 1 MiB --------------------------------------

struct line_row_t {
    char const* name;
    int bytes;  // of the first line, without its line feed
    char const* message;
};

void PrintTo(line_row_t const& row, std::ostream* os) { *os << row.name; }

class serve_line_test : public tool_fixture_t, public ::testing::WithParamInterface<line_row_t> {};

// The first line is "{}" padded with blanks to its size; the second line,
// answered after it, proves the reading goes on at the right place.
TEST_P(serve_line_test, long_line_answered_and_the_next_one_served) {
    QProcess serve;
    start(serve, {"serve"}, environment());
    QByteArray line = "{}";
    line += QByteArray(GetParam().bytes - line.size(), ' ');
    serve.write(line + "\n{\"id\":2}\n");
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(60000));
    EXPECT_EQ(serve.exitCode(), 0);
    QList<QByteArray> const lines = serve.readAllStandardOutput().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(jsonLine(lines[0]).value("message").toString(), GetParam().message);
    EXPECT_EQ(jsonLine(lines[0]).value("error").toInt(), -1);
    EXPECT_EQ(jsonLine(lines[1]).value("id").toInt(), 2);
    EXPECT_EQ(jsonLine(lines[1]).value("message").toString(), "\"subject\" and \"text\" must be texts");
}

INSTANTIATE_TEST_SUITE_P(table, serve_line_test,
    ::testing::Values(line_row_t{"exactly_1_MiB", 1024 * 1024, "\"subject\" and \"text\" must be texts"},
        line_row_t{"one_byte_over", 1024 * 1024 + 1, "request line too long"},
        line_row_t{"three_MiB", 3 * 1024 * 1024, "request line too long"}),
    [](auto const& info) { return std::string(info.param.name); });

// A key repeated with an array or object value is not JSON (Qt would leak
// on it); the next line is served.
TEST_F(tool_fixture_t, serve_refuses_a_repeated_key_with_a_container_value) {
    QProcess serve;
    start(serve, {"serve"}, environment());
    serve.write("{\"subject\":\"s\",\"text\":\"t\",\"id\":[1],\"id\":{\"x\":[2]}}\n{\"id\":3}\n");
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(60000));
    QList<QByteArray> const lines = serve.readAllStandardOutput().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(jsonLine(lines[0]), (QJsonObject{{"ok", false}, {"error", -1}, {"message", "not a JSON object"},
                                      {"state", "failed"}, {"outbox_id", QJsonValue()}}));
    EXPECT_EQ(jsonLine(lines[1]).value("id").toInt(), 3);
}

// A 100 MB line is answered once and dropped; the request after it is sent.
TEST_F(tool_fixture_t, serve_skips_a_100_MB_line_and_sends_the_next_request) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    QProcess serve;
    start(serve, {"serve"}, environment());
    QByteArray const block(1024 * 1024, 'x');
    serve.write("{\"subject\":\"");
    for (int i = 0; i < 100; ++i) {
        serve.write(block);
        serve.waitForBytesWritten(30000);
    }
    serve.write("\"}\n{\"subject\":\"after\",\"text\":\"the long line\",\"id\":7}\n");
    EXPECT_EQ(jsonLine(readAnswer(serve)), kTooLong);
    QJsonObject const second = jsonLine(readAnswer(serve));
    EXPECT_EQ(second, (QJsonObject{{"ok", true}, {"error", 0}, {"message", ""}, {"state", "delivered"},
                          {"outbox_id", 1}, {"id", 7}}));
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(30000));
    EXPECT_EQ(serve.exitCode(), 0);
    EXPECT_TRUE(serve.readAllStandardOutput().isEmpty());
    ASSERT_EQ(server.messages().size(), 1);
    EXPECT_TRUE(server.parsed(0).value("html").toString().contains("the long line"));
}

// Endless input without a line feed: one answer, and the process keeps
// reading (hundreds of MB) in bounded memory, then ends at SIGTERM.
TEST_F(tool_fixture_t, serve_reading_dev_zero_answers_once_and_stays_small) {
    QProcess serve;
    serve.setStandardInputFile(QStringLiteral("/dev/zero"));
    start(serve, {"serve"}, environment());
    EXPECT_EQ(jsonLine(readAnswer(serve)), kTooLong);
    qint64 const pid = serve.processId();
    QElapsedTimer timer;
    timer.start();
    qint64 read = 0;
    while ((read = procField(pid, "io", "rchar:")) < 400LL * 1024 * 1024 && timer.elapsed() < 60000 &&
           serve.state() == QProcess::Running)
        serve.waitForReadyRead(50);
    EXPECT_GE(read, 400LL * 1024 * 1024) << "serve stopped reading";
    qint64 const rssKiB = procField(pid, "status", "VmRSS:");
    EXPECT_GT(rssKiB, 0);
    EXPECT_LT(rssKiB, 150 * 1024) << "a generous bound: far less than what was read";
    EXPECT_FALSE(serve.canReadLine()) << "one answer for the one endless line";
    serve.terminate();
    ASSERT_TRUE(serve.waitForFinished(30000));
    EXPECT_EQ(serve.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(serve.exitCode(), 0);
}

// --- --password-stdin -------------------------------------------------------------

struct secret_row_t {
    char const* name;
    QByteArray input;
    int status;
    QByteArray stored;  // with status 0: what is stored; else the password stays "old"
    char const* says;   // with status 2: part of the message
};

void PrintTo(secret_row_t const& row, std::ostream* os) { *os << row.name; }

class password_stdin_test : public tool_fixture_t, public ::testing::WithParamInterface<secret_row_t> {};

TEST_P(password_stdin_test, stored_exactly_or_refused_with_nothing_changed) {
    secret_row_t const& row = GetParam();
    QProcessEnvironment env = environment();
    env.insert("SMTP_NOTIFY_PASSWORD", "old");
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", "2525", "--user", "u", "--connection", "TCP",
                      "--auth", "PLAIN"},
                  {}, &env)
                  .status,
        0);
    QString const before = snapshot();
    for (QStringList const& command : {QStringList{"settings", "set", "--port", "2526", "--password-stdin"},
             QStringList{"test", "--password-stdin"}}) {
        tool_result_t const r = run(command, row.input);
        if (command.first() == "test") {
            if (row.status == 2) {
                EXPECT_EQ(r.status, 2) << command.join(' ').toStdString();
                EXPECT_TRUE(r.err.contains(row.says)) << r.err.toStdString();
            }
            continue;  // a test with a good password fails at connect: nothing listens
        }
        EXPECT_EQ(r.status, row.status) << r.err.toStdString();
        if (row.status == 0) {
            EXPECT_EQ(storedPasswordHex(defaultDatabase()), QString::fromLatin1(row.stored.toHex()));
        } else {
            EXPECT_TRUE(r.err.contains(row.says)) << r.err.toStdString();
            EXPECT_TRUE(r.out.isEmpty());
            EXPECT_EQ(snapshot(), before);
            EXPECT_EQ(storedPasswordHex(defaultDatabase()), QString::fromLatin1(QByteArray("old").toHex()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(table, password_stdin_test,
    ::testing::Values(secret_row_t{"lf_removed", "p w\n", 0, "p w", ""},
        secret_row_t{"crlf_removed", "pw\r\n", 0, "pw", ""},
        secret_row_t{"only_one_crlf_removed", "pw\r\n\r\n", 0, "pw\r\n", ""},
        secret_row_t{"only_one_lf_removed", "pw\n\n", 0, "pw\n", ""},
        secret_row_t{"lone_cr_kept", "pw\r", 0, "pw\r", ""},
        secret_row_t{
            "utf8_kept", "p\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91", 0, "p\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91", ""},
        secret_row_t{"exactly_16_KiB_and_lf", QByteArray(16384, 'k') + "\n", 0, QByteArray(16384, 'k'), ""},
        secret_row_t{"nul_inside", QByteArray("abc\0def", 7), 2, "", "NUL"},
        secret_row_t{"nul_at_end", QByteArray("abc\0\n", 5), 2, "", "NUL"},
        secret_row_t{"invalid_byte", "ab\xff", 2, "", "UTF-8"},
        secret_row_t{"overlong_encoding", "a\xc0\xaf", 2, "", "UTF-8"},
        secret_row_t{"surrogate_encoded", "a\xed\xa0\x80", 2, "", "UTF-8"},
        secret_row_t{"truncated_sequence", "a\xe2\x82", 2, "", "UTF-8"},
        secret_row_t{"one_byte_over_16_KiB", QByteArray(16385, 'k'), 2, "", "longer than 16 KiB"},
        secret_row_t{"100_MB", QByteArray(100 * 1024 * 1024, 'k'), 2, "", "longer than 16 KiB"}),
    [](auto const& info) { return std::string(info.param.name); });

// smtp-notify with the outbox, end to end: exit statuses of send, the
// outbox commands, serve retrying in the background and surviving SIGKILL.

#include "free_port.h"
#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

// Runs the tool as separate processes against a loopback SMTP server and compares exit statuses,
// printed text and the state the outbox keeps between runs. Several tests store a port on which
// nothing listens yet, let the first attempt fail, and only then start the server on that same
// port. The state is read back through the JSON list, one object per line. The serve tests write
// requests to a long-running process and must read each answer before they go on, since the answer
// shows that the entry is queued.
QList<QJsonObject> jsonLines(QString const& text) {
    QList<QJsonObject> out;
    // A line that is not valid JSON becomes an empty object, so it still counts in the list's size
    // and its fields read as empty or 0.
    for (QString const& l : text.split('\n', Qt::SkipEmptyParts)) out << QJsonDocument::fromJson(l.toUtf8()).object();
    return out;
}

// Waits in steps of 100 ms for a full line, for up to 60 seconds, and stops early once the process
// is no longer running. On a timeout or an exit without a line it returns empty bytes, which
// callers parse to an empty object, so their field checks fail instead of the test hanging.
QByteArray readAnswer(QProcess& p) {
    QElapsedTimer timer;
    timer.start();
    while (!p.canReadLine() && timer.elapsed() < 60000 && p.state() == QProcess::Running) p.waitForReadyRead(100);
    // Asked again after the loop because a process that has exited may have left a complete line
    // in the buffer.
    return p.canReadLine() ? p.readLine() : QByteArray();
}

class outbox_tool_t : public tool_fixture_t {
protected:
    // Each call starts the tool anew, so a test sees what is stored on disk, even while a serve
    // process is running.
    QList<QJsonObject> listed() { return jsonLines(ok({"outbox", "list", "--json"})); }
    // Polls every 50 ms and asks once more after the deadline, so a condition met during the last
    // sleep still counts. The predicate runs many times and must bear repeating.
    template <typename P> bool waitFor(P predicate, int timeoutMs = 30000) {
        QElapsedTimer t;
        t.start();
        while (!predicate() && t.elapsed() < timeoutMs) QThread::msleep(50);
        return predicate();
    }
};

// --- send: what the exit status says ---------------------------------------------------

struct send_row_t {
    char const* name;
    QStringList serverOptions;
    QStringList recipients;
    // In the table 0 goes with delivered, 75 with pending, 78 with held and 1 with failed.
    int status;
    char const* out;    // standard output starts with this
    char const* err;    // standard error contains this (empty: nothing)
    char const* state;  // the entry's state afterwards
};

void PrintTo(send_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_notify_send_status : public outbox_tool_t, public ::testing::WithParamInterface<send_row_t> {};

TEST_P(smtp_notify_send_status, exit_status_follows_the_first_attempt) {
    send_row_t const& r = GetParam();
    loopback_smtp_t server;
    ASSERT_TRUE(server.start(r.serverOptions));
    // The row's server options decide the login: a server started with --user gets PLAIN, the
    // others NONE.
    bool const auth = r.serverOptions.contains("--user");
    QProcessEnvironment env = environment();
    // Differs from the password the login row gives its server, which is what makes that login
    // fail. Rows with NONE do not depend on it.
    env.insert("SMTP_NOTIFY_PASSWORD", "not-the-password");
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()), "--user",
                      "panel@example.org", "--connection", "TCP", "--auth", auth ? "PLAIN" : "NONE"},
                  {}, &env)
                  .status,
        0);
    for (QString const& a : r.recipients) ok({"recipients", "add", a});
    tool_result_t const sent = run({"send", "--subject", "Water leak", "--text", "t"});
    EXPECT_EQ(sent.status, r.status) << sent.out.toStdString() << sent.err.toStdString();
    // Every string starts with the empty string, so an empty expectation has to be turned into a
    // check that nothing was printed. The error text below is handled the same way, as every
    // string also contains the empty one.
    EXPECT_TRUE(*r.out ? sent.out.startsWith(r.out) : sent.out.isEmpty()) << sent.out.toStdString();
    if (*r.err)
        EXPECT_TRUE(sent.err.contains(r.err)) << sent.err.toStdString();
    else
        EXPECT_TRUE(sent.err.isEmpty()) << sent.err.toStdString();
    QList<QJsonObject> const entries = listed();
    // Stops the test on a wrong count, because entries[0] would be out of range on an empty list.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]["state"].toString().toStdString(), r.state);
    EXPECT_EQ(entries[0]["subject"].toString(), "Water leak");
}

// With two recipients, a 550 for one still ends as delivered with status 0 and names the address
// on standard error, while a 451 for one keeps the entry pending with 75. A 550 for the sole
// recipient makes the entry failed. The row names become test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, smtp_notify_send_status,
    ::testing::Values(send_row_t{"accepted", {}, {"ops@example.org"}, 0, "sent", "", "delivered"},
        send_row_t{"one_refused_for_good", {"--reply", "RCPT:b@example.org=550"}, {"ops@example.org", "b@example.org"},
            0, "sent", "b@example.org", "delivered"},
        send_row_t{"server_says_later", {"--reply", "MAIL=451"}, {"ops@example.org"}, 75, "queued 1: ", "", "pending"},
        send_row_t{"one_recipient_later", {"--reply", "RCPT:b@example.org=451"}, {"ops@example.org", "b@example.org"},
            75, "queued 1: waiting for b@example.org", "", "pending"},
        send_row_t{"dropped_in_data", {"--drop-in-data"}, {"ops@example.org"}, 75, "queued 1: ", "", "pending"},
        send_row_t{"login_denied_is_held", {"--user", "panel@example.org", "--password", "right", "--mechs", "PLAIN"},
            {"ops@example.org"}, 78, "held 1: login denied", "", "held"},
        send_row_t{"every_recipient_refused", {"--reply", "RCPT:ops@example.org=550"}, {"ops@example.org"}, 1, "",
            "550", "failed"}),
    [](::testing::TestParamInfo<send_row_t> const& i) { return std::string(i.param.name); });

// --- list, flush, drop --------------------------------------------------------------------

TEST_F(outbox_tool_t, list_flush_and_drop_follow_a_notification_from_queued_to_delivered) {
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    ok({"recipients", "add", "night@example.org"});
    EXPECT_TRUE(run({"outbox", "list"}).out.isEmpty()) << "nothing kept yet";
    // The tab in the subject tests the escaping in the list. The 600 seconds keep the automatic
    // retry far off, so the second attempt below is the flush's doing.
    tool_result_t const queued = run({"send", "--subject", "Boiler\talarm", "--text", "t", "--retry-first", "600"});
    ASSERT_EQ(queued.status, 75) << queued.err.toStdString();
    EXPECT_TRUE(queued.out.startsWith("queued 1: cannot connect")) << queued.out.toStdString();

    QString const line = ok({"outbox", "list"});
    // The subject's tab is printed as a backslash and a t, so the real tabs in the line are field
    // separators only. The JSON form gives the real tab back once parsed.
    EXPECT_TRUE(QRegularExpression("^1\tpending\t1\t\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\tBoiler\\\\talarm\n$")
                    .match(line)
                    .hasMatch())
        << line.toStdString();
    QJsonObject const e = listed().value(0);
    EXPECT_EQ(e["id"].toInt(), 1);
    EXPECT_EQ(e["subject"].toString(), "Boiler\talarm");
    EXPECT_EQ(e["attempts"].toInt(), 1);
    EXPECT_EQ(e["error"].toInt(), 6);
    EXPECT_TRUE(e["next"].isString());
    QDateTime const next = QDateTime::fromString(e["next"].toString(), Qt::ISODate);
    // 600 seconds were asked for and more than 400 must be left, which leaves room for the time
    // spent since the send.
    EXPECT_GT(QDateTime::currentDateTimeUtc().secsTo(next), 400) << "the schedule given to send";
    QJsonArray const rcpts = e["recipients"].toArray();
    ASSERT_EQ(rcpts.size(), 2);
    EXPECT_EQ(
        rcpts[1].toObject(), (QJsonObject{{"address", "night@example.org"}, {"state", "pending"}, {"reply", ""}}));
    // Stored without angle brackets. The header of the delivered mail must carry the same id
    // inside them, so a retry does not make a new one.
    QString const messageId = e["message_id"].toString();
    EXPECT_TRUE(messageId.endsWith("@example.org")) << messageId.toStdString();

    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--port", QString::number(port)}));
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_EQ(flushed.status, 0) << flushed.err.toStdString();
    // The attempt count goes from 1 to 2 although the retry was not yet due. A delivered entry has
    // no next time, shown as a dash here and as null in JSON.
    EXPECT_TRUE(flushed.out.startsWith("1\tdelivered\t2\t-\t")) << flushed.out.toStdString();
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(server.messages().size(), 1);
    EXPECT_EQ(server.parsed(0)["headers"].toObject()["Message-ID"].toArray().at(0).toString(), "<" + messageId + ">");
    QJsonObject const done = listed().value(0);
    EXPECT_EQ(done["state"].toString(), "delivered");
    EXPECT_TRUE(done["next"].isNull());
    EXPECT_EQ(done["recipients"].toArray()[0].toObject()["state"].toString(), "delivered");

    EXPECT_EQ(run({"outbox", "drop", "7"}).status, 2);
    EXPECT_EQ(ok({"outbox", "drop", "1"}), "dropped 1\n");
    EXPECT_TRUE(listed().isEmpty());
    // Dropping everything from an empty outbox succeeds with a count of 0, whereas an id that does
    // not exist, like 7 above, exits with 2.
    EXPECT_EQ(ok({"outbox", "drop", "--all"}), "dropped 0\n");
}

TEST_F(outbox_tool_t, flush_with_a_hold_the_settings_cannot_lift_exits_78) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--user", "panel@example.org", "--password", "right", "--mechs", "PLAIN"}));
    storeLogin(server.port(), "wrong");
    ok({"recipients", "add", "ops@example.org"});
    ASSERT_EQ(run({"send", "--subject", "s", "--text", "t"}).status, 78);
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_EQ(flushed.status, 78);
    // The count of 2 shows that flush did try the held entry again. The second denial leaves it
    // held.
    EXPECT_TRUE(flushed.out.startsWith("1\theld\t2\t-\t")) << flushed.out.toStdString();
    // The right password: the next process releases and delivers it.
    storeLogin(server.port(), "right");
    EXPECT_EQ(run({"outbox", "flush", "--rate", "0"}).status, 0);
    EXPECT_EQ(listed().value(0)["state"].toString(), "delivered");
    EXPECT_EQ(server.messages().size(), 1);
}

// Text where the outbox belongs: damaged, set aside (its bytes kept), and a
// new outbox keeps this notification already.
TEST_F(outbox_tool_t, an_outbox_file_that_is_no_sqlite_file_is_set_aside_and_the_notification_kept) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    QFile foreign(defaultDatabase() + ".outbox");
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.write("someone else's notes\n");
    // Closing writes out QFile's buffer, so the tool finds the text on disk when it starts.
    foreign.close();
    tool_result_t const sent = run({"send", "--subject", "s", "--text", "t", "--log-level", "2"});
    EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.startsWith("sent <")) << sent.out.toStdString();
    EXPECT_TRUE(sent.err.contains("set aside as " + defaultDatabase() + ".outbox.damaged-")) << sent.err.toStdString();
    EXPECT_FALSE(sent.err.contains("not kept")) << sent.err.toStdString();
    EXPECT_TRUE(server.waitForMessages(1));
    QList<QJsonObject> const entries = listed();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]["state"].toString(), "delivered");
    // The end of the new name varies, so the file is found by pattern. Exactly one must match
    // before aside[0] is used.
    QStringList const aside = QDir(QFileInfo(defaultDatabase()).path())
                                  .entryList({QStringLiteral("notify.db.outbox.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(defaultDatabase()).path() + "/" + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "someone else's notes\n");
}

// --- serve ----------------------------------------------------------------------------------

TEST_F(outbox_tool_t, serve_answers_queued_then_delivers_in_the_background) {
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    QProcess serve;
    start(serve, {"serve", "--retry-first", "0.3", "--retry-max", "0.6", "--rate", "0"}, environment());
    // The id 7 belongs to the request and comes back unchanged in the answer. The outbox numbers
    // the entry itself, as outbox_id 1.
    serve.write("{\"subject\":\"Door\",\"text\":\"open\",\"id\":7}\n");
    QJsonObject const answer = QJsonDocument::fromJson(readAnswer(serve)).object();
    EXPECT_EQ(answer["state"].toString(), "queued");
    EXPECT_EQ(answer["outbox_id"].toInt(), 1);
    EXPECT_EQ(answer["error"].toInt(), 6);
    EXPECT_EQ(answer["id"].toInt(), 7);
    loopback_smtp_t server;
    // Started only after the answer was read, so the mail can arrive only through a later attempt
    // made by serve on its own. The short retry times bring that attempt soon.
    ASSERT_TRUE(server.start({"--port", QString::number(port)}));
    ASSERT_TRUE(server.waitForMessages(1));
    // The server can hold the message before serve has recorded the result, so the state is polled
    // and not read once.
    EXPECT_TRUE(waitFor([&] { return listed().value(0)["state"].toString() == "delivered"; }));
    // End of input is what tells serve to finish. It should then exit normally with 0.
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(30000));
    EXPECT_EQ(serve.exitCode(), 0);
    EXPECT_EQ(server.messages().size(), 1);
}

// serve killed with notifications waiting, one of them in flight: the next
// serve delivers each; only the one in flight may arrive twice, with the
// same Message-ID.
TEST_F(outbox_tool_t, sigkill_of_serve_loses_nothing) {
    int const port = freePort();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    QStringList const fast{"serve", "--retry-first", "0.3", "--retry-max", "0.6", "--rate", "0"};
    QProcess first;
    start(first, fast, environment());
    for (int i = 1; i <= 3; ++i) {
        first.write(QStringLiteral("{\"subject\":\"alarm %1\",\"text\":\"t\"}\n").arg(i).toUtf8());
        // Waiting for each answer makes sure all three entries are queued before the kill.
        EXPECT_EQ(QJsonDocument::fromJson(readAnswer(first)).object()["state"].toString(), "queued") << i;
    }
    // Up, but slow: the next attempt is in flight when serve dies.
    loopback_smtp_t server;
    // The 1.5 second delay holds the attempt open after DATA, which gives the test time to see it
    // in the dialogue and kill serve in the middle.
    ASSERT_TRUE(server.start({"--port", QString::number(port), "--delay-data", "1.5"}));
    ASSERT_TRUE(waitFor([&] { return server.dialogue().contains("C: DATA"); }));
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);

    QProcess second;
    // This process is given no requests, so whatever it sends comes from the outbox the killed one
    // left.
    start(second, fast, environment());
    ASSERT_TRUE(waitFor(
        [&] {
            QList<QJsonObject> const all = listed();
            // The size is checked too, because all_of is true for an empty list and a lost entry
            // would otherwise pass.
            return all.size() == 3 && std::all_of(all.begin(), all.end(),
                                          [](QJsonObject const& e) { return e["state"].toString() == "delivered"; });
        },
        60000))
        << ok({"outbox", "list"}).toStdString();
    second.closeWriteChannel();
    ASSERT_TRUE(second.waitForFinished(30000));
    ASSERT_TRUE(server.waitForMessages(3));

    QMap<QString, int> copies;
    // Counts arrivals per Message-ID. Counts of 2, 1 and 1 give three notifications and one
    // duplicate, which is still allowed; 2, 2 and 1 give two duplicates and fail.
    for (int i = 0; i < server.messages().size(); ++i)
        ++copies[server.parsed(i)["headers"].toObject()["Message-ID"].toArray().at(0).toString()];
    EXPECT_EQ(copies.size(), 3) << "each notification arrived";
    int duplicates = 0;
    for (int n : copies) {
        EXPECT_LE(n, 2);
        duplicates += n - 1;
    }
    EXPECT_LE(duplicates, 1) << "at most the one in flight twice";
}

}  // namespace

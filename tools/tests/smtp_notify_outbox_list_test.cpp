// smtp-notify outbox list with --state and --limit, on a real outbox file:
// one state or all, oldest first, at most N; a state or limit that is not
// one is refused (exit 2, nothing listed).

#include "free_port.h"
#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <gtest/gtest.h>

namespace {

// Builds one outbox through real sends, one entry delivered to a loopback server and two left
// pending, then lists it with different options. A first table compares the id and state columns
// with the wanted rows, so order, filter and limit are checked together. A second table passes
// unusable values and looks at the exit status and both output streams. The lists only read, so
// the rows of both tables share that one outbox.
class outbox_list_tool_t : public tool_fixture_t {};

// The ids and states of what the list printed (ID<TAB>STATE<TAB>...).
QStringList idsAndStates(QString const& out) {
    QStringList got;
    for (QString const& line : out.split('\n', Qt::SkipEmptyParts)) {
        QStringList const f = line.split('\t');
        // value() gives an empty string for a missing field, so a malformed line shows up as a
        // mismatch in the comparison and not as an index out of range.
        got << f.value(0) + ' ' + f.value(1);
    }
    return got;
}

TEST_F(outbox_list_tool_t, lists_one_state_or_all_oldest_first_up_to_a_limit) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    ASSERT_EQ(run({"send", "--subject", "one", "--text", "t"}).status, 0);  // 1 delivered
    // Only the stored port changes. The loopback server keeps running, but the next sends connect
    // to another port and fail.
    storeServer(freePort());                                                // the server is down
    for (char const* subject : {"two", "three"})                            // 2, 3 pending
        ASSERT_EQ(run({"send", "--subject", subject, "--text", "t", "--retry-first", "600"}).status, 75);

    struct row_t {
        QStringList options;
        QStringList want;
    } const rows[] = {
        {{}, {"1 delivered", "2 pending", "3 pending"}},
        {{"--state", "pending"}, {"2 pending", "3 pending"}},
        {{"--state", "pending", "--limit", "1"}, {"2 pending"}},
        {{"--limit", "2"}, {"1 delivered", "2 pending"}},
        {{"--state", "delivered"}, {"1 delivered"}},
        {{"--state", "failed"}, {}},
    };
    for (row_t const& r : rows) {
        QString const out = ok(QStringList{"outbox", "list"} + r.options);
        EXPECT_EQ(idsAndStates(out), r.want) << r.options.join(' ').toStdString();
    }
    QString const json = ok({"outbox", "list", "--json", "--state", "delivered"});
    // A single line feed in the output means exactly one object was printed, so the pending
    // entries were filtered out in JSON form too.
    EXPECT_TRUE(json.startsWith("{") && json.contains("\"subject\":\"one\"") && json.count('\n') == 1)
        << json.toStdString();

    struct bad_t {
        QStringList options;
        char const* says;
    } const bad[] = {
        {{"--state", "sent"}, "--state takes one of pending, held, sending, delivered, failed"},
        {{"--state", ""}, "--state takes one of"},
        {{"--limit", "0"}, "--limit takes a number of entries above 0"},
        {{"--limit", "-3"}, "--limit takes a number of entries above 0"},
        {{"--limit", "ten"}, "--limit takes a number of entries above 0"},
    };
    for (bad_t const& b : bad) {
        tool_result_t const r = run(QStringList{"outbox", "list"} + b.options);
        EXPECT_EQ(r.status, 2) << b.options.join(' ').toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        // A substring is enough here, which lets the row with the empty state name just the start
        // of the message.
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(b.says))) << r.err.toStdString();
    }
}

}  // namespace

// The outbox's states: the values inside, the texts at the edges (the file's
// state columns, the public entries, the tool). The texts are stored and
// printed: each is checked against its literal here, not against the table.

#include "smtp_outbox_state_t.h"
#include "smtp_outbox_store_t.h"
#include "smtp_outbox_t.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using S = smtp_entry_state_t;
using R = smtp_recipient_state_t;

// One row of the entry table: the state, the literal the texts are compared with, and whether
// stored() must list the state.
struct entry_row_t {
    S state;
    char const* text;
    bool stored;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row is shown by its
// text instead of as raw bytes.
void PrintTo(entry_row_t const& r, std::ostream* os) { *os << r.text; }

class smtp_outbox_entry_state : public ::testing::TestWithParam<entry_row_t> {};

TEST_P(smtp_outbox_entry_state, has_its_one_text_both_ways) {
    entry_row_t const& r = GetParam();
    EXPECT_EQ(smtp_outbox_state_t::text(r.state), QLatin1String(r.text));
    // The variable starts at a state other than the expected one, so a parse that answers true
    // without writing fails below. The pending row starts at failed, the other rows at pending.
    S parsed = r.state == S::pending ? S::failed : S::pending;
    ASSERT_TRUE(smtp_outbox_state_t::parse(QString::fromLatin1(r.text), &parsed));
    // Compared as int because GoogleTest can print a number when the check fails, but has no text
    // for the scoped states.
    EXPECT_EQ(int(parsed), int(r.state));
    EXPECT_EQ(smtp_outbox_state_t::stored().contains(r.state), r.stored);
}

// dropped has a text that parses, yet stored() must not contain it, hence its false. The last
// argument turns the text into the test's name, so the texts here must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_entry_state,
    ::testing::Values(entry_row_t{S::pending, "pending", true}, entry_row_t{S::held, "held", true},
        entry_row_t{S::sending, "sending", true}, entry_row_t{S::delivered, "delivered", true},
        entry_row_t{S::failed, "failed", true}, entry_row_t{S::dropped, "dropped", false}),
    [](::testing::TestParamInfo<entry_row_t> const& i) { return std::string(i.param.text); });

// The recipients' table has no stored column: its test checks just the text and the way back.
struct recipient_row_t {
    R state;
    char const* text;
};

void PrintTo(recipient_row_t const& r, std::ostream* os) { *os << r.text; }

class smtp_outbox_recipient_state : public ::testing::TestWithParam<recipient_row_t> {};

TEST_P(smtp_outbox_recipient_state, has_its_one_text_both_ways) {
    recipient_row_t const& r = GetParam();
    EXPECT_EQ(smtp_outbox_state_t::text(r.state), QLatin1String(r.text));
    // Starts away from the expected state, as in the entries' test: failed for the pending row,
    // pending for the other two.
    R parsed = r.state == R::pending ? R::failed : R::pending;
    ASSERT_TRUE(smtp_outbox_state_t::parse(QString::fromLatin1(r.text), &parsed));
    EXPECT_EQ(int(parsed), int(r.state));
}

INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_recipient_state,
    ::testing::Values(recipient_row_t{R::pending, "pending"}, recipient_row_t{R::delivered, "delivered"},
        recipient_row_t{R::failed, "failed"}),
    [](::testing::TestParamInfo<recipient_row_t> const& i) { return std::string(i.param.text); });

TEST(smtp_outbox_state, the_stored_states_in_the_order_the_tool_names_them) {
    QStringList texts;
    // The order of stored() is checked along with its members, since the joined string changes
    // when two states trade places.
    for (S s : smtp_outbox_state_t::stored()) texts << smtp_outbox_state_t::text(s);
    EXPECT_EQ(texts.join(QStringLiteral(", ")), "pending, held, sending, delivered, failed");
}

TEST(smtp_outbox_state, a_text_that_names_no_state_is_refused_and_changes_nothing) {
    // Exact texts only: another case, blanks, the serve answer's "queued",
    // an entry's state for a recipient.
    struct row_t {
        char const* text;
        bool entry;      // an entry state has it
        bool recipient;  // a recipient state has it
    } const rows[] = {
        {"", false, false},
        {"Pending", false, false},
        {"pending ", false, false},
        {" held", false, false},
        {"queued", false, false},
        {"DELIVERED", false, false},
        {"held", true, false},
        {"sending", true, false},
        {"dropped", true, false},
        {"failed", true, true},
    };
    for (auto const& r : rows) {
        // Both variables start at a state that a refused parse must leave alone. The type of the
        // pointer chooses which parse runs, so the same text is tried as an entry's state and as a
        // recipient's: "held" must be taken by the first and refused by the second.
        S entry = S::sending;
        EXPECT_EQ(smtp_outbox_state_t::parse(QString::fromLatin1(r.text), &entry), r.entry) << '"' << r.text << '"';
        if (!r.entry) {
            // Looked at just for refused texts, because an accepted one is meant to overwrite the
            // start value.
            EXPECT_EQ(int(entry), int(S::sending)) << '"' << r.text << '"';
        }
        R recipient = R::delivered;
        EXPECT_EQ(smtp_outbox_state_t::parse(QString::fromLatin1(r.text), &recipient), r.recipient)
            << '"' << r.text << '"';
        if (!r.recipient) {
            EXPECT_EQ(int(recipient), int(R::delivered)) << '"' << r.text << '"';
        }
    }
}

// --- the file keeps the texts it always kept ------------------------------------------

constexpr qint64 kNow = 1700000000000;

// Builds an entry with one recipient still to be tried and one already refused, so both recipient
// states reach the file from the first write on.
smtp_outbox_store_t::entry_t entry(QString const& subject, S state) {
    smtp_outbox_store_t::entry_t e;
    e.acceptedMs = kNow;
    e.subject = subject;
    e.sender = QStringLiteral("panel@example.org");
    e.messageId = "id-" + subject.toLatin1() + "@example.org";
    e.message = "Subject: x\r\n\r\nbody\r\n";
    e.size = e.message.size();
    e.state = state;
    // A pending entry is due at once; one in another state gets 0, no time for a next attempt.
    e.nextMs = state == S::pending ? kNow : 0;
    // The lifetime is one day, 86400000 ms, far beyond the few milliseconds the test moves the
    // clock.
    e.expiresMs = kNow + 86400000;
    e.retryFirstMs = 30000;
    e.retryMaxMs = 900000;
    e.recipients.push_back({QStringLiteral("a@example.org"), R::pending, 0, QString()});
    e.recipients.push_back({QStringLiteral("bad address"), R::failed, 0, QStringLiteral("invalid address")});
    return e;
}

// "id|state|recipient states" of every entry, as the file holds them.
QStringList rows(QString const& path) {
    QStringList out;
    sqlite3* db = nullptr;
    // A second, read-only connection beside the open store: it sees what the store has committed,
    // and can neither create nor change the file.
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
        "SELECT e.id, e.state, group_concat(r.state, ',') FROM entries e JOIN recipients r"
        " ON r.entry = e.id GROUP BY e.id ORDER BY e.id",
        -1, &st, nullptr);
    // The joined recipient states make one row per entry, such as "1|pending|pending,failed". The
    // inner join leaves out an entry without recipients.
    while (sqlite3_step(st) == SQLITE_ROW)
        out << QStringLiteral("%1|%2|%3")
                   .arg(sqlite3_column_int64(st, 0))
                   .arg(QString::fromUtf8(reinterpret_cast<char const*>(sqlite3_column_text(st, 1))),
                       QString::fromUtf8(reinterpret_cast<char const*>(sqlite3_column_text(st, 2))));
    // The statement is finalized first, since sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(smtp_outbox_state, the_file_and_the_public_entries_keep_the_texts_through_a_life) {
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("notify.db.outbox"));
    smtp_outbox_store_t store(path);
    QString err;
    ASSERT_TRUE(store.open(&err)) << err.toStdString();
    QVector<qint64> ids;
    // Both entries go in with one call. In the new file they get ids 1 and 2, which the rows and
    // the finish below rely on.
    ASSERT_TRUE(store.acceptAll(
        {entry(QStringLiteral("one"), S::pending), entry(QStringLiteral("two"), S::held)}, kNow, &ids, nullptr, &err))
        << err.toStdString();
    EXPECT_EQ(rows(path), (QStringList{"1|pending|pending,failed", "2|held|pending,failed"}));

    smtp_outbox_store_t::claim_t claim;
    // Just "one" is due, as "two" is held. The claim writes sending to the file at once, before
    // any result is known, and leaves the recipients' states as they were.
    ASSERT_TRUE(store.claim(kNow, smtp_outbox_store_t::owner_t::self(), 60000, 0, &claim, nullptr, &err));
    ASSERT_EQ(claim.entry.id, 1);
    EXPECT_EQ(int(claim.entry.state), int(S::sending));
    EXPECT_EQ(int(claim.entry.recipients[1].state), int(R::failed));
    EXPECT_EQ(rows(path), (QStringList{"1|sending|pending,failed", "2|held|pending,failed"}));

    smtp_outbox_store_t::finish_t f;
    f.id = 1;
    // The result must come from the owner that made the claim. Its recipients start as a copy of
    // the claimed ones, so the refused second address stays failed while the first becomes
    // delivered.
    f.owner = smtp_outbox_store_t::owner_t::self();
    f.decision.state = S::delivered;
    f.decision.recipients = claim.entry.recipients;
    f.decision.recipients[0].state = R::delivered;
    f.nowMs = kNow + 1;
    ASSERT_TRUE(store.finish(f, &err)) << err.toStdString();
    // release returns the ids it moved from held to pending, here the second entry.
    EXPECT_EQ(store.release(QByteArray(), true, kNow + 2, &err), (QVector<qint64>{2}));
    EXPECT_EQ(rows(path), (QStringList{"1|delivered|delivered,failed", "2|pending|pending,failed"}));

    // The public entries carry the same texts, and their values.
    auto outbox = smtp_outbox_t::open(path);
    QVector<smtp_outbox_t::entry_t> all;
    ASSERT_TRUE(outbox->list(&all));
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].state, "delivered");
    EXPECT_EQ(int(all[0].stateValue()), int(S::delivered));
    EXPECT_EQ(all[0].recipients[0].state, "delivered");
    EXPECT_EQ(all[0].recipients[1].state, "failed");
    EXPECT_EQ(int(all[0].recipients[1].stateValue()), int(R::failed));
    EXPECT_EQ(all[1].state, "pending");
    // Listed by a state's text; a text no stored state has lists nothing.
    auto subjects = [&](char const* state) {
        QStringList out;
        EXPECT_TRUE(outbox->list({QString::fromLatin1(state), 0}, [&](smtp_outbox_t::entry_t const& e) {
            out << e.subject;
            return true;
        }));
        return out;
    };
    EXPECT_EQ(subjects("pending"), QStringList{"two"});
    EXPECT_EQ(subjects("delivered"), QStringList{"one"});
    // "two" was the one held entry and has been released, so this text now matches nothing,
    // although it is a stored state.
    EXPECT_EQ(subjects("held"), QStringList());
    EXPECT_EQ(subjects("dropped"), QStringList());
    EXPECT_EQ(subjects("Pending"), QStringList());
}

}  // namespace

// The outbox file at scale: the migration from a file the first schema
// wrote, the query plans (an index for every reader, no scan of the file),
// the file shrinking after pruning, the streamed list, and the entries that
// wait for a server going out at once when it is back.

#include "free_port.h"
#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_outbox_policy_t.h"
#include "smtp_outbox_store_t.h"
#include "smtp_outbox_t.h"
#include "smtp_peer_t.h"
#include "test_sender_t.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

using store_t = smtp_outbox_store_t;
using owner_t = smtp_outbox_store_t::owner_t;
using decision_t = smtp_outbox_policy_t::decision_t;

constexpr qint64 kNow = 1800000000000;
constexpr qint64 kDay = 24LL * 3600 * 1000;

store_t::entry_t entry(QString const& subject, qint64 acceptedMs, int bytes = 64) {
    store_t::entry_t e;
    e.acceptedMs = acceptedMs;
    e.subject = subject;
    e.sender = QStringLiteral("panel@example.org");
    e.messageId = "id-" + subject.toLatin1() + "@example.org";
    e.message = "Subject: " + subject.toLatin1() + "\r\n\r\n" + QByteArray(bytes, 'x') + "\r\n";
    e.size = e.message.size();
    e.state = smtp_entry_state_t::pending;
    e.nextMs = acceptedMs;
    e.expiresMs = acceptedMs + 30 * kDay;
    e.retryFirstMs = 30000;
    e.retryMaxMs = 900000;
    e.recipients.push_back({QStringLiteral("ops@example.org"), smtp_recipient_state_t::pending, 0, QString()});
    return e;
}

decision_t delivered() {
    decision_t d;
    d.next = smtp_outbox_policy_t::next_t::delivered;
    d.state = smtp_entry_state_t::delivered;
    d.recipients = {{"ops@example.org", smtp_recipient_state_t::delivered, 250, "250 OK"}};
    d.serverTookData = true;
    return d;
}

decision_t retry(qint64 nextMs, bool waitsForServer) {
    decision_t d;
    d.next = smtp_outbox_policy_t::next_t::retry;
    d.state = smtp_entry_state_t::pending;
    d.recipients = {{"ops@example.org", smtp_recipient_state_t::pending, waitsForServer ? 0 : 451,
        waitsForServer ? "" : "451 later"}};
    d.nextMs = nextMs;
    d.reason = QStringLiteral("waiting");
    d.waitsForServer = waitsForServer;
    return d;
}

decision_t held() {
    decision_t d;
    d.next = smtp_outbox_policy_t::next_t::held;
    d.state = smtp_entry_state_t::held;
    d.recipients = {{"ops@example.org", smtp_recipient_state_t::pending, 0, ""}};
    d.reason = QStringLiteral("login denied");
    return d;
}

qint64 pragma(QString const& path, const char* sql) {
    sqlite3* db = nullptr;
    qint64 v = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

class outbox_scale_t : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("notify.db.outbox")); }
    std::unique_ptr<store_t> opened(QString const& file = QString()) {
        auto s = std::make_unique<store_t>(file.isEmpty() ? path() : file);
        QString err;
        EXPECT_TRUE(s->open(&err)) << err.toStdString();
        return s;
    }
    // Claims the first due entry at now and records decision d for it.
    static qint64 attempt(store_t& s, qint64 now, decision_t const& d, QByteArray const& hash = "settings-A") {
        QString err;
        store_t::claim_t got;
        EXPECT_TRUE(s.claim(now, owner_t::self(), 60000, 0, &got, nullptr, &err)) << err.toStdString();
        EXPECT_TRUE(got.found) << "nothing due at " << now;
        if (!got.found) return 0;
        store_t::finish_t f;
        f.id = got.entry.id;
        f.owner = owner_t::self();
        f.decision = d;
        f.nowMs = now;
        f.settingsHash = hash;
        if (d.state == smtp_entry_state_t::held) f.holdHash = hash;
        EXPECT_TRUE(s.finish(f, &err)) << err.toStdString();
        return got.entry.id;
    }
    static store_t::entry_t get(store_t& s, qint64 id) {
        store_t::entry_t e;
        QString err;
        EXPECT_TRUE(s.get(id, &e, &err)) << err.toStdString();
        return e;
    }
};

// --- the file of the first schema -------------------------------------------------------

// tests/data/outbox-v1.db (see tests/data/README.md): entry 1 delivered,
// 2 pending after a failed connection, 3 held after a 535.
TEST_F(outbox_scale_t, a_file_of_schema_1_is_migrated_keeping_every_entry) {
    QString const kept = QStringLiteral(LIBSMTP_TEST_DIR "/data/outbox-v1.db");
    ASSERT_TRUE(QFile::copy(kept, path()));
    QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_EQ(pragma(path(), "PRAGMA user_version"), 1);
    ASSERT_EQ(pragma(path(), "PRAGMA auto_vacuum"), 0);
    QByteArray message;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2(QFile::encodeName(path()).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT message FROM bodies WHERE entry = 2", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        message = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    ASSERT_TRUE(message.contains("Water leak in the cellar"));

    QString err;
    {
        auto s = opened();
        EXPECT_EQ(pragma(path(), "PRAGMA user_version"), 2);
        EXPECT_EQ(pragma(path(), "PRAGMA auto_vacuum"), 2) << "incremental, by a VACUUM after the migration";
        QVector<store_t::entry_t> all;
        ASSERT_TRUE(s->list(&all, &err)) << err.toStdString();
        ASSERT_EQ(all.size(), 3);
        EXPECT_EQ(all[0].subject, "Boiler pressure low");
        EXPECT_EQ(smtp_outbox_state_t::text(all[0].state), "delivered");
        ASSERT_EQ(all[0].recipients.size(), 2);
        EXPECT_EQ(all[0].recipients[1].address, "night@example.org");
        EXPECT_EQ(smtp_outbox_state_t::text(all[0].recipients[1].state), "delivered");
        EXPECT_EQ(all[0].recipients[1].code, 250);
        EXPECT_EQ(smtp_outbox_state_t::text(all[1].state), "pending");
        EXPECT_EQ(all[1].attempts, 1);
        EXPECT_EQ(all[1].error, int(smtp_client_t::ConnectFailed));
        EXPECT_GT(all[1].nextMs, all[1].acceptedMs);
        EXPECT_EQ(smtp_outbox_state_t::text(all[2].state), "held");
        EXPECT_FALSE(all[2].holdHash.isEmpty());
        // The pending one goes out with the bytes it was kept with.
        store_t::claim_t got;
        ASSERT_TRUE(s->claim(all[1].nextMs, owner_t::self(), 60000, 0, &got, nullptr, &err)) << err.toStdString();
        ASSERT_TRUE(got.found);
        EXPECT_EQ(got.entry.id, 2);
        EXPECT_EQ(got.entry.message, message);
        // The held one keeps its hold: released by other settings only.
        EXPECT_TRUE(s->release(all[2].holdHash, false, all[1].nextMs, &err).isEmpty());
        EXPECT_EQ(s->release("other settings", false, all[1].nextMs, &err), QVector<qint64>{3});
        // New entries go on from the old ids.
        EXPECT_EQ(s->accept(entry("after", all[1].nextMs), all[1].nextMs, nullptr, &err), 4);
    }
    // Opened again: already of schema 2, nothing to do, nothing written.
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const closed = file.readAll();
    file.close();
    {
        auto again = opened();
        QVector<store_t::entry_t> all;
        ASSERT_TRUE(again->list(&all, &err));
        EXPECT_EQ(all.size(), 4);
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == closed) << "an open of a file of the current schema writes nothing";
}

// --- the query plans -----------------------------------------------------------------

// Every statement the store ran (its prepared ones), planned by SQLite on
// the same file: each reader of entries goes through its index, none scans
// the table, and the claims and the list read in order without sorting.
TEST_F(outbox_scale_t, every_query_reads_an_index_not_the_whole_file) {
    QString err;
    auto s = opened();
    s->setLimits(40, 1 << 20);
    // Every state, every path: accept (also beyond the bounds), claim when
    // due and when nothing is, finish, back at once, release, flush,
    // lifetimes that ended, pruning, list, and the look at what waits.
    for (int i = 0; i < 30; ++i) s->accept(entry(QStringLiteral("e%1").arg(i), kNow + i), kNow + i, nullptr, &err);
    store_t::claim_t idle;
    ASSERT_TRUE(s->claim(kNow - 1, owner_t::self(), 60000, 0, &idle, nullptr, &err)) << err.toStdString();
    EXPECT_FALSE(idle.found) << "nothing is due yet";
    attempt(*s, kNow + 100, delivered());
    attempt(*s, kNow + 100, retry(kNow + 60000, true));
    attempt(*s, kNow + 100, held());
    attempt(*s, kNow + 100, delivered());
    QVector<store_t::entry_t> ended;
    store_t::claim_t got;
    for (int i = 0; i < 30; ++i) s->accept(entry(QStringLiteral("f%1").arg(i), kNow + 200), kNow + 200, nullptr, &err);
    s->release("other", false, kNow + 300, &err);
    s->makeDue(kNow + 300, &err);
    ASSERT_TRUE(s->claim(kNow + 40 * kDay, owner_t::self(), 60000, 1000, &got, &ended, &err)) << err.toStdString();
    s->claim(kNow + 40 * kDay + 1, owner_t::self(), 60000, 0, &got, &ended, &err);
    s->list(
        store_t::filter_t{smtp_entry_state_t::failed, 5}, [](store_t::entry_t&&) { return true; }, &err);
    s->list(
        store_t::filter_t{std::nullopt, 5}, [](store_t::entry_t&&) { return true; }, &err);
    s->unfinished([](store_t::entry_t&&) { return true; }, &err);
    bool waiting = false;
    s->waitingAt(kNow, &waiting, &err);

    struct expected_t {
        QStringList sqlHas;  // every one of these in the statement's text
        QString plan;        // in its plan
        bool sorts;          // may sort (the rows it reads are only the waiting ones)
    };
    std::vector<expected_t> const rules{
        {{"min(next_ms)", "state = 'pending'"}, "COVERING INDEX entries_by_next", false},
        // In the order of acceptance, or in fair turns (first attempts first).
        {{"state = 'pending' AND", "next_ms <= ?1", "LIMIT 1"}, "INDEX entries_(by_state|in_turn) \\(state=\\?\\)",
            false},
        {{"state = 'sending'", "ORDER BY"}, "INDEX entries_by_state \\(state=\\?\\)", false},
        {{"expires_ms <= ?1"}, "INDEX entries_by_expiry", true},
        {{"min(expires_ms)"}, "COVERING INDEX entries_by_expiry", false},
        {{"DELETE FROM entries", "finished_ms < ?1"}, "INDEX entries_by_finished", false},
        {{"DELETE FROM bodies", "JOIN"}, "SEARCH e USING INTEGER PRIMARY KEY", false},
        {{"count(*)", "sum(size)"}, "COVERING INDEX entries_by_next", false},
        {{"wait_hash = ?1"}, "INDEX entries_waiting_for", false},
        {{"?1 IS NULL", "LIMIT ?2"}, "INDEX entries_by_arrival", false},
        {{"state = ?1", "LIMIT ?2"}, "INDEX entries_by_state \\(state=\\?\\)", false},
        {{"EXISTS", "next_ms <= ?1"}, "COVERING INDEX entries_by_next \\(state=\\? AND next_ms<\\?\\)", false},
    };
    std::vector<int> matched(rules.size(), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path()).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    QStringList const statements = s->preparedSql();
    ASSERT_GE(statements.size(), int(rules.size()));
    for (QString const& sql : statements) {
        if (!sql.contains(QLatin1String("entries"))) continue;
        sqlite3_stmt* st = nullptr;
        QByteArray const explain = "EXPLAIN QUERY PLAN " + sql.toUtf8();
        ASSERT_EQ(sqlite3_prepare_v2(db, explain.constData(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db) << ": " << sql.toStdString();
        QStringList plan;
        while (sqlite3_step(st) == SQLITE_ROW)
            plan << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        sqlite3_finalize(st);
        std::string const said = sql.toStdString() + "\n  " + plan.join(QStringLiteral("\n  ")).toStdString();
        for (QString const& line : plan) {
            bool const listsAll = sql.contains(QLatin1String("?1 IS NULL"));  // reads every row, by intent
            EXPECT_FALSE(!listsAll && (line == "SCAN entries" || line.startsWith("SCAN entries ") || line == "SCAN e"))
                << "a scan of every entry: " << said;
        }
        for (size_t k = 0; k < rules.size(); ++k) {
            bool all = true;
            for (QString const& part : rules[k].sqlHas) all = all && sql.contains(part);
            if (!all) continue;
            ++matched[k];
            EXPECT_TRUE(plan.join('\n').contains(QRegularExpression(rules[k].plan)))
                << "wants " << rules[k].plan.toStdString() << ": " << said;
            if (!rules[k].sorts) {
                EXPECT_FALSE(plan.join('\n').contains("TEMP B-TREE")) << "sorts: " << said;
            }
        }
    }
    sqlite3_close(db);
    for (size_t k = 0; k < rules.size(); ++k)
        EXPECT_GT(matched[k], 0) << "no statement of the store has " << rules[k].sqlHas.join(" ").toStdString();
}

// --- the file shrinks --------------------------------------------------------------------

// After the finished entries are pruned, the file is within twice the size
// of a fresh file holding the same live entries (auto_vacuum incremental,
// a vacuum after the pruning).
TEST_F(outbox_scale_t, the_file_shrinks_after_pruning_to_about_a_fresh_one) {
    QString err;
    QString const fresh = dir.filePath(QStringLiteral("fresh.outbox"));
    {
        auto s = opened();
        s->setLimits(10000, 1LL << 30);
        for (int i = 0; i < 400; ++i) {
            ASSERT_GT(s->accept(entry(QStringLiteral("done %1").arg(i), kNow + i, 8000), kNow + i, nullptr, &err), 0);
            attempt(*s, kNow + i, delivered());
        }
        auto f = opened(fresh);
        for (int i = 0; i < 10; ++i) {
            store_t::entry_t e = entry(QStringLiteral("live %1").arg(i), kNow + 1000, 8000);
            e.nextMs = kNow + 60 * kDay;
            ASSERT_GT(s->accept(e, kNow + 1000, nullptr, &err), 0);
            ASSERT_GT(f->accept(e, kNow + 1000, nullptr, &err), 0);
        }
        qint64 const before = QFileInfo(path()).size() + QFileInfo(path() + "-wal").size();
        EXPECT_GT(before, 400 * 8000) << "the messages were kept";
        // Eight days on: the delivered ones are pruned with the next claim.
        store_t::claim_t got;
        ASSERT_TRUE(s->claim(kNow + 8 * kDay, owner_t::self(), 60000, 0, &got, nullptr, &err)) << err.toStdString();
        QVector<store_t::entry_t> all;
        ASSERT_TRUE(s->list(&all, &err));
        EXPECT_EQ(all.size(), 10);
    }
    // Closed: the log is checkpointed into the file, which holds the rest.
    qint64 const after = QFileInfo(path()).size(), freshSize = QFileInfo(fresh).size();
    EXPECT_LE(after, 2 * freshSize) << "after pruning " << after << " bytes, a fresh file " << freshSize;
}

// What a flush waits for: an attempt in flight, or one due by the flush's time.
TEST_F(outbox_scale_t, waiting_at_a_time_is_in_flight_or_due_by_then) {
    QString err;
    auto s = opened();
    auto waitingAt = [&](qint64 at) {
        bool w = false;
        EXPECT_TRUE(s->waitingAt(at, &w, &err)) << err.toStdString();
        return w;
    };
    EXPECT_FALSE(waitingAt(kNow)) << "empty";
    s->accept(entry(QStringLiteral("one"), kNow + 10), kNow + 10, nullptr, &err);
    EXPECT_FALSE(waitingAt(kNow)) << "due only after that time";
    EXPECT_TRUE(waitingAt(kNow + 10));
    store_t::claim_t got;
    ASSERT_TRUE(s->claim(kNow + 10, owner_t::self(), 60000, 0, &got, nullptr, &err));
    EXPECT_TRUE(waitingAt(kNow)) << "in flight";
    store_t::finish_t f;
    f.id = got.entry.id;
    f.owner = owner_t::self();
    f.decision = retry(kNow + 5000, true);
    f.nowMs = kNow + 20;
    ASSERT_TRUE(s->finish(f, &err));
    EXPECT_FALSE(waitingAt(kNow + 20)) << "attempted: its next attempt is later";
    EXPECT_TRUE(waitingAt(kNow + 5000));
    attempt(*s, kNow + 5000, held());
    EXPECT_FALSE(waitingAt(kNow + 1000000)) << "held";
}

// --- at the bounds ----------------------------------------------------------------------

// A full outbox gives up exactly as many of its oldest as the new ones need
// (read a few at a time), never one of the new ones for another.
TEST_F(outbox_scale_t, a_full_outbox_gives_up_just_the_oldest_it_needs) {
    QString err;
    auto s = opened();
    s->setLimits(30, 30 * 200);
    for (int i = 0; i < 30; ++i)
        ASSERT_GT(s->accept(entry(QStringLiteral("old %1").arg(i), kNow + i, 100), kNow + i, nullptr, &err), 0);
    QVector<store_t::entry_t> burst;
    for (int i = 0; i < 20; ++i) burst.push_back(entry(QStringLiteral("new %1").arg(i), kNow + 100, 100));
    QVector<qint64> ids;
    QVector<store_t::entry_t> givenUp;
    ASSERT_TRUE(s->acceptAll(burst, kNow + 100, &ids, &givenUp, &err)) << err.toStdString();
    QStringList gone;
    for (auto const& e : givenUp) gone << e.subject;
    QStringList want;
    for (int i = 0; i < 20; ++i) want << QStringLiteral("old %1").arg(i);
    EXPECT_EQ(gone, want);
    // One large one (by bytes) takes the room of several.
    store_t::entry_t const large = entry(QStringLiteral("large"), kNow + 200, 30 * 200 - 20 * 170);
    ASSERT_GT(s->accept(large, kNow + 200, &givenUp, &err), 0) << err.toStdString();
    EXPECT_GE(givenUp.size(), 2);
    for (auto const& e : givenUp) EXPECT_TRUE(e.subject.startsWith("old ")) << e.subject.toStdString();
    // More new ones than the bound at once: all kept, every old one given up.
    QVector<store_t::entry_t> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(entry(QStringLiteral("flood %1").arg(i), kNow + 300, 100));
    ASSERT_TRUE(s->acceptAll(flood, kNow + 300, &ids, &givenUp, &err)) << err.toStdString();
    EXPECT_EQ(ids.size(), 40);
    QStringList left;
    ASSERT_TRUE(s->unfinished(
        [&](store_t::entry_t&& e) {
            left << e.subject;
            return true;
        },
        &err));
    EXPECT_EQ(left.size(), 40);
    EXPECT_TRUE(left.first().startsWith("flood ")) << left.first().toStdString();
}

// --- the streamed list ------------------------------------------------------------------

TEST_F(outbox_scale_t, the_list_streams_one_state_or_all_oldest_first_up_to_a_limit) {
    QString err;
    auto s = opened();
    for (int i = 0; i < 6; ++i) s->accept(entry(QStringLiteral("e%1").arg(i), kNow + i), kNow + i, nullptr, &err);
    attempt(*s, kNow + 10, delivered());  // e0
    attempt(*s, kNow + 10, held());       // e1
    attempt(*s, kNow + 10, delivered());  // e2
    auto filterOf = [](QString const& state, qint64 limit) {
        store_t::filter_t f;
        smtp_entry_state_t value;
        if (smtp_outbox_state_t::parse(state, &value)) f.state = value;
        f.limit = limit;
        return f;
    };
    auto subjects = [&](store_t::filter_t const& f, int stopAfter = 0) {
        QStringList out;
        EXPECT_TRUE(s->list(
            f,
            [&](store_t::entry_t&& e) {
                out << e.subject;
                EXPECT_TRUE(e.message.isEmpty()) << "listed without its bytes";
                EXPECT_EQ(e.recipients.size(), 1);
                return stopAfter == 0 || out.size() < stopAfter;
            },
            &err))
            << err.toStdString();
        return out;
    };
    struct row_t {
        QString state;
        qint64 limit;
        int stopAfter;
        QStringList want;
    } const rows[] = {
        {QString(), 0, 0, {"e0", "e1", "e2", "e3", "e4", "e5"}}, {QString(), 4, 0, {"e0", "e1", "e2", "e3"}},
        {"delivered", 0, 0, {"e0", "e2"}}, {"pending", 2, 0, {"e3", "e4"}}, {"held", 0, 0, {"e1"}},
        {"failed", 0, 0, {}}, {QString(), 0, 2, {"e0", "e1"}},  // the visitor stops it
    };
    for (row_t const& r : rows)
        EXPECT_EQ(subjects(filterOf(r.state, r.limit), r.stopAfter), r.want)
            << r.state.toStdString() << " limit " << r.limit;
    QStringList waiting;
    ASSERT_TRUE(s->unfinished(
        [&](store_t::entry_t&& e) {
            waiting << e.subject;
            return true;
        },
        &err));
    EXPECT_EQ(waiting, (QStringList{"e1", "e3", "e4", "e5"}));
}

// --- back at once after an outage ---------------------------------------------------------

// A delivery with settings A makes every entry waiting for the server under
// A due at once; one waiting under other settings, one waiting for a
// recipient (4xx at RCPT) and a held one keep their rule.
TEST_F(outbox_scale_t, a_delivery_makes_those_waiting_for_the_same_server_due_at_once) {
    QString err;
    auto s = opened();
    qint64 const later = kNow + 600000;
    for (char const* name : {"down A 1", "down B", "rcpt 451", "down A 2", "held A", "arrives"})
        s->accept(entry(QString::fromLatin1(name), kNow), kNow, nullptr, &err);
    qint64 const a1 = attempt(*s, kNow, retry(later, true), "settings-A");
    qint64 const b = attempt(*s, kNow, retry(later, true), "settings-B");
    qint64 const rcpt = attempt(*s, kNow, retry(later, false), "settings-A");
    qint64 const a2 = attempt(*s, kNow, retry(later, true), "settings-A");
    qint64 const h = attempt(*s, kNow, held(), "settings-A");
    // The server is back: a new entry goes through with A.
    qint64 const back = kNow + 5000;
    attempt(*s, back, delivered(), "settings-A");
    EXPECT_EQ(get(*s, a1).nextMs, back);
    EXPECT_EQ(get(*s, a2).nextMs, back);
    EXPECT_EQ(get(*s, b).nextMs, later) << "other settings: its server may still be down";
    EXPECT_EQ(get(*s, rcpt).nextMs, later) << "waits for its recipient, not for the server";
    EXPECT_EQ(smtp_outbox_state_t::text(get(*s, h).state), "held");
    // In turn: the oldest first, then the next, within the rate.
    store_t::claim_t got;
    ASSERT_TRUE(s->claim(back, owner_t::self(), 60000, 3000, &got, nullptr, &err));
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.entry.id, a1);
    ASSERT_TRUE(s->claim(back + 1, owner_t::self(), 60000, 3000, &got, nullptr, &err));
    EXPECT_FALSE(got.found) << "the rate still holds";
    EXPECT_EQ(got.wakeMs, back + 3000);
    ASSERT_TRUE(s->claim(back + 3000, owner_t::self(), 60000, 3000, &got, nullptr, &err));
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.entry.id, a2);
}

// What the policy says waits for the server (and so goes at once when it
// is back) and what waits for a recipient or the message.
struct waits_row_t {
    char const* name;
    int value;
    smtp_stage_t stage;
    int code;
    bool dataAccepted;
    bool waitsForServer;
};

void PrintTo(waits_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_outbox_waits : public ::testing::TestWithParam<waits_row_t> {};

TEST_P(smtp_outbox_waits, for_the_server_only_when_the_session_ended_before_the_envelope) {
    waits_row_t const& r = GetParam();
    smtp_outbox_policy_t::input_t in;
    in.outcome.value = r.value;
    in.outcome.stage = r.stage;
    in.outcome.replyCode = r.code;
    in.outcome.dataAccepted = r.dataAccepted;
    in.outcome.message = QStringLiteral("it failed");
    in.outcome.recipients = {
        {"ops@example.org", r.stage == smtp_stage_t::rcpt ? r.code : (r.dataAccepted ? 250 : 0), ""},
        {"night@example.org", r.dataAccepted ? 451 : 0, ""}};
    in.recipients = {{"ops@example.org", smtp_recipient_state_t::pending, 0, "", 0},
        {"night@example.org", smtp_recipient_state_t::pending, 0, "", 1}};
    in.envelope = {0, 1};
    in.nowMs = kNow;
    in.expiresMs = kNow + kDay;
    decision_t const d = smtp_outbox_policy_t::decide(in);
    ASSERT_EQ(smtp_outbox_state_t::text(d.state), "pending");
    EXPECT_EQ(d.waitsForServer, r.waitsForServer);
    EXPECT_EQ(d.serverTookData, r.dataAccepted);
}

using E = smtp_client_t;
using S = smtp_stage_t;
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_waits,
    ::testing::Values(waits_row_t{"connect_failed", E::ConnectFailed, S::connect, 0, false, true},
        waits_row_t{"tls_failed", E::TlsHandshakeFailed, S::tls, 0, false, true},
        waits_row_t{"greeting_421", E::TemporaryFailure, S::greeting, 421, false, true},
        waits_row_t{"auth_454", E::TemporaryFailure, S::auth, 454, false, true},
        waits_row_t{"mail_451", E::TemporaryFailure, S::mail, 451, false, true},
        waits_row_t{"dropped_at_rcpt", E::ConnectionDropped, S::rcpt, 0, false, true},
        waits_row_t{"timeout_after_data", E::Timeout, S::message, 0, false, true},
        waits_row_t{"rcpt_450", E::AllRecipientsRejected, S::rcpt, 450, false, false},
        waits_row_t{"data_451", E::TemporaryFailure, S::data, 451, false, false},
        waits_row_t{"after_data_452", E::TemporaryFailure, S::message, 452, false, false},
        waits_row_t{"one_recipient_451_after_data", E::NoError, S::quit, 250, true, false}),
    [](::testing::TestParamInfo<waits_row_t> const& i) { return std::string(i.param.name); });

// End to end, on a real file and the loopback receiver: three notifications
// wait for a server that is down (their next attempt 60 s away); the server
// comes back and a fourth goes through: the three follow at once, in the
// order they were accepted.
TEST(outbox_after_an_outage, those_waiting_go_out_at_once_when_the_server_is_back) {
    QTemporaryDir dir;
    QString const file = dir.filePath(QStringLiteral("notify.db.outbox"));
    smtp_outbox_t::setRetrySchedule(60000, 120000, 600000);
    smtp_outbox_t::setRate(0);
    std::mutex mutex;
    std::vector<smtp_delivery_report_t> reports;
    int const observer = smtp_delivery_monitor_t::addReportObserver([&](smtp_delivery_report_t const& r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (r.handOver) reports.push_back(r);
    });
    auto handOvers = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    };
    auto waitFor = [](auto predicate, int ms) {
        QElapsedTimer t;
        t.start();
        while (!predicate() && t.elapsed() < ms) QTest::qWait(20);
        return predicate();
    };
    int const port = freePort();
    test_sender_t engine;
    {
        smtp_client_t client(
            QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QStringLiteral("client.example.org"));
        client.setAuthMethod(QStringLiteral("NONE"));
        client.setTimeouts(3, 3, 10);
        client.setOutbox(file);
        QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), &client,
            SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
        auto mail = [](QString const& subject) {
            email_message_t m;
            m.setSubject(subject);
            m.setSender(email_address_t(QStringLiteral("alarm@example.org"), QStringLiteral("Alarm")));
            m.setDestinationCCN({email_address_t(QStringLiteral("ops@example.org"), QString())});
            m.setBody(QStringLiteral("<p>%1</p>").arg(subject));
            return m;
        };
        for (int i = 1; i <= 3; ++i) emit engine.connect_login_send(mail(QStringLiteral("Waiting %1").arg(i)));
        ASSERT_TRUE(waitFor([&] { return handOvers().size() == 3; }, 20000));
        for (auto const& r : handOvers()) EXPECT_EQ(r.state, "pending");

        smtp_peer_t peer({QStringLiteral("--port"), QString::number(port)});
        ASSERT_TRUE(peer.started());
        emit engine.connect_login_send(mail(QStringLiteral("Back")));
        // Within 20 s, while their own next attempts are 60 s away.
        ASSERT_TRUE(waitFor([&] { return peer.messageCount() == 4; }, 20000)) << peer.messageCount() << " arrived";
        QStringList subjects;
        for (int n = 1; n <= 4; ++n)
            subjects << peer.parsed(n)["headers"].toObject()["Subject"].toArray().at(0).toString();
        EXPECT_EQ(subjects, (QStringList{"Back", "Waiting 1", "Waiting 2", "Waiting 3"}));
        QVector<smtp_outbox_t::entry_t> all;
        ASSERT_TRUE(waitFor(
            [&] {
                smtp_outbox_t::open(file)->list(&all);
                return all.size() == 4 &&
                       std::all_of(all.begin(), all.end(), [](auto const& e) { return e.state == "delivered"; });
            },
            10000));
        for (auto const& e : all) EXPECT_LE(e.attempts, 2) << e.subject.toStdString();
    }
    EXPECT_TRUE(smtp_client_t::waitForPendingTransfers(60000));
    smtp_delivery_monitor_t::removeReportObserver(observer);
    smtp_outbox_t::setRetrySchedule(30000, 900000, 86400000);
}

}  // namespace

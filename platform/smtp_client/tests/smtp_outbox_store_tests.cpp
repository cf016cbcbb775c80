// The outbox file on real SQLite files: the open rules, what survives a
// reopen, claims and leases between processes, the rate, the bounds.

#include "smtp_outbox_store_t.h"
#include "smtp_outbox_t.h"

#include "classlogs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using store_t = smtp_outbox_store_t;
using owner_t = smtp_outbox_store_t::owner_t;

constexpr qint64 kNow = 1700000000000;

// Builds a pending entry that is due at the moment it was accepted and lives for one day. Tests
// shift acceptedMs by a few milliseconds to set the order, and the due time and the end of the
// lifetime shift with it.
store_t::entry_t entry(QString const& subject, qint64 acceptedMs, QStringList const& to = {"a@example.org"},
    QByteArray const& message = "Subject: x\r\n\r\nbody\r\n") {
    store_t::entry_t e;
    e.acceptedMs = acceptedMs;
    e.subject = subject;
    e.sender = QStringLiteral("panel@example.org");
    e.messageId = "id-" + subject.toLatin1() + "@example.org";
    e.message = message;
    e.size = message.size();
    e.state = smtp_entry_state_t::pending;
    e.nextMs = acceptedMs;
    e.expiresMs = acceptedMs + 86400000;
    e.retryFirstMs = 30000;
    e.retryMaxMs = 900000;
    for (QString const& r : to) e.recipients.push_back({r, smtp_recipient_state_t::pending, 0, QString()});
    return e;
}

// Ties a decision to the entry and to the owner reporting it, the pair by which finish refuses a
// result from someone who no longer has the claim.
store_t::finish_t finishOf(qint64 id, owner_t const& owner, smtp_outbox_policy_t::decision_t const& d, qint64 now) {
    store_t::finish_t f;
    f.id = id;
    f.owner = owner;
    f.decision = d;
    f.nowMs = now;
    return f;
}

// A pid that no process has: a child that has already been reaped.
qint64 deadPid() {
    pid_t const child = fork();
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or be written twice.
    if (child == 0) _exit(0);
    int status = 0;
    // The wait matters: until it is reaped, an ended child stays in the process table and its pid
    // still looks alive.
    waitpid(child, &status, 0);
    return child;
}

// Prepares files through plain SQLite, past the store's own rules. It returns void because the
// ASSERT macros need that; a failure ends this helper, not the test that called it.
void sql(QString const& path, const char* statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Gives empty bytes for a missing file or a folder, so the before and after comparison works for
// every row of the table.
QByteArray bytesOf(QString const& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives each test a temporary folder of its own, removed with the fixture, so the outbox path
// starts out missing. A test calls opened() again to get a further connection or to reopen the
// file.
class outbox_file_t : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("notify.db.outbox")); }
    std::unique_ptr<store_t> opened() {
        auto s = std::make_unique<store_t>(path());
        QString err;
        // EXPECT, because a function that returns a value cannot use ASSERT; the store is handed
        // back even if the open failed.
        EXPECT_TRUE(s->open(&err)) << err.toStdString();
        return s;
    }
};

// --- which files are opened --------------------------------------------------------

struct file_row_t {
    char const* name;
    // Puts the file in place before the open; null leaves the path missing.
    void (*make)(QString const& path);
    char const* says;  // empty: opened
};

void PrintTo(file_row_t const& r, std::ostream* os) { *os << r.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second Test base
// beside the one outbox_file_t already has.
class smtp_outbox_file : public outbox_file_t, public ::testing::WithParamInterface<file_row_t> {};

TEST_P(smtp_outbox_file, foreign_and_newer_files_and_links_are_left_untouched) {
    file_row_t const& r = GetParam();
    if (r.make) r.make(path());
    bool const existed = QFileInfo::exists(path());
    QByteArray const before = bytesOf(path());
    // The folder is listed after the row's file was made and before the store exists. QDir::System
    // is needed for a link whose target is missing to be listed too.
    QStringList const folder = QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    store_t s(path());
    QString err;
    bool const ok = s.open(&err);
    if (*r.says == 0) {
        ASSERT_TRUE(ok) << err.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
        // The empty file's row starts with a file that others may read, so this also checks that
        // opening narrows an existing mode, not just that a new file gets the right one.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A write comes first because the -wal file, which holds the same mail, is there to be
        // checked only after one.
        EXPECT_GT(s.accept(entry("one", kNow), kNow, nullptr, &err), 0) << err.toStdString();
        ASSERT_EQ(::stat(QFile::encodeName(path() + "-wal").constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(s.isOpen());
    EXPECT_TRUE(err.contains(QString::fromLatin1(r.says))) << err.toStdString();
    // exists() follows links: for a link to a missing file it is false before, and must still be
    // false after, which shows that no target was created.
    EXPECT_EQ(QFileInfo::exists(path()), existed);
    EXPECT_EQ(bytesOf(path()), before);
    // The size of a missing file is 0, so this passes with no -wal file as well as with an empty
    // one.
    EXPECT_FALSE(QFileInfo(path() + "-wal").size() > 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), folder)
        << "nothing created beside it, nor where a link points";
    struct stat target {};
    // The target is there just for the link to an empty file, which was given mode 0644; for the
    // other refused rows stat fails and nothing is checked.
    if (::stat(QFile::encodeName(path() + ".elsewhere").constData(), &target) == 0) {
        EXPECT_EQ(target.st_mode & 0777, 0644u) << "the mode where the link points is kept";
    }
}

// --- a damaged file is set aside -------------------------------------------------------

struct damaged_row_t {
    char const* name;
    void (*make)(QString const& path);
};

void PrintTo(damaged_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_outbox_damaged : public outbox_file_t, public ::testing::WithParamInterface<damaged_row_t> {};

// Creates the file or replaces what it held.
void writeFile(QString const& p, QByteArray const& bytes) {
    QFile f(p);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

TEST_P(smtp_outbox_damaged, is_renamed_aside_with_its_mode_and_a_new_one_keeps_at_once) {
    damaged_row_t const& r = GetParam();
    r.make(path());
    // 0640 differs from the 0600 of a new outbox, so the modes checked below tell the renamed file
    // from the one that took its place.
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0640), 0);
    QByteArray const before = bytesOf(path());
    store_t s(path());
    QString err;
    // Found at the open, or by the first statement that reads the pages.
    bool ok = s.open(&err);
    // Two ways lead to the same end. Either the open finds the damage, sets the file aside and
    // succeeds with a new one, or it succeeds on the damaged file and the list hits a bad page.
    // Then the store closes itself, and it takes a second open to set the file aside.
    if (ok) {
        QVector<store_t::entry_t> all;
        // An empty list is part of success: entries would mean that the damaged file is still the
        // one in use.
        ok = s.list(&all, &err) && all.isEmpty();
        if (!ok) {
            EXPECT_FALSE(s.isOpen()) << "closed once SQLite found it corrupt";
            ok = s.open(&err);
        }
    }
    ASSERT_TRUE(ok) << err.toStdString();
    // The note is handed over once and then cleared, so a caller that logs it does not repeat
    // itself.
    QString const note = s.takeSetAside();
    EXPECT_TRUE(note.contains(".damaged-")) << note.toStdString();
    EXPECT_TRUE(s.takeSetAside().isEmpty()) << "said once";
    // The pattern would also match a companion such as a -wal file under the new name, so one
    // match means the file was set aside alone.
    QStringList const aside = QDir(dir.path()).entryList({QStringLiteral("notify.db.outbox.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
    // The suffix is eight digits, a T, six digits and a Z, with nothing after it.
    EXPECT_TRUE(QRegularExpression("^notify\\.db\\.outbox\\.damaged-\\d{8}T\\d{6}Z$").match(aside[0]).hasMatch())
        << aside[0].toStdString();
    QString const asidePath = dir.filePath(aside[0]);
    EXPECT_EQ(bytesOf(asidePath), before) << "kept as it was";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(asidePath).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "its mode kept";
    // The new file must take an entry right away, with no further open, and have the mode of an
    // outbox made from nothing.
    EXPECT_GT(s.accept(entry("kept", kNow), kNow, nullptr, &err), 0) << err.toStdString();
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The rows go from damage that shows in the first bytes to damage that shows only when entries are
// read. In damaged_header the length 16 is given so that the zero octet ending SQLite's signature
// is kept; 20 octets of 0xff follow, 36 in all, less than the 100 of a full header.
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_damaged,
    ::testing::Values(damaged_row_t{"not_sqlite", [](QString const& p) { writeFile(p, QByteArray(4096, 'x')); }},
        damaged_row_t{"damaged_header",
            [](QString const& p) { writeFile(p, QByteArray("SQLite format 3\0", 16) + QByteArray(20, '\xff')); }},
        damaged_row_t{"ours_without_a_schema_version",
            [](QString const& p) {
                // The application id is the outbox's own, but user_version stays 0. That counts as
                // damage and is set aside, whereas a file with another application's id is refused
                // and left in place.
                sql(p, "PRAGMA application_id = 1280528194; CREATE TABLE meta (name TEXT PRIMARY KEY, value);");
            }},
        damaged_row_t{"pages_overwritten",
            [](QString const& p) {
                {
                    // The inner block ends the store, and with it the connection, before the
                    // file's bytes are changed directly.
                    store_t s(p);
                    QString err;
                    s.open(&err);
                    for (int i = 0; i < 20; ++i) s.accept(entry(QString::number(i), kNow), kNow, nullptr, &err);
                }
                // Moves whatever is left in the -wal file into the main file, so that the pages
                // overwritten next are the ones a reader gets.
                sql(p, "PRAGMA wal_checkpoint(TRUNCATE);");
                QFile f(p);
                f.open(QIODevice::ReadWrite);
                QByteArray bytes = f.readAll();
                for (int i = 4096; i < bytes.size(); ++i) bytes[i] = char(0xa5);  // every page after the first
                f.seek(0);
                f.write(bytes);
            }},
        // The schema and the meta table read well: found by the first list.
        damaged_row_t{"last_pages_overwritten",
            [](QString const& p) {
                {
                    store_t s(p);
                    QString err;
                    s.open(&err);
                    // Forty entries with two recipients each make the file long enough to have
                    // pages beyond the four that are spared.
                    for (int i = 0; i < 40; ++i)
                        s.accept(
                            entry(QString::number(i), kNow, {"a@example.org", "b@example.org"}), kNow, nullptr, &err);
                }
                sql(p, "PRAGMA wal_checkpoint(TRUNCATE);");
                QFile f(p);
                f.open(QIODevice::ReadWrite);
                QByteArray bytes = f.readAll();
                // Past the schema and the meta table's pages (the last pages
                // of a file of schema 2 are indices no list reads).
                for (int i = 4 * 4096; i < bytes.size(); ++i) bytes[i] = char(0xa5);
                f.seek(0);
                f.write(bytes);
            }}),
    [](::testing::TestParamInfo<damaged_row_t> const& i) { return std::string(i.param.name); });

TEST_F(outbox_file_t, the_host_is_told_at_level_2_that_a_damaged_outbox_was_set_aside) {
    writeFile(path(), QByteArray(4096, 'x'));
    std::mutex m;
    QStringList lines;
    // The observer may be called from whichever thread logs, so the lines are gathered under a
    // mutex. It refers to this test's locals, and is therefore removed before they go out of
    // scope.
    int const observer = utility::logs::classlogs::getInstance()->addObserver([&](utility::logs::record_t const& r) {
        std::lock_guard<std::mutex> lock(m);
        if (r.level == 2) lines << r.message;
    });
    std::shared_ptr<smtp_outbox_t> const outbox = smtp_outbox_t::open(path());
    utility::logs::classlogs::getInstance()->removeObserver(observer);
    EXPECT_TRUE(outbox->isOpen()) << outbox->lastError().toStdString();
    QVector<smtp_outbox_t::entry_t> all;
    EXPECT_TRUE(outbox->list(&all));
    std::lock_guard<std::mutex> lock(m);
    // Exactly one line at level 2, logged during the open, since the observer was gone before the
    // list. It names both the new path and the reason.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("set aside as " + path() + ".damaged-")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("not an SQLite file")) << lines[0].toStdString();
}

// An empty text in the last column means the file must open; otherwise it is a piece of the
// expected error. The refused files must stay as they are, unlike the damaged ones, which are
// renamed.
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_file,
    ::testing::Values(file_row_t{"missing_is_created", nullptr, ""},
        file_row_t{"empty_is_taken_as_new",
            [](QString const& p) {
                QFile f(p);
                f.open(QIODevice::WriteOnly);
                // Readable by others on purpose, so that the check for 0600 shows the open
                // changing the mode.
                f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
            },
            ""},
        file_row_t{"another_application",
            [](QString const& p) { sql(p, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"); }, "another application"},
        file_row_t{"the_home_database",
            [](QString const& p) {
                // It has a meta table much like the outbox's, so the application id has to be what
                // tells the two apart.
                sql(p, "PRAGMA application_id = 1280527700; PRAGMA user_version = 1;"
                       "CREATE TABLE meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL);");
            },
            "another application"},
        file_row_t{"newer_schema",
            [](QString const& p) {
                {
                    store_t s(p);
                    QString err;
                    s.open(&err);
                    s.accept(entry("kept", kNow), kNow, nullptr, &err);
                }
                // Counted from the store's current version, so the row stays one ahead when the
                // schema grows.
                QByteArray const newer = QByteArray::number(store_t::schemaVersion() + 1);
                // The checkpoint leaves the new version in the main file and the -wal file empty,
                // which the test needs for its comparison of bytes and its check of the -wal size.
                sql(p, ("PRAGMA user_version = " + newer + "; PRAGMA wal_checkpoint(TRUNCATE);").constData());
            },
            "newer"},
        file_row_t{"a_folder", [](QString const& p) { QDir().mkpath(p); }, "not a regular file"},
        // Nothing is created where the link points, nor written there.
        file_row_t{"a_link_to_a_missing_file",
            [](QString const& p) { QFile::link(p + QStringLiteral(".elsewhere"), p); },
            "symbolic link to a missing file"},
        file_row_t{"a_link_to_an_empty_file",
            [](QString const& p) {
                QFile f(p + QStringLiteral(".elsewhere"));
                f.open(QIODevice::WriteOnly);
                // Adds up to 0644, the mode the test expects to find unchanged. The same empty
                // file without a link would be taken as new and narrowed to 0600.
                f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
                QFile::link(p + QStringLiteral(".elsewhere"), p);
            },
            "symbolic link to an empty file"}),
    [](::testing::TestParamInfo<file_row_t> const& i) { return std::string(i.param.name); });

// --- what survives --------------------------------------------------------------------

TEST_F(outbox_file_t, a_reopened_file_gives_back_every_entry_in_the_order_of_acceptance) {
    QString err;
    // 307200 octets, far more than one database page, so the message has to be put together again
    // from many pages.
    QByteArray const big(300 * 1024, 'm');
    {
        auto s = opened();
        // Put in first but with the later acceptance time: "first" must still be listed and
        // claimed before it, so the order follows acceptedMs and not the id.
        ASSERT_GT(s->accept(entry("second", kNow + 5), kNow, nullptr, &err), 0);
        ASSERT_GT(s->accept(entry("first", kNow, {"a@example.org", "b@example.org"}, big), kNow, nullptr, &err), 0);
    }
    auto s = opened();
    QVector<store_t::entry_t> all;
    ASSERT_TRUE(s->list(&all, &err));
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].subject, "first");
    EXPECT_EQ(all[0].recipients.size(), 2);
    EXPECT_EQ(all[0].messageId, "id-first@example.org");
    store_t::claim_t c;
    ASSERT_TRUE(s->claim(kNow + 10, owner_t::self(), 60000, 0, &c, nullptr, &err)) << err.toStdString();
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.entry.subject, "first");
    EXPECT_EQ(c.entry.message, big) << "the composed bytes, unchanged";
    // The attempt is counted when the entry is claimed, before any result is reported.
    EXPECT_EQ(c.entry.attempts, 1);
}

// --- claims between processes -------------------------------------------------------

TEST_F(outbox_file_t, an_entry_in_flight_is_taken_over_only_when_its_owner_died_or_its_lease_ran_out) {
    QString err;
    auto s = opened();
    qint64 const a = s->accept(entry("a", kNow), kNow, nullptr, &err);
    qint64 const b = s->accept(entry("b", kNow + 1), kNow, nullptr, &err);
    qint64 const c = s->accept(entry("c", kNow + 2), kNow, nullptr, &err);
    // The parent process is sure to be running and has a pid other than ours, so its claims look
    // like those of another live sender.
    owner_t const alive{qint64(getppid()), 0};  // a live process other than us
    owner_t const dead{deadPid(), 12345};
    store_t::claim_t got;
    ASSERT_TRUE(s->claim(kNow + 5, alive, 60000, 0, &got, nullptr, &err));
    EXPECT_EQ(got.entry.id, a);
    // A lease of 995 ms from kNow + 5 ends at kNow + 1000, the time the wake and the takeover
    // below are checked against.
    ASSERT_TRUE(s->claim(kNow + 5, alive, 995, 0, &got, nullptr, &err));
    EXPECT_EQ(got.entry.id, b);
    // This lease would run until kNow + 60005. When c is taken at kNow + 10, the owner's death
    // must therefore be the reason.
    ASSERT_TRUE(s->claim(kNow + 5, dead, 60000, 0, &got, nullptr, &err));
    EXPECT_EQ(got.entry.id, c);

    // We take c (its owner is dead), not a or b (alive, in their leases), then b (lease over).
    ASSERT_TRUE(s->claim(kNow + 10, owner_t::self(), 60000, 0, &got, nullptr, &err));
    EXPECT_EQ(got.entry.id, c);
    EXPECT_EQ(got.entry.attempts, 2) << "the attempt that died counts";
    ASSERT_TRUE(s->claim(kNow + 10, owner_t::self(), 60000, 0, &got, nullptr, &err));
    EXPECT_FALSE(got.found);
    // With nothing to take, the claim still succeeds and says when to look again: the earlier of
    // the two other leases' ends, kNow + 1000 for b against kNow + 60005 for a.
    EXPECT_EQ(got.wakeMs, kNow + 1000) << "wakes when b's lease ends";
    ASSERT_TRUE(s->claim(kNow + 1000, owner_t::self(), 60000, 0, &got, nullptr, &err));
    EXPECT_EQ(got.entry.id, b);

    // The dead owner's late result is not written over ours.
    smtp_outbox_policy_t::decision_t d;
    d.state = smtp_entry_state_t::delivered;
    d.recipients = {{"a@example.org", smtp_recipient_state_t::delivered, 250, "250 OK"}};
    // The id is right and the entry is in flight, but it now belongs to us, so the former owner's
    // result is refused. The same decision under our name is accepted.
    EXPECT_FALSE(s->finish(finishOf(c, dead, d, kNow + 20), &err));
    EXPECT_TRUE(s->finish(finishOf(c, owner_t::self(), d, kNow + 20), &err)) << err.toStdString();
    store_t::entry_t e;
    ASSERT_TRUE(s->get(c, &e, &err));
    EXPECT_EQ(smtp_outbox_state_t::text(e.state), "delivered");
    EXPECT_TRUE(e.finishedMs > 0);
    EXPECT_EQ(e.recipients[0].code, 250);
}

TEST_F(outbox_file_t, the_rate_spaces_claims_across_every_process_of_the_file) {
    QString err;
    auto one = opened();
    auto other = opened();  // as a second process would
    // Three entries due within 3 ms, so the due times hold nothing back and the interval alone
    // spaces the claims.
    for (int i = 0; i < 3; ++i) ASSERT_GT(one->accept(entry(QString::number(i), kNow + i), kNow, nullptr, &err), 0);
    store_t::claim_t got;
    ASSERT_TRUE(one->claim(kNow, owner_t::self(), 60000, 3000, &got, nullptr, &err));
    EXPECT_TRUE(got.found);
    // The first claim at kNow fills the slot until kNow + 3000. The second connection is held to
    // it too, so the time of the last claim has to be kept in the file and not in the store
    // object.
    ASSERT_TRUE(other->claim(kNow + 1, owner_t{deadPid(), 1}, 60000, 3000, &got, nullptr, &err));
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.wakeMs, kNow + 3000);
    // The slot opens exactly at kNow + 3000, not a millisecond later, and goes to the next entry
    // in line.
    ASSERT_TRUE(other->claim(kNow + 3000, owner_t{qint64(getppid()), 0}, 60000, 3000, &got, nullptr, &err));
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.entry.subject, "1");
}

// Fair turns: whatever waits for a retry, a notification that never had an
// attempt gets the next slot; retries keep their order of acceptance and
// their back-off; one taken over from a dead owner is a retry too.
TEST_F(outbox_file_t, a_first_attempt_goes_before_retries_and_no_retry_before_its_time) {
    QString err;
    auto s = opened();
    qint64 const a = s->accept(entry("a", kNow), kNow, nullptr, &err);
    qint64 const b = s->accept(entry("b", kNow + 1), kNow, nullptr, &err);
    qint64 const later = s->accept(entry("later", kNow + 2), kNow, nullptr, &err);
    qint64 const stale = s->accept(entry("stale", kNow + 3), kNow, nullptr, &err);
    store_t::claim_t got;
    smtp_outbox_policy_t::decision_t retry;
    retry.next = smtp_outbox_policy_t::next_t::retry;
    retry.state = smtp_entry_state_t::pending;
    retry.recipients = {{"a@example.org", smtp_recipient_state_t::pending, 0, QString()}};
    // a and b fail once, due again at +100; later fails once, due only at +10000.
    for (qint64 id : {a, b, later}) {
        ASSERT_TRUE(s->claim(kNow + 10, owner_t::self(), 60000, 0, &got, nullptr, &err));
        ASSERT_EQ(got.entry.id, id);
        retry.nextMs = id == later ? kNow + 10000 : kNow + 100;
        ASSERT_TRUE(s->finish(finishOf(id, owner_t::self(), retry, kNow + 20), &err)) << err.toStdString();
    }
    // stale: in flight under an owner that died.
    ASSERT_TRUE(s->claim(kNow + 20, owner_t{deadPid(), 1}, 60000, 0, &got, nullptr, &err));
    ASSERT_EQ(got.entry.id, stale);
    qint64 const fresh1 = s->accept(entry("fresh1", kNow + 200), kNow + 200, nullptr, &err);
    qint64 const fresh2 = s->accept(entry("fresh2", kNow + 201), kNow + 201, nullptr, &err);
    // One slot at a time (the rate): the new ones first, then the retries
    // due in the order of acceptance; "later" not before its time.
    QVector<qint64> order;
    // The slots are at +300, +1300 and so on up to +5300, as far apart as the interval of 1000.
    // Five entries are due; the sixth slot comes before later's +10000, finds nothing and is noted
    // as 0.
    for (int i = 0; i < 6; ++i) {
        qint64 const at = kNow + 300 + i * 1000;
        ASSERT_TRUE(s->claim(at, owner_t::self(), 60000, 1000, &got, nullptr, &err)) << err.toStdString();
        order << (got.found ? got.entry.id : 0);
        if (got.found) {
            smtp_outbox_policy_t::decision_t done;
            done.next = smtp_outbox_policy_t::next_t::delivered;
            done.state = smtp_entry_state_t::delivered;
            done.recipients = {{"a@example.org", smtp_recipient_state_t::delivered, 250, "250 OK"}};
            // Delivered at once, so an entry already taken cannot come up again in a later slot.
            ASSERT_TRUE(s->finish(finishOf(got.entry.id, owner_t::self(), done, at + 1), &err));
        }
    }
    EXPECT_EQ(order, (QVector<qint64>{fresh1, fresh2, a, b, stale, 0}));
    ASSERT_TRUE(s->claim(kNow + 10000, owner_t::self(), 60000, 1000, &got, nullptr, &err));
    EXPECT_EQ(got.entry.id, later);
}

// --- bounds and holds --------------------------------------------------------------

TEST_F(outbox_file_t, when_full_the_oldest_waiting_entry_is_given_up) {
    QString err;
    auto s = opened();
    // Three waiting entries at most, and 1000 octets of messages.
    s->setLimits(3, 1000);
    for (int i = 0; i < 3; ++i) ASSERT_GT(s->accept(entry(QString::number(i), kNow + i), kNow, nullptr, &err), 0);
    QVector<store_t::entry_t> givenUp;
    // The new entry is kept and the oldest waiting one makes room. It is handed back through
    // givenUp, so the caller can report what was lost.
    ASSERT_GT(s->accept(entry("3", kNow + 3), kNow + 3, &givenUp, &err), 0);
    ASSERT_EQ(givenUp.size(), 1);
    EXPECT_EQ(givenUp[0].subject, "0");
    // Bytes count too: 600 more octets push out two more.
    ASSERT_GT(s->accept(entry("big", kNow + 4, {"a@example.org"}, QByteArray(600, 'b')), kNow + 4, &givenUp, &err), 0);
    // The waiting messages are 20 octets each, so with this one they come to 3 * 20 + 600 = 660,
    // under 1000; the limit of three entries is what gives up "1". The list holds this call's
    // entry alone, without "0" from the call before.
    ASSERT_EQ(givenUp.size(), 1);
    EXPECT_EQ(givenUp[0].subject, "1");
    QVector<store_t::entry_t> all;
    ASSERT_TRUE(s->list(&all, &err));
    QStringList states;
    for (auto const& e : all) states << e.subject + "=" + smtp_outbox_state_t::text(e.state);
    // Entries given up are not deleted: they stay listed as failed, and so do their recipients.
    EXPECT_EQ(states.join(' ').toStdString(), "0=failed 1=failed 2=pending 3=pending big=pending");
    EXPECT_EQ(smtp_outbox_state_t::text(all[0].recipients[0].state), "failed");
    // 1001 octets cannot fit in 1000 whatever is given up, so accept answers 0, which is not an
    // id.
    EXPECT_EQ(s->accept(entry("huge", kNow + 5, {"a@example.org"}, QByteArray(1001, 'h')), kNow + 5, nullptr, &err), 0)
        << "a message larger than the whole outbox is not kept";
}

TEST_F(outbox_file_t, held_entries_are_released_only_by_other_settings_and_end_with_their_lifetime) {
    QString err;
    auto s = opened();
    store_t::entry_t held = entry("held", kNow);
    held.state = smtp_entry_state_t::held;
    held.nextMs = 0;
    held.holdHash = QByteArray(32, 'A');
    held.expiresMs = kNow + 5000;
    qint64 const id = s->accept(held, kNow, nullptr, &err);
    // A copy, so the two held entries share their lifetime and differ, as far as release is
    // concerned, in the hash alone.
    store_t::entry_t other = held;
    other.subject = QStringLiteral("other");
    other.holdHash = QByteArray(32, 'B');
    qint64 const otherId = s->accept(other, kNow, nullptr, &err);

    // The hash is that of the settings now in use. An entry held under the same hash would fail
    // the same way again, so just the one held under another is released.
    EXPECT_TRUE(s->release(QByteArray(32, 'A'), false, kNow, &err) == QVector<qint64>{otherId});
    store_t::claim_t got;
    ASSERT_TRUE(s->claim(kNow + 1, owner_t::self(), 60000, 0, &got, nullptr, &err));
    EXPECT_EQ(got.entry.id, otherId);
    ASSERT_TRUE(s->claim(kNow + 2, owner_t::self(), 60000, 0, &got, nullptr, &err));
    EXPECT_FALSE(got.found) << "held under the same settings: not due";
    // A held entry has no next attempt, so the end of its lifetime is the next thing that can
    // happen to it.
    EXPECT_EQ(got.wakeMs, kNow + 5000) << "wakes at the end of its lifetime";
    QVector<store_t::entry_t> expired;
    ASSERT_TRUE(s->claim(kNow + 5000, owner_t::self(), 60000, 0, &got, &expired, &err));
    // The claim itself ends lifetimes and reports the entries through expired. The other entry's
    // lifetime ends at the same moment, but it is in flight under a lease until kNow + 60001 and
    // is left alone.
    ASSERT_EQ(expired.size(), 1);
    EXPECT_EQ(expired[0].id, id);
    store_t::entry_t e;
    ASSERT_TRUE(s->get(id, &e, &err));
    EXPECT_EQ(smtp_outbox_state_t::text(e.state), "failed");
    EXPECT_TRUE(e.reason.contains("lifetime")) << e.reason.toStdString();
}

TEST_F(outbox_file_t, finished_entries_are_kept_seven_days_without_their_message) {
    QString err;
    auto s = opened();
    qint64 const done = s->accept(entry("done", kNow), kNow, nullptr, &err);
    store_t::claim_t got;
    ASSERT_TRUE(s->claim(kNow, owner_t::self(), 60000, 0, &got, nullptr, &err));
    smtp_outbox_policy_t::decision_t d;
    d.state = smtp_entry_state_t::delivered;
    d.recipients = {{"a@example.org", smtp_recipient_state_t::delivered, 250, "250 OK"}};
    // Finished at kNow, the time from which both the minute for the message and the seven days for
    // the entry are counted.
    ASSERT_TRUE(s->finish(finishOf(done, owner_t::self(), d, kNow), &err));
    qint64 const day = 24LL * 3600 * 1000;
    // A minute later the message is gone, the entry still listed.
    ASSERT_GT(s->accept(entry("later", kNow + 61000), kNow + 61000, nullptr, &err), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path()).constData(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The delivered entry is the first of a new file and so has id 1. The table is read through a
    // connection of its own, because the list says nothing about stored messages.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM bodies WHERE entry = 1", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    QVector<store_t::entry_t> all;
    ASSERT_TRUE(s->list(&all, &err));
    EXPECT_EQ(all.size(), 2);
    // Six days on, the delivered entry is still within its week: done, later and week make three.
    ASSERT_GT(s->accept(entry("week", kNow + 6 * day), kNow + 6 * day, nullptr, &err), 0);
    ASSERT_TRUE(s->list(&all, &err));
    EXPECT_EQ(all.size(), 3) << "kept for status within the week";
    // One millisecond past seven days the delivered entry goes as the new one comes in, so the
    // count is three again: later, week and after.
    ASSERT_GT(s->accept(entry("after", kNow + 7 * day + 1), kNow + 7 * day + 1, nullptr, &err), 0);
    ASSERT_TRUE(s->list(&all, &err));
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].subject, "later") << "the delivered one went after 7 days; waiting ones stay";
}

TEST_F(outbox_file_t, an_entry_dropped_during_its_attempt_stays_dropped) {
    QString err;
    auto s = opened();
    qint64 const id = s->accept(entry("x", kNow), kNow, nullptr, &err);
    store_t::claim_t got;
    ASSERT_TRUE(s->claim(kNow, owner_t::self(), 60000, 0, &got, nullptr, &err));
    // Dropped while an attempt is under way: the drop does not wait for the claim's owner.
    ASSERT_TRUE(s->drop(id, &err));
    smtp_outbox_policy_t::decision_t d;
    d.state = smtp_entry_state_t::pending;
    d.nextMs = kNow + 30000;
    d.recipients = got.entry.recipients;
    // The result asks for a retry from the rightful owner. Were it accepted, the dropped entry
    // would come back as pending.
    EXPECT_FALSE(s->finish(finishOf(id, owner_t::self(), d, kNow + 1), &err));
    QVector<store_t::entry_t> all;
    ASSERT_TRUE(s->list(&all, &err));
    EXPECT_TRUE(all.isEmpty());
    // Dropping it again fails and says so, since dropped is not kept as a state in the file: the
    // entry is simply gone.
    EXPECT_FALSE(s->drop(id, &err));
    EXPECT_TRUE(err.contains("no outbox entry")) << err.toStdString();
}

// --- each recipient's reply, by its place ---------------------------------------------

// One attempt through the file: the claimed entry's envelope (the pending
// recipients, by position), the server's reply to each RCPT in envelope
// order, the decision recorded and read back. Addresses that are one
// mailbox, or one text, never take each other's reply.
struct place_row_t {
    char const* name;
    QStringList addresses;
    char const* before;      // p pending, f failed at hand-over
    std::vector<int> codes;  // the RCPT replies, in envelope order
    QStringList reported;    // the addresses the outcome names (empty: the envelope's)
    // One word per recipient, such as "d250" for delivered with code 250, or "f0" for one refused
    // at hand-over that no server has answered for.
    char const* after;       // each recipient as read back: state letter and code
};

void PrintTo(place_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_outbox_recipient_place : public outbox_file_t, public ::testing::WithParamInterface<place_row_t> {};

TEST_P(smtp_outbox_recipient_place, each_reply_is_recorded_for_the_recipient_at_its_place) {
    place_row_t const& r = GetParam();
    QString err;
    auto s = opened();
    store_t::entry_t e = entry("place", kNow, r.addresses);
    // One letter per address, by position. A p needs no change, as the builder makes each
    // recipient pending.
    for (int i = 0; r.before[i]; ++i)
        if (r.before[i] == 'f') e.recipients[i].state = smtp_recipient_state_t::failed;
    ASSERT_GT(s->accept(e, kNow, nullptr, &err), 0) << err.toStdString();
    store_t::claim_t got;
    ASSERT_TRUE(s->claim(kNow, owner_t::self(), 60000, 0, &got, nullptr, &err));
    ASSERT_TRUE(got.found);

    smtp_outbox_policy_t::input_t in;
    in.recipients = got.entry.recipients;
    // The envelope holds positions, not addresses. For "fpp" it is 1 and 2, so the first reply
    // belongs to position 1 and position 0 gets none.
    in.envelope = smtp_outbox_policy_t::envelopeOf(in.recipients);
    ASSERT_EQ(in.envelope.size(), int(r.codes.size()));
    // Stands for a session that ran to its end with the message accepted. It counts as ok although
    // single recipients may have been refused, so their states have to come from their own codes.
    in.outcome.stage = smtp_stage_t::quit;
    in.outcome.dataAccepted = true;
    in.outcome.ok = true;
    for (size_t k = 0; k < r.codes.size(); ++k) {
        int const pos = in.envelope[int(k)];
        QString const address = r.reported.isEmpty() ? got.entry.recipients[pos].address : r.reported[int(k)];
        // The reply's text carries the position, such as "550 to 1". Two equal addresses cannot be
        // told apart by name, but a reply recorded at the wrong place shows here.
        in.outcome.recipients.push_back({address, r.codes[k], QStringLiteral("%1 to %2").arg(r.codes[k]).arg(pos)});
    }
    in.nowMs = kNow + 1;
    // The lifetime ends a day later, so a temporary refusal such as 451 leaves its recipient
    // pending instead of ending it.
    in.expiresMs = kNow + 86400000;
    ASSERT_TRUE(s->finish(finishOf(got.entry.id, owner_t::self(), smtp_outbox_policy_t::decide(in), kNow + 1), &err))
        << err.toStdString();

    store_t::entry_t back;
    ASSERT_TRUE(s->get(got.entry.id, &back, &err));
    QStringList after;
    for (int i = 0; i < back.recipients.size(); ++i) {
        auto const& rc = back.recipients[i];
        // Read back in the order of hand-over, with the position kept next to the address as it
        // was written, case included.
        EXPECT_EQ(rc.pos, i);
        EXPECT_EQ(rc.address, r.addresses[i]) << "recipient " << i;
        // Code 0 means there was no reply in this attempt, so there is no text to compare.
        if (rc.code) {
            EXPECT_EQ(rc.reply, QStringLiteral("%1 to %2").arg(rc.code).arg(i)) << "recipient " << i;
        }
        after << smtp_outbox_state_t::text(rc.state).left(1) + QString::number(rc.code);
    }
    EXPECT_EQ(after.join(' ').toStdString(), r.after);
}

// 250 gives d, 451 gives p and 550 gives f. The addresses are chosen so that a match by text, or
// by text without regard to case, would pick the wrong recipient or none; in the last row the
// outcome spells them differently from the entry. Traced for "fpp" with 550 and 250: position 0
// stays f0, position 1 becomes f550, position 2 becomes d250.
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_recipient_place,
    ::testing::Values(
        place_row_t{"the_same_mailbox_twice", {"a@example.org", "a@example.org"}, "pp", {550, 250}, {}, "f550 d250"},
        place_row_t{
            "domains_that_differ_in_case", {"a@Example.ORG", "a@example.org"}, "pp", {250, 451}, {}, "d250 p451"},
        place_row_t{"local_parts_that_differ_in_case", {"Ann@example.org", "ann@example.org"}, "pp", {451, 250}, {},
            "p451 d250"},
        place_row_t{"after_one_refused_at_hand_over", {"a@example.org", "a@example.org", "A@EXAMPLE.ORG"}, "fpp",
            {550, 250}, {}, "f0 f550 d250"},
        place_row_t{"named_otherwise_by_the_outcome", {"a@example.org", "b@example.org"}, "pp", {250, 550},
            {"<A@EXAMPLE.ORG>", "<B@EXAMPLE.ORG>"}, "d250 f550"}),
    [](::testing::TestParamInfo<place_row_t> const& i) { return std::string(i.param.name); });

}  // namespace

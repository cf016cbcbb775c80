// The outbox file against clocks that jump and owners that are gone: what a
// stored wall-clock time may still mean when read, who holds an entry in
// flight (live, zombie, reaped, pid reused, another boot), and that an
// acceptance reaches the disk whatever the connection did before.

#include "process_liveness_t.h"
#include "smtp_outbox_store_t.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using store_t = smtp_outbox_store_t;
using owner_t = smtp_outbox_store_t::owner_t;

// Wall-clock times here are milliseconds since the epoch. The SQL texts in the tables below spell
// out times derived from this one, such as 1700086400000 for a day later, so they must change
// along with it.
constexpr qint64 kNow = 1700000000000;
constexpr qint64 kDay = 86400000;

// A pending entry with one recipient, due at the moment of acceptance and living for one day, with
// retry waits from 30 s up to 900 s. Tests that need another schedule change the fields before
// accept().
store_t::entry_t entry(QString const& subject, qint64 acceptedMs) {
    store_t::entry_t e;
    e.acceptedMs = acceptedMs;
    e.subject = subject;
    e.sender = QStringLiteral("panel@example.org");
    // Built from the subject, so entries with different subjects have different message ids.
    e.messageId = "id-" + subject.toLatin1() + "@example.org";
    e.message = "Subject: x\r\n\r\nbody\r\n";
    e.size = e.message.size();
    e.state = smtp_entry_state_t::pending;
    e.nextMs = acceptedMs;
    e.expiresMs = acceptedMs + kDay;
    e.retryFirstMs = 30000;
    e.retryMaxMs = 900000;
    e.recipients.push_back({QStringLiteral("a@example.org"), smtp_recipient_state_t::pending, 0, QString()});
    return e;
}

// Statements run on the file by another connection, as another process would.
void sql(QString const& path, QByteArray const& statements) {
    sqlite3* db = nullptr;
    // ASSERT leaves this helper alone, not the calling test: the failure is recorded and the
    // caller goes on.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Returns the first column of the first row, or -1 when the file does not open, the query does not
// compile or no row comes back. The times compared with it are positive, so a failure cannot pass
// for a match.
qint64 integer(QString const& path, QByteArray const& query) {
    sqlite3* db = nullptr;
    qint64 v = -1;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, query.constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        // Also right when the prepare failed: finalizing a null statement does nothing.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

// Gives each test a directory and an outbox path of its own. Calling opened() twice in a test
// yields two stores on the same file, the way two processes would share it.
class outbox_clock_t : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("notify.db.outbox")); }
    std::unique_ptr<store_t> opened() {
        auto s = std::make_unique<store_t>(path());
        QString err;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // A store that failed to open is still returned, with the failure recorded.
        EXPECT_TRUE(s->open(&err)) << err.toStdString();
        return s;
    }
};

// --- what a time left far off by the clock means ---------------------------------------

struct far_row_t {
    char const* name;
    // Run on the file after one entry "e" was accepted at kNow (an entry
    // claimed by a live owner for the lease rows).
    char const* change;
    bool liveOwner;  // the entry is first claimed by a live process other than us
    bool found;      // a claim at kNow + 1 s (rate 3 s) takes it
};

// Makes GoogleTest print the row's name; without it the raw bytes of the struct would appear in
// the messages.
void PrintTo(far_row_t const& r, std::ostream* os) { *os << r.name; }

class stored_time : public outbox_clock_t, public ::testing::WithParamInterface<far_row_t> {};

// A time more than its own span ahead was written by a clock that was ahead
// then (or went back since): taken as now. One within its span is kept.
TEST_P(stored_time, far_ahead_is_taken_as_now_within_its_span_is_kept) {
    // Accepts one entry, changes a stored time behind the store's back, then claims through a
    // second store one second later. The row says whether the changed time still holds the entry
    // back.
    far_row_t const& r = GetParam();
    QString err;
    auto s = opened();
    ASSERT_GT(s->accept(entry("e", kNow), kNow, nullptr, &err), 0) << err.toStdString();
    store_t::claim_t got;
    if (r.liveOwner) {
        // The parent process serves as the live owner that is not this process. Its lease is what
        // the two lease rows then overwrite.
        ASSERT_TRUE(s->claim(kNow, owner_t{qint64(getppid()), 0}, store_t::leaseFor(300), 0, &got, nullptr, &err));
        ASSERT_TRUE(got.found);
    }
    sql(path(), r.change);
    auto other = opened();  // a process started after the clock was set right
    // The return value tells whether the claim ran without an error; whether an entry was taken is
    // in got.found. The lease rows arrive with found already true from the first claim, so the row
    // that expects false relies on claim() resetting it.
    ASSERT_TRUE(other->claim(kNow + 1000, owner_t::self(), store_t::leaseFor(300), 3000, &got, nullptr, &err))
        << err.toStdString();
    EXPECT_EQ(got.found, r.found) << "wake " << got.wakeMs - kNow;
    if (got.found && !r.liveOwner) {
        // The claim at kNow + 1000 with a rate of 3000 must store kNow + 4000, even where the row
        // had put the slot a day ahead.
        EXPECT_EQ(integer(path(), "SELECT value FROM meta WHERE name = 'rate_next_ms'"), kNow + 1000 + 3000)
            << "the next slot counts from now";
    }
}

// Each pair sets a time far ahead against one within reach. A next attempt 600 s ahead is inside
// the entry's 900 s maximum wait and is kept, while one a day ahead is not. A lease ending at kNow
// + 300 s is 299 s ahead at the claim and still protects its owner.
INSTANTIATE_TEST_SUITE_P(table, stored_time,
    ::testing::Values(far_row_t{"rate_slot_a_day_ahead",
                          "UPDATE meta SET value = 1700086400000 WHERE name = 'rate_next_ms'", false, true},
        // A process with a rate of one a minute may have set it: kept.
        far_row_t{
            "rate_slot_50_s_ahead", "UPDATE meta SET value = 1700000051000 WHERE name = 'rate_next_ms'", false, false},
        far_row_t{"next_attempt_a_day_ahead", "UPDATE entries SET next_ms = 1700086400000", false, true},
        far_row_t{"next_attempt_10_min_ahead", "UPDATE entries SET next_ms = 1700000600000", false, false},
        far_row_t{"accepted_a_day_ahead",
            "UPDATE entries SET accepted_ms = 1700086400000, next_ms = 1700086400000, expires_ms = 1700172800000",
            false, true},
        far_row_t{"lease_of_a_live_owner_a_day_ahead", "UPDATE entries SET lease_ms = 1700086400000", true, true},
        far_row_t{"lease_of_a_live_owner_within_its_span", "UPDATE entries SET lease_ms = 1700000300000", true, false}),
    [](::testing::TestParamInfo<far_row_t> const& i) { return std::string(i.param.name); });

TEST_F(outbox_clock_t, a_lifetime_that_started_in_the_future_is_kept_from_now) {
    QString err;
    auto s = opened();
    // The entry is stored with an acceptance at kNow + 1 day and an end at kNow + 2 days.
    qint64 const id = s->accept(entry("ahead", kNow + kDay), kNow + kDay, nullptr, &err);  // a clock a day ahead
    store_t::claim_t got;
    // The clock is back at kNow, a day before the stored acceptance. The claim has to move the
    // acceptance to now and the end by the same amount, which keeps the one-day length.
    ASSERT_TRUE(s->claim(kNow, owner_t::self(), 60000, 0, &got, nullptr, &err));
    ASSERT_TRUE(got.found) << "due now, not in a day";
    EXPECT_EQ(got.entry.expiresMs, kNow + kDay) << "the lifetime's length from now, not two days";
    EXPECT_EQ(got.entry.acceptedMs, kNow);
    EXPECT_EQ(got.entry.id, id);
}

// A forward jump (or a process that was not running) finds a pending entry
// past its lifetime: it still gets its attempt; the attempt's decision ends it.
TEST_F(outbox_clock_t, a_pending_entry_past_its_lifetime_gets_one_attempt_before_it_is_given_up) {
    // From the very end of the lifetime to two days past it. Each pass has its own file, so no
    // entry is left over from the one before.
    for (qint64 late : {qint64(0), qint64(1), qint64(61000), 2 * kDay}) {
        QTemporaryDir d;
        store_t s(d.filePath(QStringLiteral("o")));
        QString err;
        ASSERT_TRUE(s.open(&err));
        store_t::entry_t e = entry("last", kNow);
        e.nextMs = e.expiresMs;  // the last attempt, planned at the end of the lifetime
        ASSERT_GT(s.accept(e, kNow, nullptr, &err), 0);
        store_t::claim_t got;
        // Would receive entries that the claim gives up as too old; this one must come back in got
        // instead.
        QVector<store_t::entry_t> expired;
        ASSERT_TRUE(s.claim(e.expiresMs + late, owner_t::self(), 60000, 0, &got, &expired, &err));
        EXPECT_TRUE(got.found) << "claimed " << late << " ms after the end of its lifetime";
        EXPECT_TRUE(expired.isEmpty()) << late;
        EXPECT_EQ(got.entry.attempts, 1);
    }
}

// --- who holds an entry in flight -----------------------------------------------------

enum class holder_t { live, zombie, reaped, pid_reused, other_boot };

// One way for a holder to be alive or gone, and how another process then tries to get at the
// entry. The holder claims at kNow and the second try comes afterMs later.
struct holder_row_t {
    char const* name;
    holder_t holder;
    qint64 afterMs;  // the claim, this long after the holder's
    bool viaFlush;   // makeDue instead of a claim
    bool taken;
};

void PrintTo(holder_row_t const& r, std::ostream* os) { *os << r.name; }

// Owns the child process that plays the holder. The test leaves its pid here so that the child is
// cleaned up even when an ASSERT ends the test early.
class entry_in_flight : public outbox_clock_t, public ::testing::WithParamInterface<holder_row_t> {
protected:
    pid_t child = 0;
    void TearDown() override {
        // The test keeps this at 0 once the child is reaped, as its pid may then belong to another
        // process. A failed fork leaves -1, and kill() with -1 would signal every process this
        // user may signal.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
};

// A child claims the entry on paper: this process makes the claim in its name, using its pid and
// start time. A second store then tries to take the entry by a claim or a flush, and the row says
// whether it may.
TEST_P(entry_in_flight, is_free_only_when_its_holder_is_gone_or_its_lease_ran_out) {
    holder_row_t const& r = GetParam();
    // Without a boot id the liveness check has nothing to compare, so this case cannot be set up.
    if (r.holder == holder_t::other_boot && database::process_liveness_t::bootId().isEmpty())
        GTEST_SKIP() << "this system shows no boot id";
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // test process. The other children wait until TearDown kills them.
        if (r.holder == holder_t::zombie || r.holder == holder_t::reaped) _exit(0);
        for (;;) ::pause();
    }
    // The start time has to be read before the child is reaped, for afterwards the system no
    // longer knows the pid. A child that has exited but is not yet reaped still has one.
    owner_t holder{qint64(child), database::process_liveness_t::startTime(child)};
    ASSERT_GT(holder.start, 0);
    if (r.holder == holder_t::reaped) {
        ::waitpid(child, nullptr, 0);
        // Tells TearDown that there is nothing left to kill or wait for.
        child = 0;
    }
    if (r.holder == holder_t::zombie) {
        // Killed, not reaped: kill(pid, 0) still succeeds.
        for (int i = 0; i < 500 && database::process_liveness_t::alive({holder.pid, holder.start, {}}); ++i)
            ::usleep(10000);
        // Shows why asking kill() alone is not enough: the pid is still there although the process
        // has ended.
        EXPECT_EQ(::kill(child, 0), 0) << "a zombie still has its pid";
    }
    // The pid is alive but its start time no longer matches the recorded one, which is how a later
    // process with the same pid looks.
    if (r.holder == holder_t::pid_reused) holder.start += 1;

    QString err;
    qint64 id = 0;
    qint64 const lease = store_t::leaseFor(300);  // a 300 s exchange limit
    {
        // This store is closed at the end of the block, so the second one knows the holder from
        // the file alone.
        auto s = opened();
        id = s->accept(entry("e", kNow), kNow, nullptr, &err);
        store_t::claim_t got;
        ASSERT_TRUE(s->claim(kNow, holder, lease, 0, &got, nullptr, &err));
        ASSERT_TRUE(got.found);
    }
    // The stored boot id now differs from the running system's, so a pid recorded under it says
    // nothing about the processes of today.
    if (r.holder == holder_t::other_boot) sql(path(), "UPDATE meta SET value = 'another-boot' WHERE name = 'boot_id'");
    auto s = opened();
    qint64 const now = kNow + r.afterMs;
    bool taken = false;
    if (r.viaFlush) {
        // A flush returns the ids it made due. An entry whose holder is gone goes back to pending,
        // while one still held stays in the sending state and out of the list.
        QVector<qint64> const due = s->makeDue(now, &err);
        taken = due.contains(id);
        store_t::entry_t e;
        ASSERT_TRUE(s->get(id, &e, &err));
        EXPECT_EQ(smtp_outbox_state_t::text(e.state), taken ? "pending" : "sending");
    } else {
        store_t::claim_t got;
        ASSERT_TRUE(s->claim(now, owner_t::self(), lease, 0, &got, nullptr, &err)) << err.toStdString();
        taken = got.found;
        if (got.found) {
            // The holder's claim counted as the first attempt although it never finished.
            EXPECT_EQ(got.entry.attempts, 2);
        }
    }
    EXPECT_EQ(taken, r.taken);
}

// The live rows bracket the lease of a 300 s limit: the entry is still held 300000 ms after the
// claim and free at 360001 ms. For the holders that are gone, one second is enough, long before
// the lease ends.
INSTANTIATE_TEST_SUITE_P(table, entry_in_flight,
    ::testing::Values(
        // A slow server within the exchange limit: never taken from a live owner.
        holder_row_t{"live_after_61_s", holder_t::live, 61000, false, false},
        holder_row_t{"live_at_the_end_of_the_exchange_limit", holder_t::live, 300000, false, false},
        holder_row_t{"live_flush_after_61_s", holder_t::live, 61000, true, false},
        holder_row_t{"live_after_its_lease", holder_t::live, 360001, false, true},
        holder_row_t{"zombie", holder_t::zombie, 1000, false, true},
        holder_row_t{"zombie_flush", holder_t::zombie, 1000, true, true},
        holder_row_t{"reaped", holder_t::reaped, 1000, false, true},
        holder_row_t{"reaped_flush", holder_t::reaped, 1000, true, true},
        holder_row_t{"pid_reused", holder_t::pid_reused, 1000, false, true},
        holder_row_t{"another_boot", holder_t::other_boot, 1000, false, true},
        holder_row_t{"another_boot_flush", holder_t::other_boot, 1000, true, true}),
    [](::testing::TestParamInfo<holder_row_t> const& i) { return std::string(i.param.name); });

// --- every acceptance reaches the disk ------------------------------------------------

// The default VFS, wrapped to count the syncs of each write-ahead log: with
// synchronous=FULL a commit syncs the log, with NORMAL it does not.
struct counting_vfs_t {
    // The VFS that was the default before install(). Null means that the wrapper is not installed.
    static sqlite3_vfs* base;
    static sqlite3_vfs vfs;
    // Counts on across tests and is not reset by install(), so a test compares it before and after
    // a step.
    static int walSyncs;
    static sqlite3_io_methods methods;
    // Null until the first file is opened through the wrapper, which is when the table of
    // forwarders is filled.
    static sqlite3_io_methods const* baseMethods;

    // What SQLite holds for each open file. The real file lives in its own allocation, because its
    // size is known only at run time from the wrapped VFS.
    struct file_t {
        sqlite3_file base;  // must be first: SQLite sees this
        sqlite3_file* real;
        bool wal;
    };

    // Counts and then passes the sync on, so the database behaves as it would without the wrapper.
    static int xSync(sqlite3_file* f, int flags) {
        auto* me = reinterpret_cast<file_t*>(f);
        if (me->wal) ++walSyncs;
        return me->real->pMethods->xSync(me->real, flags);
    }
    static int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        auto* me = reinterpret_cast<file_t*>(f);
        me->real = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
        // A zeroed file has null methods, so the check below can tell whether the real open filled
        // them in.
        std::memset(me->real, 0, size_t(base->szOsFile));
        // The wrapped VFS is passed as itself and not as the wrapper, since its functions expect
        // their own object.
        int const rc = base->xOpen(base, name, me->real, flags, outFlags);
        if (rc != SQLITE_OK || !me->real->pMethods) {
            sqlite3_free(me->real);
            // With null methods SQLite does not call xClose on this file, whose real part has just
            // been freed.
            me->base.pMethods = nullptr;
            return rc;
        }
        // SQLite sets this flag when it opens a write-ahead log, so syncs of the main database
        // file are not counted.
        me->wal = (flags & SQLITE_OPEN_WAL) != 0;
        // One table of forwarders for every file: the real methods are
        // the same for all of them (the unix VFS), sync counted.
        if (!baseMethods) {
            baseMethods = me->real->pMethods;
            // Copies the version number along with the pointers. Each method that takes a file
            // must then be replaced: one left as it was would read a file_t as if it were its own
            // file structure.
            methods = *baseMethods;
// A lambda without captures, so it converts to the plain function pointer SQLite expects; the
// remaining parameters are deduced from the type of the member it is assigned to.
#define FORWARD(name, ...)                                                                                             \
    [](sqlite3_file* f, auto... a) {                                                                                   \
        auto* r = reinterpret_cast<file_t*>(f)->real;                                                                  \
        return r->pMethods->name(r, a...);                                                                             \
    }
            methods.xClose = [](sqlite3_file* f) {
                auto* r = reinterpret_cast<file_t*>(f)->real;
                int const rc = r->pMethods->xClose(r);
                // Frees what xOpen allocated. The file_t around it belongs to SQLite.
                sqlite3_free(r);
                return rc;
            };
            methods.xRead = FORWARD(xRead);
            methods.xWrite = FORWARD(xWrite);
            methods.xTruncate = FORWARD(xTruncate);
            methods.xSync = xSync;
            methods.xFileSize = FORWARD(xFileSize);
            methods.xLock = FORWARD(xLock);
            methods.xUnlock = FORWARD(xUnlock);
            methods.xCheckReservedLock = FORWARD(xCheckReservedLock);
            methods.xFileControl = FORWARD(xFileControl);
            methods.xSectorSize = [](sqlite3_file* f) {
                auto* r = reinterpret_cast<file_t*>(f)->real;
                return r->pMethods->xSectorSize(r);
            };
            methods.xDeviceCharacteristics = [](sqlite3_file* f) {
                auto* r = reinterpret_cast<file_t*>(f)->real;
                return r->pMethods->xDeviceCharacteristics(r);
            };
            methods.xShmMap = FORWARD(xShmMap);
            methods.xShmLock = FORWARD(xShmLock);
            methods.xShmBarrier = [](sqlite3_file* f) {
                auto* r = reinterpret_cast<file_t*>(f)->real;
                r->pMethods->xShmBarrier(r);
            };
            methods.xShmUnmap = FORWARD(xShmUnmap);
            methods.xFetch = FORWARD(xFetch);
            methods.xUnfetch = FORWARD(xUnfetch);
#undef FORWARD
        }
        me->base.pMethods = &methods;
        return SQLITE_OK;
    }

    static void install() {
        if (base) return;
        base = sqlite3_vfs_find(nullptr);
        // Starts as a copy, so everything that is not about open files, such as deleting or
        // checking a path, goes to the original functions.
        vfs = *base;
        vfs.zName = "counting";
        // SQLite allocates this many bytes for each file before it calls xOpen, so it has to cover
        // the whole file_t.
        vfs.szOsFile = int(sizeof(file_t));
        vfs.xOpen = xOpen;
        // Connections opened without naming a VFS use it from here, so this must run before the
        // store under test opens its file.
        sqlite3_vfs_register(&vfs, 1);  // the default from now on
    }
    // To be called once the connections made through the wrapper are closed: base becomes null
    // here, and xOpen needs it for any further file.
    static void uninstall() {
        if (!base) return;
        sqlite3_vfs_register(base, 1);
        sqlite3_vfs_unregister(&vfs);
        base = nullptr;
        baseMethods = nullptr;
    }
};
sqlite3_vfs* counting_vfs_t::base = nullptr;
sqlite3_vfs counting_vfs_t::vfs;
int counting_vfs_t::walSyncs = 0;
sqlite3_io_methods counting_vfs_t::methods;
sqlite3_io_methods const* counting_vfs_t::baseMethods = nullptr;

// Something done on the store between the first acceptance and the one whose sync is checked. It
// gets the id of the first entry.
struct before_row_t {
    char const* name;
    void (*before)(store_t& s, qint64 id);  // what the connection did before the acceptance
    bool many;                              // acceptAll instead of accept
};

void PrintTo(before_row_t const& r, std::ostream* os) { *os << r.name; }

class acceptance : public outbox_clock_t, public ::testing::WithParamInterface<before_row_t> {
protected:
    // Installed ahead of the test body, where the store opens its file. The store is a local of
    // that body, so it is closed before TearDown takes the wrapper away.
    void SetUp() override { counting_vfs_t::install(); }
    void TearDown() override { counting_vfs_t::uninstall(); }
};

TEST_P(acceptance, syncs_the_log_whatever_the_connection_did_before) {
    before_row_t const& r = GetParam();
    QString err;
    auto s = opened();
    qint64 const first = s->accept(entry("first", kNow), kNow, nullptr, &err);
    ASSERT_GT(first, 0) << err.toStdString();
    r.before(*s, first);
    // Taken after the earlier step, so its own syncs do not count. A connection that lowered its
    // sync setting for that step and left it so would fail here.
    int const before = counting_vfs_t::walSyncs;
    if (r.many) {
        QVector<qint64> ids;
        ASSERT_TRUE(s->acceptAll({entry("a", kNow + 10), entry("b", kNow + 11)}, kNow + 10, &ids, nullptr, &err));
    } else {
        ASSERT_GT(s->accept(entry("next", kNow + 10), kNow + 10, nullptr, &err), 0) << err.toStdString();
    }
    EXPECT_GT(counting_vfs_t::walSyncs, before) << "the acceptance's commit reached the disk";
}

INSTANTIATE_TEST_SUITE_P(table, acceptance,
    ::testing::Values(before_row_t{"after_an_acceptance", [](store_t&, qint64) {}, false},
        before_row_t{"after_the_first_claim",
            [](store_t& s, qint64) {
                // The first entry is due since kNow, so this claim finds it and writes to the
                // file.
                store_t::claim_t got;
                QString err;
                s.claim(kNow + 1, owner_t::self(), 60000, 0, &got, nullptr, &err);
            },
            false},
        before_row_t{"many_after_the_first_claim",
            [](store_t& s, qint64) {
                store_t::claim_t got;
                QString err;
                s.claim(kNow + 1, owner_t::self(), 60000, 0, &got, nullptr, &err);
            },
            true},
        before_row_t{"after_an_outcome",
            [](store_t& s, qint64 id) {
                store_t::claim_t got;
                QString err;
                s.claim(kNow + 1, owner_t::self(), 60000, 0, &got, nullptr, &err);
                // Ends the attempt just claimed, in the name of the same owner, by putting the
                // entry back to pending with a retry 30 s after kNow.
                store_t::finish_t f;
                f.id = id;
                f.owner = owner_t::self();
                f.decision.state = smtp_entry_state_t::pending;
                f.decision.nextMs = kNow + 30000;
                f.nowMs = kNow + 2;
                s.finish(f, &err);
            },
            false},
        before_row_t{"after_a_flush",
            [](store_t& s, qint64) {
                QString err;
                s.makeDue(kNow + 1, &err);
            },
            false}),
    [](::testing::TestParamInfo<before_row_t> const& i) { return std::string(i.param.name); });

// The counting works: a commit under synchronous=NORMAL syncs no log.
TEST_F(outbox_clock_t, a_commit_without_full_sync_syncs_no_log) {
    counting_vfs_t::install();
    QString const p = path();
    // The journal mode is stored in the file and holds for the next connection. The synchronous
    // setting belongs to a connection, which is why it is set again below.
    sql(p, "PRAGMA journal_mode = WAL; CREATE TABLE t (x);");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(p).constData(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    // Taken after the first insert, so that whatever starting a new log costs stays out of the
    // comparison.
    int const normal = counting_vfs_t::walSyncs;
    sqlite3_exec(db, "INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr);
    EXPECT_EQ(counting_vfs_t::walSyncs, normal);
    sqlite3_exec(db, "PRAGMA synchronous = FULL; INSERT INTO t VALUES (3);", nullptr, nullptr, nullptr);
    // The same connection under FULL does raise the count, so the unchanged number above is not
    // due to a wrapper that sees nothing.
    EXPECT_GT(counting_vfs_t::walSyncs, normal);
    sqlite3_close(db);
    counting_vfs_t::uninstall();
}

}  // namespace

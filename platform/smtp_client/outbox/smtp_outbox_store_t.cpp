#include "smtp_outbox_store_t.h"

#include "process_liveness_t.h"
#include "sqlite_file_t.h"
#include "sqlite_statement_t.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <functional>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 1: the first layout. 2: the indices that keep the claims, the pruning and
// the list from scanning the file, the settings an entry waits for after an
// outage (wait_hash), and incremental vacuum.
constexpr int kSchemaVersion = 2;
constexpr sqlite_file_t::kind_t kFileKind{
    sqlite_file_t::kOutboxId, 1, kSchemaVersion, "an outbox", "outbox schema version"};

const char* const kSchema =
    "CREATE TABLE meta (name TEXT PRIMARY KEY, value);"
    // The message and the parts live in a table of their own: SQLite
    // rewrites a whole row on every update, and an attempt updates its
    // entry twice (claim, outcome).
    "CREATE TABLE entries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " accepted_ms INTEGER NOT NULL, subject TEXT NOT NULL, sender TEXT NOT NULL, message_id TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('pending', 'held', 'sending', 'delivered', 'failed')),"
    " attempts INTEGER NOT NULL DEFAULT 0, next_ms INTEGER, expires_ms INTEGER NOT NULL,"
    " retry_first_ms INTEGER NOT NULL, retry_max_ms INTEGER NOT NULL,"
    " error INTEGER NOT NULL DEFAULT 0, reply TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '',"
    " hold_hash BLOB, owner_pid INTEGER, owner_start INTEGER, lease_ms INTEGER, finished_ms INTEGER);"
    "CREATE TABLE bodies (entry INTEGER PRIMARY KEY REFERENCES entries (id) ON DELETE CASCADE,"
    " message BLOB, parts BLOB);"
    // One index: every index is rewritten at each change of state.
    "CREATE INDEX entries_by_state ON entries (state, accepted_ms, id);"
    "CREATE TABLE recipients ("
    " entry INTEGER NOT NULL REFERENCES entries (id) ON DELETE CASCADE, pos INTEGER NOT NULL,"
    " address TEXT NOT NULL, state TEXT NOT NULL CHECK (state IN ('pending', 'delivered', 'failed')),"
    " code INTEGER NOT NULL DEFAULT 0, reply TEXT NOT NULL DEFAULT '', PRIMARY KEY (entry, pos));";

// From version 1 to 2 (a new file gets version 1's schema, then this step).
// Each index serves one reader, so that none of them scans the file:
//   entries_by_next      whether anything pending is due, the next wake,
//                        makeDue; with size, it also covers the bounds'
//                        count and sum of what waits
//   entries_by_expiry    lifetimes that ended, the held ones' wake
//   entries_by_finished  pruning
//   entries_by_arrival   the list in the order of acceptance (never
//                        rewritten: accepted_ms does not change)
//   entries_waiting_for  entries waiting for a server with given settings
//                        (partial: only those are in it)
//   entries_in_turn      the claims in fair turns (no attempt yet first,
//                        then the order of acceptance), read in order
// entries_by_state (state, accepted_ms, id) stays for the claims in the
// order of acceptance, those in flight, and the list of one state.
const char* const kSchemaStep2 = "ALTER TABLE entries ADD COLUMN wait_hash BLOB;"
                                 "CREATE INDEX entries_by_next ON entries (state, next_ms, size);"
                                 "CREATE INDEX entries_by_expiry ON entries (state, expires_ms);"
                                 "CREATE INDEX entries_by_finished ON entries (state, finished_ms);"
                                 "CREATE INDEX entries_by_arrival ON entries (accepted_ms);"
                                 "CREATE INDEX entries_waiting_for ON entries (wait_hash) WHERE wait_hash IS NOT NULL;"
                                 "CREATE INDEX entries_in_turn ON entries (state, attempts > 0, accepted_ms);";

const char* const kEntryColumns =
    "id, accepted_ms, subject, sender, message_id, size, state, attempts, next_ms, expires_ms, retry_first_ms,"
    " retry_max_ms, error, reply, reason, hold_hash, finished_ms";

// The file's state texts (its CHECK constraints admit no others): read as
// the values, written as the texts. A text no state has cannot be read; it
// would be taken as finished, so nothing is sent for it.
smtp_entry_state_t entryState(QString const& text) {
    smtp_entry_state_t state = smtp_entry_state_t::failed;
    smtp_outbox_state_t::parse(text, &state);
    return state;
}

smtp_recipient_state_t recipientState(QString const& text) {
    smtp_recipient_state_t state = smtp_recipient_state_t::failed;
    smtp_outbox_state_t::parse(text, &state);
    return state;
}

QString text(smtp_entry_state_t state) { return smtp_outbox_state_t::text(state); }
QString text(smtp_recipient_state_t state) { return smtp_outbox_state_t::text(state); }

}  // namespace

// Statements prepared once per connection (preparing costs more than most
// of the outbox's statements take to run).
struct smtp_outbox_store_t::cache_t : sqlite_statement_t::cache_t {};

smtp_outbox_store_t::owner_t smtp_outbox_store_t::owner_t::self() {
    static owner_t const me{qint64(::getpid()), database::process_liveness_t::self().start};
    return me;
}

bool smtp_outbox_store_t::owner_t::alive() const {
    // The boot is the file's to compare (freeOtherBootLocked).
    return database::process_liveness_t::alive({pid, start, QByteArray()});
}

qint64 smtp_outbox_store_t::leaseFor(int totalSeconds) { return qint64(std::max(totalSeconds, 0)) * 1000 + 60000; }

namespace {

// Whether an entry in flight is still its owner's: within its lease, the
// lease not more than spanMs ahead (else the clock went back since the
// claim: the lease is taken as ending now), and the owner ours or alive.
bool leaseHeld(smtp_outbox_store_t::owner_t const& owner, qint64 leaseMs, qint64 nowMs, qint64 spanMs,
    smtp_outbox_store_t::owner_t const& me) {
    if (leaseMs <= nowMs || leaseMs > nowMs + spanMs) return false;
    return (owner.pid == me.pid && owner.start == me.start) || owner.alive();
}

// A lease recorded by a version that did not keep its span is given the
// default exchange limit's.
constexpr int kDefaultTotalSeconds = 300;

}  // namespace

smtp_outbox_store_t::smtp_outbox_store_t(QString path) : path_(std::move(path)), cache_(std::make_unique<cache_t>()) {}

smtp_outbox_store_t::~smtp_outbox_store_t() {
    cache_->clear();
    sqlite3_close_v2(db_);
}

int smtp_outbox_store_t::schemaVersion() { return kSchemaVersion; }

bool smtp_outbox_store_t::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_ != nullptr;
}

QByteArray smtp_outbox_store_t::salt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return salt_;
}

void smtp_outbox_store_t::releaseMemory() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_) sqlite3_db_release_memory(db_);
}

void smtp_outbox_store_t::setLimits(int maxWaiting, qint64 maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxWaiting_ = maxWaiting;
    maxBytes_ = maxBytes;
}

QStringList smtp_outbox_store_t::preparedSql() const {
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList out;
    for (sqlite3_stmt* st = db_ ? sqlite3_next_stmt(db_, nullptr) : nullptr; st; st = sqlite3_next_stmt(db_, st))
        out << QString::fromUtf8(sqlite3_sql(st));
    return out;
}

bool smtp_outbox_store_t::exec(const char* sql, QString* err) const { return sqlite_file_t::exec(db_, sql, err); }

bool smtp_outbox_store_t::prepareSchema(sqlite_file_t const& file, QString* err) {
    // On a new file only, before its first table (on an existing one the
    // pragma writes the file's header, a sync at every open).
    if (file.version() == 0 && !exec("PRAGMA auto_vacuum = INCREMENTAL", err)) return false;
    if (!exec("BEGIN IMMEDIATE", err)) return false;
    bool fresh = false;
    qint64 version = 0;
    bool ok = file.identify(db_, &fresh, &version, err);
    if (ok && !fresh && version < 2) ok = exec(kSchemaStep2, err) && file.stamp(db_, err);
    if (ok && fresh) {
        ok = exec(kSchema, err) && exec(kSchemaStep2, err) && file.stamp(db_, err);
        if (ok) {
            sqlite_statement_t st(
                db_, cache_.get(), "INSERT INTO meta (name, value) VALUES ('salt', ?1), ('rate_next_ms', 0)");
            ok = st.blob(1, QUuid::createUuid().toRfc4122() + QUuid::createUuid().toRfc4122()).run(err);
        }
    }
    if (ok) {
        sqlite_statement_t st(db_, cache_.get(), "SELECT value FROM meta WHERE name = 'salt'");
        ok = st.step() == SQLITE_ROW && st.bytes(0).size() >= 16;
        if (ok)
            salt_ = st.bytes(0);
        else
            *err = QStringLiteral("%1 has no salt: damaged").arg(path_);
    }
    if (!ok || !exec("COMMIT", err)) {
        exec("ROLLBACK", nullptr);
        return false;
    }
    // A file made without auto_vacuum (version 1) gets it by one VACUUM; when
    // another process keeps it from running, the next open tries again.
    qint64 vacuum = 0;
    if (sqlite_file_t::readInteger(db_, "PRAGMA auto_vacuum", &vacuum, err) && vacuum != 2)
        exec("PRAGMA auto_vacuum = INCREMENTAL; VACUUM", nullptr);
    return true;
}

namespace {

// SQLite's words for SQLITE_CORRUPT and SQLITE_NOTADB, and ours for a file
// of ours that lacks what every one has.
bool saysCorrupt(QString const& err) {
    return err.contains(QLatin1String("malformed")) || err.contains(QLatin1String("not a database")) ||
           err.endsWith(QLatin1String(": damaged"));
}

}  // namespace

bool smtp_outbox_store_t::open(QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_) return true;
    // A damaged file is set aside once and a new one made: keeping resumes.
    if (!damaged_ && openFile(err)) return true;
    if (!damaged_ || !setAside(err)) return false;
    return openFile(err);
}

bool smtp_outbox_store_t::closeIfCorrupt(QString const& err) {
    if (!db_ || !saysCorrupt(err)) return false;
    struct stat found {};
    damagedInode_ = ::stat(QFile::encodeName(path_).constData(), &found) == 0 ? found.st_ino : 0;
    damaged_ = true;
    damagedWhy_ = err;
    cache_->clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return true;
}

QString smtp_outbox_store_t::takeSetAside() {
    std::lock_guard<std::mutex> lock(mutex_);
    QString const note = setAside_;
    setAside_.clear();
    return note;
}

bool smtp_outbox_store_t::setAside(QString* err) {
    QByteArray const native = QFile::encodeName(path_);
    struct stat now {};
    // Only the file found damaged: another process may have set it aside
    // and made a new one meanwhile.
    if (::lstat(native.constData(), &now) != 0 || now.st_ino != damagedInode_) return true;
    QString const stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = path_ + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path_ + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    QString const why = damagedWhy_;
    if (::rename(native.constData(), QFile::encodeName(aside).constData()) != 0) {
        *err = QStringLiteral("%1 (and it cannot be set aside: %2)")
                   .arg(why, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Its log goes with it; the index is made again.
    ::rename(QFile::encodeName(path_ + QStringLiteral("-wal")).constData(),
        QFile::encodeName(aside + QStringLiteral("-wal")).constData());
    ::unlink(QFile::encodeName(path_ + QStringLiteral("-shm")).constData());
    setAside_ = QStringLiteral("%1; set aside as %2").arg(why, aside);
    damaged_ = false;
    damagedWhy_.clear();
    return true;
}

bool smtp_outbox_store_t::openFile(QString* err) {
    if (path_.isEmpty()) {
        *err = QStringLiteral("no outbox path given");
        return false;
    }
    // Created with its final mode: it lies beside the password's file.
    sqlite_file_t file(path_, kFileKind);
    struct stat found {};
    damaged_ = false;
    damagedInode_ = ::stat(QFile::encodeName(path_).constData(), &found) == 0 ? found.st_ino : 0;
    if (!file.open(err)) {
        damaged_ = file.damaged();
        damagedWhy_ = *err;
        return false;
    }
    db_ = sqlite_file_t::connect(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, err);
    bool ok = db_ && exec("PRAGMA foreign_keys = ON", err) && prepareSchema(file, err) &&
              sqlite_file_t::useWal(db_, path_, err);
    // Acceptances reach the disk before the first attempt (durable(true)).
    ok = ok && exec("PRAGMA synchronous = FULL", err);
    syncFull_ = true;
    if (!ok) {
        damaged_ = db_ && !file.created() && saysCorrupt(*err);
        damagedWhy_ = *err;
        cache_->clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        file.discard();
    }
    return ok;
}

bool smtp_outbox_store_t::readEntries(
    const char* where, qint64 arg, QVector<entry_t>* out, bool withBytes, QString* err) const {
    return readEach(
        where,
        [arg](sqlite_statement_t& st) {
            if (arg != 0) st.bind(1, arg);
        },
        withBytes,
        [out](entry_t&& e) {
            out->push_back(std::move(e));
            return true;
        },
        err);
}

bool smtp_outbox_store_t::readEach(const char* where, std::function<void(sqlite_statement_t&)> const& bind,
    bool withBytes, std::function<bool(entry_t&&)> const& each, QString* err) const {
    QByteArray const sql = QByteArray("SELECT ") + kEntryColumns + " FROM entries " + where;
    sqlite_statement_t st(db_, cache_.get(), sql.constData());
    bind(st);
    sqlite_statement_t rc(
        db_, cache_.get(), "SELECT address, state, code, reply, pos FROM recipients WHERE entry = ?1 ORDER BY pos");
    int r;
    while ((r = st.step()) == SQLITE_ROW) {
        entry_t e;
        e.id = st.integer(0);
        e.acceptedMs = st.integer(1);
        e.subject = st.text(2);
        e.sender = st.text(3);
        e.messageId = st.text(4).toLatin1();
        e.size = st.integer(5);
        e.state = entryState(st.text(6));
        e.attempts = int(st.integer(7));
        e.nextMs = st.integer(8);
        e.expiresMs = st.integer(9);
        e.retryFirstMs = st.integer(10);
        e.retryMaxMs = st.integer(11);
        e.error = int(st.integer(12));
        e.reply = st.text(13);
        e.reason = st.text(14);
        e.holdHash = st.bytes(15);
        e.finishedMs = st.integer(16);
        if (withBytes) {
            sqlite_statement_t body(db_, cache_.get(), "SELECT message, parts FROM bodies WHERE entry = ?1");
            if (body.bind(1, e.id).step() == SQLITE_ROW) {
                e.message = body.bytes(0);
                e.parts = body.bytes(1);
            }
        }
        rc.reset();
        rc.bind(1, e.id);
        int rr;
        while ((rr = rc.step()) == SQLITE_ROW)
            e.recipients.push_back(
                {rc.text(0), recipientState(rc.text(1)), int(rc.integer(2)), rc.text(3), int(rc.integer(4))});
        if (rr != SQLITE_DONE) {
            *err = rc.error();
            return false;
        }
        if (!each(std::move(e))) return true;
    }
    if (r != SQLITE_DONE) {
        *err = st.error();
        return false;
    }
    return true;
}

bool smtp_outbox_store_t::giveUp(entry_t const& e, QString const& reason, qint64 nowMs, QString* err) {
    sqlite_statement_t st(db_, "UPDATE entries SET state = 'failed', next_ms = NULL, reason = ?2, finished_ms = ?3,"
                               " owner_pid = NULL, owner_start = NULL, lease_ms = NULL WHERE id = ?1");
    sqlite_statement_t body(db_, cache_.get(), "DELETE FROM bodies WHERE entry = ?1");
    if (!body.bind(1, e.id).run(err)) return false;
    sqlite_statement_t rc(
        db_, cache_.get(), "UPDATE recipients SET state = 'failed' WHERE entry = ?1 AND state = 'pending'");
    return st.bind(1, e.id).bind(2, reason).bind(3, nowMs).run(err) && rc.bind(1, e.id).run(err);
}

void smtp_outbox_store_t::prune(qint64 nowMs) {
    // At most once a minute: finished entries are kept 7 days for status,
    // without their message.
    if (nowMs >= prunedMs_ && nowMs - prunedMs_ < 60000) return;
    prunedMs_ = nowMs;
    QString ignored;
    sqlite_statement_t drop(
        db_, cache_.get(), "DELETE FROM entries WHERE state IN ('delivered', 'failed') AND finished_ms < ?1");
    drop.bind(1, nowMs - kKeepFinishedMs).run(&ignored);
    // Looked up from the bodies (only the waiting and the recently finished
    // have one), not from every finished entry.
    sqlite_statement_t bytes(db_, cache_.get(),
        "DELETE FROM bodies WHERE entry IN (SELECT b.entry FROM bodies b CROSS"
        " JOIN entries e ON e.id = b.entry WHERE e.state IN ('delivered', 'failed'))");
    bytes.run(&ignored);
    // The freed pages go back to the file system (at the next checkpoint).
    exec("PRAGMA incremental_vacuum", nullptr);
}

qint64 smtp_outbox_store_t::accept(entry_t const& e, qint64 nowMs, QVector<entry_t>* givenUp, QString* err) {
    QVector<qint64> ids;
    if (!acceptAll({e}, nowMs, &ids, givenUp, err)) return 0;
    return ids.front();
}

// The bounds while a batch is accepted: what waits, and the oldest waiting
// entries that may be given up to make room.
struct smtp_outbox_store_t::room_t {
    qint64 count = 0, bytes = 0;  // what waits (pending, held, sending)
    QVector<entry_t> oldest;      // the next few to give up
    int next = 0;                 // the oldest waiting entry not given up yet
    bool more = true;             // older waiting entries may be left to read
    qint64 lastOld = 0;        // the newest entry before these: those of this batch are never given up for each other
    QVector<entry_t> dropped;  // given up, as they were before
};

bool smtp_outbox_store_t::acceptAll(
    QVector<entry_t> const& entries, qint64 nowMs, QVector<qint64>* ids, QVector<entry_t>* givenUp, QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids->clear();
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    for (entry_t const& e : entries)
        if (e.size > maxBytes_) {
            *err = QStringLiteral("the message (%1 bytes) is larger than the outbox holds").arg(e.size);
            return false;
        }
    // On disk before the first attempt: a power cut must not lose it.
    if (!durable(true, err) || !exec("BEGIN IMMEDIATE", err)) return false;
    room_t room;
    bool ok = measureRoomLocked(&room, err);
    sqlite_statement_t st(db_,
        "INSERT INTO entries (accepted_ms, subject, sender, message_id, size, state,"
        " attempts, next_ms, expires_ms, retry_first_ms, retry_max_ms, error, reply, reason, hold_hash)"
        " VALUES (?1, ?2, ?3, ?4, ?7, ?8, 0, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    sqlite_statement_t body(db_, cache_.get(), "INSERT INTO bodies (entry, message, parts) VALUES (?1, ?2, ?3)");
    sqlite_statement_t rc(
        db_, cache_.get(), "INSERT INTO recipients (entry, pos, address, state, reply) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int k = 0; ok && k < entries.size(); ++k) {
        entry_t const& e = entries[k];
        ok = makeRoomLocked(&room, e.size, nowMs, err);
        qint64 id = 0;
        if (ok) ok = insertLocked(e, st, body, rc, &id, err);
        if (!ok) break;
        ids->push_back(id);
        ++room.count;
        room.bytes += e.size;
    }
    if (ok) prune(nowMs);
    if (ok && exec("COMMIT", err)) {
        if (givenUp) *givenUp = room.dropped;
        return true;
    }
    exec("ROLLBACK", nullptr);
    closeIfCorrupt(*err);
    ids->clear();
    return false;
}

bool smtp_outbox_store_t::measureRoomLocked(room_t* room, QString* err) {
    {
        sqlite_statement_t total(db_, cache_.get(),
            "SELECT count(*), coalesce(sum(size), 0) FROM entries"
            " WHERE state IN ('pending', 'held', 'sending')");
        if (total.step() != SQLITE_ROW) {
            *err = total.error();
            return false;
        }
        room->count = total.integer(0);
        room->bytes = total.integer(1);
    }
    sqlite_statement_t last(db_, cache_.get(), "SELECT coalesce(max(id), 0) FROM entries");
    if (last.step() == SQLITE_ROW) room->lastOld = last.integer(0);
    return true;
}

bool smtp_outbox_store_t::makeRoomLocked(room_t* room, qint64 size, qint64 nowMs, QString* err) {
    bool ok = true;
    // Make room: the oldest waiting ones are given up.
    while (ok && room->more && (room->count + 1 > maxWaiting_ || room->bytes + size > maxBytes_)) {
        // A few at a time (those given up are failed now, so the next
        // read gives the next ones): at the bound a new entry costs one
        // short read, not a read of every waiting entry.
        if (room->next == room->oldest.size()) {
            room->oldest.clear();
            room->next = 0;
            ok = readEntries("WHERE state IN ('pending', 'held', 'sending') AND id <= ?1"
                             " ORDER BY accepted_ms, id LIMIT 16",
                room->lastOld, &room->oldest, false, err);
            room->more = ok && !room->oldest.isEmpty();
            if (!room->more) break;
        }
        entry_t const& old = room->oldest[room->next++];
        ok = giveUp(old, QStringLiteral("given up to make room: the outbox is full"), nowMs, err);
        --room->count;
        room->bytes -= old.size;
        room->dropped.push_back(old);
    }
    return ok;
}

bool smtp_outbox_store_t::insertLocked(entry_t const& e, sqlite_statement_t& st, sqlite_statement_t& body,
    sqlite_statement_t& rc, qint64* id, QString* err) {
    st.reset();
    st.bind(1, e.acceptedMs).bind(2, e.subject).bind(3, e.sender).bind(4, QString::fromLatin1(e.messageId));
    st.bind(7, e.size).bind(8, text(e.state)).time(9, e.nextMs).bind(10, e.expiresMs);
    st.bind(11, e.retryFirstMs).bind(12, e.retryMaxMs).bind(13, qint64(e.error)).bind(14, e.reply);
    st.bind(15, e.reason).blob(16, e.holdHash.isEmpty() ? QByteArray() : e.holdHash);
    bool ok = st.run(err);
    *id = sqlite3_last_insert_rowid(db_);
    if (ok) {
        body.reset();
        body.bind(1, *id).blob(2, e.message.isEmpty() ? QByteArray() : e.message);
        body.blob(3, e.parts.isEmpty() ? QByteArray() : e.parts);
        ok = body.run(err);
    }
    for (int i = 0; ok && i < e.recipients.size(); ++i) {
        rc.reset();
        // Pending, or failed already at hand-over (an invalid address).
        bool const failed = e.recipients[i].state == smtp_recipient_state_t::failed;
        ok = rc.bind(1, *id)
                 .bind(2, qint64(i))
                 .bind(3, e.recipients[i].address)
                 .bind(4, text(failed ? smtp_recipient_state_t::failed : smtp_recipient_state_t::pending))
                 .bind(5, failed ? e.recipients[i].reply : QString())
                 .run(err);
    }
    return ok;
}

bool smtp_outbox_store_t::durable(bool full, QString* err) {
    if (full == syncFull_) return true;
    if (!exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", err)) return false;
    syncFull_ = full;
    return true;
}

bool smtp_outbox_store_t::mendTimesLocked(qint64 nowMs, QString* err) {
    // A next attempt is at most retry_max_ms after it was planned, and an
    // entry is accepted before it is read: anything further ahead was
    // written by a clock that was ahead then. Due now; a lifetime that
    // started in the future starts now, with its length kept.
    sqlite_statement_t st(db_, cache_.get(),
        "UPDATE entries SET"
        " next_ms = CASE WHEN next_ms > ?1 + retry_max_ms THEN ?1 ELSE next_ms END,"
        " expires_ms = CASE WHEN accepted_ms > ?1 + 1000 THEN ?1 + expires_ms - accepted_ms"
        " ELSE expires_ms END,"
        " accepted_ms = CASE WHEN accepted_ms > ?1 + 1000 THEN ?1 ELSE accepted_ms END"
        " WHERE state IN ('pending', 'held') AND (next_ms > ?1 + retry_max_ms OR accepted_ms > ?1 + 1000)");
    return st.bind(1, nowMs).run(err);
}

bool smtp_outbox_store_t::freeOtherBootLocked(qint64 nowMs, QString* err) {
    QByteArray const boot = database::process_liveness_t::bootId();
    if (boot.isEmpty()) {
        bootChecked_ = true;  // unknown: the owners' pids and start times decide alone
        return true;
    }
    QByteArray stored;
    {
        sqlite_statement_t st(db_, cache_.get(), "SELECT value FROM meta WHERE name = 'boot_id'");
        if (st.step() == SQLITE_ROW) stored = st.bytes(0);
    }
    if (stored != boot) {
        // Every claim of this boot looks here first, so what is in flight
        // now was claimed before the reboot: its owners are gone.
        if (!stored.isEmpty()) {
            sqlite_statement_t free(db_, cache_.get(),
                "UPDATE entries SET state = 'pending', next_ms = ?1, owner_pid = NULL,"
                " owner_start = NULL, lease_ms = NULL WHERE state = 'sending'");
            if (!free.bind(1, nowMs).run(err)) return false;
        }
        sqlite_statement_t up(db_, cache_.get(), "INSERT OR REPLACE INTO meta (name, value) VALUES ('boot_id', ?1)");
        if (!up.blob(1, boot).run(err)) return false;
    }
    bootChecked_ = true;
    return true;
}

qint64 smtp_outbox_store_t::longestLeaseLocked(qint64 leaseMs, QString* err) {
    qint64 recorded = 0;
    {
        sqlite_statement_t st(db_, cache_.get(), "SELECT value FROM meta WHERE name = 'lease_span_ms'");
        if (st.step() == SQLITE_ROW) recorded = st.integer(0);
    }
    if (leaseMs > recorded) {
        sqlite_statement_t up(
            db_, cache_.get(), "INSERT OR REPLACE INTO meta (name, value) VALUES ('lease_span_ms', ?1)");
        if (!up.bind(1, leaseMs).run(err)) return 0;
        recorded = leaseMs;
    }
    leaseSpanMs_ = std::max(leaseSpanMs_, recorded);
    return std::max(recorded, leaseFor(kDefaultTotalSeconds));
}

bool smtp_outbox_store_t::claim(qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64 rateIntervalMs, claim_t* out,
    QVector<entry_t>* expired, QString* err) {
    return finishAndClaim(nullptr, nullptr, nowMs, me, leaseMs, rateIntervalMs, out, expired, err);
}

bool smtp_outbox_store_t::finish(finish_t const& f, QString* err) {
    bool ours = false;
    if (!finishAndClaim(&f, &ours, f.nowMs, f.owner, 0, 0, nullptr, nullptr, err)) return false;
    if (!ours) *err = QStringLiteral("outbox entry %1 is no longer ours").arg(f.id);
    return ours;
}

bool smtp_outbox_store_t::finishAndClaim(finish_t const* f, bool* ours, qint64 nowMs, owner_t const& me, qint64 leaseMs,
    qint64 rateIntervalMs, claim_t* out, QVector<entry_t>* expired, QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out) *out = claim_t();
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    if (!durable(false, err) || !exec("BEGIN IMMEDIATE", err)) return false;
    bool ok = !f || finishLocked(*f, ours, err);
    QVector<entry_t> ended;
    if (ok && out) ok = claimLocked(nowMs, me, leaseMs, rateIntervalMs, out, &ended, err);
    if (ok && out) prune(nowMs);
    if (ok && exec("COMMIT", err)) {
        if (expired) *expired = ended;
        return true;
    }
    exec("ROLLBACK", nullptr);
    closeIfCorrupt(*err);
    bootChecked_ = false;
    leaseSpanMs_ = 0;
    if (ours) *ours = false;
    if (out) *out = claim_t();
    return false;
}

namespace {

// The earliest of the times something may be due (0: none yet).
void earlier(qint64* wake, qint64 t) {
    if (t > 0 && (*wake == 0 || t < *wake)) *wake = t;
}

}  // namespace

bool smtp_outbox_store_t::claimLocked(qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64 rateIntervalMs,
    claim_t* out, QVector<entry_t>* ended, QString* err) {
    bool ok = bootChecked_ || freeOtherBootLocked(nowMs, err);
    ok = ok && endLifetimesLocked(nowMs, ended, err);
    qint64 found = 0;
    qint64 wake = 0;
    ok = ok && firstDueLocked(nowMs, me, leaseMs, &found, &wake, err);
    if (!ok) return false;
    if (found) {
        qint64 const rateNext = rateIntervalMs > 0 ? rateSlotLocked(nowMs, rateIntervalMs) : 0;
        if (rateNext > nowMs) {
            // Due, but the rate allows the next message only later.
            earlier(&wake, rateNext);
            out->wakeMs = wake;
            out->rateMs = rateNext;
            return true;
        }
        return takeLocked(found, nowMs, me, leaseMs, rateIntervalMs, rateNext, out, err);
    }
    sqlite_statement_t st(db_, cache_.get(), "SELECT min(next_ms) FROM entries WHERE state = 'pending'");
    if (st.step() == SQLITE_ROW) earlier(&wake, st.integer(0));
    sqlite_statement_t held(db_, cache_.get(), "SELECT min(expires_ms) FROM entries WHERE state = 'held'");
    if (held.step() == SQLITE_ROW) earlier(&wake, held.integer(0));
    out->wakeMs = wake;
    return true;
}

bool smtp_outbox_store_t::endLifetimesLocked(qint64 nowMs, QVector<entry_t>* ended, QString* err) {
    // Times the clock left far off, and held lifetimes that ended, looked
    // at once a second at most (and whenever the clock went back). A
    // pending entry is not given up here: it gets its attempt, and the
    // attempt's decision ends it when its lifetime is over.
    bool ok = true;
    if (nowMs - expiredMs_ >= 1000 || nowMs < expiredMs_) {
        expiredMs_ = nowMs;
        ok =
            mendTimesLocked(nowMs, err) &&
            readEntries("WHERE state = 'held' AND expires_ms <= ?1 ORDER BY accepted_ms, id", nowMs, ended, false, err);
    }
    for (int i = 0; ok && i < ended->size(); ++i) {
        QString const why = QStringLiteral("given up, its lifetime ended: ") + (*ended)[i].reason;
        ok = giveUp((*ended)[i], why, nowMs, err);
        (*ended)[i].reason = why;
    }
    return ok;
}

bool smtp_outbox_store_t::firstDueLocked(
    qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64* found, qint64* wake, QString* err) {
    // The first due entry: one that never had an attempt before one due
    // for a retry (a new alarm never waits behind the retries of others),
    // each kind in the order of acceptance. The first pending one due, and
    // any in flight that is taken as not sent; the earlier accepted of them
    // goes first.
    qint64 pendingId = 0, pendingAt = 0;
    bool pendingFresh = false;  // no attempt yet: goes before any retry
    // Whether anything pending is due at all: one look into
    // entries_by_next, so that a claim while nothing is due reads no row.
    qint64 firstNext = 0;
    {
        sqlite_statement_t probe(db_, cache_.get(), "SELECT min(next_ms) FROM entries WHERE state = 'pending'");
        if (probe.step() == SQLITE_ROW) firstNext = probe.integer(0);
    }
    // First attempts before retries, each in the order of acceptance
    // (entries_in_turn; "+next_ms" keeps the planner from sorting every
    // due entry by way of entries_by_next).
    sqlite_statement_t due(db_, cache_.get(),
        "SELECT id, accepted_ms, attempts FROM entries WHERE state = 'pending' AND +next_ms <= ?1"
        " ORDER BY attempts > 0, accepted_ms, id LIMIT 1");
    due.bind(1, nowMs);
    int r = firstNext > 0 && firstNext <= nowMs ? due.step() : SQLITE_DONE;
    if (r == SQLITE_ROW) {
        pendingId = due.integer(0);
        pendingAt = due.integer(1);
        pendingFresh = due.integer(2) == 0;
    } else if (r != SQLITE_DONE) {
        *err = due.error();
        return false;
    }
    sqlite_statement_t st(db_, cache_.get(),
        "SELECT id, accepted_ms, owner_pid, owner_start, lease_ms FROM entries"
        " WHERE state = 'sending' ORDER BY accepted_ms, id");
    qint64 span = 0;  // the longest lease recorded, read when a lease looks too far ahead
    while ((r = st.step()) == SQLITE_ROW) {
        owner_t const owner{st.integer(2), st.integer(3)};
        qint64 const lease = st.integer(4);
        if (lease > nowMs + leaseMs && span == 0) span = longestLeaseLocked(leaseMs, err);
        // Ours and still running, or another live process within its lease: not due.
        if (leaseHeld(owner, lease, nowMs, std::max(span, leaseMs), me)) {
            earlier(wake, lease);
            continue;
        }
        // In flight when its owner died, or overdue: taken as not sent.
        qint64 const at = st.integer(1);
        if (!pendingId || (!pendingFresh && (at < pendingAt || (at == pendingAt && st.integer(0) < pendingId))))
            *found = st.integer(0);
        break;
    }
    if (r != SQLITE_DONE && r != SQLITE_ROW) {
        *err = st.error();
        return false;
    }
    if (!*found) *found = pendingId;
    return true;
}

qint64 smtp_outbox_store_t::rateSlotLocked(qint64 nowMs, qint64 rateIntervalMs) {
    qint64 rateNext = 0;
    sqlite_statement_t st(db_, cache_.get(), "SELECT value FROM meta WHERE name = 'rate_next_ms'");
    if (st.step() == SQLITE_ROW) rateNext = st.integer(0);
    // A slot more than one interval ahead was set by a clock that was
    // ahead then (or went back since): taken as now. (The interval of
    // every process of the file is at most a minute.)
    if (rateNext > nowMs + std::max<qint64>(rateIntervalMs, 60000)) rateNext = nowMs;
    return rateNext;
}

bool smtp_outbox_store_t::takeLocked(qint64 id, qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64 rateIntervalMs,
    qint64 rateNext, claim_t* out, QString* err) {
    sqlite_statement_t st(db_, cache_.get(),
        "UPDATE entries SET state = 'sending', attempts = attempts + 1, owner_pid = ?2,"
        " owner_start = ?3, lease_ms = ?4 WHERE id = ?1");
    bool ok = st.bind(1, id).bind(2, me.pid).bind(3, me.start).bind(4, nowMs + leaseMs).run(err);
    if (ok && leaseMs > leaseSpanMs_) ok = longestLeaseLocked(leaseMs, err) > 0;
    if (ok && rateIntervalMs > 0) {
        sqlite_statement_t rate(db_, cache_.get(), "UPDATE meta SET value = ?1 WHERE name = 'rate_next_ms'");
        ok = rate.bind(1, std::max(nowMs, rateNext) + rateIntervalMs).run(err);
    }
    if (ok) {
        QVector<entry_t> one;
        ok = readEntries("WHERE id = ?1", id, &one, true, err) && one.size() == 1;
        if (ok) {
            out->found = true;
            out->entry = one.front();
        }
    }
    return ok;
}

bool smtp_outbox_store_t::finishLocked(finish_t const& f, bool* ours, QString* err) {
    smtp_outbox_policy_t::decision_t const& d = f.decision;
    bool const final = smtp_outbox_state_t::finished(d.state);
    // The message of a finished entry is dropped later, with others (prune).
    sqlite_statement_t st(db_,
        "UPDATE entries SET state = ?4, next_ms = ?5, error = ?6, reply = ?7, reason = ?8, hold_hash = ?9,"
        " finished_ms = ?10, owner_pid = NULL, owner_start = NULL, lease_ms = NULL"
        " WHERE id = ?1 AND state = 'sending' AND owner_pid = ?2 AND owner_start = ?3");
    st.bind(1, f.id).bind(2, f.owner.pid).bind(3, f.owner.start).bind(4, text(d.state)).time(5, d.nextMs);
    st.bind(6, qint64(f.error)).bind(7, f.reply).bind(8, d.reason);
    st.blob(9, d.state == smtp_entry_state_t::held ? f.holdHash : QByteArray()).time(10, final ? f.nowMs : 0);
    bool ok = st.run(err);
    bool const mine = ok && sqlite3_changes(db_) == 1;
    if (ours) *ours = mine;
    if (ok && mine && !f.settingsHash.isEmpty()) {
        // Back at once after an outage: a server that took this message is
        // up, so those that wait for it with these settings are due now (the
        // rate and the order of the claims still hold). Held ones keep their rule.
        sqlite_statement_t wait(
            db_, cache_.get(), "UPDATE entries SET wait_hash = ?2 WHERE id = ?1 AND wait_hash IS NOT ?2");
        bool const waits = d.state == smtp_entry_state_t::pending && d.waitsForServer;
        ok = wait.bind(1, f.id).blob(2, waits ? f.settingsHash : QByteArray()).run(err);
        if (ok && d.serverTookData) {
            sqlite_statement_t back(db_, cache_.get(),
                "UPDATE entries SET next_ms = ?2, wait_hash = NULL"
                " WHERE wait_hash = ?1 AND +state = 'pending'");  // "+": read from entries_waiting_for
            ok = back.blob(1, f.settingsHash).bind(2, f.nowMs).run(err);
        }
    }
    if (ok && mine) {
        sqlite_statement_t rc(
            db_, cache_.get(), "UPDATE recipients SET state = ?3, code = ?4, reply = ?5 WHERE entry = ?1 AND pos = ?2");
        for (int i = 0; ok && i < d.recipients.size(); ++i) {
            rc.reset();
            // By the position each recipient carried through the attempt.
            ok = rc.bind(1, f.id)
                     .bind(2, qint64(d.recipients[i].pos))
                     .bind(3, text(d.recipients[i].state))
                     .bind(4, qint64(d.recipients[i].code))
                     .bind(5, d.recipients[i].reply)
                     .run(err);
        }
    }
    return ok;
}

bool smtp_outbox_store_t::storeComposed(qint64 id, QString const& sender, QByteArray const& message, QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) return false;
    if (!exec("BEGIN IMMEDIATE", err)) return false;
    sqlite_statement_t st(db_, cache_.get(), "UPDATE entries SET sender = ?2, size = ?3 WHERE id = ?1");
    sqlite_statement_t body(db_, cache_.get(), "UPDATE bodies SET message = ?2, parts = NULL WHERE entry = ?1");
    if (st.bind(1, id).bind(2, sender).bind(3, qint64(message.size())).run(err) &&
        body.bind(1, id).blob(2, message).run(err) && exec("COMMIT", err))
        return true;
    exec("ROLLBACK", nullptr);
    return false;
}

QVector<qint64> smtp_outbox_store_t::release(QByteArray const& hash, bool all, qint64 nowMs, QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    QVector<qint64> ids;
    if (!db_ || !exec("BEGIN IMMEDIATE", err)) return ids;
    bool ok = true;
    {
        sqlite_statement_t st(db_, cache_.get(),
            "SELECT id FROM entries WHERE state = 'held' AND (?1 OR hold_hash IS NULL OR hold_hash != ?2)"
            " ORDER BY accepted_ms, id");
        st.bind(1, qint64(all ? 1 : 0)).blob(2, hash);
        int r;
        while ((r = st.step()) == SQLITE_ROW) ids.push_back(st.integer(0));
        ok = r == SQLITE_DONE;
        if (!ok) *err = st.error();
    }
    sqlite_statement_t up(
        db_, cache_.get(), "UPDATE entries SET state = 'pending', next_ms = ?2, hold_hash = NULL WHERE id = ?1");
    for (int i = 0; ok && i < ids.size(); ++i) {
        up.reset();
        ok = up.bind(1, ids[i]).bind(2, nowMs).run(err);
    }
    if (ok && exec("COMMIT", err)) return ids;
    exec("ROLLBACK", nullptr);
    return {};
}

QVector<qint64> smtp_outbox_store_t::makeDue(qint64 nowMs, QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    QVector<qint64> ids;
    if (!db_ || !exec("BEGIN IMMEDIATE", err)) return ids;
    bool ok = bootChecked_ || freeOtherBootLocked(nowMs, err);
    if (ok) {
        // Entries left in flight by an owner that is gone go again.
        qint64 const span = longestLeaseLocked(0, err);
        QVector<qint64> orphans;
        owner_t const me = owner_t::self();
        sqlite_statement_t st(
            db_, cache_.get(), "SELECT id, owner_pid, owner_start, lease_ms FROM entries WHERE state = 'sending'");
        int r;
        while ((r = st.step()) == SQLITE_ROW)
            if (!leaseHeld(owner_t{st.integer(1), st.integer(2)}, st.integer(3), nowMs, span, me))
                orphans.push_back(st.integer(0));
        ok = r == SQLITE_DONE;
        if (!ok) *err = st.error();
        sqlite_statement_t up(db_, cache_.get(),
            "UPDATE entries SET state = 'pending', owner_pid = NULL, owner_start = NULL, lease_ms = NULL"
            " WHERE id = ?1 AND state = 'sending'");
        for (int i = 0; ok && i < orphans.size(); ++i) {
            up.reset();
            ok = up.bind(1, orphans[i]).run(err);
        }
    }
    if (ok) {
        sqlite_statement_t st(
            db_, cache_.get(), "SELECT id FROM entries WHERE state = 'pending' ORDER BY accepted_ms, id");
        int r;
        while ((r = st.step()) == SQLITE_ROW) ids.push_back(st.integer(0));
        ok = r == SQLITE_DONE;
        if (!ok) *err = st.error();
    }
    if (ok) {
        sqlite_statement_t up(db_, cache_.get(), "UPDATE entries SET next_ms = ?1 WHERE state = 'pending'");
        ok = up.bind(1, nowMs).run(err);
    }
    if (ok && exec("COMMIT", err)) return ids;
    exec("ROLLBACK", nullptr);
    bootChecked_ = false;
    return {};
}

bool smtp_outbox_store_t::list(QVector<entry_t>* out, QString* err) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out->clear();
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    if (!exec("BEGIN", err)) return false;
    bool const ok = readEntries("ORDER BY accepted_ms, id", 0, out, false, err);
    exec("COMMIT", nullptr);
    if (!ok) const_cast<smtp_outbox_store_t*>(this)->closeIfCorrupt(*err);
    return ok;
}

bool smtp_outbox_store_t::list(filter_t const& filter, std::function<bool(entry_t&&)> const& each, QString* err) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    // Row by row from an index in the order of acceptance (entries_by_state
    // for one state, entries_by_arrival for all): nothing is sorted or
    // collected, so the memory does not grow with the file. LIMIT -1: none.
    char const* where = !filter.state ? "WHERE ?1 IS NULL ORDER BY accepted_ms, id LIMIT ?2"
                                      : "WHERE state = ?1 ORDER BY accepted_ms, id LIMIT ?2";
    if (!exec("BEGIN", err)) return false;
    bool const ok = readEach(
        where,
        [&filter](sqlite_statement_t& st) {
            if (filter.state) st.bind(1, text(*filter.state));
            st.bind(2, filter.limit > 0 ? filter.limit : qint64(-1));
        },
        false, each, err);
    exec("COMMIT", nullptr);
    return ok;
}

bool smtp_outbox_store_t::unfinished(std::function<bool(entry_t&&)> const& each, QString* err) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    // entries_by_state: only the waiting rows are read (and sorted).
    if (!exec("BEGIN", err)) return false;
    bool const ok = readEach(
        "WHERE state IN ('pending', 'held', 'sending') ORDER BY accepted_ms, id", [](sqlite_statement_t&) {}, false,
        each, err);
    exec("COMMIT", nullptr);
    return ok;
}

bool smtp_outbox_store_t::waitingAt(qint64 atMs, bool* waiting, QString* err) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *waiting = false;
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    sqlite_statement_t st(db_, cache_.get(),
        "SELECT EXISTS (SELECT 1 FROM entries WHERE state = 'sending')"
        " OR EXISTS (SELECT 1 FROM entries WHERE state = 'pending' AND next_ms <= ?1)");
    if (st.bind(1, atMs).step() != SQLITE_ROW) {
        *err = st.error();
        return false;
    }
    *waiting = st.integer(0) != 0;
    return true;
}

bool smtp_outbox_store_t::get(qint64 id, entry_t* out, QString* err) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    QVector<entry_t> one;
    if (!exec("BEGIN", err)) return false;
    bool ok = readEntries("WHERE id = ?1", id, &one, false, err);
    exec("COMMIT", nullptr);
    if (ok && one.isEmpty()) {
        *err = QStringLiteral("no outbox entry has the id %1").arg(id);
        ok = false;
    }
    if (ok) *out = one.front();
    return ok;
}

bool smtp_outbox_store_t::drop(qint64 id, QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return false;
    }
    if (!durable(true, err)) return false;
    sqlite_statement_t st(db_, cache_.get(), "DELETE FROM entries WHERE id = ?1");
    if (!st.bind(1, id).run(err)) return false;
    if (sqlite3_changes(db_) == 0) {
        *err = QStringLiteral("no outbox entry has the id %1").arg(id);
        return false;
    }
    return true;
}

int smtp_outbox_store_t::dropAll(QString* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        *err = QStringLiteral("the outbox %1 is not open").arg(path_);
        return -1;
    }
    if (!durable(true, err)) return -1;
    sqlite_statement_t st(db_, cache_.get(), "DELETE FROM entries");
    if (!st.run(err)) return -1;
    return sqlite3_changes(db_);
}

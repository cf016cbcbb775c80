#pragma once
// Private: the outbox file, one SQLite database (see smtp_outbox_t.h for the
// rules every host sees). Every function is one transaction, from any
// thread (one connection, serialised by a mutex); several processes share
// the file through SQLite's locking (WAL, busy time-out 5 s).
//
// File rules, the home database's (sqlite_file_t): created with mode 0600
// (its log and index take that mode), recognised by application_id "LSOB",
// versioned by user_version; a file that is not an SQLite file, belongs to
// another application or has a newer schema is left untouched and not opened.
// Acceptances and drops are synchronous=FULL: an accepted notification
// survives a power cut. The bookkeeping of attempts (claims, outcomes,
// releases) is synchronous=NORMAL (still atomic, and safe from a crash of the
// process): a power cut may undo the last of those, which can only make a
// notification go out once more, with the same Message-ID, never lose one.
//
// Times are milliseconds since the epoch (the file is shared by processes),
// so a clock that jumps can leave any of them far off. Each is bounded when
// read: the rate's next slot, a lease or a next attempt more than its own
// span ahead of now (the clock went back since it was written) is taken as
// now, and an entry accepted in the future keeps its lifetime from now. A
// pending entry is never given up without an attempt once it is due (a
// forward jump costs one attempt, not the notification); the attempt's
// decision ends it when its lifetime is over.

#include "smtp_outbox_policy_t.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct sqlite3;
class sqlite_file_t;
class sqlite_statement_t;

class smtp_outbox_store_t {
public:
    using recipient_t = smtp_outbox_policy_t::recipient_t;

    struct entry_t {
        qint64 id = 0;
        qint64 acceptedMs = 0;
        QString subject;
        QString sender;        // envelope sender; empty while held for a missing sender
        QByteArray messageId;  // without angle brackets
        QByteArray message;    // the composed bytes; empty once finished or while not composed
        QByteArray parts;      // the mail's parts (JSON) while not composed, else empty
        qint64 size = 0;       // bytes kept for it (message or parts)
        smtp_entry_state_t state = smtp_entry_state_t::pending;  // never dropped
        int attempts = 0;
        qint64 nextMs = 0;     // next attempt; 0: none
        qint64 expiresMs = 0;  // end of the lifetime
        qint64 retryFirstMs = 0;
        qint64 retryMaxMs = 0;
        int error = 0;        // the last attempt's error value
        QString reply;        // the last attempt's deciding server reply
        QString reason;       // why it waits or failed
        QByteArray holdHash;  // held: the salted hash of the settings that caused the hold
        qint64 finishedMs = 0;
        QVector<recipient_t> recipients;
    };

    // Who sends: a process (pid and its start time, so a reused pid is not
    // taken for the owner). It is gone when it died, is a zombie (killed,
    // not yet reaped) or its pid was reused; a process of another boot is
    // told by the boot id the file keeps (meta "boot_id").
    struct owner_t {
        qint64 pid = 0;
        qint64 start = 0;
        static owner_t self();
        bool alive() const;
    };

    struct claim_t {
        bool found = false;
        entry_t entry;      // when found: the entry, now "sending" and ours
        qint64 wakeMs = 0;  // when not found: the next time something may be due (0: nothing waits)
        qint64 rateMs = 0;  // when not found because of the rate: when the next message may go
    };

    static constexpr int kMaxWaiting = 1000;
    static constexpr qint64 kMaxBytes = 64LL * 1024 * 1024;
    static constexpr qint64 kKeepFinishedMs = 7LL * 24 * 3600 * 1000;
    // The lease of an attempt whose exchange is bounded by totalSeconds:
    // the whole exchange and a minute, so a slow server within the limit
    // never has its attempt taken over while its owner lives.
    static qint64 leaseFor(int totalSeconds);

    struct cache_t;

    explicit smtp_outbox_store_t(QString path);
    ~smtp_outbox_store_t();
    smtp_outbox_store_t(smtp_outbox_store_t const&) = delete;
    smtp_outbox_store_t& operator=(smtp_outbox_store_t const&) = delete;

    // A file that is damaged (no SQLite file, read as corrupt, ours without
    // a schema version) is renamed "<file>.damaged-<UTC time>" (its mode
    // kept, its log beside it) and a new one made; takeSetAside() then
    // says so, once. Foreign and newer files are left as they are.
    bool open(QString* err);
    QString takeSetAside();
    bool isOpen() const;
    QString const& path() const { return path_; }
    static int schemaVersion();
    QByteArray salt() const;  // random, made with the file

    // Hands the connection's page cache back (sqlite3_db_release_memory):
    // for the idle worker after a burst.
    void releaseMemory();

    // Bounds on what waits (pending, held, sending); for tests.
    void setLimits(int maxWaiting, qint64 maxBytes);
    // The SQL of every statement the connection keeps prepared (what it has
    // run): for the tests of the query plans.
    QStringList preparedSql() const;

    // Keeps a new entry (state pending or held, its recipients pending, or
    // failed with their reply when refused at hand-over; their positions
    // 0 upwards in the order given, whatever pos they carry);
    // gives up the oldest waiting ones first when the bounds would be
    // passed (*givenUp, as they were before). Returns the id, or 0 with *err.
    qint64 accept(entry_t const& entry, qint64 nowMs, QVector<entry_t>* givenUp, QString* err);
    // Several in one transaction (one write to the disk); *ids in order.
    bool acceptAll(
        QVector<entry_t> const& entries, qint64 nowMs, QVector<qint64>* ids, QVector<entry_t>* givenUp, QString* err);

    // Takes the first due entry: pending with its next attempt due, or
    // sending under an owner that is gone (see owner_t) or whose lease ran
    // out; one that never had an attempt goes before the others, each kind in
    // the order of acceptance. rateIntervalMs > 0: at most one claim per
    // interval across every process of the file. Held entries past their
    // lifetime become failed first (*expired); pending ones get their
    // attempt.
    bool claim(qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64 rateIntervalMs, claim_t* out,
        QVector<entry_t>* expired, QString* err);
    // The decision after an attempt of an entry this owner claimed.
    struct finish_t {
        qint64 id = 0;
        owner_t owner;
        smtp_outbox_policy_t::decision_t decision;
        int error = 0;        // the attempt's error value
        QString reply;        // its deciding reply
        QByteArray holdHash;  // held: the settings' hash
        qint64 nowMs = 0;
        // The salted hash of the attempt's settings. When the server took
        // the data, every pending entry waiting for the server under the
        // same settings (decision.waitsForServer) becomes due now: the
        // server is back. Empty: neither.
        QByteArray settingsHash;
    };
    // Records it; false (and nothing written) when the entry is no longer
    // ours (dropped, or taken over after the lease ran out).
    bool finish(finish_t const& f, QString* err);
    // Records the last attempt's decision (f, may be null; *ours says whether
    // it was still ours) and claims the next entry, in one transaction.
    bool finishAndClaim(finish_t const* f, bool* ours, qint64 nowMs, owner_t const& me, qint64 leaseMs,
        qint64 rateIntervalMs, claim_t* out, QVector<entry_t>* expired, QString* err);
    // A held entry of ours that gets its message composed at last.
    bool storeComposed(qint64 id, QString const& sender, QByteArray const& message, QString* err);
    // Held entries back to pending, due now: those held under settings
    // other than hash (all: every one). Returns their ids.
    QVector<qint64> release(QByteArray const& hash, bool all, qint64 nowMs, QString* err);
    // Pending entries due now (flush), and entries left sending by an owner
    // that is gone (or whose lease ran out) pending again, due now. Returns
    // their ids.
    QVector<qint64> makeDue(qint64 nowMs, QString* err);

    bool list(QVector<entry_t>* out, QString* err) const;
    // Streams the entries (oldest first, of one state or all, at most limit
    // of them; 0: no limit) to each as they are read, without their bytes,
    // in one read transaction; each returns false to stop. It runs under the
    // store's lock: it must not call the store.
    struct filter_t {
        std::optional<smtp_entry_state_t> state;  // none: every state
        qint64 limit = 0;
    };
    bool list(filter_t const& filter, std::function<bool(entry_t&&)> const& each, QString* err) const;
    // The same for the entries not finished (pending, held, sending) alone.
    bool unfinished(std::function<bool(entry_t&&)> const& each, QString* err) const;
    // *waiting: an entry is sending, or pending with its next attempt at or
    // before atMs (entries_by_state, entries_by_next; no row read).
    bool waitingAt(qint64 atMs, bool* waiting, QString* err) const;
    bool get(qint64 id, entry_t* out, QString* err) const;
    // false with *err when no entry has the id.
    bool drop(qint64 id, QString* err);
    int dropAll(QString* err);  // -1 on failure

private:
    bool exec(const char* sql, QString* err) const;
    bool prepareSchema(sqlite_file_t const& file, QString* err);
    bool openFile(QString* err);
    bool setAside(QString* err);
    // After SQLite found the open file corrupt: closed, to be set aside by
    // the next open(). True when it was.
    bool closeIfCorrupt(QString const& err);
    bool readEntries(const char* where, qint64 arg, QVector<entry_t>* out, bool withBytes, QString* err) const;
    bool readEach(const char* where, std::function<void(sqlite_statement_t&)> const& bind, bool withBytes,
        std::function<bool(entry_t&&)> const& each, QString* err) const;
    bool giveUp(entry_t const& e, QString const& reason, qint64 nowMs, QString* err);
    // The steps of acceptAll(), within its transaction.
    struct room_t;
    bool measureRoomLocked(room_t* room, QString* err);
    bool makeRoomLocked(room_t* room, qint64 size, qint64 nowMs, QString* err);
    bool insertLocked(entry_t const& e, sqlite_statement_t& st, sqlite_statement_t& body, sqlite_statement_t& rc,
        qint64* id, QString* err);
    void prune(qint64 nowMs);
    bool claimLocked(qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64 rateIntervalMs, claim_t* out,
        QVector<entry_t>* ended, QString* err);
    // The steps of claimLocked(), within its transaction: held entries
    // whose lifetime ended become failed (*ended); the first due entry
    // (*found, 0: none; *wake: the earliest lease that holds one back); the
    // rate's next slot; the claim of the entry found.
    bool endLifetimesLocked(qint64 nowMs, QVector<entry_t>* ended, QString* err);
    bool firstDueLocked(qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64* found, qint64* wake, QString* err);
    qint64 rateSlotLocked(qint64 nowMs, qint64 rateIntervalMs);
    bool takeLocked(qint64 id, qint64 nowMs, owner_t const& me, qint64 leaseMs, qint64 rateIntervalMs, qint64 rateNext,
        claim_t* out, QString* err);
    bool finishLocked(finish_t const& f, bool* ours, QString* err);
    bool durable(bool full, QString* err);  // PRAGMA synchronous for what follows
    // The clock's bounds (see above), applied to what is stored.
    bool mendTimesLocked(qint64 nowMs, QString* err);
    // After a reboot every entry in flight is its dead owner's: pending again.
    bool freeOtherBootLocked(qint64 nowMs, QString* err);
    // The longest lease span recorded in the file (meta "lease_span_ms"),
    // recording leaseMs when it is longer; 0 on failure.
    qint64 longestLeaseLocked(qint64 leaseMs, QString* err);

    QString path_;
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<cache_t> cache_;  // under mutex_
    QByteArray salt_;
    int maxWaiting_ = kMaxWaiting;
    qint64 maxBytes_ = kMaxBytes;
    qint64 prunedMs_ = 0;
    qint64 expiredMs_ = 0;  // the last look for lifetimes that ended
    bool syncFull_ = true;
    bool damaged_ = false;      // the last openFile() found the file damaged
    quint64 damagedInode_ = 0;  // which file that was
    QString damagedWhy_;
    QString setAside_;          // what was set aside, for the host's log
    bool bootChecked_ = false;  // this connection saw the file's boot id as ours
    qint64 leaseSpanMs_ = 0;    // the longest lease span this connection knows was recorded
};

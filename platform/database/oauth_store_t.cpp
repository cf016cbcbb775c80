/*
 * Reads and updates the one OAuth login row of a home database, and decides which holder may
 * refresh its tokens. Each call that touches the file locks the mutex, opens the connection if
 * there is none yet, then runs a single statement or a write transaction. A refresh passes through
 * takeLease(), the caller's HTTP request and storeTokens(), which checks that the login is still
 * the one refreshed and drops the lease in the same transaction. releaseLease() serves a refresh
 * that ends with nothing to store.
 */
#include "oauth_store_t.h"

#include "database_t.h"
#include "process_liveness_t.h"
#include "sqlite_file_t.h"
#include "sqlite_statement_t.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <sqlite3.h>

#include <mutex>

namespace database {

namespace {

using persistent::objects::ps_oauth_notify_t;

// Whether a lease of holder, ending at untilMs, still binds at nowMs.
bool leaseHolds(QString const& holder, qint64 untilMs, qint64 nowMs, qint64 takerSpanMs) {
    if (untilMs <= nowMs) return false;
    // Without a usable span in the holder text, the taker's own span is the bound.
    qint64 span = takerSpanMs;
    QStringList const parts = holder.split(QLatin1Char(' '));
    process_liveness_t::identity_t who;
    bool spanOk = false;
    // The parts are pid, start, boot, span and unique text: "4711 9000 - 30000 a" names process
    // 4711 and a span of 30000 ms. A blank inside the unique text would make six parts, and the
    // lease would then be judged by time alone.
    if (parts.size() == 5 && process_liveness_t::parse(parts.mid(0, 3).join(QLatin1Char(' ')), &who)) {
        qint64 const own = parts.at(3).toLongLong(&spanOk);
        if (spanOk && own > 0) span = own;
        if (!process_liveness_t::alive(who)) return false;
    }
    // With a span of 30000, a lease ending 20000 ms ahead holds. After the clock went back an hour
    // the same lease ends 3620000 ms ahead, and is free instead of blocking for that hour.
    return untilMs - nowMs <= span;  // further ahead: the clock went back since
}

}  // namespace

QString oauth_store_t::holderText(qint64 spanMs, QString const& unique) {
    // The unique text goes in last, so a "%1" inside it is not taken for a place marker.
    return QStringLiteral("%1 %2 %3").arg(process_liveness_t::text(process_liveness_t::self())).arg(spanMs).arg(unique);
}

struct oauth_store_t::impl_t {
    QString path;
    std::mutex mutex;
    // Null until open() has succeeded, and null again after a failed attempt.
    sqlite3* db = nullptr;

    ~impl_t() { sqlite3_close_v2(db); }

    bool exec(const char* sql, QString* err) { return sqlite_file_t::exec(db, sql, err); }

    // Opens the connection on first use. Called with the mutex held.
    bool open(QString* err) {
        if (db) return true;
        if (!QFile::exists(path)) {
            *err = QStringLiteral("%1 does not exist").arg(path);
            return false;
        }
        db = sqlite_file_t::connect(path, SQLITE_OPEN_READWRITE, err);
        bool ok = db != nullptr;
        if (ok) {
            qint64 appId = 0, version = 0;
            QString sqlErr;
            if (!sqlite_file_t::readIdentity(db, &appId, &version, &sqlErr)) {
                *err = QStringLiteral("cannot read %1: %2").arg(path, sqlErr);
                ok = false;
            } else if (appId != sqlite_file_t::kHomeDatabaseId || version != database_t::schemaVersion()) {
                *err = QStringLiteral("%1 is not a database of ours of schema version %2")
                           .arg(path)
                           .arg(database_t::schemaVersion());
                ok = false;
            }
        }
        // Replaced tokens must not linger in free pages.
        ok = ok && exec("PRAGMA secure_delete = ON", err);
        // A connection that fails a check is not kept, so the next call opens and checks afresh.
        if (!ok) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
        return ok;
    }

    // Runs body in one write transaction; body returns false (with *err) to roll back.
    template <typename F> bool write(QString* err, F body) {
        // IMMEDIATE takes the write lock before body reads, so no other connection can change what
        // body has read before the commit.
        if (!exec("BEGIN IMMEDIATE", err)) return false;
        if (body() && exec("COMMIT", err)) return true;
        // Also reached when COMMIT fails; the null keeps the first reason in *err.
        exec("ROLLBACK", nullptr);
        return false;
    }
};

oauth_store_t::oauth_store_t(QString const& path) : d(std::make_unique<impl_t>()) { d->path = path; }

oauth_store_t::~oauth_store_t() = default;

QString oauth_store_t::path() const { return d->path; }

bool oauth_store_t::read(ps_oauth_notify_t* out, QString* error) {
    std::lock_guard<std::mutex> lock(d->mutex);
    QString err;
    if (!d->open(&err)) {
        if (error) *error = err;
        return false;
    }
    sqlite_statement_t q(d->db,
        "SELECT provider, token_url, client_id, client_secret, scope, refresh_token, access_token,"
        " access_expires FROM oauth WHERE id = 1");
    int const rc = q.step();
    ps_oauth_notify_t o;
    // No row is not an error: o stays empty and the call succeeds. *out is written only on
    // success.
    if (rc == SQLITE_ROW) {
        o.provider = q.text(0);
        o.tokenUrl = q.text(1);
        o.clientId = q.text(2);
        o.clientSecret = q.text(3);
        o.scope = q.text(4);
        o.refreshToken = q.text(5);
        o.accessToken = q.text(6);
        o.accessExpires = q.integer(7);
    } else if (rc != SQLITE_DONE) {
        if (error) *error = QStringLiteral("cannot read %1: %2").arg(d->path, q.error());
        return false;
    }
    *out = o;
    return true;
}

oauth_store_t::lease_t oauth_store_t::takeLease(QString const& holder, qint64 durationMs, QString* error) {
    std::lock_guard<std::mutex> lock(d->mutex);
    QString err;
    if (!d->open(&err)) {
        if (error) *error = err;
        return LeaseFailed;
    }
    bool busy = false;
    bool const ok = d->write(&err, [&] {
        // Read after the write lock is held, so time spent waiting for the lock does not shorten
        // the lease.
        qint64 const now = QDateTime::currentMSecsSinceEpoch();
        sqlite_statement_t current(d->db, "SELECT holder, until_ms FROM oauth_lease WHERE id = 1");
        int const rc = current.step();
        // The same holder skips the liveness test, which is how a lease gets extended.
        if (rc == SQLITE_ROW && current.text(0) != holder &&
            leaseHolds(current.text(0), current.integer(1), now, durationMs)) {
            busy = true;
            // Commits a transaction that wrote nothing; busy, not the result, tells this case from
            // a failure.
            return true;
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            err = current.error();
            return false;
        }
        // The fixed id 1 makes this replace an expired or abandoned lease, so there is one lease
        // row at most.
        sqlite_statement_t take(d->db, "INSERT OR REPLACE INTO oauth_lease (id, holder, until_ms) VALUES (1, ?1, ?2)");
        if (take.bind(1, holder).bind(2, now + durationMs).step() != SQLITE_DONE) {
            err = take.error();
            return false;
        }
        return true;
    });
    if (!ok) {
        if (error) *error = QStringLiteral("cannot take the token refresh lease in %1: %2").arg(d->path, err);
        return LeaseFailed;
    }
    return busy ? LeaseBusy : LeaseTaken;
}

void oauth_store_t::releaseLease(QString const& holder) {
    std::lock_guard<std::mutex> lock(d->mutex);
    QString err;
    if (!d->open(&err)) return;
    // Matching the holder spares a lease that somebody else has taken over in the meantime.
    sqlite_statement_t q(d->db, "DELETE FROM oauth_lease WHERE id = 1 AND holder = ?1");
    q.bind(1, holder).step();  // an expired lease lapses on its own
}

oauth_store_t::store_t oauth_store_t::storeTokens(QString const& holder, QString const& refreshTokenUsed,
    QString const& accessToken, qint64 accessExpires, QString const& newRefreshToken, QString* error) {
    std::lock_guard<std::mutex> lock(d->mutex);
    QString err;
    if (!d->open(&err)) {
        if (error) *error = err;
        return StoreFailed;
    }
    bool changed = false;
    bool const ok = d->write(&err, [&] {
        sqlite_statement_t current(d->db, "SELECT refresh_token FROM oauth WHERE id = 1");
        int const rc = current.step();
        // A missing login row counts as changed too, so tokens are not written back after a login
        // has gone.
        changed = rc != SQLITE_ROW || current.text(0) != refreshTokenUsed;
        if (!changed) {
            // An empty new refresh token keeps the stored one. If "r1" was used and "r2" came
            // back, "r2" is stored, and a second refresh that also used "r1" then ends as
            // LoginChanged.
            sqlite_statement_t update(d->db,
                "UPDATE oauth SET access_token = ?1, access_expires = ?2,"
                " refresh_token = CASE WHEN ?3 = '' THEN refresh_token ELSE ?3 END WHERE id = 1");
            if (update.bind(1, accessToken).bind(2, accessExpires).bind(3, newRefreshToken).step() != SQLITE_DONE) {
                err = update.error();
                return false;
            }
        }
        // Runs for a changed login as well, so the lease is given back either way. If it fails,
        // the token update is rolled back with it.
        sqlite_statement_t release(d->db, "DELETE FROM oauth_lease WHERE id = 1 AND holder = ?1");
        if (release.bind(1, holder).step() != SQLITE_DONE) {
            err = release.error();
            return false;
        }
        return true;
    });
    if (!ok) {
        if (error) *error = QStringLiteral("cannot store the refreshed tokens in %1: %2").arg(d->path, err);
        return StoreFailed;
    }
    return changed ? LoginChanged : Stored;
}

}  // namespace database

/*
 * Keeps settings in an SQLite file that several processes may share, and mirrors its last read
 * state in memory. The constructor opens the file, creating or migrating its tables, publishes the
 * first snapshot to the in-memory stores and starts a poll timer. A store call validates its
 * input, runs its SQL in a write transaction that also raises a revision in meta, then reads the
 * whole file back and compares it with the former snapshot to decide what to publish and signal.
 * The timer takes the same read-back path when another connection has committed. One mutex guards
 * the connection, the snapshot and the error text, and signals go out after it is released.
 */
#include "database_t.h"

#include "classlogs.h"
#include "sqlite_file_t.h"
#include "sqlite_statement_t.h"
#include "ps_default_t.h"
#include "ps_oauth_notify_t.h"
#include "type_smtp_auth_type_t.h"
#include "type_smtp_connection_type_t.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace database {

namespace {

using objects_smtp = persistent::objects::ps_smtp_notify_t;
using objects_email = persistent::objects::ps_email_notify_t;
using objects_device = realtime::objects::rt_object_installation_mqtt_device_t;
using objects_oauth = persistent::objects::ps_oauth_notify_t;

// Raising this needs a new entry at the end of kMigrations. kSchema stays at schema 1, because new
// files run through the migrations too.
constexpr int kSchemaVersion = 3;
// Roughly the longest time a change by another process stays unnoticed while the event loop is
// free to run the timer.
constexpr int kPollIntervalMs = 250;

// The tables whose changes are signalled; each has a revision in meta that
// every write of that table raises in its own transaction.
const char* const kTables[] = {"smtp", "emails", "brand", "installation", "devices"};

// Schema 1, as every file began; a new file gets it and then every
// migration below, so new and migrated files are alike.
const char* const kSchema =
    "CREATE TABLE meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO meta (name, value) VALUES ('smtp', 0), ('emails', 0), ('brand', 0),"
    " ('installation', 0), ('devices', 0), ('next_email_key', 1);"
    "CREATE TABLE smtp (id INTEGER PRIMARY KEY CHECK (id = 1), server TEXT NOT NULL,"
    " port INTEGER NOT NULL, username TEXT NOT NULL, password TEXT NOT NULL,"
    " conn_type TEXT NOT NULL, auth_type TEXT NOT NULL);"
    "CREATE TABLE emails (key TEXT PRIMARY KEY, address TEXT NOT NULL, description TEXT NOT NULL);"
    "CREATE TABLE brand (id INTEGER PRIMARY KEY CHECK (id = 1), name TEXT NOT NULL);"
    "CREATE TABLE installation (id INTEGER PRIMARY KEY CHECK (id = 1), description TEXT NOT NULL);"
    "CREATE TABLE mqtt_devices (key TEXT PRIMARY KEY, type TEXT NOT NULL, serial TEXT NOT NULL);";

// kMigrations[i] takes a file of schema i + 1 to schema i + 2. They run in
// the transaction that opens the file: a file is migrated entirely or not
// at all, and every value it held is kept.
const char* const kMigrations[] = {
    // 2: the sender address of the notifications; empty, the user name when it is an address.
    "ALTER TABLE smtp ADD COLUMN sender TEXT NOT NULL DEFAULT '';",
    // 3: the OAuth 2.0 login of the SMTP account and its tokens, and the
    // lease that lets one token refresh run at a time (oauth_store_t).
    "CREATE TABLE oauth (id INTEGER PRIMARY KEY CHECK (id = 1), provider TEXT NOT NULL, token_url TEXT NOT NULL,"
    " client_id TEXT NOT NULL, client_secret TEXT NOT NULL, scope TEXT NOT NULL, refresh_token TEXT NOT NULL,"
    " access_token TEXT NOT NULL, access_expires INTEGER NOT NULL);"
    "CREATE TABLE oauth_lease (id INTEGER PRIMARY KEY CHECK (id = 1), holder TEXT NOT NULL, until_ms INTEGER NOT NULL);",
};
// With kSchemaVersion 3 there must be two entries: kMigrations[0] leads from 1 to 2 and
// kMigrations[1] from 2 to 3. A version raised without its migration stops the build here, instead
// of reading past the array in prepareSchema.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion - 1, "one migration per schema version");

// Files of every schema from 1 on are read (and migrated).
constexpr sqlite_file_t::kind_t kFileKind{
    sqlite_file_t::kHomeDatabaseId, 1, kSchemaVersion, "a database of ours", "schema version"};

// The caller passes its own function name and __LINE__, since taking them here would name this
// helper in every entry. The level is cast to LogLevel unchecked; callers use 2 for failed
// operations, 3 for refusals and the file mode warning, 4 for a migration and 6 for plain
// information.
void logLine(QString const& message, int level, const char* function, unsigned line) {
    utility::logs::classlogs::getInstance()->log_asynch(
        message, utility::logs::LogLevel(level), QString::fromLatin1(function), __FILE__, line);
}

// Covers U+0000 to U+001F (so tab and line breaks count), U+007F, U+0080 to U+009F and the line
// and paragraph separators U+2028 and U+2029. Testing single UTF-16 units is enough: the
// surrogates of a character beyond U+FFFF lie in none of these ranges.
bool hasControlCharacter(QString const& text) {
    for (QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029) return true;
    }
    return false;
}

// Everything the file holds, as read in one read transaction.
struct snapshot_t {
    // Holds every row of meta, so next_email_key is in here as well; changedTables looks up only
    // the names in kTables.
    QMap<QString, qint64> revisions;
    bool smtpStored = false;
    objects_smtp smtp;
    // Stays default-constructed when the file has no login row. It is not handed to the in-memory
    // stores; getOAuth() reads it from the snapshot.
    objects_oauth oauth;
    QMap<QString, objects_email> emails;
    definition::type_brand_t brand;
    QString description;
    QMap<QString, objects_device> devices;
};

// QMap returns its keys sorted, so comparing the lists compares the key sets. After that each key
// is known to be in b, and value() cannot fall back to a default device.
bool sameDevices(QMap<QString, objects_device> const& a, QMap<QString, objects_device> const& b) {
    if (a.keys() != b.keys()) return false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        auto const& other = b.value(it.key());
        if (it.value().getType() != other.getType() || it.value().getSerial() != other.getSerial()) return false;
    }
    return true;
}

// The tables whose revision or content differ between two snapshots.
QStringList changedTables(snapshot_t const& before, snapshot_t const& after) {
    // A differing revision is enough to report a table, even if its rows read the same. With equal
    // revisions the content decides, which also catches a program that edited rows without raising
    // the revision in meta.
    QStringList changed;
    for (const char* table : kTables) {
        const QString name = QString::fromLatin1(table);
        bool differs = before.revisions.value(name) != after.revisions.value(name);
        if (!differs) {
            if (name == QLatin1String("smtp"))  // refreshed tokens are no settings change
                differs = before.smtp != after.smtp || !before.oauth.sameLogin(after.oauth);
            else if (name == QLatin1String("emails"))
                differs = before.emails != after.emails;
            else if (name == QLatin1String("brand"))
                differs = before.brand != after.brand;
            else if (name == QLatin1String("installation"))
                differs = before.description != after.description;
            else
                differs = !sameDevices(before.devices, after.devices);
        }
        if (differs) changed << name;
    }
    return changed;
}

}  // namespace

// The state and the SQL work behind database_t. Methods that touch db or current expect the mutex
// to be held, except during construction; write() and fail() take it themselves and so must not be
// called with it held.
struct database_t::impl_t {
    QString path;
    realtime::rt_store_t* realtime = nullptr;
    persistent::ps_store_t* persistent = nullptr;
    QTimer* timer = nullptr;

    // Guards everything below: the connection, what was read last, the error.
    mutable std::mutex mutex;
    // Null means the file is not open. It is set only by open() and reset only there on failure or
    // in the destructor.
    sqlite3* db = nullptr;
    QString error;
    snapshot_t current;
    // SQLite's data_version as of the last successful read. It moves when another connection
    // commits, not through commits on db itself, so our own writes do not wake the poll.
    qint64 dataVersion = -1;
    qint64 fileVersion = 0;  // the schema version the existing file had; 0: a new file
    int migratedFrom = 0;    // the schema the file had when it was migrated on open; 0: none

    // One signal to send: the table's name as in kTables, and "local" or "external" for who wrote
    // it.
    struct notice_t {
        QString table;
        QString origin;
    };

    bool exec(const char* sql, QString* err) { return sqlite_file_t::exec(db, sql, err); }

    // Gives the freshly created (empty) file its schema, migrates a file of
    // an older schema, or checks an existing one again now that it is open
    // for writing. All in one write transaction: a failure rolls it back and
    // leaves the file as it was.
    bool prepareSchema(sqlite_file_t const& file, QString* err) {
        // IMMEDIATE takes the write lock before the file is identified. If two processes open a
        // new or old file together, the second one looks at it only after the first has committed,
        // and does not create or migrate the tables twice.
        if (!exec("BEGIN IMMEDIATE", err)) {
            *err = fileVersion > 0 && fileVersion < kSchemaVersion
                       ? QStringLiteral("cannot migrate %1 from schema version %2 to %3: %4")
                             .arg(path)
                             .arg(fileVersion)
                             .arg(kSchemaVersion)
                             .arg(*err)
                       : QStringLiteral("cannot lock %1 to check its schema: %2").arg(path, *err);
            // No transaction was begun, so there is nothing to roll back.
            return false;
        }
        bool fresh = false;
        qint64 version = 0;
        // The version is taken again under the lock; the one in fileVersion was read earlier and
        // another process may have migrated the file since.
        bool ok = file.identify(db, &fresh, &version, err);
        if (ok && fresh) {
            ok = exec(kSchema, err);
            version = 1;
        }
        // Remembers the starting version for the messages and the checks below, as the loop moves
        // version on.
        const qint64 from = version;
        // A file of schema 1 runs kMigrations[0] and then kMigrations[1], and the loop ends with
        // version 3. A file of schema 2 runs only kMigrations[1], and a current one runs none. A
        // fresh file enters with version 1, having just received kSchema.
        for (; ok && version < kSchemaVersion; ++version) {
            QString stepErr;
            ok = exec(kMigrations[version - 1], &stepErr);
            if (!ok)
                *err = QStringLiteral("cannot migrate %1 from schema version %2 to %3: %4")
                           .arg(path)
                           .arg(from)
                           .arg(kSchemaVersion)
                           .arg(stepErr);
        }
        // Done before COMMIT and only when tables were created or migrated; a file already at
        // kSchemaVersion is not stamped again.
        if (ok && (fresh || from != kSchemaVersion)) ok = file.stamp(db, err);
        // A fresh file also ran the migrations but held no data before, so it does not count as
        // migrated and the constructor logs no migration for it.
        if (ok && !fresh && from != kSchemaVersion) migratedFrom = int(from);
        if (ok) {
            QString commitErr;
            if (exec("COMMIT", &commitErr)) return true;
            *err = migratedFrom ? QStringLiteral("cannot migrate %1 from schema version %2 to %3: %4")
                                      .arg(path)
                                      .arg(migratedFrom)
                                      .arg(kSchemaVersion)
                                      .arg(commitErr)
                                : commitErr;
        }
        // Reached when a step or the COMMIT failed. The null error pointer keeps the reason
        // already in *err from being replaced by the outcome of the rollback.
        exec("ROLLBACK", nullptr);
        // May have been set before COMMIT failed; the file is still at its old schema.
        migratedFrom = 0;
        return false;
    }

    bool open(QString* err) {
        if (path.isEmpty()) {
            *err = QStringLiteral("no database path given");
            return false;
        }
        // Created with its final mode: it will hold the SMTP password.
        sqlite_file_t file(path, kFileKind);
        if (!file.open(err)) return false;
        fileVersion = file.version();
        // The order of the chain below matters. secure_delete is on before anything is written,
        // the schema transaction has ended before the switch to WAL, which SQLite does not allow
        // inside a transaction, and the read comes last because it needs the migrated columns and
        // tables. The first failure skips the rest and leaves its reason in *err.
        db = sqlite_file_t::connect(path, SQLITE_OPEN_READWRITE, err);
        // Overwrite deleted content, so a replaced password does not linger in free pages.
        bool ok = db && exec("PRAGMA secure_delete = ON", err) && prepareSchema(file, err) &&
                  sqlite_file_t::useWal(db, path, err) && read(&current, &dataVersion, err);
        if (!ok) {
            // Also reached with a null db when connect() failed, which SQLite accepts as a no-op.
            // The connection is closed before the file is discarded.
            sqlite3_close_v2(db);
            db = nullptr;
            file.discard();
        }
        return ok;
    }

    // Reads the whole file in one read transaction.
    bool read(snapshot_t* out, qint64* version, QString* err) {
        // Without the transaction each SELECT could see a different commit, for example a new SMTP
        // row beside the login that belonged to the old one.
        if (!exec("BEGIN", err)) return false;
        snapshot_t s;
        bool ok = true;
        {
            // The inner blocks end each statement's life before the COMMIT below.
            sqlite_statement_t st(db, "SELECT name, value FROM meta");
            int rc;
            while ((rc = st.step()) == SQLITE_ROW) s.revisions.insert(st.text(0), st.integer(1));
            // The loop also ends on an error, and only SQLITE_DONE proves that all rows were seen.
            // A half-read table must not pass for one with rows removed.
            ok = rc == SQLITE_DONE;
            if (!ok) *err = st.error();
        }
        // Read inside the transaction, it matches the snapshot just read.
        ok = ok && sqlite_file_t::readInteger(db, "PRAGMA data_version", version, err);
        if (ok) {
            sqlite_statement_t st(
                db, "SELECT server, port, username, password, conn_type, auth_type, sender FROM smtp WHERE id = 1");
            // There is at most one row, as the table's CHECK allows only id 1. SQLITE_DONE at once
            // means nothing was stored yet: the defaults stay and the read still succeeds. The
            // oauth, brand and installation reads below follow the same rule.
            const int rc = st.step();
            if (rc == SQLITE_ROW) {
                s.smtpStored = true;
                s.smtp = objects_smtp(st.text(0), int(st.integer(1)), st.text(2), st.text(3), st.text(4), st.text(5));
                s.smtp.setSender(st.text(6));
            } else if (rc != SQLITE_DONE) {
                ok = false;
                *err = st.error();
            }
        }
        if (ok) {
            sqlite_statement_t st(db, "SELECT provider, token_url, client_id, client_secret, scope, refresh_token,"
                                      " access_token, access_expires FROM oauth WHERE id = 1");
            const int rc = st.step();
            if (rc == SQLITE_ROW) {
                s.oauth.provider = st.text(0);
                s.oauth.tokenUrl = st.text(1);
                s.oauth.clientId = st.text(2);
                s.oauth.clientSecret = st.text(3);
                s.oauth.scope = st.text(4);
                s.oauth.refreshToken = st.text(5);
                s.oauth.accessToken = st.text(6);
                s.oauth.accessExpires = st.integer(7);
            } else if (rc != SQLITE_DONE) {
                ok = false;
                *err = st.error();
            }
        }
        if (ok) {
            sqlite_statement_t st(db, "SELECT key, address, description FROM emails ORDER BY key");
            int rc;
            while ((rc = st.step()) == SQLITE_ROW) s.emails.insert(st.text(0), objects_email(st.text(1), st.text(2)));
            ok = rc == SQLITE_DONE;
            if (!ok) *err = st.error();
        }
        if (ok) {
            sqlite_statement_t st(db, "SELECT name FROM brand WHERE id = 1");
            const int rc = st.step();
            if (rc == SQLITE_ROW)
                s.brand = definition::type_brand_t::getType(st.text(0));
            else if (rc != SQLITE_DONE) {
                ok = false;
                *err = st.error();
            }
        }
        if (ok) {
            sqlite_statement_t st(db, "SELECT description FROM installation WHERE id = 1");
            const int rc = st.step();
            if (rc == SQLITE_ROW)
                s.description = st.text(0);
            else if (rc != SQLITE_DONE) {
                ok = false;
                *err = st.error();
            }
        }
        if (ok) {
            sqlite_statement_t st(db, "SELECT key, type, serial FROM mqtt_devices ORDER BY key");
            int rc;
            while ((rc = st.step()) == SQLITE_ROW) s.devices.insert(st.text(0), objects_device(st.text(1), st.text(2)));
            ok = rc == SQLITE_DONE;
            if (!ok) *err = st.error();
        }
        // Runs after a failed SELECT too, because a transaction left open would make the next
        // BEGIN fail. Nothing was written, so its result does not matter.
        exec("COMMIT", nullptr);
        // The caller's snapshot is replaced only by a complete one; after a failure it still holds
        // the former state.
        if (ok) *out = s;
        return ok;
    }

    // Publishes a snapshot to the in-memory tables and the brand default;
    // `tables` limits it to what changed (empty: everything).
    void publish(snapshot_t const& s, QStringList const& tables = QStringList()) {
        // An empty list means everything. The SMTP settings and the recipients share one replace()
        // call, as do the description and the devices, so a change to either table of a pair
        // passes on both.
        auto touched = [&](const char* a, const char* b) {
            return tables.isEmpty() || tables.contains(QLatin1String(a)) || tables.contains(QLatin1String(b));
        };
        if (touched("smtp", "emails")) persistent->getDbs()->getNotify()->replace(s.smtp, s.emails);
        if (touched("installation", "devices"))
            realtime->getDbs()->getInstallation()->replace(s.description, s.devices);
        if (touched("brand", "brand")) persistent::ps_default_t::getInstance()->setBrand(s.brand);
    }

    // Reads the file again; on a change, publishes it and returns the
    // notices to send. Tables in `local` were written by this process.
    // Called with the mutex held.
    std::vector<notice_t> refresh(QStringList const& local) {
        // Read into locals first: if the read fails, current and dataVersion stay as they were,
        // and a poll that led here finds the version still differing at its next tick and tries
        // again.
        snapshot_t fresh;
        qint64 version = 0;
        QString err;
        if (!read(&fresh, &version, &err)) {
            error = QStringLiteral("cannot read %1: %2").arg(path, err);
            logLine(error, 2, "refresh", __LINE__);
            return {};
        }
        // The version belongs to the snapshot just read, so changes by others picked up here are
        // not reported again by the poll. Say another process adds a recipient and setBrand() runs
        // before the next tick: this read finds both, sends "brand" as local and "emails" as
        // external, and the poll then sees no difference.
        dataVersion = version;
        std::vector<notice_t> notices;
        for (QString const& table : changedTables(current, fresh))
            notices.push_back({table, local.contains(table) ? QStringLiteral("local") : QStringLiteral("external")});
        for (QString const& table : local)  // rewritten with the same values: still a committed write
            if (std::none_of(notices.begin(), notices.end(), [&](notice_t const& n) { return n.table == table; }))
                notices.push_back({table, QStringLiteral("local")});
        // Taken over even when no table counts as changed. Tokens refreshed without raising the
        // smtp revision give no notice, yet getOAuth() has to return the new ones.
        current = fresh;
        QStringList tables;
        for (notice_t const& n : notices) tables << n.table;
        if (!tables.isEmpty()) publish(current, tables);
        return notices;
    }

    // Must run without the mutex. A directly connected slot runs inside emit and may call
    // getOAuth() or a store method, which lock the same non-recursive mutex and would block
    // forever. The new values are published before this point, so slots already find them in the
    // stores.
    void emitNotices(std::vector<notice_t> const& notices) {
        for (notice_t const& n : notices) {
            const QJsonObject packet{{QStringLiteral("table"), n.table}, {QStringLiteral("origin"), n.origin}};
            if (n.table == QLatin1String("smtp"))
                emit persistent->getNotifier()->onPersistentChangeNotifySMTP(packet);
            else if (n.table == QLatin1String("emails") || n.table == QLatin1String("brand"))
                emit persistent->getNotifier()->onPersistentChangeDatabase(packet);
            else
                emit realtime->getNotifier()->onRealtimeChangeDatabase(packet);
        }
    }

    // Runs body in one write transaction that also raises the table's
    // revision, then reads the file back and sends the notices. body
    // returns false with a reason to roll back.
    bool write(const char* function, QString const& table, std::function<bool(QString*)> const& body) {
        // Filled under the lock and sent after it, hence declared outside the block.
        std::vector<notice_t> notices;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!db) return false;  // lastError() keeps why the file is not open
            QString err;
            // The write lock is taken before body runs, so whatever body reads cannot be changed
            // by another process before its own writes commit. body runs with the mutex held and
            // must not call fail() or any public method that locks.
            bool ok = exec("BEGIN IMMEDIATE", &err) && body(&err);
            if (ok) {
                // Part of the same transaction, so the revision rises exactly when the change is
                // committed. Other processes thereby see a write even if it stored the same
                // values: smtp going from 4 to 5 is a change with identical rows.
                sqlite_statement_t bump(db, "UPDATE meta SET value = value + 1 WHERE name = ?1");
                ok = bump.bind(1, table).run();
                if (!ok) err = bump.error();
            }
            ok = ok && exec("COMMIT", &err);
            if (!ok) {
                // If BEGIN itself failed there is no transaction and this fails too, which is
                // ignored; err keeps the first reason.
                exec("ROLLBACK", nullptr);
                error = QStringLiteral("%1 on %2 failed: %3").arg(QString::fromLatin1(function), path, err);
                logLine(error, 2, function, __LINE__);
                return false;
            }
            // Done before the lock is released, so once a store call has returned, the getters and
            // the in-memory stores show what it wrote.
            notices = refresh(QStringList{table});
        }
        emitNotices(notices);
        // Tells that the commit succeeded. A read-back that failed afterwards is found in
        // lastError() and does not turn the result into false.
        return true;
    }

    // The SMTP settings row, inside a write transaction.
    bool writeSMTP(objects_smtp const& s, QString* err) {
        // Replacing deletes the old row first, so every column has to be listed: one left out
        // would not keep its value but fall back to its default, as sender would to the empty
        // string.
        sqlite_statement_t st(db,
            "INSERT OR REPLACE INTO smtp (id, server, port, username, password, conn_type, auth_type, sender)"
            " VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        st.bind(1, s.getServer()).bind(2, qint64(s.getPort())).bind(3, s.getUsername());
        st.bind(4, s.getPassword()).bind(5, s.getConnType()).bind(6, s.getAuthType()).bind(7, s.getSender());
        return st.run(err);
    }

    // For input refused before any transaction starts. It returns false so that callers can refuse
    // in a single return statement.
    bool fail(const char* function, QString const& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        error = QStringLiteral("%1: %2").arg(QString::fromLatin1(function), reason);
        logLine(error, 3, function, __LINE__);
        return false;
    }
};

database_t::database_t(QString const& path, QObject* parent) : QObject(parent), d(new impl_t) {
    d->path = path;
    // Both stores exist before the file is opened, so getRealtime() and getPersistent() return
    // objects even when opening fails.
    d->realtime = new realtime::rt_store_t(this);
    d->persistent = new persistent::ps_store_t(this);
    QString err;
    // On failure the object stays usable but closed: isOpen() is false, lastError() has the
    // reason, no timer runs and every write returns false.
    if (!d->open(&err)) {
        d->error = err;
        logLine(QStringLiteral("database not opened: %1").arg(err), 2, "database_t", __LINE__);
        return;
    }
    if (QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        logLine(QStringLiteral("%1 can be read by other users; it holds the SMTP password").arg(path), 3, "database_t",
            __LINE__);
    // Publishes everything and sends no notices; whoever connects to the notifiers later takes the
    // initial values from the stores.
    d->publish(d->current);
    d->timer = new QTimer(this);
    d->timer->setInterval(kPollIntervalMs);
    // The timer belongs to this object and lives in its thread, so polling needs a running event
    // loop there.
    connect(d->timer, &QTimer::timeout, this, &database_t::checkExternalChanges);
    d->timer->start();
    if (d->migratedFrom)
        logLine(QStringLiteral("database %1 migrated from schema version %2 to %3")
                    .arg(path)
                    .arg(d->migratedFrom)
                    .arg(kSchemaVersion),
            4, "database_t", __LINE__);
    logLine(QStringLiteral("database %1 opened").arg(path), 6, "database_t", __LINE__);
}

database_t::~database_t() {
    {
        // Waits for a read or write under way in another thread. The mutex is deleted along with d
        // below, so no other thread may still be calling into this object.
        std::lock_guard<std::mutex> lock(d->mutex);
        sqlite3_close_v2(d->db);
        d->db = nullptr;
    }
    delete d;
}

bool database_t::isOpen() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->db != nullptr;
}

QString database_t::lastError() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Holds the latest failure; a later success does not clear it, so it explains a call only
    // right after that call has failed.
    return d->error;
}

// Needs no lock, as the path is set once in the constructor.
QString database_t::path() const { return d->path; }
QString database_t::modeProblem(QString const& path) {
    // Works on a path alone, without an open database. A path that is empty, missing or no regular
    // file gives an empty string, the same answer as a file with a proper mode.
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return QString();
    const mode_t mode = st.st_mode & 07777;
    // 077 picks out the rights of group and others. Mode 0600 leaves 0 and is no problem; 0644
    // leaves 044 and is reported, printed as four octal digits, "0644".
    if ((mode & 077) == 0) return QString();
    return QStringLiteral("%1 has mode %2: others than its owner may read or change it, and the SMTP password in it")
        .arg(path)
        .arg(uint(mode), 4, 8, QLatin1Char('0'));
}

int database_t::schemaVersion() { return kSchemaVersion; }
realtime::rt_store_t* database_t::getRealtime() const { return d->realtime; }
persistent::ps_store_t* database_t::getPersistent() const { return d->persistent; }

namespace {

// Why a set of SMTP settings cannot be stored; empty when it can.
QString smtpRefusal(persistent::objects::ps_smtp_notify_t const& s) {
    using definition::smtp::type_smtp_auth_type_t;
    using definition::smtp::type_smtp_connection_type_t;
    // Checks run in a fixed order and the first one that fails supplies the reason, so settings
    // with several faults report one at a time.
    if (s.getPort() < 1 || s.getPort() > 65535) return QStringLiteral("port %1 out of range").arg(s.getPort());
    if (!type_smtp_connection_type_t::isValid(s.getConnType()))
        return QStringLiteral("unknown connection type \"%1\"").arg(s.getConnType());
    if (!type_smtp_auth_type_t::isValid(s.getAuthType()))
        return QStringLiteral("unknown authentication type \"%1\"").arg(s.getAuthType());
    if (hasControlCharacter(s.getServer()) || hasControlCharacter(s.getUsername()) ||
        hasControlCharacter(s.getSender()))
        return QStringLiteral("control character in the server, user name or sender");
    return QString();
}

// Why an OAuth login cannot be stored; empty when it can. Never names a secret.
QString oauthRefusal(objects_oauth const& o) {
    // The messages quote the token URL but no client secret or token, since they end up in the log
    // and in lastError().
    if (!objects_oauth::isAllowedEndpoint(o.tokenUrl))
        return QStringLiteral("the token URL \"%1\" is neither https nor http to a loopback host").arg(o.tokenUrl);
    if (o.clientId.trimmed().isEmpty() || hasControlCharacter(o.clientId))
        return QStringLiteral("empty client id, or a control character in it");
    if (hasControlCharacter(o.provider) || hasControlCharacter(o.scope) || hasControlCharacter(o.clientSecret))
        return QStringLiteral("control character in the provider, scope or client secret");
    if (!objects_oauth::isValidToken(o.refreshToken))
        return QStringLiteral("the refresh token is empty or not visible ASCII");
    // An access token may be missing, unlike the refresh token, but one that is given has to be
    // valid.
    if (!o.accessToken.isEmpty() && !objects_oauth::isValidToken(o.accessToken))
        return QStringLiteral("the access token is not visible ASCII");
    return QString();
}

}  // namespace

// Leaves a stored OAuth login as it is; the overload below replaces it and clearOAuth() removes
// it.
bool database_t::storeSMTP(persistent::objects::ps_smtp_notify_t const& s) {
    const QString refusal = smtpRefusal(s);
    if (!refusal.isEmpty()) return d->fail("storeSMTP", refusal);
    // Capturing by reference is fine, because write() runs the body before it returns.
    return d->write("storeSMTP", QStringLiteral("smtp"), [&](QString* err) { return d->writeSMTP(s, err); });
}

// Settings and login are both checked before anything is written and then go into one transaction,
// so no reader ever finds the new settings beside the former login.
bool database_t::storeSMTP(persistent::objects::ps_smtp_notify_t const& s, objects_oauth const& oauth) {
    QString refusal = smtpRefusal(s);
    if (refusal.isEmpty()) refusal = oauthRefusal(oauth);
    if (!refusal.isEmpty()) return d->fail("storeSMTP", refusal);
    return d->write("storeSMTP", QStringLiteral("smtp"), [&](QString* err) {
        if (!d->writeSMTP(s, err)) return false;
        sqlite_statement_t st(d->db,
            "INSERT OR REPLACE INTO oauth (id, provider, token_url, client_id, client_secret, scope,"
            " refresh_token, access_token, access_expires) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        st.bind(1, oauth.provider).bind(2, oauth.tokenUrl).bind(3, oauth.clientId).bind(4, oauth.clientSecret);
        st.bind(5, oauth.scope).bind(6, oauth.refreshToken).bind(7, oauth.accessToken).bind(8, oauth.accessExpires);
        // A token refresh begun for the former login loses its lease along with that login.
        sqlite_statement_t lease(d->db, "DELETE FROM oauth_lease");
        return st.run(err) && lease.run(err);
    });
}

bool database_t::clearOAuth() {
    // Signalled under "smtp", as the login has no revision of its own in meta. Deleting no rows is
    // a success here, so clearing twice returns true both times, and each call raises the
    // revision.
    return d->write("clearOAuth", QStringLiteral("smtp"), [&](QString* err) {
        sqlite_statement_t st(d->db, "DELETE FROM oauth");
        sqlite_statement_t lease(d->db, "DELETE FROM oauth_lease");
        return st.run(err) && lease.run(err);
    });
}

persistent::objects::ps_oauth_notify_t database_t::getOAuth() const {
    // A copy of what was read last, not a fresh read: tokens written by another process appear
    // here after the next poll.
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->current.oauth;
}

// Returns the new recipient's key, or an empty string when nothing was stored.
QString database_t::addEmail(QString const& address, QString const& description) {
    if (address.trimmed().isEmpty()) {
        d->fail("addEmail", QStringLiteral("empty address"));
        return QString();
    }
    if (hasControlCharacter(address)) {
        d->fail("addEmail", QStringLiteral("control character in the address"));
        return QString();
    }
    QString key;
    const bool ok = d->write("addEmail", QStringLiteral("emails"), [&](QString* err) {
        // The counter is read and raised inside the write transaction, so two processes adding at
        // once cannot get the same number. It only grows here, so the key of a removed recipient
        // is not given out again.
        sqlite_statement_t next(d->db, "SELECT value FROM meta WHERE name = 'next_email_key'");
        if (next.step() != SQLITE_ROW) {
            *err = next.error();
            return false;
        }
        const qint64 number = next.integer(0);
        // Zero-padded, so that sorted keys keep the order of addition.
        key = QStringLiteral("%1").arg(number, 10, 10, QLatin1Char('0'));
        // Number 12 gives the key "0000000012" and leaves 13 for the next one. Without the padding
        // "10" would sort before "9".
        sqlite_statement_t bump(d->db, "UPDATE meta SET value = ?1 WHERE name = 'next_email_key'");
        sqlite_statement_t insert(d->db, "INSERT INTO emails (key, address, description) VALUES (?1, ?2, ?3)");
        if (!bump.bind(1, number + 1).run(err)) return false;
        return insert.bind(1, key).bind(2, address).bind(3, description).run(err);
    });
    // key is already set when the insert or the commit fails, so the result of write() decides and
    // not whether key is empty.
    return ok ? key : QString();
}

bool database_t::removeEmail(QString const& key) {
    return d->write("removeEmail", QStringLiteral("emails"), [&](QString* err) {
        sqlite_statement_t st(d->db, "DELETE FROM emails WHERE key = ?1");
        if (!st.bind(1, key).run(err)) return false;
        // Counts the rows of the DELETE just run, so no other statement may come in between.
        // Returning false rolls back: an unknown key raises no revision and sends no notice.
        if (sqlite3_changes(d->db) == 0) {
            *err = QStringLiteral("no recipient under the key \"%1\"").arg(key);
            return false;
        }
        return true;
    });
}

bool database_t::setBrand(definition::type_brand_t const& brand) {
    return d->write("setBrand", QStringLiteral("brand"), [&](QString* err) {
        // Stored as the text of ToString(), which read() turns back with getType().
        sqlite_statement_t st(d->db, "INSERT OR REPLACE INTO brand (id, name) VALUES (1, ?1)");
        return st.bind(1, brand.ToString()).run(err);
    });
}

definition::type_brand_t database_t::getBrand() const {
    // With no brand row in the file, or no open file, this is a default-constructed brand.
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->current.brand;
}

bool database_t::setInstallationDescription(QString const& description) {
    return d->write("setInstallationDescription", QStringLiteral("installation"), [&](QString* err) {
        sqlite_statement_t st(d->db, "INSERT OR REPLACE INTO installation (id, description) VALUES (1, ?1)");
        return st.bind(1, description).run(err);
    });
}

// Adds the device, or replaces type and serial when the key exists already. Rows go to
// mqtt_devices, while the revision and the notice use the name "devices".
bool database_t::setMqttDevice(QString const& key, QString const& type, QString const& serial) {
    if (key.isEmpty()) return d->fail("setMqttDevice", QStringLiteral("empty device key"));
    return d->write("setMqttDevice", QStringLiteral("devices"), [&](QString* err) {
        sqlite_statement_t st(d->db, "INSERT OR REPLACE INTO mqtt_devices (key, type, serial) VALUES (?1, ?2, ?3)");
        return st.bind(1, key).bind(2, type).bind(3, serial).run(err);
    });
}

bool database_t::removeMqttDevice(QString const& key) {
    return d->write("removeMqttDevice", QStringLiteral("devices"), [&](QString* err) {
        sqlite_statement_t st(d->db, "DELETE FROM mqtt_devices WHERE key = ?1");
        if (!st.bind(1, key).run(err)) return false;
        if (sqlite3_changes(d->db) == 0) {
            *err = QStringLiteral("no device under the key \"%1\"").arg(key);
            return false;
        }
        return true;
    });
}

void database_t::checkExternalChanges() {
    std::vector<impl_t::notice_t> notices;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->db) return;
        qint64 version = 0;
        QString err;
        if (!sqlite_file_t::readInteger(d->db, "PRAGMA data_version", &version, &err)) {
            d->error = QStringLiteral("cannot check %1 for changes: %2").arg(d->path, err);
            return;
        }
        // Tests for a difference, not for a larger number: the value only tells that some other
        // connection has committed.
        if (version == d->dataVersion) return;
        // The empty list marks every change found as external.
        notices = d->refresh(QStringList());
    }
    // There may be nothing to tell although the version moved, for example when another process
    // only refreshed the tokens and left the smtp revision alone.
    if (!notices.empty())
        logLine(
            QStringLiteral("database %1 changed by another process").arg(d->path), 6, "checkExternalChanges", __LINE__);
    d->emitNotices(notices);
}

}  // namespace database

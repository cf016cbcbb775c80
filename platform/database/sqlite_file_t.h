#pragma once
// Private: the rules every SQLite file of ours follows (the home database,
// the outbox; the OAuth store opens the home database a second time).
//
// A file is recognised by its application_id and versioned by its
// user_version. open() decides on an existing file without writing a byte:
// from its header, or, when a write-ahead log is present (committed pages
// may still sit in it, so the header can be stale), by asking SQLite
// read-only. A file that is not an SQLite file, belongs to another
// application, or has a newer schema or none is refused and left as it was.
// A missing file is created with its final mode 0600 (O_EXCL); an empty one
// is taken as new and restricted to 0600. Neither happens where a symbolic
// link points (a link to a missing or an empty file is refused, nothing
// written): whoever set the link would choose where the data is kept. A
// file of ours behind a link is opened as it is. SQLite gives the log and
// its index the mode of the file. damaged() tells a file that is no SQLite
// file at all, or ours without a schema version, from one of another
// application or a newer schema (a host may set the former aside).
//
// Header-only: the database and the SMTP client libraries each compile their
// own hidden copy, so neither exports an internal symbol for the other.

#include "sqlite_statement_t.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class sqlite_file_t {
public:
    // The application_id of each file of ours: they tell our files from
    // other SQLite files, and from each other.
    static constexpr qint32 kHomeDatabaseId = 0x4C534D54;  // "LSMT"
    static constexpr qint32 kOutboxId = 0x4C534F42;        // "LSOB"
    static constexpr int kBusyTimeoutMs = 5000;

    // What a kind of file is, and how its errors name it.
    struct kind_t {
        qint32 applicationId;
        int oldestVersion;        // the oldest schema read (older files are migrated)
        int schemaVersion;        // the schema written
        const char* noun;         // "a database of ours": "PATH is not <noun> ..."
        const char* versionName;  // "schema version": "PATH has <versionName> N ..."
    };

    sqlite_file_t(QString path, kind_t const& kind) : path_(std::move(path)), kind_(kind) {}

    // Makes sure the file is one this library may open for writing: checks
    // an existing one, or creates it. False with *err, having created
    // nothing, when it is not.
    bool open(QString* err) {
        const QByteArray native = QFile::encodeName(path_);
        bool isEmpty = false;
        struct stat link {};
        const bool linked = ::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode);
        // At most two rounds, never a recursion: a file created by someone
        // else between the test and the creation is checked like any other.
        for (int round = 0;; ++round) {
            struct stat st {};
            if (::stat(native.constData(), &st) == 0) {
                if (!S_ISREG(st.st_mode)) {
                    *err = QStringLiteral("%1 is not a regular file").arg(path_);
                    return false;
                }
                if (!checkExisting(err, &isEmpty)) return false;
                if (isEmpty && linked) {
                    *err = QStringLiteral("%1 is a symbolic link to an empty file (nothing is written where it points)")
                               .arg(path_);
                    return false;
                }
                break;
            }
            if (errno != ENOENT) {
                *err = QStringLiteral("cannot open %1: %2").arg(path_, errnoText(errno));
                return false;
            }
            if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
                *err = QStringLiteral("%1 is a symbolic link to a missing file").arg(path_);
                return false;
            }
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                created_ = isEmpty = true;
                break;
            }
            if (errno != EEXIST || round > 0) {
                *err = QStringLiteral("cannot create %1: %2").arg(path_, errnoText(errno));
                return false;
            }
        }
        if (isEmpty && !created_) {
            // Not through a link put in place since the check.
            const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            const bool restricted = fd >= 0 && ::fchmod(fd, 0600) == 0;
            const int saved = errno;
            if (fd >= 0) ::close(fd);
            if (!restricted) {
                *err = QStringLiteral("cannot restrict the mode of %1: %2").arg(path_, errnoText(saved));
                return false;
            }
        }
        return true;
    }

    // open() refused the file because it is no SQLite file, or an SQLite
    // file SQLite reads as corrupt, or ours without a schema version.
    bool damaged() const { return damaged_; }

    // open() made the file (discard() removes it again).
    bool created() const { return created_; }
    // The schema version open() found; 0: a new (created or empty) file.
    qint64 version() const { return version_; }
    // Removes the file when open() made it: an open that failed later
    // leaves nothing behind.
    void discard() const {
        if (created_) ::unlink(QFile::encodeName(path_).constData());
    }

    // A connection to path with extended result codes and the busy
    // time-out; null with *err when SQLite cannot open it.
    static sqlite3* connect(QString const& path, int flags, QString* err) {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            *err = QStringLiteral("cannot open %1: %2")
                       .arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
            sqlite3_close_v2(db);
            return nullptr;
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return db;
    }

    // The application_id and user_version as SQLite reads them (with the
    // log); false with SQLite's message in *err.
    static bool readIdentity(sqlite3* db, qint64* applicationId, qint64* version, QString* err) {
        return readInteger(db, "PRAGMA application_id", applicationId, err) &&
               readInteger(db, "PRAGMA user_version", version, err);
    }

    // Inside the write transaction that opens the file, checks it again now
    // that no other process can change it: *fresh when it is still empty (no
    // identity, no objects), else *version within what this kind reads.
    bool identify(sqlite3* db, bool* fresh, qint64* version, QString* err) const {
        qint64 appId = 0, objects = 0;
        *version = 0;
        if (!readIdentity(db, &appId, version, err) ||
            !readInteger(db, "SELECT count(*) FROM sqlite_master", &objects, err))
            return false;
        *fresh = appId == 0 && *version == 0 && objects == 0;
        if (*fresh) return true;
        if (appId != kind_.applicationId) {
            *err = QStringLiteral("%1 is an SQLite database of another application").arg(path_);
            return false;
        }
        if (*version < kind_.oldestVersion || *version > kind_.schemaVersion) {
            *err = QStringLiteral("%1 has %2 %3; this library reads %4")
                       .arg(path_, QLatin1String(kind_.versionName), QString::number(*version),
                           QString::number(kind_.schemaVersion));
            return false;
        }
        return true;
    }

    // Gives the file this kind's application_id and current schema version
    // (in the transaction that made or migrated its schema).
    bool stamp(sqlite3* db, QString* err) const {
        char pragmas[128];
        std::snprintf(pragmas, sizeof pragmas, "PRAGMA application_id = %d; PRAGMA user_version = %d;",
            int(kind_.applicationId), kind_.schemaVersion);
        return exec(db, pragmas, err);
    }

    // Switches the connection to write-ahead logging.
    static bool useWal(sqlite3* db, QString const& path, QString* err) {
        sqlite_statement_t mode(db, "PRAGMA journal_mode = WAL");
        if (mode.step() == SQLITE_ROW && mode.text(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
            return true;
        *err = QStringLiteral("cannot switch %1 to write-ahead logging: %2").arg(path, mode.error());
        return false;
    }

    // The integer in the first column of the first row sql gives (a
    // pragma, a count); false with SQLite's message in *err.
    static bool readInteger(sqlite3* db, const char* sql, qint64* value, QString* err) {
        sqlite_statement_t st(db, sql);
        if (st.step() != SQLITE_ROW) {
            *err = st.error();
            return false;
        }
        *value = st.integer(0);
        return true;
    }

    // Runs SQL text (several statements may follow each other); err may be null.
    static bool exec(sqlite3* db, const char* sql, QString* err) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        if (err) *err = message ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_free(message);
        return false;
    }

private:
    static QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

    // Header fields of an SQLite file (big-endian, at fixed offsets of page 1).
    static quint32 headerField(const unsigned char* header, int offset) {
        return (quint32(header[offset]) << 24) | (quint32(header[offset + 1]) << 16) |
               (quint32(header[offset + 2]) << 8) | quint32(header[offset + 3]);
    }

    // Decides, without writing a byte, whether an existing file is one of
    // this kind of a schema this library reads. An empty file is taken as new.
    bool checkExisting(QString* err, bool* isEmpty) {
        const QByteArray native = QFile::encodeName(path_);
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *err = QStringLiteral("cannot open %1: %2").arg(path_, errnoText(errno));
            return false;
        }
        unsigned char header[100];
        ssize_t got = 0;
        while (got < ssize_t(sizeof header)) {
            const ssize_t n = ::read(fd, header + got, sizeof header - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        ::close(fd);
        const bool walExists = QFileInfo(path_ + QStringLiteral("-wal")).size() > 0;
        *isEmpty = got == 0 && !walExists;
        if (*isEmpty) return true;
        const QLatin1String noun(kind_.noun);
        if (got < ssize_t(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0) {
            damaged_ = true;
            *err = QStringLiteral("%1 is not %2 (not an SQLite file)").arg(path_, noun);
            return false;
        }
        qint64 appId = qint32(headerField(header, 68));
        qint64 version = qint32(headerField(header, 60));
        if (walExists) {
            // The log and its index exist already, so a read-only
            // connection creates nothing.
            sqlite3* ro = nullptr;
            int rc = sqlite3_open_v2(native.constData(), &ro, SQLITE_OPEN_READONLY, nullptr);
            QString sqlErr;
            if (rc == SQLITE_OK) {
                sqlite3_busy_timeout(ro, kBusyTimeoutMs);
                if (!readIdentity(ro, &appId, &version, &sqlErr))
                    rc = sqlite3_errcode(ro) != SQLITE_OK ? sqlite3_errcode(ro) : SQLITE_ERROR;
            } else {
                sqlErr = QString::fromUtf8(ro ? sqlite3_errmsg(ro) : sqlite3_errstr(rc));
            }
            sqlite3_close_v2(ro);
            if (rc != SQLITE_OK) {
                damaged_ = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
                *err = QStringLiteral("%1 is not %2: %3").arg(path_, noun, sqlErr);
                return false;
            }
        }
        if (appId != kind_.applicationId) {
            *err = QStringLiteral("%1 is an SQLite database of another application").arg(path_);
            return false;
        }
        if (version > kind_.schemaVersion) {
            *err = QStringLiteral("%1 has %2 %3, newer than the %4 this library reads")
                       .arg(path_, QLatin1String(kind_.versionName), QString::number(version),
                           QString::number(kind_.schemaVersion));
            return false;
        }
        if (version < 1) {
            damaged_ = true;
            *err = QStringLiteral("%1 has no schema version: damaged").arg(path_);
            return false;
        }
        version_ = version;
        return true;
    }

    QString path_;
    kind_t kind_;
    bool created_ = false;
    bool damaged_ = false;
    qint64 version_ = 0;
};

#pragma once
// Private: one prepared SQLite statement, finalised when it goes out of
// scope, or taken from a cache_t of its connection (prepared once, reset
// and its bindings cleared when it goes out of scope). Binding to a
// statement that failed to prepare does nothing and its step() reports
// SQLITE_ERROR, so a caller checks once, at step() or run().
// Used by every SQLite file of ours (the database, the OAuth store, the
// outbox). Header-only: the database and the SMTP client libraries each
// compile their own hidden copy.

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <map>
#include <string>

class sqlite_statement_t {
public:
    // Statements prepared once per connection, for those run often enough
    // that preparing costs more than running. Cleared (finalised) before
    // the connection is closed; one thread at a time, as the connection.
    struct cache_t {
        std::map<std::string, sqlite3_stmt*> statements;
        cache_t() = default;
        cache_t(cache_t const&) = delete;
        cache_t& operator=(cache_t const&) = delete;
        ~cache_t() { clear(); }
        void clear() {
            for (auto& entry : statements) sqlite3_finalize(entry.second);
            statements.clear();
        }
    };

    sqlite_statement_t(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    sqlite_statement_t(sqlite3* db, cache_t* cache, const char* sql) : db_(db), cached_(true) {
        auto found = cache->statements.find(sql);
        if (found != cache->statements.end()) {
            stmt_ = found->second;
        } else if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK) {
            cache->statements.emplace(sql, stmt_);
        } else {
            stmt_ = nullptr;
            cached_ = false;
        }
    }
    ~sqlite_statement_t() {
        if (cached_)
            reset();
        else
            sqlite3_finalize(stmt_);
    }
    sqlite_statement_t(sqlite_statement_t const&) = delete;
    sqlite_statement_t& operator=(sqlite_statement_t const&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite_statement_t& bind(int index, QString const& text) {
        const QByteArray utf8 = text.toUtf8();
        if (stmt_) sqlite3_bind_text(stmt_, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
        return *this;
    }
    sqlite_statement_t& bind(int index, qint64 value) {
        if (stmt_) sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    // A null QByteArray binds NULL; an empty one, an empty blob.
    sqlite_statement_t& blob(int index, QByteArray const& bytes) {
        if (!stmt_) return *this;
        if (bytes.isNull())
            sqlite3_bind_null(stmt_, index);
        else
            sqlite3_bind_blob64(stmt_, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // A time in milliseconds; 0 binds NULL (a time that is not set).
    sqlite_statement_t& time(int index, qint64 ms) {
        if (stmt_) {
            if (ms == 0)
                sqlite3_bind_null(stmt_, index);
            else
                sqlite3_bind_int64(stmt_, index, ms);
        }
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    // Runs to completion; on failure *err holds SQLite's message.
    bool run(QString* err) {
        if (run()) return true;
        *err = error();
        return false;
    }
    // Back to before the first step, without bindings: to run it again.
    void reset() {
        if (!stmt_) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    QString text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return QString::fromUtf8(p, sqlite3_column_bytes(stmt_, column));
    }
    // A blob column; a null QByteArray for NULL.
    QByteArray bytes(int column) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return p ? QByteArray(p, sqlite3_column_bytes(stmt_, column)) : QByteArray();
    }
    qint64 integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(db_)); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool cached_ = false;
};

#pragma once
// Private: one prepared SQLite statement, finalised when it goes out of
// scope. Binding to a statement that failed to prepare does nothing and its
// step() reports SQLITE_ERROR, so a caller checks once, at step() or run().
// Used by every SQLite file of ours (the database, the OAuth store).

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

class sqlite_statement_t {
public:
    sqlite_statement_t(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~sqlite_statement_t() { sqlite3_finalize(stmt_); }
    sqlite_statement_t(sqlite_statement_t const&) = delete;
    sqlite_statement_t& operator=(sqlite_statement_t const&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite_statement_t& bind(int index, QString const& text) {
        const QByteArray utf8 = text.toUtf8();
        if (stmt_)
            sqlite3_bind_text(stmt_, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
        return *this;
    }
    sqlite_statement_t& bind(int index, qint64 value) {
        if (stmt_)
            sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    // Runs to completion; on failure *err holds SQLite's message.
    bool run(QString* err) {
        if (run())
            return true;
        *err = error();
        return false;
    }
    QString text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return QString::fromUtf8(p, sqlite3_column_bytes(stmt_, column));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(db_)); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

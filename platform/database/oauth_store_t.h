#pragma once
// The OAuth 2.0 tokens of a home database file, for a token source that
// refreshes them on any thread of any process.
//
// It has its own connection to the file (opened on first use, never
// creating it; a file that is not ours or of another schema is refused) and
// only ever runs short transactions: reading happens from the file itself,
// not from what a database_t read before. The refresh lease lets one
// refresh run at a time across every process of the file: take it in a
// short write transaction, make the HTTP request outside any transaction,
// read the settings again, then store the tokens (which gives the lease
// back).
//
// Token writes are not signalled as settings changes (a database_t of the
// file reads them silently); a login or logout through database_t is.
// Threads: one object may be used from any thread, one call at a time
// (calls serialise on an internal lock). Nothing is logged: the values are
// secrets.

#include "database_export.h"
#include "ps_oauth_notify_t.h"

#include <QString>

#include <memory>

namespace database {

class LIBSMTP_DATABASE_EXPORT oauth_store_t {
public:
    explicit oauth_store_t(QString const& path);
    ~oauth_store_t();
    oauth_store_t(oauth_store_t const&) = delete;
    oauth_store_t& operator=(oauth_store_t const&) = delete;

    // The stored login and tokens, read from the file now (all empty when
    // there is no login). False, with the reason in *error, when the file
    // cannot be read.
    bool read(persistent::objects::ps_oauth_notify_t* out, QString* error);

    enum lease_t {
        LeaseTaken,   // holder has it until now + durationMs
        LeaseBusy,    // another holder has it, unexpired: wait and try again
        LeaseFailed,  // the file cannot be written (*error says why)
    };
    // Takes the refresh lease for holder (any text unique to the caller),
    // unless another holder has one that has not expired; taking it again
    // while holding it extends it. The lease's end is wall-clock time, so
    // it is bounded when read: a lease that ends more than its span ahead
    // of now was taken under a clock that has since gone back, and is free
    // now. When the holder text is one holderText() made, a lease whose
    // holder is gone (dead, a zombie, its pid reused, another boot: see
    // process_liveness_t) is free too, and the span is the holder's own;
    // otherwise the span is durationMs.
    lease_t takeLease(QString const& holder, qint64 durationMs, QString* error);
    // A holder text naming this process, the span its leases last and a
    // text unique to the caller (no blanks).
    static QString holderText(qint64 spanMs, QString const& unique);
    // Gives the lease back if holder has it.
    void releaseLease(QString const& holder);

    enum store_t {
        Stored,        // committed
        LoginChanged,  // the stored refresh token is no longer the one used (a new login, or
                       // another refresh stored first): nothing written
        StoreFailed,   // the file cannot be written (*error says why)
    };
    // Stores a refreshed access token with its expiry and, when the server
    // rotated it, the new refresh token, in one transaction, if the stored
    // refresh token is still refreshTokenUsed; gives holder's lease back.
    store_t storeTokens(QString const& holder, QString const& refreshTokenUsed, QString const& accessToken,
        qint64 accessExpires, QString const& newRefreshToken, QString* error);

    QString path() const;

private:
    struct impl_t;
    std::unique_ptr<impl_t> d;
};

}  // namespace database

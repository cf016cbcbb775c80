#pragma once
// XOAUTH2 bearer tokens from the OAuth 2.0 login stored in a home database
// file (see database_t::storeSMTP with a login, oauth_store_t).
//
// accessToken() gives the cached access token while it is valid for at
// least minimumValiditySeconds more; otherwise, or when forced because the
// SMTP server refused the token given before, it refreshes it: a form POST
// to the stored token endpoint (RFC 6749 section 6) with the CA rules of the
// SMTP client (the CA file given, or LIBSMTP_CA_FILE; host name checked; no
// proxy). A refresh token the server rotates is committed to the file
// before the new access token is handed out.
//
// Across processes (and several sources in one process) one refresh runs at
// a time: the source takes the file's refresh lease in a short write
// transaction, reads the login again (another process may have refreshed
// meanwhile: then its token is used), makes the request outside any
// transaction and stores the answer. A source that finds the lease taken
// waits for it (at most the lease's length) and then reads again.
//
// Failures (token_t::errorValue, smtp_client_t::SmtpError):
//   OAuthLoginRequired  no login stored, or the endpoint refused the refresh
//                       token or the client (invalid_grant, invalid_client,
//                       unauthorized_client): someone must log in again
//   TemporaryFailure    no answer (network, TLS, time-out), HTTP 5xx, 408 or
//                       429, the lease not given back in time, the file
//                       locked: trying again later may work
//   OAuthTokenFailed    an answer that is too large, not JSON, without a
//                       usable access token, or another refusal
//   CaFileMissing       https and the CA file is missing or unreadable
//   InternalError       the database file cannot be read
// Messages name the endpoint and the server's error code, never a token or
// the client secret. A refresh is logged at level 4, a failed one at level 3.
//
// Threads: any thread; calls serialise on the source.

#include "oauth_export.h"
#include "smtp_token_source_t.h"

#include <QString>

#include <memory>

class LIBSMTP_OAUTH_EXPORT oauth_token_source_t : public smtp_token_source_t {
public:
    static constexpr int minimumValiditySeconds = 60;
    static constexpr long defaultConnectTimeoutMs = 5000;
    static constexpr long defaultTotalTimeoutMs = 20000;

    // databasePath: the home database file (opened on first use, never
    // created); caFile: the CA file for an https token endpoint.
    oauth_token_source_t(QString const& databasePath, QString const& caFile);
    ~oauth_token_source_t() override;

    token_t accessToken(bool forceRefresh) override;
    // The stored login (endpoint, client, scope, refresh token), digested.
    QByteArray loginIdentity() override;

    // Refreshes now, whatever the cached expiry says (for hosts: "refresh
    // now"); *expires gets the new token's expiry (seconds since 1970 UTC).
    token_t refreshNow(qint64* expires = nullptr);

    // Limits of one token request in milliseconds (0 or less: the default);
    // a refresh lease lasts the total limit and five seconds more.
    void setTimeouts(long connectMs, long totalMs);

private:
    struct impl_t;
    std::unique_ptr<impl_t> d;
};

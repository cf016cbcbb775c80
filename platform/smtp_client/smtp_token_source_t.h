#pragma once
// Where XOAUTH2 takes its bearer token from, when the password is not the
// token itself (OAuth 2.0 with a refresh token, kept by the host).
//
// Threads: accessToken() is called on the thread that runs the transfer (a
// client's worker, or the caller of a blocking send or test()), possibly on
// several threads at once; implementations serialise themselves. It may
// block (a token refresh over HTTP) within the transfer's time limits.

#include "smtp_client_export.h"

#include <QByteArray>
#include <QString>

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_token_source_t {
public:
    struct token_t {
        bool ok = false;
        QString bearer;      // the access token; never logged, never in a message
        int errorValue = 0;  // smtp_client_t::SmtpError when !ok
        QString message;     // why not (no secret in it)
    };

    virtual ~smtp_token_source_t();

    // A token valid for at least a minute more. forceRefresh: the server has
    // just refused the token given before, so get a new one whatever its
    // expiry says.
    virtual token_t accessToken(bool forceRefresh) = 0;

    // Something that changes when the login the tokens come from changes (a
    // new login, a rotated refresh token), so that the outbox can tell new
    // settings from the ones that caused a hold; only ever hashed with a
    // salt, never kept or shown as it is. Default: empty (no login of its own).
    virtual QByteArray loginIdentity();
};

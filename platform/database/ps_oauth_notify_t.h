#pragma once

#include "database_export.h"

#include <QMetaType>
#include <QString>

namespace database {
namespace persistent {
namespace objects {

// The OAuth 2.0 login of the SMTP account (for XOAUTH2) and the tokens it
// gave, stored with the SMTP settings. A plain value.
//
// The client secret and the tokens are secrets: never logged, never shown
// unmasked, never in an error text. Tokens are visible ASCII
// (RFC 6749 Appendix A.12, A.17).
struct LIBSMTP_DATABASE_EXPORT ps_oauth_notify_t {
    QString provider;  // the preset the login used ("microsoft", "google", "custom"); informative
    QString tokenUrl;  // the token endpoint (RFC 6749 3.2); see isAllowedEndpoint()
    QString clientId;
    QString clientSecret;      // empty for a public client
    QString scope;             // space-separated, as requested at the login
    QString refreshToken;      // empty: not logged in
    QString accessToken;       // the cached bearer token; empty: none
    qint64 accessExpires = 0;  // when accessToken expires, seconds since 1970-01-01 UTC; 0: none

    bool isLoggedIn() const { return !refreshToken.isEmpty(); }
    // Equal except for the token values (what a login or logout changes;
    // a token refresh does not).
    bool sameLogin(ps_oauth_notify_t const& other) const;
    bool operator==(ps_oauth_notify_t const& other) const;
    bool operator!=(ps_oauth_notify_t const& other) const { return !(*this == other); }

    // Where tokens may be requested: an https URL, or an http URL whose host
    // is a loopback address or "localhost"; no user name or password in it,
    // no fragment.
    static bool isAllowedEndpoint(QString const& url);
    // A token as RFC 6749 allows it: one or more visible ASCII characters
    // (0x20..0x7e).
    static bool isValidToken(QString const& token);
};

}  // namespace objects
}  // namespace persistent
}  // namespace database

Q_DECLARE_METATYPE(database::persistent::objects::ps_oauth_notify_t)

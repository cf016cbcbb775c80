#pragma once
// The OAuth 2.0 device authorization grant (RFC 8628), for a panel without
// a browser: ask for a device code and a user code (section 3.1, 3.2), let
// the user enter the code on another device, poll the token endpoint at
// the interval given (3.4, 3.5) until the user has decided.
//
// Polling follows 3.5: authorization_pending waits the interval again,
// slow_down adds 5 s to it for this and every later poll, access_denied and
// expired_token end the login; no answer (network, time-out, 5xx) doubles
// the wait and goes on. The login also ends when the device code's
// lifetime is over.
//
// Endpoints must be https, or http to a loopback host; https uses the CA
// rules of the SMTP client (the CA file given or LIBSMTP_CA_FILE, host name
// checked, no proxy). No text made here holds the device code, a token or
// the client secret. Blocking; one login per object.

#include "oauth_export.h"
#include "ps_oauth_notify_t.h"

#include <QString>

#include <functional>
#include <memory>

class LIBSMTP_OAUTH_EXPORT oauth_device_login_t {
public:
    struct client_t {
        QString deviceUrl;  // device authorization endpoint
        QString tokenUrl;   // token endpoint
        QString clientId;
        QString clientSecret;  // empty for a public client
        QString scope;
    };

    // What to show the user (RFC 8628 3.2).
    struct authorization_t {
        QString userCode;
        QString verificationUri;
        QString verificationUriComplete;  // the URI with the code in it; empty when not given
        int expiresIn = 0;                // seconds the code stays valid
        int interval = 5;                 // seconds between polls
    };

    enum outcome_t {
        Granted,       // the user agreed; tokens received
        AccessDenied,  // the user refused (access_denied)
        Expired,       // the code expired before the user decided (expired_token, or its lifetime is over)
        Failed,        // the endpoint refused the client or gave an unusable answer
    };

    oauth_device_login_t(client_t const& client, QString const& caFile);
    ~oauth_device_login_t();

    // Limits of one request in milliseconds (defaults 5000 and 20000).
    void setTimeouts(long connectMs, long totalMs);

    // Requests the codes. False, with *message, when the endpoint refused
    // or gave no usable answer: a verification_uri (or
    // verification_uri_complete) that is neither https nor http to a
    // loopback host is not usable, nor printable codes and addresses.
    bool start(authorization_t* out, QString* message);

    // Polls until the user decided or the code expired; beforeWait (may be
    // empty) is called with the seconds about to be waited before each
    // poll. On Granted, *login holds the client's settings, the scope, the
    // refresh token, the access token and its expiry (provider left empty).
    // A grant without a refresh token is Failed: nothing could refresh it.
    outcome_t poll(database::persistent::objects::ps_oauth_notify_t* login, QString* message,
        std::function<void(int seconds)> const& beforeWait = {});

private:
    struct impl_t;
    std::unique_ptr<impl_t> d;
};

#pragma once
// The error values of a send, a test and an outbox attempt: what
// smtp_client_t::getErrorValue() returns, what smtpError() carries, and the
// int kept in outcomes, reports and the outbox file. A leaf: the units below
// the client use it without the client's header; smtp_client_t inherits it,
// so smtp_client_t::SmtpError and smtp_client_t::Timeout stay the names
// hosts write (and "smtp_client_t::SmtpError" the name a queued connection
// resolves).
//
// Values are stable (hosts store and compare them): new ones are appended,
// none is renumbered or reused.

#include "smtp_client_export.h"

#include <QString>
#include <qobjectdefs.h>

struct LIBSMTP_SMTP_CLIENT_EXPORT smtp_error_t {
    Q_GADGET
public:
    // 0 after a full success.
    enum SmtpError {
        NoError = 0,
        InvalidSettings = 1,     // unknown connection or authentication text, bad host, port or EHLO name; nothing sent
        InvalidAddress = 2,      // an address is not a valid addr-spec (the text names it); nothing sent
        MissingSender = 3,       // no sender address and the user name is not an address; nothing sent
        NoRecipients = 4,        // the message has neither TO nor blind-copy recipients; nothing sent
        NameLookupFailed = 5,    // the host name does not resolve
        ConnectFailed = 6,       // no address of the host accepted the connection
        TlsHandshakeFailed = 7,  // the TLS handshake failed (implicit TLS or after STARTTLS)
        CertificateRejected = 8,  // the server's certificate is not vouched for by the CA file, or names another host
        CaFileMissing = 9,        // TLS configured and the CA file is missing or unreadable; nothing sent
        StartTlsNotOffered = 10,  // STARTTLS configured and the server does not offer it or refuses it
        PlaintextPasswordRefused =
            11,              // a password over a connection without TLS to a host other than loopback; nothing sent
        NoAuthOffered = 12,  // credentials set and the server offers no AUTH at all
        AuthMechanismUnavailable = 13,  // the configured mechanism is not among those the server offers
        LoginDenied = 14,               // the server refused the credentials (e.g. 535)
        SomeRecipientsRejected =
            15,  // sent, but the server refused some recipients (named in the text); the call returns true
        AllRecipientsRejected = 16,  // the server refused every recipient; nothing sent
        TemporaryFailure = 17,       // a 4xx reply (greeting, EHLO, MAIL or DATA): retrying later may succeed
        PermanentFailure = 18,       // a 5xx reply (greeting, EHLO, MAIL or DATA)
        Timeout = 19,                // a connect, reply or total time limit ran out
        ConnectionDropped = 20,      // the server closed the connection without a final reply
        InternalError = 21,          // the transfer could not be set up (out of memory, library failure)
        OAuthLoginRequired = 22,     // the token endpoint refused the refresh token or the client (invalid_grant,
                                     // invalid_client): someone must log in again; nothing sent
        OAuthTokenFailed = 23,       // the token endpoint gave no usable token (not JSON, too large, no
                                     // access_token); nothing sent
    };
    Q_ENUM(SmtpError)

    // The value's name as written above ("Timeout"); a value this build does
    // not know (stored by a newer one) as "Error<value>".
    static QString name(int value);
};

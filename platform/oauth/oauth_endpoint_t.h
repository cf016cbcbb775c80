#pragma once
// Private: one form POST to an OAuth 2.0 endpoint (token or device
// authorization) through http_t, and what its answer means.
//
// The request carries secrets (a refresh token, a client secret, a device
// code); no text made here holds any of them: the server's own error
// description is bounded, made printable, and every secret given is masked
// in it.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

struct oauth_reply_t {
    enum kind_t {
        Answered,   // 2xx with a JSON object (body)
        Refused,    // an OAuth error answer (RFC 6749 5.2, RFC 8628 3.5): code in error
        Temporary,  // no answer (connect, TLS, time-out), 5xx, 408 or 429: trying later may work
        Unusable,   // too large, not a JSON object, or another status: a clear error
        CaMissing,  // https and the CA file is missing or unreadable: nothing was sent
    };
    kind_t kind = Unusable;
    QJsonObject body;
    QString error;    // the OAuth error code (Refused)
    QString message;  // what happened, for people; names the endpoint, never a secret
};

// The tokens of a successful token answer (RFC 6749 5.1).
struct oauth_tokens_t {
    QString accessToken;
    QString refreshToken;  // empty: none given (keep the one used)
    qint64 expiresIn = 0;  // seconds
};

class oauth_endpoint_t {
public:
    using fields_t = QList<QPair<QString, QString>>;

    // url: the endpoint; caFile as http_t::setCA; time limits in ms.
    oauth_endpoint_t(QString url, QString caFile, long connectMs, long totalMs);

    // Posts the fields; secrets are the values to mask in any text.
    oauth_reply_t post(fields_t const& fields, QStringList const& secrets) const;

    // Reads a token answer. False, with *message, when it has no usable
    // access token (missing, not a token, not of type Bearer) or a refresh
    // token that is not a token, or an expires_in that is not a number of
    // seconds from 1 s to one year. Without expires_in (or null) the token
    // is taken to live for an hour (RFC 6749 5.1 leaves the default to the
    // server; a refusal by the SMTP server forces a refresh anyway).
    bool tokens(QJsonObject const& body, oauth_tokens_t* out, QString* message) const;

    // A number of seconds from outside: a JSON number or a number in a
    // string, from lowest to highest (a fraction is cut). False, *out
    // untouched, for anything else, however large.
    static bool seconds(QJsonValue const& value, qint64 lowest, qint64 highest, qint64* out);

    // The endpoint as texts name it: scheme, host, port and path.
    QString where() const;

private:
    QString url_;
    QString caFile_;
    long connectMs_;
    long totalMs_;
};

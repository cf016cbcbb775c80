#pragma once
// The outcome of one HTTP exchange of http_t, held by value.
//
// getError() is 0 exactly when the exchange completed with a 2xx status and
// an answer within the size limit; any other outcome is non-zero and
// getErrorText() says what happened (curl's message, the status line, the
// limit exceeded). getData() holds the answer's body as JSON only on
// success (or, when the request kept it, after a status outside 2xx), and
// only when the body is one JSON text (object, array or scalar) that
// json_prescan_t lets through; otherwise it is Undefined.

#include "http_export.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

class LIBSMTP_HTTP_EXPORT httpresponse_t {
public:
    enum error_t : int {
        NoError = 0,
        TransportError = 1,  // connect, time-out, reset, bad URL, refused protocol
        StatusError = 2,     // the server answered with a status outside 200..299
        TooLarge = 3,        // the answer exceeded the size limit
        UsageError = 4,      // the request could not be made (e.g. Undefined body)
        CaFileMissing = 5,   // https, and the CA file is missing or unreadable: nothing was sent
    };

    httpresponse_t();
    // keepBody: also keep the body of an error (a StatusError whose body the
    // protocol defines, such as an OAuth 2.0 error answer).
    httpresponse_t(error_t error, long status, QString errorText, QByteArray body, bool keepBody = false);

    int getError() const;
    QJsonValue getData() const;
    long getStatus() const;        // HTTP status, 0 when none was received
    QString getErrorText() const;  // empty on success
    QByteArray getBody() const;    // raw body; empty unless getError() is 0 or the body was kept

private:
    error_t error_;
    long status_;
    QString errorText_;
    QByteArray body_;
    QJsonValue data_;
};

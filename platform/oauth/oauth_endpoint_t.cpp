/*
 * Sends one form POST to an OAuth endpoint and sorts the outcome into a kind, so that callers
 * decide from that and not from HTTP details. post() checks the address, makes the request through
 * http_t and judges transport errors first, then the status, then the JSON body. An Answered body
 * goes on to tokens(), which checks its fields before filling the result. The server's error code
 * and description reach a message only after isErrorCode() or masked().
 */
#include "oauth_endpoint_t.h"

#include "http_t.h"
#include "smtp_runtime_t.h"
#include "ps_oauth_notify_t.h"

#include <QJsonValue>
#include <QUrl>

#include <utility>

using database::persistent::objects::ps_oauth_notify_t;

namespace {

constexpr int kMaxDescription = 200;
// Token and device answers are a few hundred bytes; more is refused unread.
constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
constexpr qint64 kDefaultLifetime = 3600;
constexpr qint64 kMaxLifetime = 365LL * 24 * 3600;

// An error code as RFC 6749 5.2 allows it: %x20-21 / %x23-5B / %x5D-7E.
bool isErrorCode(QString const& code) {
    // The code goes into messages unmasked, so its length and characters are bounded here. A
    // missing error field arrives as an empty text and is refused.
    if (code.isEmpty() || code.size() > 100) return false;
    for (QChar c : code) {
        ushort const u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == 0x22 || u == 0x5c) return false;
    }
    return true;
}

// The server's text, bounded, printable, with every secret masked.
QString masked(QString text, QStringList const& secrets) {
    // Whole secrets are replaced before the cut below, since a secret split by it would no longer
    // match. An empty one would match at every position.
    for (QString const& s : secrets)
        if (!s.isEmpty()) text.replace(s, QStringLiteral("********"));
    text = text.left(kMaxDescription);
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
    // A secret cut at the bound must not show its beginning either.
    for (QString const& s : secrets)
        for (int n = qMin(s.size(), text.size()); n >= 4; --n)
            if (text.endsWith(s.left(n))) {
                // Longest beginning first: with the secret "abcdefgh" and a text ending in
                // "abcdef", n = 6 matches and those six characters go. tokens() needs this, as it
                // cuts a text to 40 characters before masking it. One pass can leave 200 - 4 + 8 =
                // 204 characters.
                text.chop(n);
                text += QStringLiteral("********");
                break;
            }
    return text;
}

}  // namespace

// The upper test allows for the fraction that is cut: with highest 3600, 3600.9 gives 3600 and
// 3601 is refused. With lowest 1, 0.9 is refused and not rounded up. A NaN fails the comparisons
// and is refused too.
bool oauth_endpoint_t::seconds(QJsonValue const& value, qint64 lowest, qint64 highest, qint64* out) {
    double number = 0;
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok) return false;
    } else {
        return false;
    }
    // Compared as a double first: a huge value has no integer to convert to.
    if (!(number >= double(lowest) && number < double(highest) + 1)) return false;
    *out = qBound(lowest, qint64(number), highest);
    return true;
}

oauth_endpoint_t::oauth_endpoint_t(QString url, QString caFile, long connectMs, long totalMs)
    : url_(std::move(url)), caFile_(std::move(caFile)), connectMs_(connectMs), totalMs_(totalMs) {}

// User info, query and fragment are dropped because they can carry credentials, and this text goes
// into messages and the log.
QString oauth_endpoint_t::where() const {
    return QUrl(url_).toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

oauth_reply_t oauth_endpoint_t::post(fields_t const& fields, QStringList const& secrets) const {
    oauth_reply_t r;
    // r.kind is Unusable from the start, so the returns that set only a message report Unusable.
    // Nothing has been sent at this point.
    if (!ps_oauth_notify_t::isAllowedEndpoint(url_)) {
        r.message = QStringLiteral("%1 is neither https nor http to a loopback host").arg(where());
        return r;
    }
    http_t http(url_, false);
    http.setTimeouts(connectMs_, totalMs_);
    http.setCA(caFile_);
    http.setCAOverride(smtp_runtime_t::instance().environment().caFile);  // LIBSMTP_CA_FILE, read once
    // An OAuth refusal carries its error code in the body of a 4xx answer; without that body it
    // could not be told from another bad status.
    http.setKeepErrorBody(true);
    http.setMaxBodyBytes(kMaxAnswerBytes);
    httpresponse_t const answer = http.postForm(QString(), fields);
    QString const at = where();
    switch (answer.getError()) {
    case httpresponse_t::NoError:
    case httpresponse_t::StatusError: break;
    case httpresponse_t::CaFileMissing:
        r.kind = oauth_reply_t::CaMissing;
        r.message = QStringLiteral("%1: %2").arg(at, answer.getErrorText());
        return r;
    case httpresponse_t::TooLarge:
        r.message = QStringLiteral("%1 answered with more than the limit: %2").arg(at, answer.getErrorText());
        return r;
    case httpresponse_t::TransportError:
        r.kind = oauth_reply_t::Temporary;
        r.message = QStringLiteral("%1 gave no answer: %2").arg(at, answer.getErrorText());
        return r;
    default: r.message = QStringLiteral("%1: %2").arg(at, answer.getErrorText()); return r;
    }
    long const status = answer.getStatus();
    QJsonObject const body = answer.getData().toObject();
    QString const code = body.value(QStringLiteral("error")).toString();
    if (status >= 200 && status <= 299) {
        if (!answer.getData().isObject()) {
            r.message = QStringLiteral("%1 answered HTTP %2 with no JSON object").arg(at).arg(status);
            return r;
        }
        r.kind = oauth_reply_t::Answered;
        r.body = body;
        return r;
    }
    // Tested before the error codes below: a 429 with a valid error field has to count as
    // Temporary, not as a final refusal.
    if (status >= 500 || status == 408 || status == 429) {
        r.kind = oauth_reply_t::Temporary;
        r.message = QStringLiteral("%1 answered HTTP %2").arg(at).arg(status);
        if (isErrorCode(code)) r.message += QStringLiteral(" (%1)").arg(code);
        return r;
    }
    if (status >= 400 && isErrorCode(code)) {
        r.kind = oauth_reply_t::Refused;
        r.error = code;
        r.body = body;
        r.message = QStringLiteral("%1 refused: HTTP %2 %3").arg(at).arg(status).arg(code);
        QString const description = body.value(QStringLiteral("error_description")).toString();
        if (!description.isEmpty()) r.message += QStringLiteral(" (%1)").arg(masked(description, secrets));
        return r;
    }
    r.message = QStringLiteral("%1 answered HTTP %2 without an OAuth error").arg(at).arg(status);
    return r;
}

// *out is written after the last check has passed, so on false it keeps what it held.
bool oauth_endpoint_t::tokens(QJsonObject const& body, oauth_tokens_t* out, QString* message) const {
    QString const at = where();
    QString const access = body.value(QStringLiteral("access_token")).toString();
    if (!ps_oauth_notify_t::isValidToken(access)) {
        *message = QStringLiteral("%1 answered without a usable access_token").arg(at);
        return false;
    }
    // A missing token_type is let through, but null is not: its toString() is empty and does not
    // equal bearer.
    QJsonValue const type = body.value(QStringLiteral("token_type"));
    if (!type.isUndefined() && type.toString().compare(QLatin1String("bearer"), Qt::CaseInsensitive) != 0) {
        *message =
            QStringLiteral("%1 answered a token of type \"%2\", not Bearer").arg(at, masked(type.toString(), {access}));
        return false;
    }
    QJsonValue const refresh = body.value(QStringLiteral("refresh_token"));
    if (!refresh.isUndefined() && !ps_oauth_notify_t::isValidToken(refresh.toString())) {
        *message = QStringLiteral("%1 answered a refresh_token that is not a token").arg(at);
        return false;
    }
    // A number, or a number in a string as some servers send it.
    QJsonValue const expires = body.value(QStringLiteral("expires_in"));
    qint64 lifetime = kDefaultLifetime;
    // Missing or null skips the check and keeps the hour set above; a value out of range, such as
    // 0, refuses the whole answer.
    if (!expires.isUndefined() && !expires.isNull() && !seconds(expires, 1, kMaxLifetime, &lifetime)) {
        QString const shown = expires.isDouble()   ? QString::number(expires.toDouble())
                              : expires.isString() ? masked(expires.toString().left(40), {access})
                                                   : QStringLiteral("not a number");
        *message = QStringLiteral("%1 answered an expires_in of %2, not 1 s to one year").arg(at, shown);
        return false;
    }
    out->accessToken = access;
    out->refreshToken = refresh.toString();
    out->expiresIn = lifetime;
    return true;
}

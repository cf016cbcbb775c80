#pragma once
// A small HTTP client bound to one base URL, on libcurl.
//
// Requests are synchronous: get() and put() return when the exchange is
// over (or failed), on the calling thread, without running an event loop.
// Asynchronous operation is not offered: with isAsync set, requests are
// refused (UsageError) rather than silently blocking.
//
// Every request uses a fresh curl handle, so one http_t may be used from
// one thread at a time and different http_t objects from any threads.
//
// Limits: connect time-out (default 3000 ms) and total time-out (default
// 5000 ms; covers a server that trickles its answer), answers larger than
// maxBodyBytes (default 16 MiB) fail with TooLarge, only http and https
// URLs, no redirects followed, no proxy (none is taken from the
// environment). Any transport failure or status outside 200..299 is an
// error and its body is dropped (unless setKeepErrorBody).
//
// https: the server's certificate is checked, host name included, against
// the CA file (the override, when set, replaces the file given to setCA;
// with neither, libcurl's own store). This library reads no environment: a
// host that honours LIBSMTP_CA_FILE reads it once and passes it as the
// override (the SMTP client's runtime does, for its token endpoints). A CA file
// that is missing or unreadable fails the request (CaFileMissing) before
// anything is sent, never a reason to skip the check.

#include "http_export.h"
#include "httpresponse_t.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class LIBSMTP_HTTP_EXPORT http_t : public QObject {
    Q_OBJECT
public:
    static constexpr long defaultConnectTimeoutMs = 3000;
    static constexpr long defaultTotalTimeoutMs = 5000;
    static constexpr qint64 defaultMaxBodyBytes = 16LL * 1024 * 1024;

    // The base URL is used as given; a request goes to baseUrl + path, so a
    // base URL that ends in "/" takes paths that begin without one.
    http_t(QString const& baseUrl, bool isAsync, QObject* parent = nullptr);
    ~http_t() override;

    void setIsAsync(bool isAsync);
    bool isAsync() const;
    QString baseUrl() const;

    // Values of 0 or less restore the defaults.
    void setTimeouts(long connectMs, long totalMs);
    void setMaxBodyBytes(qint64 bytes);
    // The CA file for https (see above); empty: libcurl's own store.
    void setCA(QString const& path);
    // A CA file that replaces the one given to setCA; empty (the default):
    // none.
    void setCAOverride(QString const& path);
    // Extra request headers, "Name: value" each, sent with every later request.
    void setHeaders(QList<QByteArray> const& headers);
    // Keep the body of an answer whose status is outside 200..299 (getBody(),
    // getData()), for protocols that put their error there (OAuth 2.0,
    // RFC 6749 section 5.2). Off by default.
    void setKeepErrorBody(bool keep);

    httpresponse_t get(QString const& path);
    // The body is sent as JSON text (Content-Type: application/json); a
    // bare string, number, boolean or null is sent as that JSON scalar
    // (a string "ab" goes on the wire as "ab" with its quotes, escaped per
    // RFC 8259 §7). An Undefined body is refused (UsageError).
    httpresponse_t put(QString const& path, QJsonValue const& body);
    // A POST of the fields as an application/x-www-form-urlencoded body
    // (RFC 6749 Appendix B): names and values in UTF-8, percent-encoded, in
    // the order given.
    httpresponse_t postForm(QString const& path, QList<QPair<QString, QString>> const& fields);

    // The JSON text put() sends for a body; empty for Undefined.
    static QByteArray encodeJson(QJsonValue const& value);
    // The body postForm() sends.
    static QByteArray encodeForm(QList<QPair<QString, QString>> const& fields);

private:
    httpresponse_t perform(
        QByteArray const& method, QString const& path, QByteArray const* body, QByteArray const& contentType);

    QString baseUrl_;
    bool isAsync_;
    long connectTimeoutMs_ = defaultConnectTimeoutMs;
    long totalTimeoutMs_ = defaultTotalTimeoutMs;
    qint64 maxBodyBytes_ = defaultMaxBodyBytes;
    QString caFile_;
    QString caOverride_;
    QList<QByteArray> headers_;
    bool keepErrorBody_ = false;
};

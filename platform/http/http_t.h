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
// URLs, no redirects followed. Any transport failure or status outside
// 200..299 is an error and its body is dropped.

#include "http_export.h"
#include "httpresponse_t.h"

#include <QJsonValue>
#include <QObject>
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

    httpresponse_t get(QString const& path);
    // The body is sent as JSON text (Content-Type: application/json); a
    // bare string, number, boolean or null is sent as that JSON scalar
    // (a string "ab" goes on the wire as "ab" with its quotes, escaped per
    // RFC 8259 §7). An Undefined body is refused (UsageError).
    httpresponse_t put(QString const& path, QJsonValue const& body);

    // The JSON text put() sends for a body; empty for Undefined.
    static QByteArray encodeJson(QJsonValue const& value);

private:
    httpresponse_t perform(QByteArray const& method, QString const& path, QByteArray const* body);

    QString baseUrl_;
    bool isAsync_;
    long connectTimeoutMs_ = defaultConnectTimeoutMs;
    long totalTimeoutMs_ = defaultTotalTimeoutMs;
    qint64 maxBodyBytes_ = defaultMaxBodyBytes;
};

/*
 * Runs one blocking HTTP exchange per call through libcurl and returns the outcome as an
 * httpresponse_t. The request methods only pick the method, body text and content type; perform()
 * refuses what cannot be sent, sets up a fresh handle, transfers, then sorts the result. The
 * setters only store values, which perform() reads anew, so a change takes effect from the next
 * request.
 */
#include "http_t.h"

#include "curl_global_t.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>

namespace {

struct sink_t {
    QByteArray body;
    qint64 limit = 0;
    bool tooLarge = false;
};

// curl may call this many times per answer, once for each piece. The size is checked before
// appending, so the body never grows past the limit: with a limit of 10 and 8 bytes held, 2 more
// are taken but 3 are refused.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<sink_t*>(user);
    size_t const n = size * count;
    if (sink->body.size() + static_cast<qint64>(n) > sink->limit) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, static_cast<int>(n));
    return n;
}

struct curlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct slistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

http_t::http_t(QString const& baseUrl, bool isAsync, QObject* parent)
    : QObject(parent), baseUrl_(baseUrl), isAsync_(isAsync) {
    curl_global_t::start();
}

http_t::~http_t() = default;

void http_t::setIsAsync(bool isAsync) { isAsync_ = isAsync; }
bool http_t::isAsync() const { return isAsync_; }
QString http_t::baseUrl() const { return baseUrl_; }

void http_t::setTimeouts(long connectMs, long totalMs) {
    // Each value falls back on its own: (0, 8000) gives 3000 ms to connect and 8000 ms in total.
    connectTimeoutMs_ = connectMs > 0 ? connectMs : defaultConnectTimeoutMs;
    totalTimeoutMs_ = totalMs > 0 ? totalMs : defaultTotalTimeoutMs;
}

void http_t::setMaxBodyBytes(qint64 bytes) { maxBodyBytes_ = bytes > 0 ? bytes : defaultMaxBodyBytes; }
void http_t::setCA(QString const& path) { caFile_ = path; }

void http_t::setCAOverride(QString const& path) { caOverride_ = path; }
void http_t::setHeaders(QList<QByteArray> const& headers) { headers_ = headers; }
void http_t::setKeepErrorBody(bool keep) { keepErrorBody_ = keep; }

httpresponse_t http_t::get(QString const& path) { return perform(QByteArrayLiteral("GET"), path, nullptr, {}); }

httpresponse_t http_t::put(QString const& path, QJsonValue const& body) {
    // Stopped here because encodeJson() gives empty text for Undefined, which would go out as an
    // empty PUT.
    if (body.isUndefined())
        return httpresponse_t(httpresponse_t::UsageError, 0, QStringLiteral("PUT body is undefined"), {});
    QByteArray const text = encodeJson(body);
    return perform(QByteArrayLiteral("PUT"), path, &text, QByteArrayLiteral("application/json"));
}

httpresponse_t http_t::postForm(QString const& path, QList<QPair<QString, QString>> const& fields) {
    QByteArray const text = encodeForm(fields);
    return perform(QByteArrayLiteral("POST"), path, &text, QByteArrayLiteral("application/x-www-form-urlencoded"));
}

QByteArray http_t::encodeForm(QList<QPair<QString, QString>> const& fields) {
    QByteArray out;
    for (auto const& f : fields) {
        if (!out.isEmpty()) out += '&';
        // Escaping both parts keeps "&" and "=" inside a value apart from the separators: ("a b",
        // "1&2") gives a%20b=1%262, with a blank as %20, not "+".
        out += QUrl::toPercentEncoding(f.first) + '=' + QUrl::toPercentEncoding(f.second);
    }
    return out;
}

QByteArray http_t::encodeJson(QJsonValue const& value) {
    switch (value.type()) {
    case QJsonValue::Object: return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    case QJsonValue::Array: return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    case QJsonValue::Undefined: return {};
    default: {
        // A document cannot hold a scalar: write it as the only element of a
        // compact array and strip the brackets, which keeps Qt's escaping.
        QByteArray const wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // The string ab is wrapped as ["ab"], 6 bytes, and the middle 4 bytes are "ab" with its
        // quotes.
        return wrapped.mid(1, wrapped.size() - 2);
    }
    }
}

httpresponse_t http_t::perform(
    QByteArray const& method, QString const& path, QByteArray const* body, QByteArray const& contentType) {
    if (isAsync_)
        return httpresponse_t(
            httpresponse_t::UsageError, 0, QStringLiteral("asynchronous requests are not supported"), {});

    std::unique_ptr<CURL, curlDeleter> handle(curl_easy_init());
    if (!handle) return httpresponse_t(httpresponse_t::TransportError, 0, QStringLiteral("curl_easy_init failed"), {});
    CURL* h = handle.get();

    QByteArray const url = (baseUrl_ + path).toUtf8();
    QString caFile = caOverride_;
    if (caFile.isEmpty()) caFile = caFile_;
    // Lower-casing a copy catches "HTTPS:" as well. Opening the file here gives a clear
    // CaFileMissing before any connection; an empty file counts as missing.
    if (url.toLower().startsWith("https:") && !caFile.isEmpty()) {
        QFile f(caFile);
        if (!f.open(QIODevice::ReadOnly) || f.size() == 0)
            return httpresponse_t(httpresponse_t::CaFileMissing, 0,
                QStringLiteral("CA file \"%1\" is missing or unreadable; certificates cannot be verified").arg(caFile),
                {});
    }
    QByteArray const ca = caFile.toLocal8Bit();
    sink_t sink;
    sink.limit = maxBodyBytes_;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, slistDeleter> headers;
    auto addHeader = [&headers](const char* line) {
        // Append returns the list's head, the same pointer once the list has one, so ownership is
        // released before reset(); otherwise reset() would free the list still in use. On failure
        // it returns null and the old list stays owned, without that line.
        curl_slist* l = curl_slist_append(headers.get(), line);
        if (l) {
            headers.release();
            headers.reset(l);
        }
    };
    addHeader("Accept: application/json");
    for (QByteArray const& line : headers_) addHeader(line.constData());

    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Never a proxy from the environment (http_proxy, ALL_PROXY and the
    // like): the configuration server is local, and a proxy would see every
    // answer.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.constData());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // only the CA file vouches
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs_);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalTimeoutMs_);
    // Lets curl stop early when the server announces the size; writeBody covers answers of
    // unannounced size.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes_));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (body) {
        addHeader(("Content-Type: " + contentType).constData());
        // An empty value removes the header, so curl does not wait for a "100 Continue" before
        // sending a larger body.
        addHeader("Expect:");
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.constData());
        // Must precede COPYPOSTFIELDS, which copies this many bytes; without it curl would measure
        // the body up to its first zero byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body->constData());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    // Set after the last addHeader(): curl keeps the pointer and does not copy the list, so
    // headers must also outlive the transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode const rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    // Tested before the general failure, since the abort by writeBody comes back as
    // CURLE_WRITE_ERROR and would be reported as a TransportError.
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return httpresponse_t(
            httpresponse_t::TooLarge, status, QStringLiteral("answer larger than %1 bytes").arg(maxBodyBytes_), {});
    if (rc != CURLE_OK) {
        QString text = QString::fromUtf8(errorBuffer);
        if (text.isEmpty()) text = QString::fromUtf8(curl_easy_strerror(rc));
        // The status can be non-zero here, for example 200 when the time-out strikes in the middle
        // of the body.
        return httpresponse_t(
            httpresponse_t::TransportError, status, QStringLiteral("%1 (curl %2)").arg(text).arg(int(rc)), {});
    }
    // A redirect ends here as well, as it is not followed: 302 gives StatusError.
    if (status < 200 || status > 299)
        return httpresponse_t(httpresponse_t::StatusError, status, QStringLiteral("HTTP status %1").arg(status),
            keepErrorBody_ ? std::move(sink.body) : QByteArray(), keepErrorBody_);
    return httpresponse_t(httpresponse_t::NoError, status, QString(), std::move(sink.body));
}

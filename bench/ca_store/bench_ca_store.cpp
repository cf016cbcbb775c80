// The cost of trusting a CA bundle, per message: one STARTTLS + AUTH PLAIN
// + one recipient message to the loopback receiver (tests/smtp_server.py),
// on a fresh libcurl handle each time unless said otherwise, the same bytes
// in every mode, all modes in one run. The CA file is the system bundle
// with the test CA appended (so it verifies the receiver); "one CA" is the
// test CA alone, the floor.
//
//   cainfo bundle      CURLOPT_CAINFO = the bundle: libcurl parses it for
//                      every transfer (the client before ca_store_t)
//   cainfo one CA      CURLOPT_CAINFO = the test CA alone
//   ca_store_t         the bundle parsed once; its certificates added to each
//                      transfer's own store from CURLOPT_SSL_CTX_FUNCTION
//                      (what the client does)
//   shared X509_STORE  the bundle parsed once into one store that every
//                      transfer's context takes (SSL_CTX_set1_cert_store)
//   CA cache, fresh    CURLOPT_CA_CACHE_TIMEOUT 3600 on fresh handles
//   CA cache, reused   the same with one handle reused for every message
//   smtp_client_t      the client end to end with the bundle as its CA file
//
// Run: build/bench/ca_store/bench_ca_store [messages per mode, default 40]
#include "ca_store_t.h"
#include "loopback_smtp_t.h"
#include "smtp_client_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const kUser = "bench@example.org";
const char* const kPassword = "bench-Pa55";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct upload_t {
    QByteArray data;
    qint64 offset = 0;
};

size_t onRead(char* buffer, size_t size, size_t count, void* self) {
    auto* u = static_cast<upload_t*>(self);
    qint64 const n = qMin<qint64>(u->data.size() - u->offset, qint64(size * count));
    std::memcpy(buffer, u->data.constData() + u->offset, size_t(n));
    u->offset += n;
    return size_t(n);
}

X509_STORE* sharedStore = nullptr;
CURLcode attachShared(CURL*, void* ctx, void*) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), sharedStore);
    return CURLE_OK;
}

enum class trust_t { cainfo, store, shared, cacheFresh, cacheReused };

// One message; false (and the reason on stderr) when it did not go.
bool sendOne(CURL* c, int port, trust_t mode, QByteArray const& caFile, ca_store_t const* store) {
    QByteArray const url = "smtp://127.0.0.1:" + QByteArray::number(port) + "/bench.example.org";
    curl_slist* rcpt = curl_slist_append(nullptr, "<to@example.org>");
    upload_t up;
    up.data = "From: bench@example.org\r\nTo: to@example.org\r\nSubject: CA bench\r\n\r\nbody\r\n";
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    switch (mode) {
    case trust_t::cainfo:
    case trust_t::cacheFresh:
    case trust_t::cacheReused:
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, mode == trust_t::cainfo ? 0L : 3600L);
        break;
    case trust_t::store:
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &ca_store_t::sslContextFunction);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store);
        break;
    case trust_t::shared:
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &attachShared);
        break;
    }
    curl_easy_setopt(c, CURLOPT_USERNAME, kUser);
    curl_easy_setopt(c, CURLOPT_PASSWORD, kPassword);
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<bench@example.org>");
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(up.data.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    CURLcode const rc = curl_easy_perform(c);
    curl_slist_free_all(rcpt);
    if (rc != CURLE_OK) std::fprintf(stderr, "send failed: %s\n", err);
    return rc == CURLE_OK;
}

double runMode(int port, trust_t mode, QByteArray const& caFile, ca_store_t const* store, int n) {
    std::vector<double> ms;
    CURL* reused = mode == trust_t::cacheReused ? curl_easy_init() : nullptr;
    QElapsedTimer t;
    for (int i = 0; i < n; ++i) {
        t.start();
        CURL* c = reused ? reused : curl_easy_init();
        bool const ok = sendOne(c, port, mode, caFile, store);
        if (!reused) curl_easy_cleanup(c);
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (!ok) return -1;
    }
    if (reused) curl_easy_cleanup(reused);
    return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int const n = argc > 1 ? std::max(3, atoi(argv[1])) : 40;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    loopback_smtp_t server;
    QTemporaryDir work;
    QString const certs = work.path() + QStringLiteral("/certs");
    if (!server.start({QStringLiteral("--tls"), QStringLiteral("starttls"), QStringLiteral("--cert-dir"), certs,
            QStringLiteral("--user"), QString::fromLatin1(kUser), QStringLiteral("--password"),
            QString::fromLatin1(kPassword)})) {
        std::fprintf(stderr, "the loopback receiver did not start\n");
        return 1;
    }
    QByteArray const oneCa = QFile::encodeName(certs + QStringLiteral("/ca.pem"));
    QString const bundle = work.path() + QStringLiteral("/bundle.pem");
    {
        QFile system(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")), test(certs + QStringLiteral("/ca.pem")),
            out(bundle);
        if (!system.open(QIODevice::ReadOnly) || !test.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "needs /etc/ssl/certs/ca-certificates.crt (ca-certificates)\n");
            return 1;
        }
        out.write(system.readAll() + "\n" + test.readAll());
    }
    QByteArray const bundleFile = QFile::encodeName(bundle);
    QString error;
    auto const store = ca_store_t::forFile(bundle, &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    sharedStore = X509_STORE_new();
    X509_STORE_load_file(sharedStore, bundleFile.constData());

    std::printf("one STARTTLS + AUTH PLAIN message, %s, CA bundle of %d certificates, median of %d (ms):\n",
        curl_version(), store->count(), n);
    double const base = runMode(server.port(), trust_t::cainfo, bundleFile, nullptr, n);
    struct row_t {
        const char* name;
        double ms;
    };
    std::vector<row_t> rows{
        {"cainfo bundle", base},
        {"cainfo one CA", runMode(server.port(), trust_t::cainfo, oneCa, nullptr, n)},
        {"ca_store_t", runMode(server.port(), trust_t::store, {}, store.get(), n)},
        {"shared X509_STORE", runMode(server.port(), trust_t::shared, {}, nullptr, n)},
        {"CA cache, fresh", runMode(server.port(), trust_t::cacheFresh, bundleFile, nullptr, n)},
        {"CA cache, reused", runMode(server.port(), trust_t::cacheReused, bundleFile, nullptr, n)},
    };
    {
        smtp_client_t c(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("STARTTLS"),
            QStringLiteral("bench.example.org"));
        c.setCA(bundle);
        c.setUser(QString::fromLatin1(kUser));
        c.setPassword(QString::fromLatin1(kPassword));
        c.setAuthMethod(QStringLiteral("PLAIN"));
        email_message_t m;
        m.setSubject(QStringLiteral("CA bench"));
        m.setSender(email_address_t(QString::fromLatin1(kUser), {}));
        m.setDestinationTO({email_address_t(QStringLiteral("to@example.org"), {})});
        m.setBody(QStringLiteral("<p>body</p>"));
        std::vector<double> ms;
        QElapsedTimer t;
        for (int i = 0; i < n; ++i) {
            t.start();
            if (!c.connect_login_send(m)) std::fprintf(stderr, "send failed: %s\n", qPrintable(c.getErrorMessage()));
            ms.push_back(t.nsecsElapsed() / 1e6);
        }
        rows.push_back({"smtp_client_t", median(ms)});
    }
    std::printf("%-20s %10s %16s\n", "mode", "ms", "cainfo bundle/x");
    for (auto const& r : rows) std::printf("%-20s %10.2f %16.2f\n", r.name, r.ms, r.ms > 0 ? base / r.ms : 0.0);
    X509_STORE_free(sharedStore);
    return 0;
}

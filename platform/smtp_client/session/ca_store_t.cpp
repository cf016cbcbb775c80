#include "ca_store_t.h"

#include "classlogs.h"
#include "curl_global_t.h"

#include <QDir>
#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace {

// A CA file is a few hundred KiB; anything far larger is not one.
const qint64 max_file_bytes = 16 * 1024 * 1024;

struct stamp_t {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(stamp_t const& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

bool stampOf(QString const& path, stamp_t* s, bool* isDir) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->size = st.st_size;
    s->mtime = st.st_mtim;
    s->ctime = st.st_ctim;
    if (isDir) *isDir = S_ISDIR(st.st_mode);
    return true;
}

QString quoted(QString const& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

QString missingText(QString const& file) {
    return QStringLiteral("CA file %1 is missing or unreadable; certificates cannot be verified").arg(quoted(file));
}

// OpenSSL's hash of a name's canonical form, the one its CA-path lookups
// use: names equal for chain building have equal hashes.
unsigned long nameHash(X509_NAME const* name) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    int ok = 0;
    unsigned long const h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    return ok ? h : 0;
#else
    return X509_NAME_hash(const_cast<X509_NAME*>(name));
#endif
}

bool readSmallFile(QString const& path, QByteArray* data) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > max_file_bytes) return false;
    *data = f.read(max_file_bytes + 1);
    return f.error() == QFileDevice::NoError && data->size() <= max_file_bytes;
}

void logRecord(QString const& message, int level) {
    utility::logs::classlogs::getInstance()->log_asynch(
        message, utility::logs::LogLevel(level), QStringLiteral("ca_store_t"), __FILE__, __LINE__);
}

struct entry_t {
    stamp_t stamp;
    std::shared_ptr<ca_store_t const> store;
};

// The source's stat, when it is there and of its kind; the reason otherwise.
bool sourceStamp(QString const& path, bool folder, stamp_t* stamp, QString* error) {
    bool isDir = false;
    if (!path.isEmpty() && stampOf(path, stamp, &isDir) && isDir == folder) return true;
    if (error)
        *error = folder ? QStringLiteral("CA folder %1 is missing; certificates cannot be verified").arg(quoted(path))
                        : missingText(path);
    return false;
}

QString cacheKey(QString const& path, bool folder) {
    return (folder ? QStringLiteral("d") : QStringLiteral("f")) + path;
}

}  // namespace

ca_store_t::~ca_store_t() = default;

int ca_store_t::verify(x509_store_ctx_st* context, void* self) try {
    // The trusted certificates a chain from these peer certificates can
    // reach: those named as the subject or issuer of a peer certificate,
    // then, in turn, the issuers of those. OpenSSL builds chains by these
    // names, so with this subset it decides as with the whole source.
    auto const* s = static_cast<ca_store_t const*>(self);
    X509_STORE* const store = X509_STORE_CTX_get0_store(context);
    std::vector<unsigned long> names;
    auto want = [&](X509* c) {
        names.push_back(nameHash(X509_get_subject_name(c)));
        names.push_back(nameHash(X509_get_issuer_name(c)));
    };
    if (X509* const leaf = X509_STORE_CTX_get0_cert(context)) want(leaf);
    if (STACK_OF(X509)* const sent = X509_STORE_CTX_get0_untrusted(context))
        for (int i = 0; i < sk_X509_num(sent); ++i) want(sk_X509_value(sent, i));
    std::vector<char> added(s->certs_.size(), 0);
    while (!names.empty()) {
        unsigned long const h = names.back();
        names.pop_back();
        auto const first = std::lower_bound(s->bySubject_.begin(), s->bySubject_.end(), std::make_pair(h, 0));
        for (auto it = first; it != s->bySubject_.end() && it->first == h; ++it) {
            int const i = it->second;
            if (added[size_t(i)]) continue;
            added[size_t(i)] = 1;
            cert_t const& c = s->certs_[size_t(i)];
            auto const* der = reinterpret_cast<unsigned char const*>(c.der.constData());
            X509* const x = d2i_X509_AUX(nullptr, &der, c.der.size());
            bool const ok = x && store && X509_STORE_add_cert(store, x) == 1;
            X509_free(x);
            if (!ok) {
                ERR_clear_error();
                X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
                return 0;  // never verified without the certificates
            }
            names.push_back(c.issuer);
        }
    }
    return X509_verify_cert(context);
} catch (...) {  // called by OpenSSL: nothing may leave it
    X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
    return 0;
}

bool ca_store_t::take(QByteArray const& pem) {
    // One certificate at a time, each kept as DER (with its trust settings:
    // TRUSTED CERTIFICATE blocks, as libcurl reads them) and freed, so
    // reading a bundle never holds it parsed. CERTIFICATE, X509 CERTIFICATE
    // and TRUSTED CERTIFICATE blocks count; others are passed over; a block
    // that cannot be decoded refuses the whole text.
    BIO* const bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (!bio) return false;
    std::size_t const before = certs_.size();
    bool ok = true;
    for (;;) {
        X509* const x = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        if (!x) {
            unsigned long const e = ERR_peek_last_error();
            ok = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;  // the end
            break;
        }
        unsigned char* der = nullptr;
        int const len = i2d_X509_AUX(x, &der);
        if (len > 0) {
            bySubject_.emplace_back(nameHash(X509_get_subject_name(x)), int(certs_.size()));
            certs_.push_back(
                cert_t{QByteArray(reinterpret_cast<char const*>(der), len), nameHash(X509_get_issuer_name(x))});
        }
        OPENSSL_free(der);
        X509_free(x);
        if (len <= 0) {
            ok = false;
            break;
        }
    }
    BIO_free(bio);
    // The end of the text leaves "no start line" in this thread's error
    // queue, where libcurl would later take it for a TLS error.
    ERR_clear_error();
    if (!ok) {
        certs_.resize(before);
        bySubject_.erase(std::remove_if(bySubject_.begin(), bySubject_.end(),
                             [&](std::pair<unsigned long, int> const& e) { return e.second >= int(before); }),
            bySubject_.end());
    }
    return ok;
}

CURLcode ca_store_t::sslContextFunction(CURL*, void* sslCtx, void* self) {
    // The context belongs to this transfer alone; its store, filled by
    // libcurl after this call (flags only, with CURLOPT_CAINFO and
    // CURLOPT_CAPATH null), gets the certificates at verification time.
    if (!self || !sslCtx) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), &ca_store_t::verify, self);
    return CURLE_OK;
}

std::shared_ptr<ca_store_t const> ca_store_t::forFile(QString const& path, QString* error) {
    stamp_t stamp;
    if (!sourceStamp(path, false, &stamp, error)) return nullptr;
    return load(path, false, stamp.size, error);
}

std::shared_ptr<ca_store_t const> ca_store_t::forFolder(QString const& path, QString* error) {
    stamp_t stamp;
    if (!sourceStamp(path, true, &stamp, error)) return nullptr;
    return load(path, true, stamp.size, error);
}

std::shared_ptr<ca_store_t const> ca_store_t::load(QString const& path, bool folder, qint64 size, QString* error) {
    curl_global_t::start();
    std::shared_ptr<ca_store_t> s(new ca_store_t());
    s->source_ = path;
    QString failure;
    if (!folder) {
        QByteArray pem;
        if (size == 0 || !readSmallFile(path, &pem))
            failure = missingText(path);
        else if (!s->take(pem))
            failure =
                QStringLiteral("cannot load the CA file %1: it is not a file of PEM certificates").arg(quoted(path));
        else if (s->certs_.empty())
            failure = QStringLiteral("cannot load the CA file %1: it holds no certificate").arg(quoted(path));
    } else {
        QDir const dir(path);
        QStringList const names = dir.entryList(QDir::Files, QDir::Name);
        int files = 0;
        for (QString const& name : names) {
            QByteArray pem;
            std::size_t const before = s->certs_.size();
            if (readSmallFile(dir.filePath(name), &pem) && s->take(pem) && s->certs_.size() > before) ++files;
        }
        if (s->certs_.empty())
            failure =
                QStringLiteral("CA folder %1 holds no certificate; certificates cannot be verified").arg(quoted(path));
        else
            logRecord(QStringLiteral("CA folder %1: %2 certificates from %3 of %4 files")
                          .arg(quoted(path))
                          .arg(s->certs_.size())
                          .arg(files)
                          .arg(names.size()),
                5);
    }
    std::sort(s->bySubject_.begin(), s->bySubject_.end());
    s->certs_.shrink_to_fit();
    s->bySubject_.shrink_to_fit();
    if (!failure.isEmpty()) {
        if (error) *error = failure;
        return nullptr;
    }
    return s;
}

// --- the cache of a runtime --------------------------------------------------------

struct ca_store_t::cache_t::entries_t {
    // One entry per source (cacheKey).
    std::map<QString, entry_t> map;
};

ca_store_t::cache_t::cache_t(smtp_environment_t environment)
    : environment_(std::move(environment)), entries_(std::make_unique<entries_t>()) {}

ca_store_t::cache_t::~cache_t() = default;

void ca_store_t::cache_t::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_->map.clear();
}

std::shared_ptr<ca_store_t const> ca_store_t::cache_t::forFile(QString const& path, QString* error) {
    return read(path, false, error);
}

std::shared_ptr<ca_store_t const> ca_store_t::cache_t::forFolder(QString const& path, QString* error) {
    return read(path, true, error);
}

std::shared_ptr<ca_store_t const> ca_store_t::cache_t::read(QString const& path, bool folder, QString* error) {
    QString const key = cacheKey(path, folder);
    stamp_t stamp;
    if (!sourceStamp(path, folder, &stamp, error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_->map.erase(key);  // never serve an old reading
        return nullptr;
    }
    // Reading happens under the lock, so a source read by many threads at
    // once is read once.
    std::lock_guard<std::mutex> lock(mutex_);
    auto const found = entries_->map.find(key);
    if (found != entries_->map.end() && found->second.stamp == stamp) return found->second.store;
    std::shared_ptr<ca_store_t const> s = load(path, folder, stamp.size, error);
    if (s)
        entries_->map[key] = entry_t{stamp, s};
    else
        entries_->map.erase(key);
    return s;
}

std::shared_ptr<ca_store_t const> ca_store_t::cache_t::forTransfer(QString const& configuredFile, QString* error) {
    if (!environment_.caFile.isEmpty()) return forFile(environment_.caFile, error);
    stamp_t unused;
    if (!configuredFile.isEmpty() && stampOf(configuredFile, &unused, nullptr)) return forFile(configuredFile, error);
    for (QString const& folder : environment_.systemCaFolders) {
        bool isDir = false;
        if (stampOf(folder, &unused, &isDir) && isDir) return forFolder(folder, error);
    }
    if (error) *error = missingText(configuredFile);
    return nullptr;
}

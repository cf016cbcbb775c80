#include "ca_store_t.h"

#include "classlogs.h"

#include <QDir>
#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <map>
#include <mutex>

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

// The certificates of PEM text, as libcurl reads a CA file (X509_INFO
// records: CERTIFICATE and TRUSTED CERTIFICATE blocks; other blocks are
// passed over). False when the text is malformed.
bool parsePem(QByteArray const& pem, std::vector<X509*>* out) {
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (!bio) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The end of the text leaves "no start line" in this thread's error
    // queue, where libcurl would later take it for a TLS error.
    ERR_clear_error();
    if (!infos) return false;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_up_ref(info->x509) == 1) out->push_back(info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return true;
}

bool readSmallFile(QString const& path, QByteArray* data) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > max_file_bytes) return false;
    *data = f.read(max_file_bytes + 1);
    return f.error() == QFileDevice::NoError && data->size() <= max_file_bytes;
}

void logRecord(QString const& message, int level) {
    utility::logs::classlogs::getInstance()->log_asynch(message, utility::logs::LogLevel(level),
                                                        QStringLiteral("ca_store_t"), __FILE__, __LINE__);
}

struct entry_t {
    stamp_t stamp;
    std::shared_ptr<ca_store_t const> store;
};

// One entry per source ("f" or "d" and the path as given). Reading happens
// under the lock, so a source read by many threads at once is read once.
std::mutex cache_mutex;
std::map<QString, entry_t>& cache() {
    static auto* const c = new std::map<QString, entry_t>();  // never destroyed: transfers may run at exit
    return *c;
}

} // namespace

ca_store_t::~ca_store_t() {
    for (X509* x : certs_) X509_free(x);
}

bool ca_store_t::addTo(X509_STORE* store) const {
    // Adding a parsed certificate takes a reference, no parsing: ~1 us each.
    for (X509* x : certs_)
        if (X509_STORE_add_cert(store, x) != 1) {
            ERR_clear_error();
            return false;
        }
    return true;
}

CURLcode ca_store_t::sslContextFunction(CURL*, void* sslCtx, void* self) {
    // libcurl 7.88 calls this before it fills the context's store (flags,
    // CURLOPT_CAINFO): the certificates go into that store, which belongs
    // to this transfer alone. A store shared between transfers would be
    // written by every one of them.
    auto const* s = static_cast<ca_store_t const*>(self);
    X509_STORE* const store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (!s || !store || !s->addTo(store)) return CURLE_OUT_OF_MEMORY;
    return CURLE_OK;
}

std::shared_ptr<ca_store_t const> ca_store_t::forFile(QString const& path, QString* error) {
    return read(path, false, error);
}

std::shared_ptr<ca_store_t const> ca_store_t::forFolder(QString const& path, QString* error) {
    return read(path, true, error);
}

std::shared_ptr<ca_store_t const> ca_store_t::read(QString const& path, bool folder, QString* error) {
    auto refuse = [&](QString const& text) {
        if (error) *error = text;
        std::lock_guard<std::mutex> lock(cache_mutex);
        cache().erase((folder ? QStringLiteral("d") : QStringLiteral("f")) + path);  // never serve an old reading
        return std::shared_ptr<ca_store_t const>();
    };
    stamp_t stamp;
    bool isDir = false;
    if (path.isEmpty() || !stampOf(path, &stamp, &isDir) || isDir != folder) {
        if (folder) return refuse(QStringLiteral("CA folder %1 is missing; certificates cannot be verified").arg(quoted(path)));
        return refuse(missingText(path));
    }
    QString const key = (folder ? QStringLiteral("d") : QStringLiteral("f")) + path;
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto const found = cache().find(key);
    if (found != cache().end() && found->second.stamp == stamp) return found->second.store;

    std::shared_ptr<ca_store_t> s(new ca_store_t());
    s->source_ = path;
    QString failure;
    if (!folder) {
        QByteArray pem;
        if (stamp.size == 0 || !readSmallFile(path, &pem))
            failure = missingText(path);
        else if (!parsePem(pem, &s->certs_))
            failure = QStringLiteral("cannot load the CA file %1: it is not a file of PEM certificates").arg(quoted(path));
        else if (s->certs_.empty())
            failure = QStringLiteral("cannot load the CA file %1: it holds no certificate").arg(quoted(path));
    } else {
        QDir const dir(path);
        QStringList const names = dir.entryList(QDir::Files, QDir::Name);
        int files = 0;
        for (QString const& name : names) {
            QByteArray pem;
            std::size_t const before = s->certs_.size();
            if (readSmallFile(dir.filePath(name), &pem) && parsePem(pem, &s->certs_) && s->certs_.size() > before) ++files;
        }
        if (s->certs_.empty())
            failure = QStringLiteral("CA folder %1 holds no certificate; certificates cannot be verified").arg(quoted(path));
        else
            logRecord(QStringLiteral("CA folder %1: %2 certificates from %3 of %4 files")
                    .arg(quoted(path))
                    .arg(s->certs_.size())
                    .arg(files)
                    .arg(names.size()),
                5);
    }
    if (!failure.isEmpty()) {
        cache().erase(key);
        if (error) *error = failure;
        return nullptr;
    }
    cache()[key] = entry_t{stamp, s};
    return s;
}

QStringList ca_store_t::systemFolders() {
    if (qEnvironmentVariableIsSet("LIBSMTP_SYSTEM_CA_DIRS"))
        return qEnvironmentVariable("LIBSMTP_SYSTEM_CA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return {QStringLiteral("/apex/com.android.conscrypt/cacerts"), QStringLiteral("/system/etc/security/cacerts")};
}

std::shared_ptr<ca_store_t const> ca_store_t::forTransfer(QString const& configuredFile, QString* error) {
    QString const fromEnvironment = qEnvironmentVariable("LIBSMTP_CA_FILE");
    if (!fromEnvironment.isEmpty()) return forFile(fromEnvironment, error);
    stamp_t unused;
    if (!configuredFile.isEmpty() && stampOf(configuredFile, &unused, nullptr)) return forFile(configuredFile, error);
    for (QString const& folder : systemFolders()) {
        bool isDir = false;
        if (stampOf(folder, &unused, &isDir) && isDir) return forFolder(folder, error);
    }
    if (error) *error = missingText(configuredFile);
    return nullptr;
}

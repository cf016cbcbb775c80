#pragma once
// Private: the CA certificates a TLS transfer trusts, parsed once per source
// and shared by every transfer on any thread.
//
// libcurl parses CURLOPT_CAINFO anew for every transfer: with the system
// bundle (~145 certificates) that is most of the cost of a message. A
// transfer instead asks forTransfer() for the store of its source, sets
// CURLOPT_CAINFO and CURLOPT_CAPATH to null and installs sslContextFunction
// as CURLOPT_SSL_CTX_FUNCTION with the store as CURLOPT_SSL_CTX_DATA. That
// installs the certificate check of the transfer's TLS context: when the
// server's certificates arrive, it puts into the context's own OpenSSL
// store the certificates of the source a chain from them can reach (by
// subject and issuer names, as OpenSSL builds chains) and runs OpenSSL's
// check, X509_verify_cert, on them. Verification stays libcurl's and
// OpenSSL's: chain and expiry with libcurl's flags, the host name by
// CURLOPT_SSL_VERIFYHOST 2. With both CA options null libcurl 7.88 loads
// nothing and falls back to no default path, so these certificates, and
// only these, vouch for the server; a TLS library that takes no such check
// leaves the store empty and every server is rejected.
//
// The stores read are kept in a cache_t, one per runtime (smtp_runtime_t),
// which also holds the environment's part in the choice (LIBSMTP_CA_FILE,
// LIBSMTP_SYSTEM_CA_DIRS: smtp_environment_t, read once by the runtime).
//
// A store keeps each certificate as DER with the hashes of its names
// (~1.5 KiB a certificate instead of the ~7 KiB of a parsed one).
//
// Sources, the first that applies (cache_t::forTransfer):
//   1. the environment's CA file (LIBSMTP_CA_FILE), when set;
//   2. the configured CA file, when it exists;
//   3. otherwise the system CA folder: the first existing folder of the
//      environment's systemCaFolders. Android keeps its CAs there as one PEM file each,
//      named by OpenSSL's old subject hash, which an OpenSSL 1.1/3 CA-path
//      lookup does not find: every file of the folder is read.
// A missing, unreadable or empty file, a source without any certificate, or
// no source at all gives null and the reason (the transfer fails with
// CaFileMissing); it is never a reason to skip the check.
//
// A cached source is read again when its stat (device, inode, size, modification
// and change time) differs from the one it was read with, checked on every
// call; for a folder that is the folder's own stat, which changes when a
// file is added, removed or renamed in it. A store handed out stays valid
// as long as it is held, also after its source was read again.

#include "smtp_environment_t.h"

#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct x509_store_ctx_st;

class ca_store_t {
public:
    // The stores of the sources read so far, each shared by every transfer
    // that uses it on any thread. Thread-safe; a source read by many threads
    // at once is read once.
    class cache_t {
    public:
        explicit cache_t(smtp_environment_t environment);
        ~cache_t();
        cache_t(cache_t const&) = delete;
        cache_t& operator=(cache_t const&) = delete;

        // The store a transfer with this configured CA file uses (the order
        // above); null with the reason in *error.
        std::shared_ptr<ca_store_t const> forTransfer(QString const& configuredFile, QString* error);
        std::shared_ptr<ca_store_t const> forFile(QString const& path, QString* error);
        std::shared_ptr<ca_store_t const> forFolder(QString const& path, QString* error);

        smtp_environment_t const& environment() const { return environment_; }
        // Forgets every store read (those handed out stay valid while held).
        void clear();

    private:
        // Reads a source, or returns the store read before when its stat is
        // unchanged; null with the reason.
        std::shared_ptr<ca_store_t const> read(QString const& path, bool folder, QString* error);

        struct entries_t;
        smtp_environment_t const environment_;
        std::mutex mutex_;
        std::unique_ptr<entries_t> entries_;
    };

    // The certificates of one PEM file (as libcurl reads a CA file), read
    // now and kept by no cache.
    static std::shared_ptr<ca_store_t const> forFile(QString const& path, QString* error);
    // The certificates of every PEM file of a folder, read now; files
    // without one are skipped.
    static std::shared_ptr<ca_store_t const> forFolder(QString const& path, QString* error);

    // CURLOPT_SSL_CTX_FUNCTION; the data is a ca_store_t const*, which the
    // transfer keeps alive until curl_easy_perform returns.
    static CURLcode sslContextFunction(CURL* curl, void* sslCtx, void* store);

    QString const& source() const { return source_; }  // the file or folder
    int count() const { return int(certs_.size()); }

    ~ca_store_t();
    ca_store_t(ca_store_t const&) = delete;
    ca_store_t& operator=(ca_store_t const&) = delete;

private:
    ca_store_t() = default;
    // Reads a source now; null with the reason.
    static std::shared_ptr<ca_store_t const> load(QString const& path, bool folder, qint64 size, QString* error);
    // Adds the certificates of PEM text; false, adding none, when a block
    // cannot be decoded.
    bool take(QByteArray const& pem);
    // The certificate check of a TLS context (SSL_CTX_set_cert_verify_callback).
    static int verify(x509_store_ctx_st* context, void* store);

    struct cert_t {
        QByteArray der;
        unsigned long issuer;  // hash of the issuer's name
    };
    // Never changed after construction: read by transfers on any thread.
    QString source_;
    std::vector<cert_t> certs_;
    std::vector<std::pair<unsigned long, int>> bySubject_;  // subject name hash, index; sorted
};

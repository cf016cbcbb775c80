#include "smtp_connection_t.h"

#include "smtp_transcript_tap_t.h"

#include <list>
#include <mutex>

namespace {

// The TLS session caches (RFC 8446 2.2: a new connection resumes the
// session of an earlier one), one for each CA store in use: libcurl keys a
// session by host, port and TLS options, and with the certificates handed
// over through its TLS context two stores look alike to it. A cache goes
// with the last connection of its store.
struct tls_cache_t {
    std::weak_ptr<ca_store_t const> store;
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* cache) {
    static_cast<tls_cache_t*>(cache)->locks[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* cache) { static_cast<tls_cache_t*>(cache)->locks[data].unlock(); }

std::mutex tlsCachesMutex;
std::list<tls_cache_t>* const tlsCaches = new std::list<tls_cache_t>();  // never destroyed: used until the end

CURLSH* tlsShare(std::shared_ptr<ca_store_t const> const& store) {
    std::lock_guard<std::mutex> lock(tlsCachesMutex);
    for (auto it = tlsCaches->begin(); it != tlsCaches->end();) {
        if (it->store.expired()) {
            // No connection holds its store any more, so none uses the share.
            curl_share_cleanup(it->share);
            it = tlsCaches->erase(it);
        } else if (it->store.lock() == store) {
            return it->share;
        } else {
            ++it;
        }
    }
    CURLSH* share = curl_share_init();
    if (!share) return nullptr;
    tlsCaches->emplace_back();
    tls_cache_t& cache = tlsCaches->back();
    cache.store = store;
    cache.share = share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &cache);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return share;
}

} // namespace

QString (*&smtp_connection_t::machineName)() = smtp_ehlo_name_t::machineName;

smtp_connection_t::smtp_connection_t(config_t config)
    : cfg_(std::move(config)),
      tap_(cfg_.transcript ? std::make_unique<smtp_transcript_tap_t>(cfg_.transcript, &secrets_, cfg_.host,
                                                                    cfg_.caStore ? cfg_.caStore->source() : QString())
                           : nullptr),
      handshake_(cfg_, &secrets_, tap_.get(), cfg_.tls != tls_t::none ? tlsShare(cfg_.caStore) : nullptr),
      dialer_(cfg_, &handshake_),
      session_(cfg_, &secrets_, &handshake_) {}

smtp_connection_t::~smtp_connection_t() { close(); }

bool smtp_connection_t::open(time_point deadline, failure_t* failure) {
    close();
    bool const ok = dialer_.open(deadline, failure);
    if (dialer_.state() == smtp_dialer_t::state_t::open) {
        auto channel = std::make_unique<smtp_channel_t>(dialer_.easy(), dialer_.socket(), &secrets_);
        channel->setTap(tap_.get());
        session_.begin(std::move(channel));
    }
    return ok;
}

void smtp_connection_t::quit() {
    session_.quit();
    dialer_.release();
}

void smtp_connection_t::close() {
    session_.end();
    dialer_.release();
}

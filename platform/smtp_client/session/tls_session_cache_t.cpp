/*
 * Keeps one libcurl share for each live CA store, found by walking a list whose entries watch
 * their store through a weak pointer. share() frees dead entries on its way; mutex_ guards the
 * list, while libcurl locks a share's data through the entry's own mutexes.
 */
#include "tls_session_cache_t.h"

tls_session_cache_t::~tls_session_cache_t() {
    for (entry_t& e : entries_) curl_share_cleanup(e.share);
}

// Shared access is locked exclusively too, as the mutexes know no reader mode.
void tls_session_cache_t::lock(CURL*, curl_lock_data data, curl_lock_access, void* entry) {
    static_cast<entry_t*>(entry)->locks[data].lock();
}

void tls_session_cache_t::unlock(CURL*, curl_lock_data data, void* entry) {
    static_cast<entry_t*>(entry)->locks[data].unlock();
}

CURLSH* tls_session_cache_t::share(std::shared_ptr<ca_store_t const> const& store) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->store.expired()) {
            // No connection holds its store any more, so none uses the share.
            curl_share_cleanup(it->share);
            // Erased only after the cleanup, which still locks through this entry's mutexes.
            it = entries_.erase(it);
        } else if (it->store.lock() == store) {
            return it->share;
        } else {
            ++it;
        }
    }
    CURLSH* const made = curl_share_init();
    if (!made) return nullptr;
    entries_.emplace_back();
    entry_t& e = entries_.back();
    e.store = store;
    e.share = made;
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &tls_session_cache_t::lock);
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &tls_session_cache_t::unlock);
    curl_share_setopt(made, CURLSHOPT_USERDATA, &e);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return made;
}

int tls_session_cache_t::count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return int(entries_.size());
}

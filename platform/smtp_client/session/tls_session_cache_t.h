#pragma once
// Private: the TLS session caches of one runtime (RFC 8446 2.2: a new
// connection resumes the session of an earlier one), one libcurl share for
// each CA store in use. libcurl keys a session by host, port and TLS
// options, and with the certificates handed over through its TLS context
// two stores look alike to it: a session is resumed only under the store
// that vouched for it.
//
// A share goes with the last connection of its store (the next call after
// that frees it), and all of them with the cache. A connection that uses a
// share holds the cache (std::shared_ptr) and its store, so no share is
// freed while an easy handle still uses it. Thread-safe.

#include <curl/curl.h>

#include <list>
#include <memory>
#include <mutex>

class ca_store_t;

class tls_session_cache_t {
public:
    tls_session_cache_t() = default;
    ~tls_session_cache_t();
    tls_session_cache_t(tls_session_cache_t const&) = delete;
    tls_session_cache_t& operator=(tls_session_cache_t const&) = delete;

    // The share of this store's sessions, for CURLOPT_SHARE; null when
    // libcurl cannot make one (the connection then resumes nothing).
    CURLSH* share(std::shared_ptr<ca_store_t const> const& store);

    // Shares now, for tests.
    int count();

private:
    struct entry_t {
        std::weak_ptr<ca_store_t const> store;
        CURLSH* share = nullptr;
        std::mutex locks[CURL_LOCK_DATA_LAST];
    };
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* entry);
    static void unlock(CURL*, curl_lock_data data, void* entry);

    std::mutex mutex_;
    std::list<entry_t> entries_;  // a list: each entry's address is handed to libcurl
};

#pragma once
// Private: libcurl's and OpenSSL's process-wide start-up, for every library
// of ours that uses them.
//
// curl_global_init is run once per library (it counts its calls), on a
// thread of its own that then hands back OpenSSL's per-thread state:
// OpenSSL's start-up leaves an error queue on the thread that runs it,
// which is never freed when that thread ends (a host's thread that ends
// before the process does), so LeakSanitizer and valgrind would report it
// as lost.

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>
#include <thread>

class curl_global_t {
public:
    static void start() {
        static std::once_flag once;
        std::call_once(once, [] {
            std::thread([] {
                curl_global_init(CURL_GLOBAL_DEFAULT);
                OPENSSL_init_ssl(0, nullptr);
                OPENSSL_thread_stop();
            }).join();
        });
    }
};

#pragma once
// Private: the connections kept open between the asynchronous transfers of
// a burst, one pool per runtime (smtp_runtime_t): a connection is never
// taken by a client of another runtime.
//
// A connection is put back, idle, under the key of the settings it was
// opened with (keyOf), and taken again only for exactly those settings:
// nothing is reused across any difference of host, port, connection type,
// authentication, user, password or token source, CA file or EHLO name.
// It stays only while some live client holds its key (hold()) and for the
// idle time it was put back with; then the pool says goodbye (QUIT, at
// most 2 s) and closes it. When the last hold of a key goes (its client's
// settings changed, or the client was released), the idle connections of
// that key are closed at once.
//
// Threads: any thread may call any function. Goodbyes run on the pool's
// own thread, which exists while there is something to close. shutdown()
// (the runtime's end, and for the default runtime the process's exit,
// before OpenSSL is torn down) closes the idle connections with QUIT and
// joins that thread; connections put back after that are closed at once.
// Made with std::make_shared: a hold keeps its pool.

#include "smtp_connection_t.h"
#include "smtp_settings_t.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class smtp_pool_t : public std::enable_shared_from_this<smtp_pool_t> {
public:
    smtp_pool_t() = default;
    ~smtp_pool_t();
    smtp_pool_t(smtp_pool_t const&) = delete;
    smtp_pool_t& operator=(smtp_pool_t const&) = delete;

    // A digest of the settings a connection depends on (never logged).
    static QByteArray keyOf(smtp_settings_t const& settings);

    // Keeps connections of a key wanted while it lives.
    class hold_t {
    public:
        hold_t() = default;
        hold_t(hold_t&& other) noexcept;
        hold_t& operator=(hold_t&& other) noexcept;
        ~hold_t();
        QByteArray const& key() const { return key_; }

    private:
        friend class smtp_pool_t;
        hold_t(std::shared_ptr<smtp_pool_t> pool, QByteArray key) : pool_(std::move(pool)), key_(std::move(key)) {}
        std::shared_ptr<smtp_pool_t> pool_;
        QByteArray key_;
    };
    hold_t hold(QByteArray const& key);

    // An idle connection for the key that still looks usable (the server
    // has not spoken or closed it meanwhile), or null.
    std::unique_ptr<smtp_connection_t> take(QByteArray const& key);
    // Keeps the connection for `idle` when a client holds the key and idle
    // is positive; otherwise says goodbye to it (on the pool's thread).
    void put(QByteArray const& key, std::unique_ptr<smtp_connection_t> connection, std::chrono::milliseconds idle);

    // Registers hook with std::atexit when the first connection is kept
    // (not before): exit hooks run in the reverse order of registration, so
    // the goodbye it says at exit still finds what a finished exchange set up
    // (function-local statics of the reply parser among them). For the
    // process's default runtime.
    void setExitHook(void (*hook)());

    // Idle connections now, for tests.
    int idleCount();

    // Says goodbye (QUIT, at most 2 s each) to every idle connection and
    // joins the pool's thread; from then on nothing is kept.
    void shutdown();

private:
    struct entry_t {
        QByteArray key;
        std::unique_ptr<smtp_connection_t> connection;
        std::chrono::steady_clock::time_point expires;
    };

    void release(QByteArray const& key);
    void startReaper();  // caller holds mutex_
    void reap();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<entry_t> idle_;
    std::vector<std::unique_ptr<smtp_connection_t>> closing_;
    std::vector<std::pair<QByteArray, int>> holds_;
    std::thread reaper_;
    bool reaperRunning_ = false;
    bool stopped_ = false;
    void (*exitHook_)() = nullptr;
    std::once_flag exitHookOnce_;
};

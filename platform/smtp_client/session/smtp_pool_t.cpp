/*
 * Keeps open connections for reuse and closes them with a goodbye, normally on a background
 * thread. A connection enters through put, waits in idle_ and leaves through take, or moves to
 * closing_ when its time runs out or the last hold on its key goes. startReaper makes sure a
 * thread runs reap, which empties closing_ and sleeps until the next expiry. mutex_ guards the
 * lists, and goodbyes are said without it, since they talk to the network.
 */
#include "smtp_pool_t.h"

#include "smtp_setting_text_t.h"

#include <QCryptographicHash>
#include <QDataStream>

#include <algorithm>
#include <cstdlib>

using clock_type = std::chrono::steady_clock;

smtp_pool_t::~smtp_pool_t() { shutdown(); }

QByteArray smtp_pool_t::keyOf(smtp_settings_t const& s) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The CA file as configured: LIBSMTP_CA_FILE, which replaces it, is
    // the same for every connection of a pool (its runtime's).
    QString const& caFile = s.caFile;
    // QDataStream writes each string with its length, so "ab" then "c" cannot give the same bytes
    // as "a" then "bc". The token source counts by its address, not by what it yields.
    out << s.host << s.port << smtp_setting_text_t::connectionType(s) << smtp_setting_text_t::authMethod(s) << s.user
        << s.password << caFile << s.clientName << quintptr(s.tokenSource.get());
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// --- holds -----------------------------------------------------------------------

smtp_pool_t::hold_t::hold_t(hold_t&& other) noexcept : pool_(std::move(other.pool_)), key_(std::move(other.key_)) {
    // The moved-from hold must not release: its count now belongs to this one.
    other.key_.clear();
}

smtp_pool_t::hold_t& smtp_pool_t::hold_t::operator=(hold_t&& other) noexcept {
    if (this != &other) {
        if (pool_ && !key_.isEmpty()) pool_->release(key_);
        pool_ = std::move(other.pool_);
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

smtp_pool_t::hold_t::~hold_t() {
    if (pool_ && !key_.isEmpty()) pool_->release(key_);
}

smtp_pool_t::hold_t smtp_pool_t::hold(QByteArray const& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(holds_.begin(), holds_.end(), [&](auto const& h) { return h.first == key; });
    if (it == holds_.end())
        holds_.emplace_back(key, 1);
    else
        ++it->second;
    return hold_t(shared_from_this(), key);
}

void smtp_pool_t::release(QByteArray const& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(holds_.begin(), holds_.end(), [&](auto const& h) { return h.first == key; });
    // The count drops inside the condition: 2 becomes 1 and returns, 1 becomes 0 and goes on to
    // close the key's idle connections.
    if (it == holds_.end() || --it->second > 0) return;
    holds_.erase(it);
    bool moved = false;
    for (auto e = idle_.begin(); e != idle_.end();) {
        if (e->key == key) {
            closing_.push_back(std::move(e->connection));
            e = idle_.erase(e);
            moved = true;
        } else {
            ++e;
        }
    }
    if (moved) startReaper();
}

// --- idle connections ----------------------------------------------------------------

std::unique_ptr<smtp_connection_t> smtp_pool_t::take(QByteArray const& key) {
    for (;;) {
        std::unique_ptr<smtp_connection_t> c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The one put back last.
            for (auto e = idle_.rbegin(); e != idle_.rend(); ++e)
                if (e->key == key) {
                    c = std::move(e->connection);
                    // base() of a reverse iterator points one past its element, so the next one's
                    // base() is the element itself.
                    idle_.erase(std::next(e).base());
                    break;
                }
        }
        if (!c) return nullptr;
        // Asked without mutex_; a connection that fails is closed and the loop tries the next
        // older one of the key.
        if (c->stillQuiet()) return c;
        c->close();  // the server gave up on it: no goodbye to say
    }
}

void smtp_pool_t::put(
    QByteArray const& key, std::unique_ptr<smtp_connection_t> connection, std::chrono::milliseconds idle) {
    if (!connection) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {
        lock.unlock();
        connection->quit();
        return;
    }
    if (exitHook_) std::call_once(exitHookOnce_, [this] { std::atexit(exitHook_); });
    // The last hold may have gone while the connection was in use, when release could not find it
    // in idle_.
    bool const held = std::any_of(holds_.begin(), holds_.end(), [&](auto const& h) { return h.first == key; });
    if (held && idle.count() > 0 && connection->isUp())
        idle_.push_back({key, std::move(connection), clock_type::now() + idle});
    else
        closing_.push_back(std::move(connection));
    startReaper();
}

void smtp_pool_t::setExitHook(void (*hook)()) {
    std::lock_guard<std::mutex> lock(mutex_);
    exitHook_ = hook;
}

int smtp_pool_t::idleCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(idle_.size());
}

// --- the pool's thread -------------------------------------------------------------------

void smtp_pool_t::startReaper() {
    wake_.notify_all();
    // A running thread was just woken, as the new entry may expire before the one it sleeps for.
    // The join below, with mutex_ held, cannot deadlock: reap clears reaperRunning_ under the
    // mutex and does not take it again.
    if (reaperRunning_ || stopped_) return;
    // A thread that has left reap() (reaperRunning_ false) is joined
    // before the next one starts.
    if (reaper_.joinable()) reaper_.join();
    reaperRunning_ = true;
    reaper_ = std::thread([this] { reap(); });
}

void smtp_pool_t::reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto const now = clock_type::now();
        for (auto e = idle_.begin(); e != idle_.end();) {
            if (e->expires <= now) {
                closing_.push_back(std::move(e->connection));
                e = idle_.erase(e);
            } else {
                ++e;
            }
        }
        if (!closing_.empty()) {
            std::vector<std::unique_ptr<smtp_connection_t>> goodbyes;
            goodbyes.swap(closing_);
            lock.unlock();
            for (auto& c : goodbyes) c->quit();
            goodbyes.clear();
            lock.lock();
            // The lists may have changed while the mutex was free, so expiries are worked out
            // afresh.
            continue;
        }
        if (idle_.empty() || stopped_) {
            reaperRunning_ = false;
            return;
        }
        auto const next = std::min_element(idle_.begin(), idle_.end(), [](entry_t const& a, entry_t const& b) {
            return a.expires < b.expires;
        })->expires;
        wake_.wait_until(lock, next);
    }
}

void smtp_pool_t::shutdown() {
    std::vector<std::unique_ptr<smtp_connection_t>> goodbyes;
    std::thread reaper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        for (auto& e : idle_) goodbyes.push_back(std::move(e.connection));
        idle_.clear();
        for (auto& c : closing_) goodbyes.push_back(std::move(c));
        closing_.clear();
        // Taken out under the mutex but joined after it is released, because reap needs the mutex
        // to finish. A second call, such as the destructor's after an explicit shutdown, finds
        // nothing left to do.
        reaper.swap(reaper_);
        wake_.notify_all();
    }
    if (reaper.joinable()) reaper.join();
    for (auto& c : goodbyes) c->quit();
}

#pragma once
// Private: what one runtime (smtp_runtime_t) owns, shared with what works
// for it: clients, their transfers (through smtp_settings_t::runtime), the
// outbox workers and the threads. Whatever still runs for a runtime keeps
// its core alive, so a runtime's end (stop()) never leaves a thread with a
// dangling pointer; the core itself goes with its last owner.

#include "ca_store_t.h"
#include "delivery_observers_t.h"
#include "smtp_environment_t.h"
#include "smtp_pool_t.h"
#include "tls_session_cache_t.h"
#include "worker_threads_t.h"

#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class smtp_outbox_t;
class smtp_outbox_worker_t;
class smtp_transcript_t;
struct smtp_settings_t;

class smtp_runtime_core_t {
public:
    explicit smtp_runtime_core_t(smtp_environment_t environment);
    ~smtp_runtime_core_t();
    smtp_runtime_core_t(smtp_runtime_core_t const&) = delete;
    smtp_runtime_core_t& operator=(smtp_runtime_core_t const&) = delete;

    // The runtime of these settings (their client's): the default one when
    // they name none.
    static smtp_runtime_core_t& of(smtp_settings_t const& settings);

    smtp_environment_t const& environment() const { return caStores_.environment(); }
    ca_store_t::cache_t& caStores() { return caStores_; }
    std::shared_ptr<tls_session_cache_t> tlsSessions();
    smtp_pool_t& pool() { return *pool_; }
    worker_threads_t& transfers() { return transfers_; }          // the client workers' (smtp_worker_t)
    worker_threads_t& outboxThreads() { return outboxThreads_; }  // the outbox workers' intake and sender
    delivery_observers_t& observers() { return observers_; }

    // The outbox workers, one per file (smtp_outbox_worker_t::forFile).
    std::mutex outboxWorkersMutex;
    std::map<QString, std::weak_ptr<smtp_outbox_worker_t>> outboxWorkers;
    // The outbox objects by file (smtp_outbox_t::open): one per file in the
    // process, so they live in the default runtime's core (released by
    // threads at exit too, so never destroyed with it).
    std::mutex outboxesMutex;
    std::map<QString, std::weak_ptr<smtp_outbox_t>> outboxes;

    void setTranscript(std::shared_ptr<smtp_transcript_t> observer);
    std::shared_ptr<smtp_transcript_t> transcript();

    // The outbox's retry schedule and send rate (smtp_outbox_t.h).
    void setRetrySchedule(qint64 firstMs, qint64 maxMs, qint64 lifetimeMs);
    void retrySchedule(qint64* firstMs, qint64* maxMs, qint64* lifetimeMs) const;
    void setRate(int perMinute);
    int rate() const { return ratePerMinute_.load(); }

    // The host's choice of the outbox engines use (smtp_outbox_t::fileFor).
    void setOutboxFile(QString const& path);
    void setOutboxEnabled(bool enabled);
    QString outboxFileFor(QString const& databasePath);

    // Transfers queued or running, and hand-overs not yet through their
    // first attempt, with attempts running (timeoutMs < 0: no limit).
    bool waitForPending(int timeoutMs);

    // The end, in this order: the work in hand is let finish within
    // limitMs (< 0: until it is done; work handed over meanwhile too); the
    // outbox workers let their clients go, so their senders leave; the
    // threads that are over are joined and the others let go (each ends on
    // its own, keeping the core); the idle connections get QUIT; the TLS
    // sessions, CA stores, transcript observer and monitors are dropped.
    // True when every thread was joined. Once is enough; later calls do
    // nothing.
    bool stop(int limitMs);

private:
    ca_store_t::cache_t caStores_;
    std::shared_ptr<smtp_pool_t> const pool_;
    worker_threads_t transfers_;
    worker_threads_t outboxThreads_;
    delivery_observers_t observers_;

    std::mutex mutex_;  // what follows up to stopped_
    std::shared_ptr<tls_session_cache_t> tlsSessions_;
    std::shared_ptr<smtp_transcript_t> transcript_;
    QString outboxFile_;  // empty: next to the database
    bool outboxEnabled_ = true;
    bool stopped_ = false;

    std::atomic<qint64> retryFirstMs_{30 * 1000};
    std::atomic<qint64> retryMaxMs_{15 * 60 * 1000};
    std::atomic<qint64> lifetimeMs_{24LL * 3600 * 1000};
    std::atomic<int> ratePerMinute_{20};
};

#include "smtp_runtime_core_t.h"

#include "smtp_outbox_worker_t.h"
#include "smtp_runtime_t.h"
#include "smtp_settings_t.h"
#include "smtp_transcript_t.h"

#include "curl_global_t.h"

#include <chrono>
#include <vector>

smtp_runtime_core_t::smtp_runtime_core_t(smtp_environment_t environment)
    : caStores_(std::move(environment)), pool_(std::make_shared<smtp_pool_t>()),
      tlsSessions_(std::make_shared<tls_session_cache_t>()) {
    // Before this object is complete: OpenSSL's clean-up at exit then runs
    // after a static runtime's end.
    curl_global_t::start();
}

smtp_runtime_core_t::~smtp_runtime_core_t() = default;

smtp_runtime_core_t& smtp_runtime_core_t::of(smtp_settings_t const& settings) {
    return settings.runtime ? *settings.runtime : *smtp_runtime_t::instance().core();
}

std::shared_ptr<tls_session_cache_t> smtp_runtime_core_t::tlsSessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tlsSessions_;
}

void smtp_runtime_core_t::setTranscript(std::shared_ptr<smtp_transcript_t> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_ = std::move(observer);
}

std::shared_ptr<smtp_transcript_t> smtp_runtime_core_t::transcript() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transcript_;
}

void smtp_runtime_core_t::setRetrySchedule(qint64 firstMs, qint64 maxMs, qint64 lifetimeMs) {
    if (firstMs > 0) retryFirstMs_ = firstMs;
    if (maxMs > 0) retryMaxMs_ = maxMs;
    if (lifetimeMs > 0) lifetimeMs_ = lifetimeMs;
}

void smtp_runtime_core_t::retrySchedule(qint64* firstMs, qint64* maxMs, qint64* lifetimeMs) const {
    *firstMs = retryFirstMs_;
    *maxMs = retryMaxMs_;
    *lifetimeMs = lifetimeMs_;
}

void smtp_runtime_core_t::setRate(int perMinute) {
    if (perMinute >= 0) ratePerMinute_ = perMinute;
}

void smtp_runtime_core_t::setOutboxFile(QString const& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    outboxFile_ = path;
}

void smtp_runtime_core_t::setOutboxEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    outboxEnabled_ = enabled;
}

QString smtp_runtime_core_t::outboxFileFor(QString const& databasePath) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!outboxEnabled_) return QString();
    return outboxFile_.isEmpty() ? databasePath + QStringLiteral(".outbox") : outboxFile_;
}

namespace {
// What is left of a limit started at start (-1: none).
int leftOf(int limitMs, std::chrono::steady_clock::time_point start) {
    if (limitMs < 0) return -1;
    auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return spent.count() >= limitMs ? 0 : int(limitMs - spent.count());
}
}  // namespace

bool smtp_runtime_core_t::waitForPending(int timeoutMs) {
    auto const start = std::chrono::steady_clock::now();
    if (!transfers_.waitForAll(timeoutMs)) return false;
    return outboxThreads_.waitForAll(leftOf(timeoutMs, start));
}

bool smtp_runtime_core_t::stop(int limitMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return true;
        stopped_ = true;
    }
    auto const start = std::chrono::steady_clock::now();
    // 1. What was handed over is let finish: queued transfers and first
    // attempts are reported to their clients as usual.
    waitForPending(limitMs);
    // 2. The outbox workers let their clients go: each sender leaves once
    // no first attempt is owed (retries wait in the file for the next run).
    std::vector<std::shared_ptr<smtp_outbox_worker_t>> workers;
    {
        std::lock_guard<std::mutex> lock(outboxWorkersMutex);
        for (auto const& entry : outboxWorkers)
            if (auto w = entry.second.lock()) workers.push_back(std::move(w));
        outboxWorkers.clear();
    }
    for (auto const& w : workers) w->detachAll();
    workers.clear();
    // 3. The threads: joined when over, let go past the limit.
    bool const joined = transfers_.stop(leftOf(limitMs, start)) & outboxThreads_.stop(leftOf(limitMs, start));
    // 4. The idle connections (those put back by the transfers just over too).
    pool_->shutdown();
    // 5. The caches and observers. A connection still running keeps the
    // TLS sessions and the CA store it uses.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tlsSessions_.reset();
        transcript_.reset();
    }
    caStores_.clear();
    observers_.clear();
    return joined;
}

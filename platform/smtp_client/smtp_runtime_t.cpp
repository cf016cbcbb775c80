#include "smtp_runtime_t.h"

#include "smtp_runtime_core_t.h"

#include <cstdlib>

smtp_runtime_t::smtp_runtime_t() : smtp_runtime_t(smtp_environment_t::fromProcess()) {}

smtp_runtime_t::smtp_runtime_t(smtp_environment_t environment)
    : d(std::make_shared<smtp_runtime_core_t>(std::move(environment))) {}

smtp_runtime_t::~smtp_runtime_t() { d->stop(stopLimitMs_); }

smtp_runtime_t& smtp_runtime_t::instance() {
    // Never destroyed: threads still running at exit may use it. Its exit
    // hooks are registered when the pool first keeps a connection and when
    // a thread set first starts a thread: after libcurl's and OpenSSL's
    // start-up (so they run before OpenSSL's own clean-up at exit) and after
    // the statics a finished exchange made (so the goodbyes at exit still
    // find them).
    static smtp_runtime_t* const runtime = [] {
        auto* made = new smtp_runtime_t();  // starts libcurl and OpenSSL
        made->d->pool().setExitHook([] { instance().d->pool().shutdown(); });
        made->d->transfers().setExitHook([] { instance().d->transfers().stop(0); });
        made->d->outboxThreads().setExitHook([] { instance().d->outboxThreads().stop(0); });
        return made;
    }();
    return *runtime;
}

smtp_environment_t const& smtp_runtime_t::environment() const { return d->environment(); }

void smtp_runtime_t::setStopLimit(int limitMs) { stopLimitMs_ = limitMs; }

bool smtp_runtime_t::waitForPendingTransfers(int timeoutMs) { return d->waitForPending(timeoutMs); }

void smtp_runtime_t::setRetrySchedule(qint64 firstMs, qint64 maxMs, qint64 lifetimeMs) {
    d->setRetrySchedule(firstMs, maxMs, lifetimeMs);
}

void smtp_runtime_t::retrySchedule(qint64* firstMs, qint64* maxMs, qint64* lifetimeMs) const {
    d->retrySchedule(firstMs, maxMs, lifetimeMs);
}

void smtp_runtime_t::setRate(int perMinute) { d->setRate(perMinute); }

int smtp_runtime_t::rate() const { return d->rate(); }

void smtp_runtime_t::installTranscript(std::shared_ptr<smtp_transcript_t> observer) {
    d->setTranscript(std::move(observer));
}

std::shared_ptr<smtp_transcript_t> smtp_runtime_t::installedTranscript() const { return d->transcript(); }

int smtp_runtime_t::idleConnections() const { return d->pool().idleCount(); }

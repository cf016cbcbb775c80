#pragma once
// The SMTP client's runtime: everything its clients share, owned by one
// object. A client uses the default runtime (instance()) unless it is given
// another (smtp_client_t::setRuntime); two runtimes in one process share
// nothing.
//
// A runtime owns: the connections kept idle between queued sends (a client
// of one runtime never takes another's), the TLS sessions resumed, the CA
// stores read, the outbox workers (one per outbox file) and their intake
// and sender threads, the threads of the clients' transfer queues, the
// observers of finished transfers (smtp_delivery_monitor_t is the default
// runtime's), the installed transcript observer, the outbox's retry
// schedule and send rate, and the environment (smtp_environment_t) as it
// was when the runtime was made: LIBSMTP_CA_FILE and LIBSMTP_SYSTEM_CA_DIRS
// changed later do not change what the runtime uses.
//
// Destruction ends the runtime in this order: the work in hand (queued and
// running transfers, outbox hand-overs through their first attempt) is let
// finish within the stop limit (setStopLimit; default: until it is done) and
// reported as usual; the outbox workers let their clients go (retries stay
// in the file for the next run); its threads are joined, those still
// running past the limit let go (each finishes its transfer on its own and
// closes its connection with QUIT); the idle connections are closed with
// QUIT; the caches and observers are dropped. A client that outlives its
// runtime still sends, each send on a fresh connection and a thread the
// runtime no longer waits for: destroy the clients first.
//
// An outbox file stays the process's (smtp_outbox_t::open gives one object
// per file, whose flush() wakes the sender sending from it): give a file to
// the clients of one runtime at a time.
//
// The default runtime is never destroyed (a host's threads may still send
// while the process exits): at exit its idle connections are closed with
// QUIT, before OpenSSL is torn down, its finished threads joined and the
// others let go.
//
// A runtime starts libcurl and OpenSSL when it is made, so that one made
// before main() (a static object) still ends before OpenSSL's clean-up.
//
// Threads: any function may be called from any thread. Never destroy a
// runtime from one of its own threads (an observer or transcript callback):
// its end would wait for itself.

#include "smtp_client_export.h"
#include "smtp_environment_t.h"

#include <QtGlobal>

#include <memory>

class smtp_runtime_core_t;
class smtp_transcript_t;

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_runtime_t {
public:
    // With the environment as it is now.
    smtp_runtime_t();
    explicit smtp_runtime_t(smtp_environment_t environment);
    ~smtp_runtime_t();
    smtp_runtime_t(smtp_runtime_t const&) = delete;
    smtp_runtime_t& operator=(smtp_runtime_t const&) = delete;

    // The default runtime, made at its first use (reading the environment then).
    static smtp_runtime_t& instance();

    smtp_environment_t const& environment() const;

    // How long destruction lets the work in hand finish, in ms (< 0, the
    // default: until it is done).
    void setStopLimit(int limitMs);

    // Waits until every transfer handed to this runtime's clients is over
    // (as smtp_client_t::waitForPendingTransfers does for the default one).
    bool waitForPendingTransfers(int timeoutMs);

    // The outbox's retry schedule and send rate for this runtime's outboxes
    // (smtp_outbox_t::setRetrySchedule and setRate set the default one's).
    void setRetrySchedule(qint64 firstMs, qint64 maxMs, qint64 lifetimeMs);
    void retrySchedule(qint64* firstMs, qint64* maxMs, qint64* lifetimeMs) const;
    void setRate(int perMinute);
    int rate() const;

    // The observer every session of this runtime reports to (null: none;
    // smtp_transcript_t::install sets the default runtime's).
    void installTranscript(std::shared_ptr<smtp_transcript_t> observer);
    std::shared_ptr<smtp_transcript_t> installedTranscript() const;

    // Connections kept idle now, for tests.
    int idleConnections() const;

    // For the library's own units.
    std::shared_ptr<smtp_runtime_core_t> const& core() const { return d; }

private:
    std::shared_ptr<smtp_runtime_core_t> d;
    int stopLimitMs_ = -1;
};

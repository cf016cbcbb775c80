#pragma once
// Private: the queue of a client's asynchronous transfers, run one at a
// time, in order, on a thread of its own that exists while the queue is not
// empty (never waited for by the client; waitForAll() joins it). The thread keeps the worker alive (shared ownership), so a client
// released mid-transfer never waits for the network and what it handed
// over is still sent; the report callback is dropped (under the lock) when
// the client goes, after which outcomes are only logged.

#include "smtp_mail_t.h"
#include "smtp_outcome_t.h"
#include "smtp_settings_t.h"
#include "smtp_submission_t.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class smtp_worker_t : public std::enable_shared_from_this<smtp_worker_t> {
public:
    // Called on the worker thread with the worker's lock held: it must only
    // post (queue) work elsewhere.
    using report_t = std::function<void(smtp_outcome_t const&)>;

    void setReporter(report_t reporter);
    // The transfer's end goes to its handle (also after the client went),
    // to the reporter while set, and to the monitors (smtp_reports_t).
    void post(smtp_settings_t settings, smtp_mail_t mail, std::shared_ptr<smtp_submission_t> handle);

    // Transfers queued or running in every worker of the default runtime
    // (each job counts in the runtime of its settings).
    static bool waitForAll(int timeoutMs);

private:
    struct job_t {
        smtp_settings_t settings;
        smtp_mail_t mail;
        std::shared_ptr<smtp_submission_t> handle;
    };
    void run();

    std::mutex mutex_;
    std::deque<job_t> queue_;
    bool running_ = false;
    report_t reporter_;
};

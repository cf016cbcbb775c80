#include "smtp_worker_t.h"

#include "heap_trim_t.h"
#include "smtp_reports_t.h"
#include "smtp_error_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_runtime_t.h"
#include "smtp_transfer_t.h"
#include "worker_threads_t.h"

#include "classlogs.h"

namespace {
// The transfer threads and the transfers queued or running, of the runtime
// of a job's settings (its client's).
worker_threads_t& transfersOf(smtp_settings_t const& settings) { return smtp_runtime_core_t::of(settings).transfers(); }
}  // namespace

void smtp_worker_t::setReporter(report_t reporter) {
    std::lock_guard<std::mutex> lock(mutex_);
    reporter_ = std::move(reporter);
}

void smtp_worker_t::post(smtp_settings_t settings, smtp_mail_t mail, std::shared_ptr<smtp_submission_t> handle) {
    worker_threads_t& transfers = transfersOf(settings);
    transfers.changePending(1);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({std::move(settings), std::move(mail), std::move(handle)});
    if (running_) return;
    running_ = true;
    transfers.start(nullptr, [self = shared_from_this()] { self->run(); });
}

void smtp_worker_t::run() {
    for (int handled = 0;; ++handled) {
        job_t job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                running_ = false;
                // After a burst, what the queue held goes back to the system.
                if (handled >= heap_trim_t::kAfterMessages) heap_trim_t::release();
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        smtp_outcome_t const o = smtp_transfer_t(job.settings, smtp_transfer_t::reuse_t::pooled).send(job.mail);
        if (o.value != smtp_error_t::NoError)
            utility::logs::classlogs::getInstance()->log_asynch(
                QStringLiteral("SMTP delivery failed [%1] %2").arg(o.value).arg(o.message), utility::logs::LogLevel(2),
                QStringLiteral("connect_login_send"), __FILE__, __LINE__);
        smtp_reports_t::finished(
            smtp_runtime_core_t::of(job.settings).observers(), job.handle.get(), o, smtp_reports_t::reportOf(o),
            [this](smtp_outcome_t const& outcome) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (reporter_) reporter_(outcome);
            },
            false);
        job.handle.reset();  // this thread holds nothing of it once it stops counting
        transfersOf(job.settings).changePending(-1);
    }
}

bool smtp_worker_t::waitForAll(int timeoutMs) {
    return smtp_runtime_t::instance().core()->transfers().waitForAll(timeoutMs);
}

#include "smtp_worker_t.h"

#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_transfer_t.h"

#include "classlogs.h"

#include <chrono>
#include <thread>

namespace {
std::mutex pendingMutex;
std::condition_variable pendingDone;
long pending = 0;

void changePending(long delta) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pending += delta;
    if (pending == 0) pendingDone.notify_all();
}
} // namespace

void smtp_worker_t::setReporter(report_t reporter) {
    std::lock_guard<std::mutex> lock(mutex_);
    reporter_ = std::move(reporter);
}

void smtp_worker_t::post(smtp_settings_t settings, smtp_mail_t mail) {
    changePending(1);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({std::move(settings), std::move(mail)});
    if (running_) return;
    running_ = true;
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void smtp_worker_t::run() {
    for (;;) {
        job_t job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                running_ = false;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        smtp_outcome_t const o = smtp_transfer_t(job.settings).send(job.mail);
        if (o.value != smtp_client_t::NoError)
            utility::logs::classlogs::getInstance()->log_asynch(
                QStringLiteral("SMTP delivery failed [%1] %2").arg(o.value).arg(o.message), utility::logs::LogLevel(2),
                QStringLiteral("connect_login_send"), __FILE__, __LINE__);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reporter_) reporter_(o);
        }
        smtp_delivery_monitor_t::finished(o.ok, o.value, o.message);
        changePending(-1);
    }
}

bool smtp_worker_t::waitForAll(int timeoutMs) {
    std::unique_lock<std::mutex> lock(pendingMutex);
    if (timeoutMs < 0) {
        pendingDone.wait(lock, [] { return pending == 0; });
        return true;
    }
    return pendingDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return pending == 0; });
}

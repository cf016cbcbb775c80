#include "smtp_worker_t.h"

#include "heap_trim_t.h"
#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_transfer_t.h"

#include "classlogs.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <thread>

namespace {
std::mutex pendingMutex;
std::condition_variable pendingDone;
long pending = 0;

// The worker threads, so that waitForAll() can join the ones that are over:
// a thread that is still unwinding (freeing libcurl and TLS state) when the
// process exits would make that state look lost. Never destroyed, so no
// joinable thread is destroyed at exit.
struct thread_entry_t {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
std::mutex threadsMutex;
std::list<thread_entry_t>* const threads = new std::list<thread_entry_t>();

// At exit: join the threads that are over, let the others go.
void releaseThreadsAtExit() {
    std::lock_guard<std::mutex> lock(threadsMutex);
    for (auto& entry : *threads) {
        if (entry.done->load())
            entry.thread.join();
        else
            entry.thread.detach();
    }
    threads->clear();
}

// Joins the threads that have left run(). Caller holds threadsMutex.
void reapFinished() {
    for (auto it = threads->begin(); it != threads->end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads->erase(it);
        } else {
            ++it;
        }
    }
}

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
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([self = shared_from_this(), done]() mutable {
        self->run();
        self.reset();
        done->store(true);
    });
    static bool const atExitRegistered = (std::atexit(releaseThreadsAtExit), true);
    (void)atExitRegistered;
    std::lock_guard<std::mutex> threadsLock(threadsMutex);
    reapFinished();
    threads->push_back({std::move(thread), std::move(done)});
}

void smtp_worker_t::run() {
    for (int handled = 0;; ++handled) {
        job_t job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                running_ = false;
                // After a burst, what the queue held goes back to the system
                // (a single message leaves too little to be worth the walk).
                if (handled >= 16) heap_trim_t::release();
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        smtp_outcome_t const o = smtp_transfer_t(job.settings, smtp_transfer_t::reuse_t::pooled).send(job.mail);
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
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    {
        std::unique_lock<std::mutex> lock(pendingMutex);
        if (timeoutMs < 0)
            pendingDone.wait(lock, [] { return pending == 0; });
        else if (!pendingDone.wait_until(lock, deadline, [] { return pending == 0; }))
            return false;
    }
    // Nothing is pending: the threads are leaving run(); join them (a new
    // transfer posted meanwhile keeps its thread, which is not waited for).
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            reapFinished();
            if (threads->empty())
                return true;
        }
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            if (pending != 0)
                return true;  // new work arrived; what was waited for is over
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

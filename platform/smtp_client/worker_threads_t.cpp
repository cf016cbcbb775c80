#include "worker_threads_t.h"

#include <chrono>
#include <cstdlib>
#include <pthread.h>

worker_threads_t::worker_threads_t() : left_(std::make_shared<left_t>()) {}

worker_threads_t::~worker_threads_t() { release(); }

void worker_threads_t::release() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (auto& entry : threads_) {
        // The last owner of the set may be one of its own threads.
        if (entry.done->load() && entry.thread.get_id() != std::this_thread::get_id())
            entry.thread.join();
        else {
            entry.thread.detach();
            ++letGo_;
        }
    }
    threads_.clear();
}

// Joins the threads that have finished. Caller holds threadsMutex_.
void worker_threads_t::reapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void worker_threads_t::start(const char* name, std::function<void()> fn, std::shared_ptr<std::atomic<bool>> exiting) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([name, fn = std::move(fn), done, left = left_]() mutable {
        if (name) pthread_setname_np(pthread_self(), name);
        fn();
        fn = nullptr;  // drops what it holds (the worker) before saying it is done
        {
            std::lock_guard<std::mutex> lock(left->mutex);
            done->store(true);
            ++left->count;
        }
        left->changed.notify_all();
    });
    std::lock_guard<std::mutex> lock(threadsMutex_);
    if (exitHook_) std::call_once(exitHookOnce_, [this] { std::atexit(exitHook_); });
    reapFinished();
    threads_.push_back({std::move(thread), std::move(exiting), std::move(done)});
}

void worker_threads_t::setExitHook(void (*hook)()) {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    exitHook_ = hook;
}

void worker_threads_t::changePending(long delta) {
    if (delta == 0) return;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_ += delta;
    if (pending_ == 0) pendingDone_.notify_all();
}

bool worker_threads_t::idle() {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_ == 0;
}

bool worker_threads_t::waitForAll(int timeoutMs) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    {
        std::unique_lock<std::mutex> lock(pendingMutex_);
        if (timeoutMs < 0)
            pendingDone_.wait(lock, [this] { return pending_ == 0; });
        else if (!pendingDone_.wait_until(lock, deadline, [this] { return pending_ == 0; }))
            return false;
    }
    // Nothing is in hand: join the threads that are leaving. Work handed
    // over meanwhile keeps its thread, which is not waited for.
    for (;;) {
        unsigned long seen = 0;
        {
            std::lock_guard<std::mutex> lock(left_->mutex);
            seen = left_->count;
        }
        bool leaving = false;
        {
            std::lock_guard<std::mutex> lock(threadsMutex_);
            reapFinished();
            bool const noWork = idle();
            for (auto const& t : threads_) leaving = leaving || (t.exiting ? t.exiting->load() : noWork);
        }
        if (!leaving) return true;
        auto const now = std::chrono::steady_clock::now();
        if (timeoutMs >= 0 && now >= deadline) return true;
        // Until a thread has left (a leaving thread always does); at most
        // 10 ms, should one become leaving without leaving yet.
        auto until = now + std::chrono::milliseconds(10);
        if (timeoutMs >= 0 && deadline < until) until = deadline;
        std::unique_lock<std::mutex> lock(left_->mutex);
        left_->changed.wait_until(lock, until, [&] { return left_->count != seen; });
    }
}

bool worker_threads_t::stop(int timeoutMs) {
    waitForAll(timeoutMs);
    bool all = false;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        reapFinished();
        all = threads_.empty();
    }
    release();
    return all;
}

int worker_threads_t::count() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    return int(threads_.size());
}

#include "worker_threads_t.h"

#include <chrono>
#include <cstdlib>
#include <list>
#include <pthread.h>
#include <thread>

namespace {

// Every worker thread of the process, whatever its kind. Never destroyed.
struct thread_entry_t {
    worker_threads_t const* kind;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> exiting;  // null: leaving whenever its kind has no work in hand
    std::shared_ptr<std::atomic<bool>> done;     // left
};
std::mutex threadsMutex;
auto* const threads = new std::list<thread_entry_t>();

// Told each time a thread has left, so that waitForAll() sleeps until then
// instead of looking again and again. Apart from threadsMutex: a thread
// that left is joined under that one.
std::mutex leftMutex;
auto* const leftChanged = new std::condition_variable();
unsigned long leftCount = 0;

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

// Joins the threads that have finished. Caller holds threadsMutex.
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

} // namespace

void worker_threads_t::start(const char* name, std::function<void()> fn, std::shared_ptr<std::atomic<bool>> exiting) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([name, fn = std::move(fn), done]() mutable {
        if (name) pthread_setname_np(pthread_self(), name);
        fn();
        fn = nullptr;  // drops what it holds (the worker) before saying it is done
        {
            std::lock_guard<std::mutex> lock(leftMutex);
            done->store(true);
            ++leftCount;
        }
        leftChanged->notify_all();
    });
    static bool const atExitRegistered = (std::atexit(releaseThreadsAtExit), true);
    (void)atExitRegistered;
    std::lock_guard<std::mutex> lock(threadsMutex);
    reapFinished();
    threads->push_back({this, std::move(thread), std::move(exiting), std::move(done)});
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
            std::lock_guard<std::mutex> lock(leftMutex);
            seen = leftCount;
        }
        bool leaving = false;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            reapFinished();
            bool const noWork = idle();
            for (auto const& t : *threads)
                if (t.kind == this) leaving = leaving || (t.exiting ? t.exiting->load() : noWork);
        }
        if (!leaving) return true;
        auto const now = std::chrono::steady_clock::now();
        if (timeoutMs >= 0 && now >= deadline) return true;
        // Until a thread has left (a leaving thread always does); at most
        // 10 ms, should one become leaving without leaving yet.
        auto until = now + std::chrono::milliseconds(10);
        if (timeoutMs >= 0 && deadline < until) until = deadline;
        std::unique_lock<std::mutex> lock(leftMutex);
        leftChanged->wait_until(lock, until, [&] { return leftCount != seen; });
    }
}

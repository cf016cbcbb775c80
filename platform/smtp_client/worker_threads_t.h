#pragma once
// Private: the threads of one kind of worker (the client's transfer queue,
// the outbox's intake and sender) and the work they have in hand, so that
// waitForAll() can wait for that work and then join the threads that are
// leaving: a thread still unwinding (freeing libcurl and TLS state) when the
// process exits would make that state look lost.
//
// Finished threads are joined whenever another one starts; at exit the
// finished ones are joined and the others let go. Objects are made with new
// and never destroyed, so no joinable thread is destroyed at exit and a
// thread that outlives main() still finds its counter. Every function may
// be called from any thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class worker_threads_t {
public:
    worker_threads_t() = default;
    worker_threads_t(worker_threads_t const&) = delete;
    worker_threads_t& operator=(worker_threads_t const&) = delete;

    // Starts fn on a new thread, named name when given (seen in ps, top and
    // debuggers); what fn holds is released before the thread counts as
    // finished. exiting is set by whoever decides the thread is to end,
    // before the thread's last piece of work is released; without it the
    // thread is taken to be leaving whenever no work is in hand.
    void start(const char* name, std::function<void()> fn, std::shared_ptr<std::atomic<bool>> exiting = nullptr);

    // Work handed over (delta > 0) or done with (delta < 0).
    void changePending(long delta);

    // Waits until no work is in hand (timeoutMs < 0: without a limit), then
    // joins the threads that are leaving, within the same limit (a thread
    // kept for later work is not waited for). False only when the work was
    // not done in time.
    bool waitForAll(int timeoutMs);

private:
    bool idle();

    std::mutex pendingMutex_;
    std::condition_variable pendingDone_;
    long pending_ = 0;
};

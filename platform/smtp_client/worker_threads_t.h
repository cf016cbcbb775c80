#pragma once
// Private: the threads of one kind of worker (a runtime's transfer queues,
// its outboxes' intake and sender) and the work they have in hand, so that
// waitForAll() can wait for that work and then join the threads that are
// leaving: a thread still unwinding (freeing libcurl and TLS state) when the
// process exits would make that state look lost.
//
// Finished threads are joined whenever another one starts. stop() ends the
// set in order (see there); the destructor joins the threads that are over
// and lets the others go, so no joinable thread is ever destroyed. A thread
// touches only state it shares (std::shared_ptr) once its function has
// returned, so a thread let go may outlive the set. Every function may be
// called from any thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class worker_threads_t {
public:
    worker_threads_t();
    ~worker_threads_t();
    worker_threads_t(worker_threads_t const&) = delete;
    worker_threads_t& operator=(worker_threads_t const&) = delete;

    // Starts fn on a new thread, named name when given (seen in ps, top and
    // debuggers); what fn holds is released before the thread counts as
    // finished. exiting is set by whoever decides the thread is to end,
    // before the thread's last piece of work is released; without it the
    // thread is taken to be leaving whenever no work is in hand.
    void start(const char* name, std::function<void()> fn, std::shared_ptr<std::atomic<bool>> exiting = nullptr);

    // Registers hook with std::atexit when the first thread starts (not
    // before), as the pool does with its own (smtp_pool_t::setExitHook).
    void setExitHook(void (*hook)());

    // Work handed over (delta > 0) or done with (delta < 0).
    void changePending(long delta);

    // Waits until no work is in hand (timeoutMs < 0: without a limit), then
    // joins the threads that are leaving, within the same limit (a thread
    // kept for later work is not waited for). False only when the work was
    // not done in time.
    bool waitForAll(int timeoutMs);

    // The end of the set: waits as waitForAll() does, then joins every
    // thread that is over and lets go the others (still running work past
    // the limit, or kept for later work: whoever keeps it must have told it
    // to leave before). True when every thread was joined.
    bool stop(int timeoutMs);

    // Threads started and not joined yet, and threads let go, for tests.
    int count();
    int letGo() const { return letGo_.load(); }

private:
    struct left_t {  // told each time a thread has left; shared with the threads
        std::mutex mutex;
        std::condition_variable changed;
        unsigned long count = 0;
    };
    struct thread_entry_t {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> exiting;  // null: leaving whenever no work is in hand
        std::shared_ptr<std::atomic<bool>> done;     // left
    };
    bool idle();
    void reapFinished();  // caller holds threadsMutex_
    void release();       // joins what is over, lets the rest go

    std::mutex pendingMutex_;
    std::condition_variable pendingDone_;
    long pending_ = 0;

    // Apart from left_'s mutex: a thread that left is joined under this one.
    std::mutex threadsMutex_;
    std::list<thread_entry_t> threads_;
    std::shared_ptr<left_t> const left_;
    std::atomic<int> letGo_{0};
    void (*exitHook_)() = nullptr;
    std::once_flag exitHookOnce_;
};

// worker_threads_t: after the work in hand is done, waitForAll() joins the
// threads that are leaving (their libcurl and TLS state freed before the
// process may exit) and never waits for a thread kept for later work.

#include "worker_threads_t.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct thread_row_t {
    const char* name;
    bool flagged;  // the thread has an exit flag
    bool kept;     // flagged, not exiting: kept for later work
    bool joined;   // waitForAll() returns after the thread has finished
};

void PrintTo(thread_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_worker_threads : public ::testing::TestWithParam<thread_row_t> {};

TEST_P(smtp_worker_threads, joins_the_threads_that_leave_and_no_other) {
    thread_row_t const r = GetParam();
    // As in the library: made once, never destroyed.
    static worker_threads_t* const threads = new worker_threads_t();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto exiting = r.flagged ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    threads->changePending(1);
    threads->start(
        "test worker",
        [r, exiting, released, finished] {
            if (exiting && !r.kept) exiting->store(true);  // decided to leave, before its work is released
            threads->changePending(-1);
            // After its work, a leaving thread still unwinds for a while; a
            // kept one waits for more.
            if (r.kept)
                released.wait();
            else
                std::this_thread::sleep_for(100ms);
            finished->store(true);
        },
        exiting);
    auto waited = std::async(std::launch::async, [] { return threads->waitForAll(-1); });
    bool const returned = waited.wait_for(10s) == std::future_status::ready;
    bool const finishedThen = finished->load();
    if (exiting) exiting->store(true);
    release.set_value();
    ASSERT_TRUE(returned) << "waitForAll() waited for a thread kept for later work";
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(finishedThen, r.joined);
    EXPECT_TRUE(threads->waitForAll(10000));
    EXPECT_TRUE(finished->load());
}

INSTANTIATE_TEST_SUITE_P(table, smtp_worker_threads,
    ::testing::Values(thread_row_t{"without_exit_flag_joined_once_no_work_is_in_hand", false, false, true},
        thread_row_t{"exiting_joined", true, false, true},
        thread_row_t{"kept_for_later_work_not_waited_for", true, true, false}),
    [](::testing::TestParamInfo<thread_row_t> const& i) { return std::string(i.param.name); });

}  // namespace

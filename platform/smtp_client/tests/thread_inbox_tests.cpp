// thread_inbox_t: calls posted from many threads run on the object's thread,
// each once, in the order of each poster; calls still waiting when the
// object goes never run (the client's reports capture the client).

#include "thread_inbox_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

void runEventsUntil(std::function<bool()> done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(smtp_client, inbox_runs_every_call_once_on_its_thread_in_each_posters_order) {
    thread_inbox_t inbox;
    constexpr int kPosters = 4;
    constexpr int kCalls = 2000;
    QThread* const home = QThread::currentThread();
    std::map<int, std::vector<int>> seen;  // only touched on this thread
    int elsewhere = 0;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kCalls; ++i)
                inbox.post([&, p, i] {
                    if (QThread::currentThread() != home) ++elsewhere;
                    seen[p].push_back(i);
                });
        });
    for (auto& t : posters) t.join();
    runEventsUntil(
        [&] {
            size_t n = 0;
            for (auto const& s : seen) n += s.second.size();
            return n == size_t(kPosters) * kCalls;
        },
        20000);
    EXPECT_EQ(elsewhere, 0);
    ASSERT_EQ(seen.size(), size_t(kPosters));
    for (auto const& s : seen) {
        ASSERT_EQ(s.second.size(), size_t(kCalls)) << "poster " << s.first;
        for (int i = 0; i < kCalls; ++i) ASSERT_EQ(s.second[size_t(i)], i) << "poster " << s.first;
    }
}

TEST(smtp_client, inbox_drops_the_calls_of_an_object_that_is_gone) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        thread_inbox_t inbox;
        std::thread([&] {
            for (int i = 0; i < 100; ++i) inbox.post([ran] { ++*ran; });
        }).join();
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ran->load(), 0);
}

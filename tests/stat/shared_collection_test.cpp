// The exporter's scrapes share a running collection: those that arrive during it wait and get its
// answer, good or not, the one answer by reference; the next scrape collects again, and an answer
// is let go once its scrapes are done with it.
#include "shared_collection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Answer {
    std::string text;
    bool ok;
};
using Shared = ymalloc_stat::SharedCollection<Answer>;
using Held = std::shared_ptr<const Answer>;

// A collection that runs until released, answering "collection N" and the outcome it is told.
struct HeldCollection {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, ok = true;
    int calls = 0;

    Held operator()()
    {
        std::unique_lock<std::mutex> lock(m);
        ++calls;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return std::make_shared<const Answer>(Answer{"collection " + std::to_string(calls), ok});
    }
};

TEST(SharedCollection, ScrapesDuringACollectionWaitForItAndGetItsAnswer)
{
    for (const bool ok : {true, false}) {
        HeldCollection held;
        held.ok = ok;
        Shared shared(std::ref(held));
        constexpr int kLate = 4;
        Held first, late[kLate];
        std::thread starter([&] { first = shared.get(); });
        {
            std::unique_lock<std::mutex> lock(held.m);
            held.cv.wait(lock, [&] { return held.entered; });
        }
        std::vector<std::thread> waiters;
        for (int i = 0; i < kLate; ++i)
            waiters.emplace_back([&, i] { late[i] = shared.get(); });
        while (shared.waiting() < kLate)
            std::this_thread::yield();
        {
            std::lock_guard<std::mutex> lock(held.m);
            held.released = true;
        }
        held.cv.notify_all();
        starter.join();
        for (std::thread &t : waiters)
            t.join();

        EXPECT_EQ(held.calls, 1) << "one collection for the scrapes that met it";
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->text, "collection 1");
        EXPECT_EQ(first->ok, ok);
        for (int i = 0; i < kLate; ++i)
            EXPECT_EQ(late[i], first) << "the answer itself, not a copy";
        EXPECT_EQ(first.use_count(), 1 + kLate) << "only the scrapes hold the answer";

        // a scrape after the collection ended never gets the old answer
        const std::weak_ptr<const Answer> old = first;
        first.reset();
        for (Held &l : late)
            l.reset();
        EXPECT_TRUE(old.expired()) << "an answer is let go when its scrapes are done with it";
        const Held next = shared.get();
        EXPECT_EQ(next->text, "collection 2");
        EXPECT_EQ(next->ok, ok);
        EXPECT_EQ(next.use_count(), 1);
        EXPECT_EQ(shared.waiting(), 0u);
    }
}

}  // namespace

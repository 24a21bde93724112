// The exporter's scrapes share a running collection: those that arrive during it wait and get its
// answer, good or not; the next scrape collects again.
#include "shared_collection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ymalloc_stat::SharedCollection;

// A collection that runs until released, answering "collection N" and the outcome it is told.
struct HeldCollection {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, ok = true;
    int calls = 0;

    bool operator()(std::string &out)
    {
        std::unique_lock<std::mutex> lock(m);
        ++calls;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        out = "collection " + std::to_string(calls);
        return ok;
    }
};

TEST(SharedCollection, ScrapesDuringACollectionWaitForItAndGetItsAnswer)
{
    for (const bool ok : {true, false}) {
        HeldCollection held;
        held.ok = ok;
        SharedCollection shared(std::ref(held));
        constexpr int kLate = 4;
        std::string first, late[kLate];
        bool first_ok = !ok, late_ok[kLate];
        std::thread starter([&] { first_ok = shared.get(first); });
        {
            std::unique_lock<std::mutex> lock(held.m);
            held.cv.wait(lock, [&] { return held.entered; });
        }
        std::vector<std::thread> waiters;
        for (int i = 0; i < kLate; ++i)
            waiters.emplace_back([&, i] { late_ok[i] = shared.get(late[i]); });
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
        EXPECT_EQ(first, "collection 1");
        EXPECT_EQ(first_ok, ok);
        for (int i = 0; i < kLate; ++i) {
            EXPECT_EQ(late[i], "collection 1");
            EXPECT_EQ(late_ok[i], ok);
        }
        // a scrape after the collection ended never gets the old answer
        std::string next;
        EXPECT_EQ(shared.get(next), ok);
        EXPECT_EQ(next, "collection 2");
        EXPECT_EQ(shared.waiting(), 0u);
    }
}

}  // namespace

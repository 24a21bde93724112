// Named blocks in threaded mode: failures of the lock around the registry, and exact counters
// under concurrent allocation and release.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "counters.h"
#include "ktrace_testing.h"
#include "mutex_fault.h"
#include "trace_expect.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

class Threaded : public testing::Test {
protected:
    void SetUp() override { ythread_state = 1; }
};

kt_record last_record()
{
    kt_record r{};
    EXPECT_EQ(kt_trace_snapshot(&r, 1), 1u);
    return r;
}

TEST_F(Threaded, LockFailureOnCreateReturnsNullAndCountsNothing)
{
    const std::uint32_t known = 0x00100001, fresh = 0x00100002;
    // Another thread makes the record, so this one has not cached it and must take the lock.
    void *p = nullptr;
    std::thread([&] { p = ymalloc_named(known, 8); }).join();
    mutex_fault_lock(EINVAL);
    EXPECT_EQ(ymalloc_named(fresh, 8), nullptr);
    EXPECT_EQ(kt_trace_count(2), 1u);
    const kt_record r = last_record();
    EXPECT_EQ(r.number, 2u);
    EXPECT_EQ(r.flags, 0x03000000u);
    EXPECT_EQ(std::string(r.text), std::string("ymalloc_named get lock failed, ret ") + std::strerror(EINVAL));
    bool found = true;
    counters_of(fresh, &found);
    EXPECT_FALSE(found);

    // A known module is not charged a failure either: the block was never asked for.
    mutex_fault_lock(EAGAIN);
    EXPECT_EQ(ycalloc_named(known, 1, 8), nullptr);
    EXPECT_EQ(counters_of(known), (Counters{1, 0, 0, 20, 8}));

    void *q = ymalloc_named(fresh, 8);
    EXPECT_NE(q, nullptr);
    yfree_named(q);
    yfree_named(p);
}

struct LockFault {
    const char *name;
    bool unlock;         // fault the unlock, else the lock
    bool on_release;     // during yfree_named, else during allocation
    unsigned message;
    const char *prefix;  // text before the error text
    friend void PrintTo(const LockFault &c, std::ostream *os) { *os << c.name; }
};

class ThreadedLockFaults : public testing::TestWithParam<LockFault> {};

TEST_P(ThreadedLockFaults, StopWithTheirMessage)
{
    const LockFault &f = GetParam();
    const std::string text = std::string(f.prefix) + std::strerror(EPERM);
    EXPECT_DEATH(
        {
            ythread_state = 1;
            // Allocated by another thread: this one has not cached the record, so the release
            // looks it up under the lock.
            void *p = nullptr;
            std::thread([&] { p = ymalloc_named(0x00100003, 8); }).join();
            if (f.unlock)
                mutex_fault_unlock(EPERM);
            else
                mutex_fault_lock(EPERM);
            if (f.on_release)
                yfree_named(p);
            else
                ymalloc_named(0x00100004, 8);
        },
        trace_line_regex(f.message, 0, regex_escape(text)));
}

INSTANTIATE_TEST_SUITE_P(
    ThreadedDeath, ThreadedLockFaults,
    testing::Values(
        LockFault{"create_unlock", true, false, 3, "ymalloc_named release lock failed, ret "},
        LockFault{"find_lock", false, true, 8, "abcdefghijklmnop get lock failed, ret "},
        LockFault{"find_unlock", true, true, 9, "abcdefghijklmnop release lock failed, ret "}),
    [](const auto &info) { return std::string(info.param.name); });

// Several threads allocate, share and release for modules of their own and for one module they
// all charge; afterwards every counter is exact.
TEST_F(Threaded, ConcurrentAllocationAndReleaseKeepCountersExact)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    constexpr std::uint32_t kShared = 0x00200000;
    constexpr std::uint32_t kOwnBase = 0x00300000;
    constexpr int kKeep = 5;  // blocks each thread leaves live on each module

    std::vector<std::thread> threads;
    std::vector<std::vector<void *>> kept(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &kept] {
            const std::uint32_t own = kOwnBase + static_cast<std::uint32_t>(t);
            for (int i = 0; i < kRounds; ++i) {
                const std::size_t size = 1 + static_cast<std::size_t>((i * 7 + t) % 200);
                void *a = ymalloc_named(own, size);
                void *b = ycalloc_named(kShared, 1, size);
                ASSERT_NE(a, nullptr);
                ASSERT_NE(b, nullptr);
                std::memset(a, t, size);
                // Share b with a second holder, release in either order.
                ymem_lock(b);
                yfree_named(b);
                ASSERT_EQ(ymalloc_verify(a), own);
                ASSERT_EQ(ymalloc_get_req_size(b), static_cast<std::int32_t>(size));
                yfree_named(b);
                yfree_named(a);
            }
            for (int k = 0; k < kKeep; ++k) {
                kept[t].push_back(ymalloc_named(own, 10));
                kept[t].push_back(ymalloc_named(kShared, 10));
            }
        });
    }
    for (auto &th : threads)
        th.join();

    const std::uint64_t rounds = kRounds;
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(counters_of(kOwnBase + t), (Counters{rounds + kKeep, rounds, 0, kKeep * 22, kKeep * 10}))
            << "thread " << t;
    EXPECT_EQ(counters_of(kShared),
              (Counters{kThreads * (rounds + kKeep), kThreads * rounds, 0, kThreads * kKeep * 22,
                        kThreads * kKeep * 10}));
    for (auto &list : kept)
        for (void *p : list)
            yfree_named(p);
    EXPECT_EQ(counters_of(kShared).cur_size, 0u);
}

// Many threads creating the same and different modules at once: every module gets exactly one
// record, found by all of them.
TEST_F(Threaded, ConcurrentFirstTouchCreatesOneRecordPerModule)
{
    constexpr int kThreads = 6;
    constexpr std::uint32_t kModules = 300;
    std::vector<std::thread> threads;
    std::vector<std::vector<void *>> blocks(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &blocks] {
            for (std::uint32_t m = 0; m < kModules; ++m)
                blocks[t].push_back(ymalloc_named(0x00400000 + (m * 7919) % kModules + 1, 4));
        });
    for (auto &th : threads)
        th.join();
    std::uint32_t id = 0, seen = 0;
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id)) {
        ++seen;
        EXPECT_EQ(counters_of(id).alloc_cnt, static_cast<std::uint64_t>(kThreads)) << std::hex << id;
    }
    EXPECT_EQ(seen, kModules);
    for (auto &list : blocks)
        for (void *p : list)
            yfree_named(p);
}

}  // namespace

// The records a thread used last, remembered in front of its table (threaded mode) and of the
// module table (outside it): every lookup still lands on the right record, a remembered record
// never spares a lock or a table entry the thread's table would not, and nothing remembered
// outlives the table or crosses between the modes.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "counters.h"
#include "ktrace_testing.h"
#include "mutex_fault.h"
#include "russet_testing.h"
#include "tags.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

constexpr unsigned kTableCreatedMessage = 34;

template <class F>
unsigned long locks_taken(F &&f)
{
    const unsigned long before = mutex_lock_calls();
    f();
    return mutex_lock_calls() - before;
}

std::uint64_t tag_calls(std::uint32_t tag)
{
    russet_tag_stats s{};
    russet_get_tag_stats(tag, &s);
    return s.calls;
}

// Nine modules in one bucket of every table (they differ only in their component field), more
// than a thread remembers, so remembered entries must be replaced and chains walked and reordered.
std::vector<std::uint32_t> colliding_ids(std::uint32_t own)
{
    std::vector<std::uint32_t> ids;
    for (std::uint32_t comp = 3; comp < 12; ++comp)
        ids.push_back(YMALLOC_MAKE_ID(comp, own));
    return ids;
}

struct Mode {
    const char *name;
    int state;
    std::uint32_t own;  // own id of the case's modules, so that each case has records of its own
    friend void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }
};

class RecentRecords : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override { ythread_state = GetParam().state; }
    void TearDown() override { ythread_state = 1; }
};

// Blocks of every module held at once, released in another order than they were made, then pairs
// in a pattern that revisits each module at a different distance: each block is charged to its
// own module and no lookup after the first meeting takes the lock.
TEST_P(RecentRecords, EveryLookupFindsItsOwnModule)
{
    const std::vector<std::uint32_t> ids = colliding_ids(GetParam().own);
    std::vector<std::uint64_t> pairs(ids.size(), 1);  // the first meeting
    std::thread([&] {
        for (const std::uint32_t id : ids)
            yfree_named(ymalloc_named(id, 8));

        struct Held {
            void *p;
            std::uint32_t id;
        };
        std::vector<Held> blocks;
        const unsigned long locks = locks_taken([&] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    const std::size_t m = (i * (round + 2)) % ids.size();
                    blocks.push_back({ymalloc_named(ids[m], 16 + i), ids[m]});
                    pairs[m] += 1;
                }
            // 7 is prime to the 27 blocks, so this visits each once.
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                const Held &b = blocks[(i * 7) % blocks.size()];
                EXPECT_EQ(ymalloc_verify(b.p), b.id);
                yfree_named(b.p);
            }
            for (std::size_t k = 0; k < 200; ++k) {
                const std::size_t m = (k * k) % ids.size();
                void *p = ymalloc_named(ids[m], 4);
                EXPECT_EQ(ymalloc_verify(p), ids[m]);
                yfree_named(p);
                pairs[m] += 1;
            }
        });
        EXPECT_EQ(locks, 0u);
    }).join();

    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(counters_of(ids[i]), (Counters{pairs[i], pairs[i], 0, 0, 0})) << std::hex << ids[i];
}

INSTANTIATE_TEST_SUITE_P(Modes, RecentRecords,
                         testing::Values(Mode{"threaded", 1, 0x101}, Mode{"unthreaded", 0, 0x102}),
                         [](const auto &info) { return std::string(info.param.name); });

// A record remembered outside threaded mode is not used once the process turns threaded: the
// thread's first threaded lookup still makes its table, announces it, takes the lock and caches
// the record.
TEST(RecentRecordsAcrossModes, RememberedOutsideThreadedModeIsNotUsedInIt)
{
    const std::uint32_t id = YMALLOC_MAKE_ID(3, 0x103);
    std::thread([&] {
        ythread_state = 0;
        yfree_named(ymalloc_named(id, 8));
        void *p = ymalloc_named(id, 8);

        ythread_state = 1;
        const std::uint64_t tables = tag_calls(kTagLocalTable);
        const std::uint64_t announced = kt_trace_count(kTableCreatedMessage);
        const std::uint64_t entries = tag_calls(kTagNodeLookup);
        EXPECT_EQ(locks_taken([&] { yfree_named(p); }), 1u);
        EXPECT_EQ(tag_calls(kTagLocalTable), tables + 1);
        EXPECT_EQ(kt_trace_count(kTableCreatedMessage), announced + 1);
        EXPECT_EQ(tag_calls(kTagNodeLookup), entries + 1);
        EXPECT_EQ(locks_taken([&] { yfree_named(ymalloc_named(id, 8)); }), 0u);
    }).join();
    EXPECT_EQ(counters_of(id), (Counters{3, 3, 0, 0, 0}));
}

// What a destructor that runs after the thread's table is gone sees.
struct LateUse {
    std::uint32_t id = 0;
    std::atomic<unsigned long> locks{0};
    std::atomic<std::uint64_t> announced{0};
    std::atomic<bool> ran{false};
};
LateUse g_late;

extern "C" void late_destructor(void *)
{
    const std::uint64_t before = kt_trace_count(kTableCreatedMessage);
    g_late.locks = locks_taken([] { yfree_named(ymalloc_named(g_late.id, 8)); });
    g_late.announced = kt_trace_count(kTableCreatedMessage) - before;
    g_late.ran = true;
}

// The thread's table and its remembered records go together at thread exit: a later destructor
// that allocates meets the module afresh (a new table, announced, and the lock), never a record
// remembered for the table that was released.
TEST(RecentRecordsAtThreadExit, AreForgottenWithTheTable)
{
    ythread_state = 1;
    g_late.id = YMALLOC_MAKE_ID(3, 0x104);
    // The library's key exists before this one, so its destructor runs first.
    yfree_named(ymalloc_named(g_late.id, 8));
    pthread_key_t late;
    ASSERT_EQ(pthread_key_create(&late, late_destructor), 0);
    std::thread([&] {
        yfree_named(ymalloc_named(g_late.id, 8));
        pthread_setspecific(late, &g_late);
    }).join();
    ASSERT_TRUE(g_late.ran.load());
    EXPECT_EQ(g_late.locks.load(), 1u);
    EXPECT_EQ(g_late.announced.load(), 1u);
    EXPECT_EQ(counters_of(g_late.id), (Counters{3, 3, 0, 0, 0}));
    pthread_key_delete(late);
}

}  // namespace

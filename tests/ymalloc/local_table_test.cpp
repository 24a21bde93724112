// Thread-level tables in threaded mode: each thread's cache of the module records it has met, the
// locks it saves, what happens when an entry cannot be allocated, its release at thread exit, and
// the fatal stops of its creation.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "counters.h"
#include "ktrace_testing.h"
#include "mutex_fault.h"
#include "pthread_fault.h"
#include "russet_testing.h"
#include "tags.h"
#include "trace_expect.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

constexpr unsigned kTableCreatedMessage = 34;
constexpr std::uint32_t kInfoFlags = 0x05000000u;
constexpr std::uint32_t kFailureFlags = 0x03000000u;

russet_tag_stats tag_stats(std::uint32_t tag)
{
    russet_tag_stats s{};
    russet_get_tag_stats(tag, &s);  // a tag never used reads as zeros
    return s;
}

bool tag_used(std::uint32_t tag)
{
    russet_tag_stats s{};
    return russet_get_tag_stats(tag, &s) == 0;
}

// Pointers travel through the trace facility as 32-bit integers.
std::string ptr_text(std::uintptr_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIx32, static_cast<std::uint32_t>(value));
    return buf;
}

// The newest record with this number among the ring's records; fails the test when there is none.
kt_record newest_record(unsigned number)
{
    std::vector<kt_record> ring(KT_RING_CAPACITY);
    const std::size_t n = kt_trace_snapshot(ring.data(), ring.size());
    for (std::size_t i = n; i > 0; --i)
        if (ring[i - 1].number == number)
            return ring[i - 1];
    ADD_FAILURE() << "no record #" << number << " in the ring";
    return kt_record{};
}

// Lock acquisitions anywhere in the process while f runs.
template <class F>
unsigned long locks_taken(F &&f)
{
    const unsigned long before = mutex_lock_calls();
    f();
    return mutex_lock_calls() - before;
}

// The calling thread's table, read through the key the library created.
const void *own_table() { return pthread_getspecific(pthread_fault_last_key()); }

class LocalTable : public testing::Test {
protected:
    void SetUp() override { ythread_state = 1; }
};

TEST_F(LocalTable, FirstUseCreatesTheTableAndAnnouncesIt)
{
    const std::uint32_t id = 0x00100001;
    const unsigned long keys_before = pthread_key_create_calls();
    ASSERT_FALSE(tag_used(kTagLocalTable));

    void *p = ymalloc_named(id, 8);
    ASSERT_NE(p, nullptr);
    const russet_tag_stats table = tag_stats(kTagLocalTable);
    EXPECT_EQ(table.calls, 1u);
    EXPECT_EQ(table.bytes, 1024u * sizeof(void *));
    EXPECT_EQ(pthread_key_create_calls() - keys_before, 1u);
    EXPECT_NE(pthread_fault_last_destructor(), nullptr);
    const void *main_table = own_table();
    ASSERT_NE(main_table, nullptr);

    ASSERT_EQ(kt_trace_count(kTableCreatedMessage), 1u);
    const kt_record r = newest_record(kTableCreatedMessage);
    EXPECT_EQ(r.flags, kInfoFlags);
    EXPECT_EQ(std::string(r.text), "pthread: " + ptr_text(pthread_self()) +
                                       ", thread_data: " + ptr_text(reinterpret_cast<std::uintptr_t>(main_table)));

    // The same thread again: no new table, no new announcement.
    void *q = ymalloc_named(id, 8);
    yfree_named(q);
    EXPECT_EQ(tag_stats(kTagLocalTable).calls, 1u);
    EXPECT_EQ(kt_trace_count(kTableCreatedMessage), 1u);

    // Another thread gets a table of its own under the same key; its first use is a release.
    const void *other_table = nullptr;
    pthread_t other_self{};
    std::thread([&] {
        yfree_named(p);
        other_table = own_table();
        other_self = pthread_self();
    }).join();
    ASSERT_NE(other_table, nullptr);
    EXPECT_NE(other_table, main_table);
    EXPECT_EQ(tag_stats(kTagLocalTable).calls, 2u);
    EXPECT_EQ(pthread_key_create_calls() - keys_before, 1u);
    ASSERT_EQ(kt_trace_count(kTableCreatedMessage), 2u);
    const kt_record r2 = newest_record(kTableCreatedMessage);
    EXPECT_EQ(r2.flags, kInfoFlags);
    EXPECT_EQ(std::string(r2.text), "pthread: " + ptr_text(other_self) + ", thread_data: " +
                                        ptr_text(reinterpret_cast<std::uintptr_t>(other_table)));
    EXPECT_EQ(counters_of(id), (Counters{2, 2, 0, 0, 0}));
}

TEST_F(LocalTable, RepeatUseOfAKnownModuleTakesNoLock)
{
    const std::uint32_t id = 0x00100002;
    constexpr int kPairs = 1000;
    void *first = nullptr;
    EXPECT_EQ(locks_taken([&] { first = ymalloc_named(id, 16); }), 1u);
    EXPECT_EQ(locks_taken([&] { yfree_named(first); }), 0u);

    const unsigned long locks = locks_taken([&] {
        for (int i = 0; i < kPairs; ++i) {
            void *p = ymalloc_named(id, 16);
            yfree_named(p);
        }
    });
    RecordProperty("lock_acquisitions_over_1000_pairs", static_cast<int>(locks));
    std::printf("lock acquisitions over %d allocation+release pairs of a known module: %lu\n", kPairs, locks);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(counters_of(id), (Counters{kPairs + 1, kPairs + 1, 0, 0, 0}));
}

// How the main thread first meets a module whose record another thread created.
struct FirstMeeting {
    const char *name;
    bool by_release;      // releases one of the other thread's blocks, else allocates
    std::uint32_t tag;    // the tag of the entry it caches
    friend void PrintTo(const FirstMeeting &c, std::ostream *os) { *os << c.name; }
};

class LocalTableSharing : public LocalTable, public testing::WithParamInterface<FirstMeeting> {};

TEST_P(LocalTableSharing, RecordOfAnotherThreadIsFoundOnceThroughTheTableThenCached)
{
    const FirstMeeting &c = GetParam();
    const std::uint32_t id = 0x00100003;
    void *theirs[3] = {};
    std::thread([&] {
        for (void *&p : theirs)
            p = ymalloc_named(id, 8);
    }).join();
    const std::uint64_t records = tag_stats(kTagRecord).calls;
    const std::uint64_t entries = tag_stats(c.tag).calls;

    void *mine = nullptr;
    EXPECT_EQ(locks_taken([&] {
                  if (c.by_release)
                      yfree_named(theirs[0]);
                  else
                      mine = ymalloc_named(id, 8);
              }),
              1u);
    EXPECT_EQ(tag_stats(c.tag).calls, entries + 1);
    EXPECT_EQ(tag_stats(kTagRecord).calls, records) << "found, not created again";

    // From now on this thread finds the record in its own table, whichever road it takes.
    const std::uint64_t alloc_entries = tag_stats(kTagNodeAlloc).calls;
    const std::uint64_t lookup_entries = tag_stats(kTagNodeLookup).calls;
    EXPECT_EQ(locks_taken([&] {
                  if (!c.by_release)
                      yfree_named(theirs[0]);
                  yfree_named(theirs[1]);
                  void *again = ymalloc_named(id, 8);
                  ASSERT_EQ(ymalloc_verify(again), id);
                  yfree_named(again);
                  yfree_named(mine);
                  yfree_named(theirs[2]);
              }),
              0u);
    EXPECT_EQ(tag_stats(kTagNodeAlloc).calls, alloc_entries);
    EXPECT_EQ(tag_stats(kTagNodeLookup).calls, lookup_entries);
    const std::uint64_t allocs = c.by_release ? 4 : 5;
    EXPECT_EQ(counters_of(id), (Counters{allocs, allocs, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(LocalTable, LocalTableSharing,
                         testing::Values(FirstMeeting{"allocation_first", false, kTagNodeAlloc},
                                         FirstMeeting{"release_first", true, kTagNodeLookup}),
                         [](const auto &info) { return std::string(info.param.name); });

// A cache entry that cannot be allocated, on each road that adds one.
struct EntryFailure {
    const char *name;
    bool by_release;  // the road is a release of another thread's block, else an allocation
    std::uint32_t tag;
    unsigned message;
    friend void PrintTo(const EntryFailure &c, std::ostream *os) { *os << c.name; }
};

class LocalTableEntryFailure : public LocalTable, public testing::WithParamInterface<EntryFailure> {};

TEST_P(LocalTableEntryFailure, IsReportedTheOperationSucceedsAndTheNextLookupCachesAgain)
{
    const EntryFailure &c = GetParam();
    const std::uint32_t id = 0x00100004;
    std::vector<void *> theirs(3), mine;
    std::thread([&] {
        for (void *&p : theirs)
            p = ymalloc_named(id, 8);
    }).join();
    std::size_t released = 0;
    // One operation on the road under test. The counters are read outside: reading them takes the
    // lock.
    auto operate = [&] {
        if (c.by_release)
            yfree_named(theirs[released++]);
        else
            mine.push_back(ymalloc_named(id, 8));
    };
    // Each operation did what it was asked.
    auto operations_done = [&] {
        const std::uint64_t allocs = theirs.size() + mine.size();
        return counters_of(id) == Counters{allocs, released, 0, (allocs - released) * 20, (allocs - released) * 8};
    };

    russet_inject_failure(c.tag, 0, 1);
    EXPECT_EQ(locks_taken(operate), 1u);
    EXPECT_TRUE(operations_done()) << counters_of(id);
    EXPECT_EQ(tag_stats(c.tag).failures, 1u);
    ASSERT_EQ(kt_trace_count(c.message), 1u);
    const kt_record r = newest_record(c.message);
    EXPECT_EQ(r.flags, kFailureFlags);
    EXPECT_STREQ(r.text, "Failed to add module to thread-level HASH table [ret 12]");

    // Not cached: the next lookup takes the lock again and this time caches the record.
    const std::uint64_t entries = tag_stats(c.tag).calls;
    EXPECT_EQ(locks_taken(operate), 1u);
    EXPECT_EQ(tag_stats(c.tag).calls, entries + 1);
    EXPECT_EQ(locks_taken(operate), 0u);
    EXPECT_TRUE(operations_done()) << counters_of(id);
    EXPECT_EQ(kt_trace_count(c.message), 1u);

    for (std::size_t i = released; i < theirs.size(); ++i)
        yfree_named(theirs[i]);
    for (void *p : mine)
        yfree_named(p);
    EXPECT_EQ(counters_of(id).cur_size, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    LocalTable, LocalTableEntryFailure,
    testing::Values(EntryFailure{"allocation_road", false, kTagNodeAlloc, 4},
                    EntryFailure{"block_lookup_road", true, kTagNodeLookup, 10}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LocalTable, ThreadExitReturnsEveryEntryAndTheTable)
{
    // Blocks of the main thread, looked up by the exiting threads.
    void *main_blocks[] = {ymalloc_named(0x00100010, 8), ymalloc_named(0x00100011, 8)};
    const std::uint32_t own_ids[] = {0x00100020, 0x00100021, 0x00100022, 0x00100023};

    for (int round = 0; round < 2; ++round) {
        std::uint64_t entries = 0, tables = 0, frees_at_end = 0;
        std::thread([&] {
            const std::uint64_t alloc0 = tag_stats(kTagNodeAlloc).calls;
            const std::uint64_t lookup0 = tag_stats(kTagNodeLookup).calls;
            const std::uint64_t table0 = tag_stats(kTagLocalTable).calls;
            std::vector<void *> blocks;
            for (std::uint32_t id : own_ids) {
                blocks.push_back(ymalloc_named(id, 8));
                blocks.push_back(ymalloc_named(id, 24));
            }
            for (void *p : main_blocks)
                EXPECT_NE(ymalloc_verify(p), 0u);
            for (void *p : blocks)
                yfree_named(p);
            entries = tag_stats(kTagNodeAlloc).calls - alloc0 + tag_stats(kTagNodeLookup).calls - lookup0;
            tables = tag_stats(kTagLocalTable).calls - table0;
            frees_at_end = russet_free_count();
        }).join();
        EXPECT_EQ(entries, 6u) << "round " << round;
        EXPECT_EQ(tables, 1u) << "round " << round;
        EXPECT_EQ(russet_free_count() - frees_at_end, entries + tables) << "round " << round;
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    for (void *p : main_blocks)
        yfree_named(p);
}

TEST_F(LocalTable, ThreadExitAfterThreadedModeEndsReleasesNothing)
{
    // The table stays reachable from here, so that it does not count as a leak.
    static std::atomic<const void *> kept_table{nullptr};
    std::atomic<int> step{0};
    std::uint64_t frees_at_end = 0;
    std::thread t([&] {
        yfree_named(ymalloc_named(0x00100030, 8));
        kept_table = own_table();
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        frees_at_end = russet_free_count();
    });
    while (step.load() != 1)
        std::this_thread::yield();
    ythread_state = 0;
    step = 2;
    t.join();
    EXPECT_NE(kept_table.load(), nullptr);
    EXPECT_EQ(russet_free_count(), frees_at_end);
}

TEST(LocalTableOutsideThreadedMode, NoKeyNoTableAndNothingAtThreadExit)
{
    ythread_state = 0;  // before the program's first allocation, as a single-threaded process does
    const unsigned long keys = pthread_key_create_calls(), onces = pthread_once_calls();
    const std::uint32_t id = 0x00100040;
    void *p = ymalloc_named(id, 8);
    std::uint64_t frees_at_end = 0;
    unsigned long locks = 1;
    std::thread([&] {
        locks = locks_taken([&] {
            yfree_named(p);
            yfree_named(ymalloc_named(id, 8));
            yfree_named(ymalloc_named(id + 1, 8));
        });
        frees_at_end = russet_free_count();
    }).join();
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(russet_free_count(), frees_at_end);
    EXPECT_EQ(pthread_key_create_calls(), keys);
    EXPECT_EQ(pthread_once_calls(), onces);
    EXPECT_FALSE(tag_used(kTagLocalTable));
    EXPECT_FALSE(tag_used(kTagNodeAlloc));
    EXPECT_FALSE(tag_used(kTagNodeLookup));
    EXPECT_EQ(kt_trace_count(kTableCreatedMessage), 0u);
    EXPECT_EQ(counters_of(id), (Counters{2, 2, 0, 0, 0}));
}

// --- fatal stops of the table's creation -----------------------------------------------------

struct SetupFault {
    const char *name;
    void (*arm)();
    unsigned message;
    std::string text;
    friend void PrintTo(const SetupFault &c, std::ostream *os) { *os << c.name; }
};

class LocalTableSetupFaults : public testing::TestWithParam<SetupFault> {};

TEST_P(LocalTableSetupFaults, StopWithTheirExactTraceLine)
{
    const SetupFault &f = GetParam();
    char line[160];
    std::snprintf(line, sizeof line, "trace #%u [0x00000000] %s\n", f.message, f.text.c_str());
    EXPECT_DEATH(
        {
            ythread_state = 1;
            f.arm();
            ymalloc_named(0x00100050, 8);
        },
        death_output_is(line));
}

INSTANTIATE_TEST_SUITE_P(
    LocalTableDeath, LocalTableSetupFaults,
    testing::Values(
        SetupFault{"key_create", [] { pthread_fault_key_create(EAGAIN); }, 35,
                   std::string("pthread_key_create failed: ") + std::strerror(EAGAIN)},
        SetupFault{"once", [] { pthread_fault_once(EINVAL); }, 31,
                   std::string("pthread_key_create failed: ") + std::strerror(EINVAL)},
        SetupFault{"table", [] { russet_inject_failure(kTagLocalTable, 0, 1); }, 32, "No space for local_table"},
        SetupFault{"setspecific", [] { pthread_fault_setspecific(ENOMEM); }, 33,
                   std::string("pthread_setspecific failed: ") + std::strerror(ENOMEM) + " [12]"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

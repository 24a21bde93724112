// Statistics and enumeration: a module's counters, the ordered index's own allocation counters and
// the walk over every module id, outside and inside threaded mode, with faults of the lock (the
// mutex functions are interposed by this program) and of the index's search.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avl_tree.h"
#include "avltree_testing.h"
#include "counters.h"
#include "ktrace_testing.h"
#include "mutex_fault.h"
#include "russet_testing.h"
#include "tags.h"
#include "trace_expect.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

// The queries return int while the index code is unsigned, so the constant is converted once here
// for plain comparisons.
constexpr int kEnd = static_cast<int>(YMALLOC_AVL_NOT_FOUND);
// Outputs are preset to this and to kUntouched, so a store on a road that must not write becomes
// visible.
constexpr std::uint32_t kUntouchedId = 0xa5a5a5a5u;
constexpr std::uint64_t kUntouched = 0xdeadbeefcafef00dull;

// Creates the record of id and leaves the module with no live block.
void make_module(std::uint32_t id)
{
    void *p = ymalloc_named(id, 1);
    // A fatal assertion leaves only this helper. The calling test goes on with the failure
    // recorded, so later mismatches may follow from it.
    ASSERT_NE(p, nullptr) << std::hex << id;
    yfree_named(p);
}

// Leaves the index and its compare structure in place without any record: the very first record
// gets no memory.
void make_empty_index()
{
    // The index is set up before its first record is requested, so failing that one request leaves
    // tree set with nothing in it. This works only if no record has been created before.
    russet_inject_failure(kTagRecord, 0, 1);
    ASSERT_EQ(ymalloc_named(0x00100001, 1), nullptr);
    ASSERT_NE(tree, nullptr);
}

struct Walk {
    std::vector<std::uint32_t> ids;
    // Holds the first non-zero code returned, or -1 for a walk that was cut short. Tests must
    // compare it with kEnd, since a real error also stops the loop.
    int end = 0;
};

// A full walk; a walk that does not end within limit steps stops there with end -1.
Walk walk_all(std::size_t limit = 1u << 16)
{
    Walk w;
    std::uint32_t id = 0;
    int r = ymalloc_get_first(&id);
    while (r == 0) {
        // The check runs after a successful step and before the id is stored, so limit ids are
        // still accepted and only one more counts as endless. A walk that kept returning the same
        // id would stop here.
        if (w.ids.size() == limit) {
            w.end = -1;
            return w;
        }
        w.ids.push_back(id);
        // The id just visited is the starting point and its variable also receives the next one,
        // so a walk needs no other state between steps.
        r = ymalloc_get_next(id, &id);
    }
    w.end = r;
    return w;
}

kt_record last_record()
{
    // Callers use this right after checking that the trace total rose by one, so the record read
    // back is the one their call produced.
    kt_record r{};
    EXPECT_EQ(kt_trace_snapshot(&r, 1), 1u);
    return r;
}

// Copied into a string because a later strerror call may overwrite the buffer it returned.
std::string errtext(int e) { return std::strerror(e); }

std::string code_text(const char *format, std::uint32_t code)
{
    char text[128];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(code));
    return text;
}

// --- before the first named allocation ---------------------------------------------------------

TEST(BeforeFirstAllocation, EveryQueryReportsNothing)
{
    // The test needs a process without any earlier named allocation; the fatal check stops it
    // early if an index already exists.
    ASSERT_EQ(tree, nullptr);
    const std::uint64_t traced = kt_trace_total();
    std::uint32_t id = kUntouchedId;
    EXPECT_EQ(ymalloc_get_first(&id), 2);
    EXPECT_EQ(ymalloc_get_first(nullptr), 2);  // the missing index is reported before the output
    EXPECT_EQ(ymalloc_get_next(0, &id), 2);
    EXPECT_EQ(ymalloc_get_next(0xffffffffu, &id), 2);
    EXPECT_EQ(ymalloc_get_next(5, nullptr), 22);  // here the output is checked first
    EXPECT_EQ(id, kUntouchedId);

    // All five fields are preset so that a partial store before the error return would be noticed.
    Counters c{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(ymalloc_get_stats(1, &c.alloc_cnt, &c.free_cnt, &c.fail_cnt, &c.cur_size, &c.cur_req_size), 2);
    EXPECT_EQ(c, (Counters{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}));
    EXPECT_EQ(ymalloc_get_stats(1, nullptr, nullptr, nullptr, nullptr, nullptr), 2);

    std::uint64_t node_cnt = kUntouched, node_size = kUntouched;
    // Unlike the other queries, this one reports no error without an index: it stores zeros in its
    // outputs.
    ymalloc_get_allocator_stats(&node_cnt, &node_size);
    EXPECT_EQ(node_cnt, 0u);
    EXPECT_EQ(node_size, 0u);
    ymalloc_get_allocator_stats(nullptr, nullptr);
    EXPECT_EQ(kt_trace_total(), traced);
    EXPECT_EQ(tree, nullptr);  // no query creates the index
}

TEST(BeforeFirstAllocation, ThreadedModeChecksTheIndexBeforeLocking)
{
    ythread_state = 1;
    std::uint32_t id = kUntouchedId;
    // Each row gives the expected result and the number of lock calls. The index queries fail
    // before they lock, while the counters are looked up in the module table and so cost one lock
    // even here.
    struct {
        const char *what;
        int (*call)(std::uint32_t *);
        int result;
        unsigned long locks;
    } cases[] = {
        {"first", [](std::uint32_t *out) { return ymalloc_get_first(out); }, 2, 0},
        {"first, null output", [](std::uint32_t *) { return ymalloc_get_first(nullptr); }, 2, 0},
        {"next", [](std::uint32_t *out) { return ymalloc_get_next(1, out); }, 2, 0},
        {"next, null output", [](std::uint32_t *) { return ymalloc_get_next(1, nullptr); }, 22, 0},
        // the module table exists from load, so the counters are looked up under the lock
        {"stats", [](std::uint32_t *) { return ymalloc_get_stats(1, nullptr, nullptr, nullptr, nullptr, nullptr); }, 2, 1},
    };
    for (const auto &c : cases) {
        const unsigned long before = mutex_lock_calls();
        const int r = c.call(&id);
        // Read before the expectations run, because the mutex functions are interposed for the
        // whole program and locking done by the test framework would be counted too.
        const unsigned long locks = mutex_lock_calls() - before;
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(locks, c.locks) << c.what;
    }
    EXPECT_EQ(id, kUntouchedId);
    const unsigned long before = mutex_lock_calls();
    std::uint64_t node_cnt = kUntouched;
    ymalloc_get_allocator_stats(&node_cnt, nullptr);
    // The allocation counters are read under the lock even when there is no index to read them
    // from.
    EXPECT_EQ(mutex_lock_calls() - before, 1u);
    EXPECT_EQ(node_cnt, 0u);
}

// The window in which another thread could see the index already created but not yet its compare
// structure: the next id cannot be searched for.
TEST(BeforeFirstAllocation, NextWithoutCompareStructureReportsNothing)
{
    ASSERT_EQ(tree, nullptr);
    // Zeroed storage only makes tree non-null. It must not be searched, and the query has to give
    // up because the compare structure is still absent.
    alignas(8) unsigned char not_an_index[64] = {};
    tree = reinterpret_cast<avl_tree *>(not_an_index);
    std::uint32_t id = kUntouchedId;
    const int r = ymalloc_get_next(0, &id);
    const int r_null = ymalloc_get_next(0, nullptr);
    // Reset before any expectation, so that neither a failed check nor later code meets the fake
    // index.
    tree = nullptr;
    EXPECT_EQ(r, 2);
    EXPECT_EQ(r_null, 22);
    EXPECT_EQ(id, kUntouchedId);
}

// --- one module's counters ---------------------------------------------------------------------

class StatsOfOneModule : public testing::Test {
protected:
    static constexpr std::uint32_t kId = 0x00500007;
    // alloc 3, free 1, fail 2, live 10 + 30 requested bytes with their heads: all different.
    const Counters expected{3, 1, 2, 22 + 42, 40};
    void *a = nullptr, *c = nullptr;

    void SetUp() override
    {
        // Three allocations of 10, 20 and 30 bytes, then the release of the 20, leave 10 + 12 and
        // 30 + 12 bytes live: 64 in total, 40 requested.
        a = ymalloc_named(kId, 10);
        void *b = ymalloc_named(kId, 20);
        c = ycalloc_named(kId, 3, 10);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(c, nullptr);
        yfree_named(b);
        // Armed after the three blocks exist, so exactly the next two requests fail. They raise
        // fail_cnt without touching alloc_cnt.
        russet_inject_failure(kTagBlock, 0, 2);
        ASSERT_EQ(ymalloc_named(kId, 5), nullptr);
        ASSERT_EQ(ymalloc_named(kId, 6), nullptr);
    }
    void TearDown() override
    {
        yfree_named(a);
        yfree_named(c);
    }
};

TEST_F(StatsOfOneModule, EachOutputReceivesItsOwnCounter)
{
    // Every subset of the five outputs, the empty one included.
    for (unsigned mask = 0; mask < 32; ++mask) {
        // Rebuilt for each mask, so a value stored for one subset cannot be mistaken for a result
        // of the next.
        Counters got{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
        std::uint64_t *out[5] = {&got.alloc_cnt, &got.free_cnt, &got.fail_cnt, &got.cur_size, &got.cur_req_size};
        for (unsigned i = 0; i < 5; ++i)
            if ((mask & (1u << i)) == 0)
                out[i] = nullptr;
        ASSERT_EQ(ymalloc_get_stats(kId, out[0], out[1], out[2], out[3], out[4]), 0) << "mask " << mask;
        const std::uint64_t want[5] = {expected.alloc_cnt, expected.free_cnt, expected.fail_cnt,
                                       expected.cur_size, expected.cur_req_size};
        const std::uint64_t have[5] = {got.alloc_cnt, got.free_cnt, got.fail_cnt, got.cur_size, got.cur_req_size};
        // With mask 5, bits 0 and 2, only alloc_cnt and fail_cnt are asked for and must read 3 and
        // 2; the other three must still hold kUntouched. Since the five counters all differ,
        // swapped outputs would fail too.
        for (unsigned i = 0; i < 5; ++i)
            EXPECT_EQ(have[i], (mask & (1u << i)) ? want[i] : kUntouched) << "mask " << mask << " output " << i;
    }
}

TEST_F(StatsOfOneModule, ThreadedModeReadsTheSameCounters)
{
    ythread_state = 1;
    EXPECT_EQ(counters_of(kId), expected);
    // Another thread's view of the record is the same one.
    Counters seen;
    // The new thread starts with no table of its own, and join makes its write to seen visible
    // before it is compared.
    std::thread([&] { seen = counters_of(kId); }).join();
    EXPECT_EQ(seen, expected);
}

TEST(Stats, ReleasedModuleHoldsNoBytes)
{
    const std::uint32_t id = 0x00600001;
    void *p = ymalloc_named(id, 100);
    void *q = ycalloc_named(id, 4, 4);
    ymem_lock(p);  // a shared block is released once, by its last holder
    yfree_named(p);
    yfree_named(q);
    yfree_named(p);
    // Of the three release calls, the first only drops the extra reference taken by ymem_lock, so
    // two releases are counted for two allocations.
    EXPECT_EQ(counters_of(id), (Counters{2, 2, 0, 0, 0}));
}

TEST(Stats, IdWithoutRecordIsNotFoundEvenInAnOccupiedBucket)
{
    const std::uint32_t known = 0x00600011;
    // The expected bucket choice: the low ten bits of the product, giving 1024 buckets. The test
    // reaches an occupied bucket only as long as the module table uses the same formula.
    auto bucket = [](std::uint32_t id) { return (id * 1103515245u) & 1023u; };
    // Because the multiplier is odd, two ids share a bucket exactly when their low ten bits agree.
    // The search therefore ends 1024 further on, at 0x00600411.
    std::uint32_t neighbour = known + 1;
    while (bucket(neighbour) != bucket(known))
        ++neighbour;
    make_module(known);
    const std::uint64_t traced = kt_trace_total();
    // Besides the neighbour, known with its top bit set also has the same low ten bits, so both
    // searches walk a chain that holds a record and must reject it by id.
    for (std::uint32_t id : {neighbour, known + 1, 0u, 0xffffffffu, known | 0x80000000u}) {
        Counters c{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(ymalloc_get_stats(id, &c.alloc_cnt, &c.free_cnt, &c.fail_cnt, &c.cur_size, &c.cur_req_size), 2)
            << std::hex << id;
        EXPECT_EQ(c, (Counters{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched})) << std::hex << id;
    }
    EXPECT_EQ(ymalloc_get_stats(known, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kt_trace_total(), traced);  // a missing module is no failure
}

// --- the index's allocation counters -----------------------------------------------------------

TEST(AllocatorStats, CountOneNodeRequestPerRecordCreationAttempt)
{
    make_module(0x00700001);  // the index, its compare structure and a first record
    std::uint64_t cnt0 = 0, size0 = 0;
    ymalloc_get_allocator_stats(&cnt0, &size0);
    // A lower bound, because the index setup makes requests through the same callback as the first
    // record and only later differences are checked exactly.
    EXPECT_GE(cnt0, 2u);
    russet_tag_stats rec0{}, rec1{};
    ASSERT_EQ(russet_get_tag_stats(kTagRecord, &rec0), 0);

    make_module(0x00700002);
    ASSERT_EQ(russet_get_tag_stats(kTagRecord, &rec1), 0);
    // The size of one record request is measured rather than assumed, since it may be larger than
    // mstats itself. The later size checks are built on it.
    const std::uint64_t record_bytes = rec1.bytes - rec0.bytes;
    EXPECT_GE(record_bytes, sizeof(mstats));
    std::uint64_t cnt1 = 0, size1 = 0;
    ymalloc_get_allocator_stats(&cnt1, &size1);
    EXPECT_EQ(cnt1, cnt0 + 1);
    EXPECT_EQ(size1, size0 + record_bytes);

    // A known module asks the index for nothing.
    make_module(0x00700001);
    make_module(0x00700002);
    std::uint64_t cnt2 = 0, size2 = 0;
    ymalloc_get_allocator_stats(&cnt2, &size2);
    EXPECT_EQ(cnt2, cnt1);
    EXPECT_EQ(size2, size1);

    // A request that gets no memory was still made through the callback.
    russet_inject_failure(kTagRecord, 0, 1);
    EXPECT_EQ(ymalloc_named(0x00700003, 1), nullptr);
    std::uint64_t cnt3 = 0, size3 = 0;
    ymalloc_get_allocator_stats(&cnt3, &size3);
    // The counters rise before the outcome is known, so the attempt that failed adds one request
    // and its bytes just like a successful one.
    EXPECT_EQ(cnt3, cnt2 + 1);
    EXPECT_EQ(size3, size2 + record_bytes);

    // Each output on its own.
    std::uint64_t only_cnt = kUntouched, only_size = kUntouched;
    ymalloc_get_allocator_stats(&only_cnt, nullptr);
    ymalloc_get_allocator_stats(nullptr, &only_size);
    EXPECT_EQ(only_cnt, cnt3);
    EXPECT_EQ(only_size, size3);
}

// Records are updated from every thread that charges their module: each starts a 64-byte line and
// no other record shares its lines.
TEST(AllocatorStats, EveryRecordStartsALineOfItsOwn)
{
    for (std::uint32_t own = 1; own <= 40; ++own)
        make_module(YMALLOC_MAKE_ID(0x71, own));
    std::set<std::uintptr_t> lines;
    std::size_t records = 0;
    // Goes through each bucket head and its chain, so records from any earlier setup are checked
    // as well as the forty made here.
    for (const mstats *bucket : table)
        for (const mstats *m = bucket; m != nullptr; m = m->next) {
            const auto at = reinterpret_cast<std::uintptr_t>(m);
            EXPECT_EQ(at % 64, 0u) << std::hex << "record of 0x" << m->id;
            for (std::uintptr_t line = at / 64; line <= (at + sizeof(mstats) - 1) / 64; ++line)
                EXPECT_TRUE(lines.insert(line).second) << std::hex << "record of 0x" << m->id;
            ++records;
        }
    // Guards against passing on an empty or partly filled table; more than forty is fine.
    EXPECT_GE(records, 40u);
}

// --- the walk ----------------------------------------------------------------------------------

TEST(Walk, AscendingUnsignedWithAnonymousIdsLastAndASilentEnd)
{
    // Created out of order and with values on both sides of 0x80000000, so neither creation order
    // nor a signed comparison, which would put the anonymous ids first, could give the expected
    // list.
    const std::vector<std::uint32_t> made = {0x80000000u, 0x00100003u, 0xfff00001u, 1u,          0x7fffffffu,
                                             0x00100001u, 0x80000001u, 0x07b00000u, 0xffffffffu, 0x7ff00000u};
    for (std::uint32_t id : made)
        make_module(id);
    // Taken after the modules exist, so that only traces made by the walk and the queries count.
    const std::uint64_t traced = kt_trace_total();
    const Walk w = walk_all();
    EXPECT_EQ(kt_trace_total(), traced);
    EXPECT_EQ(w.end, kEnd);
    const std::vector<std::uint32_t> expected = {1u,          0x00100001u, 0x00100003u, 0x07b00000u, 0x7ff00000u,
                                                 0x7fffffffu, 0x80000000u, 0x80000001u, 0xfff00001u, 0xffffffffu};
    EXPECT_EQ(w.ids, expected);
    for (std::uint32_t id : w.ids)
        EXPECT_EQ(ymalloc_get_stats(id, nullptr, nullptr, nullptr, nullptr, nullptr), 0) << std::hex << id;

    std::uint32_t out = kUntouchedId;
    // No id can be greater than this one, so the query must report the end without wrapping round
    // to the lowest.
    EXPECT_EQ(ymalloc_get_next(0xffffffffu, &out), kEnd);
    EXPECT_EQ(out, kUntouchedId);  // nothing is stored at the end
    EXPECT_EQ(kt_trace_total(), traced);
}

TEST(Walk, NextOfAnIdWithoutRecordIsTheNextGreaterOne)
{
    for (std::uint32_t id : {10u, 20u, 0x80000010u})
        make_module(id);
    // The starting id need not have a record: 11 gives 20, just as 10 does. From 0x80000010, the
    // highest module, or anything above it, the walk is over and the output is left alone.
    struct {
        std::uint32_t from;
        int result;
        std::uint32_t next;
    } probes[] = {
        {0, 0, 10},           {9, 0, 10},           {10, 0, 20},        {11, 0, 20},
        {19, 0, 20},          {20, 0, 0x80000010u}, {21, 0, 0x80000010u}, {0x7fffffffu, 0, 0x80000010u},
        {0x80000000u, 0, 0x80000010u}, {0x80000010u, kEnd, kUntouchedId}, {0x80000011u, kEnd, kUntouchedId},
        {0xffffffffu, kEnd, kUntouchedId},
    };
    for (const auto &p : probes) {
        std::uint32_t out = kUntouchedId;
        EXPECT_EQ(ymalloc_get_next(p.from, &out), p.result) << std::hex << p.from;
        EXPECT_EQ(out, p.next) << std::hex << p.from;
    }
    std::uint32_t first = kUntouchedId;
    EXPECT_EQ(ymalloc_get_first(&first), 0);
    EXPECT_EQ(first, 10u);
}

// Random ids, half of them anonymous, against a set: the walk and next of any probe agree with it
// after every batch of creations. A failing seed can be replayed with YMALLOC_WALK_SEED.
TEST(Walk, AgreesWithAModelOfTheIdsInUse)
{
    unsigned seed = 20240611u;
    // Base 0 lets the variable hold a decimal number or a hexadecimal one with a 0x prefix.
    if (const char *s = std::getenv("YMALLOC_WALK_SEED"))
        seed = static_cast<unsigned>(std::strtoul(s, nullptr, 0));
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes the sequence of this generator, so a seed printed by SCOPED_TRACE
    // reproduces the same ids and probes elsewhere.
    std::mt19937 rng(seed);
    std::set<std::uint32_t> model;
    for (int batch = 0; batch < 6; ++batch) {
        for (int i = 0; i < 50; ++i) {
            std::uint32_t id = static_cast<std::uint32_t>(rng());
            // Even rounds clear the top bit, so ids below 0x80000000 are sure to be present in
            // each batch alongside those above it.
            if (i % 2 == 0)
                id &= 0x7fffffffu;
            // Id 0 is not valid for an allocation and would stop the process.
            if (id == 0)
                id = 1;
            if (i % 7 == 0 && !model.empty())
                id = *model.begin();  // a known module creates nothing
            make_module(id);
            model.insert(id);
        }
        const Walk w = walk_all();
        ASSERT_EQ(w.end, kEnd) << "batch " << batch;
        ASSERT_EQ(w.ids, std::vector<std::uint32_t>(model.begin(), model.end())) << "batch " << batch;
        // Each fifth probe is an id in use, where next must step past the id itself; a random one
        // mostly falls between two records.
        for (int i = 0; i < 50; ++i) {
            const std::uint32_t probe = i % 5 == 0 ? *std::next(model.begin(), rng() % model.size())
                                                   : static_cast<std::uint32_t>(rng());
            std::uint32_t out = kUntouchedId;
            const int r = ymalloc_get_next(probe, &out);
            // upper_bound finds the first element strictly greater than the probe, which is the
            // same rule the query must follow.
            const auto it = model.upper_bound(probe);
            if (it == model.end()) {
                EXPECT_EQ(r, kEnd) << std::hex << probe;
            } else {
                EXPECT_EQ(r, 0) << std::hex << probe;
                EXPECT_EQ(out, *it) << std::hex << probe;
            }
        }
        ASSERT_EQ(avl_tree_check(tree), 0);
    }
}

TEST(Walk, IndexWithoutRecordsEndsAtOnce)
{
    make_empty_index();
    const std::uint64_t traced = kt_trace_total();
    std::uint32_t out = kUntouchedId;
    // With the index in place but empty, the result is the end of the walk and not the 2 returned
    // when there is no index at all.
    EXPECT_EQ(ymalloc_get_first(&out), kEnd);
    EXPECT_EQ(ymalloc_get_next(0, &out), kEnd);
    EXPECT_EQ(out, kUntouchedId);
    EXPECT_EQ(kt_trace_total(), traced);
    // The next allocation creates the record in the index already there.
    make_module(0x00100001);
    EXPECT_EQ(walk_all().ids, std::vector<std::uint32_t>{0x00100001});
}

TEST(Walk, NullOutputIsRejectedWithoutTakingTheLock)
{
    make_module(0x00100001);
    ythread_state = 1;
    const std::uint64_t traced = kt_trace_total();
    const unsigned long before = mutex_lock_calls();
    const int first = ymalloc_get_first(nullptr);
    const int next = ymalloc_get_next(0, nullptr);
    // Both queries reject the null output before locking. With an index present ymalloc_get_first
    // gives 22 here, whereas before the first allocation the missing index comes first and gives
    // 2.
    EXPECT_EQ(mutex_lock_calls(), before);
    EXPECT_EQ(first, 22);
    EXPECT_EQ(next, 22);
    EXPECT_EQ(kt_trace_total(), traced);
}

// --- faults of the index's search --------------------------------------------------------------

enum class Query { first, next };

void PrintTo(Query q, std::ostream *os) { *os << (q == Query::first ? "first" : "next"); }

struct SearchFault {
    const char *name;
    // The value forced on the index's search. It does not have to be a code the index itself
    // defines; 7 checks that the number is passed through unchanged.
    std::uint32_t code;
    friend void PrintTo(const SearchFault &c, std::ostream *os) { *os << c.name; }
};

class SearchFaults : public testing::TestWithParam<std::tuple<Query, SearchFault, int>> {};

// The search's code goes back to the caller; every code but the end of the walk is traced with its
// number, and the lock taken for the search is released.
TEST_P(SearchFaults, AreReturnedAndTracedUnlessTheyEndTheWalk)
{
    const auto [query, fault, mode] = GetParam();
    make_module(0x00100001);
    make_module(0x00200001);
    // Set after the modules are made, so the setup is the same for both modes and only the query
    // differs.
    ythread_state = mode;
    const unsigned number = query == Query::first ? 19 : 23;
    const char *format = query == Query::first ? "abcdefghijklmnopa tree search failed, %u"
                                               : "abcdefghijklmnop tree search failed, %u";
    const std::uint64_t traced = kt_trace_total();
    const std::uint64_t counted = kt_trace_count(number);

    std::uint32_t out = kUntouchedId;
    // The forced result is used up by the next search; the full walk at the end of the test
    // depends on that.
    avl_tree_inject_result(AVL_OP_SEARCH, fault.code);
    const int r = query == Query::first ? ymalloc_get_first(&out) : ymalloc_get_next(0, &out);
    EXPECT_EQ(r, static_cast<int>(fault.code));
    EXPECT_EQ(out, kUntouchedId);
    if (fault.code == YMALLOC_AVL_NOT_FOUND) {
        EXPECT_EQ(kt_trace_total(), traced);
    } else {
        EXPECT_EQ(kt_trace_total(), traced + 1);
        EXPECT_EQ(kt_trace_count(number), counted + 1);
        const kt_record rec = last_record();
        EXPECT_EQ(rec.number, number);
        // A traced but survivable failure carries these flags, while the line that accompanies a
        // fatal stop carries zero.
        EXPECT_EQ(rec.flags, 0x03000000u);
        EXPECT_EQ(std::string(rec.text), code_text(format, fault.code));
    }
    // Nothing stays behind: the lock is free again and the walk is whole.
    const Walk w = walk_all();
    EXPECT_EQ(w.ids, (std::vector<std::uint32_t>{0x00100001, 0x00200001}));
    EXPECT_EQ(w.end, kEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, SearchFaults,
    testing::Combine(testing::Values(Query::first, Query::next),
                     testing::Values(SearchFault{"no_memory", YMALLOC_AVL_NOMEM},
                                     SearchFault{"invalid", AVL_ERR_INVALID},
                                     SearchFault{"exists", AVL_ERR_EXISTS},
                                     SearchFault{"small_code", 7},
                                     SearchFault{"not_found", YMALLOC_AVL_NOT_FOUND}),
                     testing::Values(0, 1)),
    [](const auto &info) {
        // Query, fault and mode all go into the name, since the framework requires each generated
        // test name to be unique.
        return std::string(std::get<0>(info.param) == Query::first ? "first_" : "next_") +
               std::get<1>(info.param).name + (std::get<2>(info.param) == 1 ? "_threaded" : "_single");
    });

// --- the lock ----------------------------------------------------------------------------------

// Every value of the flag but 1 means one thread: no query takes the lock, whatever it finds.
class OutsideThreadedMode : public testing::TestWithParam<int> {};

TEST_P(OutsideThreadedMode, NoQueryTakesTheLock)
{
    ythread_state = GetParam();
    make_module(0x00100001);
    make_module(0x80000001);
    std::uint32_t id = 0;
    std::uint64_t n = 0;
    // The results and the lock count are collected first and checked afterwards, so that no
    // expectation runs between the two readings.
    const unsigned long before = mutex_lock_calls();
    const int hit = ymalloc_get_stats(0x00100001, &n, nullptr, nullptr, nullptr, nullptr);
    const int miss = ymalloc_get_stats(0x00100002, &n, nullptr, nullptr, nullptr, nullptr);
    ymalloc_get_allocator_stats(&n, &n);
    const int first = ymalloc_get_first(&id);
    const int next = ymalloc_get_next(id, &id);
    const int end = ymalloc_get_next(id, &id);
    const unsigned long locks = mutex_lock_calls() - before;
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(hit, 0);
    EXPECT_EQ(miss, 2);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(end, kEnd);
    // The last step reports the end and stores nothing, so id keeps the value of the step before
    // it.
    EXPECT_EQ(id, 0x80000001u);
}

INSTANTIATE_TEST_SUITE_P(Lock, OutsideThreadedMode, testing::Values(0, 2, -1),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so -1 has
                             // to be spelled out.
                             return info.param < 0 ? std::string("minus_one") : "state_" + std::to_string(info.param);
                         });

TEST(Lock, EachThreadedQueryTakesTheLockOnce)
{
    make_module(0x00100001);
    make_module(0x00200001);
    ythread_state = 1;
    // This thread's cache knows the module now; the counters are still read from the table.
    make_module(0x00100001);
    std::uint32_t id = 0;
    std::uint64_t n = 0;
    struct {
        const char *what;
        int result;
        int (*call)(std::uint32_t *, std::uint64_t *);
    } cases[] = {
        {"stats of a cached module", 0, [](std::uint32_t *, std::uint64_t *c) { return ymalloc_get_stats(0x00100001, c, c, c, c, c); }},
        {"stats of a missing module", 2, [](std::uint32_t *, std::uint64_t *c) { return ymalloc_get_stats(0x00300001, c, c, c, c, c); }},
        {"allocator stats", 0, [](std::uint32_t *, std::uint64_t *c) { ymalloc_get_allocator_stats(c, c); return 0; }},
        {"first", 0, [](std::uint32_t *i, std::uint64_t *) { return ymalloc_get_first(i); }},
        {"next", 0, [](std::uint32_t *i, std::uint64_t *) { return ymalloc_get_next(0x00100001, i); }},
        {"next at the end", kEnd, [](std::uint32_t *i, std::uint64_t *) { return ymalloc_get_next(0x00200001, i); }},
    };
    for (const auto &c : cases) {
        const unsigned long before = mutex_lock_calls();
        const int r = c.call(&id, &n);
        const unsigned long locks = mutex_lock_calls() - before;
        EXPECT_EQ(r, c.result) << c.what;
        // One lock per call holds for hits, misses and the end of the walk alike, even for a
        // module this thread has already cached.
        EXPECT_EQ(locks, 1u) << c.what;
    }
}

struct LockFailure {
    const char *name;
    // Stores 0x00100001 in out on success. All three cases must follow this, because the test
    // compares the same value after its second call.
    int (*call)(std::uint32_t *out);
    unsigned message;  // 0: none
    // The fixed part of the traced text; the system's wording for the error number is appended to
    // it.
    const char *prefix;
    friend void PrintTo(const LockFailure &c, std::ostream *os) { *os << c.name; }
};

class LockFailures : public testing::TestWithParam<std::tuple<LockFailure, int>> {};

// A lock that cannot be taken is the caller's result, its error number unchanged; the walk traces it,
// the counters do not.
TEST_P(LockFailures, ReturnTheErrorNumber)
{
    const auto [f, error] = GetParam();
    make_module(0x00100001);
    make_module(0x00200001);
    ythread_state = 1;
    make_module(0x00100001);  // cached by this thread: the counters still need the lock
    // A recognisable value, so the check below can tell that the trace record carries the current
    // KT_APPID.
    KT_APPID = 0x1234;
    const std::uint64_t traced = kt_trace_total();
    std::uint32_t out = kUntouchedId;

    // Affects one lock call only, so the repeated query at the end of the test gets the lock
    // normally.
    mutex_fault_lock(error);
    const int r = f.call(&out);
    EXPECT_EQ(r, error);
    EXPECT_EQ(out, kUntouchedId);
    if (f.message == 0) {
        EXPECT_EQ(kt_trace_total(), traced);
    } else {
        EXPECT_EQ(kt_trace_total(), traced + 1);
        const kt_record rec = last_record();
        EXPECT_EQ(rec.number, f.message);
        EXPECT_EQ(rec.flags, 0x03000000u);
        EXPECT_EQ(rec.appid, 0x1234);
        EXPECT_EQ(std::string(rec.text), f.prefix + errtext(error));
    }
    // The failed lock was not taken, and the next call succeeds.
    EXPECT_EQ(f.call(&out), 0);
    EXPECT_EQ(out, 0x00100001u);
}

INSTANTIATE_TEST_SUITE_P(
    Lock, LockFailures,
    testing::Combine(
        testing::Values(
            LockFailure{"stats",
                        [](std::uint32_t *out) {
                            std::uint64_t alloc = kUntouched;
                            const int r = ymalloc_get_stats(0x00100001, &alloc, nullptr, nullptr, nullptr, nullptr);
                            // The module was made twice, once before and once after threaded mode
                            // began, so its allocation count must be 2. The id is stored only
                            // then, which turns a wrong counter into a failed comparison in the
                            // test.
                            if (r == 0 && alloc == 2)
                                *out = 0x00100001;
                            return r;
                        },
                        0, ""},
            LockFailure{"first", [](std::uint32_t *out) { return ymalloc_get_first(out); }, 18,
                        "abcdefghijklmnopa get lock failed, ret "},
            LockFailure{"next", [](std::uint32_t *out) { return ymalloc_get_next(1, out); }, 22,
                        "abcdefghijklmnop get lock failed, ret "}),
        testing::Values(EAGAIN, EDEADLK, EINVAL)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

// Fatal failures of the lock: each stops the process with its one message, after any failure of the
// search traced before it. The modules are made outside threaded mode; the failing query runs in it.
struct FatalLock {
    const char *name;
    void (*run)();
    std::vector<std::pair<unsigned, std::string>> lines;  // number and text; the last one has flags 0
    friend void PrintTo(const FatalLock &c, std::ostream *os) { *os << c.name; }
};

// Creating the modules with threading off keeps the setup away from the lock, so a fault armed
// afterwards hits the query under test.
void two_modules_then_threaded()
{
    make_module(0x00100001);
    make_module(0x00200001);
    ythread_state = 1;
}

std::string expected_output(const FatalLock &f)
{
    std::string out;
    for (std::size_t i = 0; i < f.lines.size(); ++i) {
        // Only the last line belongs to the fatal stop and gets zero flags; a search failure
        // before it is an ordinary traced error.
        const std::uint32_t flags = i + 1 == f.lines.size() ? 0u : 0x03000000u;
        char head[48];
        // At most 31 characters are written even for a ten-digit number, so the buffer has room to
        // spare.
        std::snprintf(head, sizeof head, "trace #%u [0x%08x] ", f.lines[i].first, static_cast<unsigned>(flags));
        out += head + f.lines[i].second + "\n";
    }
    return out;
}

class FatalLockFailures : public testing::TestWithParam<FatalLock> {};

TEST_P(FatalLockFailures, StopWithTheirMessage)
{
    const FatalLock &f = GetParam();
    // The case runs in a child process, so its faults, modules and mode do not reach the cases
    // after it.
    EXPECT_DEATH(f.run(), death_output_is(expected_output(f)));
}

// Taken from strerror, so the expected text follows the platform's wording.
const std::string kPerm = std::strerror(EPERM);
const std::string kInvalidSearch = std::to_string(AVL_ERR_INVALID);

INSTANTIATE_TEST_SUITE_P(
    LockDeath, FatalLockFailures,
    testing::Values(
        FatalLock{"stats_missing_unlock",
                  [] {
                      two_modules_then_threaded();
                      mutex_fault_unlock(EPERM);
                      // This id has no record. Releasing the lock after a miss has its own
                      // message, 13, distinct from the 14 used after a hit.
                      ymalloc_get_stats(0x00300001, nullptr, nullptr, nullptr, nullptr, nullptr);
                  },
                  {{13, "abcdefghijklmnopa release lock failed, ret " + kPerm}}},
        FatalLock{"stats_found_unlock",
                  [] {
                      two_modules_then_threaded();
                      mutex_fault_unlock(EPERM);
                      ymalloc_get_stats(0x00100001, nullptr, nullptr, nullptr, nullptr, nullptr);
                  },
                  {{14, "abcdefghijklmnopa release lock failed, ret " + kPerm}}},
        FatalLock{"allocator_lock",
                  [] {
                      two_modules_then_threaded();
                      mutex_fault_lock(EPERM);
                      std::uint64_t n = 0;
                      // The function returns no result that could carry the error, so a failed
                      // lock stops the process here, while the other queries hand it back.
                      ymalloc_get_allocator_stats(&n, &n);
                  },
                  {{16, "abcdefghijklmnopabcdefghijk lock failed, ret " + kPerm}}},
        FatalLock{"allocator_lock_before_first_allocation",
                  [] {
                      ythread_state = 1;
                      mutex_fault_lock(EPERM);
                      // The lock is taken before the index is looked at, so the stop also happens
                      // with no index and no outputs requested.
                      ymalloc_get_allocator_stats(nullptr, nullptr);
                  },
                  {{16, "abcdefghijklmnopabcdefghijk lock failed, ret " + kPerm}}},
        FatalLock{"allocator_unlock",
                  [] {
                      two_modules_then_threaded();
                      mutex_fault_unlock(EPERM);
                      std::uint64_t n = 0;
                      ymalloc_get_allocator_stats(&n, nullptr);
                  },
                  {{17, "abcdefghijklmnopabcdefghijk release lock failed, ret " + kPerm}}},
        FatalLock{"first_empty_index_unlock",
                  [] {
                      // Must run before threaded mode is set and before any module exists. The
                      // search then finds nothing, so only the failed release is printed.
                      make_empty_index();
                      ythread_state = 1;
                      mutex_fault_unlock(EPERM);
                      std::uint32_t id = 0;
                      ymalloc_get_first(&id);
                  },
                  {{20, "abcdefghijklmnopa release lock failed, ret " + kPerm}}},
        FatalLock{"first_search_failure_unlock",
                  [] {
                      two_modules_then_threaded();
                      // Both faults meet in one call: the search fails and is traced as 19, then
                      // the release that follows fails and stops the process with 20.
                      avl_tree_inject_result(AVL_OP_SEARCH, AVL_ERR_INVALID);
                      mutex_fault_unlock(EPERM);
                      std::uint32_t id = 0;
                      ymalloc_get_first(&id);
                  },
                  {{19, "abcdefghijklmnopa tree search failed, " + kInvalidSearch},
                   {20, "abcdefghijklmnopa release lock failed, ret " + kPerm}}},
        FatalLock{"first_found_unlock",
                  [] {
                      two_modules_then_threaded();
                      mutex_fault_unlock(EPERM);
                      std::uint32_t id = 0;
                      ymalloc_get_first(&id);
                  },
                  {{21, "abcdefghijklmnopa release lock failed, ret " + kPerm}}},
        FatalLock{"next_end_unlock",
                  [] {
                      two_modules_then_threaded();
                      mutex_fault_unlock(EPERM);
                      std::uint32_t id = 0;
                      // 0x00200001 is the highest module, so the search ends the walk. The end is
                      // not traced, which leaves message 24 as the only line.
                      ymalloc_get_next(0x00200001, &id);
                  },
                  {{24, "abcdefghijklmnop release lock failed, ret " + kPerm}}},
        FatalLock{"next_search_failure_unlock",
                  [] {
                      two_modules_then_threaded();
                      avl_tree_inject_result(AVL_OP_SEARCH, AVL_ERR_INVALID);
                      mutex_fault_unlock(EPERM);
                      std::uint32_t id = 0;
                      ymalloc_get_next(0, &id);
                  },
                  {{23, "abcdefghijklmnop tree search failed, " + kInvalidSearch},
                   {24, "abcdefghijklmnop release lock failed, ret " + kPerm}}},
        FatalLock{"next_found_unlock",
                  [] {
                      two_modules_then_threaded();
                      mutex_fault_unlock(EPERM);
                      std::uint32_t id = 0;
                      // A successor exists, so the release after a successful search is the one
                      // that fails, with message 25 instead of 24.
                      ymalloc_get_next(0, &id);
                  },
                  {{25, "abcdefghijklmnop release lock failed, ret " + kPerm}}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- concurrent walks --------------------------------------------------------------------------

// Walks from several threads share the one compare structure; each must still see every id in
// order.
TEST(ConcurrentWalks, EachSeesEveryIdInOrder)
{
    std::vector<std::uint32_t> ids;
    // Each third id gets the top bit: i = 1 gives 0x00010007 and i = 3 gives 0x80030015. The
    // largest product, 0x00c80578, stays below that bit, so the 200 ids are distinct.
    for (std::uint32_t i = 1; i <= 200; ++i)
        ids.push_back(i % 3 == 0 ? 0x80000000u | (i * 0x10007u) : i * 0x10007u);
    std::set<std::uint32_t> model(ids.begin(), ids.end());
    for (std::uint32_t id : ids)
        make_module(id);
    ythread_state = 1;
    const std::vector<std::uint32_t> expected(model.begin(), model.end());

    constexpr int kThreads = 4, kWalks = 15;
    // The threads only count wrong walks; the single expectation runs after all of them have been
    // joined.
    std::atomic<int> bad_walks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < kWalks; ++k) {
                const Walk w = walk_all();
                // expected is shared by reference but not changed once the threads start, so
                // reading it needs no lock.
                if (w.end != kEnd || w.ids != expected)
                    bad_walks.fetch_add(1);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad_walks.load(), 0);
}

}  // namespace

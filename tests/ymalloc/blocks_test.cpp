// Named blocks outside threaded mode: counters, sharing, verification, alignment, exhaustion and
// every fatal stop of the block lifecycle and the registry.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avl_tree.h"
#include "avltree_testing.h"
#include "counters.h"
#include "ktrace_testing.h"
#include "russet_testing.h"
#include "tags.h"
#include "trace_expect.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

// Assertion reports carry this path. assertion_regex escapes it and accepts any line number after
// it.
constexpr char kPath[] = "infra/ymalloc/src/ymalloc.cpp";

// Death tests may re-execute the program, where stack addresses differ: match any pointer.
constexpr char kPtr[] = "0x[0-9a-f]{8}";

// Fatal stops are expected with flags 0, so the pattern for message 6 begins with the escaped form
// of "trace #6 [0x00000000] ". The text is not escaped here: callers escape parentheses themselves
// or use regex_escape.
std::string fatal_regex(unsigned number, const std::string &text_regex)
{
    return trace_line_regex(number, 0, text_regex);
}

// --- counters ---------------------------------------------------------------------------------

struct AllocCase {
    const char *name;
    bool zeroed;
    std::size_t count;  // calloc only
    std::size_t size;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }
};

class AllocCounters : public testing::TestWithParam<AllocCase> {};

// Follows one block from allocation to release. The Counters values stand for allocations,
// releases, failures, current bytes with heads, and current requested bytes. All cases use the
// same id and expect exactly one allocation, so the module's counters must start at zero for each
// case.
TEST_P(AllocCounters, AllocationAndReleaseMoveEveryCounterExactly)
{
    const AllocCase &c = GetParam();
    const std::uint32_t id = 0x00100042;
    // For calloc the request is the product: 3 x 4096 asks for 12288 bytes, and the counters must
    // show it as one request.
    const std::size_t bytes = c.zeroed ? c.count * c.size : c.size;

    auto *p = static_cast<unsigned char *>(c.zeroed ? ycalloc_named(id, c.count, c.size)
                                                    : ymalloc_named(id, c.size));
    ASSERT_NE(p, nullptr);
    // The 12 extra bytes are the head in front of the data, three 32-bit words. A request of 100
    // gives {1, 0, 0, 112, 100}.
    EXPECT_EQ(counters_of(id), (Counters{1, 0, 0, bytes + 12, bytes}));
    EXPECT_EQ(ymalloc_get_req_size(p), static_cast<std::int32_t>(bytes));
    EXPECT_EQ(ymem_refcount(p), 1);
    EXPECT_EQ(ymalloc_verify(p), id);
    if (c.zeroed) {
        for (std::size_t i = 0; i < bytes; ++i)
            ASSERT_EQ(p[i], 0) << "byte " << i;
    }
    std::memset(p, 0xa5, bytes);  // the whole request is usable

    yfree_named(p);
    // The allocation and release counts are running totals and stay at 1, while the two sizes
    // describe live blocks and fall back to 0.
    EXPECT_EQ(counters_of(id), (Counters{1, 1, 0, 0, 0}));
}

// GoogleTest needs the names from the last argument to be unique and made of letters, digits and
// underscores, which is why the cases are spelled like "calloc_3x4096".
INSTANTIATE_TEST_SUITE_P(Blocks, AllocCounters,
                         testing::Values(AllocCase{"malloc_1", false, 0, 1},
                                         AllocCase{"malloc_100", false, 0, 100},
                                         AllocCase{"malloc_4096", false, 0, 4096},
                                         AllocCase{"calloc_1x1", true, 1, 1},
                                         AllocCase{"calloc_10x10", true, 10, 10},
                                         AllocCase{"calloc_3x4096", true, 3, 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Blocks, CountersOfSeveralModulesStaySeparate)
{
    void *a1 = ymalloc_named(1, 10);
    void *a2 = ymalloc_named(1, 20);
    void *b = ymalloc_named(2, 30);
    void *anon = ymalloc_named(0x80000001u, 40);
    // Each block pays for its own head: 10 + 12 and 20 + 12 bytes held, 30 requested.
    EXPECT_EQ(counters_of(1), (Counters{2, 0, 0, 22 + 32, 30}));
    EXPECT_EQ(counters_of(2), (Counters{1, 0, 0, 42, 30}));
    EXPECT_EQ(counters_of(0x80000001u), (Counters{1, 0, 0, 52, 40}));
    yfree_named(a2);
    // Releasing a2 takes off its 32 held and 20 requested bytes, and leaves a1's 22 and 10.
    EXPECT_EQ(counters_of(1), (Counters{2, 1, 0, 22, 10}));
    EXPECT_EQ(counters_of(2), (Counters{1, 0, 0, 42, 30}));
    yfree_named(a1);
    yfree_named(b);
    yfree_named(anon);
    EXPECT_EQ(counters_of(1), (Counters{2, 2, 0, 0, 0}));
}

TEST(Blocks, SharedBlockSurvivesUntilItsLastReference)
{
    const std::uint32_t id = 7;
    void *p = ymalloc_named(id, 100);
    // Locking returns the same pointer with one more reference, so two calls of yfree_named are
    // now needed to release the block.
    ASSERT_EQ(ymem_lock(p), p);
    EXPECT_EQ(ymem_refcount(p), 2);
    yfree_named(p);
    EXPECT_EQ(ymem_refcount(p), 1);
    // The first yfree_named merely dropped a reference. The module's counters move when the last
    // one goes, so the block still counts in full, 100 + 12 = 112.
    EXPECT_EQ(counters_of(id), (Counters{1, 0, 0, 112, 100}));
    yfree_named(p);
    EXPECT_EQ(counters_of(id), (Counters{1, 1, 0, 0, 0}));
}

TEST(Blocks, NullPointersAreHarmless)
{
    yfree_named(nullptr);
    EXPECT_EQ(ymem_lock(nullptr), nullptr);
    EXPECT_EQ(ymem_refcount(nullptr), 0);
    // There is no result to compare; the call passes by returning.
    ymalloc_init_ymalloc();
}

// The head is 12 bytes long and 12 % 8 = 4, so data behind a head that starts on an 8-byte
// boundary sits 4 bytes past one. Callers cannot count on 8-byte alignment of the data, whatever
// the size requested.
TEST(Blocks, DataIsFourBytesPastAnEightByteBoundary)
{
    for (std::size_t size : {1u, 7u, 8u, 64u, 1000u}) {
        void *p = ymalloc_named(3, size);
        void *q = ycalloc_named(3, 1, size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 4u) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 8, 4u) << size;
        yfree_named(p);
        yfree_named(q);
    }
}

// Checks the layout that FakeBlock and the corrupted heads in other tests depend on: id, reference
// count, total. The id and the total are stored XORed with their masks and the count is stored
// plain. The total includes the head, 20 + 12 = 32.
TEST(Blocks, HeadHoldsMaskedIdAndTotal)
{
    void *p = ymalloc_named(0x12345678u, 20);
    std::uint32_t words[3];
    copy_head(p, words);
    EXPECT_EQ(words[0] ^ YMALLOC_HEAD_ID_MASK, 0x12345678u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2] ^ YMALLOC_HEAD_SIZE_MASK, 32u);
    yfree_named(p);
}

// Tag statistics are compared as differences, so blocks obtained earlier in the process do not
// matter.
TEST(Blocks, BlocksAreTaggedByHowTheyWereAllocated)
{
    russet_tag_stats before_m{}, before_c{}, after_m{}, after_c{};
    russet_get_tag_stats(kTagBlock, &before_m);
    russet_get_tag_stats(kTagBlockZeroed, &before_c);
    void *p = ymalloc_named(9, 50);
    void *q = ycalloc_named(9, 5, 6);
    ASSERT_EQ(russet_get_tag_stats(kTagBlock, &after_m), 0);
    ASSERT_EQ(russet_get_tag_stats(kTagBlockZeroed, &after_c), 0);
    EXPECT_EQ(after_m.calls - before_m.calls, 1u);
    // The allocator below sees the head too: 50 + 12 = 62 bytes here, and 5 * 6 + 12 = 42 for the
    // zero-filled block.
    EXPECT_EQ(after_m.bytes - before_m.bytes, 62u);
    EXPECT_EQ(after_c.calls - before_c.calls, 1u);
    EXPECT_EQ(after_c.bytes - before_c.bytes, 42u);
    yfree_named(p);
    yfree_named(q);
}

// --- exhaustion and oversize requests --------------------------------------------------------

TEST(Exhaustion, NoMemoryForTheBlockCountsAFailureAndReturnsNull)
{
    const std::uint32_t id = 0x00200001;
    void *keep = ymalloc_named(id, 8);  // the record exists
    // The injected failure hits the next request under this tag and is then used up, as the later
    // successful allocation of "again" shows. The zero-filled path has a tag of its own and needs
    // its own injection.
    russet_inject_failure(kTagBlock, 0, 1);
    EXPECT_EQ(ymalloc_named(id, 8), nullptr);
    russet_inject_failure(kTagBlockZeroed, 0, 1);
    EXPECT_EQ(ycalloc_named(id, 2, 8), nullptr);
    // One success from "keep" with 8 + 12 = 20 bytes, and one failure from each of the two refused
    // requests. A refused request adds nothing to the sizes.
    EXPECT_EQ(counters_of(id), (Counters{1, 0, 2, 20, 8}));
    void *again = ymalloc_named(id, 8);
    EXPECT_NE(again, nullptr);
    yfree_named(again);
    yfree_named(keep);
}

TEST(Exhaustion, RequestsBeyondThirtyTwoBitsGetNoBlock)
{
    const std::uint32_t id = 0x00200002;
    // The limit applies to the total with its head: UINT32_MAX - 11 + 12 is exactly 2^32, one more
    // than the size word can hold. 0x10000 * 0x10000 is also 2^32, which would become 0 if cut to
    // 32 bits.
    struct {
        const char *what;
        void *(*call)(std::uint32_t);
    } cases[] = {
        {"malloc total just over 32 bits", [](std::uint32_t i) { return ymalloc_named(i, std::size_t{UINT32_MAX} - 11); }},
        {"malloc SIZE_MAX", [](std::uint32_t i) { return ymalloc_named(i, SIZE_MAX); }},
        {"calloc product over 32 bits", [](std::uint32_t i) { return ycalloc_named(i, 0x10000, 0x10000); }},
        {"calloc product overflows size_t", [](std::uint32_t i) { return ycalloc_named(i, SIZE_MAX / 2, 3); }},
        {"calloc total just over", [](std::uint32_t i) { return ycalloc_named(i, 1, std::size_t{UINT32_MAX} - 11); }},
    };
    // The cases share one id, so the expected failure count grows by one per call. Two failures
    // counted for one request, or none, would show at once.
    std::uint64_t fails = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(id), nullptr) << c.what;
        ++fails;
        EXPECT_EQ(counters_of(id), (Counters{0, 0, fails, 0, 0})) << c.what;
    }
}

TEST(Exhaustion, NoMemoryForTheRecordLeavesNoRecordAndIsRetried)
{
    const std::uint32_t id = 0x00200003;
    russet_inject_failure(kTagRecord, 0, 1);
    EXPECT_EQ(ymalloc_named(id, 8), nullptr);
    // Starts as true so that the expectation below proves counters_of has cleared it.
    bool found = true;
    counters_of(id, &found);
    EXPECT_FALSE(found);
    void *p = ymalloc_named(id, 8);
    ASSERT_NE(p, nullptr);
    // The refused first attempt does not appear as a failure: there was no record to count it in.
    // The retry creates the record and starts from zero.
    EXPECT_EQ(counters_of(id, &found), (Counters{1, 0, 0, 20, 8}));
    EXPECT_TRUE(found);
    yfree_named(p);
}

TEST(Exhaustion, NoMemoryForTheInsertionLeavesNoRecordAndIsRetried)
{
    const std::uint32_t id = 0x00200004;
    void *other = ymalloc_named(1, 4);  // tree and compare structure exist
    // The record is obtained before its insertion is refused, so this exercises a later step than
    // the record's own allocation failing. The caller still just gets null, and the id must remain
    // unknown.
    avl_tree_inject_result(AVL_OP_INSERT, AVL_ERR_NOMEM);
    EXPECT_EQ(ymalloc_named(id, 8), nullptr);
    bool found = true;
    counters_of(id, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(counters_of(1), (Counters{1, 0, 0, 16, 4}));
    void *p = ymalloc_named(id, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(counters_of(id), (Counters{1, 0, 0, 20, 8}));
    // Module 1 and this id make two entries. A leftover from the refused insertion would show in
    // this count or in the structure check that follows.
    EXPECT_EQ(avl_tree_count(tree), 2u);
    EXPECT_EQ(avl_tree_check(tree), 0);
    yfree_named(p);
    yfree_named(other);
}

// --- the registry -----------------------------------------------------------------------------

TEST(Registry, FirstAllocationCreatesIndexCompareStructureThenRecord)
{
    // The index must not exist yet when this test starts, so no earlier named allocation may have
    // built it. The exact call counts below depend on the same condition.
    EXPECT_EQ(tree, nullptr);
    russet_tag_stats key{}, record{}, node{};
    void *p = ymalloc_named(0x00300001, 16);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(russet_get_tag_stats(kTagCompareKey, &key), 0);
    ASSERT_EQ(russet_get_tag_stats(kTagRecord, &record), 0);
    EXPECT_EQ(key.calls, 1u);
    EXPECT_EQ(record.calls, 1u);
    russet_get_tag_stats(kTagTreeNode, &node);  // whatever the index allocates for itself
    std::uint64_t node_cnt = 0, node_size = 0;
    ymalloc_get_allocator_stats(&node_cnt, &node_size);
    // The allocator statistics must equal the sum of the compare structure, the records and the
    // tree's own nodes. Blocks handed to callers are not part of them.
    EXPECT_EQ(node_cnt, key.calls + record.calls + node.calls);
    EXPECT_EQ(node_size, key.bytes + record.bytes + node.bytes);

    void *q = ymalloc_named(0x00300002, 16);  // a second module adds one record only
    russet_tag_stats record2{};
    russet_get_tag_stats(kTagRecord, &record2);
    EXPECT_EQ(record2.calls, 2u);
    // The compare structure is made once, with the index, and reused for later modules, so its
    // call count stays at 1.
    EXPECT_EQ(russet_get_tag_stats(kTagCompareKey, &key), 0);
    EXPECT_EQ(key.calls, 1u);
    yfree_named(p);
    yfree_named(q);
}

TEST(Registry, TwoIdsInOneBucketAreBothFoundNewestFirst)
{
    // ids 1 and 1 + 1024 * k share a bucket only if their products agree in the low 10 bits;
    // find a partner by search.
    const std::uint32_t a = 0x00400001;
    // Repeats the library's bucket computation and has to stay in step with it, because the test
    // indexes the table directly. The multiplier is odd, so two ids share a bucket exactly when
    // they differ by a multiple of 1024: the search ends at a + 1024, 0x00400401.
    auto bucket = [](std::uint32_t id) { return (id * 1103515245u) & 1023u; };
    std::uint32_t b = a + 1;
    while (bucket(b) != bucket(a))
        ++b;
    void *pa = ymalloc_named(a, 8);
    void *pb = ymalloc_named(b, 16);
    const mstats *head = table[bucket(a)];
    ASSERT_NE(head, nullptr);
    // A new record goes to the front of its bucket's chain, so the module allocated second comes
    // first.
    EXPECT_EQ(head->id, b);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->id, a);
    // Sharing a bucket must not mix the counters: 8 + 12 = 20 for one module, 16 + 12 = 28 for the
    // other.
    EXPECT_EQ(counters_of(a), (Counters{1, 0, 0, 20, 8}));
    EXPECT_EQ(counters_of(b), (Counters{1, 0, 0, 28, 16}));
    yfree_named(pa);
    yfree_named(pb);
    EXPECT_EQ(counters_of(a), (Counters{1, 1, 0, 0, 0}));
    EXPECT_EQ(counters_of(b), (Counters{1, 1, 0, 0, 0}));
}

// --- fatal stops ------------------------------------------------------------------------------

using BlocksDeath = testing::Test;

// With both the id and the size invalid, the report must be message 0 about the id and not message
// 1 about the size.
TEST(BlocksDeath, InvalidIdIsCheckedBeforeSize)
{
    EXPECT_DEATH(ymalloc_named(0, 0), fatal_regex(0, "Malloc called with invalid ID \\(0x0\\)"));
    EXPECT_DEATH(ycalloc_named(0, 0, 8), fatal_regex(0, "Malloc called with invalid ID \\(0x0\\)"));
    EXPECT_DEATH(ymalloc_named(0, 16), fatal_regex(0, "Malloc called with invalid ID \\(0x0\\)"));
}

// For calloc either factor being zero is enough, since the product is then zero.
TEST(BlocksDeath, ZeroSizeStops)
{
    EXPECT_DEATH(ymalloc_named(5, 0), fatal_regex(1, "Malloc called with zero size"));
    EXPECT_DEATH(ycalloc_named(5, 0, 8), fatal_regex(1, "Malloc called with zero size"));
    EXPECT_DEATH(ycalloc_named(5, 8, 0), fatal_regex(1, "Malloc called with zero size"));
}

TEST(BlocksDeath, ReleasingAReleasedBlockStops)
{
    // The head of a released block, kept apart from the freed memory.
    void *p = ymalloc_named(11, 8);
    FakeBlock released;
    // A count of 0 marks the head as released; 20 is the total for the 8-byte request, head
    // included.
    released.set(11, 0, 20);
    EXPECT_DEATH(yfree_named(released.data()),
                 fatal_regex(6, std::string("yfree refcount 0 for ") + kPtr));
    // EXPECT_DEATH runs its statement in a child process, so the parent still holds its live block
    // and the counters that go with it.
    EXPECT_EQ(counters_of(11), (Counters{1, 0, 0, 20, 8}));
    FakeBlock negative;
    // A negative count is stopped by the same check, and the message still says 0 rather than -3.
    negative.set(11, -3, 20);
    EXPECT_DEATH(yfree_named(negative.data()), fatal_regex(6, std::string("yfree refcount 0 for ") + kPtr));
    yfree_named(p);
}

// A real second release, as the README tells what it shows: it depends on what the C library's
// allocator (glibc) did with the released memory, here made certain for each case.
struct DoubleFreeCase {
    const char *name;
    std::size_t size;
    bool guard;         // a live block allocated right after, so that the block is not at the heap's end
    int signal;         // the signal that ends the process, or 0 for a stop with message
    // Used with the text when signal is 0; a case that ends by signal expects no report from the
    // library.
    unsigned message;
    const char *text;   // the message's regex
    friend void PrintTo(const DoubleFreeCase &c, std::ostream *os) { *os << c.name; }
};

// The sizes steer glibc, by its default limits, to different treatment of released memory: 24 fits
// the per-thread cache, 5000 is too large for it, 100000 is still below the 128 KiB threshold for
// separate mappings, and 1 MiB is above it. What the second release reads where the head was
// decides how the process ends.
const DoubleFreeCase kDoubleFrees[] = {
    // the C library's per-thread cache keeps its list pointers where the head was
    {"small_block", 24, true, 0, 11, "Cannot find module entry for id \\(0x[0-9a-f]+\\), corrupted memory"},
    // a free block between live ones holds the C library's bin pointers there
    {"between_live_blocks", 5000, true, 0, 11, "Cannot find module entry for id \\(0x[0-9a-f]+\\), corrupted memory"},
    // given back to the heap's free end: the head stays as the release left it
    {"at_the_heap_end", 100000, false, 0, 6, "yfree refcount 0 for 0x[0-9a-f]{8}"},
    // mapped on its own, unmapped at its release
    {"mapped_on_its_own", 1u << 20, false, SIGSEGV, 0, ""},
};

class DoubleFree : public testing::TestWithParam<DoubleFreeCase> {};

TEST_P(DoubleFree, ShowsWhatTheAllocatorBelowLeft)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator takes the C library's place, and reports the second release itself";
#endif
    const DoubleFreeCase &c = GetParam();
    const auto twice = [&] {
        void *p = ymalloc_named(0x00100077, c.size);
        // Allocated after p and before its release, so that it can lie between p and the free end
        // of the heap. Moving it below the release could hand it p's own memory.
        void *guard = c.guard ? ymalloc_named(0x00100077, c.size) : nullptr;
        yfree_named(p);
        yfree_named(p);
        std::fprintf(stderr, "returned %p\n", guard);
        // Reached if both releases return. Exit code 0 satisfies neither EXPECT_DEATH nor
        // KilledBySignal, so the case then fails, with the line above in its output.
        std::exit(0);
    };
    // The separately mapped block is gone after its first release, so reading its head faults
    // before the library can report anything. The other cases must end with the library's own
    // message.
    if (c.signal != 0)
        EXPECT_EXIT(twice(), testing::KilledBySignal(c.signal), "");
    else
        EXPECT_DEATH(twice(), fatal_regex(c.message, c.text));
}

INSTANTIATE_TEST_SUITE_P(Blocks, DoubleFree, testing::ValuesIn(kDoubleFrees),
                         [](const testing::TestParamInfo<DoubleFreeCase> &i) { return std::string(i.param.name); });

// The lock message shows the stored count, -5 as -5, where the yfree message says 0 even for a
// negative count. If locking raised the count without restoring it, the report would read -4.
TEST(BlocksDeath, LockingAReleasedBlockStopsShowingTheRestoredCount)
{
    FakeBlock released;
    released.set(11, 0, 20);
    EXPECT_DEATH(ymem_lock(released.data()),
                 fatal_regex(12, std::string("Lock refcount 0 for ") + kPtr));
    FakeBlock negative;
    negative.set(11, -5, 20);
    EXPECT_DEATH(ymem_lock(negative.data()),
                 fatal_regex(12, std::string("Lock refcount -5 for ") + kPtr));
    EXPECT_EQ(ymem_refcount(negative.data()), -5);
}

TEST(BlocksDeath, HeadWithUnknownIdStopsAsCorruptedMemory)
{
    // Registers the real module, so that the fake id below differs from a known one by a single
    // bit.
    void *p = ymalloc_named(0x00500001, 8);
    std::uint32_t words[3];
    copy_head(p, words);
    FakeBlock flipped;
    // 0x00500001 with bit 8 flipped is 0x00500101, which the message prints without leading zeros
    // as 0x500101. Count and total are plausible, leaving the id as the reason for the stop.
    flipped.set(0x00500001 ^ 0x00000100, 1, 20);
    EXPECT_DEATH(yfree_named(flipped.data()),
                 fatal_regex(11, "Cannot find module entry for id \\(0x500101\\), corrupted memory"));
    EXPECT_DEATH(ymalloc_verify(flipped.data()), fatal_regex(11, "Cannot find module entry"));
    // A foreign buffer of zeros decodes to the id mask itself.
    FakeBlock zeros;
    EXPECT_DEATH(yfree_named(zeros.data()), fatal_regex(11, "Cannot find module entry for id \\(0x5d1c0a7e\\)"));
    yfree_named(p);
}

// The same head as in the next test, with a count and a total that are in order. Outside threaded
// mode, id 0 is looked up like any other and ends as an unknown module, message 11.
TEST(BlocksDeath, HeadDecodingToIdZeroOutsideThreadedMode)
{
    FakeBlock zero_id;
    zero_id.set(0, 1, 20);
    EXPECT_DEATH(
        {
            ythread_state = 0;
            yfree_named(zero_id.data());
        },
        fatal_regex(11, "Cannot find module entry for id \\(0x0\\), corrupted memory"));
}

// In threaded mode id 0 stops with message 26 instead of the failed lookup's message 11. The mode
// is set inside the death statement, so the change stays in the child process.
TEST(BlocksDeath, HeadDecodingToIdZeroInThreadedMode)
{
    FakeBlock zero_id;
    zero_id.set(0, 1, 20);
    EXPECT_DEATH(
        {
            ythread_state = 1;
            yfree_named(zero_id.data());
        },
        fatal_regex(26, "abcdefghijklmnopabcdefghijklmnop: invalid ymalloc ID"));
}

struct AssertCase {
    const char *name;
    std::int32_t refcount;
    // The total as the head stores it, with the 12 head bytes included, so the requested size is
    // total - 12.
    std::uint32_t total;  // 0 with null: pass a null pointer
    bool null_ptr;
    bool verify;  // ymalloc_verify, else ymalloc_get_req_size
    // The source text of the failing assertion. It is escaped before matching, so it is written
    // here as plain text.
    const char *expr;
    friend void PrintTo(const AssertCase &c, std::ostream *os) { *os << c.name; }
};

class HeadAssertions : public testing::TestWithParam<AssertCase> {};

TEST_P(HeadAssertions, FailWithTheirText)
{
    const AssertCase &c = GetParam();
    // Gives module 13 a record, so that the verify cases reach their assertion and do not stop on
    // an unknown id.
    void *keep = ymalloc_named(13, 4);
    FakeBlock fake;
    fake.set(13, c.refcount, c.total);
    const void *arg = c.null_ptr ? nullptr : fake.data();
    if (c.verify)
        EXPECT_DEATH(ymalloc_verify(arg), assertion_regex(c.expr, kPath));
    else
        EXPECT_DEATH(ymalloc_get_req_size(arg), assertion_regex(c.expr, kPath));
    yfree_named(keep);
}

// The requested size is total - 12 taken as signed: 12 gives 0, 5 gives -7, and 0x80000010 gives
// 0x80000004, which is negative. ymalloc_get_req_size reports these as "size > 0". ymalloc_verify
// uses that text for the total itself, so a total of 0 fails there, while 12 and 5 pass it and
// fail "req_size > 0".
INSTANTIATE_TEST_SUITE_P(
    BlocksDeath, HeadAssertions,
    testing::Values(AssertCase{"req_size_null", 1, 0, true, false, "ptr"},
                    AssertCase{"req_size_zero", 1, 12, false, false, "size > 0"},
                    AssertCase{"req_size_negative", 1, 5, false, false, "size > 0"},
                    AssertCase{"req_size_total_zero", 1, 0, false, false, "size > 0"},
                    AssertCase{"req_size_huge", 1, 0x80000010u, false, false, "size > 0"},
                    AssertCase{"verify_null", 1, 0, true, true, "ptr"},
                    AssertCase{"verify_total_zero", 1, 0, false, true, "size > 0"},
                    AssertCase{"verify_no_request", 1, 12, false, true, "req_size > 0"},
                    AssertCase{"verify_total_below_head", 1, 5, false, true, "req_size > 0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BlocksDeath, VerifyAcceptsASoundFakeHead)
{
    void *keep = ymalloc_named(13, 4);
    FakeBlock fake;
    // A total of 13 is the smallest one accepted, a single requested byte behind the 12-byte head.
    // It marks the boundary next to the failing total of 12 above.
    fake.set(13, 1, 13);
    EXPECT_EQ(ymalloc_verify(fake.data()), 13u);
    EXPECT_EQ(ymalloc_get_req_size(fake.data()), 1);
    yfree_named(keep);
}

struct IndexFault {
    const char *name;
    unsigned op;
    // Injected as the operation's result and also filled into the %u of text, so the test checks
    // that the code reaches the message.
    std::uint32_t code;
    // Decides which step the fault hits. The compare structure and the records both use
    // AVL_OP_ALLOCATE: without an index the next such call is for the compare structure, message
    // 28, and with one it is for the new record, message 29.
    bool after_first;  // inject once the index exists
    unsigned message;
    const char *text;
    friend void PrintTo(const IndexFault &c, std::ostream *os) { *os << c.name; }
};

class IndexFaults : public testing::TestWithParam<IndexFault> {};

TEST_P(IndexFaults, StopWithTheirMessageAndCode)
{
    const IndexFault &f = GetParam();
    char text[128];
    std::snprintf(text, sizeof text, f.text, static_cast<unsigned>(f.code));
    // The order matters: an optional first allocation builds the index, then the fault is armed,
    // then a module not seen before makes the library use the tree again. Allocating for id 1 a
    // second time would find its record and need no insertion.
    EXPECT_DEATH(
        {
            if (f.after_first)
                ymalloc_named(1, 1);
            avl_tree_inject_result(f.op, f.code);
            ymalloc_named(2, 1);
        },
        fatal_regex(f.message, regex_escape(text)));
}

// For a record or its insertion these are faults other than lack of memory, which the exhaustion
// tests show returning null. For the tree's setup and the compare structure, AVL_ERR_NOMEM is
// fatal as well.
INSTANTIATE_TEST_SUITE_P(
    BlocksDeath, IndexFaults,
    testing::Values(
        IndexFault{"init", AVL_OP_INIT, AVL_ERR_INVALID, false, 27, "Init overlay AVL tree failed, ret %u"},
        IndexFault{"init_nomem", AVL_OP_INIT, AVL_ERR_NOMEM, false, 27, "Init overlay AVL tree failed, ret %u"},
        IndexFault{"compare_key", AVL_OP_ALLOCATE, AVL_ERR_INVALID, false, 28,
                   "Allocate compare structure failed, ret %u"},
        IndexFault{"compare_key_nomem", AVL_OP_ALLOCATE, AVL_ERR_NOMEM, false, 28,
                   "Allocate compare structure failed, ret %u"},
        IndexFault{"record", AVL_OP_ALLOCATE, AVL_ERR_INVALID, true, 29,
                   "Create overlay AVL entry failed, ret %u"},
        IndexFault{"insert", AVL_OP_INSERT, AVL_ERR_EXISTS, true, 30,
                   "Insert overlay AVL entry failed, ret %u"}),
    [](const auto &info) { return std::string(info.param.name); });

// Here the memory really is refused by the allocator below, not replaced by an injected tree
// result, and the stop must still report AVL_ERR_NOMEM. A record that cannot be allocated gives
// null instead, but without the compare structure the library stops.
TEST(BlocksDeath, CompareStructureOutOfMemoryIsFatal)
{
    char text[128];
    std::snprintf(text, sizeof text, "Allocate compare structure failed, ret %u", AVL_ERR_NOMEM);
    EXPECT_DEATH(
        {
            russet_inject_failure(kTagCompareKey, 0, 1);
            ymalloc_named(2, 1);
        },
        fatal_regex(28, regex_escape(text)));
}

}  // namespace

// Resizing named blocks, duplicating strings and memory into named blocks, and the pass-through
// entry points for headless blocks of the tracking allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "avltree_testing.h"
#include "counters.h"
#include "russet_testing.h"
#include "tags.h"
#include "trace_expect.h"
#include "ymalloc.h"

namespace {

// Handed to assertion_regex by assertion_output, so the death tests expect the assertion to be
// reported from the library source and not from this file.
constexpr char kPath[] = "infra/ymalloc/src/ymalloc.cpp";

constexpr std::uint32_t kOld = 0x00100001;    // the block's own module
constexpr std::uint32_t kOther = 0x00200001;  // another module

// The struct is zeroed first and the call's result is ignored, so a query that stores nothing
// reads as zero calls and zero bytes. Tests take one snapshot before an action and compare it with
// a later one.
russet_tag_stats tag_stats(std::uint32_t tag)
{
    russet_tag_stats s{};
    russet_get_tag_stats(tag, &s);
    return s;
}

// The exact standard error of a fatal stop with message number and text.
std::string fatal_output(unsigned number, const std::string &text)
{
    // The flags word is fixed at zero, which is what the last line before a fatal stop carries.
    // Number 5 gives "trace #5 [0x00000000] " followed by the text and a newline.
    return "trace #" + std::to_string(number) + " [0x00000000] " + text + "\n";
}

// Builds the matcher for a failed assertion on expr. The leading anchor means no other output may
// come before the assertion line.
std::string assertion_output(const std::string &expr)
{
    return "^" + assertion_regex(expr, kPath) + death_output_end();
}

// A named block of size bytes whose byte i holds pattern(i).
unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(0x30 + i * 7); }

// Bytes run 0x30, 0x37, 0x3e and so on. Because 7 is odd, the values repeat only after 256 bytes,
// so in the short ranges compared here a copy shifted by even one byte shows up.
void *patterned_block(std::uint32_t id, std::size_t size)
{
    auto *p = static_cast<unsigned char *>(ymalloc_named(id, size));
    // A failed allocation skips the fill and hands null back, so the caller's own assertion
    // reports it instead of a write through null.
    if (p != nullptr)
        for (std::size_t i = 0; i < size; ++i)
            p[i] = pattern(i);
    return p;
}

::testing::AssertionResult holds_pattern(const void *ptr, std::size_t n)
{
    const auto *p = static_cast<const unsigned char *>(ptr);
    // Stops at the first differing byte and names its index and value. A length of zero succeeds.
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != pattern(i))
            return ::testing::AssertionFailure() << "byte " << i << " is " << int(p[i]);
    return ::testing::AssertionSuccess();
}

// --- resizing -----------------------------------------------------------------------------------

struct ResizeCase {
    const char *name;
    std::size_t from, to;
    std::uint32_t to_id;  // the id passed to yrealloc_named
    // The order is alloc_cnt, free_cnt, fail_cnt, cur_size, cur_req_size. Growing 10 to 20 bytes
    // inside one module gives {2, 1, 0, 32, 20}: two allocations, one release, and 20 requested
    // bytes plus the 12-byte head.
    Counters old_after;   // the block's own module afterwards
    Counters new_after;   // to_id's module afterwards (ignored when to_id is kOld)
    friend void PrintTo(const ResizeCase &c, std::ostream *os) { *os << c.name; }
};

class Resize : public testing::TestWithParam<ResizeCase> {};

// The expected counters are absolute, not differences, so each case needs to start with no earlier
// traffic in either module.
TEST_P(Resize, MovesTheDataAndChargesBothModules)
{
    const ResizeCase &c = GetParam();
    void *p = patterned_block(kOld, c.from);
    ASSERT_NE(p, nullptr);
    // Taken after the first block exists, so the increase of one checked below belongs to the
    // resize alone.
    const std::uint64_t blocks = tag_stats(kTagBlock).calls;

    void *q = yrealloc_named(c.to_id, p, c.to);
    ASSERT_NE(q, nullptr);
    // A changed size moves the data, even when shrinking; only an equal size returns the same
    // pointer.
    EXPECT_NE(q, p);
    // Only the smaller of the two sizes can be compared: after growing, the bytes past the old
    // size have no defined content, and after shrinking they no longer exist.
    EXPECT_TRUE(holds_pattern(q, std::min(c.from, c.to)));
    EXPECT_EQ(ymalloc_verify(q), c.to_id);
    EXPECT_EQ(ymalloc_get_req_size(q), static_cast<std::int32_t>(c.to));
    EXPECT_EQ(ymem_refcount(q), 1);
    EXPECT_EQ(tag_stats(kTagBlock).calls, blocks + 1);
    // When the block changes module, its old module ends at {1, 1, 0, 0, 0}: it is charged with
    // the release, while the new allocation belongs to to_id.
    EXPECT_EQ(counters_of(kOld), c.old_after);
    if (c.to_id != kOld)
        EXPECT_EQ(counters_of(c.to_id), c.new_after);
    // This overwrites the pattern, so it has to come after the content check.
    std::memset(q, 0xee, c.to);  // the whole new size is usable

    yfree_named(q);
    // The resized block was the only live one charged to this module, so its release must bring
    // the byte count back to zero.
    EXPECT_EQ(counters_of(c.to_id).cur_size, 0u);
}

// The fourth counter is the new size plus 12 in each row where the block stays live: 5000 gives
// 5012 and 1 gives 13. In the two rows that change module, the first set is the emptied old module
// and the second the new owner.
INSTANTIATE_TEST_SUITE_P(
    Realloc, Resize,
    testing::Values(ResizeCase{"grow", 10, 20, kOld, {2, 1, 0, 32, 20}, {}},
                    ResizeCase{"shrink", 10, 4, kOld, {2, 1, 0, 16, 4}, {}},
                    ResizeCase{"grow_large", 100, 5000, kOld, {2, 1, 0, 5012, 5000}, {}},
                    ResizeCase{"shrink_to_one", 64, 1, kOld, {2, 1, 0, 13, 1}, {}},
                    ResizeCase{"grow_to_other_module", 10, 20, kOther, {1, 1, 0, 0, 0}, {1, 0, 0, 32, 20}},
                    ResizeCase{"shrink_to_other_module", 10, 4, kOther, {1, 1, 0, 0, 0}, {1, 0, 0, 16, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Realloc, SameSizeReturnsTheSamePointerAndMovesNoCounter)
{
    void *p = patterned_block(kOld, 24);
    void *other = ymalloc_named(kOther, 4);  // the other module has a record too
    const Counters old_before = counters_of(kOld), other_before = counters_of(kOther);
    const std::uint64_t blocks = tag_stats(kTagBlock).calls;
    const std::uint64_t frees = russet_free_count();
    // The three ids are the block's owner, another module that has a record, and one that has
    // none. At equal size none of them may take over the block, charge anything or create a
    // record.
    for (std::uint32_t id : {kOld, kOther, 0x00300001u}) {
        EXPECT_EQ(yrealloc_named(id, p, 24), p) << std::hex << id;
        EXPECT_EQ(counters_of(kOld), old_before);
        EXPECT_EQ(counters_of(kOther), other_before);
    }
    // Preset to true, so the expectation holds only if the lookup itself reports the record as
    // missing.
    bool found = true;
    counters_of(0x00300001u, &found);
    EXPECT_FALSE(found) << "an id seen only on the same-size road gets no record";
    EXPECT_EQ(tag_stats(kTagBlock).calls, blocks);
    EXPECT_EQ(russet_free_count(), frees);
    EXPECT_EQ(ymalloc_verify(p), kOld);
    EXPECT_TRUE(holds_pattern(p, 24));

    // The old size comes from the head alone: a head whose module has no record is not looked up.
    FakeBlock fake;
    // A total of 12 + 4 decodes to 4 requested bytes, equal to the size asked for next, so the
    // call returns the pointer without needing the owner's record.
    fake.set(0x00400001, 1, 12 + 4);
    EXPECT_EQ(yrealloc_named(kOld, fake.data(), 4), fake.data());

    yfree_named(p);
    yfree_named(other);
}

TEST(Realloc, SizeZeroDropsOneReferenceAndReturnsNull)
{
    void *shared = patterned_block(kOld, 10);
    void *single = ymalloc_named(kOld, 6);
    // The shared block now has two holders, so the first resize to zero only lowers its count to
    // one and leaves the contents alone.
    ymem_lock(shared);
    EXPECT_EQ(yrealloc_named(kOld, shared, 0), nullptr);
    EXPECT_EQ(ymem_refcount(shared), 1);
    EXPECT_TRUE(holds_pattern(shared, 10));
    // No release is counted yet, because dropping one of several references frees nothing. Both
    // blocks are still charged: 10 + 12 and 6 + 12 bytes, 16 of them requested.
    EXPECT_EQ(counters_of(kOld), (Counters{2, 0, 0, 22 + 18, 16}));

    // Released from its own module, whatever id is passed.
    EXPECT_EQ(yrealloc_named(kOther, single, 0), nullptr);
    // The single block had one holder, so this call frees it and takes its 18 bytes, 6 requested,
    // off kOld although kOther was passed.
    EXPECT_EQ(counters_of(kOld), (Counters{2, 1, 0, 22, 10}));
    bool found = true;
    counters_of(kOther, &found);
    EXPECT_FALSE(found);
    // The second call on the shared block drops its last reference, and only now is its release
    // counted.
    EXPECT_EQ(yrealloc_named(kOld, shared, 0), nullptr);
    EXPECT_EQ(counters_of(kOld), (Counters{2, 2, 0, 0, 0}));
}

TEST(Realloc, NullPointerAllocatesAsMallocNamed)
{
    const std::uint64_t blocks = tag_stats(kTagBlock).calls;
    void *p = yrealloc_named(kOther, nullptr, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tag_stats(kTagBlock).calls, blocks + 1);
    EXPECT_EQ(ymalloc_verify(p), kOther);
    EXPECT_EQ(ymalloc_get_req_size(p), 40);
    EXPECT_EQ(ymem_refcount(p), 1);
    // The 12-byte head sits in front of the data. With the block itself on an 8-byte boundary, the
    // data starts at 12, which leaves 4 modulo 8.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 4u);
    EXPECT_EQ(counters_of(kOther), (Counters{1, 0, 0, 52, 40}));
    yfree_named(p);
    EXPECT_EQ(counters_of(kOther), (Counters{1, 1, 0, 0, 0}));
}

TEST(Realloc, SharedBlockStaysWithItsOtherHolder)
{
    // Resizing a shared block gives the caller a private copy and gives up just the caller's
    // reference. The first pass copies within the module, the second into another.
    for (std::uint32_t id : {kOld, kOther}) {
        void *p = patterned_block(kOld, 10);
        ymem_lock(p);
        const Counters old_before = counters_of(kOld);
        void *q = yrealloc_named(id, p, 30);
        ASSERT_NE(q, nullptr);
        EXPECT_NE(q, p);
        EXPECT_EQ(ymem_refcount(p), 1);
        EXPECT_TRUE(holds_pattern(p, 10));
        EXPECT_TRUE(holds_pattern(q, 10));
        EXPECT_EQ(ymalloc_verify(p), kOld);
        if (id == kOld) {
            // The new block adds 30 requested bytes, 42 with its head, and the free count stays
            // put because the original is still held.
            EXPECT_EQ(counters_of(kOld), (Counters{old_before.alloc_cnt + 1, old_before.free_cnt, 0,
                                                   old_before.cur_size + 42, old_before.cur_req_size + 30}));
        } else {
            EXPECT_EQ(counters_of(kOld), old_before);
            EXPECT_EQ(counters_of(kOther), (Counters{1, 0, 0, 42, 30}));
        }
        yfree_named(q);
        yfree_named(p);
    }
    // The first pass makes both the original and its copy in kOld, the second only the original,
    // hence three allocations and three releases.
    EXPECT_EQ(counters_of(kOld), (Counters{3, 3, 0, 0, 0}));
}

TEST(Realloc, OutOfMemoryLeavesTheBlockValidAndUntouched)
{
    // To its own module and to another, with and without a record for the other.
    for (std::uint32_t id : {kOld, kOther, kOther}) {
        void *p = patterned_block(kOld, 10);
        std::uint32_t head_before[3], head_after[3];
        copy_head(p, head_before);
        // On the first kOther pass the module has no record yet; the failure itself creates one,
        // which the second kOther pass then finds.
        const Counters old_before = counters_of(kOld), other_before = counters_of(kOther);
        // Armed only after the block exists, so the failing request is the one for the resized
        // block.
        russet_inject_failure(kTagBlock, 0, 1);
        EXPECT_EQ(yrealloc_named(id, p, 20), nullptr);
        copy_head(p, head_after);
        // The three words cover the whole 12-byte head, so id, reference count and total must all
        // be unchanged after the failed resize.
        EXPECT_EQ(std::memcmp(head_before, head_after, sizeof head_before), 0);
        EXPECT_TRUE(holds_pattern(p, 10));
        EXPECT_EQ(ymalloc_verify(p), kOld);
        // The failure is the asked module's.
        Counters old_expected = old_before, other_expected = other_before;
        (id == kOld ? old_expected : other_expected).fail_cnt += 1;
        EXPECT_EQ(counters_of(kOld), old_expected);
        EXPECT_EQ(counters_of(kOther), other_expected);
        yfree_named(p);
    }
    // Each pass allocates and frees one block in kOld. Its one failure comes from the first pass,
    // the two in kOther from the others.
    EXPECT_EQ(counters_of(kOld), (Counters{3, 3, 1, 0, 0}));
    EXPECT_EQ(counters_of(kOther), (Counters{0, 0, 2, 0, 0}));
}

// --- duplication --------------------------------------------------------------------------------

struct DupString {
    const char *name;
    std::string text;
    friend void PrintTo(const DupString &c, std::ostream *os) { *os << c.name; }
};

class StrDup : public testing::TestWithParam<DupString> {};

TEST_P(StrDup, CopiesTheStringAndItsTerminator)
{
    const std::string &s = GetParam().text;
    char *copy = ystrdup_named(kOld, s.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, s.c_str());
    // Comparing size() + 1 bytes includes the terminator in the check.
    EXPECT_EQ(std::memcmp(copy, s.c_str(), s.size() + 1), 0);
    EXPECT_EQ(ymalloc_get_req_size(copy), static_cast<std::int32_t>(s.size() + 1));
    EXPECT_EQ(ymalloc_verify(copy), kOld);
    // The request is the text plus its terminator, and the total adds the 12-byte head. For
    // "hello, module", 13 characters make 14 requested bytes and 26 in all.
    EXPECT_EQ(counters_of(kOld), (Counters{1, 0, 0, s.size() + 13, s.size() + 1}));
    yfree_named(copy);
    EXPECT_EQ(counters_of(kOld), (Counters{1, 1, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Dup, StrDup,
                         testing::Values(DupString{"empty", ""}, DupString{"one_char", "a"},
                                         DupString{"words", "hello, module"},
                                         DupString{"long", std::string(300, 'x')}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Dup, MemDupCopiesExactlyTheRange)
{
    // Zeros inside the range are copied; the range is not a string.
    const unsigned char src[] = {1, 0, 2, 0, 0, 3, 0xff, 0};
    // Length 5 ends on a zero and passes over another at index 1, so a copy that stopped at the
    // first zero would fail.
    for (std::size_t len : {std::size_t{1}, std::size_t{5}, sizeof src}) {
        void *copy = ymemdup_named(kOther, src, len);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::memcmp(copy, src, len), 0) << len;
        EXPECT_EQ(ymalloc_get_req_size(copy), static_cast<std::int32_t>(len));
        EXPECT_EQ(ymalloc_verify(copy), kOther);
        yfree_named(copy);
    }
    EXPECT_EQ(counters_of(kOther), (Counters{3, 3, 0, 0, 0}));
}

TEST(Dup, NullSourcesReturnNullAndCountNothing)
{
    const std::uint64_t blocks = tag_stats(kTagBlock).calls;
    EXPECT_EQ(ystrdup_named(kOld, nullptr), nullptr);
    // The length is not zero here, so it is the null source alone that makes the call return null.
    EXPECT_EQ(ymemdup_named(kOld, nullptr, 16), nullptr);
    EXPECT_EQ(tag_stats(kTagBlock).calls, blocks);
    EXPECT_EQ(tag_stats(kTagRecord).calls, 0u) << "no record is created";
    bool found = true;
    counters_of(kOld, &found);
    EXPECT_FALSE(found);
}

TEST(Dup, OutOfMemoryCountsAFailure)
{
    const char text[] = "abc";
    russet_inject_failure(kTagBlock, 0, 2);
    EXPECT_EQ(ystrdup_named(kOld, text), nullptr);
    EXPECT_EQ(ymemdup_named(kOld, text, 3), nullptr);
    // Both entry points ask for one block each and use up one injected failure each; nothing is
    // counted as allocated.
    EXPECT_EQ(counters_of(kOld), (Counters{0, 0, 2, 0, 0}));
}

// --- headless blocks ------------------------------------------------------------------------------

TEST(Unnamed, ReallocPassesThroughTheTrackingAllocator)
{
    const russet_tag_stats before = tag_stats(kTagUnnamed);
    auto *p = static_cast<unsigned char *>(yrealloc_unnamed(nullptr, 16));
    ASSERT_NE(p, nullptr);
    // Headless data starts on the 8-byte boundary itself, unlike named data, which lies 12 bytes
    // further on.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << "no head in front";
    for (int i = 0; i < 16; ++i)
        p[i] = pattern(i);
    auto *q = static_cast<unsigned char *>(yrealloc_unnamed(p, 4000));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds_pattern(q, 16));
    russet_tag_stats after = tag_stats(kTagUnnamed);
    EXPECT_EQ(after.calls - before.calls, 2u);
    // The allocator counts what each call asks for, not the growth: 16 and then 4000 bytes, 4016
    // together.
    EXPECT_EQ(after.bytes - before.bytes, 16u + 4000u);

    // The allocator's null comes back as it is, and the block stays as it was.
    russet_inject_failure(kTagUnnamed, 0, 1);
    EXPECT_EQ(yrealloc_unnamed(q, 8000), nullptr);
    EXPECT_TRUE(holds_pattern(q, 16));
    after = tag_stats(kTagUnnamed);
    EXPECT_EQ(after.failures - before.failures, 1u);

    const std::uint64_t frees = russet_free_count();
    yfree_unnamed(q);
    EXPECT_EQ(russet_free_count(), frees + 1);
    // Releasing null must not show up as a free.
    yfree_unnamed(nullptr);
    EXPECT_EQ(russet_free_count(), frees + 1);

    // No module, record or index was touched.
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(tag_stats(kTagRecord).calls, 0u);
}

TEST(Unnamed, BesideNamedBlocksTouchesNoRecord)
{
    void *named = ymalloc_named(kOld, 8);
    const Counters before = counters_of(kOld);
    // The named block above created a record, so this count also shows that headless traffic adds
    // none to an existing index.
    const std::size_t records = avl_tree_count(tree);
    void *p = yrealloc_unnamed(nullptr, 8);
    p = yrealloc_unnamed(p, 64);
    yfree_unnamed(p);
    EXPECT_EQ(counters_of(kOld), before);
    EXPECT_EQ(avl_tree_count(tree), records);
    yfree_named(named);
}

// --- fatal stops ------------------------------------------------------------------------------------

TEST(ReallocDeath, IdZeroIsCheckedBeforeEverything)
{
    void *p = ymalloc_named(kOld, 8);
    const std::string line = fatal_output(5, "Realloc called with invalid ID (0x0)");
    // The five calls would otherwise take five different roads: allocation, zero-size allocation,
    // release, same size and resize. Each must stop with message 5 first.
    EXPECT_DEATH(yrealloc_named(0, nullptr, 8), death_output_is(line));
    EXPECT_DEATH(yrealloc_named(0, nullptr, 0), death_output_is(line));
    EXPECT_DEATH(yrealloc_named(0, p, 0), death_output_is(line));
    EXPECT_DEATH(yrealloc_named(0, p, 8), death_output_is(line));
    EXPECT_DEATH(yrealloc_named(0, p, 16), death_output_is(line));
    // Death tests run their statement in a child process, so the parent's block and counters are
    // as they were before the five calls.
    EXPECT_EQ(counters_of(kOld), (Counters{1, 0, 0, 20, 8}));
    yfree_named(p);
}

TEST(ReallocDeath, NullPointerWithSizeZeroStopsAsMallocNamed)
{
    EXPECT_DEATH(yrealloc_named(kOld, nullptr, 0), death_output_is(fatal_output(1, "Malloc called with zero size")));
}

TEST(ReallocDeath, HeadWithoutRequestedBytesFailsItsAssertion)
{
    // Totals whose requested size decodes to 0 or below, taken as signed. The id has no record:
    // the check comes before any lookup.
    for (std::uint32_t total : {12u, 5u, 0u, 0x80000010u, 0xffffffffu}) {
        FakeBlock fake;
        // After taking off the 12-byte head, a total of 12 leaves 0, 5 leaves -7, and 0x80000010
        // leaves 0x80000004, which is negative as a signed value.
        fake.set(0x00500001, 1, total);
        EXPECT_DEATH(yrealloc_named(kOld, fake.data(), 8), assertion_output("size > 0")) << total;
    }
}

TEST(DupDeath, MemDupOfNothingFailsItsAssertion)
{
    const char src[] = "x";
    EXPECT_DEATH(ymemdup_named(kOld, src, 0), assertion_output("mem_len_in_bytes > 0"));
    // The length is asserted before the source is looked at, so a null source does not turn this
    // into a quiet null result.
    EXPECT_DEATH(ymemdup_named(kOld, nullptr, 0), assertion_output("mem_len_in_bytes > 0"));
}

TEST(DupDeath, IdZeroStopsAsMallocNamed)
{
    const std::string line = fatal_output(0, "Malloc called with invalid ID (0x0)");
    EXPECT_DEATH(ystrdup_named(0, "abc"), death_output_is(line));
    EXPECT_DEATH(ymemdup_named(0, "abc", 3), death_output_is(line));
    // Nothing to copy does not excuse the id.
    EXPECT_DEATH(ystrdup_named(0, nullptr), death_output_is(line));
    EXPECT_DEATH(ymemdup_named(0, nullptr, 3), death_output_is(line));
}

}  // namespace

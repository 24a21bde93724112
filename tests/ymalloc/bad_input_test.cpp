// Bad pointers and bad sizes handed to the named entry points.
//
// A pointer whose head says the block is released, whose id has no module, or whose sizes make no
// sense must stop the process with its own report, and nothing may have moved by then: no counter,
// no record, no block allocated or released, no reference taken, no other trace record. The heads
// are those of live blocks corrupted in the dying child (or stand-alone fake heads), so no freed
// memory is ever read. A SIGABRT handler, armed right before the bad call, runs after the library's
// report and before the process ends; it compares the state with a snapshot and writes one verdict
// line, which the parent expects right after the report.
//
// Requests too large for the head's 32-bit size word must give null, count one failure and obtain
// no block at all: never a smaller one. ystrdup_named is not among them: a string that long cannot
// be made cheaply.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "counters.h"
#include "ktrace_testing.h"
#include "russet_testing.h"
#include "tags.h"
#include "trace_expect.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

constexpr char kPath[] = "infra/ymalloc/src/ymalloc.cpp";
constexpr char kPtr[] = "0x[0-9a-f]{8}";  // the child may run at other addresses than the parent

constexpr std::uint32_t kModule = 0x00500001;  // the block the cases corrupt
constexpr std::uint32_t kOther = 0x80700002;   // an unrelated module that must not move either

// --- the verdict at the stop ------------------------------------------------------------------

constexpr std::size_t kMaxRecords = 16;

// What the stop must leave as it was.
struct Snapshot {
    std::size_t records = 0;
    std::uint32_t ids[kMaxRecords] = {};
    Counters counters[kMaxRecords];
    std::uint64_t releases = 0;
    russet_tag_stats blocks{}, zeroed{};
    std::uint64_t trace_total = 0;
    const void *watched = nullptr;  // a block whose reference count must not move
    std::int32_t refcount = 0;
    bool expect_record = false;     // the stop emits one trace record, else none
    std::uint32_t number = 0;
    char text[KT_RECORD_TEXT_MAX] = {};
};

Snapshot g_before;

std::size_t walk_records(std::uint32_t *ids, std::size_t max)
{
    std::size_t n = 0;
    std::uint32_t id = 0;
    for (int r = ymalloc_get_first(&id); r == 0 && n < max; r = ymalloc_get_next(id, &id))
        ids[n++] = id;
    return n;
}

bool same_tag(const russet_tag_stats &a, const russet_tag_stats &b)
{
    return a.calls == b.calls && a.bytes == b.bytes && a.failures == b.failures;
}

void take_snapshot(Snapshot &s)
{
    s.records = walk_records(s.ids, kMaxRecords);
    for (std::size_t i = 0; i < s.records; ++i)
        s.counters[i] = counters_of(s.ids[i]);
    s.releases = russet_free_count();
    russet_get_tag_stats(kTagBlock, &s.blocks);
    russet_get_tag_stats(kTagBlockZeroed, &s.zeroed);
    s.trace_total = kt_trace_total();
    if (s.watched != nullptr)
        s.refcount = ymem_refcount(s.watched);
}

// Runs inside abort(), after the report; only reads, formats on the stack and writes.
extern "C" void verdict_at_stop(int)
{
    signal(SIGABRT, SIG_DFL);  // abort() goes on to end the process once this returns
    const Snapshot &b = g_before;
    Snapshot now;
    now.watched = b.watched;
    take_snapshot(now);
    char line[512];
    std::snprintf(line, sizeof line, "stop: state unchanged\n");
    const std::uint64_t emitted = now.trace_total - b.trace_total;
    if (now.records != b.records || std::memcmp(now.ids, b.ids, sizeof now.ids) != 0) {
        std::snprintf(line, sizeof line, "stop: %zu records before, %zu at the stop\n", b.records, now.records);
    } else if (now.releases != b.releases) {
        std::snprintf(line, sizeof line, "stop: a block was released\n");
    } else if (!same_tag(now.blocks, b.blocks) || !same_tag(now.zeroed, b.zeroed)) {
        std::snprintf(line, sizeof line, "stop: the tracking allocator was asked for a block\n");
    } else if (b.watched != nullptr && now.refcount != b.refcount) {
        std::snprintf(line, sizeof line, "stop: the reference count moved from %d to %d\n", b.refcount,
                      now.refcount);
    } else if (emitted != (b.expect_record ? 1u : 0u)) {
        std::snprintf(line, sizeof line, "stop: %llu trace records emitted\n",
                      static_cast<unsigned long long>(emitted));
    } else {
        for (std::size_t i = 0; i < b.records; ++i)
            if (!(now.counters[i] == b.counters[i])) {
                const Counters &x = b.counters[i], &y = now.counters[i];
                std::snprintf(line, sizeof line,
                              "stop: module 0x%08x moved from {%llu %llu %llu %llu %llu} to {%llu %llu %llu %llu %llu}\n",
                              b.ids[i], (unsigned long long)x.alloc_cnt, (unsigned long long)x.free_cnt,
                              (unsigned long long)x.fail_cnt, (unsigned long long)x.cur_size,
                              (unsigned long long)x.cur_req_size, (unsigned long long)y.alloc_cnt,
                              (unsigned long long)y.free_cnt, (unsigned long long)y.fail_cnt,
                              (unsigned long long)y.cur_size, (unsigned long long)y.cur_req_size);
                break;
            }
        kt_record last{};
        if (b.expect_record && kt_trace_snapshot(&last, 1) == 1 &&
            (last.number != b.number || last.flags != 0 || std::strcmp(last.text, b.text) != 0))
            std::snprintf(line, sizeof line, "stop: last record #%u [0x%08x] \"%s\", expected #%u \"%s\"\n",
                          last.number, last.flags, last.text, b.number, b.text);
    }
    const std::size_t len = std::strlen(line);
    if (write(STDERR_FILENO, line, len) != static_cast<ssize_t>(len))
        _exit(3);
}

// Snapshots the state and arms the verdict; the very next call must be the bad one.
void arm_verdict()
{
    take_snapshot(g_before);
    struct sigaction sa {};
    sa.sa_handler = verdict_at_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);
}

// --- the cases --------------------------------------------------------------------------------

// Words of a live block's head, in front of its data.
std::uint32_t *head_words(void *p) { return reinterpret_cast<std::uint32_t *>(static_cast<char *>(p) - YMALLOC_HEAD_SIZE); }

void set_refcount(void *p, std::int32_t count) { std::memcpy(&head_words(p)[1], &count, sizeof count); }
void set_total(void *p, std::uint32_t total) { head_words(p)[2] = total ^ YMALLOC_HEAD_SIZE_MASK; }

// The bytes of a buffer that never came from the library, and the id its "head" decodes to.
constexpr char kForeign[] = "a buffer the library never handed out";
std::uint32_t foreign_id()
{
    std::uint32_t word = 0;
    std::memcpy(&word, kForeign + 4, sizeof word);  // the bad pointer is kForeign + 16
    return word ^ YMALLOC_HEAD_ID_MASK;
}

enum class Call { free, lock, verify, req_size, realloc };

// The bad pointer of one case: made in the dying child from a live block of kModule.
struct Bad {
    void *ptr;
    const void *watched;  // whose reference count must not move; null for none
};

struct StopCase {
    const char *name;
    bool threaded;
    Bad (*make)(void *live);
    Call call;
    int message;       // the fatal message, or -1 for an assertion
    const char *text;  // message text with one %p (the bad pointer) or %x (shown_id), or the assertion
    std::uint32_t shown_id;
    friend void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }
};

bool text_shows_pointer(const StopCase &c) { return std::strstr(c.text, "%p") != nullptr; }

// The record's text as the child knows it, the bad pointer being known there.
std::string exact_text(const StopCase &c, const void *bad)
{
    std::string text = c.text;
    char value[32];
    if (const auto at = text.find("%p"); at != std::string::npos) {
        std::snprintf(value, sizeof value, "0x%08x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(bad)));
        text.replace(at, 2, value);
    } else if (const auto at_id = text.find("%x"); at_id != std::string::npos) {
        std::snprintf(value, sizeof value, "%x", c.shown_id);
        text.replace(at_id, 2, value);
    }
    return text;
}

// What the parent expects on standard error: the report, then the verdict, then the end.
std::string expected_output(const StopCase &c)
{
    std::string report;
    if (c.message < 0) {
        report = assertion_regex(c.text, kPath);
    } else if (text_shows_pointer(c)) {
        const std::string text = c.text;
        const auto at = text.find("%p");
        report = trace_line_regex(static_cast<unsigned>(c.message), 0,
                                  regex_escape(text.substr(0, at)) + kPtr + regex_escape(text.substr(at + 2)));
    } else {
        report = trace_line_regex(static_cast<unsigned>(c.message), 0, regex_escape(exact_text(c, nullptr)));
    }
    return "(^|\n)" + report + "\nstop: state unchanged" + death_output_end();
}

void run_case(const StopCase &c)
{
    ythread_state = c.threaded ? 1 : 0;
    void *other = ymalloc_named(kOther, 24);
    auto *live = static_cast<unsigned char *>(ycalloc_named(kModule, 1, 40));
    if (other == nullptr || live == nullptr)
        std::exit(2);
    const Bad bad = c.make(live);
    g_before.watched = bad.watched;
    g_before.expect_record = c.message >= 0;
    g_before.number = c.message >= 0 ? static_cast<std::uint32_t>(c.message) : 0;
    std::snprintf(g_before.text, sizeof g_before.text, "%s", exact_text(c, bad.ptr).c_str());
    arm_verdict();
    switch (c.call) {
    case Call::free: yfree_named(bad.ptr); break;
    case Call::lock: ymem_lock(bad.ptr); break;
    case Call::verify: ymalloc_verify(bad.ptr); break;
    case Call::req_size: ymalloc_get_req_size(bad.ptr); break;
    case Call::realloc: yrealloc_named(kModule, bad.ptr, 64); break;
    }
    std::fprintf(stderr, "the bad call returned\n");
}

class StopsWithNothingMoved : public testing::TestWithParam<StopCase> {};

TEST_P(StopsWithNothingMoved, ReportThenUnchangedState)
{
    const StopCase &c = GetParam();
    EXPECT_DEATH(run_case(c), expected_output(c));
}

Bad count_zero(void *live) { set_refcount(live, 0); return {live, live}; }
Bad count_negative(void *live) { set_refcount(live, -1); return {live, live}; }
Bad fake_released(void *)
{
    static FakeBlock fake;
    fake.set(kModule, 0, 52);
    return {fake.data(), fake.data()};
}
Bad id_bit_8(void *live) { head_words(live)[0] ^= 0x00000100u; return {live, live}; }
Bad id_bit_31(void *live) { head_words(live)[0] ^= 0x80000000u; return {live, live}; }
Bad id_zero(void *live) { head_words(live)[0] = YMALLOC_HEAD_ID_MASK; return {live, live}; }
// Four bytes in: the head read is the block's count, size word and first data word.
Bad interior_4(void *live) { return {static_cast<char *>(live) + 4, live}; }
// Twelve bytes in: the head read is the first twelve bytes of zero-filled data.
Bad interior_12(void *live) { return {static_cast<char *>(live) + 12, live}; }
Bad foreign(void *)
{
    static char buffer[sizeof kForeign];
    std::memcpy(buffer, kForeign, sizeof kForeign);
    return {buffer + 16, nullptr};
}
Bad total_zero(void *live) { set_total(live, 0); return {live, live}; }
Bad total_head_only(void *live) { set_total(live, YMALLOC_HEAD_SIZE); return {live, live}; }
Bad total_below_head(void *live) { set_total(live, 5); return {live, live}; }
Bad total_negative(void *live) { set_total(live, 0x80000010u); return {live, live}; }

constexpr char kRefcountZero[] = "yfree refcount 0 for %p";
constexpr char kNoModule[] = "Cannot find module entry for id (0x%x), corrupted memory";

INSTANTIATE_TEST_SUITE_P(
    BadInput, StopsWithNothingMoved,
    testing::Values(
        // Releasing or sharing a block whose count already reads 0.
        StopCase{"free_count_zero", false, count_zero, Call::free, 6, kRefcountZero, 0},
        StopCase{"free_count_zero_threaded", true, count_zero, Call::free, 6, kRefcountZero, 0},
        StopCase{"free_count_negative", false, count_negative, Call::free, 6, kRefcountZero, 0},
        StopCase{"free_fake_released_threaded", true, fake_released, Call::free, 6, kRefcountZero, 0},
        StopCase{"lock_count_zero", false, count_zero, Call::lock, 12, "Lock refcount 0 for %p", 0},
        StopCase{"lock_count_zero_threaded", true, count_zero, Call::lock, 12, "Lock refcount 0 for %p", 0},
        StopCase{"lock_fake_released", false, fake_released, Call::lock, 12, "Lock refcount 0 for %p", 0},
        // Heads whose id has no module.
        StopCase{"free_flipped_id_bit", false, id_bit_8, Call::free, 11, kNoModule, kModule ^ 0x100u},
        StopCase{"free_flipped_id_bit_threaded", true, id_bit_8, Call::free, 11, kNoModule, kModule ^ 0x100u},
        StopCase{"free_flipped_anonymous_bit", false, id_bit_31, Call::free, 11, kNoModule, kModule ^ 0x80000000u},
        StopCase{"verify_flipped_id_bit_threaded", true, id_bit_8, Call::verify, 11, kNoModule, kModule ^ 0x100u},
        StopCase{"free_interior_pointer", false, interior_4, Call::free, 11, kNoModule, 1u ^ YMALLOC_HEAD_ID_MASK},
        StopCase{"free_interior_pointer_threaded", true, interior_4, Call::free, 11, kNoModule,
                 1u ^ YMALLOC_HEAD_ID_MASK},
        StopCase{"verify_interior_data", false, interior_12, Call::verify, 11, kNoModule, YMALLOC_HEAD_ID_MASK},
        StopCase{"free_foreign_buffer", false, foreign, Call::free, 11, kNoModule, foreign_id()},
        StopCase{"free_foreign_buffer_threaded", true, foreign, Call::free, 11, kNoModule, foreign_id()},
        // A head decoding to id 0.
        StopCase{"free_id_zero", false, id_zero, Call::free, 11, kNoModule, 0},
        StopCase{"verify_id_zero", false, id_zero, Call::verify, 11, kNoModule, 0},
        StopCase{"free_id_zero_threaded", true, id_zero, Call::free, 26,
                 "abcdefghijklmnopabcdefghijklmnop: invalid ymalloc ID", 0},
        StopCase{"verify_id_zero_threaded", true, id_zero, Call::verify, 26,
                 "abcdefghijklmnopabcdefghijklmnop: invalid ymalloc ID", 0},
        // Size words decoding to no requested bytes, or to a negative count of them.
        StopCase{"req_size_total_zero", false, total_zero, Call::req_size, -1, "size > 0", 0},
        StopCase{"req_size_head_only", false, total_head_only, Call::req_size, -1, "size > 0", 0},
        StopCase{"req_size_below_head", false, total_below_head, Call::req_size, -1, "size > 0", 0},
        StopCase{"req_size_negative", true, total_negative, Call::req_size, -1, "size > 0", 0},
        StopCase{"verify_total_zero", false, total_zero, Call::verify, -1, "size > 0", 0},
        StopCase{"verify_head_only", false, total_head_only, Call::verify, -1, "req_size > 0", 0},
        StopCase{"verify_below_head_threaded", true, total_below_head, Call::verify, -1, "req_size > 0", 0},
        StopCase{"realloc_head_only", false, total_head_only, Call::realloc, -1, "size > 0", 0},
        StopCase{"realloc_below_head", false, total_below_head, Call::realloc, -1, "size > 0", 0},
        StopCase{"realloc_negative_threaded", true, total_negative, Call::realloc, -1, "size > 0", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// --- requests beyond the head's 32 bits -------------------------------------------------------

enum class Entry { malloc, calloc, realloc_null, realloc_live, memdup };

struct OversizeCase {
    std::string name;
    Entry entry;
    std::uint64_t count;  // calloc only
    std::uint64_t size;
    friend void PrintTo(const OversizeCase &c, std::ostream *os) { *os << c.name; }
};

constexpr std::uint64_t kSizeMax = SIZE_MAX;

std::vector<OversizeCase> oversize_cases()
{
    struct Size {
        const char *name;
        std::uint64_t value;
    };
    const Size sizes[] = {
        {"total_just_over_32_bits", std::uint64_t{UINT32_MAX} - 11},
        {"uint32_max", UINT32_MAX},
        {"size_max", kSizeMax},
        {"size_max_less_head", kSizeMax - 11},  // the total wraps to 0 in size_t
        {"just_over_32_bits", (std::uint64_t{1} << 32) + 4},  // 4 when cut to 32 bits
    };
    const struct {
        const char *name;
        Entry entry;
    } entries[] = {{"malloc", Entry::malloc}, {"realloc_null", Entry::realloc_null},
                   {"realloc_live", Entry::realloc_live}, {"memdup", Entry::memdup}};
    std::vector<OversizeCase> cases;
    for (const auto &e : entries)
        for (const Size &s : sizes)
            if (s.value <= kSizeMax)
                cases.push_back({std::string(e.name) + "_" + s.name, e.entry, 0, s.value});
    // count * size: beyond 32 bits, beyond size_t, and wrapping to 2 and to 0.
    const struct {
        const char *name;
        std::uint64_t count, size;
    } products[] = {
        {"calloc_total_just_over_32_bits", 1, std::uint64_t{UINT32_MAX} - 11},
        {"calloc_product_32_bits", 0x10000, 0x10000},
        {"calloc_product_just_over_32_bits", 2, 0x80000002},
        {"calloc_product_wraps_to_2", kSizeMax / 3 + 1, 3},
        {"calloc_product_wraps_to_0", kSizeMax / 2 + 1, 2},
        {"calloc_count_size_max", kSizeMax, 1},
    };
    for (const auto &p : products)
        cases.push_back({p.name, Entry::calloc, p.count, p.size});
    return cases;
}

class Oversize : public testing::TestWithParam<OversizeCase> {};

TEST_P(Oversize, ReturnsNullCountsOneFailureAndObtainsNoBlock)
{
    const OversizeCase &c = GetParam();
    const std::uint32_t id = 0x00600001, old_id = 0x00600002;
    const auto size = static_cast<std::size_t>(c.size);
    unsigned char *live = nullptr;
    if (c.entry == Entry::realloc_live) {
        live = static_cast<unsigned char *>(ymalloc_named(old_id, 10));
        ASSERT_NE(live, nullptr);
        std::memcpy(live, "0123456789", 10);
    }
    const unsigned char source[16] = "fifteen bytes..";
    russet_tag_stats blocks_before{}, zeroed_before{}, blocks_after{}, zeroed_after{};
    russet_get_tag_stats(kTagBlock, &blocks_before);
    russet_get_tag_stats(kTagBlockZeroed, &zeroed_before);
    const Counters old_before = counters_of(old_id);

    void *got = nullptr;
    switch (c.entry) {
    case Entry::malloc: got = ymalloc_named(id, size); break;
    case Entry::calloc: got = ycalloc_named(id, static_cast<std::size_t>(c.count), size); break;
    case Entry::realloc_null: got = yrealloc_named(id, nullptr, size); break;
    case Entry::realloc_live: got = yrealloc_named(id, live, size); break;
    case Entry::memdup: got = ymemdup_named(id, source, size); break;
    }
    // Any block here would be smaller than asked: it is not touched.
    EXPECT_EQ(got, nullptr);
    bool found = false;
    EXPECT_EQ(counters_of(id, &found), (Counters{0, 0, 1, 0, 0}));
    EXPECT_TRUE(found);
    russet_get_tag_stats(kTagBlock, &blocks_after);
    russet_get_tag_stats(kTagBlockZeroed, &zeroed_after);
    EXPECT_EQ(blocks_after.calls, blocks_before.calls) << "a block was obtained";
    EXPECT_EQ(zeroed_after.calls, zeroed_before.calls) << "a zero-filled block was obtained";

    if (live != nullptr) {
        EXPECT_EQ(std::memcmp(live, "0123456789", 10), 0);
        EXPECT_EQ(ymem_refcount(live), 1);
        EXPECT_EQ(ymalloc_get_req_size(live), 10);
        EXPECT_EQ(counters_of(old_id), old_before);
        yfree_named(live);
        EXPECT_EQ(counters_of(old_id), (Counters{1, 1, 0, 0, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(BadInput, Oversize, testing::ValuesIn(oversize_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace

/*
 * Emits trace records through the `__KTf_*` functions, using a small message catalogue built here,
 * and checks what comes out. Each emitter formats its arguments against a catalogue row, and the
 * result is read back through the ring snapshot, the per-number and total counters, and captured
 * standard error. Ring and counters are shared by the whole process and carry over from test to
 * test, so the tests take a baseline first and compare differences. Later tests add racing threads
 * and a replaced `pthread_mutex_lock` that can be told to fail.
 */
#include "ktrace.h"
#include "ktrace_testing.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trace_expect.h"

namespace {

// The row at index 12 claims number 99; rows from 13 on have texts that do not fit
// their signatures.
const kt_message kRows[] = {
    {0, "NONE", "", "no arguments here"},
    {1, "STR", "1", "name %s."},
    {2, "DEC", "4", "dec %d"},
    {3, "UNS", "4", "unsigned %u"},
    {4, "HEX", "4", "hex %x"},
    {5, "PTR", "4", "ptr %p"},
    {6, "STR_DEC", "14", "%s failed [%d]"},
    {7, "DEC_PTR", "44", "%d of %p"},
    {8, "PERCENT", "4", "100%% done %u"},
    {9, "WIDTH", "44", "[%5d|%-5u]"},
    {10, "ZERO_PAD", "44", "[%08x|%05d]"},
    {11, "STR_WIDTH", "1", "[%6s]"},
    {99, "WRONG_INDEX", "4", "dec %d"},
    {13, "STR_FOR_INT", "4", "value %s"},
    {14, "TOO_FEW", "44", "only %d"},
    {15, "TOO_MANY", "4", "%d and %d"},
    {16, "LENGTH_MODIFIER", "4", "%ld"},
    {17, "NULL_TEXT", "1", nullptr},
    {18, "NULL_SIGNATURE", nullptr, "plain"},
    {19, "TRAILING_PERCENT", "", "oops %"},
};
// The count comes from the array, giving 20 rows, so 19 is the last number inside the catalogue
// and 20 is the first one outside it. The format cases rely on that edge.
const kt_catalogue kCatalogue = {"fixture", sizeof kRows / sizeof kRows[0], kRows};
// Claims five rows but has no array. Number 0 therefore passes a check against the count, and only
// a check of the row pointer keeps the lookup from reading through null.
const kt_catalogue kNoRows = {"empty", 5, nullptr};

// The digits match the signature text an emitter expects in the row: 1 stands for a string
// argument and 4 for a 32-bit value, so k14 passes a string and then a value. k0 goes with the
// empty signature.
enum class Emitter { k0, k1, k4, k14, k44 };

// One emitter call and the text it must leave in the record. `s` is used by k1 and k14, `a` by k4,
// k14 and k44, and `b` by k44 alone; the other emitters ignore these fields, so the table fills
// them with null or 0.
struct Case {
    const kt_catalogue *catalogue;
    Emitter emitter;
    uint32_t number;
    const char *s;
    uint32_t a, b;
    const char *expected;
};

// Each emitter has its own parameter list, so the choice has to be a switch rather than a table of
// function pointers. Catalogue and number are passed on unchecked, because bad values are part of
// what is tested.
void emit(const Case &c, uint32_t flags, uint16_t appid = 0)
{
    switch (c.emitter) {
    case Emitter::k0: __KTf_0(c.catalogue, c.number, appid, flags); break;
    case Emitter::k1: __KTf_1(c.catalogue, c.number, appid, flags, c.s); break;
    case Emitter::k4: __KTf_4(c.catalogue, c.number, appid, flags, c.a); break;
    case Emitter::k14: __KTf_14(c.catalogue, c.number, appid, flags, c.s, c.a); break;
    case Emitter::k44: __KTf_44(c.catalogue, c.number, appid, flags, c.a, c.b); break;
    }
}

// A snapshot limited to one record returns the latest one, so this must run after an emit and with
// no other thread emitting. The record starts zeroed, which leaves an empty text to compare if the
// snapshot returns nothing.
kt_record newest()
{
    kt_record r{};
    EXPECT_EQ(kt_trace_snapshot(&r, 1), 1u);
    return r;
}

const kt_catalogue *const kCat = &kCatalogue;
using E = Emitter;

// Values travel as `uint32_t` and the conversion decides how they read: 0x80000000 under %d gives
// -2147483648. %p prints eight hex digits after 0x, whatever the pointer size of the host. In the
// diagnostic cases the quoted signature is the emitter's, not the row's: k44 on row 6, whose
// signature is "14", reports "44". A null signature is not taken as an empty one, so k0 on row 18
// is refused.
const Case kFormatCases[] = {
    {kCat, E::k0, 0, nullptr, 0, 0, "no arguments here"},
    {kCat, E::k1, 1, "disk", 0, 0, "name disk."},
    {kCat, E::k1, 1, nullptr, 0, 0, "name (null)."},
    {kCat, E::k4, 2, nullptr, static_cast<uint32_t>(-42), 0, "dec -42"},
    {kCat, E::k4, 2, nullptr, 0x80000000u, 0, "dec -2147483648"},
    {kCat, E::k4, 2, nullptr, 0x7fffffffu, 0, "dec 2147483647"},
    {kCat, E::k4, 3, nullptr, 0xffffffffu, 0, "unsigned 4294967295"},
    {kCat, E::k4, 3, nullptr, 0, 0, "unsigned 0"},
    {kCat, E::k4, 4, nullptr, 0xdeadbeefu, 0, "hex deadbeef"},
    {kCat, E::k4, 4, nullptr, 0, 0, "hex 0"},
    {kCat, E::k4, 5, nullptr, 0, 0, "ptr 0x00000000"},
    {kCat, E::k4, 5, nullptr, 0xdeadbeefu, 0, "ptr 0xdeadbeef"},
    {kCat, E::k14, 6, "open", static_cast<uint32_t>(-5), 0, "open failed [-5]"},
    {kCat, E::k44, 7, nullptr, 3, 0x1234, "3 of 0x00001234"},
    {kCat, E::k4, 8, nullptr, 7, 0, "100% done 7"},
    {kCat, E::k44, 9, nullptr, 42, 7, "[   42|7    ]"},
    {kCat, E::k44, 9, nullptr, 1234567, 1234567, "[1234567|1234567]"},
    {kCat, E::k44, 10, nullptr, 0xbeef, static_cast<uint32_t>(-42), "[0000beef|-0042]"},
    {kCat, E::k1, 11, "ab", 0, 0, "[    ab]"},
    // Every emitter returns with a diagnostic instead of a text it cannot build.
    {kCat, E::k4, 20, nullptr, 1, 0, "<bad message 20 for signature \"4\">"},
    {kCat, E::k4, 0xffffffffu, nullptr, 1, 0, "<bad message 4294967295 for signature \"4\">"},
    {kCat, E::k4, 12, nullptr, 1, 0, "<bad message 12 for signature \"4\">"},
    {kCat, E::k1, 2, "x", 0, 0, "<bad message 2 for signature \"1\">"},
    {kCat, E::k0, 1, nullptr, 0, 0, "<bad message 1 for signature \"\">"},
    {kCat, E::k44, 6, "x", 1, 2, "<bad message 6 for signature \"44\">"},
    {kCat, E::k14, 7, "x", 1, 0, "<bad message 7 for signature \"14\">"},
    {kCat, E::k4, 13, nullptr, 1, 0, "<bad message 13 for signature \"4\">"},
    {kCat, E::k44, 14, nullptr, 1, 2, "<bad message 14 for signature \"44\">"},
    {kCat, E::k4, 15, nullptr, 1, 0, "<bad message 15 for signature \"4\">"},
    {kCat, E::k4, 16, nullptr, 1, 0, "<bad message 16 for signature \"4\">"},
    {kCat, E::k1, 17, "x", 0, 0, "<bad message 17 for signature \"1\">"},
    {kCat, E::k0, 18, nullptr, 0, 0, "<bad message 18 for signature \"\">"},
    {kCat, E::k0, 19, nullptr, 0, 0, "<bad message 19 for signature \"\">"},
    {nullptr, E::k14, 0, "x", 1, 0, "<bad message 0 for signature \"14\">"},
    {&kNoRows, E::k4, 0, nullptr, 1, 0, "<bad message 0 for signature \"4\">"},
};

TEST(KtraceFormat, EachCaseMakesOneRecordWithItsText)
{
    for (const Case &c : kFormatCases) {
        SCOPED_TRACE(c.expected);
        // Sequence numbers start at 1, so a record's number equals the total just after it was
        // emitted. With 41 records before, the new one has seq 42 and the total becomes 42.
        const uint64_t total = kt_trace_total();
        emit(c, KT_FLAGS_INFO, 0x1234);
        const kt_record r = newest();
        EXPECT_STREQ(r.text, c.expected);
        EXPECT_EQ(r.seq, total + 1);
        // Catalogue and number are stored as passed, even when the lookup failed, so a diagnostic
        // record still shows which call produced it.
        EXPECT_EQ(r.catalogue, c.catalogue);
        EXPECT_EQ(r.number, c.number);
        EXPECT_EQ(r.flags, KT_FLAGS_INFO);
        EXPECT_EQ(r.appid, 0x1234);
        EXPECT_EQ(kt_trace_total(), total + 1);
    }
}

TEST(KtraceFormat, LongTextIsCutToTheRecord)
{
    // Far longer than a record. The limit includes the terminating zero and "name " takes 5
    // characters, so KT_RECORD_TEXT_MAX - 6 letters remain and the row's closing full stop is cut
    // off.
    const std::string huge(10000, 'z');
    __KTf_1(&kCatalogue, 1, 0, KT_FLAGS_INFO, huge.c_str());
    const kt_record r = newest();
    ASSERT_EQ(std::strlen(r.text), KT_RECORD_TEXT_MAX - 1u);
    EXPECT_EQ(std::string(r.text), "name " + std::string(KT_RECORD_TEXT_MAX - 1 - 5, 'z'));
}

TEST(KtraceAppid, IsZeroAtLoadAndRecordsTakeTheArgument)
{
    EXPECT_EQ(KT_APPID, 0);
    // 0xffff shows that all 16 bits are kept, and 0 shows that it is an ordinary value here.
    for (uint16_t appid : {uint16_t{0}, uint16_t{1}, uint16_t{0xbeef}, uint16_t{0xffff}}) {
        __KTf_0(&kCatalogue, 0, appid, KT_FLAGS_INFO);
        EXPECT_EQ(newest().appid, appid);
    }
}

// Only informational records stay off standard error; every record lands in the ring and is counted.
TEST(KtraceStderr, NonInformationalRecordsWriteOneLine)
{
    // An empty `line` means that nothing may be written. The expected line holds the number, the
    // flags as eight hex digits and the finished text.
    struct FlagsCase {
        uint32_t flags;
        const char *line;
    };
    // KT_FLAGS_FATAL prints as 0x00000000, so zero flags must still produce a line. Values without
    // a named constant do too.
    const FlagsCase cases[] = {
        {KT_FLAGS_FATAL, "trace #6 [0x00000000] open failed [-5]\n"},
        {KT_FLAGS_FAILURE, "trace #6 [0x03000000] open failed [-5]\n"},
        {0x05000001u, "trace #6 [0x05000001] open failed [-5]\n"},
        {0xffffffffu, "trace #6 [0xffffffff] open failed [-5]\n"},
        {KT_FLAGS_INFO, ""},
    };
    for (const FlagsCase &c : cases) {
        SCOPED_TRACE(c.flags);
        const uint64_t count = kt_trace_count(6);
        // Capture has to begin before the emit and is ended by GetCapturedStderr, so each round
        // sees its own output only.
        testing::internal::CaptureStderr();
        __KTf_14(&kCatalogue, 6, 0, c.flags, "open", static_cast<uint32_t>(-5));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(kt_trace_count(6), count + 1);
        const kt_record r = newest();
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_STREQ(r.text, "open failed [-5]");
    }
}

TEST(KtraceStderr, DiagnosticTextAndCutTextAreWrittenToo)
{
    testing::internal::CaptureStderr();
    // Number 500 has no row, yet the line still carries the number and flags around the diagnostic
    // text.
    __KTf_44(&kCatalogue, 500, 0, KT_FLAGS_FAILURE, 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trace #500 [0x03000000] <bad message 500 for signature \"44\">\n");

    // Only the message text is cut to the record's size. The prefix and the newline come on top of
    // it, so a cut line still ends properly.
    const std::string huge(10000, 'z');
    testing::internal::CaptureStderr();
    __KTf_1(&kCatalogue, 1, 0, KT_FLAGS_FAILURE, huge.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trace #1 [0x03000000] name " + std::string(KT_RECORD_TEXT_MAX - 1 - 5, 'z') + "\n");
}

// Other tests match the facility's lines with trace_line_regex; a fatal message is followed by abort.
TEST(KtraceStderrDeathTest, FatalLineMatchesTheTestHelper)
{
    // The statement runs in a child process whose standard error is matched against the pattern.
    // The emitter returns even for fatal flags, so the explicit abort is what ends the child.
    EXPECT_DEATH(
        {
            __KTf_44(&kCatalogue, 7, 0, KT_FLAGS_FATAL, static_cast<uint32_t>(-1), 0xdeadbeef);
            std::abort();
        },
        "^" + trace_line_regex(7, KT_FLAGS_FATAL, regex_escape("-1 of 0xdeadbeef")) + death_output_end());
}

TEST(KtraceCount, CountsPerNumberAndSharesOneCounterAboveTheTable)
{
    const uint64_t total = kt_trace_total();
    const uint64_t c0 = kt_trace_count(0), c3 = kt_trace_count(3), c1023 = kt_trace_count(1023);
    // Reads the counter shared by numbers from KT_COUNTED_NUMBERS upwards; 1023 must still have a
    // counter of its own.
    const uint64_t high = kt_trace_count(KT_COUNTED_NUMBERS);
    __KTf_0(&kCatalogue, 0, 0, KT_FLAGS_INFO);
    __KTf_4(&kCatalogue, 3, 0, KT_FLAGS_INFO, 1);
    __KTf_4(&kCatalogue, 3, 0, KT_FLAGS_INFO, 2);
    // The next three numbers have no row and are sent as failures, so their diagnostics would
    // clutter the test output. The captured text is thrown away.
    testing::internal::CaptureStderr();
    __KTf_0(&kCatalogue, 1023, 0, KT_FLAGS_FAILURE);
    __KTf_0(&kCatalogue, KT_COUNTED_NUMBERS, 0, KT_FLAGS_FAILURE);
    __KTf_0(&kCatalogue, 70000, 0, KT_FLAGS_FAILURE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kt_trace_count(0), c0 + 1);
    EXPECT_EQ(kt_trace_count(3), c3 + 2);
    EXPECT_EQ(kt_trace_count(1023), c1023 + 1);
    // KT_COUNTED_NUMBERS and 70000 both land here, hence 2, and asking for 0xffffffff reads the
    // same counter. The six emits, with or without a row, all add to the total.
    EXPECT_EQ(kt_trace_count(KT_COUNTED_NUMBERS), high + 2);
    EXPECT_EQ(kt_trace_count(0xffffffffu), high + 2);
    EXPECT_EQ(kt_trace_total(), total + 6);
}

TEST(KtraceRing, WrapsAroundKeepingTheNewestInOrder)
{
    // One hundred more than the ring holds, so the first hundred values, 0 to 99, must be
    // overwritten.
    constexpr uint32_t kEmitted = KT_RING_CAPACITY + 100;
    for (uint32_t i = 0; i < kEmitted; ++i)
        __KTf_4(&kCatalogue, 3, 0, KT_FLAGS_INFO, i);
    const uint64_t total = kt_trace_total();

    // Ten slots more than the ring has, so the returned count is limited by the ring and not by
    // the buffer.
    std::vector<kt_record> all(KT_RING_CAPACITY + 10);
    ASSERT_EQ(kt_trace_snapshot(all.data(), all.size()), size_t{KT_RING_CAPACITY});
    for (uint32_t k = 0; k < KT_RING_CAPACITY; ++k) {
        // The oldest surviving record, k = 0, holds value 100, and the last one holds kEmitted - 1
        // with seq equal to the total.
        const uint32_t i = kEmitted - KT_RING_CAPACITY + k;
        EXPECT_EQ(all[k].seq, total - KT_RING_CAPACITY + 1 + k);
        EXPECT_EQ(all[k].text, "unsigned " + std::to_string(i));
    }

    // A short buffer gets the newest records, still oldest first: seq total - 2, total - 1 and
    // total.
    kt_record few[3];
    ASSERT_EQ(kt_trace_snapshot(few, 3), 3u);
    EXPECT_EQ(few[0].seq, total - 2);
    EXPECT_STREQ(few[0].text, ("unsigned " + std::to_string(kEmitted - 3)).c_str());
    EXPECT_STREQ(few[2].text, ("unsigned " + std::to_string(kEmitted - 1)).c_str());
    EXPECT_EQ(kt_trace_snapshot(few, 0), 0u);
}

TEST(KtraceRing, SnapshotHoldsNoMoreThanWasEmitted)
{
    // Guarantees at least one record, so `all[n - 1]` exists even when this test runs alone. In
    // that case the total is 1 and n is 1.
    __KTf_0(&kCatalogue, 0, 0, KT_FLAGS_INFO);
    std::vector<kt_record> all(KT_RING_CAPACITY);
    const uint64_t total = kt_trace_total();
    const size_t n = kt_trace_snapshot(all.data(), all.size());
    EXPECT_EQ(n, total < KT_RING_CAPACITY ? total : KT_RING_CAPACITY);
    EXPECT_EQ(all[n - 1].seq, total);
}

// Writers race each other and a reader: no record is lost or counted twice, each snapshot is a run
// of consecutive records, and every writer's records keep their order.
TEST(KtraceThreads, ConcurrentEmittersAreCountedExactly)
{
    constexpr uint32_t kThreads = 6;
    constexpr uint32_t kPerThread = 1500;
    const uint64_t total = kt_trace_total();
    const uint64_t c3 = kt_trace_count(3), c6 = kt_trace_count(6);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> bad_snapshots{0};

    // Checks neighbouring pairs only, starting at index 1, so an empty or single-record snapshot
    // passes. A gap, a repeat or a swapped pair breaks the +1 step and is counted.
    std::thread reader([&] {
        std::vector<kt_record> buf(KT_RING_CAPACITY);
        while (!done.load()) {
            const size_t n = kt_trace_snapshot(buf.data(), buf.size());
            for (size_t i = 1; i < n; ++i)
                if (buf[i].seq != buf[i - 1].seq + 1)
                    bad_snapshots.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                // The appid carries the writer's index and the text carries its loop value, which
                // lets the order check below tell the writers apart.
                __KTf_4(&kCatalogue, 3, static_cast<uint16_t>(t), KT_FLAGS_INFO, i);
                __KTf_14(&kCatalogue, 6, static_cast<uint16_t>(t), KT_FLAGS_INFO, "w", i);
            }
        });
    for (std::thread &w : writers)
        w.join();
    // Set only after the writers are joined, so the reader is not told to stop while they still
    // emit. It must then be joined before the locals it captured by reference go away.
    done.store(true);
    reader.join();

    // 6 writers with 1500 rounds of two records make 18000 in total, 9000 for each number.
    EXPECT_EQ(kt_trace_total(), total + 2 * kThreads * kPerThread);
    EXPECT_EQ(kt_trace_count(3), c3 + kThreads * kPerThread);
    EXPECT_EQ(kt_trace_count(6), c6 + kThreads * kPerThread);
    EXPECT_EQ(bad_snapshots.load(), 0u);

    std::vector<kt_record> all(KT_RING_CAPACITY);
    ASSERT_EQ(kt_trace_snapshot(all.data(), all.size()), size_t{KT_RING_CAPACITY});
    // Starts at -1 so that a writer's first value, 0, counts as an increase.
    std::vector<long> last(kThreads, -1);
    for (const kt_record &r : all) {
        if (r.number != 3)
            continue;
        // Stops the test before an unexpected appid could index past the end of `last`.
        ASSERT_LT(r.appid, kThreads);
        const long value = std::strtol(r.text + std::strlen("unsigned "), nullptr, 10);
        EXPECT_GT(value, last[r.appid]) << "writer " << r.appid;
        last[r.appid] = value;
    }
}

#if !defined(__SANITIZE_THREAD__)
// The library's own tests make pthread_mutex_lock fail and report the failures through this
// facility; it has to keep working meanwhile.
std::atomic<bool> g_fail_mutex_lock{false};

} // namespace

// Defined in the test program, this takes the place of the C library's function for calls resolved
// through the dynamic linker. It needs C linkage and must stand outside the unnamed namespace,
// which would make it internal.
extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    using Lock = int (*)(pthread_mutex_t *);
    // Constant-initialised, so the first call needs no initialisation guard. Threads may race to
    // fill it, but they store the same address.
    static std::atomic<Lock> real{nullptr};
    if (g_fail_mutex_lock.load())
        return EINVAL;
    Lock f = real.load();
    if (f == nullptr) {
        // RTLD_NEXT searches the objects after this one; an ordinary lookup could find this
        // function again and recurse without end.
        f = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        real.store(f);
    }
    return f(mutex);
}

namespace {

TEST(KtraceMutexFailure, EmittersWorkWhilePthreadMutexLockFails)
{
    const uint64_t total = kt_trace_total();
    const uint64_t count = kt_trace_count(6);
    testing::internal::CaptureStderr();
    // While the flag is set, only the facility is called and results go into locals. GoogleTest
    // locks mutexes of its own, so capture starts before this point and the checks wait until the
    // flag is cleared.
    g_fail_mutex_lock.store(true);
    __KTf_14(&kCatalogue, 6, 0, KT_FLAGS_FAILURE, "lock", static_cast<uint32_t>(EINVAL));
    __KTf_14(&kCatalogue, 6, 0, KT_FLAGS_INFO, "unlock", 1);
    kt_record recs[2];
    const size_t n = kt_trace_snapshot(recs, 2);
    const uint64_t total_after = kt_trace_total();
    const uint64_t count_after = kt_trace_count(6);
    g_fail_mutex_lock.store(false);
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(recs[0].text, ("lock failed [" + std::to_string(EINVAL) + "]").c_str());
    EXPECT_STREQ(recs[1].text, "unlock failed [1]");
    EXPECT_EQ(total_after, total + 2);
    EXPECT_EQ(count_after, count + 2);
    // Both records reach the ring and the counters, but the second is informational, so one line
    // is expected. Where EINVAL is 22, it ends in "lock failed [22]".
    EXPECT_EQ(err, "trace #6 [0x03000000] lock failed [" + std::to_string(EINVAL) + "]\n");
}
#endif

} // namespace

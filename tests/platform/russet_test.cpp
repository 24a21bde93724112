#include "mutex_fault.h"
#include "pthread_fault.h"
#include "russet.h"
#include "russet_testing.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// Every case uses tags of its own, so the cases stay independent when the whole program runs in
// one process.
namespace {

enum class Kind { Malloc, Calloc, Realloc };

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Malloc: return "malloc";
    case Kind::Calloc: return "calloc";
    case Kind::Realloc: return "realloc";
    }
    return "?";
}

constexpr Kind kKinds[] = {Kind::Malloc, Kind::Calloc, Kind::Realloc};

// A fresh block of size bytes through the given entry point (realloc from null).
void *allocate(Kind kind, uint32_t tag, size_t size)
{
    switch (kind) {
    case Kind::Malloc: return __russet_malloc(tag, nullptr, nullptr, nullptr, nullptr, size);
    case Kind::Calloc: return __russet_calloc(tag, nullptr, nullptr, nullptr, nullptr, 1, size);
    case Kind::Realloc: return __russet_realloc(tag, nullptr, nullptr, nullptr, nullptr, nullptr, size);
    }
    return nullptr;
}

russet_tag_stats stats_of(uint32_t tag)
{
    russet_tag_stats stats{~0ull, ~0ull, ~0ull};
    EXPECT_EQ(russet_get_tag_stats(tag, &stats), 0) << "tag " << tag;
    return stats;
}

void expect_stats(uint32_t tag, uint64_t calls, uint64_t bytes, uint64_t failures)
{
    russet_tag_stats stats = stats_of(tag);
    EXPECT_EQ(stats.calls, calls) << "tag " << tag;
    EXPECT_EQ(stats.bytes, bytes) << "tag " << tag;
    EXPECT_EQ(stats.failures, failures) << "tag " << tag;
}

void expect_unseen(uint32_t tag)
{
    russet_tag_stats stats{~0ull, ~0ull, ~0ull};
    EXPECT_EQ(russet_get_tag_stats(tag, &stats), 2) << "tag " << tag;
    EXPECT_EQ(stats.calls, 0u);
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_EQ(stats.failures, 0u);
}

} // namespace

TEST(RussetCounting, EachEntryPointCountsCallsAndBytes)
{
    // Source blocks for the realloc cases come from a tag of their own.
    constexpr uint32_t kSourceTag = 0x1000;
    struct Case {
        const char *name;
        uint32_t tag;
        void *(*call)(uint32_t tag);
        uint64_t bytes;
    };
    const Case cases[] = {
        {"malloc", 0x1001,
         [](uint32_t tag) { return __russet_malloc(tag, nullptr, nullptr, nullptr, nullptr, 24); }, 24},
        {"calloc multiplies", 0x1002,
         [](uint32_t tag) { return __russet_calloc(tag, nullptr, nullptr, nullptr, nullptr, 3, 40); }, 120},
        {"calloc of zero elements", 0x1003,
         [](uint32_t tag) { return __russet_calloc(tag, nullptr, nullptr, nullptr, nullptr, 0, 40); }, 0},
        {"realloc from null", 0x1004,
         [](uint32_t tag) { return __russet_realloc(tag, nullptr, nullptr, nullptr, nullptr, nullptr, 16); },
         16},
        {"realloc counts the new size", 0x1005,
         [](uint32_t tag) {
             void *source = __russet_malloc(kSourceTag, nullptr, nullptr, nullptr, nullptr, 8);
             return __russet_realloc(tag, nullptr, nullptr, nullptr, nullptr, source, 100);
         },
         100},
        {"realloc to zero keeps a block", 0x1006,
         [](uint32_t tag) {
             void *source = __russet_malloc(kSourceTag, nullptr, nullptr, nullptr, nullptr, 8);
             return __russet_realloc(tag, nullptr, nullptr, nullptr, nullptr, source, 0);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_unseen(c.tag);
        void *first = c.call(c.tag);
        ASSERT_NE(first, nullptr);
        expect_stats(c.tag, 1, c.bytes, 0);
        void *second = c.call(c.tag);
        ASSERT_NE(second, nullptr);
        expect_stats(c.tag, 2, c.bytes * 2, 0);
        __russet_free(first);
        __russet_free(second);
    }
    expect_stats(kSourceTag, 4, 32, 0);
}

TEST(RussetCounting, TypeDescriptorsAreAccepted)
{
    void *elem_slot = nullptr;
    void *owner_slot = nullptr;
    void *block = __russet_malloc(0x1100, &elem_slot, "elem", &owner_slot, "owner", 4);
    ASSERT_NE(block, nullptr);
    __russet_free(block);
    expect_stats(0x1100, 1, 4, 0);
}

TEST(RussetStats, UnseenTagAndNullOut)
{
    expect_unseen(0x1200);
    EXPECT_EQ(russet_get_tag_stats(0x1200, nullptr), 22);
    // Arming a tag is not an allocation call under it.
    russet_inject_failure(0x1201, 0, 1);
    expect_unseen(0x1201);
}

TEST(RussetFree, CountsOnlyNonNullPointers)
{
    const uint64_t before = russet_free_count();
    __russet_free(nullptr);
    EXPECT_EQ(russet_free_count(), before);
    __russet_free(__russet_malloc(0x1300, nullptr, nullptr, nullptr, nullptr, 8));
    EXPECT_EQ(russet_free_count(), before + 1);
}

TEST(RussetCalloc, ZeroFilledAndReleasableBySystemFree)
{
    constexpr size_t kCount = 64, kSize = 16;
    // Dirty a block of the same size first, so a reused chunk that calloc failed to clear shows.
    auto *dirty = static_cast<unsigned char *>(
        __russet_malloc(0x1400, nullptr, nullptr, nullptr, nullptr, kCount * kSize));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, kCount * kSize);
    __russet_free(dirty);

    auto *block = static_cast<unsigned char *>(
        __russet_calloc(0x1401, nullptr, nullptr, nullptr, nullptr, kCount, kSize));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < kCount * kSize; ++i)
        ASSERT_EQ(block[i], 0) << "byte " << i;
    std::free(block);  // the address sanitizer build reports a block the system did not hand out
}

TEST(RussetCalloc, ProductOverflowFails)
{
    const size_t kMax = SIZE_MAX;
    const struct {
        size_t count, size;
    } cases[] = {{kMax / 2 + 1, 2}, {2, kMax / 2 + 1}, {kMax, kMax}, {size_t{1} << (sizeof(size_t) * 4), size_t{1} << (sizeof(size_t) * 4)}};
    uint64_t failures = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " * " << c.size);
        EXPECT_EQ(__russet_calloc(0x1500, nullptr, nullptr, nullptr, nullptr, c.count, c.size), nullptr);
        expect_stats(0x1500, 0, 0, ++failures);
    }
}

TEST(RussetPendingTag, ReplacesOnlyTheNextCall)
{
    uint32_t tag = 0x1600;
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        const uint32_t passed = tag++, pending = tag++;
        russet_set_callsite_tag(pending);
        __russet_free(nullptr);  // releasing is not an allocation call
        void *first = allocate(kind, passed, 10);
        expect_stats(pending, 1, 10, 0);
        expect_unseen(passed);
        void *second = allocate(kind, passed, 20);
        expect_stats(pending, 1, 10, 0);
        expect_stats(passed, 1, 20, 0);
        __russet_free(first);
        __russet_free(second);
    }
}

// A thread calling with one tag over and over takes a shorter road; the pending tag still
// replaces exactly its next call.
TEST(RussetPendingTag, ReplacesTheNextCallOfARepeatedTag)
{
    constexpr uint32_t kRepeated = 0x1610, kPending = 0x1611;
    for (int i = 0; i < 10; ++i)
        __russet_free(__russet_malloc(kRepeated, nullptr, nullptr, nullptr, nullptr, 1));
    russet_set_callsite_tag(kPending);
    __russet_free(__russet_malloc(kRepeated, nullptr, nullptr, nullptr, nullptr, 2));
    __russet_free(__russet_malloc(kRepeated, nullptr, nullptr, nullptr, nullptr, 1));
    expect_stats(kPending, 1, 2, 0);
    expect_stats(kRepeated, 11, 11, 0);
}

TEST(RussetPendingTag, TagZeroCanBePending)
{
    russet_set_callsite_tag(0);
    void *block = __russet_malloc(0x1620, nullptr, nullptr, nullptr, nullptr, 7);
    ASSERT_NE(block, nullptr);
    __russet_free(block);
    expect_stats(0, 1, 7, 0);
    expect_unseen(0x1620);
}

TEST(RussetPendingTag, BelongsToTheSettingThread)
{
    constexpr uint32_t kPending = 0x1630, kOtherThread = 0x1631, kPassed = 0x1632;
    russet_set_callsite_tag(kPending);
    std::thread other([] { __russet_free(__russet_malloc(kOtherThread, nullptr, nullptr, nullptr, nullptr, 3)); });
    other.join();
    expect_stats(kOtherThread, 1, 3, 0);
    expect_unseen(kPending);
    __russet_free(__russet_malloc(kPassed, nullptr, nullptr, nullptr, nullptr, 5));
    expect_stats(kPending, 1, 5, 0);
    expect_unseen(kPassed);
}

TEST(RussetPendingTag, SelectsTheInjectedTag)
{
    constexpr uint32_t kArmed = 0x1640, kPassed = 0x1641;
    russet_inject_failure(kArmed, 0, 1);
    russet_set_callsite_tag(kArmed);
    EXPECT_EQ(__russet_malloc(kPassed, nullptr, nullptr, nullptr, nullptr, 8), nullptr);
    expect_stats(kArmed, 0, 0, 1);
    expect_unseen(kPassed);
}

TEST(RussetInjection, SkipsThenFailsThenRecovers)
{
    constexpr uint32_t kSkip = 2, kCount = 3;
    uint32_t tag = 0x1800;
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        russet_inject_failure(tag, kSkip, kCount);
        std::vector<void *> blocks;
        for (uint32_t i = 0; i < kSkip; ++i) {
            blocks.push_back(allocate(kind, tag, 10));
            ASSERT_NE(blocks.back(), nullptr) << "skipped call " << i;
        }
        for (uint32_t i = 0; i < kCount; ++i)
            EXPECT_EQ(allocate(kind, tag, 10), nullptr) << "injected call " << i;
        for (int i = 0; i < 2; ++i) {
            blocks.push_back(allocate(kind, tag, 10));
            ASSERT_NE(blocks.back(), nullptr) << "call after the injection " << i;
        }
        expect_stats(tag, kSkip + 2, (kSkip + 2) * 10, kCount);
        for (void *block : blocks)
            __russet_free(block);
        ++tag;
    }
}

// Arming reaches a thread that has called with the tag (among others) many times before, and a
// thread that calls with it for the first time after.
TEST(RussetInjection, ArmingReachesThreadsThatCalledBefore)
{
    constexpr uint32_t kFirstTag = 0x1880, kTag = kFirstTag + 2;
    std::atomic<int> step{0};
    std::atomic<bool> failed_after_arming{false};
    std::thread warm([&] {
        for (int i = 0; i < 100; ++i)
            for (uint32_t tag = kFirstTag; tag < kFirstTag + 5; ++tag)
                __russet_free(__russet_malloc(tag, nullptr, nullptr, nullptr, nullptr, 1));
        step.store(1);
        while (step.load() != 2)
            std::this_thread::yield();
        failed_after_arming = __russet_malloc(kTag, nullptr, nullptr, nullptr, nullptr, 1) == nullptr;
    });
    while (step.load() != 1)
        std::this_thread::yield();
    russet_inject_failure(kTag, 0, 2);
    step.store(2);
    warm.join();
    EXPECT_TRUE(failed_after_arming) << "the warm thread missed the arming";
    std::thread fresh([] { EXPECT_EQ(__russet_malloc(kTag, nullptr, nullptr, nullptr, nullptr, 1), nullptr); });
    fresh.join();
    expect_stats(kTag, 100, 100, 2);
}

TEST(RussetInjection, CountZeroCancels)
{
    constexpr uint32_t kTag = 0x1900;
    russet_inject_failure(kTag, 1, 5);
    russet_inject_failure(kTag, 0, 0);
    for (int i = 0; i < 4; ++i) {
        void *block = __russet_malloc(kTag, nullptr, nullptr, nullptr, nullptr, 8);
        ASSERT_NE(block, nullptr) << "call " << i;
        __russet_free(block);
    }
    expect_stats(kTag, 4, 32, 0);
}

TEST(RussetInjection, TagsAreArmedIndependently)
{
    constexpr uint32_t kA = 0x1A00, kB = 0x1A01, kUnarmed = 0x1A02;
    russet_inject_failure(kA, 0, 1);
    russet_inject_failure(kB, 1, 1);
    const struct {
        uint32_t tag;
        bool fails;
    } steps[] = {{kA, true}, {kUnarmed, false}, {kB, false}, {kB, true}, {kA, false}, {kB, false}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        void *block = __russet_malloc(steps[i].tag, nullptr, nullptr, nullptr, nullptr, 4);
        EXPECT_EQ(block == nullptr, steps[i].fails) << "step " << i;
        __russet_free(block);
    }
    expect_stats(kA, 1, 4, 1);
    expect_stats(kB, 2, 8, 1);
    expect_stats(kUnarmed, 1, 4, 0);
}

TEST(RussetInjection, FailedReallocKeepsTheOldBlock)
{
    constexpr uint32_t kTag = 0x1B00;
    constexpr size_t kSize = 32;
    auto *block = static_cast<unsigned char *>(__russet_malloc(kTag, nullptr, nullptr, nullptr, nullptr, kSize));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < kSize; ++i)
        block[i] = static_cast<unsigned char>(i + 1);
    russet_inject_failure(kTag, 0, 1);
    EXPECT_EQ(__russet_realloc(kTag, nullptr, nullptr, nullptr, nullptr, block, 4096), nullptr);
    for (size_t i = 0; i < kSize; ++i)
        ASSERT_EQ(block[i], i + 1) << "byte " << i;
    auto *grown = static_cast<unsigned char *>(__russet_realloc(kTag, nullptr, nullptr, nullptr, nullptr, block, 4096));
    ASSERT_NE(grown, nullptr);
    for (size_t i = 0; i < kSize; ++i)
        ASSERT_EQ(grown[i], i + 1) << "byte " << i;
    __russet_free(grown);
    expect_stats(kTag, 2, kSize + 4096, 1);
}

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 2000;

// Runs body(thread_index) on kThreads threads released together.
template <typename Body> void run_threads(Body body)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            body(t);
        });
    go.store(true, std::memory_order_release);
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace

TEST(RussetConcurrency, OneTagCountsExactly)
{
    constexpr uint32_t kTag = 0x1C00;
    run_threads([](int t) {
        for (int i = 0; i < kCallsPerThread; ++i)
            __russet_free(allocate(kKinds[i % 3], kTag, static_cast<size_t>(t + 1)));
    });
    uint64_t bytes = 0;
    for (int t = 0; t < kThreads; ++t)
        bytes += uint64_t{kCallsPerThread} * static_cast<uint64_t>(t + 1);
    expect_stats(kTag, uint64_t{kThreads} * kCallsPerThread, bytes, 0);
}

TEST(RussetConcurrency, FreshTagsClaimedByRacingThreadsGetOneSlot)
{
    // All threads meet each new tag at about the same time, so they race to claim its slot.
    constexpr uint32_t kFirstTag = 0x1D00, kTags = 64, kRounds = 20;
    run_threads([](int) {
        for (uint32_t round = 0; round < kRounds; ++round)
            for (uint32_t tag = kFirstTag; tag < kFirstTag + kTags; ++tag)
                __russet_free(__russet_malloc(tag, nullptr, nullptr, nullptr, nullptr, 2));
    });
    for (uint32_t tag = kFirstTag; tag < kFirstTag + kTags; ++tag)
        expect_stats(tag, uint64_t{kThreads} * kRounds, uint64_t{kThreads} * kRounds * 2, 0);
}

TEST(RussetConcurrency, InjectedFailuresAreTakenExactlyOnce)
{
    constexpr uint32_t kTag = 0x1E00, kSkip = 100, kCount = 500;
    russet_inject_failure(kTag, kSkip, kCount);
    std::atomic<uint64_t> nulls{0};
    run_threads([&nulls](int) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            void *block = __russet_malloc(kTag, nullptr, nullptr, nullptr, nullptr, 1);
            if (block == nullptr)
                nulls.fetch_add(1, std::memory_order_relaxed);
            __russet_free(block);
        }
    });
    const uint64_t total = uint64_t{kThreads} * kCallsPerThread;
    EXPECT_EQ(nulls.load(), kCount);
    expect_stats(kTag, total - kCount, total - kCount, kCount);
}

// Each thread counts in a block of its own, which a later thread takes over: generations of
// threads must add up exactly, whichever block each one had.
TEST(RussetThreads, GenerationsOfThreadsAddUpExactly)
{
    constexpr uint32_t kTag = 0x2000;
    constexpr int kGenerations = 6;
    const uint64_t frees = russet_free_count();
    uint64_t calls = 0, bytes = 0;
    for (int generation = 0; generation < kGenerations; ++generation) {
        // Growing, so that later generations need blocks the earlier ones never made.
        const int threads = 1 + generation * 3;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t] {
                for (int i = 0; i <= t; ++i)
                    __russet_free(allocate(kKinds[i % 3], kTag, 3));
            });
        for (std::thread &thread : pool)
            thread.join();
        for (int t = 0; t < threads; ++t) {
            calls += static_cast<uint64_t>(t + 1);
            bytes += static_cast<uint64_t>(t + 1) * 3;
        }
        SCOPED_TRACE(testing::Message() << "generation " << generation);
        expect_stats(kTag, calls, bytes, 0);
        EXPECT_EQ(russet_free_count(), frees + calls);
    }
}

namespace {

constexpr uint32_t kLateTag = 0x2100;

// Allocates and releases under kLateTag from where a thread ends.
void late_pair() { __russet_free(__russet_malloc(kLateTag, nullptr, nullptr, nullptr, nullptr, 4)); }

struct LatePair {
    ~LatePair() { late_pair(); }
};

// Ends with calls from a thread-local destructor registered before the thread's first call (so it
// runs after the stand-in gave the thread's block back) and from a pthread key destructor (which
// the C library runs after every thread-local destructor).
void *late_thread(void *key)
{
    static thread_local LatePair early;
    (void)&early;
    pthread_setspecific(*static_cast<pthread_key_t *>(key), key);
    late_pair();
    return nullptr;
}

} // namespace

TEST(RussetThreads, CallsAfterThreadLocalDestructorsAreCounted)
{
    constexpr int kThreads = 20;
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, [](void *) { late_pair(); }), 0);
    const uint64_t frees = russet_free_count();
    const unsigned long locks = mutex_lock_calls(), onces = pthread_once_calls(),
                        keys = pthread_key_create_calls();
    for (int i = 0; i < kThreads; ++i) {
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, late_thread, &key), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
    }
    // Whatever a thread does with the stand-in, from its first call to its end, takes no lock,
    // once or key.
    EXPECT_EQ(mutex_lock_calls(), locks);
    EXPECT_EQ(pthread_once_calls(), onces);
    EXPECT_EQ(pthread_key_create_calls(), keys);
    expect_stats(kLateTag, 3 * kThreads, 3 * 4 * kThreads, 0);
    EXPECT_EQ(russet_free_count(), frees + 3 * kThreads);
    pthread_key_delete(key);
}

// Queries racing with counting threads read every counter as it stood at some moment: never more
// than the final figure, never less than an earlier read.
TEST(RussetThreads, QueriesDuringCallsNeverGoBack)
{
    constexpr uint32_t kTag = 0x2200;
    std::atomic<bool> done{false};
    std::thread reader([&done] {
        russet_tag_stats last{0, 0, 0};
        uint64_t last_frees = 0;
        bool ok = true;
        while (!done.load(std::memory_order_acquire)) {
            russet_tag_stats now{0, 0, 0};
            const int rc = russet_get_tag_stats(kTag, &now);
            const uint64_t frees = russet_free_count();
            ok = ok && (rc == 0 || rc == 2) && now.calls >= last.calls && now.bytes >= last.bytes &&
                 frees >= last_frees;
            last = now;
            last_frees = frees;
        }
        EXPECT_TRUE(ok) << "a counter went back";
        EXPECT_LE(last.calls, uint64_t{kThreads} * kCallsPerThread);
    });
    run_threads([](int) {
        for (int i = 0; i < kCallsPerThread; ++i)
            __russet_free(__russet_malloc(kTag, nullptr, nullptr, nullptr, nullptr, 2));
    });
    done.store(true, std::memory_order_release);
    reader.join();
    expect_stats(kTag, uint64_t{kThreads} * kCallsPerThread, uint64_t{kThreads} * kCallsPerThread * 2, 0);
}

// A child forked while other threads are in the middle of calls finds nothing of the stand-in
// held: it claims a tag, counts and queries as usual. Its calls fail by injection, so that it never
// reaches the system allocator, whose own state across fork is not the stand-in's business (the
// sanitizers' allocators can be left locked). A child that hangs is ended by its alarm.
TEST(RussetFork, ChildOfBusyThreadsKeepsWorking)
{
    constexpr uint32_t kBusyTag = 0x2300, kChildTag = 0x2301;
    constexpr uint32_t kChildCalls = 100;
    __russet_free(__russet_malloc(kBusyTag, nullptr, nullptr, nullptr, nullptr, 8));  // this thread's block
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed))
                __russet_free(__russet_malloc(kBusyTag, nullptr, nullptr, nullptr, nullptr, 8));
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        russet_inject_failure(kChildTag, 0, kChildCalls);
        bool ok = true;
        for (uint32_t i = 0; i < kChildCalls; ++i)
            ok = ok && allocate(kKinds[i % 3], kChildTag, 5) == nullptr;
        russet_tag_stats stats{};
        ok = ok && russet_get_tag_stats(kChildTag, &stats) == 0 && stats.calls == 0 && stats.failures == kChildCalls;
        ok = ok && russet_get_tag_stats(kBusyTag, &stats) == 0 && stats.calls > 0 && russet_free_count() > 0;
        _exit(ok ? 0 : 1);
    }
    stop.store(true);
    for (std::thread &thread : busy)
        thread.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

namespace {

// Claims far more tags than the table holds; true when every call was served and the tags
// claimed before the table filled still count on their own.
bool overfill_table()
{
    constexpr uint32_t kFirstTag = 0x10000, kTags = 1024, kLateTag = 0x7FFFFFFF;
    bool ok = true;
    auto malloc_free = [&ok](uint32_t tag) {
        void *block = __russet_malloc(tag, nullptr, nullptr, nullptr, nullptr, 1);
        ok = ok && block != nullptr;
        __russet_free(block);
    };
    for (uint32_t tag = kFirstTag; tag < kFirstTag + kTags; ++tag)
        malloc_free(tag);
    malloc_free(kFirstTag);
    malloc_free(kLateTag);
    russet_tag_stats stats{};
    ok = ok && russet_get_tag_stats(kFirstTag, &stats) == 0 && stats.calls == 2;
    // Served, but pooled with the other late tags and so not reported.
    ok = ok && russet_get_tag_stats(kLateTag, &stats) == 2;
    return ok;
}

} // namespace

TEST(RussetTable, FullTableKeepsServingAndCounting)
{
    // In a child: a full table would leave no slot for the tags of the other cases.
    EXPECT_EXIT(std::exit(overfill_table() ? 0 : 1), testing::ExitedWithCode(0), "");
}

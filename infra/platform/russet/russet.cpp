// Tracking allocator over the system allocator: blocks carry no header, every call is accounted
// under its effective tag in a fixed lock-free table. No mutex anywhere, since callers interpose
// the pthread mutex functions and may reach this allocator from inside them.
//
// The counts live in shards, one per processor, so that threads allocating at the same time write
// different cache lines; the queries add the shards up. The tag table itself is written only when a
// tag is claimed or armed, so every thread reads it without contention.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#define RUSSET_HAVE_RSEQ 1
#endif

#pragma GCC visibility push(default)
#include "russet.h"
#include "russet_testing.h"
#pragma GCC visibility pop

namespace {

constexpr uint32_t kSlotCount = 256;               // a power of two: home_slot takes the top 8 bits
constexpr uint32_t kOverflow = kSlotCount;         // pools every tag that found the table full
constexpr uint32_t kNoSlot = UINT32_MAX;
constexpr uint64_t kClaimed = uint64_t{1} << 32;    // set in every claimed key, so tag 0 is storable
constexpr uint64_t kSkipUnit = uint64_t{1} << 32;
constexpr uint32_t kShardCount = 32;

struct TagSlot {
    std::atomic<uint64_t> key;        // 0 while free, then kClaimed | tag for good
    std::atomic<uint64_t> injection;  // (skip << 32) | count; exactly 0 while disarmed
};

struct TagCounts {
    std::atomic<uint64_t> calls;
    std::atomic<uint64_t> bytes;
    std::atomic<uint64_t> failures;
};

// One shard's counts for every slot, the overflow included. Aligned, so no two shards share a line.
struct alignas(64) Shard {
    TagCounts counts[kSlotCount + 1];
    std::atomic<uint64_t> frees;
};

constinit TagSlot g_slots[kSlotCount + 1]{};  // g_slots[kOverflow] is never claimed nor armed
constinit Shard g_shards[kShardCount]{};

struct PendingTag {
    uint32_t tag;
    bool armed;  // separate from tag so that tag 0 can be pending
};
// Initial-exec: the library is loaded with the program, and every call reads this.
constinit thread_local PendingTag t_pending __attribute__((tls_model("initial-exec"))) = {0, false};

uint32_t home_slot(uint32_t tag) { return (tag * 0x9E3779B1u) >> 24; }

// The slot holding tag. When tag has none: with insert, claims the first free slot on its probe
// path (kOverflow when there is none), without, returns kNoSlot. Slots are never released, so a
// lookup may stop at the first free slot.
uint32_t find_slot(uint32_t tag, bool insert)
{
    const uint64_t want = kClaimed | tag;
    uint32_t i = home_slot(tag);
    for (uint32_t probes = 0; probes < kSlotCount; ++probes, i = (i + 1) & (kSlotCount - 1)) {
        TagSlot &slot = g_slots[i];
        uint64_t key = slot.key.load(std::memory_order_relaxed);
        if (key == 0) {
            if (!insert)
                return kNoSlot;
            if (slot.key.compare_exchange_strong(key, want, std::memory_order_relaxed))
                return i;
            // Lost the race: key now holds the winner's claim, which may be our own tag.
        }
        if (key == want)
            return i;
    }
    return insert ? kOverflow : kNoSlot;
}

// The slot of the calling allocation, consuming the thread's pending tag. A tag found at its home
// slot needs no probing.
uint32_t slot_for_call(uint32_t tag)
{
    if (__builtin_expect(t_pending.armed, 0)) {
        t_pending.armed = false;
        tag = t_pending.tag;
    }
    const uint32_t home = home_slot(tag);
    if (g_slots[home].key.load(std::memory_order_relaxed) == (kClaimed | tag))
        return home;
    return find_slot(tag, true);
}

// The shard of the processor running the caller, read from the restartable-sequences area the C
// library registers for every thread. Where it registered none, a shard picked by the thread's own
// address, which differs between threads alive at the same time. A thread moved to another
// processor mid-call only adds to another shard: every count is an atomic add.
Shard &own_shard()
{
    const char *thread = static_cast<const char *>(__builtin_thread_pointer());
#ifdef RUSSET_HAVE_RSEQ
    const auto cpu = *reinterpret_cast<const volatile int32_t *>(thread + __rseq_offset +
                                                                 offsetof(struct rseq, cpu_id));
    if (__builtin_expect(cpu >= 0, 1))
        return g_shards[static_cast<uint32_t>(cpu) % kShardCount];
#endif
    // Thread blocks lie at least a page apart.
    return g_shards[(reinterpret_cast<uintptr_t>(thread) >> 12) % kShardCount];
}

// True when this call must fail by injection, consuming one injected failure.
__attribute__((always_inline)) inline bool take_injected_failure(uint32_t slot)
{
    std::atomic<uint64_t> &injection = g_slots[slot].injection;
    uint64_t state = injection.load(std::memory_order_relaxed);
    while (state != 0 && state < kSkipUnit) {  // armed, no skip left
        if (injection.compare_exchange_weak(state, state - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

__attribute__((always_inline)) inline void *record(uint32_t slot, void *block, size_t size)
{
    TagCounts &counts = own_shard().counts[slot];
    if (block == nullptr) {
        counts.failures.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    counts.calls.fetch_add(1, std::memory_order_relaxed);
    counts.bytes.fetch_add(size, std::memory_order_relaxed);
    // Only successes use up the skip, so an armed tag fails after exactly skip good calls.
    std::atomic<uint64_t> &injection = g_slots[slot].injection;
    uint64_t state = injection.load(std::memory_order_relaxed);
    while (state >= kSkipUnit) {
        if (injection.compare_exchange_weak(state, state - kSkipUnit, std::memory_order_relaxed))
            break;
    }
    return block;
}

// Zero-byte requests are served as one byte so that null always means failure: glibc's
// realloc(p, 0) frees p and returns null, which callers would read as "failed, p kept".
size_t at_least_one(size_t size) { return size != 0 ? size : 1; }

} // namespace

extern "C" {

void *__russet_malloc(uint32_t tag, void **, const char *, void **, const char *, size_t size)
{
    const uint32_t slot = slot_for_call(tag);
    void *block = take_injected_failure(slot) ? nullptr : std::malloc(at_least_one(size));
    return record(slot, block, size);
}

void *__russet_calloc(uint32_t tag, void **, const char *, void **, const char *, size_t count,
                      size_t size)
{
    const uint32_t slot = slot_for_call(tag);
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return record(slot, nullptr, 0);
    void *block = take_injected_failure(slot) ? nullptr : std::calloc(1, at_least_one(bytes));
    return record(slot, block, bytes);
}

void *__russet_realloc(uint32_t tag, void **, const char *, void **, const char *, void *ptr,
                       size_t size)
{
    const uint32_t slot = slot_for_call(tag);
    void *block = take_injected_failure(slot) ? nullptr : std::realloc(ptr, at_least_one(size));
    return record(slot, block, size);
}

void __russet_free(void *ptr)
{
    if (ptr == nullptr)
        return;
    own_shard().frees.fetch_add(1, std::memory_order_relaxed);
    std::free(ptr);
}

void russet_set_callsite_tag(uint32_t tag) { t_pending = PendingTag{tag, true}; }

int russet_get_tag_stats(uint32_t tag, russet_tag_stats *out)
{
    if (out == nullptr)
        return EINVAL;
    *out = russet_tag_stats{0, 0, 0};
    const uint32_t slot = find_slot(tag, false);
    if (slot == kNoSlot)
        return ENOENT;
    for (const Shard &shard : g_shards) {
        out->calls += shard.counts[slot].calls.load(std::memory_order_relaxed);
        out->bytes += shard.counts[slot].bytes.load(std::memory_order_relaxed);
        out->failures += shard.counts[slot].failures.load(std::memory_order_relaxed);
    }
    if (out->calls == 0 && out->failures == 0) {  // claimed only by russet_inject_failure
        *out = russet_tag_stats{0, 0, 0};
        return ENOENT;
    }
    return 0;
}

void russet_inject_failure(uint32_t tag, uint32_t skip, uint32_t count)
{
    const uint32_t slot = find_slot(tag, count != 0);
    if (slot == kNoSlot || slot == kOverflow)
        return;
    g_slots[slot].injection.store(count == 0 ? 0 : (uint64_t{skip} << 32) | count,
                                  std::memory_order_relaxed);
}

uint64_t russet_free_count(void)
{
    uint64_t frees = 0;
    for (const Shard &shard : g_shards)
        frees += shard.frees.load(std::memory_order_relaxed);
    return frees;
}

} // extern "C"

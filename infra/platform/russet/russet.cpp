// Tracking allocator over the system allocator: blocks carry no header, every call is accounted
// under its effective tag in a fixed lock-free table. No mutex anywhere, since callers interpose
// the pthread mutex functions and may reach this allocator from inside them.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#pragma GCC visibility push(default)
#include "russet.h"
#include "russet_testing.h"
#pragma GCC visibility pop

namespace {

constexpr uint32_t kSlotCount = 256;               // a power of two: home_slot takes the top 8 bits
constexpr uint64_t kClaimed = uint64_t{1} << 32;    // set in every claimed key, so tag 0 is storable
constexpr uint64_t kSkipUnit = uint64_t{1} << 32;

struct TagSlot {
    std::atomic<uint64_t> key;        // 0 while free, then kClaimed | tag for good
    std::atomic<uint64_t> calls;
    std::atomic<uint64_t> bytes;
    std::atomic<uint64_t> failures;
    std::atomic<uint64_t> injection;  // (skip << 32) | count; exactly 0 while disarmed
};

constinit TagSlot g_slots[kSlotCount]{};
constinit TagSlot g_overflow{};  // pools every tag that found the table full; never armed
constinit std::atomic<uint64_t> g_free_count{0};

struct PendingTag {
    uint32_t tag;
    bool armed;  // separate from tag so that tag 0 can be pending
};
constinit thread_local PendingTag t_pending{0, false};

uint32_t home_slot(uint32_t tag) { return (tag * 0x9E3779B1u) >> 24; }

// The slot holding tag. When tag has none: with insert, claims the first free slot on its probe
// path (g_overflow when there is none), without, returns null. Slots are never released, so a
// lookup may stop at the first free slot.
TagSlot *find_slot(uint32_t tag, bool insert)
{
    const uint64_t want = kClaimed | tag;
    uint32_t i = home_slot(tag);
    for (uint32_t probes = 0; probes < kSlotCount; ++probes, i = (i + 1) & (kSlotCount - 1)) {
        TagSlot &slot = g_slots[i];
        uint64_t key = slot.key.load(std::memory_order_relaxed);
        if (key == 0) {
            if (!insert)
                return nullptr;
            if (slot.key.compare_exchange_strong(key, want, std::memory_order_relaxed))
                return &slot;
            // Lost the race: key now holds the winner's claim, which may be our own tag.
        }
        if (key == want)
            return &slot;
    }
    return insert ? &g_overflow : nullptr;
}

// The slot of the calling allocation, consuming the thread's pending tag.
TagSlot &slot_for_call(uint32_t tag)
{
    if (t_pending.armed) {
        t_pending.armed = false;
        tag = t_pending.tag;
    }
    return *find_slot(tag, true);
}

// True when this call must fail by injection, consuming one injected failure.
bool take_injected_failure(TagSlot &slot)
{
    uint64_t state = slot.injection.load(std::memory_order_relaxed);
    while (state != 0 && state < kSkipUnit) {  // armed, no skip left
        if (slot.injection.compare_exchange_weak(state, state - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void *record(TagSlot &slot, void *block, size_t size)
{
    if (block == nullptr) {
        slot.failures.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    slot.calls.fetch_add(1, std::memory_order_relaxed);
    slot.bytes.fetch_add(size, std::memory_order_relaxed);
    // Only successes use up the skip, so an armed tag fails after exactly skip good calls.
    uint64_t state = slot.injection.load(std::memory_order_relaxed);
    while (state >= kSkipUnit) {
        if (slot.injection.compare_exchange_weak(state, state - kSkipUnit, std::memory_order_relaxed))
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
    TagSlot &slot = slot_for_call(tag);
    void *block = take_injected_failure(slot) ? nullptr : std::malloc(at_least_one(size));
    return record(slot, block, size);
}

void *__russet_calloc(uint32_t tag, void **, const char *, void **, const char *, size_t count,
                      size_t size)
{
    TagSlot &slot = slot_for_call(tag);
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return record(slot, nullptr, 0);
    void *block = take_injected_failure(slot) ? nullptr : std::calloc(1, at_least_one(bytes));
    return record(slot, block, bytes);
}

void *__russet_realloc(uint32_t tag, void **, const char *, void **, const char *, void *ptr,
                       size_t size)
{
    TagSlot &slot = slot_for_call(tag);
    void *block = take_injected_failure(slot) ? nullptr : std::realloc(ptr, at_least_one(size));
    return record(slot, block, size);
}

void __russet_free(void *ptr)
{
    if (ptr == nullptr)
        return;
    g_free_count.fetch_add(1, std::memory_order_relaxed);
    std::free(ptr);
}

void russet_set_callsite_tag(uint32_t tag) { t_pending = PendingTag{tag, true}; }

int russet_get_tag_stats(uint32_t tag, russet_tag_stats *out)
{
    if (out == nullptr)
        return EINVAL;
    *out = russet_tag_stats{0, 0, 0};
    TagSlot *slot = find_slot(tag, false);
    if (slot == nullptr)
        return ENOENT;
    out->calls = slot->calls.load(std::memory_order_relaxed);
    out->bytes = slot->bytes.load(std::memory_order_relaxed);
    out->failures = slot->failures.load(std::memory_order_relaxed);
    if (out->calls == 0 && out->failures == 0) {  // claimed only by russet_inject_failure
        *out = russet_tag_stats{0, 0, 0};
        return ENOENT;
    }
    return 0;
}

void russet_inject_failure(uint32_t tag, uint32_t skip, uint32_t count)
{
    TagSlot *slot = find_slot(tag, count != 0);
    if (slot == nullptr || slot == &g_overflow)
        return;
    slot->injection.store(count == 0 ? 0 : (uint64_t{skip} << 32) | count,
                          std::memory_order_relaxed);
}

uint64_t russet_free_count(void) { return g_free_count.load(std::memory_order_relaxed); }

} // extern "C"

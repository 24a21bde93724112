// Tracking allocator over the system allocator: blocks carry no header, every call is accounted
// under its effective tag in a fixed lock-free table. No lock of any kind: callers interpose the
// pthread mutex functions and may reach this allocator from inside them, and a child after fork
// must find nothing held.
//
// The counts live in count blocks, one per live thread, each written only by the thread that holds
// it (a relaxed load and store, no read-modify-write); the queries add all blocks up with relaxed
// loads. A thread adopts a free block at its first call and gives it back when its thread-local
// destructors run. Blocks are never freed nor cleared, so the sum over them stays exact: an exited
// thread's counts stay in its block, which the next owner adds to. Calls a thread makes after
// giving its block back (the C library runs pthread key destructors after the thread-local ones)
// go to one shared block, the only place counted with atomic adds. The tag table is written only
// when a tag is claimed or armed, so every thread reads it without contention; a thread's block
// also remembers the slots of its latest tags, so the usual call (a tag it used before, none
// pending, none ever armed) reads one thread-local pointer and its own block before the system
// allocator.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC visibility push(default)
#include "russet.h"
#include "russet_testing.h"
#pragma GCC visibility pop

// The C library's allocator itself, not whatever the process binds malloc to: a program run on
// ymalloc through its preload library replaces malloc with code that calls this allocator, so
// going through malloc here would come straight back. Under a sanitizer, which replaces the C
// library's allocator itself and checks every release against its own blocks, the system
// allocator is the sanitizer's malloc (the preload cannot run under one).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RUSSET_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RUSSET_UNDER_SANITIZER 1
#endif
#endif
#ifdef RUSSET_UNDER_SANITIZER
#define system_malloc std::malloc
#define system_calloc std::calloc
#define system_realloc std::realloc
#define system_free std::free
inline void *system_memalign(std::size_t align, std::size_t size) { return std::aligned_alloc(align, size); }
#else
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *ptr, std::size_t size);
extern "C" void __libc_free(void *ptr);
extern "C" void *__libc_memalign(std::size_t align, std::size_t size);
#define system_malloc __libc_malloc
#define system_calloc __libc_calloc
#define system_realloc __libc_realloc
#define system_free __libc_free
#define system_memalign __libc_memalign
#endif

// The C library's registration of thread-local destructors, which C++ thread_local objects use.
// Called directly, once per thread that adopts a block: no guard variable, no C++ runtime, and
// never a pthread key (the library's tests interpose and count those).
extern "C" int __cxa_thread_atexit_impl(void (*dtor)(void *), void *object, void *dso);
extern "C" void *__dso_handle __attribute__((visibility("hidden")));

namespace {

constexpr uint32_t kSlotCount = 256;               // a power of two: home_slot takes the top 8 bits
constexpr uint32_t kOverflow = kSlotCount;         // pools every tag that found the table full
constexpr uint32_t kNoSlot = UINT32_MAX;
constexpr uint64_t kClaimed = uint64_t{1} << 32;    // set in every claimed key, so tag 0 is storable
constexpr uint64_t kSkipUnit = uint64_t{1} << 32;

struct TagSlot {
    std::atomic<uint64_t> key;        // 0 while free, then kClaimed | tag for good
    std::atomic<uint64_t> injection;  // (skip << 32) | count; exactly 0 while disarmed
};

struct TagCounts {
    std::atomic<uint64_t> calls;
    std::atomic<uint64_t> bytes;
    std::atomic<uint64_t> failures;
};

constexpr uint32_t kRememberedCount = 4;  // by the low bits of the tag: a thread's few usual tags

// One thread's counts for every slot, the overflow included. Aligned, so no two blocks share a
// line.
struct alignas(64) CountBlock {
    // The holder's latest usual tags, as slot keys (0 for none), and where their calls count: a
    // thread calls with a few tags over and over, and a repeat skips the table. Only the holder
    // sets them; an arming clears the keys (see remember).
    std::atomic<uint64_t> remembered_keys[kRememberedCount];
    TagCounts *remembered_counts[kRememberedCount];
    TagCounts counts[kSlotCount + 1];
    std::atomic<uint64_t> frees;
    std::atomic<uint32_t> held;  // 1 while a thread counts here; the hand-over orders the counts
    CountBlock *next;            // the next older block; fixed before the block is published
};

constinit TagSlot g_slots[kSlotCount + 1]{};  // g_slots[kOverflow] is never claimed nor armed
constinit std::atomic<CountBlock *> g_blocks{nullptr};  // every block ever made, newest first
constinit CountBlock g_shared{};  // for threads without a block of their own: atomic adds only
// Set for good by the first arming; every arming then clears every block's remembered tags, so
// from then on every call takes the full road and checks its tag's injection. Arming is a test
// hook, so the usual call is spared that check in every process that never arms.
constinit std::atomic<uint32_t> g_ever_armed{0};

struct ThreadState {
    // block while no tag is pending, else g_shared, which remembers no tag: the usual call then
    // misses and takes the full road, with no test of its own
    CountBlock *usual;
    CountBlock *block;     // held by this thread; null before its first call and after give_back
    uint32_t pending_tag;
    bool pending;          // separate from the tag so that tag 0 can be pending
    bool gave_back;        // its block went back at thread exit: count in g_shared from now on
};
// Initial-exec: every call reads it, and a few bytes fit the static TLS a dlopen may draw on.
constinit thread_local ThreadState t_state __attribute__((tls_model("initial-exec"))) = {&g_shared, nullptr, 0,
                                                                                           false, false};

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

// Remembers slot as tag's in the calling thread's block, for its next usual calls, unless a tag
// was ever armed. The store of the key and the load of g_ever_armed pair with the arming's store
// and clearing, all sequentially consistent: either this load sees the arming or the arming's
// clearing comes after the store, so no thread keeps skipping the check after an arming.
void remember(uint32_t tag, uint32_t slot)
{
    CountBlock *block = t_state.block;
    if (block == nullptr || g_ever_armed.load(std::memory_order_relaxed) != 0)
        return;
    const uint32_t i = tag % kRememberedCount;
    block->remembered_counts[i] = &block->counts[slot];
    block->remembered_keys[i].store(kClaimed | tag, std::memory_order_seq_cst);
    if (g_ever_armed.load(std::memory_order_seq_cst) != 0)
        block->remembered_keys[i].store(0, std::memory_order_relaxed);
}

// The slot of the calling allocation, consuming the thread's pending tag. A tag found at its home
// slot needs no probing.
uint32_t slot_for_call(uint32_t tag)
{
    if (__builtin_expect(t_state.pending, 0)) {
        t_state.pending = false;
        t_state.usual = t_state.block != nullptr ? t_state.block : &g_shared;
        tag = t_state.pending_tag;
    }
    const uint32_t home = home_slot(tag);
    const uint32_t slot = g_slots[home].key.load(std::memory_order_relaxed) == (kClaimed | tag) ? home
                                                                                                : find_slot(tag, true);
    remember(tag, slot);
    return slot;
}

// Runs among the thread's thread-local destructors. The release store hands the counts over to
// whichever thread adopts the block next.
void give_back(void *object)
{
    auto *block = static_cast<CountBlock *>(object);
    t_state.usual = &g_shared;
    t_state.block = nullptr;
    t_state.gave_back = true;
    block->held.store(0, std::memory_order_release);
}

// A block for the calling thread, held by it: a free one when there is one, else a new one,
// published for the queries. Null when memory runs out.
CountBlock *take_block()
{
    for (CountBlock *block = g_blocks.load(std::memory_order_acquire); block; block = block->next) {
        uint32_t free = 0;
        if (block->held.load(std::memory_order_relaxed) == 0 &&
            block->held.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return block;
    }
    void *memory = system_memalign(alignof(CountBlock), sizeof(CountBlock));
    if (memory == nullptr)
        return nullptr;
    auto *block = new (memory) CountBlock{};
    block->held.store(1, std::memory_order_relaxed);
    CountBlock *head = g_blocks.load(std::memory_order_relaxed);
    do
        block->next = head;
    while (!g_blocks.compare_exchange_weak(head, block, std::memory_order_seq_cst, std::memory_order_relaxed));
    return block;
}

// The calling thread's first call, or one made after it gave its block back: the block it now
// holds, or null to count in g_shared. A thread whose first call comes after its thread-local
// destructors ran keeps its block for good; the counts stay exact all the same.
__attribute__((noinline)) CountBlock *adopt_block()
{
    if (t_state.gave_back)
        return nullptr;
    CountBlock *block = take_block();
    if (block == nullptr)
        return nullptr;
    if (__cxa_thread_atexit_impl(give_back, block, &__dso_handle) != 0) {
        block->held.store(0, std::memory_order_release);  // could not be given back later
        return nullptr;
    }
    t_state.block = block;
    if (!t_state.pending)
        t_state.usual = block;
    return block;
}

// The block the calling thread counts in; null for g_shared.
__attribute__((always_inline)) inline CountBlock *own_block()
{
    CountBlock *block = t_state.block;
    if (__builtin_expect(block != nullptr, 1))
        return block;
    return adopt_block();
}

// Adds n to a counter of the calling thread's own block, which no other thread writes, or with an
// atomic add to one of g_shared.
__attribute__((always_inline)) inline void add(std::atomic<uint64_t> &counter, uint64_t n, bool shared)
{
    if (__builtin_expect(shared, 0))
        counter.fetch_add(n, std::memory_order_relaxed);
    else
        counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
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

// Counts one call's outcome in counts: a failure for a null block, else a call of size bytes.
__attribute__((always_inline)) inline void *count_call(TagCounts &counts, void *block, size_t size, bool shared)
{
    if (__builtin_expect(block == nullptr, 0)) {
        add(counts.failures, 1, shared);
        return nullptr;
    }
    add(counts.calls, 1, shared);
    add(counts.bytes, size, shared);
    return block;
}

// Counts a call in the caller's own block or in g_shared, then uses up one skip of an armed tag.
void *record(uint32_t slot, void *block, size_t size)
{
    CountBlock *own = own_block();
    const bool shared = own == nullptr;
    if (count_call((shared ? g_shared : *own).counts[slot], block, size, shared) == nullptr)
        return nullptr;
    // Only successes use up the skip, so an armed tag fails after exactly skip good calls.
    std::atomic<uint64_t> &injection = g_slots[slot].injection;
    uint64_t state = injection.load(std::memory_order_relaxed);
    while (state >= kSkipUnit) {
        if (injection.compare_exchange_weak(state, state - kSkipUnit, std::memory_order_relaxed))
            break;
    }
    return block;
}

// The usual call: a thread that holds its block, no pending tag, no tag ever armed, a tag it
// remembers. The counters of tag's slot, or null for the full road (slot_for_call,
// take_injected_failure, then record), which remembers the tag for the next call. A tag armed
// while the call runs is armed after it, as if the call had come first.
__attribute__((always_inline)) inline TagCounts *usual_counts(uint32_t tag)
{
    CountBlock *block = t_state.usual;
    const uint32_t i = tag % kRememberedCount;
    if (__builtin_expect(block->remembered_keys[i].load(std::memory_order_relaxed) != (kClaimed | tag), 0))
        return nullptr;
    TagCounts *counts = block->remembered_counts[i];
    if (counts == nullptr)
        __builtin_unreachable();  // set before the key
    return counts;
}

// Calls fn on every block, g_shared included.
template <typename Fn> void for_each_block(Fn fn)
{
    fn(g_shared);
    for (const CountBlock *block = g_blocks.load(std::memory_order_acquire); block; block = block->next)
        fn(*block);
}

// Zero-byte requests are served as one byte so that null always means failure: glibc's
// realloc(p, 0) frees p and returns null, which callers would read as "failed, p kept".
size_t at_least_one(size_t size) { return size + (size == 0); }

// The full road of each entry point: a thread without its block in hand, a pending tag, or a tag
// that may be armed.
__attribute__((noinline)) void *malloc_full(uint32_t tag, size_t size)
{
    const uint32_t slot = slot_for_call(tag);
    return record(slot, take_injected_failure(slot) ? nullptr : system_malloc(at_least_one(size)), size);
}

__attribute__((noinline)) void *calloc_full(uint32_t tag, size_t bytes)
{
    const uint32_t slot = slot_for_call(tag);
    return record(slot, take_injected_failure(slot) ? nullptr : system_calloc(1, at_least_one(bytes)), bytes);
}

__attribute__((noinline)) void *realloc_full(uint32_t tag, void *ptr, size_t size)
{
    const uint32_t slot = slot_for_call(tag);
    return record(slot, take_injected_failure(slot) ? nullptr : system_realloc(ptr, at_least_one(size)), size);
}

__attribute__((noinline)) void free_full(void *ptr)
{
    CountBlock *own = own_block();
    const bool shared = own == nullptr;
    add((shared ? g_shared : *own).frees, 1, shared);
    system_free(ptr);
}

} // namespace

extern "C" {

void *__russet_malloc(uint32_t tag, void **, const char *, void **, const char *, size_t size)
{
    if (TagCounts *counts = usual_counts(tag))
        return count_call(*counts, system_malloc(at_least_one(size)), size, false);
    return malloc_full(tag, size);
}

void *__russet_calloc(uint32_t tag, void **, const char *, void **, const char *, size_t count,
                      size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return record(slot_for_call(tag), nullptr, 0);
    if (TagCounts *counts = usual_counts(tag))
        return count_call(*counts, system_calloc(1, at_least_one(bytes)), bytes, false);
    return calloc_full(tag, bytes);
}

void *__russet_realloc(uint32_t tag, void **, const char *, void **, const char *, void *ptr,
                       size_t size)
{
    if (TagCounts *counts = usual_counts(tag))
        return count_call(*counts, system_realloc(ptr, at_least_one(size)), size, false);
    return realloc_full(tag, ptr, size);
}

void __russet_free(void *ptr)
{
    if (ptr == nullptr)
        return;
    CountBlock *own = t_state.block;
    if (__builtin_expect(own == nullptr, 0))
        return free_full(ptr);
    add(own->frees, 1, false);
    system_free(ptr);
}

void russet_set_callsite_tag(uint32_t tag)
{
    t_state.pending_tag = tag;
    t_state.pending = true;
    t_state.usual = &g_shared;
}

int russet_get_tag_stats(uint32_t tag, russet_tag_stats *out)
{
    if (out == nullptr)
        return EINVAL;
    *out = russet_tag_stats{0, 0, 0};
    const uint32_t slot = find_slot(tag, false);
    if (slot == kNoSlot)
        return ENOENT;
    for_each_block([out, slot](const CountBlock &block) {
        out->calls += block.counts[slot].calls.load(std::memory_order_relaxed);
        out->bytes += block.counts[slot].bytes.load(std::memory_order_relaxed);
        out->failures += block.counts[slot].failures.load(std::memory_order_relaxed);
    });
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
    if (count != 0) {
        g_ever_armed.store(1, std::memory_order_seq_cst);
        for (CountBlock *block = g_blocks.load(std::memory_order_seq_cst); block; block = block->next)
            for (std::atomic<uint64_t> &key : block->remembered_keys)
                key.store(0, std::memory_order_seq_cst);
    }
    g_slots[slot].injection.store(count == 0 ? 0 : (uint64_t{skip} << 32) | count,
                                  std::memory_order_relaxed);
}

uint64_t russet_free_count(void)
{
    uint64_t frees = 0;
    for_each_block([&frees](const CountBlock &block) { frees += block.frees.load(std::memory_order_relaxed); });
    return frees;
}

} // extern "C"

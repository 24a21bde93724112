// N allocation pairs of one kind, for counting instructions under callgrind: the count of a run
// with N pairs minus that of a run with 0 pairs, divided by N, is the cost of one pair. Everything
// before the loop (the module's record, the thread's table, the allocator's first chunk) happens in
// both runs and cancels out.
//
//   ymalloc_pair_ops KIND N
//
// KIND: ymalloc (threaded mode, cached module), ymalloc-unthreaded (ythread_state 0), system
// (malloc + free), russet (the tracking allocator's pair for the same total as ymalloc's),
// design-floor (that pair plus the head, counter and reference count updates of a named pair, with
// no lookup), bare-floor (the same on malloc + free), talloc (talloc_named_const + talloc_free). Every pair is of 64 bytes.
#include <talloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "russet.h"
#include "tracking.h"
#include "ymalloc.h"
#include "yruntime.h"


namespace {

constexpr std::size_t kSize = 64;
constexpr std::uint32_t kId = YMALLOC_MAKE_ID(3, 0x10);

// Keeps the compiler from dropping a pair whose block is never used.
inline void keep(void *p) { asm volatile("" : : "r"(p) : "memory"); }

void ymalloc_pair()
{
    void *p = ymalloc_named(kId, kSize);
    keep(p);
    yfree_named(p);
}

void system_pair()
{
    void *p = std::malloc(kSize);
    keep(p);
    std::free(p);
}

void russet_pair()
{
    void *p = __russet_malloc(ym::TAG_BLOCK, &__RS_tinfot_ptr_BYTE, __RS_tinfon_BYTE, &__RS_tinfot_ptr_ymalloc,
                              __RS_tinfon_ymalloc, kSize + YMALLOC_HEAD_SIZE);
    keep(p);
    __russet_free(p);
}

// The tracking allocator's pair (or, untracked, the system allocator's) with the head written, the
// six counter updates and the reference count's check and decrement: what any pair of this design
// executes, with no lookup.
struct Counters {
    std::uint64_t alloc_cnt, free_cnt, cur_size, cur_req_size;
} g_counters;

void add(std::uint64_t &c, std::uint64_t v) { __atomic_fetch_add(&c, v, __ATOMIC_SEQ_CST); }
void sub(std::uint64_t &c, std::uint64_t v) { __atomic_fetch_sub(&c, v, __ATOMIC_SEQ_CST); }

template <bool tracked>
void floor_pair()
{
    constexpr std::uint32_t total = kSize + YMALLOC_HEAD_SIZE;
    void *block = tracked ? __russet_malloc(ym::TAG_BLOCK, &__RS_tinfot_ptr_BYTE, __RS_tinfon_BYTE,
                                            &__RS_tinfot_ptr_ymalloc, __RS_tinfon_ymalloc, total)
                          : std::malloc(total);
    auto *h = static_cast<std::uint32_t *>(block);
    h[0] = 1;
    h[1] = 1;
    h[2] = total;
    add(g_counters.alloc_cnt, 1);
    add(g_counters.cur_size, total);
    add(g_counters.cur_req_size, kSize);
    keep(h);
    if (__atomic_load_n(&h[1], __ATOMIC_SEQ_CST) == 0 || __atomic_fetch_sub(&h[1], 1, __ATOMIC_SEQ_CST) != 1)
        std::abort();
    add(g_counters.free_cnt, 1);
    sub(g_counters.cur_size, total);
    sub(g_counters.cur_req_size, kSize);
    if (tracked)
        __russet_free(h);
    else
        std::free(h);
}

void talloc_pair()
{
    void *p = talloc_named_const(nullptr, kSize, "bench");
    keep(p);
    talloc_free(p);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KIND N (KIND: ymalloc, ymalloc-unthreaded, system, russet, "
                             "design-floor, bare-floor, talloc)\n", argv[0]);
        return 2;
    }
    const char *kind = argv[1];
    const long n = std::strtol(argv[2], nullptr, 10);
    void (*pair)() = nullptr;
    if (std::strcmp(kind, "ymalloc") == 0) {
        ythread_state = 1;
        pair = ymalloc_pair;
    } else if (std::strcmp(kind, "ymalloc-unthreaded") == 0) {
        ythread_state = 0;
        pair = ymalloc_pair;
    } else if (std::strcmp(kind, "system") == 0) {
        pair = system_pair;
    } else if (std::strcmp(kind, "russet") == 0) {
        pair = russet_pair;
    } else if (std::strcmp(kind, "design-floor") == 0) {
        pair = floor_pair<true>;
    } else if (std::strcmp(kind, "bare-floor") == 0) {
        pair = floor_pair<false>;
    } else if (std::strcmp(kind, "talloc") == 0) {
        pair = talloc_pair;
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind);
        return 2;
    }
    pair();  // the warm-up: record, table entry, first chunk
    for (long i = 0; i < n; ++i)
        pair();
    return 0;
}

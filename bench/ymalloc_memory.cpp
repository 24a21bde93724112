// The memory the library asks of the tracking allocator, counted per call-site tag with
// russet_get_tag_stats: the head of every block, a module's record, and what a thread in threaded
// mode keeps (its table and one entry per module it has met, on the allocation and on the block
// lookup path). Prints one JSON object. Built for the host and for 32-bit ARM (run under qemu-arm).
#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "russet_testing.h"
#include "tracking.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

constexpr std::uint32_t kModulesPerThread = 100;

russet_tag_stats stats(std::uint32_t tag)
{
    russet_tag_stats s{};
    russet_get_tag_stats(tag, &s);  // ENOENT leaves zeros: nothing was ever recorded
    return s;
}

// What one tag recorded between construction and stop().
struct Delta {
    std::uint32_t tag;
    russet_tag_stats before, after{};
    explicit Delta(std::uint32_t t) : tag(t), before(stats(t)) {}
    void stop() { after = stats(tag); }
    std::uint64_t bytes() const { return after.bytes - before.bytes; }
    std::uint64_t calls() const { return after.calls - before.calls; }
};

std::uint32_t module(std::uint32_t group, std::uint32_t n) { return YMALLOC_MAKE_ID(10 + group, n); }

void run_thread(void *(*fn)(void *), void *arg)
{
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) != 0 || pthread_join(t, nullptr) != 0)
        std::abort();
}

// Meets every module of group 1 on the allocation path: one pair each.
void *meet_by_allocation(void *)
{
    for (std::uint32_t i = 0; i < kModulesPerThread; ++i)
        yfree_named(ymalloc_named(module(1, i), 16));
    return nullptr;
}

// Meets modules only on the block lookup path, by releasing blocks another thread allocated.
void *meet_by_release(void *arg)
{
    for (void *p : *static_cast<std::vector<void *> *>(arg))
        yfree_named(p);
    return nullptr;
}

}  // namespace

int main()
{
    ythread_state = 0;

    // The first record also creates the ordered index and its compare structure.
    Delta compare_key(ym::TAG_COMPARE_KEY), tree_nodes(ym::TAG_TREE_NODE);
    yfree_named(ymalloc_named(module(0, 0), 16));
    compare_key.stop();
    tree_nodes.stop();
    Delta record(ym::TAG_RECORD);
    for (std::uint32_t i = 1; i <= kModulesPerThread; ++i)
        yfree_named(ymalloc_named(module(0, i), 16));
    record.stop();
    const double record_bytes = static_cast<double>(record.bytes()) / kModulesPerThread;

    // The head: every block asks for the requested size plus the same few bytes.
    const std::size_t sizes[] = {1, 16, 64, 100, 4096};
    std::int64_t head_min = INT64_MAX, head_max = INT64_MIN;
    for (const std::size_t size : sizes) {
        Delta block(ym::TAG_BLOCK), zeroed(ym::TAG_BLOCK_ZEROED);
        void *a = ymalloc_named(module(0, 0), size);
        void *b = ycalloc_named(module(0, 0), 1, size);
        block.stop();
        zeroed.stop();
        for (const std::int64_t head : {static_cast<std::int64_t>(block.bytes() - size),
                                        static_cast<std::int64_t>(zeroed.bytes() - size)}) {
            head_min = std::min(head_min, head);
            head_max = std::max(head_max, head);
        }
        yfree_named(a);
        yfree_named(b);
    }

    // Records of the modules the threads will meet exist beforehand, so that the threads' deltas
    // hold only their own tables and entries.
    std::vector<void *> blocks;
    for (std::uint32_t i = 0; i < kModulesPerThread; ++i) {
        yfree_named(ymalloc_named(module(1, i), 16));
        blocks.push_back(ymalloc_named(module(2, i), 16));
    }

    ythread_state = 1;
    Delta table_a(ym::TAG_LOCAL_TABLE), node_alloc(ym::TAG_LOCAL_NODE_ALLOC), node_lookup_a(ym::TAG_LOCAL_NODE_LOOKUP);
    const std::uint64_t frees_a = russet_free_count();
    run_thread(meet_by_allocation, nullptr);
    for (Delta *d : {&table_a, &node_alloc, &node_lookup_a})
        d->stop();
    const std::uint64_t released_a = russet_free_count() - frees_a - kModulesPerThread;  // less the blocks

    Delta table_l(ym::TAG_LOCAL_TABLE), node_alloc_l(ym::TAG_LOCAL_NODE_ALLOC), node_lookup(ym::TAG_LOCAL_NODE_LOOKUP);
    const std::uint64_t frees_l = russet_free_count();
    run_thread(meet_by_release, &blocks);
    for (Delta *d : {&table_l, &node_alloc_l, &node_lookup})
        d->stop();
    const std::uint64_t released_l = russet_free_count() - frees_l - kModulesPerThread;
    ythread_state = 0;

    std::printf("{\n");
    std::printf("  \"pointer_bytes\": %zu,\n", sizeof(void *));
    std::printf("  \"head_bytes_min\": %" PRId64 ",\n", head_min);
    std::printf("  \"head_bytes_max\": %" PRId64 ",\n", head_max);
    std::printf("  \"record_bytes\": %.1f,\n", record_bytes);
    std::printf("  \"compare_key_bytes\": %" PRIu64 ",\n", compare_key.bytes());
    std::printf("  \"tree_node_bytes\": %" PRIu64 ",\n", tree_nodes.bytes());
    std::printf("  \"modules_per_thread\": %u,\n", kModulesPerThread);
    std::printf("  \"alloc_thread\": {\"table_calls\": %" PRIu64 ", \"table_bytes\": %" PRIu64
                ", \"node_calls\": %" PRIu64 ", \"node_bytes\": %" PRIu64
                ", \"lookup_node_calls\": %" PRIu64 ", \"released_at_exit\": %" PRIu64 "},\n",
                table_a.calls(), table_a.bytes(), node_alloc.calls(), node_alloc.bytes(),
                node_lookup_a.calls(), released_a);
    std::printf("  \"lookup_thread\": {\"table_calls\": %" PRIu64 ", \"table_bytes\": %" PRIu64
                ", \"node_calls\": %" PRIu64 ", \"node_bytes\": %" PRIu64
                ", \"alloc_node_calls\": %" PRIu64 ", \"released_at_exit\": %" PRIu64 "}\n",
                table_l.calls(), table_l.bytes(), node_lookup.calls(), node_lookup.bytes(),
                node_alloc_l.calls(), released_l);
    std::printf("}\n");
    return 0;
}

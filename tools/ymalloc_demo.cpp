// A simulated platform process: worker threads act as platform components and allocate,
// zero-allocate, share, resize, duplicate and release named blocks for a while, with a progress
// line on standard error (redrawn on a terminal, a line a second otherwise); then the process prints its memory report, releases everything and
// checks that every module it used is back to zero.
//
//   ymalloc_demo [--seconds S] [--threads N] [--json] [--seed N]
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ymalloc.h"
#include "ymalloc_report.h"
#include "yruntime.h"

namespace {

struct Options {
    double seconds = 3.0;
    unsigned threads = 4;
    bool json = false;
    std::uint32_t seed = 1;
};

// The components the workers play, with a few ids each.
const std::uint32_t kComponents[] = {YMALLOC_COMP_CONFIG, YMALLOC_COMP_IPC, YMALLOC_COMP_NETD,
                                     YMALLOC_COMP_LOG, YMALLOC_COMP_STORAGE, YMALLOC_COMP_TIMER};
constexpr unsigned kIdsPerComponent = 4;
constexpr std::uint32_t kAnonBase = YMALLOC_ID_ANON_BIT | 0x00000100u;

// netd names its ids itself; the anonymous ids stay "annonymous".
const char *netd_name(std::uint32_t id)
{
    static const char *const names[] = {"netd.ctl", "netd.rx", "netd.tx", "netd.arp"};
    return names[YMALLOC_ID_OWN(id) % 4];
}

struct Block {
    unsigned char *data;
    std::size_t size;
    std::uint32_t id;
    unsigned char fill;
};

std::atomic<bool> stop;
std::atomic<std::uint64_t> operations;
std::atomic<unsigned> damaged;

bool intact(const Block &b)
{
    for (std::size_t i = 0; i < b.size; ++i)
        if (b.data[i] != static_cast<unsigned char>(b.fill + i))
            return false;
    return true;
}

void fill(Block &b)
{
    for (std::size_t i = 0; i < b.size; ++i)
        b.data[i] = static_cast<unsigned char>(b.fill + i);
}

// One component's thread. Its live blocks stay in pool when it stops; the main thread releases them.
void worker(unsigned index, std::uint32_t seed, std::vector<Block> *pool)
{
    std::mt19937 rng(seed + index);  // 32-bit results
    const std::uint32_t comp = kComponents[index % (sizeof kComponents / sizeof kComponents[0])];
    auto pick_id = [&]() -> std::uint32_t {
        if (index % 3 == 2 && rng() % 4 == 0)
            return kAnonBase + static_cast<std::uint32_t>(rng() % 3);
        return YMALLOC_MAKE_ID(comp, 1 + rng() % kIdsPerComponent);
    };
    std::vector<Block> shared;  // blocks with two references, both held here
    std::uint64_t done = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const unsigned op = rng() % 100;
        const std::size_t size = 1 + rng() % (rng() % 8 == 0 ? 4096 : 256);
        if (pool->size() < 48 && op < 30) {
            Block b{nullptr, size, pick_id(), static_cast<unsigned char>(rng())};
            b.data = static_cast<unsigned char *>(op < 20 ? ymalloc_named(b.id, size)
                                                          : ycalloc_named(b.id, 1, size));
            if (b.data != nullptr) {
                fill(b);
                pool->push_back(b);
            }
        } else if (op < 40 && !pool->empty() && pool->size() < 48) {
            // Duplicate a block, or a name, into a new block.
            const Block &src = (*pool)[rng() % pool->size()];
            Block b{nullptr, src.size, pick_id(), src.fill};
            b.data = static_cast<unsigned char *>(ymemdup_named(b.id, src.data, src.size));
            if (b.data != nullptr)
                pool->push_back(b);
            char *name = ystrdup_named(b.id, "interface eth0 up");
            yfree_named(name);
        } else if (op < 55 && !pool->empty()) {
            // Resize, sometimes into another module's account.
            Block &b = (*pool)[rng() % pool->size()];
            if (!intact(b))
                damaged.fetch_add(1);
            const std::uint32_t id = rng() % 2 ? b.id : pick_id();
            auto *moved = static_cast<unsigned char *>(yrealloc_named(id, b.data, size));
            if (moved != nullptr) {
                b.data = moved;
                b.size = size;
                b.id = ymalloc_verify(moved);  // the same size keeps the block, and its module
                fill(b);
            }
        } else if (op < 65 && !pool->empty() && shared.size() < 16) {
            // A second holder takes a reference; the block lives until both have let go.
            const std::size_t at = rng() % pool->size();
            shared.push_back((*pool)[at]);
            ymem_lock(shared.back().data);
            (*pool)[at] = pool->back();
            pool->pop_back();
        } else if (op < 75 && !shared.empty()) {
            const Block s = shared.back();
            shared.pop_back();
            yfree_named(s.data);
            if (!intact(s) || ymem_refcount(s.data) != 1)
                damaged.fetch_add(1);
            yfree_named(s.data);
        } else if (!pool->empty()) {
            const std::size_t at = rng() % pool->size();
            if (!intact((*pool)[at]) || ymalloc_verify((*pool)[at].data) != (*pool)[at].id)
                damaged.fetch_add(1);
            yfree_named((*pool)[at].data);
            (*pool)[at] = pool->back();
            pool->pop_back();
        }
        if (++done % 256 == 0)
            operations.fetch_add(256, std::memory_order_relaxed);
    }
    for (const Block &s : shared) {
        yfree_named(s.data);
        yfree_named(s.data);
    }
    operations.fetch_add(done % 256, std::memory_order_relaxed);
}

struct Totals {
    std::uint64_t modules = 0, live_blocks = 0, live_bytes = 0;
};

Totals walk()
{
    Totals t;
    std::uint32_t id = 0;
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id)) {
        std::uint64_t allocs = 0, frees = 0, bytes = 0;
        if (ymalloc_get_stats(id, &allocs, &frees, nullptr, &bytes, nullptr) == 0) {
            ++t.modules;
            t.live_blocks += allocs - frees;
            t.live_bytes += bytes;
        }
    }
    return t;
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--seconds" && has_value)
            o.seconds = std::atof(argv[++i]);
        else if (a == "--threads" && has_value)
            o.threads = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--seed" && has_value)
            o.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--json")
            o.json = true;
        else
            return false;
    }
    return o.seconds >= 0 && o.threads >= 1 && o.threads <= 64;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--threads N] [--json] [--seed N]\n", argv[0]);
        return 2;
    }

    ythread_state = 1;  // many threads: the library locks its registry and caches per thread
    ymalloc_init(YMALLOC_MAKE_ID(YMALLOC_COMP_NETD, 0), netd_name);

    std::vector<std::vector<Block>> pools(o.threads);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < o.threads; ++i)
        threads.emplace_back(worker, i, o.seed, &pools[i]);

    // On a terminal the progress line is redrawn in place; to a file or a pipe it is a plain line
    // once a second, so that a log holds no carriage returns.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(o.seconds);
    for (long shown = -1;;) {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const bool last = now >= until;
        if (terminal || last || static_cast<long>(elapsed) > shown) {
            shown = static_cast<long>(elapsed);
            const Totals t = walk();
            std::fprintf(stderr, "%s[ymalloc demo] %4.1fs  %9" PRIu64 " operations  %3" PRIu64
                                 " modules  %5" PRIu64 " live blocks  %8" PRIu64 " live bytes%s",
                         terminal ? "\r" : "", elapsed, operations.load(), t.modules, t.live_blocks, t.live_bytes,
                         terminal ? " " : "\n");
        }
        if (last)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    if (terminal)
        std::fputc('\n', stderr);

    if (const int r = ymalloc_report_write(stdout, o.json ? YMALLOC_REPORT_JSON : YMALLOC_REPORT_TEXT); r != 0) {
        std::fprintf(stderr, "report failed: %d\n", r);
        return 1;
    }

    // Release everything the report showed live, then every module must be back to zero.
    std::size_t released = 0;
    for (std::vector<Block> &pool : pools)
        for (const Block &b : pool) {
            if (!intact(b))
                damaged.fetch_add(1);
            yfree_named(b.data);
            ++released;
        }
    unsigned unbalanced = 0, modules = 0;
    std::uint32_t id = 0;
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id)) {
        std::uint64_t allocs = 0, frees = 0, bytes = 0, req = 0;
        ymalloc_get_stats(id, &allocs, &frees, nullptr, &bytes, &req);
        ++modules;
        if (allocs != frees || bytes != 0 || req != 0) {
            ++unbalanced;
            std::fprintf(stderr, "module 0x%08" PRIx32 " not released: %" PRIu64 " allocations, %" PRIu64
                                 " releases, %" PRIu64 " bytes\n", id, allocs, frees, bytes);
        }
    }
    if (damaged.load() != 0)
        std::fprintf(stderr, "%u blocks lost their data\n", damaged.load());
    const bool ok = unbalanced == 0 && damaged.load() == 0;
    std::fprintf(o.json ? stderr : stdout,
                 "\nafter the report the demo released its %zu live blocks: %u modules, %s\n", released, modules,
                 ok ? "every one balanced (allocations equal releases, no live bytes)" : "NOT BALANCED");
    return ok ? 0 : 1;
}

// Time of the named allocation pair, set against the allocators it competes with or sits on, all
// measured in this one run: the system allocator's malloc + free, the tracking allocator's own pair
// (as the library calls it, for the same total), and talloc's named allocation. bench/report.py
// turns the JSON output into ratios.
//
// Times are CPU time per operation of one thread (for threaded cases, the average over the threads),
// so a case that scales perfectly keeps its time as threads are added. Cases that must start from a
// thread that has met no module run the work on a fresh thread and report that thread's CPU time
// as manual time; their `ops_per_iter` counter says how many operations one iteration holds.
//
// The process runs in threaded mode (ythread_state = 1) except in the cases named mode:0, which
// run on one thread only.
#include <benchmark/benchmark.h>
#include <talloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "russet.h"
#include "tracking.h"
#include "ymalloc.h"
#include "yruntime.h"


namespace {

// Module ids of the cases. Their own ids differ in the low 10 bits, so the records of different
// cases never share a bucket.
std::uint32_t distinct_id(int thread) { return YMALLOC_MAKE_ID(3, 0x10 + thread); }
constexpr std::uint32_t kSharedId = YMALLOC_MAKE_ID(4, 0x20);
constexpr std::uint32_t kSharingId = YMALLOC_MAKE_ID(1, 0x30);
constexpr std::uint32_t kReallocId = YMALLOC_MAKE_ID(1, 0x31);

constexpr int kMaxThreads = 8;
constexpr std::size_t kFirstTouchModules = 10000;
constexpr std::size_t kCachedPairs = 100000;

void set_mode(int mode) { std::atomic_ref<int>(ythread_state).store(mode, std::memory_order_seq_cst); }

// Switches the process out of threaded mode for one single-threaded case.
struct ModeScope {
    explicit ModeScope(int mode) { set_mode(mode); }
    ~ModeScope() { set_mode(1); }
};

double thread_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keeps the processor busy for a few milliseconds, so that a thread just started is timed at full
// speed rather than while its processor wakes up.
void spin_up()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    volatile std::uint64_t sink = 0;
    while (std::chrono::steady_clock::now() < end)
        for (int i = 0; i < 1000; ++i)
            sink = sink + 1;
}

// Runs setup and then body on a thread of its own, which has met no module yet and whose table is
// released when it ends; returns the CPU time of body alone.
template <class Setup, class Body>
double time_on_fresh_thread(Setup setup, Body body)
{
    double seconds = 0;
    std::thread worker([&] {
        setup();
        spin_up();
        const double start = thread_cpu_seconds();
        body();
        seconds = thread_cpu_seconds() - start;
    });
    worker.join();
    return seconds;
}

// Each iteration on a fresh thread; the iteration's time is the CPU time of body alone.
template <class Setup, class Body>
void run_on_fresh_thread(benchmark::State &state, Setup setup, Body body, double ops_per_iter)
{
    for (auto _ : state)
        state.SetIterationTime(time_on_fresh_thread(setup, body));
    state.counters["ops_per_iter"] = ops_per_iter;
}

std::uint32_t bucket_of(std::uint32_t id) { return (id * 1103515245u) & (YMALLOC_TABLE_BUCKETS - 1); }

// Length of one bucket's chain in the exported module table. Only read while no record is being
// created (every worker has been joined).
std::size_t table_chain(std::uint32_t bucket)
{
    std::size_t n = 0;
    for (const mstats *m = table[bucket]; m != nullptr; m = m->next)
        ++n;
    return n;
}

const mstats *table_record(std::uint32_t id)
{
    for (const mstats *m = table[bucket_of(id)]; m != nullptr; m = m->next)
        if (m->id == id)
            return m;
    return nullptr;
}

// How many cache lines m's counters span: two lines mean two contended lines when m is shared.
double record_lines(const mstats *m)
{
    const auto first = reinterpret_cast<std::uintptr_t>(&m->alloc_cnt) / 64;
    const auto last = (reinterpret_cast<std::uintptr_t>(&m->cur_req_size + 1) - 1) / 64;
    return static_cast<double>(last - first + 1);
}

// Whether the head of the block at p shares a cache line with m's id or counters.
bool shares_line(const void *p, const mstats *m)
{
    const auto head_first = (reinterpret_cast<std::uintptr_t>(p) - YMALLOC_HEAD_SIZE) / 64;
    const auto head_last = (reinterpret_cast<std::uintptr_t>(p) - 1) / 64;
    const auto first = reinterpret_cast<std::uintptr_t>(&m->id) / 64;
    const auto last = (reinterpret_cast<std::uintptr_t>(&m->cur_req_size + 1) - 1) / 64;
    return head_first <= last && first <= head_last;
}

// Whether the block this thread gets for its next pair of id shares a cache line with a record
// other threads write: another thread's module (of the first threads distinct ids), or id's own
// when every thread charges it. False sharing, decided by where the system allocator put the
// record and the block, not by the library. The records exist already, so the module table is not
// being written.
bool block_shares_record_line(std::uint32_t id, std::size_t size, int threads, bool id_shared)
{
    void *p = ymalloc_named(id, size);
    yfree_named(p);  // the next pair of this thread gets the same block back
    if (id_shared && threads > 1 && shares_line(p, table_record(id)))
        return true;
    for (int t = 0; t < threads; ++t) {
        const mstats *m = table_record(distinct_id(t));
        if (m != nullptr && m->id != id && shares_line(p, m))
            return true;
    }
    return false;
}

// ---- Baselines ---------------------------------------------------------------------------------

void BM_system_pair(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// The tracking allocator's pair as the library makes it: the block's tag, both type descriptors
// and the total the library asks for (size plus the head).
void BM_russet_pair(benchmark::State &state)
{
    const auto total = static_cast<std::size_t>(state.range(0)) + YMALLOC_HEAD_SIZE;
    for (auto _ : state) {
        void *p = __russet_malloc(ym::TAG_BLOCK, &__RS_tinfot_ptr_BYTE, __RS_tinfon_BYTE,
                                  &__RS_tinfot_ptr_ymalloc, __RS_tinfon_ymalloc, total);
        benchmark::DoNotOptimize(p);
        __russet_free(p);
    }
}

void BM_talloc_pair(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void *p = talloc_named_const(nullptr, size, "bench");
        benchmark::DoNotOptimize(p);
        talloc_free(p);
    }
}

void BM_system_realloc_growth(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = std::malloc(16);
        benchmark::DoNotOptimize(p);
        p = std::realloc(p, 64);
        benchmark::DoNotOptimize(p);
        p = std::realloc(p, 256);
        benchmark::DoNotOptimize(p);
        p = std::realloc(p, 4096);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// Six sequentially consistent 64-bit read-modify-writes: the counter updates of one pair, with
// nothing else.
struct alignas(64) CounterLine {
    std::atomic<std::uint64_t> alloc_cnt, free_cnt, fail_cnt, cur_size, cur_req_size;
};

void six_updates(CounterLine &c)
{
    c.alloc_cnt.fetch_add(1, std::memory_order_seq_cst);
    c.cur_size.fetch_add(76, std::memory_order_seq_cst);
    c.cur_req_size.fetch_add(64, std::memory_order_seq_cst);
    c.free_cnt.fetch_add(1, std::memory_order_seq_cst);
    c.cur_size.fetch_sub(76, std::memory_order_seq_cst);
    c.cur_req_size.fetch_sub(64, std::memory_order_seq_cst);
}

// The six updates on one line shared by every thread: the floor of a shared module's pair.
CounterLine g_counter_line;

void BM_atomic_floor(benchmark::State &state)
{
    for (auto _ : state)
        six_updates(g_counter_line);
}

// The same six updates on a line of the thread's own: their uncontended cost, at any number of
// threads (what the hardware alone does to them as threads are added).
void BM_atomic_private(benchmark::State &state)
{
    CounterLine c{};
    for (auto _ : state)
        six_updates(c);
    benchmark::DoNotOptimize(c.alloc_cnt.load());
}

// Where a floor pair keeps its record's id and counters.
struct RecordView {
    const std::uint32_t *id;  // read before each half, as each lookup reads it; null: not read
    std::atomic<std::uint64_t> *alloc_cnt, *free_cnt, *cur_size, *cur_req_size;
};

RecordView view_of(CounterLine &c)
{
    return {nullptr, &c.alloc_cnt, &c.free_cnt, &c.cur_size, &c.cur_req_size};
}

// One pair of the design floor: the tracking allocator's pair for the same total as a named pair,
// the head written, the six counter updates and the reference count's check and decrement, with no
// lookup. What any pair of this design executes. With tracked false, the system allocator's pair
// stands in for the tracking allocator's: the floor of the design on a tracking allocator that
// costs nothing.
template <bool tracked = true>
inline void floor_pair(const RecordView &r, std::size_t size)
{
    const std::size_t total = size + YMALLOC_HEAD_SIZE;
    if (r.id != nullptr)
        benchmark::DoNotOptimize(std::atomic_ref<const std::uint32_t>(*r.id).load(std::memory_order_relaxed));
    void *block = tracked ? __russet_malloc(ym::TAG_BLOCK, &__RS_tinfot_ptr_BYTE, __RS_tinfon_BYTE,
                                            &__RS_tinfot_ptr_ymalloc, __RS_tinfon_ymalloc, total)
                          : std::malloc(total);
    auto *h = static_cast<std::uint32_t *>(block);
    h[0] = 1;
    h[1] = 1;
    h[2] = static_cast<std::uint32_t>(total);
    r.alloc_cnt->fetch_add(1, std::memory_order_seq_cst);
    r.cur_size->fetch_add(total, std::memory_order_seq_cst);
    r.cur_req_size->fetch_add(size, std::memory_order_seq_cst);
    benchmark::DoNotOptimize(h);
    if (r.id != nullptr)
        benchmark::DoNotOptimize(std::atomic_ref<const std::uint32_t>(*r.id).load(std::memory_order_relaxed));
    std::atomic_ref<std::uint32_t> refcount(h[1]);
    if (refcount.load(std::memory_order_seq_cst) == 0 || refcount.fetch_sub(1, std::memory_order_seq_cst) != 1)
        std::abort();
    r.free_cnt->fetch_add(1, std::memory_order_seq_cst);
    r.cur_size->fetch_sub(total, std::memory_order_seq_cst);
    r.cur_req_size->fetch_sub(size, std::memory_order_seq_cst);
    if (tracked)
        __russet_free(h);
    else
        std::free(h);
}

void BM_design_floor(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    auto local = std::make_unique<CounterLine>();
    const RecordView r = view_of(*local);
    for (auto _ : state)
        floor_pair(r, size);
}

// A record shared by every thread, laid out as one: id at offset 8, the counters in the 40 bytes
// from offset 16. With lines:1 they sit in one cache line; with lines:2 they cross a line
// boundary, as the counters of a record the system allocator placed so do.
struct alignas(64) SharedRecordLines {
    unsigned char bytes[128];
};
SharedRecordLines g_shared_record;

RecordView shared_record_view(int lines)
{
    unsigned char *base = g_shared_record.bytes + (lines == 1 ? 0 : 40);
    auto counter = [&](int i) { return reinterpret_cast<std::atomic<std::uint64_t> *>(base + 16 + 8 * i); };
    return {reinterpret_cast<const std::uint32_t *>(base + 8), counter(0), counter(1), counter(3), counter(4)};
}

// The memory traffic of a pair charging a module shared by every thread, without any lookup code:
// the floor pair on the shared record, its id read before each half. args lines.
void BM_design_floor_shared(benchmark::State &state)
{
    const RecordView r = shared_record_view(static_cast<int>(state.range(0)));
    for (auto _ : state)
        floor_pair(r, 64);
}

// ---- Named pairs -------------------------------------------------------------------------------

// One pair per iteration, each thread charging its own module: args mode, size.
void BM_ymalloc_pair(benchmark::State &state)
{
    const int mode = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::uint32_t id = distinct_id(state.thread_index());
    if (mode != 1 && state.threads() != 1) {
        state.SkipWithError("outside threaded mode the process runs one thread");
        return;
    }
    // The record (and in threaded mode the thread's table entry) exists before the clock starts.
    std::unique_ptr<ModeScope> scope;
    if (mode != 1)
        scope = std::make_unique<ModeScope>(mode);
    yfree_named(ymalloc_named(id, size));
    const bool shares = block_shares_record_line(id, size, state.threads(), false);
    for (auto _ : state) {
        void *p = ymalloc_named(id, size);
        benchmark::DoNotOptimize(p);
        yfree_named(p);
    }
    state.counters["false_sharing"] = shares ? 1 : 0;  // summed: threads whose block shares a line
}

// Every thread charges the same module: its six counter updates contend on one record.
void BM_ymalloc_shared(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    yfree_named(ymalloc_named(kSharedId, size));
    const bool shares = block_shares_record_line(kSharedId, size, state.threads(), true);
    for (auto _ : state) {
        void *p = ymalloc_named(kSharedId, size);
        benchmark::DoNotOptimize(p);
        yfree_named(p);
    }
    state.counters["false_sharing"] = shares ? 1 : 0;
    if (state.thread_index() == 0)
        state.counters["record_lines"] = record_lines(table_record(kSharedId));
}

// Allocation, one more reference, and the two releases: the second gives the block back.
void BM_ymalloc_sharing(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    yfree_named(ymalloc_named(kSharingId, size));
    for (auto _ : state) {
        void *p = ymalloc_named(kSharingId, size);
        benchmark::DoNotOptimize(ymem_lock(p));
        yfree_named(p);
        yfree_named(p);
    }
}

// A block grown from 16 to 64, 256 and 4096 bytes, then released.
void BM_ymalloc_realloc_growth(benchmark::State &state)
{
    yfree_named(ymalloc_named(kReallocId, 16));
    for (auto _ : state) {
        void *p = ymalloc_named(kReallocId, 16);
        benchmark::DoNotOptimize(p);
        p = yrealloc_named(kReallocId, p, 64);
        benchmark::DoNotOptimize(p);
        p = yrealloc_named(kReallocId, p, 256);
        benchmark::DoNotOptimize(p);
        p = yrealloc_named(kReallocId, p, 4096);
        benchmark::DoNotOptimize(p);
        yfree_named(p);
    }
}

// First touch: each iteration charges 10,000 modules that have never been used, one pair each, on
// a fresh thread. Records are never freed, so every iteration takes a fresh range of ids (its own
// component index above the named ones); the module table grows by 10,000 records per iteration.
std::atomic<std::uint32_t> g_first_touch_batch{0};

void BM_ymalloc_first_touch(benchmark::State &state)
{
    const int mode = static_cast<int>(state.range(0));
    ModeScope scope(mode);
    std::size_t modules_before = 0;
    for (std::uint32_t b = 0; b < YMALLOC_TABLE_BUCKETS; ++b)
        modules_before += table_chain(b);
    run_on_fresh_thread(
        state, [] {},
        [] {
            const std::uint32_t comp = 0x400 + g_first_touch_batch.fetch_add(1);
            if (comp > YMALLOC_ID_COMP_MASK)
                std::abort();
            for (std::uint32_t own = 0; own < kFirstTouchModules; ++own)
                yfree_named(ymalloc_named(YMALLOC_MAKE_ID(comp, own), 64));
        },
        kFirstTouchModules);
    state.counters["modules_before"] = static_cast<double>(modules_before);
}

// The modules a thread knows for the cached cases. Spread: own ids evenly spaced over the 20 own
// bits with an odd step, in one component. Realistic: 120 components with small own ids, the i-th
// module being component 1 + i % 120 with own id i / 120 (the first 1,920 are components 1 to 120
// with own ids 0 to 15 each).
std::vector<std::uint32_t> cached_ids(int pattern, std::size_t count)
{
    std::vector<std::uint32_t> ids(count);
    std::uint32_t step = static_cast<std::uint32_t>(YMALLOC_ID_OWN_MASK / count);
    if (step % 2 == 0)
        step -= 1;
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::uint32_t>(i);
        ids[i] = pattern == 0 ? YMALLOC_MAKE_ID(5, n * step) : YMALLOC_MAKE_ID(1 + n % 120, n / 120);
    }
    return ids;
}

// Cached allocation: a fresh thread meets count modules (one pair each), then allocates and
// releases round-robin over them; every lookup hits its table. args pattern, modules.
void BM_ymalloc_cached(benchmark::State &state)
{
    const int pattern = static_cast<int>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint32_t> ids = cached_ids(pattern, count);
    run_on_fresh_thread(
        state,
        [&] {
            for (const std::uint32_t id : ids)
                yfree_named(ymalloc_named(id, 64));
        },
        [&] {
            std::size_t k = 0;
            for (std::size_t i = 0; i < kCachedPairs; ++i) {
                void *p = ymalloc_named(ids[k], 64);
                benchmark::DoNotOptimize(p);
                yfree_named(p);
                if (++k == count)
                    k = 0;
            }
        },
        kCachedPairs);

    // The thread's table holds exactly these ids; the module table holds every record.
    std::vector<std::size_t> local(YMALLOC_TABLE_BUCKETS, 0);
    std::size_t local_max = 0, table_max = 0, table_all_max = 0;
    for (const std::uint32_t id : ids) {
        local_max = std::max(local_max, ++local[bucket_of(id)]);
        table_max = std::max(table_max, table_chain(bucket_of(id)));
    }
    for (std::uint32_t b = 0; b < YMALLOC_TABLE_BUCKETS; ++b)
        table_all_max = std::max(table_all_max, table_chain(b));
    state.counters["local_chain"] = static_cast<double>(local_max);
    state.counters["table_chain"] = static_cast<double>(table_max);
    state.counters["table_chain_all"] = static_cast<double>(table_all_max);
}

// ---- Paired cases ------------------------------------------------------------------------------
//
// A case and its baseline in alternating chunks on the same thread, each chunk timed on the
// thread's CPU clock: drift of the machine's speed hits both alike, so their ratio holds steadier
// than a ratio of two separate runs. Counters: case_ns and base_ns per pair, and ratio (averaged
// over the threads). Every thread charges its own module, so chunks of different threads never
// contend. args case, base (the enumerations below), 64-byte pairs.

enum PairKind {
    kYmallocThreaded,
    kYmallocUnthreaded,
    kDesignFloor,
    kRussetPair,
    kSystemPair,
    kTallocPair,
    kBareFloor,  // the design floor on the system allocator
    kSystemTotalPair,  // malloc + free of a named pair's total (64 + 12 bytes)
};

constexpr std::size_t kPairedSize = 64;

void pairs_of(std::uint32_t id, int n)
{
    for (int i = 0; i < n; ++i) {
        void *p = ymalloc_named(id, kPairedSize);
        benchmark::DoNotOptimize(p);
        yfree_named(p);
    }
}

// The paired counters: case_ns and base_ns per pair, and ratio, each averaged over the threads.
void report_paired(benchmark::State &state, double case_seconds, double base_seconds, double pairs)
{
    using benchmark::Counter;
    state.counters["case_ns"] = Counter(case_seconds * 1e9 / pairs, Counter::kAvgThreads);
    state.counters["base_ns"] = Counter(base_seconds * 1e9 / pairs, Counter::kAvgThreads);
    state.counters["ratio"] = Counter(base_seconds > 0 ? case_seconds / base_seconds : 0, Counter::kAvgThreads);
}
constexpr int kPairedChunk = 16384;

struct PairRunner {
    PairKind kind;
    std::uint32_t id;
    CounterLine counters{};

    void run(int n)
    {
        constexpr std::size_t total = kPairedSize + YMALLOC_HEAD_SIZE;
        switch (kind) {
        case kYmallocThreaded:
        case kYmallocUnthreaded:
            pairs_of(id, n);
            break;
        case kDesignFloor:
            for (int i = 0; i < n; ++i)
                floor_pair(view_of(counters), kPairedSize);
            break;
        case kBareFloor:
            for (int i = 0; i < n; ++i)
                floor_pair<false>(view_of(counters), kPairedSize);
            break;
        case kRussetPair:
            for (int i = 0; i < n; ++i) {
                void *p = __russet_malloc(ym::TAG_BLOCK, &__RS_tinfot_ptr_BYTE, __RS_tinfon_BYTE,
                                          &__RS_tinfot_ptr_ymalloc, __RS_tinfon_ymalloc, total);
                benchmark::DoNotOptimize(p);
                __russet_free(p);
            }
            break;
        case kSystemPair:
        case kSystemTotalPair:
            for (int i = 0; i < n; ++i) {
                void *p = std::malloc(kind == kSystemPair ? kPairedSize : total);
                benchmark::DoNotOptimize(p);
                std::free(p);
            }
            break;
        case kTallocPair:
            for (int i = 0; i < n; ++i) {
                void *p = talloc_named_const(nullptr, kPairedSize, "bench");
                benchmark::DoNotOptimize(p);
                talloc_free(p);
            }
            break;
        }
    }
};

void BM_paired(benchmark::State &state)
{
    const auto case_kind = static_cast<PairKind>(state.range(0));
    const auto base_kind = static_cast<PairKind>(state.range(1));
    std::unique_ptr<ModeScope> scope;
    if (case_kind == kYmallocUnthreaded) {
        if (state.threads() != 1) {
            state.SkipWithError("outside threaded mode the process runs one thread");
            return;
        }
        scope = std::make_unique<ModeScope>(0);
    }
    PairRunner c{case_kind, distinct_id(state.thread_index())}, b{base_kind, 0};
    c.run(1);
    b.run(1);
    const bool named = case_kind == kYmallocThreaded || case_kind == kYmallocUnthreaded;
    const bool shares = named && block_shares_record_line(c.id, kPairedSize, state.threads(), false);
    double case_seconds = 0, base_seconds = 0;
    bool case_first = true;
    for (auto _ : state) {
        // The order alternates, so that neither side always finds the other's leftovers.
        const double t0 = thread_cpu_seconds();
        (case_first ? c : b).run(kPairedChunk);
        const double t1 = thread_cpu_seconds();
        (case_first ? b : c).run(kPairedChunk);
        const double t2 = thread_cpu_seconds();
        case_seconds += case_first ? t1 - t0 : t2 - t1;
        base_seconds += case_first ? t2 - t1 : t1 - t0;
        case_first = !case_first;
    }
    report_paired(state, case_seconds, base_seconds, static_cast<double>(state.iterations()) * kPairedChunk);
    state.counters["false_sharing"] = shares ? 1 : 0;
}

// ---- Paired cases across threads -----------------------------------------------------------------
//
// A case and its baseline that cannot share a thread (they differ in what the thread has met, or in
// how many threads run), alternated iteration by iteration on fresh threads; each side is timed on
// the CPU clocks of its own threads over the pairs alone. Counters as for BM_paired.

constexpr int kFreshPairs = 200000;

// One side's seconds from each call of case_side and base_side, alternating which runs first,
// once per iteration; reports the paired counters over kFreshPairs pairs a side.
template <class CaseSide, class BaseSide>
void alternate_sides(benchmark::State &state, CaseSide case_side, BaseSide base_side)
{
    double case_seconds = 0, base_seconds = 0;
    bool case_first = true;
    for (auto _ : state) {
        if (case_first) {
            case_seconds += case_side();
            base_seconds += base_side();
        } else {
            base_seconds += base_side();
            case_seconds += case_side();
        }
        case_first = !case_first;
    }
    report_paired(state, case_seconds, base_seconds, static_cast<double>(state.iterations()) * kFreshPairs);
}

// The module ids of a process built of many components: 120 components with own ids 0 to 15, met
// component by component for each own id, so that in each bucket (the own id alone decides it) the
// first id met lies at the tail of the chain, in the thread's table as in the module table.
std::vector<std::uint32_t> platform_ids()
{
    std::vector<std::uint32_t> ids;
    for (std::uint32_t own = 0; own < 16; ++own)
        for (std::uint32_t comp = 1; comp <= 120; ++comp)
            ids.push_back(YMALLOC_MAKE_ID(comp, own));
    return ids;
}
const std::uint32_t kPlatformHotId = YMALLOC_MAKE_ID(1, 0);
// Alone in its bucket: no other case uses these low bits.
constexpr std::uint32_t kLoneId = YMALLOC_MAKE_ID(2, 0x3f5);

// Pairs on the hot id of a thread that has met all 1,920 platform ids (the hot id at the tail of its
// chain) against pairs of a thread that has met one module. mode:1 in threaded mode, each side on a
// fresh thread; mode:0 outside it, both sides on the benchmark's thread, where the hot id's record
// lies at the tail of a 120-record chain of the module table.
void BM_paired_realistic(benchmark::State &state)
{
    const int mode = static_cast<int>(state.range(0));
    const std::vector<std::uint32_t> ids = platform_ids();
    std::unique_ptr<ModeScope> scope;
    if (mode != 1)
        scope = std::make_unique<ModeScope>(mode);
    for (const std::uint32_t id : ids)
        yfree_named(ymalloc_named(id, kPairedSize));
    yfree_named(ymalloc_named(kLoneId, kPairedSize));

    auto side = [&](bool many) {
        const std::uint32_t hot = many ? kPlatformHotId : kLoneId;
        auto pairs = [hot] { pairs_of(hot, kFreshPairs); };
        if (mode != 1) {
            const double t0 = thread_cpu_seconds();
            pairs();
            return thread_cpu_seconds() - t0;
        }
        return time_on_fresh_thread(
            [&] {
                if (many)
                    for (const std::uint32_t id : ids)
                        yfree_named(ymalloc_named(id, kPairedSize));
                else
                    yfree_named(ymalloc_named(kLoneId, kPairedSize));
            },
            pairs);
    };
    alternate_sides(state, [&] { return side(true); }, [&] { return side(false); });
    const mstats *tail = table[bucket_of(kPlatformHotId)];
    while (tail != nullptr && tail->next != nullptr)
        tail = tail->next;
    state.counters["table_chain"] = static_cast<double>(table_chain(bucket_of(kPlatformHotId)));
    state.counters["hot_at_tail"] = tail != nullptr && tail->id == kPlatformHotId ? 1 : 0;
}

// Fresh generations of threads, each thread charging a module an earlier generation used (its
// record exists; the thread meets it once, through the lock), against a generation of one thread:
// CPU time per pair and thread. args threads of the generation.
void BM_paired_generations(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    auto generation = [&](int n) {
        std::vector<double> seconds(static_cast<std::size_t>(n), 0.0);
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < n; ++t)
            workers.emplace_back([&, t] {
                const std::uint32_t id = distinct_id(t);
                yfree_named(ymalloc_named(id, kPairedSize));
                spin_up();
                // Every thread of the generation pairs at the same time.
                ready.fetch_add(1);
                while (ready.load() < n)
                    ;
                const double t0 = thread_cpu_seconds();
                pairs_of(id, kFreshPairs);
                seconds[static_cast<std::size_t>(t)] = thread_cpu_seconds() - t0;
            });
        for (std::thread &w : workers)
            w.join();
        double sum = 0;
        for (const double s : seconds)
            sum += s;
        return sum / n;  // per thread
    };
    alternate_sides(state, [&] { return generation(threads); }, [&] { return generation(1); });
}

// Every thread charges the one shared module, against the six contended updates on one line shared
// by every thread, in alternating chunks that all threads start together (so that each chunk meets
// the contention of its own kind only). args threads (Google Benchmark's).
constexpr int kSharedChunk = 2048;
std::unique_ptr<std::barrier<>> g_shared_barrier;  // remade by each run, before its threads start

void BM_paired_shared(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        yfree_named(ymalloc_named(kSharedId, kPairedSize));
        g_shared_barrier = std::make_unique<std::barrier<>>(state.threads());
    }
    double case_seconds = 0, base_seconds = 0;
    bool case_first = true;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            const bool named = (half == 0) == case_first;
            g_shared_barrier->arrive_and_wait();
            const double t0 = thread_cpu_seconds();
            if (named)
                pairs_of(kSharedId, kSharedChunk);
            else
                for (int i = 0; i < kSharedChunk; ++i)
                    six_updates(g_counter_line);
            (named ? case_seconds : base_seconds) += thread_cpu_seconds() - t0;
        }
        case_first = !case_first;
    }
    report_paired(state, case_seconds, base_seconds, static_cast<double>(state.iterations()) * kSharedChunk);
    if (state.thread_index() == 0)
        state.counters["record_lines"] = record_lines(table_record(kSharedId));
}

const std::vector<std::int64_t> kSizes = {16, 64, 256, 4096};

void single_sizes(benchmark::internal::Benchmark *b)
{
    b->ArgName("size");
    for (const auto s : kSizes)
        b->Arg(s);
}

void size64_threads(benchmark::internal::Benchmark *b)
{
    b->ArgName("size")->Arg(64)->ThreadRange(1, kMaxThreads);
}

}  // namespace

BENCHMARK(BM_system_pair)->Apply(single_sizes);
BENCHMARK(BM_system_pair)->ArgName("size")->Arg(64)->ThreadRange(2, kMaxThreads);
BENCHMARK(BM_russet_pair)->Apply(single_sizes);
BENCHMARK(BM_russet_pair)->ArgName("size")->Arg(64)->ThreadRange(2, kMaxThreads);
BENCHMARK(BM_talloc_pair)->Apply(single_sizes);
BENCHMARK(BM_system_realloc_growth);
BENCHMARK(BM_atomic_floor)->ThreadRange(1, kMaxThreads);
BENCHMARK(BM_atomic_private)->ThreadRange(1, kMaxThreads);
BENCHMARK(BM_design_floor)->Apply(single_sizes);
BENCHMARK(BM_design_floor_shared)->ArgName("lines")->Arg(1)->Arg(2)->ThreadRange(1, kMaxThreads);

BENCHMARK(BM_ymalloc_pair)->ArgNames({"mode", "size"})->ArgsProduct({{0, 1}, kSizes});
BENCHMARK(BM_ymalloc_pair)->ArgNames({"mode", "size"})->Args({1, 64})->ThreadRange(2, kMaxThreads);
BENCHMARK(BM_ymalloc_shared)->Apply(size64_threads);
BENCHMARK(BM_ymalloc_sharing)->ArgName("size")->Arg(64);
BENCHMARK(BM_ymalloc_realloc_growth);
BENCHMARK(BM_paired)
    ->ArgNames({"case", "base"})
    ->Args({kYmallocThreaded, kSystemPair})
    ->Args({kYmallocThreaded, kRussetPair})
    ->Args({kRussetPair, kSystemPair})
    ->Args({kDesignFloor, kSystemPair})
    ->ThreadRange(1, kMaxThreads);
BENCHMARK(BM_paired)
    ->ArgNames({"case", "base"})
    ->Args({kYmallocThreaded, kTallocPair})
    ->Args({kYmallocUnthreaded, kSystemPair})
    ->Args({kYmallocUnthreaded, kTallocPair})
    ->Args({kDesignFloor, kTallocPair})
    ->Args({kYmallocThreaded, kDesignFloor})
    ->Args({kBareFloor, kSystemPair})
    ->Args({kBareFloor, kTallocPair})
    ->Args({kYmallocThreaded, kBareFloor})
    ->Args({kYmallocUnthreaded, kBareFloor})
    ->Args({kRussetPair, kSystemTotalPair});
BENCHMARK(BM_paired_realistic)->ArgName("mode")->Arg(1)->Arg(0)->Iterations(8);
BENCHMARK(BM_paired_shared)->ThreadRange(2, kMaxThreads);
BENCHMARK(BM_paired_generations)->ArgName("threads")->Arg(2)->Arg(4)->Arg(8)->Iterations(8);
BENCHMARK(BM_ymalloc_first_touch)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_ymalloc_cached)
    ->ArgNames({"pattern", "modules"})
    ->ArgsProduct({{0, 1}, {1, 100, 10000}})
    ->UseManualTime();

int main(int argc, char **argv)
{
    set_mode(1);
    // The records of the fixed cases exist before any case runs, so no case creates one while
    // another thread reads the module table, and they lie side by side from the start.
    for (int t = 0; t < kMaxThreads; ++t)
        yfree_named(ymalloc_named(distinct_id(t), 64));
    for (const std::uint32_t id : {kSharedId, kSharingId, kReallocId})
        yfree_named(ymalloc_named(id, 64));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

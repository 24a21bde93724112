// Concurrent stress of the named allocator in threaded mode.
//
// Worker threads run seeded random sequences of every mutating entry point over a few hundred
// modules and share blocks between themselves by reference; one more thread walks the module index
// and reads counters and names while they run. Each worker keeps a model of what it did, per module,
// and a record of every block it holds. After the join every module's counters must equal the sum
// of the models exactly, every live block's data must be intact, and every walk must have been
// strictly ascending with a record behind each id.
//
//     ymalloc_stress [--seed N] [--threads N] [--ops N] [--seconds N] [--modules N] [--max-live N]
//                    [--long]
//
// --ops is per worker; --seconds stops every worker once that much time has passed, whichever comes
// first (--seconds alone lifts the default count). --long is 8 workers for 180 seconds.
//
// The seed is printed first. With one worker the same seed replays the run exactly; with several,
// each worker's choices still follow the seed, but the interleaving, and so what a worker finds to
// adopt from the others, is the machine's.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "avltree_testing.h"
#include "russet_testing.h"
#include "tags.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

// Runs random allocator operations on several threads and keeps separate books to compare the
// library with. main fills g_ids and g_index through make_modules before any thread starts, and
// they stay unchanged afterwards, so the threads read them without a lock. Each Worker::run then
// charges its own Model and passes references through g_exchange, while Walker::run reads the
// index. Once all have joined, check_final sums the models, compares them with the library's
// counters and releases what is left. Differences go through mismatch, which counts them without
// stopping the run, and a nonzero count makes main return 1.
constexpr std::size_t kHead = YMALLOC_HEAD_SIZE;

// The component whose ids get a name callback: even own parts are named, odd ones are not.
constexpr std::uint32_t kNamedComp = YMALLOC_COMP_DB;
// Walker::run also looks this name up, so the callback's names are tested in both directions, id
// to name and name to id.
constexpr char kNamedEven[] = "db-even";

// Zero is a usable seed, so seed_given, not the value of seed, decides whether main draws a random
// one.
struct Options {
    std::uint64_t seed = 0;
    bool seed_given = false;
    unsigned threads = 4;
    std::uint64_t ops = 20000;  // per worker
    std::uint64_t seconds = 0;  // 0: no time limit
    unsigned modules = 300;
    unsigned max_live = 96;     // references one worker holds at most
};

// splitmix64: small, fast, and the same sequence on every platform.
struct Rng {
    std::uint64_t s;
    // Steps the state by a constant and scrambles a copy of it. Unsigned wraparound is part of the
    // method, and a zero state works as well as another.
    std::uint64_t next()
    {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must not be zero, since the remainder would divide by it, so callers
    // that index a list first make sure it is not empty.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool percent(unsigned p) { return below(100) < p; }
};

// --- reporting --------------------------------------------------------------------------------

std::atomic<std::uint64_t> g_mismatches{0};
std::mutex g_report_lock;

// The attribute has the compiler check each call's arguments against its format: parameter 1 is
// the format and the variable arguments start at 2.
void mismatch(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void mismatch(const char *fmt, ...)
{
    // fetch_add returns the old value, so every report gets a number of its own. Reports 1 to 40
    // are printed, and just one caller can hold number 40 and add the closing notice.
    const std::uint64_t n = g_mismatches.fetch_add(1) + 1;
    if (n > 40)
        return;
    // A report is written by several stdio calls; the lock keeps two threads' reports from mixing
    // within a line.
    std::lock_guard<std::mutex> hold(g_report_lock);
    std::fputs("stress: MISMATCH: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    if (n == 40)
        std::fputs("stress: further mismatches are counted, not shown\n", stderr);
}

// --- modules ----------------------------------------------------------------------------------

std::vector<std::uint32_t> g_ids;                    // every module the run may charge
std::unordered_map<std::uint32_t, unsigned> g_index;  // id -> position in g_ids

// expected_name calls this same function, so the library and the expectation cannot drift apart.
// Own part 6 gives "db-even", own part 7 gives null.
const char *named_comp_cb(std::uint32_t id) { return YMALLOC_ID_OWN(id) % 2 == 0 ? kNamedEven : nullptr; }

// The name the library must give id, given the one callback the run registers.
const char *expected_name(std::uint32_t id)
{
    // Tested before the component, so an anonymous id gets this name whatever its other bits are.
    // The spelling is compared byte for byte with the library's answer, so it has to stay as it
    // is.
    if (YMALLOC_ID_IS_ANON(id))
        return "annonymous";
    const std::uint32_t comp = YMALLOC_ID_COMP(id);
    // Must come before the table is indexed below, because make_modules deliberately creates
    // component indexes past its end.
    if (comp > YMALLOC_COMP_MAX_VALID)
        return nullptr;
    if (comp == kNamedComp)
        return named_comp_cb(id);
    return ymalloc_comp_id_table[comp].name;
}

bool same_name(const char *a, const char *b)
{
    // Two nulls count as equal and a null differs from any string; strcmp is reached only with two
    // real strings.
    return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0;
}

// A few hundred distinct nonzero ids: anonymous ones, several of component 1, the named component
// (so that some names are null), component indexes beyond the table, the extremes, and the rest
// spread over the components.
void make_modules(std::uint64_t seed, unsigned count)
{
    // The xor gives the module list its own random stream, separate from the workers' and the
    // walker's, yet fixed by the seed.
    Rng rng{seed ^ 0x6d6f64756c6573ull};
    // At most five fixed ids. main accepts no fewer than 8 modules, so the loop below has at least
    // three to add.
    std::set<std::uint32_t> ids = {1u, 0xffffffffu, 0x80000000u, 0x7fffffffu,
                                   YMALLOC_MAKE_ID(YMALLOC_COMP_PROCESS, 0)};
    while (ids.size() < count) {
        const std::uint32_t own = rng.below(YMALLOC_ID_OWN_MASK + 1);
        std::uint32_t id = 0;
        // The kind follows the size of the set: 8 ids give case 0, 9 give case 1, and 12 to 15 the
        // default. A duplicate leaves the size alone, so the same kind is drawn again until a new
        // id comes.
        switch (ids.size() % 8) {
        case 0: id = YMALLOC_ID_ANON_BIT | static_cast<std::uint32_t>(rng.next()); break;
        case 1: id = YMALLOC_MAKE_ID(YMALLOC_COMP_PROCESS, own); break;
        case 2: id = YMALLOC_MAKE_ID(kNamedComp, own); break;
        // The draw yields 0 to 0x3ff - YMALLOC_COMP_MAX_VALID - 1, so the component runs from one
        // past the last valid index up to 0x3ff.
        case 3: id = YMALLOC_MAKE_ID(YMALLOC_COMP_MAX_VALID + 1 + rng.below(0x3ff - YMALLOC_COMP_MAX_VALID), own); break;
        default: id = YMALLOC_MAKE_ID(rng.below(YMALLOC_COMP_MAX_VALID + 1), own); break;
        }
        // A zero id is dropped and drawn again; lookup_name relies on this when it reads a zero
        // result as "no such module".
        if (id != 0)
            ids.insert(id);
    }
    g_ids.assign(ids.begin(), ids.end());
    // Shuffle so that the index order differs from the id order.
    for (std::size_t i = g_ids.size(); i > 1; --i)
        std::swap(g_ids[i - 1], g_ids[rng.below(static_cast<std::uint32_t>(i))]);
    // Built after the shuffle, because models, Seen records and blocks all refer to a module by
    // its final position in g_ids.
    for (unsigned i = 0; i < g_ids.size(); ++i)
        g_index[g_ids[i]] = i;
}

// --- blocks and models ------------------------------------------------------------------------

// One named block. holders counts the references the run holds, each owned by one worker's list or
// by the exchange; it mirrors the block's reference count whenever no call is in flight. The data
// is written only while the block has a single holder, at allocation and after a resize.
struct Block {
    unsigned char *ptr;
    // A position in g_ids, not an id; it indexes the models directly.
    unsigned module;
    // The size asked for, without the head; charge_alloc and charge_free add kHead where the
    // library's live size includes it.
    std::size_t size;
    // Selects the data pattern, so a block holding another block's bytes is noticed.
    std::uint64_t serial;
    std::atomic<int> holders{1};
};

// The serial picks a start and each byte moves on by 13 modulo 255. With a base of 250 the first
// bytes are 251 and then 9, as 263 % 255 is 8. Since 13 and 255 share no factor, the pattern
// repeats only after 255 bytes, so data shifted by a few bytes shows up.
unsigned char pattern_byte(std::uint64_t serial, std::size_t i)
{
    const std::uint32_t base = static_cast<std::uint32_t>((serial * 0x9e3779b97f4a7c15ull) >> 40);
    return static_cast<unsigned char>(1 + (base + i * 13) % 255);  // never 0: strings stay whole
}

// Callers do this before the block enters refs, so no other worker can reach the block while its
// bytes are plainly written.
void write_pattern(Block *b)
{
    for (std::size_t i = 0; i < b->size; ++i)
        b->ptr[i] = pattern_byte(b->serial, i);
}

// True when the first n bytes at p hold serial's pattern; reports the first difference.
bool check_pattern(const unsigned char *p, std::size_t n, std::uint64_t serial, const char *where,
                   std::uint32_t id)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != pattern_byte(serial, i)) {
            mismatch("%s: block %p of module 0x%08x: byte %zu of %zu reads 0x%02x, wrote 0x%02x", where,
                     static_cast<const void *>(p), id, i, n, p[i], pattern_byte(serial, i));
            // Stops at the first wrong byte, so one damaged block uses up one of the forty printed
            // reports and not one per byte.
            return false;
        }
    }
    return true;
}

// The caller must own a reference for the whole call, which keeps both the data and the Block
// alive. It only reads, so several holders may check one block at once.
bool check_block(const Block *b, const char *where)
{
    return check_pattern(b->ptr, b->size, b->serial, where, g_ids[b->module]);
}

// Signed because a worker may release what another allocated. If A takes 100 bytes and B frees
// them last, A's cur_req is +100 and B's -100; only the sum over all workers means anything.
struct Model {
    std::int64_t alloc = 0, free = 0, fail = 0, cur_size = 0, cur_req = 0;
    std::int64_t oversize = 0;  // failures the tracking allocator never saw
};

// Blocks passed between workers: each entry is one reference.
std::mutex g_exchange_lock;
std::vector<Block *> g_exchange;
// References in the exchange do not count against max_live, so this cap bounds them; op_lock
// leaves a full exchange alone.
constexpr std::size_t kExchangeMax = 64;

// kOpNames lists its names in this same order and done is indexed by these values, so a new
// operation goes before OP_COUNT and into both lists.
enum Op {
    OP_MALLOC, OP_CALLOC, OP_STRDUP, OP_MEMDUP, OP_FREE, OP_REALLOC, OP_REALLOC_NULL, OP_LOCK,
    OP_SHARE, OP_ADOPT, OP_VERIFY, OP_INJECT, OP_OVERSIZE, OP_COUNT
};
const char *const kOpNames[OP_COUNT] = {"malloc", "calloc", "strdup", "memdup", "free", "realloc",
                                        "realloc_null", "lock", "share", "adopt", "verify",
                                        "inject", "oversize"};

// Requests whose total cannot be written in the head's 32 bits; each must return null.
const std::size_t kOversize[] = {SIZE_MAX, SIZE_MAX - 11, std::size_t{UINT32_MAX} - 11,
                                 std::size_t{UINT32_MAX}};

// Used by its own thread alone until main has joined it, so the fields need no lock. Workers meet
// only in g_exchange, which has a mutex, and in Block::holders, which is atomic.
struct Worker {
    unsigned index = 0;
    Rng rng{0};
    std::uint64_t ops = 0;
    // The latest time point stands for no limit, so run needs no separate case for it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    unsigned max_live = 0;
    std::vector<Model> model;
    // A block appears once for each reference, so one that was locked twice by the same worker is
    // listed three times.
    std::vector<Block *> refs;  // one entry per reference held
    std::uint64_t next_serial = 0;
    // Counts draws, including those that found nothing to work on and returned at once.
    std::uint64_t done[OP_COUNT] = {};
    std::uint64_t null_results = 0;

    std::uint32_t id_of(unsigned m) const { return g_ids[m]; }
    unsigned pick_module() { return rng.below(static_cast<std::uint32_t>(g_ids.size())); }
    // The worker's index plus one sits above bit 40 and a counter below it, so serials are
    // distinct across workers without shared state. Worker 0's first serial is 2^40 + 1.
    std::uint64_t serial() { return (std::uint64_t{index + 1} << 40) | ++next_serial; }

    // Gives 1 to 64 bytes in 70 of 100 draws, 65 to 1024 in 25 and 1025 to 16384 in 5. It never
    // gives 0, which op_realloc treats as a case of its own.
    std::size_t pick_size()
    {
        const unsigned r = rng.below(100);
        if (r < 70)
            return 1 + rng.below(64);
        if (r < 95)
            return 65 + rng.below(960);
        return 1025 + rng.below(15360);
    }

    // A block of 100 bytes adds 100 to cur_req and 100 + kHead to cur_size.
    void charge_alloc(unsigned m, std::size_t size)
    {
        Model &md = model[m];
        md.alloc += 1;
        md.cur_size += static_cast<std::int64_t>(size + kHead);
        md.cur_req += static_cast<std::int64_t>(size);
    }
    // Charged to the module the block was made in, by whichever worker let go last. It reads the
    // block, so it has to run before the delete.
    void charge_free(const Block *b)
    {
        Model &md = model[b->module];
        md.free += 1;
        md.cur_size -= static_cast<std::int64_t>(b->size + kHead);
        md.cur_req -= static_cast<std::int64_t>(b->size);
    }
    // Oversize failures are also counted apart, because check_final must add them to the tracking
    // allocator's refusals to reach the modules' total.
    void charge_fail(unsigned m, bool oversize)
    {
        model[m].fail += 1;
        if (oversize)
            model[m].oversize += 1;
        ++null_results;
    }

    // A new block from a successful allocation: charged, recorded and filled.
    Block *adopt_new(void *p, unsigned m, std::size_t size)
    {
        // The Block starts with one holder, the caller. The bytes stay as the library returned
        // them; callers run write_pattern next, once any copied contents have been compared.
        auto *b = new Block;
        b->ptr = static_cast<unsigned char *>(p);
        b->module = m;
        b->size = size;
        b->serial = serial();
        charge_alloc(m, size);
        if (reinterpret_cast<std::uintptr_t>(p) % 4 != 0)
            mismatch("block %p of module 0x%08x is not 4-byte aligned", p, id_of(m));
        return b;
    }

    // The holder count drops after the library has dropped its reference: whoever takes it to 0
    // knows every other holder is done with the block.
    void drop_holder(Block *b)
    {
        // fetch_sub returns the count before the subtraction, so 1 means this was the last holder.
        // With three holders the first two calls only lower the count.
        if (b->holders.fetch_sub(1) == 1) {
            charge_free(b);
            delete b;
        }
    }

    // Moves the last entry into the gap, which is quick but changes the order. i must be below
    // refs.size(); if it is the last entry it is copied onto itself and removed.
    Block *take_ref(std::size_t i)
    {
        Block *b = refs[i];
        refs[i] = refs.back();
        refs.pop_back();
        return b;
    }

    // Every case leaves its result in p and its length in size, and the common tail charges,
    // compares and records it. src is declared outside the switch because the strdup comparison
    // after it still reads those bytes.
    void op_alloc(Op op)
    {
        const unsigned m = pick_module();
        const std::uint32_t id = id_of(m);
        std::size_t size = 0;
        void *p = nullptr;
        const char *str = nullptr;
        std::vector<unsigned char> src;
        const Block *from = nullptr;
        std::uint64_t src_serial = serial();
        switch (op) {
        case OP_MALLOC:
            size = pick_size();
            p = ymalloc_named(id, size);
            break;
        case OP_CALLOC: {
            // At most 8 * 96 = 768 bytes and at least 1, so the product can neither overflow nor
            // be zero.
            const std::size_t count = 1 + rng.below(8), each = 1 + rng.below(96);
            size = count * each;
            p = ycalloc_named(id, count, each);
            if (p != nullptr) {
                const auto *bytes = static_cast<const unsigned char *>(p);
                // Has to happen here, since write_pattern overwrites the zeroes once the block is
                // recorded.
                for (std::size_t i = 0; i < size; ++i)
                    if (bytes[i] != 0) {
                        mismatch("ycalloc_named(0x%08x, %zu, %zu) byte %zu is 0x%02x, not zero", id, count,
                                 each, i, bytes[i]);
                        break;
                    }
            }
            break;
        }
        case OP_STRDUP: {
            // 0 to 80 characters, so the empty string is covered too. size includes the
            // terminator, as the block is charged for all len + 1 bytes.
            const std::size_t len = rng.below(81);
            src.resize(len + 1);
            for (std::size_t i = 0; i < len; ++i)
                src[i] = pattern_byte(src_serial, i);
            src[len] = 0;
            str = reinterpret_cast<const char *>(src.data());
            size = len + 1;
            p = ystrdup_named(id, str);
            break;
        }
        case OP_MEMDUP:
            if (!refs.empty() && rng.percent(60)) {
                // Copy from a live block, possibly one other workers are reading too.
                from = refs[rng.below(static_cast<std::uint32_t>(refs.size()))];
                check_block(from, "memdup source");
                // Copies a prefix of 1 to from->size bytes. The pattern depends only on serial and
                // offset, so the prefix can be checked with the source's serial.
                size = 1 + rng.below(static_cast<std::uint32_t>(from->size));
                src_serial = from->serial;
                p = ymemdup_named(id, from->ptr, size);
            } else {
                size = pick_size();
                src.resize(size);
                for (std::size_t i = 0; i < size; ++i)
                    src[i] = pattern_byte(src_serial, i);
                p = ymemdup_named(id, src.data(), size);
            }
            break;
        default:
            return;
        }
        if (p == nullptr) {  // the tracking allocator refused, by injection
            charge_fail(m, false);
            return;
        }
        if (op == OP_STRDUP && std::memcmp(p, str, size) != 0)
            mismatch("ystrdup_named(0x%08x) copy of %zu bytes differs from its source", id, size);
        // Compared with the source's serial before the new block gets a serial and a pattern of
        // its own.
        if (op == OP_MEMDUP)
            check_pattern(static_cast<const unsigned char *>(p), size, src_serial, "memdup copy", id);
        Block *b = adopt_new(p, m, size);
        write_pattern(b);
        refs.push_back(b);
    }

    void op_free()
    {
        if (refs.empty())
            return;
        // Leaves refs before the release, so no entry remains for a reference that has been given
        // back.
        Block *b = take_ref(rng.below(static_cast<std::uint32_t>(refs.size())));
        check_block(b, "before yfree_named");
        // The data must be checked before this call, since this may be the last reference.
        // drop_holder follows it because it may delete the Block that b->ptr is read from.
        yfree_named(b->ptr);
        drop_holder(b);
    }

    void op_realloc()
    {
        if (refs.empty())
            return;
        const std::size_t i = rng.below(static_cast<std::uint32_t>(refs.size()));
        Block *b = refs[i];
        // Half of the resizes name another module. The new block or the failure is charged to the
        // module named, the release to the old block's own: moving a block from A to B adds one to
        // B's alloc and one to A's free.
        const unsigned m = rng.percent(50) ? b->module : pick_module();
        const std::uint32_t id = id_of(m);
        check_block(b, "before yrealloc_named");
        const unsigned r = rng.below(100);
        // The model sees this as a plain release, so the module passed in is charged nothing.
        if (r < 5) {  // size 0 drops one reference
            take_ref(i);
            void *q = yrealloc_named(id, b->ptr, 0);
            if (q != nullptr)
                mismatch("yrealloc_named(0x%08x, %p, 0) returned %p, not null", id,
                         static_cast<void *>(b->ptr), q);
            drop_holder(b);
            return;
        }
        // Nothing is charged, even when id names another module than the block's.
        if (r < 15) {  // the same size keeps the block and its module
            void *q = yrealloc_named(id, b->ptr, b->size);
            if (q != b->ptr)
                mismatch("yrealloc_named to the same size %zu moved %p to %p", b->size,
                         static_cast<void *>(b->ptr), q);
            check_block(b, "after a same-size yrealloc_named");
            return;
        }
        // The block and the reference survive a refusal, so refs is unchanged and only the named
        // module counts a failure.
        if (r < 18) {
            const std::size_t huge = kOversize[rng.below(4)];
            void *q = yrealloc_named(id, b->ptr, huge);
            if (q != nullptr)
                mismatch("yrealloc_named(0x%08x, %p, %zu) returned %p, not null", id,
                         static_cast<void *>(b->ptr), huge, q);
            charge_fail(m, true);
            check_block(b, "after a refused yrealloc_named");
            return;
        }
        // Equal sizes were handled above as a case that keeps the block. Letting one through here
        // would record the same memory as a new block.
        std::size_t size = pick_size();
        if (size == b->size)
            size += 1;
        void *q = yrealloc_named(id, b->ptr, size);
        if (q == nullptr) {
            charge_fail(m, false);
            check_block(b, "after a failed yrealloc_named");
            return;
        }
        // Only the shorter length is carried over: going from 100 to 40 bytes or from 40 to 100
        // checks 40 either way. It uses the old block's size and serial, so it comes before
        // drop_holder.
        check_pattern(static_cast<const unsigned char *>(q), std::min(size, b->size), b->serial,
                      "yrealloc_named copy", id);
        // A successful resize is modelled as a new block plus the release of one reference to the
        // old. Other holders keep the old block with its data, and the new one has a single
        // holder, so it may be written.
        Block *n = adopt_new(q, m, size);
        write_pattern(n);
        refs[i] = n;
        drop_holder(b);
    }

    void op_realloc_null()
    {
        // A null pointer makes the resize a plain allocation, so it is charged and recorded as one
        // and no block is released.
        const unsigned m = pick_module();
        const std::size_t size = pick_size();
        void *p = yrealloc_named(id_of(m), nullptr, size);
        if (p == nullptr) {
            charge_fail(m, false);
            return;
        }
        Block *b = adopt_new(p, m, size);
        write_pattern(b);
        refs.push_back(b);
    }

    // Takes one more reference to a block this worker already holds, which keeps it alive
    // meanwhile. With share set, the reference goes to the exchange, otherwise to the worker's own
    // list.
    void op_lock(bool share)
    {
        if (refs.empty())
            return;
        Block *b = refs[rng.below(static_cast<std::uint32_t>(refs.size()))];
        if (share) {
            // Held from the size test to the push, so two workers cannot both take the last free
            // place.
            std::lock_guard<std::mutex> hold(g_exchange_lock);
            if (g_exchange.size() >= kExchangeMax)
                return;
            // Raised before the reference is published, so a worker that adopts and frees it at
            // once cannot bring the count to zero too early.
            b->holders.fetch_add(1);
            if (ymem_lock(b->ptr) != b->ptr)
                mismatch("ymem_lock(%p) returned another pointer", static_cast<void *>(b->ptr));
            g_exchange.push_back(b);
            return;
        }
        b->holders.fetch_add(1);
        if (ymem_lock(b->ptr) != b->ptr)
            mismatch("ymem_lock(%p) returned another pointer", static_cast<void *>(b->ptr));
        refs.push_back(b);
    }

    // Moves a reference from the exchange to this worker, so neither the holder count nor the
    // library's count changes. The data is checked after the lock is gone, as the reference
    // already belongs to this worker.
    void op_adopt()
    {
        Block *b = nullptr;
        {
            std::lock_guard<std::mutex> hold(g_exchange_lock);
            if (g_exchange.empty())
                return;
            const std::size_t i = rng.below(static_cast<std::uint32_t>(g_exchange.size()));
            b = g_exchange[i];
            g_exchange[i] = g_exchange.back();
            g_exchange.pop_back();
        }
        check_block(b, "adopted from another worker");
        refs.push_back(b);
    }

    void op_verify()
    {
        if (refs.empty())
            return;
        const Block *b = refs[rng.below(static_cast<std::uint32_t>(refs.size()))];
        const std::uint32_t id = ymalloc_verify(b->ptr);
        if (id != id_of(b->module))
            mismatch("ymalloc_verify(%p) is 0x%08x, block belongs to 0x%08x", static_cast<void *>(b->ptr), id,
                     id_of(b->module));
        const std::int32_t req = ymalloc_get_req_size(b->ptr);
        if (req < 0 || static_cast<std::size_t>(req) != b->size)
            mismatch("ymalloc_get_req_size(%p) is %d, asked for %zu", static_cast<void *>(b->ptr), req, b->size);
        // Only a lower bound can be tested here, since other holders may take or drop references
        // at the same moment; check_final compares the exact count.
        if (ymem_refcount(b->ptr) < 1)
            mismatch("ymem_refcount(%p) is %d while held", static_cast<void *>(b->ptr), ymem_refcount(b->ptr));
    }

    void op_oversize()
    {
        const unsigned m = pick_module();
        const std::uint32_t id = id_of(m);
        void *p = nullptr;
        // Half of the draws use ymalloc_named; the second draw splits the rest, a quarter for each
        // ycalloc_named form.
        if (rng.percent(50)) {
            p = ymalloc_named(id, kOversize[rng.below(4)]);
        } else if (rng.percent(50)) {
            // 0x10000 * 0x10001 is 0x100010000, just past what 32 bits can hold.
            p = ycalloc_named(id, 0x10000, 0x10001);  // beyond 32 bits, or beyond size_t on 32-bit
        } else {
            p = ycalloc_named(id, SIZE_MAX / 2, 3);  // the product overflows size_t
        }
        if (p != nullptr)
            mismatch("oversize request for 0x%08x returned %p", id, p);
        charge_fail(m, true);
    }

    // One draw of 0 to 99 picks the operation and the limits below are cumulative: 27 is past 25
    // but below 30, so it is a strdup.
    void run()
    {
        for (std::uint64_t n = 0; n < ops; ++n) {
            // The clock is read once per 1024 operations, the first included, so a worker may run
            // up to 1023 more after the deadline has passed.
            if (n % 1024 == 0 && std::chrono::steady_clock::now() >= deadline)
                break;
            Op op;
            const unsigned r = rng.below(100);
            // At the limit only operations that add no reference are drawn, 60 frees to 40
            // resizes, which keeps refs from growing past max_live. Below it, additions are
            // likelier than frees, so lists tend to climb towards the limit.
            if (refs.size() >= max_live)
                op = r < 60 ? OP_FREE : OP_REALLOC;
            else if (r < 18) op = OP_MALLOC;
            else if (r < 25) op = OP_CALLOC;
            else if (r < 30) op = OP_STRDUP;
            else if (r < 35) op = OP_MEMDUP;
            else if (r < 56) op = OP_FREE;
            else if (r < 70) op = OP_REALLOC;
            else if (r < 73) op = OP_REALLOC_NULL;
            else if (r < 77) op = OP_LOCK;
            else if (r < 81) op = OP_SHARE;
            else if (r < 86) op = OP_ADOPT;
            else if (r < 94) op = OP_VERIFY;
            else if (r < 95) op = OP_INJECT;
            else if (r < 97) op = OP_OVERSIZE;
            else op = OP_FREE;
            switch (op) {
            case OP_MALLOC: case OP_CALLOC: case OP_STRDUP: case OP_MEMDUP: op_alloc(op); break;
            case OP_FREE: op_free(); break;
            case OP_REALLOC: op_realloc(); break;
            case OP_REALLOC_NULL: op_realloc_null(); break;
            case OP_LOCK: op_lock(false); break;
            case OP_SHARE: op_lock(true); break;
            case OP_ADOPT: op_adopt(); break;
            case OP_VERIFY: op_verify(); break;
            // Nothing is charged here. The operation that later gets the null result charges it to
            // the module it was asked for.
            case OP_INJECT:
                russet_inject_failure(rng.percent(70) ? kTagBlock : kTagBlockZeroed, rng.below(6),
                                      1 + rng.below(2));
                break;
            case OP_OVERSIZE: op_oversize(); break;
            default: break;
            }
            ++done[op];
        }
    }
};

// --- the walker -------------------------------------------------------------------------------

struct Seen {
    std::uint64_t alloc = 0, free = 0, fail = 0;
};

// Runs on one thread, so its fields need no lock; main and check_final read them after the join.
// stop belongs to main and must outlive the thread.
struct Walker {
    std::atomic<bool> *stop;
    std::uint64_t walks = 0, ids_seen = 0, names = 0, name_lookups = 0;
    std::vector<std::uint32_t> last;  // the previous walk's ids, ascending
    std::vector<Seen> seen;
    std::uint64_t node_cnt = 0, node_size = 0;

    void check_counters(std::uint32_t id)
    {
        // free_cnt read before alloc_cnt can never exceed it: releases follow their allocations.
        std::uint64_t fr = 0, al = 0, fl = 0, size = 0, req = 0;
        // Two calls, so that the order of the reads is certain. Were alloc read first as 5, a
        // block taken and freed in between could make free read as 6 and look like an error.
        if (ymalloc_get_stats(id, nullptr, &fr, nullptr, nullptr, nullptr) != 0 ||
            ymalloc_get_stats(id, &al, nullptr, &fl, &size, &req) != 0) {
            mismatch("walk: id 0x%08x has no record", id);
            return;
        }
        if (fr > al)
            mismatch("walk: module 0x%08x free_cnt %" PRIu64 " read before alloc_cnt %" PRIu64, id, fr, al);
        // These counters are unsigned, so subtracting too much shows as a huge value: 16 below
        // zero is 2^64 - 16, whose top two bits are set. Real totals here stay far below 2^62.
        if (size >> 62 != 0 || req >> 62 != 0)
            mismatch("walk: module 0x%08x live bytes wrapped: cur_size %" PRIu64 " cur_req_size %" PRIu64, id,
                     size, req);
        // walk calls this only for ids found in g_index; for an unknown id the lookup would add an
        // entry pointing at position 0.
        Seen &s = seen[g_index[id]];
        // The live sizes are left out, since they go down as blocks are released.
        if (al < s.alloc || fr < s.free || fl < s.fail)
            mismatch("walk: module 0x%08x counters went back: alloc %" PRIu64 "->%" PRIu64 " free %" PRIu64
                     "->%" PRIu64 " fail %" PRIu64 "->%" PRIu64,
                     id, s.alloc, al, s.free, fr, s.fail, fl);
        s = Seen{al, fr, fl};
    }

    void walk()
    {
        std::vector<std::uint32_t> ids;
        std::uint32_t id = 0;
        int r = ymalloc_get_first(&id);
        // An empty index is accepted only until a walk has found something; after that this result
        // is reported at the end of the walk.
        if (r == YMALLOC_ENOENT && last.empty())
            return;  // nothing allocated yet
        while (r == 0) {
            if (g_index.find(id) == g_index.end())
                mismatch("walk: id 0x%08x was never charged", id);
            else
                check_counters(id);
            // Catches a repeated id as well as one out of order.
            if (!ids.empty() && id <= ids.back())
                mismatch("walk: id 0x%08x follows 0x%08x", id, ids.back());
            ids.push_back(id);
            // Bounds the walk should the index lead round in a circle. The break leaves r at 0, so
            // the check after the loop does not report the same trouble twice.
            if (ids.size() > g_ids.size() + 1) {
                mismatch("walk: more ids than modules, stopped");
                break;
            }
            r = ymalloc_get_next(id, &id);
        }
        if (r != 0 && r != YMALLOC_AVL_NOT_FOUND)
            mismatch("walk: ended with %d (0x%x), not the end of the index", r, static_cast<unsigned>(r));
        // Modules may appear between walks but not vanish, so the previous list must be contained
        // in this one. std::includes needs both lists sorted, which the order check above covers.
        if (!std::includes(ids.begin(), ids.end(), last.begin(), last.end()))
            mismatch("walk: %zu ids, some of the previous walk's %zu are missing", ids.size(), last.size());
        ++walks;
        ids_seen += ids.size();
        last.swap(ids);
    }

    // Reads about a tenth of the names each round, so the walker spends its time on walks too.
    void read_names(Rng &rng)
    {
        for (std::uint32_t id : last) {
            if (!rng.percent(10))
                continue;
            const char *name = ymalloc_get_name(id);
            ++names;
            if (!same_name(name, expected_name(id)))
                mismatch("ymalloc_get_name(0x%08x) is \"%s\", expected \"%s\"", id, name ? name : "(null)",
                         expected_name(id) ? expected_name(id) : "(null)");
        }
    }

    // The result names the smallest id in use with that name; an id seen in use before the call
    // stays in use, so the result is at most it.
    void lookup_name(const char *name)
    {
        std::uint32_t known = 0;
        bool have_known = false;
        // last is ascending, so the first match is the smallest id known to carry the name.
        for (std::uint32_t id : last) {
            if (YMALLOC_ID_COMP(id) <= YMALLOC_COMP_MAX_VALID && same_name(ymalloc_get_name(id), name)) {
                known = id;
                have_known = true;
                break;
            }
        }
        // Asked after known is settled. A smaller id may have come into use since, so with 0x500
        // known a result of 0x300 is fine and 0x700 is a mismatch.
        const std::uint32_t got = ymalloc_name_to_id(name);
        ++name_lookups;
        if (got == 0) {
            if (have_known)
                mismatch("ymalloc_name_to_id(\"%s\") is 0 while 0x%08x is in use", name, known);
            return;
        }
        if (YMALLOC_ID_COMP(got) > YMALLOC_COMP_MAX_VALID || !same_name(ymalloc_get_name(got), name))
            mismatch("ymalloc_name_to_id(\"%s\") is 0x%08x, named otherwise", name, got);
        if (have_known && got > known)
            mismatch("ymalloc_name_to_id(\"%s\") is 0x%08x, above 0x%08x in use", name, got, known);
    }

    // Both totals must not fall from one round to the next; only after the join does check_final
    // compare the count exactly.
    void allocator_stats()
    {
        std::uint64_t cnt = 0, size = 0;
        ymalloc_get_allocator_stats(&cnt, &size);
        if (cnt < node_cnt || size < node_size)
            mismatch("allocator stats went back: %" PRIu64 "/%" PRIu64 " after %" PRIu64 "/%" PRIu64, cnt, size,
                     node_cnt, node_size);
        node_cnt = cnt;
        node_size = size;
    }

    void run(std::uint64_t seed)
    {
        Rng rng{seed ^ 0x77616c6b6572ull};
        seen.assign(g_ids.size(), Seen{});
        // The six entries match the draw of below(6) in the loop. Some may belong to no module,
        // which tests the zero result too.
        const char *lookups[] = {"process", kNamedEven, "annonymous", "anonymous", "no such module",
                                 ymalloc_comp_id_table[YMALLOC_COMP_ROUTE].name};
        std::uint64_t rounds = 0;
        // The test comes last, so at least one full round runs even if the workers finish at once.
        do {
            walk();
            read_names(rng);
            if (++rounds % 4 == 0)
                lookup_name(lookups[rng.below(6)]);
            allocator_stats();
            std::this_thread::yield();  // a scheduler that runs one thread at a time lets workers on
        } while (!stop->load());
        // Leaves in last the complete set of ids, which check_final compares with the modules
        // charged.
        walk();  // once more after the workers are done
    }
};

// --- final checks -----------------------------------------------------------------------------

std::uint64_t tag_calls(std::uint32_t tag, bool failures = false)
{
    russet_tag_stats s{};
    russet_get_tag_stats(tag, &s);
    return failures ? s.failures : s.calls;
}

// Must run after every thread has joined, as it reads refs, models and g_exchange without locks.
// All comparisons come before the final release, because releasing changes the counters they test.
void check_final(std::vector<Worker> &workers, const Walker &walker)
{
    // Every reference still held, the exchange's included.
    std::vector<Block *> held;
    for (Worker &w : workers)
        held.insert(held.end(), w.refs.begin(), w.refs.end());
    held.insert(held.end(), g_exchange.begin(), g_exchange.end());
    g_exchange.clear();

    std::vector<Model> sum(g_ids.size());
    std::int64_t oversize = 0;
    for (const Worker &w : workers)
        for (std::size_t m = 0; m < g_ids.size(); ++m) {
            const Model &md = w.model[m];
            sum[m].alloc += md.alloc;
            sum[m].free += md.free;
            sum[m].fail += md.fail;
            sum[m].cur_size += md.cur_size;
            sum[m].cur_req += md.cur_req;
            oversize += md.oversize;
        }

    // The live blocks account for every live byte, and each is intact and sound.
    std::unordered_map<Block *, int> refs_of;
    // Counts how often each block is listed. One held by two workers and once in the exchange
    // gives 3, and both holders and ymem_refcount must say 3.
    for (Block *b : held)
        refs_of[b] += 1;
    std::vector<std::int64_t> live_size(g_ids.size()), live_req(g_ids.size());
    for (const auto &[b, n] : refs_of) {
        const std::uint32_t id = g_ids[b->module];
        check_block(b, "at the end");
        if (n != b->holders.load())
            mismatch("block %p: %d references held, holder count %d", static_cast<void *>(b->ptr), n,
                     b->holders.load());
        if (ymem_refcount(b->ptr) != n)
            mismatch("block %p: ymem_refcount %d, %d references held", static_cast<void *>(b->ptr),
                     ymem_refcount(b->ptr), n);
        if (ymalloc_verify(b->ptr) != id)
            mismatch("block %p: ymalloc_verify 0x%08x, module 0x%08x", static_cast<void *>(b->ptr),
                     ymalloc_verify(b->ptr), id);
        if (ymalloc_get_req_size(b->ptr) != static_cast<std::int32_t>(b->size))
            mismatch("block %p: ymalloc_get_req_size %d, asked for %zu", static_cast<void *>(b->ptr),
                     ymalloc_get_req_size(b->ptr), b->size);
        // Added once per block, not once per reference, since extra references add no live bytes.
        live_size[b->module] += static_cast<std::int64_t>(b->size + kHead);
        live_req[b->module] += static_cast<std::int64_t>(b->size);
    }

    // Every module's counters equal the sum of the models.
    std::vector<std::uint32_t> expected_ids;
    std::uint64_t total_alloc = 0, total_fail = 0;
    for (std::size_t m = 0; m < g_ids.size(); ++m) {
        const std::uint32_t id = g_ids[m];
        const Model &md = sum[m];
        // Compares the test's own books with each other, without the library. A difference here
        // points to the models or the block records.
        if (md.cur_size != live_size[m] || md.cur_req != live_req[m])
            mismatch("model of 0x%08x holds %" PRId64 "/%" PRId64 " bytes, its live blocks %" PRId64 "/%" PRId64, id,
                     md.cur_size, md.cur_req, live_size[m], live_req[m]);
        std::uint64_t al = 0, fr = 0, fl = 0, size = 0, req = 0;
        const int r = ymalloc_get_stats(id, &al, &fr, &fl, &size, &req);
        // A refused request counts as use, so a module that only ever failed is still expected to
        // have a record.
        const bool used = md.alloc + md.fail > 0;
        if (used)
            expected_ids.push_back(id);
        if (r != (used ? 0 : YMALLOC_ENOENT)) {
            mismatch("module 0x%08x: ymalloc_get_stats returned %d, %s", id, r,
                     used ? "the module was charged" : "the module was never charged");
            continue;
        }
        if (!used)
            continue;
        if (al != static_cast<std::uint64_t>(md.alloc) || fr != static_cast<std::uint64_t>(md.free) ||
            fl != static_cast<std::uint64_t>(md.fail) || size != static_cast<std::uint64_t>(md.cur_size) ||
            req != static_cast<std::uint64_t>(md.cur_req))
            mismatch("module 0x%08x: counters {alloc %" PRIu64 ", free %" PRIu64 ", fail %" PRIu64 ", size %" PRIu64
                     ", req %" PRIu64 "}, model {%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "}",
                     id, al, fr, fl, size, req, md.alloc, md.free, md.fail, md.cur_size, md.cur_req);
        total_alloc += static_cast<std::uint64_t>(md.alloc);
        total_fail += static_cast<std::uint64_t>(md.fail);
    }

    // The index holds exactly the modules charged, in ascending order.
    std::sort(expected_ids.begin(), expected_ids.end());
    if (walker.last != expected_ids)
        mismatch("the last walk saw %zu ids, %zu modules were charged", walker.last.size(), expected_ids.size());
    if (avl_tree_check(tree) != 0)
        mismatch("the module index fails its invariant check");
    if (avl_tree_count(tree) != expected_ids.size())
        mismatch("the module index holds %zu records, %zu modules were charged", avl_tree_count(tree),
                 expected_ids.size());

    // The tracking allocator saw every block and every failure except the oversize requests.
    const std::uint64_t blocks = tag_calls(kTagBlock) + tag_calls(kTagBlockZeroed);
    // Every failed request was either refused by the tracking allocator or oversize: 7 refusals
    // and 5 oversize requests must give 12 failures across the modules.
    const std::uint64_t refused = tag_calls(kTagBlock, true) + tag_calls(kTagBlockZeroed, true);
    if (blocks != total_alloc)
        mismatch("the tracking allocator made %" PRIu64 " blocks, the modules count %" PRIu64, blocks, total_alloc);
    if (refused + static_cast<std::uint64_t>(oversize) != total_fail)
        mismatch("the tracking allocator refused %" PRIu64 " blocks and %" PRId64 " were oversize; the modules count %" PRIu64
                 " failures",
                 refused, oversize, total_fail);
    std::uint64_t node_cnt = 0, node_size = 0;
    ymalloc_get_allocator_stats(&node_cnt, &node_size);
    // Three tags together make up the index's node allocations, so one more kind of node would
    // have to be added here.
    const std::uint64_t nodes = tag_calls(kTagCompareKey) + tag_calls(kTagRecord) + tag_calls(kTagTreeNode);
    if (node_cnt != nodes)
        mismatch("the index counts %" PRIu64 " node allocations, the tracking allocator saw %" PRIu64, node_cnt, nodes);

    // Release everything: every module is back to no live bytes.
    for (Block *b : held) {
        // held has one entry per reference, so each gets one release. drop_holder is not used,
        // because the release now counts in sum, not in a worker's model.
        yfree_named(b->ptr);
        if (b->holders.fetch_sub(1) == 1) {
            sum[b->module].free += 1;
            delete b;
        }
    }
    for (std::size_t m = 0; m < g_ids.size(); ++m) {
        if (sum[m].alloc + sum[m].fail == 0)
            continue;
        std::uint64_t al = 0, fr = 0, size = 0, req = 0;
        ymalloc_get_stats(g_ids[m], &al, &fr, nullptr, &size, &req);
        // With nothing live, allocations and frees must match, and the frees must equal the
        // workers' plus those just made.
        if (size != 0 || req != 0 || al != fr || fr != static_cast<std::uint64_t>(sum[m].free))
            mismatch("module 0x%08x after releasing everything: alloc %" PRIu64 " free %" PRIu64 " size %" PRIu64
                     " req %" PRIu64,
                     g_ids[m], al, fr, size, req);
    }
}

// --- main -------------------------------------------------------------------------------------

bool parse_number(const char *text, std::uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 reads a prefix, so "0x10" is 16 and "010" is 8. An empty text, trailing characters
    // and a value too large for the type are refused, and *out is then left as it was.
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *out = v;
    return true;
}

int usage()
{
    std::fputs("usage: ymalloc_stress [--seed N] [--threads N] [--ops N per worker] [--seconds N]"
               " [--modules N] [--max-live N] [--long]\n",
               stderr);
    // Differs from the 1 that main returns for a failed run, so a caller can tell bad arguments
    // from mismatches.
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    bool threads_given = false, ops_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::uint64_t v = 0;
        // Fills in only what was not given earlier: "--seconds 60 --long" keeps 60 seconds.
        // Options after it still replace its values.
        if (a == "--long") {
            if (!threads_given)
                opt.threads = 8;
            if (!ops_given)
                opt.ops = UINT64_MAX;
            if (opt.seconds == 0)
                opt.seconds = 180;
            continue;
        }
        // Every other option takes a number, so a missing or malformed one ends here. A value out
        // of range fails its branch below and reaches usage as well, as "--threads 0" does.
        if (i + 1 >= argc || !parse_number(argv[i + 1], &v))
            return usage();
        ++i;
        if (a == "--seed") {
            opt.seed = v;
            opt.seed_given = true;
        } else if (a == "--threads" && v >= 1 && v <= 256) {
            opt.threads = static_cast<unsigned>(v);
            threads_given = true;
        } else if (a == "--ops") {
            opt.ops = v;
            ops_given = true;
        } else if (a == "--seconds") {
            opt.seconds = v;
        } else if (a == "--modules" && v >= 8 && v <= 100000) {
            opt.modules = static_cast<unsigned>(v);
        } else if (a == "--max-live" && v >= 1 && v <= 100000) {
            opt.max_live = static_cast<unsigned>(v);
        } else {
            return usage();
        }
    }
    if (opt.seconds != 0 && !ops_given)
        opt.ops = UINT64_MAX;  // a time limit alone runs until the time is up
    // Two draws are joined because one random_device result is usually 32 bits wide.
    if (!opt.seed_given)
        opt.seed = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
    std::printf("stress: seed %" PRIu64 ", %u workers x %" PRIu64 " operations, %" PRIu64 " s limit, %u modules\n",
                opt.seed, opt.threads, opt.ops, opt.seconds, opt.modules);
    std::printf("stress: replay with --seed %" PRIu64 " --threads %u --ops %" PRIu64 " --seconds %" PRIu64
                " --modules %u --max-live %u\n",
                opt.seed, opt.threads, opt.ops, opt.seconds, opt.modules, opt.max_live);
    // Flushed before the work starts, so the replay line is not lost in the buffer if the process
    // dies.
    std::fflush(stdout);

    make_modules(opt.seed, opt.modules);
    if (ymalloc_init(YMALLOC_MAKE_ID(kNamedComp, 0), named_comp_cb) != 0) {
        std::fputs("stress: ymalloc_init refused the name callback\n", stderr);
        return 1;
    }
    // Set before the first thread exists, so no worker allocates under the old value.
    ythread_state = 1;

    // Sized once and not changed again, because each thread keeps a reference to its element.
    std::vector<Worker> workers(opt.threads);
    for (unsigned t = 0; t < opt.threads; ++t) {
        Worker &w = workers[t];
        w.index = t;
        w.rng = Rng{opt.seed + 0x1000193ull * (t + 1)};
        w.ops = opt.ops;
        w.max_live = opt.max_live;
        w.model.assign(g_ids.size(), Model{});
    }

    std::atomic<bool> stop{false};
    Walker walker{&stop};
    const auto start = std::chrono::steady_clock::now();
    // All deadlines count from one start, so the workers stop at about the same time.
    if (opt.seconds != 0)
        for (Worker &w : workers)
            w.deadline = start + std::chrono::seconds(opt.seconds);
    std::thread walk_thread([&] { walker.run(opt.seed); });
    std::vector<std::thread> threads;
    for (Worker &w : workers)
        threads.emplace_back([&w] { w.run(); });
    for (std::thread &t : threads)
        t.join();
    // Set only after all workers have joined, so the walker's last walk sees every module they
    // charged; joining the walker first would wait for ever.
    stop = true;
    walk_thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    check_final(workers, walker);

    std::uint64_t done[OP_COUNT] = {}, total = 0, nulls = 0;
    for (const Worker &w : workers) {
        for (int k = 0; k < OP_COUNT; ++k)
            done[k] += w.done[k];
        // Null results come from injected failures and oversize requests, so some are normal in a
        // passing run.
        nulls += w.null_results;
    }
    std::printf("stress: operations:");
    for (int k = 0; k < OP_COUNT; ++k) {
        std::printf(" %s %" PRIu64, kOpNames[k], done[k]);
        total += done[k];
    }
    std::printf("\nstress: %" PRIu64 " operations (%" PRIu64 " null results) in %.2f s, %.0f per second; %" PRIu64
                " walks over %" PRIu64 " ids, %" PRIu64 " names read, %" PRIu64 " name lookups\n",
                total, nulls, seconds, total / (seconds > 0 ? seconds : 1), walker.walks, walker.ids_seen,
                walker.names, walker.name_lookups);
    const std::uint64_t bad = g_mismatches.load();
    if (bad != 0) {
        std::printf("stress: FAILED with %" PRIu64 " mismatches (seed %" PRIu64 ")\n", bad, opt.seed);
        return 1;
    }
    std::printf("stress: passed (seed %" PRIu64 ")\n", opt.seed);
    return 0;
}

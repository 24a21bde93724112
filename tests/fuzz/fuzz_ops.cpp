// libFuzzer target: an input is a sequence of operations on the named allocator, run in one thread
// against an exact model of every module's counters, of every live block's bytes and of the set of
// records. The process's library state lives on from input to input, and so does the model; each
// input releases what it allocated, and undoes its name callbacks and pending injections, so that
// an input replays alone the same way.
//
// Checked after every step: the counters of the modules it touched; at the end of every input: all
// counters, a full walk (ascending, exactly the records the model knows, then the end code), the
// index's own invariants, and the tracking allocator's accounting of the index.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "avltree_testing.h"
#include "russet_testing.h"
#include "tags.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

// Stays one statement under an unbraced if or else, as op_next needs. The message arguments are
// evaluated only when the condition is false, so a message may read values that make sense only on
// failure, such as it->first after the walk. The abort ends the process, which libFuzzer reports
// as a crash with the input.
#define FUZZ_CHECK(cond, ...)                                                 \
    do {                                                                      \
        if (!(cond)) {                                                        \
            std::fprintf(stderr, "fuzz_ops: check failed: %s: ", #cond);     \
            std::fprintf(stderr, __VA_ARGS__);                                \
            std::fputc('\n', stderr);                                         \
            std::abort();                                                     \
        }                                                                     \
    } while (0)

// What the model adds to the requested size for cur_size: a request of 10 bytes raises cur_req by
// 10 and cur_size by 10 + kHead.
constexpr std::size_t kHead = YMALLOC_HEAD_SIZE;

// The counters stand in the order in which ymalloc_get_stats takes its outputs; check_module and
// op_stats rely on that order.
struct Model {
    std::uint64_t alloc = 0, free = 0, fail = 0, cur_size = 0, cur_req = 0;
};

// One block and the bytes it must hold; refs is the reference count the model expects.
struct Block {
    unsigned char *ptr;
    // The module charged for the block. Its release is booked here, whichever module a later
    // yrealloc_named call names.
    std::uint32_t id;
    // The length is also the requested size, so released() and the req size check need no separate
    // field.
    std::vector<unsigned char> bytes;
    int refs;
};

// An armed failure of the tracking allocator: after skip good calls, count calls fail.
struct Injection {
    std::uint32_t skip = 0, count = 0;
    // Consumes one step of the plan, so it must run exactly once for each real call under the tag.
    // With skip 1 and count 2, four calls give false, true, true, false.
    bool next_fails()
    {
        if (count == 0)
            return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        --count;
        return true;
    }
};

// Entries are never erased, as the library's records live on too. The map's ascending order is the
// order the index walk must follow.
std::map<std::uint32_t, Model> g_records;  // every module with a record, by id
// Once set it stays set. It separates "no index" (YMALLOC_ENOENT) from "index without a match"
// (YMALLOC_AVL_NOT_FOUND).
bool g_tree = false;                        // the index exists
// Mirrors of what is armed under kTagBlock and kTagBlockZeroed. Arm or clear both sides together,
// or the model predicts the wrong call to fail.
Injection g_inject_block, g_inject_zeroed;
// Order means nothing here: drop() fills a hole with the last element, so an index or pointer into
// this vector does not survive a drop or a push_back.
std::vector<Block> g_blocks;

// --- module ids -------------------------------------------------------------------------------

constexpr unsigned kFixedIds = 48;
// 48 fixed ids plus 256 computed ones give 304 indexes, few enough that steps often meet a module
// that already has a record.
constexpr unsigned kIds = kFixedIds + 256;

std::uint32_t g_fixed[kFixedIds];

// Stores the 14 special ids first, then generates candidates until the table is full. The result
// is the same in each process, which replay depends on.
void make_fixed_ids()
{
    const std::uint32_t special[] = {1u, 2u, 0xffffffffu, 0x80000000u, 0x80000001u, 0x7fffffffu,
                                     YMALLOC_MAKE_ID(1, 0), YMALLOC_MAKE_ID(1, 1), YMALLOC_MAKE_ID(1, 0xfffff),
                                     YMALLOC_MAKE_ID(2, 7), YMALLOC_MAKE_ID(122, 1), YMALLOC_MAKE_ID(123, 1),
                                     YMALLOC_MAKE_ID(0x7ff, 0xfffff), YMALLOC_MAKE_ID(0x400, 3)};
    unsigned n = 0;
    for (std::uint32_t id : special)
        g_fixed[n++] = id;
    const std::uint32_t comps[] = {1, 3, 59, 60, 122, 0, 200, 0x3ff};
    // k counts candidates and n counts accepted ids, so a rejected candidate costs only another
    // round.
    for (std::uint32_t k = 0; n < kFixedIds; ++k) {
        const std::uint32_t comp = comps[k % 8];
        // The product wraps at 32 bits and the shift keeps its top 20, so the second argument
        // stays within 0 to 0xfffff. For k = 1 it is 0x9e377.
        std::uint32_t id = YMALLOC_MAKE_ID(comp, (k * 2654435761u) >> 12);
        if (k % 5 == 4)
            id |= YMALLOC_ID_ANON_BIT;
        // Id 0 must stay out, because the name lookup in op_names uses 0 for "no module found".
        if (id != 0 && std::find(g_fixed, g_fixed + n, id) == g_fixed + n)
            g_fixed[n++] = id;
    }
}

// Maps an index to the same id each time. The multiplications by odd constants and the xor-shifts
// are invertible in 32 bits, so the 256 computed ids differ from one another, though one may equal
// a fixed id.
std::uint32_t id_at(unsigned k)
{
    if (k < kFixedIds)
        return g_fixed[k];
    std::uint32_t x = (k - kFixedIds + 1) * 0x9e3779b1u;
    x ^= x >> 15;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    return x == 0 ? 0x1234u : x;
}

// --- names ------------------------------------------------------------------------------------

const char *cb_row(std::uint32_t id) { return ymalloc_comp_id_table[YMALLOC_ID_COMP(id)].name; }
// The text must match what expected_name() gives for index 0, since reset_names() registers this
// callback and then sets the index back to 0.
const char *cb_anon_default(std::uint32_t) { return "annonymous"; }
const char *cb_alpha(std::uint32_t) { return "alpha"; }
// Covers a callback that has no name to give; the library must then report a null name.
const char *cb_null(std::uint32_t) { return nullptr; }
// Depends on the whole id, so two modules of one component can have different names and a lookup
// cannot settle the match by component alone.
const char *cb_parity(std::uint32_t id) { return id % 2 != 0 ? "odd" : "even"; }

// 0 stands for the name the library gives without a callback.
const ymalloc_name_cb kCallbacks[] = {nullptr, cb_alpha, cb_null, cb_parity};
// Index into kCallbacks for each component; one registration holds for all modules of that
// component.
unsigned g_comp_cb[YMALLOC_COMP_MAX_VALID + 1];
unsigned g_anon_cb;
// Limits reset_names() to the components this input registered, instead of going through all of
// them in the library after each input.
bool g_cb_touched[YMALLOC_COMP_MAX_VALID + 1];
bool g_anon_touched;

// The anonymous test comes first because those ids share one callback whatever their component
// bits are. The range test must precede both table reads, which the component indexes.
const char *expected_name(std::uint32_t id)
{
    if (YMALLOC_ID_IS_ANON(id))
        return g_anon_cb == 0 ? "annonymous" : kCallbacks[g_anon_cb](id);
    const std::uint32_t comp = YMALLOC_ID_COMP(id);
    if (comp > YMALLOC_COMP_MAX_VALID)
        return nullptr;
    return g_comp_cb[comp] == 0 ? ymalloc_comp_id_table[comp].name : kCallbacks[g_comp_cb[comp]](id);
}

// Compares text, not addresses. Null matches only null, and strcmp never sees one.
bool same_name(const char *a, const char *b) { return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0; }

// Puts every callback of this input back to one that names as an unregistered row does.
void reset_names()
{
    for (unsigned c = 0; c <= YMALLOC_COMP_MAX_VALID; ++c)
        if (g_cb_touched[c]) {
            // A null callback is refused with YMALLOC_EINVAL, so a registration cannot be taken
            // back that way. cb_row answers with the table's own name instead, which is what index
            // 0 promises in expected_name().
            ymalloc_init(YMALLOC_MAKE_ID(c, 0), cb_row);
            g_comp_cb[c] = 0;
            g_cb_touched[c] = false;
        }
    if (g_anon_touched) {
        ymalloc_init(YMALLOC_ID_ANON_BIT, cb_anon_default);
        g_anon_cb = 0;
        g_anon_touched = false;
    }
}

// --- checks -----------------------------------------------------------------------------------

void check_module(std::uint32_t id)
{
    // Distinct starting values make an output that was not written likely to differ from the
    // model.
    std::uint64_t a = 1, f = 2, l = 3, s = 4, r = 5;
    const int rc = ymalloc_get_stats(id, &a, &f, &l, &s, &r);
    const auto it = g_records.find(id);
    // Also a valid outcome to check: a step that must not create a record, such as a same-size
    // realloc under a new id, is caught here if it did.
    if (it == g_records.end()) {
        FUZZ_CHECK(rc == YMALLOC_ENOENT, "module 0x%08x has no record in the model, ymalloc_get_stats gave %d", id, rc);
        return;
    }
    const Model &m = it->second;
    FUZZ_CHECK(rc == 0, "module 0x%08x: ymalloc_get_stats gave %d", id, rc);
    FUZZ_CHECK(a == m.alloc && f == m.free && l == m.fail && s == m.cur_size && r == m.cur_req,
               "module 0x%08x: {%llu %llu %llu %llu %llu}, model {%llu %llu %llu %llu %llu}", id,
               (unsigned long long)a, (unsigned long long)f, (unsigned long long)l, (unsigned long long)s,
               (unsigned long long)r, (unsigned long long)m.alloc, (unsigned long long)m.free,
               (unsigned long long)m.fail, (unsigned long long)m.cur_size, (unsigned long long)m.cur_req);
}

// Needs a live block, so callers run it before the call that may release it. It compares contents
// first, then the reference count, requested size and owning module.
void check_block(const Block &b)
{
    FUZZ_CHECK(std::memcmp(b.ptr, b.bytes.data(), b.bytes.size()) == 0, "block %p of 0x%08x (%zu bytes) changed",
               static_cast<void *>(b.ptr), b.id, b.bytes.size());
    FUZZ_CHECK(ymem_refcount(b.ptr) == b.refs, "block %p: count %d, model %d", static_cast<void *>(b.ptr),
               ymem_refcount(b.ptr), b.refs);
    FUZZ_CHECK(ymalloc_get_req_size(b.ptr) == static_cast<std::int32_t>(b.bytes.size()), "block %p: req size %d",
               static_cast<void *>(b.ptr), ymalloc_get_req_size(b.ptr));
    FUZZ_CHECK(ymalloc_verify(b.ptr) == b.id, "block %p: verify 0x%08x, model 0x%08x", static_cast<void *>(b.ptr),
               ymalloc_verify(b.ptr), b.id);
}

// Calls made under tag, the refused ones included.
std::uint64_t tag_attempts(std::uint32_t tag)
{
    // Zeroed first, so a tag for which nothing is written counts as 0.
    russet_tag_stats s{};
    russet_get_tag_stats(tag, &s);
    return s.calls + s.failures;
}

// The smallest record id above after (or the first with first), or none.
bool model_next(std::uint32_t after, bool first, std::uint32_t *out)
{
    // upper_bound is strict, and after need not be a record itself. With records 5 and 9, after 5
    // or 6 gives 9, and after 9 gives none.
    const auto it = first ? g_records.begin() : g_records.upper_bound(after);
    if (it == g_records.end())
        return false;
    *out = it->first;
    return true;
}

// Steps the library's walk and the model's map side by side. A missing, extra or misplaced record
// shows up as the first unequal pair, or as one side ending early.
void check_walk()
{
    std::uint32_t id = 0;
    int r = ymalloc_get_first(&id);
    if (!g_tree) {
        FUZZ_CHECK(r == YMALLOC_ENOENT, "no index yet, ymalloc_get_first gave %d", r);
        return;
    }
    auto it = g_records.begin();
    while (r == 0) {
        // Must precede the next check, which dereferences it.
        FUZZ_CHECK(it != g_records.end(), "walk gave 0x%08x past the last record", id);
        FUZZ_CHECK(id == it->first, "walk gave 0x%08x, model 0x%08x", id, it->first);
        ++it;
        r = ymalloc_get_next(id, &id);
    }
    // The walk has to stop with the search's own end code; any other nonzero code would also leave
    // the loop and is caught here.
    FUZZ_CHECK(r == static_cast<int>(YMALLOC_AVL_NOT_FOUND), "walk ended with 0x%x", static_cast<unsigned>(r));
    FUZZ_CHECK(it == g_records.end(), "walk ended before 0x%08x", it->first);
    FUZZ_CHECK(avl_tree_check(tree) == 0, "the index fails its invariants");
    FUZZ_CHECK(avl_tree_count(tree) == g_records.size(), "index holds %zu, model %zu", avl_tree_count(tree),
               g_records.size());
    std::uint64_t nodes = 0, bytes = 0;
    ymalloc_get_allocator_stats(&nodes, &bytes);
    // Refused attempts count too, so the sum uses tag_attempts() and holds after injected failures
    // of these tags as well.
    FUZZ_CHECK(nodes == tag_attempts(kTagCompareKey) + tag_attempts(kTagRecord) + tag_attempts(kTagTreeNode),
               "index counts %llu node allocations", (unsigned long long)nodes);
}

// --- the operations ---------------------------------------------------------------------------

struct Run {
    // Each decision of an operation is read from here. Changing the order, type or range of the
    // reads changes what a saved input does.
    FuzzedDataProvider &in;

    std::uint32_t pick_id()
    {
        const unsigned k = in.ConsumeIntegral<std::uint16_t>() % kIds;
        return id_at(k);
    }

    // Favours small blocks: 224 of the 256 byte values give 1 to 64, so r = 200 gives 9. The rest
    // draw from 1 to 4096. Size 0 is never returned.
    std::size_t pick_size()
    {
        const std::uint8_t r = in.ConsumeIntegral<std::uint8_t>();
        if (r < 224)
            return 1 + r % 64;
        return in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    }

    // Null when no block is live. The pointer goes stale as soon as g_blocks gains or loses an
    // element, so callers finish with it before that.
    Block *pick_block()
    {
        if (g_blocks.empty())
            return nullptr;
        return &g_blocks[in.ConsumeIntegralInRange<std::size_t>(0, g_blocks.size() - 1)];
    }

    // The registry's part of any allocation: finds or makes the record.
    Model &record_for(std::uint32_t id)
    {
        g_tree = true;
        // operator[] makes a zeroed entry for a new id. References into the map stay valid when
        // other ids are added.
        return g_records[id];
    }

    // An allocation of size bytes for id through the tracking allocator's tag: whether it must
    // succeed, with the model charged either way.
    bool expect_block(std::uint32_t id, std::size_t size, bool zeroed)
    {
        // The record is made before the failure is tested, because a refused block still leaves
        // its module with a record and one failure. Call this once, right before the library call
        // it predicts.
        Model &m = record_for(id);
        if ((zeroed ? g_inject_zeroed : g_inject_block).next_fails()) {
            m.fail += 1;
            return false;
        }
        m.alloc += 1;
        m.cur_size += size + kHead;
        m.cur_req += size;
        return true;
    }

    // Books the release of the whole block, so it belongs only where the last reference goes. It
    // needs b.bytes intact for the size.
    void released(const Block &b)
    {
        Model &m = g_records[b.id];
        m.free += 1;
        m.cur_size -= b.bytes.size() + kHead;
        m.cur_req -= b.bytes.size();
    }

    // A block where null was expected is as much an error as the reverse, since both mean that
    // model and library disagree on an injected failure.
    void got(void *p, std::uint32_t id, bool expected, const char *what)
    {
        FUZZ_CHECK((p != nullptr) == expected, "%s for 0x%08x gave %p, expected %s", what, id, p,
                   expected ? "a block" : "null");
        if (p != nullptr)
            FUZZ_CHECK(reinterpret_cast<std::uintptr_t>(p) % 4 == 0, "%s gave %p, not 4-byte aligned", what, p);
    }

    // Writes the pattern into the block and records it with one reference. bytes must have exactly
    // the requested length, as it becomes the model's size.
    void keep(void *p, std::uint32_t id, std::vector<unsigned char> bytes)
    {
        std::memcpy(p, bytes.data(), bytes.size());
        g_blocks.push_back(Block{static_cast<unsigned char *>(p), id, std::move(bytes), 1});
    }

    // Takes one input byte whatever the size, so large blocks do not use up the input. Seed 250
    // gives 250, 1, 8, and so on, modulo 256.
    std::vector<unsigned char> fill(std::size_t size)
    {
        std::vector<unsigned char> bytes(size);
        const std::uint8_t seed = in.ConsumeIntegral<std::uint8_t>();
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(seed + i * 7);
        return bytes;
    }

    void op_malloc()
    {
        const std::uint32_t id = pick_id();
        const std::size_t size = pick_size();
        // The prediction comes before the call: it uses up a step of the injection plan, just as
        // the call does in the tracking allocator.
        const bool ok = expect_block(id, size, false);
        void *p = ymalloc_named(id, size);
        got(p, id, ok, "ymalloc_named");
        if (p != nullptr)
            keep(p, id, fill(size));
        check_module(id);
    }

    void op_calloc()
    {
        const std::uint32_t id = pick_id();
        const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 16);
        const std::size_t each = in.ConsumeIntegralInRange<std::size_t>(1, 64);
        const bool ok = expect_block(id, count * each, true);
        void *p = ycalloc_named(id, count, each);
        got(p, id, ok, "ycalloc_named");
        if (p != nullptr) {
            const auto *c = static_cast<const unsigned char *>(p);
            // Must come before keep(), which overwrites the zeros.
            FUZZ_CHECK(std::all_of(c, c + count * each, [](unsigned char x) { return x == 0; }),
                       "ycalloc_named(0x%08x, %zu, %zu) is not zero-filled", id, count, each);
            keep(p, id, fill(count * each));
        }
        check_module(id);
    }

    void op_strdup()
    {
        const std::uint32_t id = pick_id();
        const std::string s = in.ConsumeRandomLengthString(96);
        const std::size_t len = std::strlen(s.c_str());  // up to an embedded NUL
        // The terminator is part of the request, so an empty string still asks for 1 byte.
        const bool ok = expect_block(id, len + 1, false);
        char *p = ystrdup_named(id, s.c_str());
        got(p, id, ok, "ystrdup_named");
        if (p != nullptr) {
            FUZZ_CHECK(std::memcmp(p, s.c_str(), len + 1) == 0, "ystrdup_named copy differs");
            std::vector<unsigned char> bytes(p, p + len + 1);
            g_blocks.push_back(Block{reinterpret_cast<unsigned char *>(p), id, std::move(bytes), 1});
        }
        check_module(id);
    }

    // Copies either a prefix of a live block, reading straight from library memory, or a fresh
    // buffer. src holds the expected bytes in both cases. from is not used after the push_back,
    // which may move the vector.
    void op_memdup()
    {
        const std::uint32_t id = pick_id();
        std::vector<unsigned char> src;
        Block *from = in.ConsumeBool() ? pick_block() : nullptr;
        if (from != nullptr)
            src.assign(from->bytes.begin(),
                       from->bytes.begin() + in.ConsumeIntegralInRange<std::size_t>(1, from->bytes.size()));
        else
            src = fill(pick_size());
        const bool ok = expect_block(id, src.size(), false);
        void *p = ymemdup_named(id, from != nullptr ? from->ptr : src.data(), src.size());
        got(p, id, ok, "ymemdup_named");
        if (p != nullptr) {
            FUZZ_CHECK(std::memcmp(p, src.data(), src.size()) == 0, "ymemdup_named copy differs");
            g_blocks.push_back(Block{static_cast<unsigned char *>(p), id, src, 1});
        }
        check_module(id);
    }

    // Drops the model's reference i; the last one releases the block.
    void drop(std::size_t i)
    {
        // Changes the model only; the caller has already made the library call that gives up the
        // reference.
        Block &b = g_blocks[i];
        if (--b.refs == 0) {
            released(b);
            // Closes the gap without shifting the rest. released() has to run first, because this
            // overwrites the block's id and size. If i is the last element, it is simply popped.
            g_blocks[i] = std::move(g_blocks.back());
            g_blocks.pop_back();
        }
    }

    void op_free()
    {
        if (g_blocks.empty()) {
            // With nothing to free, the null case is tried instead; it must return and change
            // nothing.
            yfree_named(nullptr);
            return;
        }
        const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, g_blocks.size() - 1);
        check_block(g_blocks[i]);
        // Copied because drop() may put another block into slot i. With references left, the block
        // stays in the model and later steps still check it.
        const std::uint32_t id = g_blocks[i].id;
        yfree_named(g_blocks[i].ptr);
        drop(i);
        check_module(id);
    }

    void op_lock()
    {
        Block *b = pick_block();
        if (b == nullptr) {
            FUZZ_CHECK(ymem_lock(nullptr) == nullptr && ymem_refcount(nullptr) == 0, "null block handling");
            return;
        }
        FUZZ_CHECK(ymem_lock(b->ptr) == b->ptr, "ymem_lock returned another pointer");
        // Each lock calls for one more free before the block may go; op_free and finish() count
        // down the same number.
        b->refs += 1;
        check_block(*b);
    }

    void op_realloc()
    {
        const std::uint32_t id = pick_id();
        // With no live block, or in one of eight draws, a null pointer is passed, which must act
        // as a plain allocation.
        if (g_blocks.empty() || in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            const std::size_t size = pick_size();
            const bool ok = expect_block(id, size, false);
            void *p = yrealloc_named(id, nullptr, size);
            got(p, id, ok, "yrealloc_named(null)");
            if (p != nullptr)
                keep(p, id, fill(size));
            check_module(id);
            return;
        }
        const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, g_blocks.size() - 1);
        Block &b = g_blocks[i];
        check_block(b);
        // Copied now, since b may refer to another block or to none after drop(). Both modules are
        // checked at the end, because a move charges the new one and may credit the old one.
        const std::uint32_t old_id = b.id;
        const std::size_t old_size = b.bytes.size();
        const int kind = in.ConsumeIntegralInRange<int>(0, 9);
        if (kind == 0) {  // size 0 drops one reference
            // The module named in the call is not touched in the model, so the check at the end
            // also shows that no record was made for it.
            FUZZ_CHECK(yrealloc_named(id, b.ptr, 0) == nullptr, "yrealloc_named(.., 0) gave a block");
            drop(i);
        } else if (kind == 1) {  // the same size keeps the block, and its module
            FUZZ_CHECK(yrealloc_named(id, b.ptr, old_size) == b.ptr, "same-size yrealloc_named moved the block");
            check_block(b);
        } else {
            std::size_t size = pick_size();
            // Keeps this branch to real moves, as the equal size is the case above: old size 64
            // and a pick of 64 become 65.
            if (size == old_size)
                size += 1;
            const bool ok = expect_block(id, size, false);
            void *p = yrealloc_named(id, b.ptr, size);
            got(p, id, ok, "yrealloc_named");
            if (p == nullptr) {
                // A failed move must leave the old block with its contents, its module and all its
                // references.
                check_block(b);
            } else {
                const std::size_t kept = std::min(size, old_size);
                FUZZ_CHECK(std::memcmp(p, b.bytes.data(), kept) == 0, "yrealloc_named copied wrongly");
                std::vector<unsigned char> bytes(b.bytes.begin(), b.bytes.begin() + kept);
                bytes.resize(size);
                std::memcpy(bytes.data(), p, kept);
                // The tail beyond the old contents has no promised value, so it is not compared
                // but given a pattern, which keep() then writes.
                for (std::size_t k = kept; k < size; ++k)
                    bytes[k] = static_cast<unsigned char>(k);
                // Only one reference moves away. If the old block was locked, it lives on with its
                // old bytes beside the new one.
                drop(i);  // b may be gone from here on
                keep(p, id, std::move(bytes));
            }
        }
        check_module(id);
        check_module(old_id);
    }

    void op_oversize()
    {
        const std::uint32_t id = pick_id();
        // Sizes at or near the top of size_t and of 32 bits, where adding a header could wrap or
        // pass the 32-bit limit.
        const std::size_t huge[] = {SIZE_MAX, SIZE_MAX - 11, std::size_t{UINT32_MAX} - 11, std::size_t{UINT32_MAX}};
        const std::size_t size = huge[in.ConsumeIntegralInRange<int>(0, 3)];
        const unsigned char src[4] = {1, 2, 3, 4};
        void *p = nullptr;
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: p = ymalloc_named(id, size); break;
        // The product wraps: SIZE_MAX is a multiple of 3, so (SIZE_MAX / 3 + 1) * 3 comes out as
        // 2. A multiplication without an overflow test would see a 2-byte request.
        case 1: p = ycalloc_named(id, SIZE_MAX / 3 + 1, 3); break;
        // The product is 2^32, one more than UINT32_MAX, so it is too large even where size_t can
        // hold it.
        case 2: p = ycalloc_named(id, 0x10000, 0x10000); break;
        // src has 4 bytes, so the refusal has to come before anything is read from it.
        case 3: p = ymemdup_named(id, src, size); break;
        default: {
            Block *b = pick_block();
            p = yrealloc_named(id, b != nullptr ? b->ptr : nullptr, size);
            if (b != nullptr)
                check_block(*b);
            break;
        }
        }
        FUZZ_CHECK(p == nullptr, "an oversize request for 0x%08x gave %p", id, p);
        // Counts one failure and makes the record if there was none. next_fails() is not called,
        // so the model expects the refusal before the tracking allocator is asked and an armed
        // injection stays as it was.
        record_for(id).fail += 1;
        check_module(id);
    }

    void op_inject()
    {
        const std::uint32_t skip = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
        const std::uint32_t count = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            russet_inject_failure(kTagBlock, skip, count);
            // A count of 0 disarms, and skip is cleared with it so that the mirror equals a fresh
            // Injection. A new plan replaces the old one.
            g_inject_block = Injection{count == 0 ? 0 : skip, count};
            break;
        case 1:
            russet_inject_failure(kTagBlockZeroed, skip, count);
            g_inject_zeroed = Injection{count == 0 ? 0 : skip, count};
            break;
        default:
            // A thread-level cache entry that cannot be made changes nothing the model sees.
            russet_inject_failure(in.ConsumeBool() ? kTagNodeAlloc : kTagNodeLookup, skip, count);
            break;
        }
    }

    // A module's first allocation that cannot make its record: null, nothing counted, no record.
    void op_record_failure()
    {
        const std::uint32_t id = pick_id();
        // Only a module without a record reaches the creation path that is made to fail here.
        if (g_records.count(id) != 0)
            return;
        if (!g_tree) {  // the first creation also makes the index: let it happen normally
            op_malloc();
            return;
        }
        // Two places to fail: the memory for the record, or its insertion into the index. Each is
        // armed for one failure, which the call below must use up, as finish() clears neither.
        if (in.ConsumeBool())
            russet_inject_failure(kTagRecord, 0, 1);
        else
            avl_tree_inject_result(AVL_OP_INSERT, AVL_ERR_NOMEM);
        // The model's block injection is not advanced, because the call must give up before it
        // asks for the block.
        FUZZ_CHECK(ymalloc_named(id, pick_size()) == nullptr, "a record that could not be made gave a block");
        check_module(id);
    }

    void op_stats()
    {
        const std::uint32_t id = pick_id();
        // Each of the low five bits asks for one output, and the others are passed as null. Mask 5
        // asks for alloc and fail only.
        const unsigned mask = in.ConsumeIntegral<std::uint8_t>() & 31;
        std::uint64_t v[5] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
        auto out = [&](int k) { return (mask >> k & 1) != 0 ? &v[k] : nullptr; };
        const int rc = ymalloc_get_stats(id, out(0), out(1), out(2), out(3), out(4));
        const auto it = g_records.find(id);
        if (it == g_records.end()) {
            FUZZ_CHECK(rc == YMALLOC_ENOENT, "ymalloc_get_stats(0x%08x) gave %d for no record", id, rc);
            // All ones marks an output as unwritten; a failed lookup must leave even the requested
            // ones alone.
            for (std::uint64_t x : v)
                FUZZ_CHECK(x == ~0ull, "ymalloc_get_stats wrote an output for no record");
            return;
        }
        FUZZ_CHECK(rc == 0, "ymalloc_get_stats(0x%08x) gave %d", id, rc);
        const Model &m = it->second;
        const std::uint64_t want[5] = {m.alloc, m.free, m.fail, m.cur_size, m.cur_req};
        for (int k = 0; k < 5; ++k)
            FUZZ_CHECK(v[k] == ((mask >> k & 1) != 0 ? want[k] : ~0ull), "ymalloc_get_stats output %d", k);
    }

    void op_next()
    {
        std::uint32_t out = 0xdeadbeefu;
        if (in.ConsumeBool()) {
            const int rc = ymalloc_get_first(&out);
            std::uint32_t want = 0;
            if (!g_tree)
                FUZZ_CHECK(rc == YMALLOC_ENOENT, "ymalloc_get_first gave %d before the index", rc);
            else if (model_next(0, true, &want))
                FUZZ_CHECK(rc == 0 && out == want, "ymalloc_get_first gave %d, 0x%08x", rc, out);
            else
                FUZZ_CHECK(rc == static_cast<int>(YMALLOC_AVL_NOT_FOUND), "ymalloc_get_first on none gave %d", rc);
            return;
        }
        // Half of the keys lie around a known id: one below, the id itself, or one above. That
        // tests the strict "greater than" at its edge. The arithmetic wraps at 32 bits, and the
        // key needs no record.
        const std::uint32_t after = in.ConsumeBool() ? pick_id() + in.ConsumeIntegralInRange<std::uint32_t>(0, 2) - 1
                                                     : in.ConsumeIntegral<std::uint32_t>();
        const int rc = ymalloc_get_next(after, &out);
        std::uint32_t want = 0;
        if (!g_tree)
            FUZZ_CHECK(rc == YMALLOC_ENOENT, "ymalloc_get_next gave %d before the index", rc);
        else if (model_next(after, false, &want))
            FUZZ_CHECK(rc == 0 && out == want, "ymalloc_get_next(0x%08x) gave %d, 0x%08x, model 0x%08x", after, rc,
                       out, want);
        else
            FUZZ_CHECK(rc == static_cast<int>(YMALLOC_AVL_NOT_FOUND) && out == 0xdeadbeefu,
                       "ymalloc_get_next(0x%08x) past the end gave %d", after, rc);
    }

    void op_search_failure()
    {
        // Without an index the expected answer is YMALLOC_ENOENT, not a search result, and the
        // armed result could then hit a later step.
        if (!g_tree)
            return;
        const std::uint32_t code = in.ConsumeBool() ? AVL_ERR_NOT_FOUND : AVL_ERR_INVALID;
        std::uint32_t out = 0xdeadbeefu;
        avl_tree_inject_result(AVL_OP_SEARCH, code);
        const int rc = in.ConsumeBool() ? ymalloc_get_first(&out) : ymalloc_get_next(in.ConsumeIntegral<std::uint32_t>(), &out);
        // The search's code must come back unchanged, and the output must stay unwritten.
        FUZZ_CHECK(rc == static_cast<int>(code) && out == 0xdeadbeefu, "a failed search gave %d", rc);
    }

    void op_names()
    {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {  // register a callback
            // Starts at 1 because entry 0 is the null pointer, which is not a callback to
            // register.
            const unsigned cb = in.ConsumeIntegralInRange<unsigned>(1, 3);
            const std::uint32_t id = pick_id();
            const int rc = ymalloc_init(id, kCallbacks[cb]);
            if (YMALLOC_ID_IS_ANON(id)) {
                FUZZ_CHECK(rc == 0, "ymalloc_init(anonymous) gave %d", rc);
                g_anon_cb = cb;
                g_anon_touched = true;
            } else if (YMALLOC_ID_COMP(id) > YMALLOC_COMP_MAX_VALID) {
                FUZZ_CHECK(rc == YMALLOC_EINVAL, "ymalloc_init(0x%08x) gave %d", id, rc);
            } else {
                FUZZ_CHECK(rc == 0, "ymalloc_init(0x%08x) gave %d", id, rc);
                g_comp_cb[YMALLOC_ID_COMP(id)] = cb;
                g_cb_touched[YMALLOC_ID_COMP(id)] = true;
            }
            // Must be refused for any id and must leave the callback just registered in place;
            // later name checks would show a change.
            FUZZ_CHECK(ymalloc_init(id, nullptr) == YMALLOC_EINVAL, "ymalloc_init with no callback");
            break;
        }
        case 1: {
            // Names do not depend on records, so ids that never allocated are asked for as well.
            const std::uint32_t id = in.ConsumeBool() ? pick_id() : in.ConsumeIntegral<std::uint32_t>();
            const char *name = ymalloc_get_name(id);
            FUZZ_CHECK(same_name(name, expected_name(id)), "ymalloc_get_name(0x%08x) is \"%s\"", id,
                       name != nullptr ? name : "(null)");
            break;
        }
        default: {
            std::string name;
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: name = in.ConsumeRandomLengthString(12).c_str(); break;  // the library reads up to a NUL
            case 1: name = ymalloc_comp_id_table[in.ConsumeIntegralInRange<unsigned>(0, YMALLOC_COMP_ROWS - 1)].name; break;
            case 2: name = "annonymous"; break;
            default: {
                const char *n = expected_name(pick_id());
                // A module may have no name, and a std::string cannot be built from null; "odd" is
                // then a name that cb_parity can give.
                name = n != nullptr ? n : "odd";
                break;
            }
            }
            std::uint32_t want = 0;
            // The map ascends, so the break picks the lowest matching id. If cb_alpha names a
            // component with several records, the lowest of them is the answer to "alpha". want
            // stays 0 when nothing matches.
            for (const auto &[id, m] : g_records) {
                if (YMALLOC_ID_COMP(id) > YMALLOC_COMP_MAX_VALID)
                    continue;
                const char *n = expected_name(id);
                if (n != nullptr && name == n) {
                    want = id;
                    break;
                }
            }
            const std::uint32_t got_id = ymalloc_name_to_id(name.c_str());
            FUZZ_CHECK(got_id == want,
                       "ymalloc_name_to_id(\"%s\") is 0x%08x (named \"%s\", %s record in the model), model 0x%08x",
                       name.c_str(), got_id, got_id != 0 && ymalloc_get_name(got_id) ? ymalloc_get_name(got_id) : "-",
                       g_records.count(got_id) != 0 ? "a" : "no", want);
            break;
        }
        }
    }

    void finish()
    {
        // Undo what would leak into the next input.
        russet_inject_failure(kTagBlock, 0, 0);
        russet_inject_failure(kTagBlockZeroed, 0, 0);
        russet_inject_failure(kTagNodeAlloc, 0, 0);
        russet_inject_failure(kTagNodeLookup, 0, 0);
        // Cleared together with the library's side above, so that both start the next input with
        // nothing armed.
        g_inject_block = g_inject_zeroed = Injection{};
        // Each pass gives up one reference, so a block with refs 3 is checked and freed three
        // times before it leaves the vector. b must not be used after drop().
        while (!g_blocks.empty()) {
            Block &b = g_blocks.back();
            check_block(b);
            yfree_named(b.ptr);
            drop(g_blocks.size() - 1);
        }
        // Goes through the records of earlier inputs too. As each input ends with no live blocks,
        // the current sizes must be 0 and allocations must equal frees for all of them.
        for (const auto &[id, m] : g_records) {
            check_module(id);
            FUZZ_CHECK(m.cur_size == 0 && m.cur_req == 0 && m.alloc == m.free, "model of 0x%08x holds bytes", id);
        }
        check_walk();
        reset_names();
        ythread_state = 0;
    }

    void run()
    {
        ythread_state = in.ConsumeBool() ? 1 : 0;
        // Stops at 256 steps or when the input is used up. A step that runs short of bytes still
        // completes, because the provider then returns the low end of each range.
        for (unsigned step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
            switch (in.ConsumeIntegralInRange<int>(0, 17)) {
            // Repeated labels set the weights: malloc, free and realloc get two of the 18 draws
            // each, the others one.
            case 0: case 1: op_malloc(); break;
            case 2: op_calloc(); break;
            case 3: op_strdup(); break;
            case 4: op_memdup(); break;
            case 5: case 6: op_free(); break;
            case 7: op_lock(); break;
            case 8: case 9: op_realloc(); break;
            case 10: op_oversize(); break;
            case 11: op_inject(); break;
            case 12: op_record_failure(); break;
            case 13: op_stats(); break;
            case 14: op_next(); break;
            case 15: op_search_failure(); break;
            case 16: op_names(); break;
            // Switches the state in mid-input, so blocks made under one value are also locked,
            // resized and freed under the other.
            default: ythread_state = ythread_state == 1 ? 0 : 1; break;
            }
        }
        finish();
    }
};

}  // namespace

// libFuzzer calls this once before the first input; until then g_fixed holds zeros, which must not
// be used as ids.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    make_fixed_ids();
    return 0;
}

// An empty input is valid: it runs no step and goes straight to the checks in finish().
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Run{in}.run();
    return 0;
}

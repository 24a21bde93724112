/*
 * Runs an AVL tree library through its C interface and compares results with std::set, fixed
 * expectations and an accounting allocator. Tree and object blocks come from callbacks that reach
 * their bookkeeping through globals, so the fixture points g_heap at its own Heap before it
 * creates a tree. Tests then allocate an object, set its key and insert it, in that order, and
 * check structure, counts and block ownership. The placement test at the end uses a static arena
 * instead, to control the exact address of the block the tree receives.
 */
#include "avl_tree.h"
#include "avltree_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Line size the tests assume for object alignment and for the extent each object owns.
constexpr size_t kLine = 64;

// The bytes of the lines an object of size bytes touches, from its start.
size_t lines_of(size_t size) { return (size + kLine - 1) / kLine * kLine; }

// The caller's object as stored in the tree: only key takes part in the ordering, and payload
// marks where the bytes after the key begin.
struct Item {
    uint32_t key;
    uint32_t payload;
};

bool g_descending = false; // flipped to break the order of a built tree

// Orders by unsigned key with comparisons rather than a subtraction, which would wrap: 0x80000001
// against 1 must be greater, though as signed values it would be less. Swapping the two local
// copies reverses every answer without touching the objects.
int compare_items(const void *a, const void *b)
{
    uint32_t x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
    if (g_descending)
        std::swap(x, y);
    return x < y ? AVL_LESS : x == y ? AVL_EQUAL : AVL_GREATER;
}

// Counts and owns every block handed to the tree, so each test ends without leaks even though a
// tree and its objects are never destroyed.
struct Heap {
    // Block start to requested size. The address order matters: a test finds the block that
    // contains an object with upper_bound.
    std::map<void *, size_t> live;
    unsigned allocs = 0;
    unsigned releases = 0;
    // Makes heap_alloc return null; the attempt still counts in allocs.
    bool fail = false;
    std::vector<void *> foreign_releases;

    // Frees directly instead of through heap_release, because g_heap is already null when the
    // fixture's members are destroyed.
    ~Heap()
    {
        for (auto &[p, size] : live)
            std::free(p);
    }
};
// The callbacks carry no context argument, so they find the current test's Heap here. It is valid
// only between SetUp and TearDown.
Heap *g_heap;

// Counts the call before it can fail, so a test can tell a refusal made by the tree itself (count
// unchanged) from a failed callback. The block is zeroed by calloc.
void *heap_alloc(size_t size)
{
    ++g_heap->allocs;
    if (g_heap->fail)
        return nullptr;
    void *p = std::calloc(1, size);
    g_heap->live[p] = size;
    return p;
}

void heap_release(void *p)
{
    ++g_heap->releases;
    // A pointer that is not the start of a live block, such as an interior pointer or one released
    // twice, is recorded instead of freed, since passing it to free would be undefined. TearDown
    // then reports it.
    if (g_heap->live.erase(p) == 0) {
        g_heap->foreign_releases.push_back(p);
        return;
    }
    std::free(p);
}

// Gives each test an empty tree on a fresh Heap. The tree's own block is already in heap_.live and
// counted in heap_.allocs when the test body starts, so tests compare with a saved count or allow
// for that one block.
class AvlTree : public testing::Test {
protected:
    void SetUp() override
    {
        // Must precede the init call, which already allocates through heap_alloc.
        g_heap = &heap_;
        // A test that stopped while the order was reversed would otherwise pass that order on to
        // the next one.
        g_descending = false;
        ASSERT_EQ(avl_tree_init_v2(compare_items, heap_alloc, heap_release, 0, &tree_), AVL_OK);
    }
    void TearDown() override
    {
        EXPECT_TRUE(heap_.foreign_releases.empty()) << "released a block it was never given";
        g_heap = nullptr;
    }

    // Allocates an object without inserting it; a null tree means tree_. The tree argument matters
    // because an object belongs to the tree that allocated it, and others refuse it. Returns null,
    // with a recorded failure, if the allocation fails.
    Item *make(uint32_t key, avl_tree *tree = nullptr)
    {
        void *p = nullptr;
        EXPECT_EQ(avl_tree_allocate_object(tree ? tree : tree_, &p, sizeof(Item)), AVL_OK);
        auto *item = static_cast<Item *>(p);
        if (item)
            item->key = key;
        return item;
    }

    // Returns the object even when the insert was refused; the failed expectation is recorded but
    // does not stop the test.
    Item *insert(uint32_t key)
    {
        Item *item = make(key);
        EXPECT_EQ(avl_tree_insert(tree_, item, 0), AVL_OK) << "key " << key;
        return item;
    }

    // The result of a search, with the object found or null.
    std::pair<uint32_t, Item *> search(uint32_t mode, const Item *key)
    {
        // Starting from null makes a failed search yield a null object, provided the tree leaves
        // the output alone on failure.
        void *out = nullptr;
        uint32_t rc = avl_tree_search(tree_, mode, key, &out, 0);
        return {rc, static_cast<Item *>(out)};
    }

    // Checks the tree's own invariants, then the height. An AVL tree of n nodes is at most about
    // 1.44 * log2(n + 2) high; 1.45 leaves a little room for rounding. For n = 1 the bound is
    // about 2.3 and the height 1. The ASSERTs return only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void expect_sound()
    {
        ASSERT_EQ(avl_tree_check(tree_), 0);
        size_t n = avl_tree_count(tree_);
        ASSERT_LE(static_cast<double>(avl_tree_height(tree_)), 1.45 * std::log2(n + 2.0))
            << "count " << n;
    }

    Heap heap_;
    avl_tree *tree_ = nullptr;
};

// Random inserts and searches in all modes against std::set, over seeds and sizes. Keys come from
// a pool of full-range values so duplicates and keys with bit 31 set both occur.
class AvlTreeModel : public AvlTree, public testing::WithParamInterface<std::pair<unsigned, size_t>> {};

TEST_P(AvlTreeModel, MatchesOrderedSet)
{
    auto [seed, size] = GetParam();
    std::mt19937 rng(seed);
    // About twice as many keys as size and 3 * size steps, a quarter of them inserts on average,
    // so lookups meet both present and absent keys. Size 8 gives 20 keys and 24 steps.
    std::vector<uint32_t> pool(2 * size + 4);
    for (auto &k : pool)
        k = static_cast<uint32_t>(rng());
    // The extremes and both sides of bit 31 replace random values, so that they can be drawn in
    // every run.
    pool[0] = 0;
    pool[1] = 0x7fffffffu;
    pool[2] = 0x80000000u;
    pool[3] = 0xffffffffu;

    std::set<uint32_t> model;
    // Maps each key in the model to the object inserted for it, so a search is checked for the
    // very object and not just for an equal key.
    std::map<uint32_t, Item *> objects;
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    for (size_t step = 0; step < 3 * size; ++step) {
        uint32_t key = pool[pick(rng)];
        Item probe{key, 0};
        switch (rng() % 4) {
        case 0: {
            auto [rc, found] = search(AVL_SEARCH_EXACT, &probe);
            if (model.count(key)) {
                ASSERT_EQ(rc, AVL_OK);
                ASSERT_EQ(found, objects[key]);
            } else {
                ASSERT_EQ(rc, AVL_ERR_NOT_FOUND);
                ASSERT_EQ(found, nullptr);
            }
            break;
        }
        case 1: {
            auto [rc, found] = search(AVL_SEARCH_NEXT, &probe);
            // upper_bound is strictly greater, which is what NEXT must return whether or not the
            // key itself is in the tree.
            auto next = model.upper_bound(key);
            if (next != model.end()) {
                ASSERT_EQ(rc, AVL_OK);
                ASSERT_EQ(found, objects[*next]) << "after " << key;
            } else {
                ASSERT_EQ(rc, AVL_ERR_NOT_FOUND);
            }
            break;
        }
        case 2: {
            auto [rc, found] = search(AVL_SEARCH_FIRST, nullptr);
            if (!model.empty()) {
                ASSERT_EQ(rc, AVL_OK);
                ASSERT_EQ(found, objects[*model.begin()]);
            } else {
                ASSERT_EQ(rc, AVL_ERR_NOT_FOUND);
            }
            break;
        }
        default: {
            Item *item = make(key);
            uint32_t rc = avl_tree_insert(tree_, item, 0);
            // The model decides which result is right: its insert reports false for a key it
            // already holds, and the tree must then refuse the twin.
            if (model.insert(key).second) {
                ASSERT_EQ(rc, AVL_OK);
                objects[key] = item;
            } else {
                ASSERT_EQ(rc, AVL_ERR_EXISTS);
                // A refused object was never linked, so it still belongs to the caller and can be
                // freed at once.
                ASSERT_EQ(avl_tree_free_object(tree_, item), AVL_OK);
            }
            break;
        }
        }
        // Checked after every step, searches included, so a search that changed the tree would
        // show up here.
        ASSERT_EQ(avl_tree_count(tree_), model.size());
        ASSERT_NO_FATAL_FAILURE(expect_sound()) << "step " << step;
    }
}

// Each pair is a seed and a size. The seed fixes the generator's sequence, and the two larger
// sizes run with two seeds each.
INSTANTIATE_TEST_SUITE_P(SeedsAndSizes, AvlTreeModel,
                         testing::Values(std::pair{1u, size_t{1}}, std::pair{2u, size_t{8}},
                                         std::pair{3u, size_t{64}}, std::pair{4u, size_t{64}},
                                         std::pair{5u, size_t{700}}, std::pair{6u, size_t{700}}));

// Sorted input is the worst case for balance; 2^12 - 1 keys must give the perfect tree. The keys
// straddle bit 31 so a signed comparison would misplace half of them.
TEST_F(AvlTree, SequentialInsertsStayBalanced)
{
    constexpr uint32_t kCount = 4095;
    for (bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        // Each direction gets a new tree. The previous one is dropped without being destroyed, and
        // its blocks stay in heap_ until the fixture ends.
        ASSERT_EQ(avl_tree_init_v2(compare_items, heap_alloc, heap_release, 0, &tree_), AVL_OK);
        // 0x80000000 - 2047 = 0x7ffff801, so the 4095 keys run up to 0x800007ff with 0x80000000 in
        // the middle.
        uint32_t base = 0x80000000u - kCount / 2;
        for (uint32_t i = 0; i < kCount; ++i) {
            // Descending starts at base + 4094 and ends at base, so both directions insert the
            // same set of keys.
            insert(base + (descending ? kCount - 1 - i : i));
            ASSERT_NO_FATAL_FAILURE(expect_sound()) << "after " << i + 1;
        }
        EXPECT_EQ(avl_tree_count(tree_), kCount);
        // Twelve full levels hold 2^12 - 1 = 4095 nodes, so no lower tree could hold them.
        EXPECT_EQ(avl_tree_height(tree_), 12u);
        auto [rc, first] = search(AVL_SEARCH_FIRST, nullptr);
        ASSERT_EQ(rc, AVL_OK);
        EXPECT_EQ(first->key, base);

        // Walking with NEXT from the first object visits every key in order.
        uint32_t walked = 1;
        // The first object is counted before the loop, and the increment runs only after a step
        // that found another. The final NOT_FOUND breaks out first, which leaves the total at
        // exactly kCount.
        for (Item *at = first;; ++walked) {
            auto [next_rc, next] = search(AVL_SEARCH_NEXT, at);
            if (next_rc == AVL_ERR_NOT_FOUND)
                break;
            ASSERT_EQ(next_rc, AVL_OK);
            ASSERT_EQ(next->key, at->key + 1);
            at = next;
        }
        EXPECT_EQ(walked, kCount);
    }
}

TEST_F(AvlTree, DuplicateInsertIsRefused)
{
    Item *a = insert(0x80000001u);
    Item *twin = make(0x80000001u);
    EXPECT_EQ(avl_tree_insert(tree_, twin, 0), AVL_ERR_EXISTS);
    EXPECT_EQ(avl_tree_insert(tree_, a, 0), AVL_ERR_EXISTS) << "the same object twice";
    EXPECT_EQ(avl_tree_count(tree_), 1u);
    EXPECT_EQ(avl_tree_check(tree_), 0);
    // Searching with the twin as the key must return the stored object, not the key passed in.
    EXPECT_EQ(search(AVL_SEARCH_EXACT, twin).second, a);
}

TEST_F(AvlTree, SearchOnEmptyTreeFindsNothing)
{
    Item probe{5, 0};
    for (uint32_t mode : {AVL_SEARCH_EXACT, AVL_SEARCH_NEXT, AVL_SEARCH_FIRST}) {
        // A non-null start value reveals any write on failure, even a write of null.
        void *out = &probe;
        EXPECT_EQ(avl_tree_search(tree_, mode, &probe, &out, 0), AVL_ERR_NOT_FOUND) << "mode " << mode;
        EXPECT_EQ(out, &probe) << "written on failure, mode " << mode;
    }
    EXPECT_EQ(avl_tree_count(tree_), 0u);
    EXPECT_EQ(avl_tree_height(tree_), 0u);
    EXPECT_EQ(avl_tree_check(tree_), 0);
}

TEST_F(AvlTree, NextOfTheLastOrOfAnAbsentKey)
{
    // The last key has bit 31 set: under a signed comparison it would be negative and come first,
    // and both NEXT answers below would change.
    for (uint32_t k : {10u, 20u, 0xfffffff0u})
        insert(k);
    Item probe{15, 0};
    EXPECT_EQ(search(AVL_SEARCH_NEXT, &probe).second->key, 20u);
    probe.key = 20;
    EXPECT_EQ(search(AVL_SEARCH_NEXT, &probe).second->key, 0xfffffff0u);
    probe.key = 0xfffffff0u;
    EXPECT_EQ(search(AVL_SEARCH_NEXT, &probe).first, AVL_ERR_NOT_FOUND);
    probe.key = 15;
    EXPECT_EQ(search(AVL_SEARCH_EXACT, &probe).first, AVL_ERR_NOT_FOUND);
}

TEST_F(AvlTree, InvalidArgumentsAreRefused)
{
    avl_tree *other = nullptr;
    ASSERT_EQ(avl_tree_init_v2(compare_items, heap_alloc, heap_release, 0, &other), AVL_OK);
    Item *in_tree = insert(1);
    Item *loose = make(2);
    // Comes from the same callbacks as tree_'s objects, so only the tree's own record of ownership
    // can tell it apart.
    Item *foreign = make(3, other);
    avl_tree *out = nullptr;
    void *obj = nullptr;
    Item key{1, 0};

    // The calls are stored as lambdas and run in the loop below, so the checks after each one can
    // name the case responsible.
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
    };
    const Case cases[] = {
        {"init null compare", [&] { return avl_tree_init_v2(nullptr, heap_alloc, heap_release, 0, &out); }},
        {"init null alloc", [&] { return avl_tree_init_v2(compare_items, nullptr, heap_release, 0, &out); }},
        {"init null release", [&] { return avl_tree_init_v2(compare_items, heap_alloc, nullptr, 0, &out); }},
        {"init flags", [&] { return avl_tree_init_v2(compare_items, heap_alloc, heap_release, 1, &out); }},
        {"init null out", [&] { return avl_tree_init_v2(compare_items, heap_alloc, heap_release, 0, nullptr); }},
        {"allocate null tree", [&] { return avl_tree_allocate_object(nullptr, &obj, 8); }},
        {"allocate null out", [&] { return avl_tree_allocate_object(tree_, nullptr, 8); }},
        {"insert null tree", [&] { return avl_tree_insert(nullptr, loose, 0); }},
        {"insert null object", [&] { return avl_tree_insert(tree_, nullptr, 0); }},
        {"insert flags", [&] { return avl_tree_insert(tree_, loose, 0x10); }},
        {"insert other tree's object", [&] { return avl_tree_insert(tree_, foreign, 0); }},
        {"search null tree", [&] { return avl_tree_search(nullptr, AVL_SEARCH_FIRST, nullptr, &obj, 0); }},
        {"search null out", [&] { return avl_tree_search(tree_, AVL_SEARCH_EXACT, &key, nullptr, 0); }},
        {"search flags", [&] { return avl_tree_search(tree_, AVL_SEARCH_EXACT, &key, &obj, 1); }},
        {"search exact null key", [&] { return avl_tree_search(tree_, AVL_SEARCH_EXACT, nullptr, &obj, 0); }},
        {"search next null key", [&] { return avl_tree_search(tree_, AVL_SEARCH_NEXT, nullptr, &obj, 0); }},
        {"search mode 0", [&] { return avl_tree_search(tree_, 0, &key, &obj, 0); }},
        {"search mode 2", [&] { return avl_tree_search(tree_, 2, &key, &obj, 0); }},
        {"search mode 5", [&] { return avl_tree_search(tree_, 5, &key, &obj, 0); }},
        {"search mode 7", [&] { return avl_tree_search(tree_, 7, &key, &obj, 0); }},
        {"free null tree", [&] { return avl_tree_free_object(nullptr, loose); }},
        {"free null object", [&] { return avl_tree_free_object(tree_, nullptr); }},
        {"free object in tree", [&] { return avl_tree_free_object(tree_, in_tree); }},
        {"free other tree's object", [&] { return avl_tree_free_object(tree_, foreign); }},
    };
    unsigned allocs = heap_.allocs;
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), AVL_ERR_INVALID) << c.name;
        // out and obj are shared by all cases and never reset, so both must still be null after
        // every refused call.
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(obj, nullptr) << c.name;
    }
    EXPECT_EQ(heap_.allocs, allocs) << "a refused call allocated";
    EXPECT_EQ(heap_.releases, 0u) << "a refused call released";
    // Only in_tree is linked: neither the loose nor the foreign object got in, and the refused
    // free did not remove it.
    EXPECT_EQ(avl_tree_count(tree_), 1u);
    EXPECT_EQ(avl_tree_check(tree_), 0);
}

TEST_F(AvlTree, OneAllocationPerObjectAndForInit)
{
    avl_tree *tree = nullptr;
    unsigned before = heap_.allocs;
    ASSERT_EQ(avl_tree_init_v2(compare_items, heap_alloc, heap_release, 0, &tree), AVL_OK);
    EXPECT_EQ(heap_.allocs, before + 1);

    // Covers an empty object, sizes that do not fill a line, and one of many lines.
    for (size_t size : {size_t{0}, size_t{1}, sizeof(Item), size_t{13}, size_t{4096}}) {
        before = heap_.allocs;
        void *obj = nullptr;
        ASSERT_EQ(avl_tree_allocate_object(tree, &obj, size), AVL_OK);
        EXPECT_EQ(heap_.allocs, before + 1) << "size " << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(obj) % kLine, 0u) << "size " << size;

        // The object lies inside the one block, with the header in front of it, and the block
        // reaches to the end of the object's last line.
        auto block = heap_.live.upper_bound(obj);
        // upper_bound gives the first block that starts after the object, so the one before it is
        // the only candidate to contain it. If that were begin(), no block would start at or below
        // the object.
        ASSERT_NE(block, heap_.live.begin());
        --block;
        auto *start = static_cast<unsigned char *>(block->first);
        auto *bytes = static_cast<unsigned char *>(obj);
        // Strictly greater, because the header needs room before the object.
        EXPECT_GT(bytes, start);
        EXPECT_LE(bytes + lines_of(size), start + block->second) << "size " << size;
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(bytes[i], 0) << "byte " << i << " of size " << size;
    }

    // Inserting and searching never allocate.
    before = heap_.allocs;
    // The factor keeps all 100 keys distinct without wrapping: the largest is 99 * 0x02000001 =
    // 0xc6000063. Bit 31 is set from k = 64 on.
    for (uint32_t k = 0; k < 100; ++k)
        insert(k * 0x02000001u);
    // The 100 allocations are those of make, one per object; the inserts add none.
    EXPECT_EQ(heap_.allocs, before + 100);
    Item probe{0, 0};
    search(AVL_SEARCH_EXACT, &probe);
    search(AVL_SEARCH_NEXT, &probe);
    search(AVL_SEARCH_FIRST, nullptr);
    EXPECT_EQ(heap_.allocs, before + 100);
}

TEST_F(AvlTree, FailingAllocationIsNoMem)
{
    heap_.fail = true;
    avl_tree *tree = nullptr;
    EXPECT_EQ(avl_tree_init_v2(compare_items, heap_alloc, heap_release, 0, &tree), AVL_ERR_NOMEM);
    EXPECT_EQ(tree, nullptr);
    void *obj = nullptr;
    EXPECT_EQ(avl_tree_allocate_object(tree_, &obj, sizeof(Item)), AVL_ERR_NOMEM);
    EXPECT_EQ(obj, nullptr);
    // The callback works again from here, so the NOMEM for SIZE_MAX can come only from the tree's
    // own size check, made before it calls the callback.
    heap_.fail = false;
    unsigned before = heap_.allocs;
    EXPECT_EQ(avl_tree_allocate_object(tree_, &obj, SIZE_MAX), AVL_ERR_NOMEM);
    EXPECT_EQ(heap_.allocs, before) << "header plus size wrapped around";
}

TEST_F(AvlTree, FreeObjectReleasesTheWholeBlock)
{
    Item *item = make(7);
    ASSERT_EQ(heap_.live.size(), 2u); // the tree and the object
    EXPECT_EQ(avl_tree_free_object(tree_, item), AVL_OK);
    EXPECT_EQ(heap_.releases, 1u);
    // Had the tree passed the object's address rather than the block's start, heap_release would
    // have found no such block and two would remain.
    EXPECT_EQ(heap_.live.size(), 1u) << "released something other than the block allocated";

    // An object refused as a duplicate can still be freed; one in the tree cannot.
    Item *kept = insert(8);
    Item *twin = make(8);
    ASSERT_EQ(avl_tree_insert(tree_, twin, 0), AVL_ERR_EXISTS);
    EXPECT_EQ(avl_tree_free_object(tree_, twin), AVL_OK);
    EXPECT_EQ(avl_tree_free_object(tree_, kept), AVL_ERR_INVALID);
    // The first item and the twin; the refused free of the linked object added none.
    EXPECT_EQ(heap_.releases, 2u);
    EXPECT_EQ(search(AVL_SEARCH_FIRST, nullptr).second, kept);
}

TEST_F(AvlTree, CheckDetectsBrokenOrder)
{
    for (uint32_t k = 0; k < 20; ++k)
        insert(k);
    ASSERT_EQ(avl_tree_check(tree_), 0);
    // The tree was built in ascending order, so with the comparison reversed its neighbours are
    // out of order while its links and heights are unchanged.
    g_descending = true;
    EXPECT_NE(avl_tree_check(tree_), 0);
    g_descending = false;
    EXPECT_NE(avl_tree_check(nullptr), 0);
}

// Each operation, with an injected result, returns it and has no effect; the next call is normal.
TEST_F(AvlTree, InjectedResultIsReturnedOnce)
{
    Item *present = insert(100);
    // Loose and spare are each used up by a single case, since the second call of that case really
    // inserts or frees. The cases also depend on their order: free comes last, as it alone
    // releases a block.
    Item *loose = make(200);
    Item *spare = make(300);
    Item key{100, 0};
    avl_tree *new_tree = nullptr;
    void *out = nullptr;

    struct Case {
        const char *name;
        unsigned op;
        std::function<uint32_t()> call;
        // Runs between the injected call and the real one, when the output or tree must still look
        // as it did before.
        std::function<void()> expect_untouched;
    };
    const Case cases[] = {
        {"init", AVL_OP_INIT,
         [&] { return avl_tree_init_v2(compare_items, heap_alloc, heap_release, 0, &new_tree); },
         [&] { EXPECT_EQ(new_tree, nullptr); }},
        {"allocate", AVL_OP_ALLOCATE, [&] { return avl_tree_allocate_object(tree_, &out, 8); },
         [&] { EXPECT_EQ(out, nullptr); }},
        {"insert", AVL_OP_INSERT, [&] { return avl_tree_insert(tree_, loose, 0); },
         [&] {
             EXPECT_EQ(avl_tree_count(tree_), 1u);
             EXPECT_EQ(search(AVL_SEARCH_EXACT, loose).first, AVL_ERR_NOT_FOUND);
         }},
        {"search", AVL_OP_SEARCH, [&] { return avl_tree_search(tree_, AVL_SEARCH_EXACT, &key, &out, 0); },
         [&] { EXPECT_EQ(out, nullptr); }},
        {"free", AVL_OP_FREE, [&] { return avl_tree_free_object(tree_, spare); },
         [&] { EXPECT_EQ(heap_.releases, 0u); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        new_tree = nullptr;
        // The allocate case leaves an object here after its real call, which would make the later
        // null check of the search case fail.
        out = nullptr;
        unsigned allocs = heap_.allocs;
        // An arbitrary value must come back unchanged, so the injection is not limited to the
        // library's own result codes.
        avl_tree_inject_result(c.op, 0x12345678u);
        EXPECT_EQ(c.call(), 0x12345678u);
        EXPECT_EQ(heap_.allocs, allocs);
        c.expect_untouched();
        EXPECT_EQ(c.call(), AVL_OK) << "injection was not one shot";
        EXPECT_EQ(avl_tree_check(tree_), 0);
    }
    EXPECT_EQ(search(AVL_SEARCH_EXACT, &key).second, present);
}

TEST_F(AvlTree, InjectionIsPerOperationAndCancelledByZero)
{
    avl_tree_inject_result(AVL_OP_INSERT, AVL_ERR_NOMEM);
    Item probe{1, 0};
    // The pending insert result must survive this search and still be there for the insert below.
    EXPECT_EQ(search(AVL_SEARCH_EXACT, &probe).first, AVL_ERR_NOT_FOUND) << "another op consumed it";
    Item *item = make(1);
    EXPECT_EQ(avl_tree_insert(tree_, item, 0), AVL_ERR_NOMEM);

    avl_tree_inject_result(AVL_OP_INSERT, AVL_ERR_NOMEM);
    // Zero withdraws the pending result, and the item refused above can then be inserted as usual.
    avl_tree_inject_result(AVL_OP_INSERT, 0);
    EXPECT_EQ(avl_tree_insert(tree_, item, 0), AVL_OK);

    avl_tree_inject_result(AVL_OP_FREE + 1, AVL_ERR_NOMEM); // unknown ops are ignored
    EXPECT_EQ(search(AVL_SEARCH_FIRST, nullptr).second, item);
}

// Every object owns the lines it touches: the tree writes nothing into them (its node data lies
// elsewhere), whatever the caller writes there up to the end of the last line.
TEST_F(AvlTree, ObjectsOwnTheirLines)
{
    struct Placed {
        Item *item;
        size_t lines;
    };
    std::vector<Placed> placed;
    uint32_t key = 0;
    // Sizes 8, 15, up to 190 make 27 objects. The insertion below strides by 7 modulo that count,
    // and as 7 and 27 share no factor each object is inserted exactly once. A count divisible by 7
    // would repeat some and fail as duplicates.
    for (size_t size = sizeof(Item); size <= 3 * kLine + 1; size += 7) {
        void *p = nullptr;
        ASSERT_EQ(avl_tree_allocate_object(tree_, &p, size), AVL_OK);
        auto *bytes = static_cast<unsigned char *>(p);
        const size_t lines = lines_of(size);
        // Fills past the requested size to the end of the last line: for size 15, all 64 bytes.
        // The key must be written afterwards, or the pattern would overwrite it.
        std::memset(bytes, 0xA5, lines);
        auto *item = static_cast<Item *>(p);
        item->key = key++;
        placed.push_back({item, lines});
    }
    // Inserting in an order that rotates writes the node data of many objects many times.
    for (size_t i = 0; i < placed.size(); ++i)
        ASSERT_EQ(avl_tree_insert(tree_, placed[(i * 7) % placed.size()].item, 0), AVL_OK);
    ASSERT_NO_FATAL_FAILURE(expect_sound());
    for (const Placed &p : placed) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(p.item);
        // Starts after the key, the only bytes changed since the fill.
        for (size_t i = offsetof(Item, payload); i < p.lines; ++i)
            ASSERT_EQ(bytes[i], 0xA5) << "key " << p.item->key << ", byte " << i;
        EXPECT_EQ(search(AVL_SEARCH_EXACT, p.item).second, p.item);
    }
}

} // namespace

// Blocks from the allocation callback at every offset from a line boundary. One aligned as
// malloc's always takes the object, on a line boundary with its last line inside the block; for
// the worst offset the block ends right there, so no more was asked than the placement needs. A
// block aligned less either takes the object by the same rules or is given back, with
// AVL_ERR_INVALID.
namespace {

// Storage and record for the placement test. It hands out the same bytes for every object, so only
// one object may be live at a time.
struct Arena {
    alignas(64) unsigned char bytes[1024];
    alignas(64) unsigned char tree[256];  // the tree's own block, asked for first
    bool tree_given;
    // Distance from a line boundary at which the next block starts; bytes is itself aligned to 64.
    size_t offset;
    // Size of the last object request, which gives the end of the block.
    size_t asked;
    void *released;
};
Arena g_arena;

void *arena_alloc(size_t size)
{
    // The first call ever made is taken to be the tree's. The flag is never cleared, so a second
    // tree would get its block from bytes.
    if (!g_arena.tree_given) {
        g_arena.tree_given = true;
        return size <= sizeof g_arena.tree ? g_arena.tree : nullptr;
    }
    if (g_arena.offset + size > sizeof g_arena.bytes)
        return nullptr;
    // Clears whatever the previous placement left behind in the reused bytes.
    std::memset(g_arena.bytes, 0, sizeof g_arena.bytes);
    g_arena.asked = size;
    return g_arena.bytes + g_arena.offset;
}

// Only records the pointer, since the memory is static; the test compares it with the block's
// start.
void arena_release(void *p) { g_arena.released = p; }

} // namespace

TEST(AvlTreePlacement, BlocksAtEveryOffsetFromALine)
{
    avl_tree *tree = nullptr;
    ASSERT_EQ(avl_tree_init_v2(compare_items, arena_alloc, arena_release, 0, &tree), AVL_OK);
    for (size_t size : {size_t{0}, size_t{1}, sizeof(Item), size_t{56}, size_t{64}, size_t{65}, size_t{200}}) {
        // Smallest unused tail over the offsets that a malloc-aligned block can have. With a
        // 16-byte max_align_t these are 0, 16, 32 and 48.
        size_t least_spare = SIZE_MAX;
        for (size_t offset = 0; offset < kLine; ++offset) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", offset " << offset);
            g_arena.offset = offset;
            // Cleared for each offset, so a value seen later comes from this round's calls.
            g_arena.released = nullptr;
            void *obj = nullptr;
            const uint32_t rc = avl_tree_allocate_object(tree, &obj, size);
            unsigned char *start = g_arena.bytes + offset;
            if (offset % alignof(std::max_align_t) == 0)
                ASSERT_EQ(rc, AVL_OK);
            // Reached only for blocks aligned less than malloc's, because the assertion above ends
            // the test for the others.
            if (rc != AVL_OK) {
                EXPECT_EQ(rc, AVL_ERR_INVALID);
                EXPECT_EQ(obj, nullptr);
                EXPECT_EQ(g_arena.released, start) << "the block was not given back whole";
                continue;
            }
            auto *bytes = static_cast<unsigned char *>(obj);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kLine, 0u);
            ASSERT_GT(bytes, start);
            ASSERT_LE(bytes + lines_of(size), start + g_arena.asked);
            // The spare is what remains between the object's last line and the end of the block.
            // Less aligned offsets are left out, as they may be refused and set no requirement on
            // the size asked.
            if (offset % alignof(std::max_align_t) == 0)
                least_spare = std::min(least_spare, static_cast<size_t>(start + g_arena.asked - (bytes + lines_of(size))));
            EXPECT_EQ(g_arena.released, nullptr);
            // Freed before the next offset reuses the same bytes.
            ASSERT_EQ(avl_tree_free_object(tree, obj), AVL_OK);
            EXPECT_EQ(g_arena.released, start) << "released something other than the block's start";
        }
        EXPECT_EQ(least_spare, 0u) << "size " << size << ": more was asked than any placement needs";
    }
}

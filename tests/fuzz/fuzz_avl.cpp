// libFuzzer target: an input is a sequence of operations on two AVL trees of the platform's tree
// library, each checked against a std::set of keys. After every change the tree's own invariant
// check must pass and its count and height must match; every search must agree with the set; the
// caller's bytes of every object must stay as written; the compare callback must only ever see this
// tree's objects or the caller's key; and a call that fails (a foreign object, an object already in
// the tree, an injected result, no memory) must change nothing.
//
// The trees are never destroyed (the library has no such call): every block they get comes from
// this input's heap, which gives it all back at the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "avl_tree.h"
#include "avltree_testing.h"

namespace {

#define FUZZ_CHECK(cond, ...)                                             \
    do {                                                                  \
        if (!(cond)) {                                                    \
            std::fprintf(stderr, "fuzz_avl: check failed: %s: ", #cond); \
            std::fprintf(stderr, __VA_ARGS__);                            \
            std::fputc('\n', stderr);                                     \
            std::abort();                                                 \
        }                                                                 \
    } while (0)

// The caller's part of an object: the key, then bytes the tree must never touch.
struct Item {
    std::uint32_t key;
    std::uint32_t size;  // bytes asked for, this header included
    unsigned char fill[1];
};
constexpr std::size_t kItemHeader = offsetof(Item, fill);
constexpr std::size_t kLine = 64;

unsigned char fill_byte(std::uint32_t key, std::size_t i) { return static_cast<unsigned char>(key * 31 + i * 7 + 1); }

// Every block handed to the trees, so that the input ends without leaks.
struct Heap {
    std::map<void *, std::size_t> live;
    bool fail_next = false;
    unsigned allocs = 0;
} g_heap;

void *heap_alloc(std::size_t size)
{
    ++g_heap.allocs;
    if (g_heap.fail_next) {
        g_heap.fail_next = false;
        return nullptr;
    }
    void *p = std::calloc(1, size);
    g_heap.live[p] = size;
    return p;
}

void heap_release(void *p)
{
    FUZZ_CHECK(g_heap.live.erase(p) == 1, "the tree released %p, which it was never given", p);
    std::free(p);
}

struct Tree {
    avl_tree *tree = nullptr;
    std::set<std::uint32_t> keys;
    std::map<std::uint32_t, Item *> objects;  // the inserted ones, by key
    std::set<const void *> mine;              // every live object it allocated, inserted or not
};

Tree g_trees[2];
const Tree *g_comparing = nullptr;  // whose objects the compare callback may see
const Item *g_key = nullptr;        // and the caller's search key

bool known(const void *p) { return p == g_key || (g_comparing != nullptr && g_comparing->mine.count(p) != 0); }

int compare(const void *a, const void *b)
{
    FUZZ_CHECK(known(a) && known(b), "compare was given an object of another tree");
    const std::uint32_t x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
    return x < y ? AVL_LESS : x == y ? AVL_EQUAL : AVL_GREATER;
}

void check_tree(const Tree &t)
{
    g_comparing = &t;  // the check compares neighbours
    FUZZ_CHECK(avl_tree_check(t.tree) == 0, "invariant check failed with %zu keys", t.keys.size());
    FUZZ_CHECK(avl_tree_count(t.tree) == t.keys.size(), "count %zu, model %zu", avl_tree_count(t.tree),
               t.keys.size());
    const double n = static_cast<double>(t.keys.size());
    const std::size_t h = avl_tree_height(t.tree);
    FUZZ_CHECK(static_cast<double>(h) <= 1.4405 * std::log2(n + 2) - 0.3277 + 1e-9, "height %zu for %zu keys", h,
               t.keys.size());
}

void check_item(const Item *item)
{
    for (std::size_t i = 0; i + kItemHeader < item->size; ++i)
        FUZZ_CHECK(item->fill[i] == fill_byte(item->key, i), "object of key %u: byte %zu changed", item->key, i);
}

struct Run {
    FuzzedDataProvider &in;

    Tree &pick_tree() { return g_trees[in.ConsumeBool() ? 1 : 0]; }

    std::uint32_t pick_key()
    {
        // Mostly a small range, so that keys repeat and searches hit.
        return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 63) : in.ConsumeIntegral<std::uint32_t>();
    }

    // A new object of t, zero-filled, then given its key and fill; null when memory ran out.
    Item *allocate(Tree &t, std::uint32_t key)
    {
        const std::size_t size = kItemHeader + in.ConsumeIntegralInRange<std::size_t>(0, 40);
        void *object = reinterpret_cast<void *>(0x1);
        const bool no_memory = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        g_heap.fail_next = no_memory;
        const unsigned allocs = g_heap.allocs;
        const std::uint32_t r = avl_tree_allocate_object(t.tree, &object, size);
        FUZZ_CHECK(g_heap.allocs == allocs + 1, "allocate_object made %u allocations", g_heap.allocs - allocs);
        if (no_memory) {
            FUZZ_CHECK(r == AVL_ERR_NOMEM && object == reinterpret_cast<void *>(0x1), "no memory gave 0x%x", r);
            return nullptr;
        }
        FUZZ_CHECK(r == AVL_OK && object != nullptr, "allocate_object gave 0x%x", r);
        t.mine.insert(object);
        const auto *bytes = static_cast<const unsigned char *>(object);
        for (std::size_t i = 0; i < size; ++i)
            FUZZ_CHECK(bytes[i] == 0, "a new object's byte %zu is not zero", i);
        // On a line of its own: the block reaches to the end of the object's last line.
        FUZZ_CHECK(reinterpret_cast<std::uintptr_t>(object) % kLine == 0, "object not on a line boundary");
        auto block = g_heap.live.upper_bound(object);
        FUZZ_CHECK(block != g_heap.live.begin(), "object before every block");
        --block;
        const auto *start = static_cast<const unsigned char *>(block->first);
        FUZZ_CHECK(bytes > start && bytes + (size + kLine - 1) / kLine * kLine <= start + block->second,
                   "object of %zu bytes does not own its lines", size);
        auto *item = static_cast<Item *>(object);
        item->key = key;
        item->size = static_cast<std::uint32_t>(size);
        for (std::size_t i = 0; i + kItemHeader < size; ++i)
            item->fill[i] = fill_byte(key, i);
        return item;
    }

    void give_back(Tree &t, Item *item)
    {
        FUZZ_CHECK(avl_tree_free_object(t.tree, item) == AVL_OK, "free_object of an object not in the tree");
        t.mine.erase(item);
    }

    void op_insert()
    {
        Tree &t = pick_tree();
        const std::uint32_t key = pick_key();
        Item *item = allocate(t, key);
        if (item == nullptr)
            return;
        g_comparing = &t;
        const std::uint32_t r = avl_tree_insert(t.tree, item, 0);
        if (t.keys.count(key) != 0) {
            FUZZ_CHECK(r == AVL_ERR_EXISTS, "inserting key %u twice gave 0x%x", key, r);
            give_back(t, item);
        } else {
            FUZZ_CHECK(r == AVL_OK, "inserting key %u gave 0x%x", key, r);
            t.keys.insert(key);
            t.objects[key] = item;
        }
        check_tree(t);
    }

    void op_search()
    {
        Tree &t = pick_tree();
        Item key_item{pick_key(), static_cast<std::uint32_t>(kItemHeader), {0}};
        g_comparing = &t;
        g_key = &key_item;
        void *found = reinterpret_cast<void *>(0x2);
        const int mode = in.ConsumeIntegralInRange<int>(0, 2);
        std::uint32_t r = 0;
        std::set<std::uint32_t>::const_iterator want;
        if (mode == 0) {
            r = avl_tree_search(t.tree, AVL_SEARCH_EXACT, &key_item, &found, 0);
            want = t.keys.find(key_item.key);
        } else if (mode == 1) {
            r = avl_tree_search(t.tree, AVL_SEARCH_NEXT, &key_item, &found, 0);
            want = t.keys.upper_bound(key_item.key);
        } else {
            r = avl_tree_search(t.tree, AVL_SEARCH_FIRST, in.ConsumeBool() ? &key_item : nullptr, &found, 0);
            want = t.keys.begin();
        }
        g_key = nullptr;
        if (want == t.keys.end()) {
            FUZZ_CHECK(r == AVL_ERR_NOT_FOUND && found == reinterpret_cast<void *>(0x2),
                       "search mode %d for %u found something (0x%x)", mode, key_item.key, r);
            return;
        }
        FUZZ_CHECK(r == AVL_OK && found == t.objects[*want], "search mode %d for %u: 0x%x, expected key %u", mode,
                   key_item.key, r, *want);
    }

    // Objects in a tree, or of the other tree, cannot be given back.
    void op_bad_free()
    {
        Tree &t = pick_tree();
        Tree &other = &t == &g_trees[0] ? g_trees[1] : g_trees[0];
        if (!t.objects.empty() && in.ConsumeBool()) {
            auto it = t.objects.lower_bound(pick_key());
            if (it == t.objects.end())
                it = t.objects.begin();
            FUZZ_CHECK(avl_tree_free_object(t.tree, it->second) == AVL_ERR_INVALID, "freed an object in the tree");
            FUZZ_CHECK(avl_tree_free_object(other.tree, it->second) == AVL_ERR_INVALID, "freed a foreign object");
        } else {
            Item *loose = allocate(other, pick_key());
            if (loose == nullptr)
                return;
            FUZZ_CHECK(avl_tree_free_object(t.tree, loose) == AVL_ERR_INVALID, "freed a loose foreign object");
            g_comparing = &t;
            g_key = loose;  // whether it compares before refusing is the tree's business
            FUZZ_CHECK(avl_tree_insert(t.tree, loose, 0) != AVL_OK, "inserted another tree's object");
            g_key = nullptr;
            give_back(other, loose);
        }
        check_tree(t);
        check_tree(other);
    }

    // An injected result is returned once, and the call does nothing else.
    void op_inject()
    {
        Tree &t = pick_tree();
        const std::uint32_t codes[] = {AVL_ERR_NOMEM, AVL_ERR_INVALID, AVL_ERR_NOT_FOUND, AVL_ERR_EXISTS, 0x12345678u};
        const std::uint32_t code = codes[in.ConsumeIntegralInRange<int>(0, 4)];
        const unsigned allocs = g_heap.allocs;
        g_comparing = &t;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            Item *item = allocate(t, pick_key());
            if (item == nullptr)
                return;
            avl_tree_inject_result(AVL_OP_INSERT, code);
            FUZZ_CHECK(avl_tree_insert(t.tree, item, 0) == code, "injected insert result");
            give_back(t, item);  // it was not inserted
            break;
        }
        case 1: {
            void *object = reinterpret_cast<void *>(0x3);
            avl_tree_inject_result(AVL_OP_ALLOCATE, code);
            FUZZ_CHECK(avl_tree_allocate_object(t.tree, &object, 16) == code && object == reinterpret_cast<void *>(0x3) &&
                           g_heap.allocs == allocs,
                       "injected allocate result");
            break;
        }
        case 2: {
            void *found = reinterpret_cast<void *>(0x4);
            avl_tree_inject_result(AVL_OP_SEARCH, code);
            FUZZ_CHECK(avl_tree_search(t.tree, AVL_SEARCH_FIRST, nullptr, &found, 0) == code &&
                           found == reinterpret_cast<void *>(0x4),
                       "injected search result");
            break;
        }
        default: {
            Item *item = allocate(t, pick_key());
            if (item == nullptr)
                return;
            const std::size_t held = g_heap.live.size();
            avl_tree_inject_result(AVL_OP_FREE, code);
            FUZZ_CHECK(avl_tree_free_object(t.tree, item) == code && g_heap.live.size() == held,
                       "injected free result");
            give_back(t, item);
            break;
        }
        }
        check_tree(t);
    }

    // Arguments the library refuses change nothing.
    void op_bad_arguments()
    {
        Tree &t = pick_tree();
        void *found = reinterpret_cast<void *>(0x5);
        Item key_item{0, static_cast<std::uint32_t>(kItemHeader), {0}};
        g_comparing = &t;
        g_key = &key_item;
        FUZZ_CHECK(avl_tree_search(t.tree, AVL_SEARCH_FIRST, nullptr, &found, 1) != AVL_OK, "search with flags");
        FUZZ_CHECK(avl_tree_search(t.tree, 99, &key_item, &found, 0) != AVL_OK, "search with an unknown mode");
        g_key = nullptr;
        FUZZ_CHECK(found == reinterpret_cast<void *>(0x5), "a refused search stored an object");
        avl_tree *other = nullptr;
        FUZZ_CHECK(avl_tree_init_v2(nullptr, heap_alloc, heap_release, 0, &other) != AVL_OK && other == nullptr,
                   "init without compare");
        FUZZ_CHECK(avl_tree_init_v2(compare, heap_alloc, heap_release, 1, &other) != AVL_OK && other == nullptr,
                   "init with flags");
        check_tree(t);
    }

    void op_walk()
    {
        Tree &t = pick_tree();
        g_comparing = &t;
        void *object = nullptr;
        std::uint32_t r = avl_tree_search(t.tree, AVL_SEARCH_FIRST, nullptr, &object, 0);
        auto it = t.keys.begin();
        while (r == AVL_OK) {
            const auto *item = static_cast<const Item *>(object);
            FUZZ_CHECK(it != t.keys.end() && item->key == *it, "walk out of order");
            check_item(item);
            ++it;
            Item key_item{item->key, static_cast<std::uint32_t>(kItemHeader), {0}};
            g_key = &key_item;
            r = avl_tree_search(t.tree, AVL_SEARCH_NEXT, &key_item, &object, 0);
            g_key = nullptr;
        }
        FUZZ_CHECK(r == AVL_ERR_NOT_FOUND && it == t.keys.end(), "walk ended early with 0x%x", r);
    }

    bool start()
    {
        for (Tree &t : g_trees) {
            t = Tree{};
            const bool no_memory = in.ConsumeIntegralInRange<int>(0, 31) == 0;
            g_heap.fail_next = no_memory;
            const std::uint32_t r = avl_tree_init_v2(compare, heap_alloc, heap_release, 0, &t.tree);
            if (no_memory) {
                FUZZ_CHECK(r == AVL_ERR_NOMEM && t.tree == nullptr, "init without memory gave 0x%x", r);
                return false;
            }
            FUZZ_CHECK(r == AVL_OK && t.tree != nullptr, "init gave 0x%x", r);
            check_tree(t);
        }
        return true;
    }

    void run()
    {
        if (start()) {
            for (unsigned step = 0; step < 512 && in.remaining_bytes() > 0; ++step) {
                switch (in.ConsumeIntegralInRange<int>(0, 9)) {
                case 0: case 1: case 2: case 3: op_insert(); break;
                case 4: case 5: op_search(); break;
                case 6: op_bad_free(); break;
                case 7: op_inject(); break;
                case 8: op_bad_arguments(); break;
                default: op_walk(); break;
                }
            }
            for (Tree &t : g_trees) {
                check_tree(t);
                for (const auto &[key, item] : t.objects)
                    check_item(item);
            }
        }
        g_comparing = nullptr;
        g_heap.fail_next = false;
        for (auto &[p, size] : g_heap.live)
            std::free(p);
        g_heap.live.clear();
        for (Tree &t : g_trees)
            t = Tree{};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Run{in}.run();
    return 0;
}

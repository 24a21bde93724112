// AVL tree over intrusive overlay objects: the node data sits in a hidden header in front of the
// caller's bytes, so inserting never allocates. There is no removal, hence no parent links are kept;
// insertion records its path from the root instead.
//
// Every object starts a cache line and owns all the lines it touches: the header sits in the line
// before, and the block asked of the allocation callback reaches to the end of the object's last
// line. Objects may be counters updated from many threads (ymalloc's module records are), so
// neither another object, nor a node header written by insertion and rebalancing, nor a
// neighbouring heap block may share their lines. The line
// is 64 bytes on every target: x86-64 has 64-byte lines, and Cortex-A class 32-bit ARM cores have
// 32 or 64, which a 64-byte placement covers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC visibility push(default)
#include "avl_tree.h"
#include "avltree_testing.h"
#pragma GCC visibility pop

namespace {

constexpr size_t kLine = 64;
// What the allocation callback's blocks are aligned to at least: calloc's, 16 bytes on x86-64 and
// 8 on 32-bit ARM.
constexpr size_t kBlockAlign = alignof(std::max_align_t);

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct Node {
    Node *left;
    Node *right;
    const avl_tree *owner; // the tree that allocated the object; only that tree accepts it
    uint16_t lead;         // bytes from the start of the callback's block to the object
    uint8_t height;        // of the subtree rooted here; a leaf has 1; at most kMaxDepth
    uint8_t linked;        // nonzero once inserted; objects never leave the tree
};

// The most an object can lie past the start of its block: the header, rounded up to the block
// alignment, then the way to the next line boundary, at most a line less one block alignment.
constexpr size_t kLeadMax = round_up(sizeof(Node), kBlockAlign) + kLine - kBlockAlign;

static_assert(kLine % alignof(Node) == 0, "a line boundary must keep the header aligned");
static_assert(kLeadMax <= UINT16_MAX, "the lead must fit its field");

} // namespace

struct avl_tree {
    avl_compare_fn compare;
    avl_alloc_fn alloc;
    avl_free_fn release;
    Node *root;
    size_t count;
};

namespace {

// An AVL tree of height h holds at least fib(h + 2) - 1 nodes; no address space holds enough
// headers for a tree deeper than this.
constexpr int kMaxDepth = 2 * 8 * static_cast<int>(sizeof(void *));
static_assert(kMaxDepth <= UINT8_MAX, "a node's height must fit its field");

constexpr unsigned kOpCount = 5;
std::atomic<uint32_t> g_injected[kOpCount];

// The pending injected result of op, consumed; 0 when none. Loads first so the usual path does not
// write the shared state.
uint32_t take_injected(unsigned op)
{
    if (g_injected[op].load(std::memory_order_relaxed) == 0)
        return 0;
    return g_injected[op].exchange(0, std::memory_order_relaxed);
}

// The header sits right before the object, in the line before it.
Node *node_of(void *object) { return static_cast<Node *>(object) - 1; }
void *object_of(Node *node) { return node + 1; }
const void *object_of(const Node *node) { return node + 1; }

int32_t height_of(const Node *n) { return n ? n->height : 0; }

void update_height(Node *n)
{
    int32_t l = height_of(n->left), r = height_of(n->right);
    n->height = static_cast<uint8_t>(1 + (l > r ? l : r));
}

Node *rotate_right(Node *n)
{
    Node *l = n->left;
    n->left = l->right;
    l->right = n;
    update_height(n);
    update_height(l);
    return l;
}

Node *rotate_left(Node *n)
{
    Node *r = n->right;
    n->right = r->left;
    r->left = n;
    update_height(n);
    update_height(r);
    return r;
}

// Restores the balance of n after one of its subtrees grew by one; returns the new subtree root.
Node *rebalance(Node *n)
{
    update_height(n);
    int32_t balance = height_of(n->left) - height_of(n->right);
    if (balance > 1) {
        if (height_of(n->left->left) < height_of(n->left->right))
            n->left = rotate_left(n->left);
        return rotate_right(n);
    }
    if (balance < -1) {
        if (height_of(n->right->right) < height_of(n->right->left))
            n->right = rotate_right(n->right);
        return rotate_left(n);
    }
    return n;
}

enum CheckFault { kCheckOk = 0, kCheckNull, kCheckDepth, kCheckOwner, kCheckOrder, kCheckHeight,
                  kCheckBalance, kCheckCount };

struct Checker {
    const avl_tree *tree;
    const Node *previous; // in-order predecessor of the node being visited
    size_t visited;
    int fault;
};

// The true height of the subtree at n, recording the first broken invariant in c.
int32_t check_subtree(Checker &c, const Node *n, int depth)
{
    if (!n || c.fault)
        return 0;
    if (depth > kMaxDepth) {
        c.fault = kCheckDepth;
        return 0;
    }
    int32_t l = check_subtree(c, n->left, depth + 1);
    if (c.fault)
        return 0;
    if (n->owner != c.tree || !n->linked) {
        c.fault = kCheckOwner;
        return 0;
    }
    // Also guards against cycles: never walk more nodes than the tree claims to hold.
    if (++c.visited > c.tree->count) {
        c.fault = kCheckCount;
        return 0;
    }
    if (c.previous && (c.tree->compare(object_of(c.previous), object_of(n)) != AVL_LESS ||
                       c.tree->compare(object_of(n), object_of(c.previous)) != AVL_GREATER)) {
        c.fault = kCheckOrder;
        return 0;
    }
    c.previous = n;
    int32_t r = check_subtree(c, n->right, depth + 1);
    if (c.fault)
        return 0;
    int32_t h = 1 + (l > r ? l : r);
    if (n->height != h)
        c.fault = kCheckHeight;
    else if (l - r > 1 || r - l > 1)
        c.fault = kCheckBalance;
    return h;
}

} // namespace

extern "C" {

uint32_t avl_tree_init_v2(avl_compare_fn compare, avl_alloc_fn alloc, avl_free_fn release,
                          uint32_t flags, avl_tree **out)
{
    if (uint32_t injected = take_injected(AVL_OP_INIT))
        return injected;
    if (!compare || !alloc || !release || flags != 0 || !out)
        return AVL_ERR_INVALID;
    auto *tree = static_cast<avl_tree *>(alloc(sizeof(avl_tree)));
    if (!tree)
        return AVL_ERR_NOMEM;
    *tree = avl_tree{compare, alloc, release, nullptr, 0};
    *out = tree;
    return AVL_OK;
}

uint32_t avl_tree_allocate_object(avl_tree *tree, void **object, size_t size)
{
    if (uint32_t injected = take_injected(AVL_OP_ALLOCATE))
        return injected;
    if (!tree || !object)
        return AVL_ERR_INVALID;
    if (size > SIZE_MAX - kLeadMax - (kLine - 1))
        return AVL_ERR_NOMEM;
    const size_t lines = round_up(size, kLine);
    void *block = tree->alloc(kLeadMax + lines);
    if (!block)
        return AVL_ERR_NOMEM;
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t at = round_up(start + sizeof(Node), kLine);
    if (at - start > kLeadMax) { // the callback's block is less aligned than calloc's
        tree->release(block);
        return AVL_ERR_INVALID;
    }
    auto *bytes = reinterpret_cast<unsigned char *>(at);
    std::memset(bytes - sizeof(Node), 0, sizeof(Node) + size);
    Node *node = node_of(bytes);
    node->owner = tree;
    node->lead = static_cast<uint16_t>(at - start);
    *object = bytes;
    return AVL_OK;
}

uint32_t avl_tree_insert(avl_tree *tree, void *object, uint32_t flags)
{
    if (uint32_t injected = take_injected(AVL_OP_INSERT))
        return injected;
    if (!tree || !object || flags != 0)
        return AVL_ERR_INVALID;
    Node *node = node_of(object);
    if (node->owner != tree)
        return AVL_ERR_INVALID;
    if (node->linked)
        return AVL_ERR_EXISTS;

    Node **path[kMaxDepth + 1];
    int depth = 0;
    Node **link = &tree->root;
    while (*link) {
        int order = tree->compare(object, object_of(*link));
        if (order == AVL_EQUAL)
            return AVL_ERR_EXISTS;
        path[depth++] = link;
        link = order == AVL_LESS ? &(*link)->left : &(*link)->right;
    }
    node->left = node->right = nullptr;
    node->height = 1;
    node->linked = 1;
    *link = node;
    ++tree->count;

    // Walk back up; once a subtree keeps its height nothing above it changes.
    while (depth > 0) {
        Node **up = path[--depth];
        int32_t before = (*up)->height;
        *up = rebalance(*up);
        if ((*up)->height == before)
            break;
    }
    return AVL_OK;
}

uint32_t avl_tree_search(avl_tree *tree, uint32_t mode, const void *key, void **object,
                         uint32_t flags)
{
    if (uint32_t injected = take_injected(AVL_OP_SEARCH))
        return injected;
    if (!tree || !object || flags != 0)
        return AVL_ERR_INVALID;
    if (mode != AVL_SEARCH_EXACT && mode != AVL_SEARCH_NEXT && mode != AVL_SEARCH_FIRST)
        return AVL_ERR_INVALID;
    if (!key && mode != AVL_SEARCH_FIRST)
        return AVL_ERR_INVALID;

    Node *found = nullptr;
    Node *n = tree->root;
    if (mode == AVL_SEARCH_FIRST) {
        for (; n; n = n->left)
            found = n;
    } else if (mode == AVL_SEARCH_EXACT) {
        while (n && !found) {
            int order = tree->compare(object_of(n), key);
            if (order == AVL_EQUAL)
                found = n;
            else
                n = order == AVL_LESS ? n->right : n->left;
        }
    } else {
        while (n) {
            if (tree->compare(object_of(n), key) == AVL_GREATER) {
                found = n;
                n = n->left;
            } else {
                n = n->right;
            }
        }
    }
    if (!found)
        return AVL_ERR_NOT_FOUND;
    *object = object_of(found);
    return AVL_OK;
}

uint32_t avl_tree_free_object(avl_tree *tree, void *object)
{
    if (uint32_t injected = take_injected(AVL_OP_FREE))
        return injected;
    if (!tree || !object)
        return AVL_ERR_INVALID;
    Node *node = node_of(object);
    if (node->owner != tree || node->linked)
        return AVL_ERR_INVALID;
    tree->release(reinterpret_cast<unsigned char *>(object) - node->lead);
    return AVL_OK;
}

int avl_tree_check(const avl_tree *tree)
{
    if (!tree)
        return kCheckNull;
    Checker c{tree, nullptr, 0, kCheckOk};
    int32_t h = check_subtree(c, tree->root, 1);
    if (c.fault)
        return c.fault;
    if (c.visited != tree->count)
        return kCheckCount;
    if (h != height_of(tree->root))
        return kCheckHeight;
    return kCheckOk;
}

size_t avl_tree_count(const avl_tree *tree) { return tree ? tree->count : 0; }

size_t avl_tree_height(const avl_tree *tree)
{
    return tree ? static_cast<size_t>(height_of(tree->root)) : 0;
}

void avl_tree_inject_result(unsigned op, uint32_t code)
{
    if (op < kOpCount)
        g_injected[op].store(code, std::memory_order_relaxed);
}

} // extern "C"

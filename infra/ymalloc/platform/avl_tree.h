/* AVL tree library.
 *
 * Keeps caller-owned objects in a balanced ordered index. Objects are overlays: each is obtained from
 * the tree (avl_tree_allocate_object), which makes exactly one allocation through the allocation
 * callback given at initialisation, and carries the tree's node data hidden in front of the caller's
 * bytes; inserting therefore never allocates. Insert and search are O(log n). Results are 0 on
 * success or one of the AVL_ERR_ codes. The library takes no lock: the caller serialises all calls
 * on one tree. The caller may not assume anything about the hidden node data nor about how many
 * allocations initialisation makes through the callback.
 *
 * Placement: every object starts on a 64-byte boundary, and no other object, node data or block
 * shares a 64-byte line with it, so objects updated from several threads never share a cache line.
 * The callback is asked for enough bytes to guarantee this for blocks aligned as malloc's (to
 * alignof(max_align_t)): the object's size rounded up to whole lines, plus room for the node data
 * and the way to the next line boundary.
 */
#ifndef YMALLOC_PLATFORM_AVL_TREE_H
#define YMALLOC_PLATFORM_AVL_TREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct avl_tree avl_tree;

/* Comparison results. */
#define AVL_LESS 0
#define AVL_EQUAL 1
#define AVL_GREATER 2

/* Result codes. */
#define AVL_OK 0u
#define AVL_ERR_NOMEM 0x4000440cu
#define AVL_ERR_INVALID 0x40004416u
#define AVL_ERR_EXISTS 0x40004611u
#define AVL_ERR_NOT_FOUND 0x40004602u

/* Search modes. */
#define AVL_SEARCH_EXACT 1u /* the object equal to key */
#define AVL_SEARCH_NEXT 4u  /* the first object greater than key */
#define AVL_SEARCH_FIRST 6u /* the first object in order; key is ignored */

/* Compares two objects: AVL_LESS when a orders before b, AVL_EQUAL, or AVL_GREATER. */
typedef int (*avl_compare_fn)(const void *a, const void *b);
/* Returns size zero-filled bytes aligned as malloc's, or null. */
typedef void *(*avl_alloc_fn)(size_t size);
/* Releases what the allocation callback returned. */
typedef void (*avl_free_fn)(void *p);

/* Creates a tree and stores its handle through out. flags must be 0. */
uint32_t avl_tree_init_v2(avl_compare_fn compare, avl_alloc_fn alloc, avl_free_fn release,
                          uint32_t flags, avl_tree **out);

/* A zero-filled object of size bytes through one call of the allocation callback. AVL_ERR_NOMEM
 * when the callback returns null; AVL_ERR_INVALID, with the block given back through the release
 * callback, when the block is aligned too little to place the object on a line of its own. */
uint32_t avl_tree_allocate_object(avl_tree *tree, void **object, size_t size);

/* Inserts an object from avl_tree_allocate_object in compare order. flags must be 0. AVL_ERR_EXISTS
 * when an equal object is present; AVL_ERR_NOMEM is reserved for implementations that allocate. */
uint32_t avl_tree_insert(avl_tree *tree, void *object, uint32_t flags);

/* Finds an object by mode (AVL_SEARCH_) and key, storing it through object. AVL_ERR_NOT_FOUND when
 * there is none; nothing is stored unless the result is 0. flags must be 0. */
uint32_t avl_tree_search(avl_tree *tree, uint32_t mode, const void *key, void **object,
                         uint32_t flags);

/* Gives back an object that is not in the tree, through the release callback. AVL_ERR_INVALID for
 * an object that is in the tree or comes from another tree. */
uint32_t avl_tree_free_object(avl_tree *tree, void *object);

#ifdef __cplusplus
}
#endif

#endif

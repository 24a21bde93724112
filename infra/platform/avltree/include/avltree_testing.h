/* Test hooks of the AVL tree library. Not part of its interface for users. */
#ifndef YMALLOC_AVLTREE_TESTING_H
#define YMALLOC_AVLTREE_TESTING_H

#include <stddef.h>
#include <stdint.h>

#include "avl_tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every invariant of tree holds: strict order by its compare callback, each node's stored
 * height correct, every balance factor within -1..1, every node owned by tree and marked as linked,
 * and the node count equal to the tree's count. Nonzero otherwise, and for a null tree. */
int avl_tree_check(const avl_tree *tree);

/* Number of objects in tree; 0 for a null tree. */
size_t avl_tree_count(const avl_tree *tree);

/* Height of tree: 0 when empty or null, 1 for a single object. */
size_t avl_tree_height(const avl_tree *tree);

/* Operations whose result can be injected. */
enum { AVL_OP_INIT = 0, AVL_OP_ALLOCATE = 1, AVL_OP_INSERT = 2, AVL_OP_SEARCH = 3, AVL_OP_FREE = 4 };

/* Makes the next call of op (AVL_OP_) return code without doing anything else, not even checking
 * its arguments. One shot; a code of 0 cancels a pending injection. Unknown ops are ignored. */
void avl_tree_inject_result(unsigned op, uint32_t code);

#ifdef __cplusplus
}
#endif

#endif

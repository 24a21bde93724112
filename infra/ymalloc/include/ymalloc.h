/* ymalloc: named memory allocation.
 *
 * Every block is charged to a 32-bit module id. For every module id ever used the library counts
 * successful allocations, releases and failed allocations, and the bytes its live blocks hold. A
 * 12-byte head precedes the caller's data: through it a released pointer is checked and charged back
 * to its module, and holders share a block by reference count.
 *
 * All state is per process, zero at load and created on first use; nothing is torn down before the
 * process ends except each thread's cache at that thread's exit. Every entry point may be called from
 * any thread. The platform flag ythread_state (equal to 1 in threaded mode) decides whether the
 * library takes its one lock and keeps per-thread caches.
 *
 * Failures are reported in four ways: a fatal stop (a numbered trace message, then abort) for caller
 * errors that make a block meaningless and for every sign of corruption; a failed platform assertion;
 * a null result with the module's failure counter incremented when memory runs out; an integer result
 * code from the query operations.
 *
 * Choices of this library:
 * - The head's two words are stored XOR-ed with YMALLOC_HEAD_ID_MASK and YMALLOC_HEAD_SIZE_MASK.
 *   The size mask has bit 31 set so that zero-filled memory decodes to a negative requested size, and
 *   the id mask decodes zero-filled memory to an id of component 0x5d1, which no component table
 *   row names.
 * - A request whose total (size + 12, or count * size + 12, the product itself checked for overflow)
 *   does not fit in the head's 32 bits returns null without a block and counts a failure for the
 *   module, on every platform.
 * - ymem_lock(NULL) returns NULL; ymem_refcount(NULL) returns 0.
 * - The caller's data is 4 bytes past the tracking allocator's alignment: with 8-byte aligned
 *   underlying blocks it is 4-byte aligned, not 8-byte aligned.
 */
#ifndef YMALLOC_H
#define YMALLOC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define YMALLOC_API __attribute__((visibility("default")))
#else
#define YMALLOC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Head layout: three 32-bit words in native byte order in front of the caller's data. */
#define YMALLOC_HEAD_SIZE 12u
#define YMALLOC_HEAD_ID_MASK 0x5d1c0a7eu
#define YMALLOC_HEAD_SIZE_MASK 0xb10c5a1eu

/* Buckets of the module table and of every thread's cache. */
#define YMALLOC_TABLE_BUCKETS 1024u

/* The record of one module. Records are created on a module's first allocation and never freed, so
 * a pointer to one stays valid for the life of the process. The counters change only through
 * sequentially consistent 64-bit atomic operations: read them with ymalloc_get_stats. */
typedef struct mstats {
    struct mstats *next;   /* next record in the same table bucket */
    uint32_t id;           /* the module id */
    uint64_t alloc_cnt;    /* successful named allocations, ever */
    uint64_t free_cnt;     /* named blocks released (last reference dropped), ever */
    uint64_t fail_cnt;     /* named allocations that got no memory, ever */
    uint64_t cur_size;     /* bytes held by live blocks, heads included */
    uint64_t cur_req_size; /* bytes requested by callers for live blocks */
} mstats;

struct avl_tree;

/* The module table: bucket (id * 1103515245) mod 2^32, low 10 bits, chains newest first. Guarded by
 * the library's lock in threaded mode; exported for inspection by diagnostic tools only. */
YMALLOC_API extern mstats *table[YMALLOC_TABLE_BUCKETS];

/* The ordered index of all records, null until the first record is created. */
YMALLOC_API extern struct avl_tree *tree;

/* An uninitialised block of size bytes charged to id, or NULL when memory runs out (the module's
 * fail_cnt grows), when the total does not fit in 32 bits (likewise), or when the registry cannot
 * take its lock or create the module's record (nothing counted). id 0 and size 0 stop the process. */
YMALLOC_API void *ymalloc_named(uint32_t id, size_t size);

/* As ymalloc_named for count * size bytes, zero-filled. A zero count or size stops the process. */
YMALLOC_API void *ycalloc_named(uint32_t id, size_t count, size_t size);

/* Drops one reference of a block from the named entry points; the last one releases it and charges
 * it back to its module. NULL does nothing. A block whose count reads 0 or below, or a head whose
 * id has no record, stops the process. */
YMALLOC_API void yfree_named(void *ptr);

/* Takes one more reference of a live named block and returns ptr. Locking a released block (count
 * 0) stops the process. NULL returns NULL. */
YMALLOC_API void *ymem_lock(void *ptr);

/* The block's current reference count, read without validation; 0 for NULL. */
YMALLOC_API int32_t ymem_refcount(const void *ptr);

/* The size the caller asked for when the block was allocated. NULL, or a head whose requested size
 * decodes to 0 or below, fails an assertion. */
YMALLOC_API int32_t ymalloc_get_req_size(const void *ptr);

/* Checks the block's head completely (its module has a record, its sizes are sound) and returns its
 * module id; any fault stops the process. */
YMALLOC_API uint32_t ymalloc_verify(const void *ptr);

/* Marks the library initialised, as every named allocation also does. Nothing depends on the mark:
 * all state is created on first use. */
YMALLOC_API void ymalloc_init_ymalloc(void);

/* Result codes of the query operations, beside error numbers of the lock passed through. */
#define YMALLOC_OK 0
#define YMALLOC_ENOENT 2                 /* nothing to report */
#define YMALLOC_EINVAL 22                /* bad argument */
#define YMALLOC_AVL_NOMEM 0x4000440c     /* the ordered index ran out of memory */
#define YMALLOC_AVL_NOT_FOUND 0x40004602 /* no entry: also the end of a walk */

/* Copies the counters of module id to each non-null output, each read as one atomic load. Returns 0,
 * 2 when id has no record, or the error number of a failed lock (threaded mode). The per-thread
 * caches are not consulted. */
YMALLOC_API int ymalloc_get_stats(uint32_t id, uint64_t *alloc_cnt, uint64_t *free_cnt,
                                  uint64_t *fail_cnt, uint64_t *cur_size, uint64_t *cur_req_size);

/* Copies the count and the bytes of the allocations the ordered index has made to each non-null
 * output (zeros before the first record). A failed lock or unlock stops the process. */
YMALLOC_API void ymalloc_get_allocator_stats(uint64_t *node_cnt, uint64_t *node_size);

/* Stores the smallest module id in use through out_id. Returns 0; 2 before the first record; 22 for
 * a null out_id; the error number of a failed lock; or the index's search code
 * (YMALLOC_AVL_NOT_FOUND when empty). */
YMALLOC_API int ymalloc_get_first(uint32_t *out_id);

/* Stores the smallest module id in use greater than id (unsigned order, so ids with bit 31 set come
 * last) through out_id. Returns 0; 22 for a null out_id; 2 before the first record; the error
 * number of a failed lock; or the search code, YMALLOC_AVL_NOT_FOUND at the end of the walk, which
 * is silent. A walk is not a snapshot: records created meanwhile appear when above the current id.
 *
 *     uint32_t id;
 *     for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id))
 *         report(id);
 */
YMALLOC_API int ymalloc_get_next(uint32_t id, uint32_t *out_id);

#ifdef __cplusplus
}
#endif

#endif

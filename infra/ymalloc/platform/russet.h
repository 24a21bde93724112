/* Tracking allocator.
 *
 * Performs every underlying allocation and release of ymalloc and records each allocation under a
 * 32-bit call-site tag and two type descriptors (element type, owner type), each given as the address
 * of a per-thread pointer slot and the address of the type's name. Guarantees: exhaustion returns
 * null and never stops the process; blocks carry no header of the allocator's own, so a block from
 * __russet_calloc may be released by the system library's free(); every entry point may be called
 * from any thread. The caller may not assume any alignment beyond the system allocator's, nor that
 * the allocator reads or leaves alone the per-thread slots it is given.
 */
#ifndef YMALLOC_PLATFORM_RUSSET_H
#define YMALLOC_PLATFORM_RUSSET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Uninitialised block of size bytes, or null. */
void *__russet_malloc(uint32_t tag, void **elem_slot, const char *elem_name, void **owner_slot,
                      const char *owner_name, size_t size);

/* Zero-filled block of count * size bytes, or null (also when the product overflows). */
void *__russet_calloc(uint32_t tag, void **elem_slot, const char *elem_name, void **owner_slot,
                      const char *owner_name, size_t count, size_t size);

/* Resizes the headless block ptr to size bytes, with realloc's contract; on null the old block is
 * untouched. Size 0 yields a minimal block rather than releasing ptr, so null always means failure. */
void *__russet_realloc(uint32_t tag, void **elem_slot, const char *elem_name, void **owner_slot,
                       const char *owner_name, void *ptr, size_t size);

/* Releases a block from the three above; null does nothing. */
void __russet_free(void *ptr);

/* The calling thread's next allocation call is recorded under tag instead of the tag it passes;
 * the pending tag is then cleared. */
void russet_set_callsite_tag(uint32_t tag);

#ifdef __cplusplus
}
#endif

#endif

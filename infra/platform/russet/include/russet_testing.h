/* Test hooks of the tracking allocator: per-tag accounting and failure injection.
 *
 * Every thread counts in a block of its own (about 6 KiB, taken at its first call from a pool of
 * blocks that are never freed, and given back to the pool when the thread ends), so calls take no
 * lock and no atomic read-modify-write. The queries add up all blocks: their figures are exact once
 * the calls they should see have returned in, or been joined by, the querying thread, whether or
 * not the calling threads have ended since (calls a thread makes after its thread-local
 * destructors ran are counted too). A query racing with calls reads each counter between its
 * values at the query's start and at its end, so figures never go back from one query to the next.
 * Arming a tag is meant for tests: from the first arming on, every call of the process also
 * checks its tag's injection. */
#ifndef YMALLOC_PLATFORM_RUSSET_TESTING_H
#define YMALLOC_PLATFORM_RUSSET_TESTING_H

#include <stdint.h>

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

/* What was recorded under one effective tag (the pending tag when one was set, else the tag
 * passed). calls counts successful allocation calls; bytes sums their requested sizes (count *
 * size for calloc); failures counts the calls that returned null. */
typedef struct russet_tag_stats {
    uint64_t calls;
    uint64_t bytes;
    uint64_t failures;
} russet_tag_stats;

/* 0 with the tag's stats in *out when an allocation call was ever made under tag; 2 (ENOENT) with
 * *out zeroed when none was, or when the tag table was full at the tag's first call (its calls are
 * then pooled with other such tags and cannot be told apart); 22 (EINVAL) when out is null. */
int russet_get_tag_stats(uint32_t tag, russet_tag_stats *out);

/* After skip more successful allocation calls under tag, the next count calls under tag return
 * null without reaching the system allocator, and are counted as failures; later calls behave
 * normally again. Replaces any earlier arming of tag; count 0 disarms it. Ignored when the tag
 * table is full and tag has no slot in it. */
void russet_inject_failure(uint32_t tag, uint32_t skip, uint32_t count);

/* Number of __russet_free calls with a non-null pointer since the process started. */
uint64_t russet_free_count(void);

#ifdef __cplusplus
}
#endif
#pragma GCC visibility pop

#endif

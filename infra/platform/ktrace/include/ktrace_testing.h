/* Test hooks of the trace facility stand-in.
 *
 * The stand-in keeps every record in a bounded in-process ring, newest KT_RING_CAPACITY records, and
 * also writes every record whose flags are not KT_FLAGS_INFO to standard error as the single line
 * "trace #<number> [0x<flags, 8 lowercase hex digits>] <text>". A record is in the ring, counted and
 * written before its emitter returns. A message that cannot be formatted (number outside the
 * catalogue, no catalogue, a row whose signature differs from the emitter's, or a text whose
 * conversions do not match that signature) gets the text "<bad message N for signature "S">", S being
 * the emitter's signature. The ring's lock is held across fork(), so that the child of a process
 * whose other threads were writing records can write its own at once; the child keeps the parent's
 * ring.
 */
#ifndef YMALLOC_PLATFORM_KTRACE_TESTING_H
#define YMALLOC_PLATFORM_KTRACE_TESTING_H

#include <stddef.h>
#include <stdint.h>

#include "ktrace.h"

#define KT_RING_CAPACITY 256
#define KT_RECORD_TEXT_MAX 256 /* bytes of formatted text, NUL included; longer texts are cut */
#define KT_COUNTED_NUMBERS 1024

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef struct kt_record {
    uint64_t seq; /* 1 for the first record of the process, then one more per record */
    const kt_catalogue *catalogue;
    uint32_t number;
    uint32_t flags;
    uint16_t appid;
    char text[KT_RECORD_TEXT_MAX]; /* formatted, NUL-terminated */
} kt_record;

/* Records ever emitted with this message number, whatever their flags. Numbers from
 * KT_COUNTED_NUMBERS up share one counter: for any of them, the records emitted with any of them. */
uint64_t kt_trace_count(uint32_t number);

/* Copies the newest min(max, held) records into out, oldest first; returns how many. */
size_t kt_trace_snapshot(kt_record *out, size_t max);

/* Records ever emitted. */
uint64_t kt_trace_total(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif

/* ymalloc_preload: any dynamically linked program on ymalloc, unmodified.
 *
 * libymalloc_preload.so, put in place with LD_PRELOAD (ymalloc-run does it), replaces the C
 * library's allocation functions (malloc, free, calloc, realloc, reallocarray, posix_memalign,
 * aligned_alloc, memalign, valloc, pvalloc, malloc_usable_size, strdup, strndup and every form of
 * C++ operator new and delete) with named blocks of libymalloc. Each block is charged to the loaded
 * object (the executable or a shared library) whose code made the call, found from the caller's
 * return address in a table of the loaded objects' code ranges; a C++ new is charged to the code
 * that wrote it, not to the C++ runtime. realloc keeps the block's object.
 *
 * The objects' module ids belong to the component YMALLOC_COMP_PLUGIN ("plugin"): every object of
 * such a program is code plugged into the process from outside the platform's own components, so
 * its memory is kept apart from every component that a platform library charges through ymalloc.h
 * (a platform process run this way shows both), and "process" stays the platform's own processes'
 * row. The own part of an id numbers the objects in the order the preload first met them; own id 0
 * is "[unknown]": calls from code in no loaded object (generated code), objects met after the
 * table below is full, and the first calls of an object loaded a moment before, made while
 * another thread rebuilds the table (a lookup never waits for it). A function that ends in a tail
 * call to malloc hands on its caller's address: such a block is charged to the caller's object. An object that is unloaded keeps its id and name (its live blocks stay
 * charged to it); loaded again from the same path, it takes the same id.
 *
 * Names are the last part of the path that /proc/PID/maps shows for the object's code (a link is
 * shown resolved, e.g. libsqlite3.so.0.8.6; " (deleted)" is left off), cut at 63 bytes. They are
 * held in ymalloc_preload_objects, which the preload exports so that readers from outside
 * (ymalloc-stat) can name the ids as the process itself does; in the process a name callback for
 * the component gives the same names.
 *
 * Blocks keep the C library's contract: aligned to alignof(max_align_t) (16 on x86-64, 8 on 32-bit
 * ARM) or to the alignment asked; malloc(0) is a unique pointer; calloc and reallocarray refuse an
 * overflowing product with ENOMEM; malloc_usable_size is the size asked for (every byte of it
 * writable); realloc(p, 0) releases p and returns NULL, as the GNU C library does. A block costs
 * the library's 12-byte head and a 4-byte word of the preload's in front of the caller's data (an
 * aligned block a few more). Blocks whose size does not fit the head's 32 bits come straight from
 * the C library's allocator and are not counted.
 *
 * Choices:
 * - What the preload, the library, the tracking allocator and the C library allocate while one of
 *   the functions above runs on the same thread (a thread-local guard) comes straight from the C
 *   library's allocator, uncharged; free recognises such blocks, and any other block the C library
 *   made, and gives them back to it.
 * - Blocks the loader allocated before the preload was in place (its own early allocator) are never
 *   handed to anyone: free leaves them alone, realloc copies what can be read of them into a new
 *   block, malloc_usable_size says 0. No counter moves for them.
 * - The table of objects is rebuilt when dlclose returns (so a range unloaded is never taken for
 *   the object loaded in its place afterwards) and whenever a caller's address is in no known
 *   object while the loader's count of loads and unloads has changed. An object the C library
 *   loads and unloads by itself (character set converters) is noticed at its first call; one it
 *   unloads by itself stays in the table until the next rebuild.
 * - The library's threading flag ythread_state is set to 1 when the preload starts: a program may
 *   start threads at any time.
 * - With YMALLOC_RUN_REPORT set (ymalloc-run sets it, read with secure_getenv, so never for a
 *   set-user-id program), the process whose pid is YMALLOC_RUN_PID writes the library's report,
 *   in the format YMALLOC_RUN_FORMAT (text, json or prometheus), to that path ("-" for standard
 *   error) when it exits through exit() or a return from main, after the program's own exit
 *   handlers. A program that ends through _exit or a signal writes none. A signal handler that
 *   calls exit while its thread was inside the library holding the registry's lock (the first
 *   allocation of a module in that thread) or inside the C library's allocator would make the
 *   report wait for good, as any allocation from such a handler would.
 * - Not for dlopen: the preload must be in place when the program starts.
 * - Code that takes the C library's own free with dlsym on the C library's handle (Python's
 *   ctypes.CDLL("libc.so.6").free) and gives it a block of the preload ends in the C library's
 *   abort, as with any allocator put in place with LD_PRELOAD; the process's own free (dlsym on
 *   RTLD_DEFAULT, ctypes.CDLL(None)) is the preload's.
 */
#ifndef YMALLOC_PRELOAD_H
#define YMALLOC_PRELOAD_H

#include <stdint.h>

#include "ymalloc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMALLOC_PRELOAD_COMP YMALLOC_COMP_PLUGIN
#define YMALLOC_PRELOAD_MAGIC 0x6c706d79u /* "ympl" in little-endian bytes */
#define YMALLOC_PRELOAD_OBJECTS 4096u     /* own ids 0 to 4095 */
#define YMALLOC_PRELOAD_NAME_BYTES 64u    /* a name and its terminator */
#define YMALLOC_PRELOAD_UNKNOWN_OWN 0u    /* "[unknown]" */

/* The names of the preload's module ids, as readers from outside find them: the ids of component
 * `component` with own part below `count` are named names[own] (NUL-terminated). A name is
 * written before count grows past it (a release store), and never changes afterwards. */
typedef struct ymalloc_preload_table {
    uint32_t magic;
    uint32_t component;
    uint32_t capacity; /* YMALLOC_PRELOAD_OBJECTS */
    uint32_t count;
    char names[YMALLOC_PRELOAD_OBJECTS][YMALLOC_PRELOAD_NAME_BYTES];
} ymalloc_preload_table;

#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
extern ymalloc_preload_table ymalloc_preload_objects;

#ifdef __cplusplus
}
#endif

#endif

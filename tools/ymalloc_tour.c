/* A short tour of the named allocator, the README's five-minute tour as a program: modules of two
 * components allocate, share, verify, resize and release blocks; then every module in use is listed
 * in ascending id order with its name, and the memory report is written. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <ymalloc.h>
#include <ymalloc_report.h>

#define MOD_IPC_QUEUE YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 1)     /* component ipc, own id 1 */
#define MOD_CONFIG_STORE YMALLOC_MAKE_ID(YMALLOC_COMP_CONFIG, 2) /* component config, own id 2 */

static const char *queue_name(uint32_t id) { return YMALLOC_ID_OWN(id) == 1 ? "ipc.queue" : NULL; }

int main(void)
{
    char *settings[4];
    for (int i = 0; i < 4; i++) {
        settings[i] = ymalloc_named(MOD_CONFIG_STORE, 100 + (size_t)i * 20);
        if (settings[i] == NULL)
            return 1;
        snprintf(settings[i], 100, "setting %d", i);
    }
    ymalloc_init(YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 0), queue_name);

    char *msg = ymalloc_named(MOD_IPC_QUEUE, 256);  /* uninitialised, charged to the module */
    int *tbl = ycalloc_named(MOD_IPC_QUEUE, 64, 4); /* zero-filled */
    if (msg == NULL || tbl == NULL)
        return 1; /* out of memory: the module's failure counter grew */
    strcpy(msg, "hello");

    char *copy = ymem_lock(msg); /* a second holder: the count is now 2 */
    printf("message block: module 0x%08" PRIx32 ", %" PRId32 " bytes requested, %" PRId32 " references\n",
           ymalloc_verify(copy), ymalloc_get_req_size(copy), ymem_refcount(copy));
    yfree_named(msg); /* count 1: the block lives on for the other holder */
    printf("after one release: %" PRId32 " reference, still \"%s\"\n", ymem_refcount(copy), copy);
    char *bigger = yrealloc_named(MOD_IPC_QUEUE, copy, 1024); /* may move; NULL leaves the block */
    if (bigger == NULL)
        return 1;
    yfree_named(bigger); /* last reference: released and charged back */
    yfree_named(settings[1]);
    yfree_named(settings[3]);

    uint64_t allocs, frees, fails, live_bytes, requested;
    ymalloc_get_stats(MOD_IPC_QUEUE, &allocs, &frees, &fails, &live_bytes, &requested);
    printf("ipc.queue: %" PRIu64 " allocations, %" PRIu64 " releases, %" PRIu64 " live bytes (heads included), %" PRIu64
           " requested\n\n",
           allocs, frees, live_bytes, requested);

    uint32_t id;
    printf("modules in use:\n");
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id))
        printf("0x%08" PRIx32 " %s\n", id, ymalloc_get_name(id) ? ymalloc_get_name(id) : "");
    putchar('\n');

    int failed = ymalloc_report_write(stdout, YMALLOC_REPORT_TEXT);
    yfree_named(tbl);
    yfree_named(settings[0]);
    yfree_named(settings[2]);
    return failed != 0;
}

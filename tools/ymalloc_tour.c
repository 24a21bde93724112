/* A short tour of the named allocator: a few modules allocate, share, verify and release blocks,
 * then the counters of every module in use are printed in ascending id order. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "ymalloc.h"

enum { MODULE_CONFIG = 0x00030001u, MODULE_IPC = 0x00040002u, MODULE_LOG = 0x00050003u };

static void print_module(uint32_t id)
{
    uint64_t alloc_cnt, free_cnt, fail_cnt, cur_size, cur_req_size;
    if (ymalloc_get_stats(id, &alloc_cnt, &free_cnt, &fail_cnt, &cur_size, &cur_req_size) != 0) {
        printf("0x%08" PRIx32 "  (no record)\n", id);
        return;
    }
    printf("0x%08" PRIx32 "  %6" PRIu64 " %6" PRIu64 " %6" PRIu64 " %9" PRIu64 " %9" PRIu64 "\n", id,
           alloc_cnt, free_cnt, fail_cnt, cur_size, cur_req_size);
}

static void print_all(const char *title)
{
    uint32_t id;
    int r;
    printf("%s\n%-10s  %6s %6s %6s %9s %9s\n", title, "module", "allocs", "frees", "fails", "cur_size",
           "cur_req");
    for (r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id))
        print_module(id);
    putchar('\n');
}

int main(void)
{
    char *settings[4];
    char *message;
    char *line;
    uint32_t *shared;
    int i;

    for (i = 0; i < 4; i++) {
        settings[i] = ymalloc_named(MODULE_CONFIG, 100 + (size_t)i * 20);
        if (settings[i] == NULL)
            return 1;
        snprintf(settings[i], 100, "setting %d", i);
    }
    message = ycalloc_named(MODULE_IPC, 16, sizeof(uint32_t));
    line = ymalloc_named(MODULE_LOG, 80);
    if (message == NULL || line == NULL)
        return 1;
    strcpy(line, "log line");

    /* A second holder shares the message; the block lives until both have released it. */
    shared = ymem_lock(message);
    printf("message block: module 0x%08" PRIx32 ", %" PRId32 " bytes requested, %" PRId32
           " references\n\n",
           ymalloc_verify(shared), ymalloc_get_req_size(shared), ymem_refcount(shared));

    print_all("after allocating:");

    yfree_named(settings[1]);
    yfree_named(settings[3]);
    yfree_named(message);
    printf("message block after one release: %" PRId32 " reference\n\n", ymem_refcount(shared));
    yfree_named(shared);
    yfree_named(line);

    print_all("after releasing:");

    yfree_named(settings[0]);
    yfree_named(settings[2]);
    return 0;
}

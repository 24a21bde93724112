/* An outside program that never touches ythread_state: 8 threads start together and allocate in
 * modules nobody has used yet, so they create the records side by side, then every counter must be
 * exact. Exit 0 and one line when they are, 1 and the first module that differs when not. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>

#include <ymalloc.h>

enum { THREADS = 8, MODULES = 96, ROUNDS = 40 };

static pthread_barrier_t start;

static uint32_t module(int m)
{
    /* three components, ids that differ in their low bits so that they spread over buckets */
    return YMALLOC_MAKE_ID(YMALLOC_COMP_IPC + (uint32_t)(m % 3), 1 + (uint32_t)m);
}

/* Block r of module m is 8 + (m + r) % 24 bytes; the block of every odd round is kept. */
static size_t size_of(int m, int r) { return 8 + (size_t)((m + r) % 24); }

static void *work(void *arg)
{
    int t = (int)(intptr_t)arg;
    pthread_barrier_wait(&start);
    for (int r = 0; r < ROUNDS; r++) {
        for (int k = 0; k < MODULES; k++) {
            int m = (k + t * 11) % MODULES; /* each thread meets the modules in its own order */
            char *p = ymalloc_named(module(m), size_of(m, r));
            if (p == NULL)
                return (void *)1;
            p[0] = (char)r;
            if (r % 2 == 0)
                yfree_named(p);
        }
    }
    return NULL;
}

int main(void)
{
    pthread_t threads[THREADS];
    pthread_barrier_init(&start, NULL, THREADS);
    for (int t = 0; t < THREADS; t++)
        if (pthread_create(&threads[t], NULL, work, (void *)(intptr_t)t) != 0)
            return 1;
    for (int t = 0; t < THREADS; t++) {
        void *failed = NULL;
        pthread_join(threads[t], &failed);
        if (failed != NULL) {
            printf("thread %d: an allocation failed\n", t);
            return 1;
        }
    }

    int modules = 0;
    uint32_t id;
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id))
        modules++;
    if (modules != MODULES) {
        printf("%d modules in the index, expected %d\n", modules, MODULES);
        return 1;
    }
    for (int m = 0; m < MODULES; m++) {
        uint64_t want_req = 0, allocs, frees, fails, live, req;
        for (int r = 1; r < ROUNDS; r += 2)
            want_req += THREADS * size_of(m, r);
        const uint64_t kept = THREADS * ROUNDS / 2;
        if (ymalloc_get_stats(module(m), &allocs, &frees, &fails, &live, &req) != 0 ||
            allocs != THREADS * ROUNDS || frees != THREADS * ROUNDS - kept || fails != 0 ||
            req != want_req || live != want_req + kept * YMALLOC_HEAD_SIZE) {
            printf("module 0x%08" PRIx32 ": %" PRIu64 " allocations, %" PRIu64 " releases, %" PRIu64
                   " failures, %" PRIu64 " live bytes, %" PRIu64 " requested; expected %d, %" PRIu64
                   ", 0, %" PRIu64 ", %" PRIu64 "\n",
                   module(m), allocs, frees, fails, live, req, THREADS * ROUNDS,
                   (uint64_t)(THREADS * ROUNDS) - kept, want_req + kept * YMALLOC_HEAD_SIZE, want_req);
            return 1;
        }
    }
    printf("threads: %d threads, %d new modules, every counter exact\n", THREADS, MODULES);
    return 0;
}

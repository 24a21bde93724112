// The preload's fixture: run under ymalloc-run by preload_test.py, one case per run, each checking
// from inside what the preload must get right, through the library's own counters. Exit status 0
// when every check holds; a failed check names itself on standard error and exits 1.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "ymalloc.h"
#include "ymalloc_preload.h"

extern "C" {
void *fixture_lib_alloc(size_t n);
void *fixture_lib_calloc(size_t n, size_t m);
char *fixture_lib_strdup(const char *s);
void fixture_lib_free(void *p);
void *fixture_new(size_t n);
void fixture_delete(void *p);
void *fixture_new_aligned();
void fixture_delete_aligned(void *p);
void *fixture_new_nothrow(size_t n);
int fixture_new_exhausted();
void fixture_thread_local_block(size_t n);
}

#define CHECK(cond)                                                                              \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);             \
            _exit(1);                                                                            \
        }                                                                                        \
    } while (0)

namespace {

const ymalloc_preload_table &objects()
{
    static auto *t = static_cast<const ymalloc_preload_table *>(dlsym(RTLD_DEFAULT, "ymalloc_preload_objects"));
    CHECK(t != nullptr);  // run without the preload
    return *t;
}

// The module id of the object named name; 0 when the preload has not met it.
uint32_t id_named(const char *name)
{
    const ymalloc_preload_table &t = objects();
    for (uint32_t own = 0; own < __atomic_load_n(&t.count, __ATOMIC_ACQUIRE); ++own)
        if (strcmp(t.names[own], name) == 0)
            return YMALLOC_MAKE_ID(t.component, own);
    return 0;
}

struct Stats {
    uint64_t allocs, frees, fails, live, requested;
    uint64_t blocks() const { return allocs - frees; }
};

Stats stats_of(uint32_t id)
{
    Stats s{};
    if (id != 0 && ymalloc_get_stats(id, &s.allocs, &s.frees, &s.fails, &s.live, &s.requested) != 0)
        s = Stats{};
    return s;
}

uint32_t self_id() { return id_named("preload_fixture"); }
uint32_t lib_id() { return id_named("libpreload_fixture_lib.so"); }

bool aligned_to(const void *p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

// A block the fixture allocates, so that its own module exists before a case reads it.
void touch_self() { free(malloc(1)); }

// --- contract -------------------------------------------------------------------------------------

int contract()
{
    touch_self();
    const uint32_t self = self_id();
    CHECK(self != 0);
    const Stats before = stats_of(self);
    const size_t kMax = alignof(max_align_t);
    struct Case {
        const char *what;
        size_t size, align;
    };
    const Case cases[] = {{"malloc 0", 0, 0},       {"malloc 1", 1, 0},         {"malloc 24", 24, 0},
                          {"malloc 4096", 4096, 0}, {"malloc 1M", 1 << 20, 0},  {"memalign 32", 100, 32},
                          {"memalign 64", 1, 64},   {"memalign 4096", 10, 4096}, {"memalign 65536", 5000, 65536}};
    for (const Case &c : cases) {
        void *p = c.align == 0 ? malloc(c.size) : memalign(c.align, c.size);
        CHECK(p != nullptr);
        CHECK(aligned_to(p, c.align == 0 ? kMax : c.align));
        CHECK(malloc_usable_size(p) >= c.size);
        memset(p, 0xa5, malloc_usable_size(p));  // every byte of it writable
        void *q = c.align == 0 ? malloc(c.size) : memalign(c.align, c.size);
        CHECK(q != nullptr && q != p);  // malloc(0) too: a unique pointer
        free(q);
        free(p);
    }
    // calloc: zeroed, and an overflowing product refused
    unsigned char *z = static_cast<unsigned char *>(calloc(1000, 3));
    CHECK(z != nullptr && aligned_to(z, kMax));
    for (int i = 0; i < 3000; ++i)
        CHECK(z[i] == 0);
    volatile size_t half = SIZE_MAX / 2;
    errno = 0;
    CHECK(calloc(half, 3) == nullptr && errno == ENOMEM);
    errno = 0;
    CHECK(reallocarray(z, half, 3) == nullptr && errno == ENOMEM);
    CHECK(z[2999] == 0);  // left as it was
    z = static_cast<unsigned char *>(reallocarray(z, 2000, 3));
    CHECK(z != nullptr && z[2999] == 0);
    free(z);
    // posix_memalign and aligned_alloc
    void *p = nullptr;
    CHECK(posix_memalign(&p, 3, 10) == EINVAL);
    CHECK(posix_memalign(&p, 256, 10) == 0 && aligned_to(p, 256));
    free(p);
    p = aligned_alloc(128, 256);
    CHECK(p != nullptr && aligned_to(p, 128));
    free(p);
    p = valloc(10);
    CHECK(p != nullptr && aligned_to(p, 4096));
    free(p);
    p = pvalloc(10);
    CHECK(p != nullptr && aligned_to(p, 4096) && malloc_usable_size(p) >= 4096);
    free(p);
    // realloc keeps the data, grows and shrinks, and realloc(p, 0) releases
    char *r = static_cast<char *>(malloc(10));
    memcpy(r, "0123456789", 10);
    r = static_cast<char *>(realloc(r, 100000));
    CHECK(r != nullptr && memcmp(r, "0123456789", 10) == 0 && aligned_to(r, kMax));
    r = static_cast<char *>(realloc(r, 3));
    CHECK(r != nullptr && memcmp(r, "012", 3) == 0);
    errno = 0;
    volatile size_t huge = SIZE_MAX - 8;
    CHECK(realloc(r, huge) == nullptr && errno == ENOMEM && memcmp(r, "012", 3) == 0);  // r kept
    CHECK(realloc(r, 0) == nullptr);
    char *a = static_cast<char *>(memalign(256, 50));
    memcpy(a, "aligned", 8);
    a = static_cast<char *>(realloc(a, 5000));
    CHECK(a != nullptr && strcmp(a, "aligned") == 0 && aligned_to(a, kMax));
    free(a);
    // strdup and strndup
    char *s = strdup("preload");
    CHECK(s != nullptr && strcmp(s, "preload") == 0);
    char *n = strndup("preloaded", 7);
    CHECK(n != nullptr && strcmp(n, "preload") == 0);
    free(s);
    free(n);
    // C++: every form, and exhaustion handed to the C++ runtime's own operator
    void *cx = fixture_new(10);
    void *line = fixture_new_aligned();
    CHECK(aligned_to(line, 64) && aligned_to(cx, kMax));
    void *nt = fixture_new_nothrow(10);
    CHECK(nt != nullptr);
    fixture_delete(cx);
    fixture_delete_aligned(line);
    fixture_delete(nt);
    const Stats after = stats_of(self);
    CHECK(after.blocks() == before.blocks() && after.live == before.live);
    CHECK(after.fails == before.fails);  // nothing the fixture asked for ran out of memory
    CHECK(after.allocs >= before.allocs + 30);
    CHECK(fixture_new_exhausted() == 1);  // a failure counted on 32-bit targets, where it is a named block
    printf("contract ok\n");
    return 0;
}

// --- attribution -----------------------------------------------------------------------------------

int attribution()
{
    touch_self();
    void *first = fixture_lib_alloc(1);
    const uint32_t self = self_id(), lib = lib_id();
    CHECK(self != 0 && lib != 0 && self != lib);
    const Stats s0 = stats_of(self), l0 = stats_of(lib);
    void *mine[10], *its[7];
    for (void *&p : mine)
        p = malloc(100);
    for (void *&p : its)
        p = fixture_lib_alloc(100);
    char *dup_mine = strdup("mine"), *dup_its = fixture_lib_strdup("its");
    void *cxx = fixture_new(1000);  // new written in the fixture, not in the C++ runtime
    const Stats s1 = stats_of(self), l1 = stats_of(lib);
    CHECK(s1.allocs - s0.allocs == 12 && s1.blocks() - s0.blocks() == 12);
    CHECK(l1.allocs - l0.allocs == 8 && l1.blocks() - l0.blocks() == 8);
    CHECK(s1.requested - s0.requested == 10 * 104 + 9 + 1004);
    // realloc keeps the block's object, whoever calls it; free charges it back there
    its[0] = realloc(its[0], 5000);
    const Stats l2 = stats_of(lib);
    CHECK(l2.blocks() == l1.blocks() && l2.live - l1.live == 4900);
    for (void *p : mine)
        fixture_lib_free(p);
    for (void *p : its)
        free(p);
    free(dup_mine);
    fixture_lib_free(dup_its);
    fixture_delete(cxx);
    fixture_lib_free(first);
    const Stats s3 = stats_of(self), l3 = stats_of(lib);
    CHECK(s3.blocks() == s0.blocks() && s3.live == s0.live);
    CHECK(l3.blocks() == l0.blocks() - 1);
    CHECK(strcmp(ymalloc_get_name(self), "preload_fixture") == 0);
    CHECK(strcmp(ymalloc_get_name(lib), "libpreload_fixture_lib.so") == 0);
    CHECK(YMALLOC_ID_COMP(self) == YMALLOC_COMP_PLUGIN);
    printf("attribution ok\n");
    return 0;
}

// --- dlopen and dlclose ----------------------------------------------------------------------------

using AllocFn = void *(*)(size_t);

void *open_library(const char *dir, const char *name, AllocFn &alloc)
{
    const std::string path = std::string(dir) + "/" + name;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    CHECK(h != nullptr);
    alloc = reinterpret_cast<AllocFn>(dlsym(h, "fixture_lib_alloc"));
    CHECK(alloc != nullptr);
    return h;
}

int dlclose_case(const char *dir)
{
    AllocFn alloc_a, alloc_b;
    void *a = open_library(dir, "libpreload_fixture_dl_a.so", alloc_a);
    void *kept[3];
    for (void *&p : kept)
        p = alloc_a(200);
    const uint32_t id_a = id_named("libpreload_fixture_dl_a.so");
    CHECK(id_a != 0 && stats_of(id_a).blocks() == 3);
    CHECK(dlclose(a) == 0);
    // its blocks live on, charged to it, under its name
    CHECK(stats_of(id_a).blocks() == 3);
    CHECK(strcmp(ymalloc_get_name(id_a), "libpreload_fixture_dl_a.so") == 0);
    // another library, probably where the first one was: its blocks are its own
    void *b = open_library(dir, "libpreload_fixture_dl_b.so", alloc_b);
    void *other = alloc_b(300);
    const uint32_t id_b = id_named("libpreload_fixture_dl_b.so");
    CHECK(id_b != 0 && id_b != id_a);
    CHECK(stats_of(id_b).blocks() == 1 && stats_of(id_a).blocks() == 3);
    free(other);
    CHECK(dlclose(b) == 0);
    for (void *p : kept)
        free(p);
    CHECK(stats_of(id_a).blocks() == 0 && stats_of(id_a).live == 0);
    // loaded again from the same path: the same id
    a = open_library(dir, "libpreload_fixture_dl_a.so", alloc_a);
    free(alloc_a(10));
    CHECK(id_named("libpreload_fixture_dl_a.so") == id_a && stats_of(id_a).allocs == 4);
    CHECK(dlclose(a) == 0);
    printf("dlclose ok\n");
    return 0;
}

// --- threads ---------------------------------------------------------------------------------------

constexpr int kThreads = 8, kRounds = 20000;

void *churn(void *)
{
    void *held[16] = {};
    for (int i = 0; i < kRounds; ++i) {
        void *&slot = held[i % 16];
        if (i % 3 == 0) {
            fixture_lib_free(slot);
            slot = fixture_lib_alloc(static_cast<size_t>(i % 500));
        } else {
            free(slot);
            slot = i % 7 == 0 ? calloc(3, 40) : malloc(static_cast<size_t>(i % 300));
        }
    }
    for (void *p : held)
        free(p);
    return nullptr;
}

int threads()
{
    touch_self();
    fixture_lib_free(fixture_lib_alloc(1));
    const uint32_t self = self_id(), lib = lib_id();
    const Stats s0 = stats_of(self), l0 = stats_of(lib);
    pthread_t t[kThreads];
    for (pthread_t &th : t)
        CHECK(pthread_create(&th, nullptr, churn, nullptr) == 0);
    for (pthread_t &th : t)
        CHECK(pthread_join(th, nullptr) == 0);
    const Stats s1 = stats_of(self), l1 = stats_of(lib);
    // each round releases one block and allocates one; a third of them the library's
    const uint64_t lib_rounds = (kRounds + 2) / 3, self_rounds = kRounds - lib_rounds;
    CHECK(l1.allocs - l0.allocs == kThreads * lib_rounds);
    CHECK(s1.allocs - s0.allocs == kThreads * self_rounds);
    CHECK(s1.blocks() == s0.blocks() && l1.blocks() == l0.blocks());
    CHECK(s1.live == s0.live && l1.live == l0.live && s1.fails == 0 && l1.fails == 0);
    printf("threads ok\n");
    return 0;
}

// --- thread exit -----------------------------------------------------------------------------------

pthread_key_t g_late_key;

void late_destructor(void *block) { free(block); }

void *exiting(void *)
{
    // a key made after the library's: its destructor runs after the library has given back the
    // thread's table; a thread_local's destructor; the C library's own per-thread buffers
    pthread_setspecific(g_late_key, malloc(64));
    fixture_thread_local_block(48);
    char buf[64];
    (void)strerror_r(EINVAL, buf, sizeof buf);
    (void)strerror(ENOENT);
    free(fixture_lib_alloc(32));
    return nullptr;
}

int thread_exit()
{
    touch_self();
    const uint32_t self = self_id();
    const Stats s0 = stats_of(self);
    CHECK(pthread_key_create(&g_late_key, late_destructor) == 0);
    for (int round = 0; round < 50; ++round) {
        pthread_t t[4];
        for (pthread_t &th : t)
            CHECK(pthread_create(&th, nullptr, exiting, nullptr) == 0);
        for (pthread_t &th : t)
            CHECK(pthread_join(th, nullptr) == 0);
    }
    const Stats s1 = stats_of(self);
    CHECK(s1.allocs - s0.allocs == 2 * 200);
    CHECK(s1.blocks() == s0.blocks() && s1.live == s0.live);
    printf("thread_exit ok\n");
    return 0;
}

// --- fork ------------------------------------------------------------------------------------------

volatile int g_stop = 0;

void *busy(void *)
{
    while (!g_stop) {
        void *p = malloc(40), *q = fixture_lib_alloc(80);
        free(p);
        fixture_lib_free(q);
    }
    return nullptr;
}

// exec: the children that exec run the fixture again (not under qemu-user, which cannot exec
// an emulated program).
int fork_case(const char *self_path, bool exec)
{
    touch_self();
    pthread_t t[4];
    for (pthread_t &th : t)
        CHECK(pthread_create(&th, nullptr, busy, nullptr) == 0);
    for (int i = 0; i < 40; ++i) {
        const pid_t pid = fork();
        CHECK(pid >= 0);
        if (pid == 0) {
            // the child: the library, the table of objects and the C library all usable at once
            const uint64_t held = stats_of(self_id()).blocks();  // the threads' blocks at the fork
            void *p = malloc(100), *q = fixture_lib_alloc(100);
            void *h = dlopen("libm.so.6", RTLD_NOW);
            if (p == nullptr || q == nullptr || h == nullptr)
                _exit(3);
            free(p);
            fixture_lib_free(q);
            if (exec && i % 2 == 0) {
                execl(self_path, self_path, "child", static_cast<char *>(nullptr));
                _exit(4);
            }
            _exit(stats_of(self_id()).blocks() == held ? 0 : 5);
        }
        int status = 0;
        CHECK(waitpid(pid, &status, 0) == pid);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    g_stop = 1;
    for (pthread_t &th : t)
        CHECK(pthread_join(th, nullptr) == 0);
    printf("fork ok\n");
    return 0;
}

int child()
{
    void *p = malloc(10);
    CHECK(p != nullptr && self_id() != 0);
    free(p);
    return 0;
}

// --- the loader's own blocks -----------------------------------------------------------------------

int loader()
{
    touch_self();
    // the link map entries of the libraries loaded with the program come from the loader's early
    // allocator, before the preload was in place
    link_map *map = nullptr;
    CHECK(dlinfo(dlopen(nullptr, RTLD_NOW), RTLD_DI_LINKMAP, &map) == 0 && map != nullptr);
    link_map *early = map->l_next;
    CHECK(early != nullptr);
    const uint32_t self = self_id();
    const Stats s0 = stats_of(self);
    link_map copy_before = *early;
    CHECK(malloc_usable_size(early) == 0);
    void *moved = realloc(early, sizeof(link_map));
    CHECK(moved != nullptr && memcmp(moved, &copy_before, sizeof(link_map)) == 0);
    free(early);  // left alone: the loader still uses it
    CHECK(memcmp(early, &copy_before, sizeof(link_map)) == 0);
    const Stats s1 = stats_of(self);
    CHECK(s1.blocks() == s0.blocks() + 1);  // the copy, nothing else
    free(moved);
    CHECK(dlopen("libm.so.6", RTLD_NOW) != nullptr);  // the loader is fine
    CHECK(stats_of(self).blocks() == s0.blocks());
    printf("loader ok\n");
    return 0;
}

// --- exit from a signal handler --------------------------------------------------------------------

void on_alarm(int) { exit(3); }

int signal_exit()
{
    touch_self();
    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval when{};
    when.it_value.tv_usec = 20000 + (getpid() % 20) * 1000;
    setitimer(ITIMER_REAL, &when, nullptr);
    void *held[64] = {};
    for (unsigned i = 0;; ++i) {
        void *&slot = held[i % 64];
        free(slot);
        slot = i % 2 ? malloc(i % 200) : fixture_lib_alloc(i % 300);
    }
}

// --- a quiet process, read from outside ------------------------------------------------------------

int wait_case()
{
    void *mine[100], *its[50];
    for (void *&p : mine)
        p = malloc(1000);
    for (void *&p : its)
        p = fixture_lib_alloc(2000);
    printf("ready %u %u\n", self_id(), lib_id());
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (void *p : mine)
        free(p);
    for (void *p : its)
        free(p);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string c = argc > 1 ? argv[1] : "";
    if (c == "contract")
        return contract();
    if (c == "attribution")
        return attribution();
    if (c == "dlclose" && argc > 2)
        return dlclose_case(argv[2]);
    if (c == "threads")
        return threads();
    if (c == "thread_exit")
        return thread_exit();
    if (c == "fork")
        return fork_case(argv[0], !(argc > 2 && strcmp(argv[2], "noexec") == 0));
    if (c == "child")
        return child();
    if (c == "loader")
        return loader();
    if (c == "signal_exit")
        return signal_exit();
    if (c == "wait")
        return wait_case();
    if (c == "exit")
        return argc > 2 ? atoi(argv[2]) : 0;
    fprintf(stderr, "usage: preload_fixture contract|attribution|dlclose DIR|threads|thread_exit|fork|loader|"
                    "signal_exit|wait|exit N\n");
    return 2;
}

// Thread-level tables: each thread's cache of the module records it has met.
#include "local_table.h"

#include <pthread.h>

#include <cstring>

#include "messages.h"
#include "registry.h"
#include "tracking.h"

namespace ym {
namespace {

struct local_node {
    local_node *next;
    mstats *record;
};

// One per thread that has used the registry in threaded mode; buckets as in the module table.
struct local_table {
    local_node *buckets[YMALLOC_TABLE_BUCKETS];
};

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(local_table) == 4096, "a thread's table is 4096 bytes on 32-bit targets");
static_assert(sizeof(local_node) == 8, "a cache entry is 8 bytes on 32-bit targets");
#endif

pthread_once_t local_table_once = PTHREAD_ONCE_INIT;
pthread_key_t local_table_key;
// The result of the key's creation, published to every thread by pthread_once.
int local_table_key_error;

// The calling thread's table once the key holds it, null before. The key stays the owner (its
// destructor releases the table at thread exit); this copy only spares every lookup the call
// through pthread_once and pthread_getspecific. Initial-exec: the library is loaded with the
// program, and every lookup reads it.
constinit thread_local local_table *t_table __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

constinit thread_local recent_records t_recent_threaded __attribute__((tls_model("initial-exec"))){};
constinit thread_local recent_records t_recent_unthreaded __attribute__((tls_model("initial-exec"))){};

namespace {

// Thread-exit destructor: gives back every entry and the table, in threaded mode only.
extern "C" void local_table_destroy(void *value)
{
    // The key no longer holds the table, so neither does the copy nor any recent entry: a later
    // use makes a new table and meets its modules afresh.
    t_table = nullptr;
    t_recent_threaded = recent_records{};
    if (!threaded_mode())
        return;
    auto *t = static_cast<local_table *>(value);
    for (local_node *&bucket : t->buckets) {
        for (local_node *n = bucket; n != nullptr;) {
            local_node *next = n->next;
            __russet_free(n);
            n = next;
        }
    }
    __russet_free(t);
}

extern "C" void local_table_make_key()
{
    local_table_key_error = pthread_key_create(&local_table_key, local_table_destroy);
}

// The calling thread's table from its key, made on the thread's first use (the key itself once per
// process).
__attribute__((noinline)) local_table *find_or_make_local_table()
{
    if (const int e = pthread_once(&local_table_once, local_table_make_key); e != 0)
        fatal<Msg::ONCE_FAILED>(std::strerror(e));
    if (local_table_key_error != 0)
        fatal<Msg::KEY_CREATE_FAILED>(std::strerror(local_table_key_error));

    if (void *existing = pthread_getspecific(local_table_key); existing != nullptr) {
        t_table = static_cast<local_table *>(existing);
        return t_table;
    }

    auto *t = static_cast<local_table *>(
        tracked_calloc(TAG_LOCAL_TABLE, YMALLOC_TABLE_BUCKETS, sizeof(local_node *)));
    if (t == nullptr)
        fatal<Msg::LOCAL_TABLE_NO_SPACE>();
    if (const int rc = pthread_setspecific(local_table_key, t); rc != 0)
        fatal<Msg::SETSPECIFIC_FAILED>(std::strerror(rc), static_cast<std::uint32_t>(rc));
    trace<Msg::LOCAL_TABLE_CREATED>(KT_FLAGS_INFO, ptr32(reinterpret_cast<void *>(pthread_self())),
                                    ptr32(t));
    t_table = t;
    return t;
}

local_table *get_local_table()
{
    if (local_table *t = t_table; __builtin_expect(t != nullptr, 1))
        return t;
    return find_or_make_local_table();
}

// A hit further down its chain moves to the front: the table is the thread's own, and a module
// used again is likely to be used again soon.
mstats *table_find(local_table *t, std::uint32_t id)
{
    local_node **bucket = &t->buckets[bucket_of(id)];
    for (local_node **link = bucket; *link != nullptr; link = &(*link)->next) {
        local_node *n = *link;
        if (n->record->id != id)
            continue;
        if (link != bucket) {
            *link = n->next;
            n->next = *bucket;
            *bucket = n;
        }
        recent_remember(t_recent_threaded, n->record);
        return n->record;
    }
    return nullptr;
}

// The thread's first lookup, which makes its table; kept out of line so that the usual lookup
// needs no stack frame.
__attribute__((noinline)) mstats *first_find(std::uint32_t id)
{
    return table_find(find_or_make_local_table(), id);
}

}  // namespace

mstats *local_table_find(std::uint32_t id)
{
    local_table *t = t_table;
    if (__builtin_expect(t == nullptr, 0))
        return first_find(id);
    return table_find(t, id);
}

void local_table_add(mstats *record, CachePath path)
{
    const bool on_allocation = path == CachePath::allocation;
    auto *node = static_cast<local_node *>(tracked_calloc(
        on_allocation ? TAG_LOCAL_NODE_ALLOC : TAG_LOCAL_NODE_LOOKUP, 1, sizeof(local_node)));
    if (node == nullptr) {
        if (on_allocation)
            trace<Msg::ALLOC_CACHE_ADD_FAILED>(KT_FLAGS_FAILURE, 12u);
        else
            trace<Msg::LOOKUP_CACHE_ADD_FAILED>(KT_FLAGS_FAILURE, 12u);
        return;
    }
    local_table *t = get_local_table();
    node->record = record;
    local_node *&bucket = t->buckets[bucket_of(record->id)];
    node->next = bucket;
    bucket = node;
    recent_remember(t_recent_threaded, record);
}

}  // namespace ym

// Module records, the module table, the ordered index and the library's one lock.
#include "registry.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "avl_tree.h"
#include "local_table.h"
#include "messages.h"
#include "tracking.h"

extern "C" {
YMALLOC_API mstats *table[YMALLOC_TABLE_BUCKETS];
YMALLOC_API avl_tree *tree;
}

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(mstats) == 48, "a record is 48 bytes on 32-bit targets");
static_assert(sizeof(table) == 4096, "the module table is 4096 bytes on 32-bit targets");
#endif

namespace ym {
namespace {

// Guards table, tree, the compare structure and the node counters in threaded mode.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

// The search key of the enumeration: an object of the index, never inserted.
mstats *compare_key;

std::uint64_t tree_node_cnt;
std::uint64_t tree_node_size;

avl_tree *load_tree() { return std::atomic_ref<avl_tree *>(tree).load(std::memory_order_acquire); }

int mstats_compare(const void *a, const void *b)
{
    const std::uint32_t x = static_cast<const mstats *>(a)->id;
    const std::uint32_t y = static_cast<const mstats *>(b)->id;
    return x < y ? AVL_LESS : x == y ? AVL_EQUAL : AVL_GREATER;
}

// The index's allocation callback; runs under table_lock in threaded mode.
void *mstats_node_alloc(std::size_t size)
{
    tree_node_cnt += 1;
    tree_node_size += size;
    return tracked_calloc(TAG_TREE_NODE, 1, size);
}

mstats *table_search(std::uint32_t id)
{
    for (mstats *m = table[bucket_of(id)]; m != nullptr; m = m->next)
        if (m->id == id)
            return m;
    return nullptr;
}

// Creates the index on first use, then a record for id in the index and the table. Null when memory
// runs out for the record; every other failure of the index is fatal. Caller holds the lock in
// threaded mode.
mstats *create_record(std::uint32_t id)
{
    avl_tree *t = load_tree();
    if (t == nullptr) {
        std::uint32_t r = avl_tree_init_v2(mstats_compare, mstats_node_alloc, free, 0, &t);
        if (r != AVL_OK)
            fatal<Msg::TREE_INIT_FAILED>(r);
        std::atomic_ref<avl_tree *>(tree).store(t, std::memory_order_release);
        void *key = nullptr;
        russet_set_callsite_tag(TAG_COMPARE_KEY);
        r = avl_tree_allocate_object(t, &key, sizeof(mstats));
        if (r != AVL_OK)
            fatal<Msg::COMPARE_ALLOC_FAILED>(r);
        std::atomic_ref<mstats *>(compare_key).store(static_cast<mstats *>(key),
                                                     std::memory_order_release);
    }

    void *object = nullptr;
    russet_set_callsite_tag(TAG_RECORD);
    std::uint32_t r = avl_tree_allocate_object(t, &object, sizeof(mstats));
    if (r == AVL_ERR_NOMEM)
        return nullptr;
    if (r != AVL_OK)
        fatal<Msg::RECORD_ALLOC_FAILED>(r);

    // Objects come back zero-filled, so only the id needs setting.
    mstats *record = static_cast<mstats *>(object);
    record->id = id;
    r = avl_tree_insert(t, record, 0);
    if (r == AVL_ERR_NOMEM) {
        avl_tree_free_object(t, record);
        return nullptr;
    }
    if (r != AVL_OK)
        fatal<Msg::RECORD_INSERT_FAILED>(r);

    mstats **bucket = &table[bucket_of(id)];
    record->next = *bucket;
    *bucket = record;
    return record;
}

}  // namespace

namespace {

// mstats_find_or_create past a miss in the thread's table, in threaded mode.
__attribute__((noinline)) mstats *find_or_create_locked(std::uint32_t id)
{
    if (const int e = pthread_mutex_lock(&table_lock); e != 0) {
        trace<Msg::CREATE_LOCK_FAILED>(KT_FLAGS_FAILURE, std::strerror(e));
        return nullptr;
    }
    mstats *record = table_search(id);
    if (record == nullptr)
        record = create_record(id);
    if (const int e = pthread_mutex_unlock(&table_lock); e != 0)
        fatal<Msg::CREATE_UNLOCK_FAILED>(std::strerror(e));
    if (record != nullptr)
        local_table_add(record, CachePath::allocation);
    return record;
}

// mstats_find past a miss in the thread's table, in threaded mode.
__attribute__((noinline)) mstats *find_locked(std::uint32_t id)
{
    if (const int e = pthread_mutex_lock(&table_lock); e != 0)
        fatal<Msg::FIND_LOCK_FAILED>(std::strerror(e));
    mstats *record = table_search(id);
    if (const int e = pthread_mutex_unlock(&table_lock); e != 0)
        fatal<Msg::FIND_UNLOCK_FAILED>(std::strerror(e));
    if (record == nullptr)
        fatal<Msg::MODULE_NOT_FOUND>(id);
    local_table_add(record, CachePath::block_lookup);
    return record;
}

// mstats_find_or_create outside threaded mode, past a miss among the thread's recent records.
__attribute__((noinline)) mstats *find_or_create_unthreaded(std::uint32_t id)
{
    mstats *record = table_search(id);
    if (record == nullptr)
        record = create_record(id);
    if (record != nullptr)
        recent_remember(t_recent_unthreaded, record);
    return record;
}

// mstats_find outside threaded mode, past a miss among the thread's recent records.
__attribute__((noinline)) mstats *find_unthreaded(std::uint32_t id)
{
    mstats *record = table_search(id);
    if (record == nullptr)
        fatal<Msg::MODULE_NOT_FOUND>(id);
    recent_remember(t_recent_unthreaded, record);
    return record;
}

}  // namespace

mstats *find_or_create_past_recent(std::uint32_t id, bool threaded)
{
    if (threaded) {
        if (mstats *cached = local_table_find(id); cached != nullptr)
            return cached;
        return find_or_create_locked(id);
    }
    return find_or_create_unthreaded(id);
}

mstats *find_past_recent(std::uint32_t id, bool threaded)
{
    if (threaded) {
        if (id == 0)
            fatal<Msg::FIND_ID_ZERO>("abcdefghijklmnopabcdefghijklmnop");
        if (mstats *cached = local_table_find(id); cached != nullptr)
            return cached;
        return find_locked(id);
    }
    return find_unthreaded(id);
}

}  // namespace ym

using namespace ym;

extern "C" {

int ymalloc_get_stats(std::uint32_t id, std::uint64_t *alloc_cnt, std::uint64_t *free_cnt,
                      std::uint64_t *fail_cnt, std::uint64_t *cur_size, std::uint64_t *cur_req_size)
{
    const bool locked = threaded_mode();
    if (locked) {
        if (const int e = pthread_mutex_lock(&table_lock); e != 0)
            return e;
    }
    const mstats *record = table_search(id);
    const int u = locked ? pthread_mutex_unlock(&table_lock) : 0;
    if (record == nullptr) {
        if (u != 0)
            fatal<Msg::STATS_MISS_UNLOCK_FAILED>(std::strerror(u));
        return 2;
    }
    if (u != 0)
        fatal<Msg::STATS_HIT_UNLOCK_FAILED>(std::strerror(u));

    // Records are never freed, so reading after the unlock is safe; each counter is one atomic load.
    if (alloc_cnt != nullptr)
        *alloc_cnt = counter_load(record->alloc_cnt);
    if (free_cnt != nullptr)
        *free_cnt = counter_load(record->free_cnt);
    if (fail_cnt != nullptr)
        *fail_cnt = counter_load(record->fail_cnt);
    if (cur_size != nullptr)
        *cur_size = counter_load(record->cur_size);
    if (cur_req_size != nullptr)
        *cur_req_size = counter_load(record->cur_req_size);
    return 0;
}

void ymalloc_get_allocator_stats(std::uint64_t *node_cnt, std::uint64_t *node_size)
{
    const bool locked = threaded_mode();
    if (locked) {
        if (const int e = pthread_mutex_lock(&table_lock); e != 0)
            fatal<Msg::ALLOCATOR_STATS_LOCK_FAILED>(std::strerror(e));
    }
    if (node_cnt != nullptr)
        *node_cnt = tree_node_cnt;
    if (node_size != nullptr)
        *node_size = tree_node_size;
    if (locked) {
        if (const int u = pthread_mutex_unlock(&table_lock); u != 0)
            fatal<Msg::ALLOCATOR_STATS_UNLOCK_FAILED>(std::strerror(u));
    }
}

int ymalloc_get_first(std::uint32_t *out_id)
{
    if (load_tree() == nullptr)
        return 2;
    if (out_id == nullptr)
        return 22;
    const bool locked = threaded_mode();
    if (locked) {
        if (const int e = pthread_mutex_lock(&table_lock); e != 0) {
            trace<Msg::FIRST_LOCK_FAILED>(KT_FLAGS_FAILURE, std::strerror(e));
            return e;
        }
    }
    void *object = nullptr;
    const std::uint32_t r = avl_tree_search(load_tree(), AVL_SEARCH_FIRST, nullptr, &object, 0);
    if (r != AVL_OK) {
        if (r != AVL_ERR_NOT_FOUND)
            trace<Msg::FIRST_SEARCH_FAILED>(KT_FLAGS_FAILURE, r);
        if (locked) {
            if (const int u = pthread_mutex_unlock(&table_lock); u != 0)
                fatal<Msg::FIRST_MISS_UNLOCK_FAILED>(std::strerror(u));
        }
        return static_cast<int>(r);
    }
    if (locked) {
        if (const int u = pthread_mutex_unlock(&table_lock); u != 0)
            fatal<Msg::FIRST_HIT_UNLOCK_FAILED>(std::strerror(u));
    }
    *out_id = static_cast<const mstats *>(object)->id;
    return 0;
}

int ymalloc_get_next(std::uint32_t id, std::uint32_t *out_id)
{
    if (out_id == nullptr)
        return 22;
    if (load_tree() == nullptr)
        return 2;
    if (std::atomic_ref<mstats *>(compare_key).load(std::memory_order_acquire) == nullptr)
        return 2;
    const bool locked = threaded_mode();
    if (locked) {
        if (const int e = pthread_mutex_lock(&table_lock); e != 0) {
            trace<Msg::NEXT_LOCK_FAILED>(KT_FLAGS_FAILURE, std::strerror(e));
            return e;
        }
    }
    // The compare structure is shared by every caller: it is written only while the lock is held.
    compare_key->id = id;
    void *object = nullptr;
    const std::uint32_t r = avl_tree_search(load_tree(), AVL_SEARCH_NEXT, compare_key, &object, 0);
    if (r != AVL_OK) {
        if (r != AVL_ERR_NOT_FOUND)
            trace<Msg::NEXT_SEARCH_FAILED>(KT_FLAGS_FAILURE, r);
        if (locked) {
            if (const int u = pthread_mutex_unlock(&table_lock); u != 0)
                fatal<Msg::NEXT_MISS_UNLOCK_FAILED>(std::strerror(u));
        }
        return static_cast<int>(r);
    }
    if (locked) {
        if (const int u = pthread_mutex_unlock(&table_lock); u != 0)
            fatal<Msg::NEXT_HIT_UNLOCK_FAILED>(std::strerror(u));
    }
    *out_id = static_cast<const mstats *>(object)->id;
    return 0;
}

}  // extern "C"

// --- fork ----------------------------------------------------------------------------------------
//
// A child of a threaded process has one thread, the one that forked. If another thread held
// table_lock at the fork, the child would inherit it held by nobody, and the index halfway through
// a change. The handlers keep every other thread out of the registry across the fork instead.

namespace ym {
namespace {

// Whether the prepare handler holds table_lock for the fork in progress. The C library runs one
// fork's handlers at a time, all in the forking thread, and the child inherits this with the lock.
bool fork_holds_lock;

// Waits for any thread inside the registry to leave it. Outside threaded mode no operation takes the
// lock, so neither does the fork. Should the lock fail, the fork goes ahead without it.
void fork_prepare()
{
    fork_holds_lock = threaded_mode() && pthread_mutex_lock(&table_lock) == 0;
}

// The lock is held by this thread and others may be waiting for it. An unlock that fails would
// leave it held for good: the process stops rather than hang at its next lock.
void fork_parent()
{
    if (!fork_holds_lock)
        return;
    fork_holds_lock = false;
    if (pthread_mutex_unlock(&table_lock) != 0)
        std::abort();
}

// The child's only thread holds the lock and nobody can be waiting for it: should the unlock fail,
// the lock is made afresh, as it was at load.
void fork_child()
{
    if (!fork_holds_lock)
        return;
    fork_holds_lock = false;
    if (pthread_mutex_unlock(&table_lock) != 0)
        table_lock = PTHREAD_MUTEX_INITIALIZER;
}

// At load rather than on first use, so that no operation's path gains a call. Without memory for
// the registration the library works on, unguarded across fork.
__attribute__((constructor)) void register_fork_handlers()
{
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

}  // namespace
}  // namespace ym

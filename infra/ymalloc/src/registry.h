// The module registry: one mstats record per module id ever charged, found through `table` and kept
// in the ordered index `tree`. Records are never freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "local_table.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace ym {

// True when the process runs in threaded mode. Read once per operation: an operation that took the
// lock releases it whatever the flag reads by then.
inline bool threaded_mode()
{
    return std::atomic_ref<int>(ythread_state).load(std::memory_order_relaxed) == 1;
}

inline std::uint32_t bucket_of(std::uint32_t id)
{
    return (id * 1103515245u) & (YMALLOC_TABLE_BUCKETS - 1);
}

// mstats_find_or_create and mstats_find past a miss among the thread's recent records, with the
// threaded-mode flag as the caller read it.
mstats *find_or_create_past_recent(std::uint32_t id, bool threaded);
mstats *find_past_recent(std::uint32_t id, bool threaded);

// The record for a nonzero id, created if absent; null when the lock cannot be taken or memory for
// the record runs out. Takes table_lock in threaded mode, only for the search and the creation,
// and only when the thread has not met the module. The flag is read once: a path that took the
// lock releases it whatever the flag reads by then.
__attribute__((always_inline)) inline mstats *mstats_find_or_create(std::uint32_t id)
{
    const bool threaded = threaded_mode();
    mstats *recent = recent_find(threaded ? t_recent_threaded : t_recent_unthreaded, id);
    if (__builtin_expect(recent != nullptr, 1))
        return recent;
    return find_or_create_past_recent(id, threaded);
}

// The record for id; stops the process when there is none (corrupted memory). Takes table_lock in
// threaded mode unless the thread's cache has the record. No record has id 0, so id 0 always
// passes the recent records and meets its checks behind them.
__attribute__((always_inline)) inline mstats *mstats_find(std::uint32_t id)
{
    const bool threaded = threaded_mode();
    mstats *recent = recent_find(threaded ? t_recent_threaded : t_recent_unthreaded, id);
    if (__builtin_expect(recent != nullptr, 1))
        return recent;
    return find_past_recent(id, threaded);
}

// Counter updates: sequentially consistent 64-bit atomics, never under the lock.
inline void counter_add(std::uint64_t &counter, std::uint64_t value)
{
    std::atomic_ref<std::uint64_t>(counter).fetch_add(value, std::memory_order_seq_cst);
}

inline void counter_sub(std::uint64_t &counter, std::uint64_t value)
{
    std::atomic_ref<std::uint64_t>(counter).fetch_sub(value, std::memory_order_seq_cst);
}

inline std::uint64_t counter_load(const std::uint64_t &counter)
{
    return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t &>(counter))
        .load(std::memory_order_seq_cst);
}

}  // namespace ym

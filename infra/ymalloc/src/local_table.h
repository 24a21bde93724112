// Per-thread caches of module records, used in threaded mode only: a thread that meets a module
// again finds its record in its own table, without the registry's lock.
//
// In front of each thread's table sits a handful of the records the thread used last ("recent"
// entries, in thread-local storage). In threaded mode an entry is made only for a record that is in
// the thread's table, and the entries go when the table goes, so a hit there is exactly a hit the
// table would give. Outside threaded mode a second, separate set remembers records found in the
// module table; records never move or die, so those entries never go stale, and they are never
// consulted in threaded mode.
#pragma once

#include <cstdint>

#include "ymalloc.h"

namespace ym {

// Which operation caches a record; each has its own call-site tag and failure message.
enum class CachePath { allocation, block_lookup };

struct recent_entry {
    std::uint32_t id;
    mstats *record;  // null while the entry is empty
};

constexpr unsigned kRecentEntries = 4;

struct recent_records {
    recent_entry entries[kRecentEntries];
};

// Initial-exec: the library is loaded with the program (or into glibc's spare static TLS), and
// every lookup reads these.
extern constinit thread_local recent_records t_recent_threaded __attribute__((tls_model("initial-exec")));
extern constinit thread_local recent_records t_recent_unthreaded __attribute__((tls_model("initial-exec")));

// Direct-mapped on a multiplicative hash of the whole id, so that ids differing only in their
// component field spread over the entries.
inline recent_entry &recent_slot(recent_records &recent, std::uint32_t id)
{
    return recent.entries[(id * 0x9e3779b1u) >> (32 - 2)];
}
static_assert(kRecentEntries == 4, "recent_slot takes the top two bits of the hash");

inline mstats *recent_find(recent_records &recent, std::uint32_t id)
{
    const recent_entry &e = recent_slot(recent, id);
    return e.id == id ? e.record : nullptr;
}

inline void recent_remember(recent_records &recent, mstats *record)
{
    recent_slot(recent, record->id) = recent_entry{record->id, record};
}

// The cached record of id in the calling thread's table, or null. The thread's first call creates
// the table; every failure to create it stops the process. A hit becomes a recent entry.
mstats *local_table_find(std::uint32_t id);

// Caches record in the calling thread's table, and as a recent entry. Without memory for the table
// entry it reports the failure and returns: the record is simply not cached, nor remembered, so the
// thread's next lookup takes the lock and tries again.
void local_table_add(mstats *record, CachePath path);

}  // namespace ym

// Per-thread caches of module records, used in threaded mode only: a thread that meets a module
// again finds its record in its own table, without the registry's lock.
#pragma once

#include <cstdint>

#include "ymalloc.h"

namespace ym {

// Which operation caches a record; each has its own call-site tag and failure message.
enum class CachePath { allocation, block_lookup };

// The cached record of id in the calling thread's table, or null. The thread's first call creates
// the table; every failure to create it stops the process.
mstats *local_table_find(std::uint32_t id);

// Caches record in the calling thread's table. Without memory for the entry it reports the failure
// and returns: the record is simply not cached.
void local_table_add(mstats *record, CachePath path);

}  // namespace ym

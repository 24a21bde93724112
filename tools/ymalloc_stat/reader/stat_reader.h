// Reads the module records of another process through a read-only view of its memory.
//
// The target's records are the library's mstats (see ymalloc.h): next, id and five 64-bit
// counters, 48 bytes with 4-byte pointers (32-bit ARM), 56 bytes with 8-byte pointers (x86-64). The
// reader walks the 1024 buckets of the target's table level by level (every chain's first record,
// then every second record, ...), reading each level in batches of up to 1024 ranges, and takes
// component names from the target's ymalloc_comp_id_table (124 rows of three pointers: name,
// enumerator name, callback).
//
// Everything read is untrusted: every pointer is checked against the target's readable mappings
// and its natural alignment before it is followed; a record must sit in the bucket its id hashes
// to, appear once and carry an id no other record carries; a walk stops at Limits::max_records
// (too_many: a healthy table may be larger than the reading may hold, while a chain that comes
// back on itself is found as a record reached twice before that); names are read only as far as
// they are terminated, at most 63 bytes. Any fault makes the whole reading fail as damaged, with
// no rows: a damaged table never costs a hang, a crash or unbounded memory.
//
// The target keeps running. A row's counters come from one copy of its record, read in one pass
// over its counters (allocations a few nanoseconds before releases), so that a busy module's row
// is as fresh as a copy can be; releases are never shown above allocations, and live blocks and
// overhead never below zero. Rows of different modules may be a few operations apart. A 32-bit
// target updates a 64-bit counter in two halves: there every record is copied again until two
// copies in a row agree on every high half, so a torn counter is never shown while a counter that
// keeps changing never makes a read fail. A pointer outside the mappings known at the start
// may point to memory mapped since: the mappings are read again (through the caller's refresh)
// and the walk repeated, a bounded number of times, before it counts as damage; a record created
// during the walk may or may not be seen.
//
// Name callbacks cannot run from outside: a module's name is its component row's name, and an
// anonymous id's name is "annonymous", as the library gives them when no callback is registered.
// The one exception is a process run on the preload (ymalloc_preload.h): the ids of its objects are
// named from the table of names it exports, ymalloc_preload_objects, read as untrusted as the rest
// (a header that does not check out leaves the ids named by their component; a name is cut at 63
// bytes and at its first NUL).
#ifndef YMALLOC_STAT_READER_H
#define YMALLOC_STAT_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ymalloc_stat {

// One range of a batched read.
struct ReadRange {
    std::uint64_t addr;
    void *buf;
    std::size_t len;
};

// A read-only view of another process's memory.
class Memory {
public:
    // Copies len bytes at addr into buf: 0, or the errno of the failure (EFAULT for memory that is
    // not there, ESRCH for a process that is gone, EPERM for a refused read).
    virtual int read(std::uint64_t addr, void *buf, std::size_t len) = 0;

    // Copies the bytes at addr into buf up to the first that cannot be read, at most len: got says
    // how many were copied, the result is read()'s (0 when all len were). A view that can tell how
    // far a read got does; by default a failed read copies nothing.
    virtual int read_prefix(std::uint64_t addr, void *buf, std::size_t len, std::size_t &got)
    {
        const int e = read(addr, buf, len);
        got = e == 0 ? len : 0;
        return e;
    }

    // Reads n ranges in their order, each as read() would, errors[i] its result. A view that can
    // read many ranges in one system call does; ranges are copied in order, each in increasing
    // address order.
    virtual void read_many(const ReadRange *ranges, std::size_t n, int *errors)
    {
        for (std::size_t i = 0; i < n; ++i)
            errors[i] = read(ranges[i].addr, ranges[i].buf, ranges[i].len);
    }

    virtual ~Memory() = default;
};

// A readable range [start, end) of the target's address space.
struct Region {
    std::uint64_t start, end;
};

// The target's data model, from its ELF class and data encoding.
struct Layout {
    unsigned pointer_size;  // 4 or 8
    bool big_endian;
    // Added to every address read from the target before it is followed: 0 for a native target,
    // the guest base for a target run by a user-mode emulator (its pointers are guest addresses,
    // its mappings host addresses).
    std::uint64_t address_offset = 0;

    std::size_t record_size() const { return pointer_size == 4 ? 48 : 56; }
    // alloc_cnt follows next and id, 8-byte aligned: 8 with 4-byte pointers, 16 with 8-byte ones
    std::size_t counters_offset() const { return pointer_size == 4 ? 8 : 16; }
};

struct Limits {
    std::size_t max_records = 1u << 18;  // modules of one reading; a table with more is too_many
    int attempts = 3;   // whole readings before a fault counts as damage
    int refreshes = 8;  // readings of the mappings again, for pointers into memory mapped since
};

struct Module {
    std::uint32_t id;
    std::string component, name;  // raw bytes from the target, at most 63 each
    std::uint64_t alloc_cnt, free_cnt, fail_cnt, cur_size, cur_req_size;
};

// too_many: the table holds more records than the reading may hold (Limits::max_records), which
// says nothing of its health; a chain that comes back on itself is damaged.
enum class Status { ok, gone, refused, damaged, too_many };

struct Snapshot {
    Status status = Status::ok;
    std::string error;             // why, when status is not ok
    std::vector<Module> modules;   // ascending unsigned id; empty unless ok
};

// Reads the target's readable mappings again into its argument: false when they cannot be read.
using Refresh = std::function<bool(std::vector<Region> &)>;

// Reads every module of the target. regions are its readable mappings (any order; adjacent ones
// are joined); table and components the addresses of its table and ymalloc_comp_id_table. With a
// refresh, a pointer to memory outside the regions (or memory that cannot be read) makes the
// regions read again and the walk repeated, at most limits.refreshes times.
// objects is the address of the preload's ymalloc_preload_objects, 0 for none.
Snapshot read_modules(Memory &memory, const Layout &layout, std::vector<Region> regions, std::uint64_t table,
                      std::uint64_t components, const Limits &limits = Limits{}, const Refresh &refresh = {},
                      std::uint64_t objects = 0);

// A target word of size bytes (at most 8) in the given byte order.
std::uint64_t load_word(const unsigned char *p, std::size_t size, bool big_endian);

// The library's bucket of an id: low 10 bits of id * 1103515245 modulo 2^32.
inline std::uint32_t bucket_of(std::uint32_t id) { return (id * 1103515245u) & 1023u; }

constexpr std::size_t kBuckets = 1024;
constexpr std::size_t kComponentRows = 124;
constexpr std::size_t kNameBound = 63;
// ymalloc_preload_objects: magic, component, capacity and count (32-bit words), then the names
constexpr std::uint32_t kObjectTableMagic = 0x6c706d79u;
constexpr std::size_t kObjectCapacity = 4096, kObjectNameBytes = 64;
constexpr std::size_t kObjectTableBytes = 16 + kObjectCapacity * kObjectNameBytes;

}  // namespace ymalloc_stat

#endif

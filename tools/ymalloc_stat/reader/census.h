// The block census: the live named blocks of another process, found in its memory by their heads.
//
// Every live named block starts with the library's 12-byte head (ymalloc.h): id_word, refcount,
// size_word, three 32-bit words in the target's byte order, with the same layout for 4- and 8-byte
// pointers. A position is taken for a head when id_word XOR YMALLOC_HEAD_ID_MASK is an id the
// target has a record for, refcount is at least 1, and size_word XOR YMALLOC_HEAD_SIZE_MASK is a
// total of at least 13 bytes that ends inside the memory scanned. A released block does not pass:
// its count went to 0 before release and the underlying allocator may reuse its first bytes.
// Nothing is assumed of the underlying allocator beyond the head's own 4-byte alignment.
//
// The scan reads the target's private writable mappings (heap, anonymous memory, data), not its
// stacks, [vvar], [vdso] or [vsyscall], through the same Memory as the reader, in chunks of a
// bounded size: the command's memory follows the results, never the target's size. Scanning goes
// up in address order; a position inside the extent of a head already accepted is never a head
// (a block whose data holds a byte copy of another block, head included, is one block), and such
// extents are not read at all. A counterfeit head cannot reach past the end of its mapping.
//
// The target keeps running, and so may its neighbours in memory. A read that stops short is taken
// up again past the page it stopped at: the mappings are read again, a page still mapped is read
// once more (it may have been mapped again meanwhile) and then passed over as one that faults on
// every read (a private file mapping past its file's end holds no block), and memory no longer
// mapped cuts its mapping short (counted) while the scan goes on at the next mapping. So the
// census of a process that does not allocate or release is exact whatever its other mappings do.
// A target that is gone or refuses the read makes the census fail with no rows.
#ifndef YMALLOC_STAT_CENSUS_H
#define YMALLOC_STAT_CENSUS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stat_process.h"
#include "stat_reader.h"

namespace ymalloc_stat {

constexpr std::size_t kListedBytes = 32;  // data bytes shown per listed block

struct CensusSize {
    std::uint32_t size;            // requested
    std::uint64_t blocks, bytes;   // bytes as the counters count them: heads included
};

// Blocks whose requested size is in [from, 2 * from).
struct CensusBucket {
    std::uint32_t from;
    std::uint64_t blocks, bytes;
};

struct CensusBlock {
    std::uint64_t address;  // of the caller's data, as the target sees it (past the head)
    std::uint32_t size;     // requested
    std::int32_t refcount;
    unsigned char data[kListedBytes];
    std::size_t data_len;   // min(size, kListedBytes), or less when the data could not be read
    double seen_for = 0;    // seconds since the first round it was seen in (rounds only)
    std::uint64_t head;     // the head's address as the reader addresses it
};

struct ModuleCensus {
    std::uint32_t id;
    std::uint64_t blocks_found = 0, bytes_found = 0, shared_blocks = 0;
    std::vector<CensusSize> sizes;        // largest bytes first, then smaller size first
    std::vector<CensusBucket> histogram;  // ascending, buckets with blocks only
    // up to the list: the first blocks in address order, or over rounds the oldest first
    std::vector<CensusBlock> listed;
    bool has_survivors = false;           // from the second round on
    std::uint64_t surviving_blocks = 0, surviving_bytes = 0;
};

// What rounds keep of one process's blocks between rounds, and all they keep: per block, in address
// order, its head's distance from the head before (in 4-byte steps), its module's place in modules
// (only when there are several), its total and when it was first seen (milliseconds after the
// first round), each a variable-length number: 3 to 5 bytes for most blocks.
struct Track {
    double first_round = 0;               // CLOCK_MONOTONIC seconds of the process's first round
    bool big_endian = false;              // the target's byte order, for its heads
    std::vector<std::uint32_t> modules;   // ascending ids of the blocks' modules
    std::string entries;                  // the blocks, as above
    std::uint64_t count = 0;              // blocks in entries
    // A bit per block, by its place in entries: seen released or changed since its round (set by
    // the watch between rounds). Not part of what a worker sends.
    std::vector<std::uint64_t> broken;

    bool is_broken(std::uint64_t i) const { return i / 64 < broken.size() && (broken[i / 64] >> (i % 64) & 1) != 0; }
    void set_broken(std::uint64_t i);
};

// One block of a track, as TrackReader gives it.
struct TrackEntry {
    std::uint64_t head;       // the head's address as the reader addresses it
    std::uint32_t id, total;
    std::uint64_t first_ms;   // first seen, milliseconds after the track's first round
    std::uint64_t index;      // its place in the track
};

// Reads a track's entries in order. Entries that do not decode (a track is bytes that came from a
// worker) end the reading early: next() is then false, as at the end.
class TrackReader {
public:
    explicit TrackReader(const Track &t) : t_(t) {}
    bool next(TrackEntry &e);

private:
    const Track &t_;
    std::size_t at_ = 0;
    std::uint64_t index_ = 0, head_ = 0;
};

struct Census {
    Status status = Status::ok;
    std::string error;
    std::vector<ModuleCensus> modules;  // ascending id, every module asked for
    std::size_t mappings = 0;           // mappings read
    std::size_t vanished = 0;           // mappings cut short: unmapped before they were read to their end
    std::size_t too_large = 0;          // mappings above CensusRequest::max_mapping, not read
    std::uint64_t bytes = 0;            // bytes read
    double seconds = 0;
    std::uint64_t address_offset = 0;   // the layout's, for the addresses the target sees
    bool has_track = false;             // a census over rounds: track is what the next round needs
    Track track;
};

struct CensusRequest {
    std::vector<std::uint32_t> ids;      // every id the target has a record for
    std::vector<std::uint32_t> modules;  // the modules counted; empty for every id
    std::size_t list = 0;                // blocks listed per module
    // Over rounds: the census follows the blocks of the modules counted from before (the last
    // round's track of this process, null in its first round) and fills Census::track for the
    // next. Survivors are the blocks in before since its first round, at the same address with
    // the same id and total, and not seen broken by the watch. The listing is then the oldest
    // blocks first, their data read after the scan (read_listed). Without a list only what may
    // still survive is kept.
    bool follow = false;
    const Track *before = nullptr;
    double now = 0;                      // the round's time (CLOCK_MONOTONIC seconds); 0 for the scan's start
    const class CensusRounds *rounds = nullptr;  // where census_process finds before
    std::size_t chunk = 1u << 20;        // bytes read at a time
    // A mapping larger than this is not read, and counted: far above any heap of the platform, it
    // bounds the time a census of a process with a huge reservation (a sanitizer's shadow) takes.
    std::uint64_t max_mapping = std::uint64_t{64} << 30;
    // Ranges known to read as zeros (pages neither resident nor swapped), ascending: never read.
    std::vector<Region> holes;
    // Reads the target's mappings again, after a read that stopped short: false when it cannot.
    // Without it, a read that stops short cuts its mapping short.
    std::function<bool(std::vector<Mapping> &)> remap;
};

// Whether the census reads mapping m: private and writable, and not a stack or a kernel page.
bool census_reads(const Mapping &m);

// Scans the target's memory. maps are its mappings as /proc/PID/maps gives them (any order);
// those census_reads accepts are read, adjacent ones joined, and with 4-byte pointers only their
// part inside the target's 4 GB (from layout.address_offset). Bounded by the memory mapped, never
// by what it holds.
Census scan_blocks(Memory &memory, const std::vector<Mapping> &maps, const Layout &layout,
                   const CensusRequest &request);

// The watch between rounds over track t, a pass at a time: each pass reads the heads of its blocks not broken yet, read
// in batches of joined ranges (one system call for up to 1024 of them), and every block whose head
// no longer holds its id, a count of at least 1 and its total (released, or its memory taken by
// another block) marked broken in t and added to newly. A block the allocator hands to the next
// identical request shows released only between the release and that request, so the watch
// passes often (the command's period is kWatchPeriod): a block seen released even once is not the
// block of the next round. 0, or the errno of a target that is gone or refuses the read.
class Watcher {
public:
    Watcher(Memory &memory, Track &t);
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    int pass(std::vector<std::uint64_t> &newly);

private:
    class Batch;
    Track &t_;
    std::unique_ptr<Batch> batch_;  // its buffer serves every pass
};

constexpr double kWatchPeriod = 0.001;  // seconds from one pass to the next, at the shortest

// The tracks of the processes followed over rounds, a process being its pid and its start time
// (a later process at the same pid starts afresh).
class CensusRounds {
public:
    // The track the last round kept of the process, or null.
    const Track *find(long pid, std::uint64_t start) const;
    // Keeps t as this round's track of the process, for the next round.
    void keep(long pid, std::uint64_t start, Track t);
    // This round's tracks replace the last round's; a process not seen this round is forgotten.
    void end_round();
    // The last round's tracks, for the watch.
    std::map<std::pair<long, std::uint64_t>, Track> &tracks() { return tracks_; }

private:
    std::map<std::pair<long, std::uint64_t>, Track> tracks_, next_;
};

// Reads the first bytes of every listed block of c that has none yet, checking its head first: a
// block whose head changed since the scan (released, or its memory reused) is no longer listed.
void read_listed(Memory &memory, const Layout &layout, Census &c);

// The census of a live process whose tables reading found (reading.status ok, its layout and
// mappings): its memory opened by pid, every module of reading validating heads. Mappings of which
// /proc/PID/smaps says no page is resident or swapped are not read, nor, in large mappings mostly
// untouched, the pages /proc/PID/pagemap says are neither: such pages read as zeros or as their
// file, and a live block is neither. A target that is gone by the end of the scan is an error, not
// a short census.
// Over rounds (request.follow), before is the track request.rounds holds of the process started at
// start, and the listed blocks' data is read right after the scan.
Census census_process(const ProcessReading &reading, const CensusRequest &request, std::uint64_t start = 0);

}  // namespace ymalloc_stat

#endif

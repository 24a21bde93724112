// The block census: scanning a target's writable memory for the heads of live named blocks.
#include "census.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "ymalloc.h"

namespace ymalloc_stat {

namespace {

constexpr std::uint64_t kHead = YMALLOC_HEAD_SIZE;
constexpr std::uint32_t kMinTotal = YMALLOC_HEAD_SIZE + 1;

std::uint32_t swap_word(std::uint32_t w) { return __builtin_bswap32(w); }

bool host_big_endian() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

// The head words the target may hold, as raw words in its byte order, each to the index of its id;
// open addressing with a quarter of the slots used, so that a miss is one probe most of the time.
class IdWords {
public:
    IdWords(const std::vector<std::uint32_t> &ids, bool swap)
    {
        std::size_t cap = 16;
        while (cap < ids.size() * 4)
            cap *= 2;
        shift_ = 32;
        for (std::size_t c = cap; c > 1; c /= 2)
            --shift_;
        mask_ = cap - 1;
        slots_.assign(cap, Slot{0, -1});
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::uint32_t word = ids[i] ^ YMALLOC_HEAD_ID_MASK;
            const std::uint32_t raw = swap ? swap_word(word) : word;
            std::size_t at = hash(raw);
            while (slots_[at].index >= 0 && slots_[at].word != raw)
                at = (at + 1) & mask_;
            slots_[at] = Slot{raw, static_cast<std::int32_t>(i)};
        }
    }

private:
    struct Slot {
        std::uint32_t word;
        std::int32_t index;
    };

public:
    // The table as a scan loop keeps it in registers.
    struct Probe {
        const Slot *slots;
        std::size_t mask;
        unsigned shift;

        // The index of raw's id, or -1.
        std::int32_t find(std::uint32_t raw) const
        {
            for (std::size_t at = (raw * 0x9e3779b1u) >> shift;; at = (at + 1) & mask) {
                const Slot &s = slots[at];
                if (s.index < 0 || s.word == raw)
                    return s.index;
            }
        }
    };
    Probe probe() const { return {slots_.data(), mask_, shift_}; }

private:
    std::size_t hash(std::uint32_t raw) const { return (raw * 0x9e3779b1u) >> shift_; }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 32;
};

// What is being counted of one module during the scan: blocks and bytes per requested size (the
// totals and the histogram follow from them at the end), the shared blocks, and the listed ones.
struct Tally {
    ModuleCensus *out;
    std::size_t pos;  // of out in the census's modules
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> sizes;
    std::uint32_t last_size = 0;
    std::pair<std::uint64_t, std::uint64_t> *last = nullptr;
    std::uint64_t shared = 0;
    bool listing = false;  // more blocks are to be listed
};

struct Range {
    std::uint64_t start, end;
};

// The mappings read (census_reads, below the bound, clipped to the target's 4 GB with 4-byte
// pointers) in ascending order, into picked, and the ranges they make once adjacent ones are joined.
std::vector<Range> ranges_of(const std::vector<Mapping> &maps, const Layout &layout, std::uint64_t max_mapping,
                             std::vector<Range> &picked, std::size_t &too_large)
{
    std::vector<Range> out;
    const std::uint64_t lo = layout.address_offset;
    const std::uint64_t hi = layout.pointer_size == 4 ? lo + (std::uint64_t{1} << 32) : UINT64_MAX;
    picked.clear();
    for (const Mapping &m : maps) {
        if (!census_reads(m))
            continue;
        if (m.end - m.start > max_mapping) {
            ++too_large;
            continue;
        }
        const std::uint64_t start = std::max(m.start, lo), end = std::min(m.end, hi);
        if (start < end)
            picked.push_back({start, end});
    }
    std::sort(picked.begin(), picked.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    for (const Range &r : picked) {
        if (!out.empty() && r.start <= out.back().end)
            out.back().end = std::max(out.back().end, r.end);
        else
            out.push_back(r);
    }
    return out;
}

void put_varint(std::string &out, std::uint64_t v)
{
    for (; v >= 0x80; v >>= 7)
        out += static_cast<char>(v | 0x80);
    out += static_cast<char>(v);
}

bool get_varint(const std::string &in, std::size_t &at, std::uint64_t &v)
{
    v = 0;
    for (unsigned shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const auto b = static_cast<unsigned char>(in[at++]);
        v |= std::uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

// A census over rounds, block by block as the scan finds them in address order: each block is
// matched with the last round's track (walked alongside), its first sighting carried over or set
// to this round, survivors counted, the oldest blocks of each module kept for the listing, and
// the blocks the next round needs written to this round's track.
class Follower {
public:
    Follower(const CensusRequest &r, Census &c, double now, bool big_endian)
        : before_(r.before), list_(r.list), census_(c)
    {
        track_.first_round = before_ != nullptr ? before_->first_round : now;
        track_.big_endian = big_endian;
        for (const ModuleCensus &m : c.modules)
            track_.modules.push_back(m.id);
        if (before_ != nullptr) {
            now_ms_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(
                                                     std::max(0.0, now - before_->first_round) * 1000)));
            reader_ = std::make_unique<TrackReader>(*before_);
            have_old_ = reader_->next(old_);
        }
        oldest_.resize(c.modules.size());
    }

    void add(std::size_t module, std::uint64_t head, std::uint32_t total, std::int32_t refcount)
    {
        const std::uint32_t id = census_.modules[module].id;
        while (have_old_ && old_.head < head)
            have_old_ = reader_->next(old_);
        std::uint64_t first = now_ms_;
        if (have_old_ && old_.head == head && old_.id == id && old_.total == total && !before_->is_broken(old_.index))
            first = old_.first_ms;
        if (before_ != nullptr && first == 0) {
            census_.modules[module].surviving_blocks += 1;
            census_.modules[module].surviving_bytes += total;
        }
        if (list_ > 0 || first == 0) {  // a block first seen after the first round never survives
            put_varint(track_.entries, (head - last_head_) / 4);
            if (track_.modules.size() > 1)
                put_varint(track_.entries, module);
            put_varint(track_.entries, total);
            put_varint(track_.entries, first);
            last_head_ = head;
            ++track_.count;
        }
        if (list_ > 0) {
            std::vector<Candidate> &o = oldest_[module];
            o.push_back({first, head, total, refcount});
            std::push_heap(o.begin(), o.end());
            if (o.size() > list_) {
                std::pop_heap(o.begin(), o.end());
                o.pop_back();
            }
        }
    }

    void finish()
    {
        for (std::size_t i = 0; i < census_.modules.size(); ++i) {
            ModuleCensus &m = census_.modules[i];
            m.has_survivors = before_ != nullptr;
            std::vector<Candidate> &o = oldest_[i];
            std::sort_heap(o.begin(), o.end());
            for (const Candidate &b : o)
                m.listed.push_back({b.head + kHead - census_.address_offset, b.total - YMALLOC_HEAD_SIZE, b.refcount, {},
                                    0, static_cast<double>(now_ms_ - b.first) / 1000, b.head});
        }
        census_.track = std::move(track_);
        census_.has_track = true;
    }

private:
    // the longest seen first, then in address order: where a leak shows
    struct Candidate {
        std::uint64_t first, head;
        std::uint32_t total;
        std::int32_t refcount;
        bool operator<(const Candidate &o) const { return first != o.first ? first < o.first : head < o.head; }
    };

    const Track *before_;
    std::size_t list_;
    Census &census_;
    Track track_;
    std::uint64_t now_ms_ = 0, last_head_ = 0;
    std::unique_ptr<TrackReader> reader_;
    TrackEntry old_{};
    bool have_old_ = false;
    std::vector<std::vector<Candidate>> oldest_;  // per module, a heap of at most list_
};

class Scanner {
public:
    Scanner(Memory &memory, const Layout &layout, const CensusRequest &request, Census &census,
            const std::vector<Range> &picked, Follower *follower)
        : memory_(memory), layout_(layout), request_(request), census_(census), picked_(picked),
          cut_(picked.size(), false), follower_(follower), swap_(layout.big_endian != host_big_endian())
    {
        ids_ = request.ids;
        std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
        words_ = std::make_unique<IdWords>(ids_, swap_);
        std::vector<std::uint32_t> counted = request.modules.empty() ? ids_ : request.modules;
        std::sort(counted.begin(), counted.end());
        counted.erase(std::unique(counted.begin(), counted.end()), counted.end());
        census_.modules.reserve(counted.size());
        for (const std::uint32_t id : counted) {
            census_.modules.emplace_back();
            census_.modules.back().id = id;
        }
        tallies_.resize(census_.modules.size());
        tally_of_.assign(ids_.size(), nullptr);
        for (std::size_t i = 0; i < census_.modules.size(); ++i) {
            tallies_[i].out = &census_.modules[i];
            tallies_[i].pos = i;
            tallies_[i].listing = request.list > 0 && !request.follow;
            const auto at = std::lower_bound(ids_.begin(), ids_.end(), census_.modules[i].id);
            if (at != ids_.end() && *at == census_.modules[i].id)
                tally_of_[static_cast<std::size_t>(at - ids_.begin())] = &tallies_[i];
        }
        buf_.resize(request.chunk + kHead - 4);
    }

    // False when the target is gone or refuses the read: census_.status says which.
    bool scan(const Range &r)
    {
        std::uint64_t pos = (r.start + 3) & ~std::uint64_t{3};
        const std::vector<Region> &holes = request_.holes;
        while (pos < r.end && r.end - pos >= kHead) {
            // memory that reads as zeros holds no head and needs no reading
            while (hole_ < holes.size() && holes[hole_].end <= pos)
                ++hole_;
            std::uint64_t limit = r.end;
            if (hole_ < holes.size() && holes[hole_].start <= pos) {
                pos = (holes[hole_].end + 3) & ~std::uint64_t{3};
                continue;
            }
            if (hole_ < holes.size() && holes[hole_].start < limit)
                limit = holes[hole_].start;
            const std::uint64_t len = std::min<std::uint64_t>(request_.chunk, limit - pos);
            const std::size_t read_len = static_cast<std::size_t>(std::min<std::uint64_t>(len + kHead - 4, r.end - pos));
            std::size_t got = 0;
            const int e = read_readable(pos, read_len, got);
            if (e == ESRCH || e == EPERM || e == EACCES) {
                census_.status = e == ESRCH ? Status::gone : Status::refused;
                census_.error = e == ESRCH ? "no such process" : refusal_text();
                return false;
            }
            census_.bytes += got;
            if (got == read_len) {
                pos = scan_chunk(pos, static_cast<std::size_t>(len), read_len, r.end);
                continue;
            }
            // what was read before the first page that was not: no block reaches into that page
            const std::uint64_t fault = pos + got;
            if (got >= kHead)
                scan_chunk(pos, got, got, fault);
            pos = (past_fault(fault, r) + 3) & ~std::uint64_t{3};
        }
        return true;
    }

    // Over rounds: every block counted goes to f too. The census's modules are in place by now.
    void follow(Follower *f) { follower_ = f; }

    void finish()
    {
        for (Tally &t : tallies_) {
            ModuleCensus &m = *t.out;
            m.shared_blocks = t.shared;
            m.sizes.reserve(t.sizes.size());
            std::uint64_t histogram[33][2] = {};
            for (const auto &[size, counts] : t.sizes) {
                m.sizes.push_back({size, counts.first, counts.second});
                m.blocks_found += counts.first;
                m.bytes_found += counts.second;
                const unsigned bucket = size == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(size));
                histogram[bucket][0] += counts.first;
                histogram[bucket][1] += counts.second;
            }
            std::sort(m.sizes.begin(), m.sizes.end(), [](const CensusSize &a, const CensusSize &b) {
                return a.bytes != b.bytes ? a.bytes > b.bytes : a.size < b.size;
            });
            for (unsigned k = 0; k < 33; ++k)
                if (histogram[k][0] != 0)
                    m.histogram.push_back({k == 0 ? 0u : std::uint32_t{1} << (k - 1), histogram[k][0], histogram[k][1]});
        }
    }

private:
    std::uint32_t word_at(std::size_t off) const
    {
        std::uint32_t w;
        std::memcpy(&w, buf_.data() + off, 4);
        return swap_ ? swap_word(w) : w;
    }

    // Reads len bytes at pos into the buffer, or as many as can be read before the first page that
    // cannot: a view that cannot tell how far a failed read got is asked again page by page.
    int read_readable(std::uint64_t pos, std::size_t len, std::size_t &got)
    {
        int e = memory_.read_prefix(pos, buf_.data(), len, got);
        while (e != 0 && e != ESRCH && e != EPERM && e != EACCES && got < len) {
            const std::uint64_t at = pos + got;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len - got, kPage - at % kPage));
            std::size_t part = 0;
            const int again = memory_.read_prefix(at, buf_.data() + got, n, part);
            got += part;
            if (again != 0)
                return again;
            e = got == len ? 0 : EFAULT;
        }
        return e;
    }

    // Where to go on after a read that stopped at fault, inside r. The mappings are read again
    // first: memory still mapped there was either mapped again since (it is read once more) or is a
    // page that faults on every read (a file's mapping past the file's end), which holds no block
    // and is passed over; memory no longer mapped cuts its mapping short (counted), and the scan
    // goes on at the next mapping.
    std::uint64_t past_fault(std::uint64_t fault, const Range &r)
    {
        const std::uint64_t page = fault & ~(kPage - 1);
        if (page == skipped_end_ && page < skipped_limit_) {  // the next page of a run that faults
            skipped_end_ = page + kPage;
            return skipped_end_;
        }
        std::vector<Mapping> now;
        if (!request_.remap || !request_.remap(now))
            return cut_short(fault, r);
        for (const Mapping &m : now) {
            if (m.start > fault || m.end <= fault)
                continue;
            if (!census_reads(m))
                break;
            if (retried_ != page) {
                retried_ = page;
                return fault;
            }
            skipped_end_ = page + kPage;
            skipped_limit_ = m.end;
            return skipped_end_;
        }
        mark_cut(fault);
        std::uint64_t next = r.end;
        for (const Mapping &m : now)
            if (census_reads(m) && m.end > fault && m.start < next)
                next = std::max(m.start, fault);
        return next == fault ? page + kPage : next;
    }

    // Without the mappings read again: the rest of the mapping holding fault is not read.
    std::uint64_t cut_short(std::uint64_t fault, const Range &r)
    {
        const std::size_t i = mark_cut(fault);
        return i < picked_.size() ? picked_[i].end : std::min(r.end, (fault & ~(kPage - 1)) + kPage);
    }

    // Counts the mapping read that holds fault as cut short, once; its index in picked_.
    std::size_t mark_cut(std::uint64_t fault)
    {
        const auto it = std::upper_bound(picked_.begin(), picked_.end(), fault,
                                         [](std::uint64_t a, const Range &m) { return a < m.start; });
        if (it == picked_.begin() || (it - 1)->end <= fault)
            return picked_.size();
        const std::size_t i = static_cast<std::size_t>(it - 1 - picked_.begin());
        if (!cut_[i]) {
            cut_[i] = true;
            ++census_.vanished;
        }
        return i;
    }

    // Checks the positions [pos, pos + len) of the chunk read at pos (read_len bytes, a head's worth
    // more where the range goes on); returns where the next chunk starts. Most positions are no
    // head: the loop asks only the id words' table, whose slots it keeps at hand.
    std::uint64_t scan_chunk(std::uint64_t pos, std::size_t len, std::size_t read_len, std::uint64_t range_end)
    {
        const unsigned char *b = buf_.data();
        const IdWords::Probe probe = words_->probe();
        const std::size_t stop = read_len < kHead ? 0 : std::min<std::size_t>(len, static_cast<std::size_t>(read_len - kHead + 1));
        for (std::size_t off = 0; off < stop; off += 4) {
            std::uint32_t raw;
            std::memcpy(&raw, b + off, 4);
            const std::int32_t index = probe.find(raw);
            if (__builtin_expect(index < 0, 1))
                continue;
            const std::uint64_t next = accept(pos, off, index, read_len, range_end);
            if (next == 0)
                continue;
            // nothing inside the block's extent is a head, nor needs reading
            if (next - pos >= len)
                return next;
            off = static_cast<std::size_t>(next - pos) - 4;
        }
        return pos + len;
    }

    // The head candidate at off with the id of index: where the next head may start when it is a
    // head, 0 when it is not.
    __attribute__((noinline)) std::uint64_t accept(std::uint64_t pos, std::size_t off, std::int32_t index,
                                                   std::size_t read_len, std::uint64_t range_end)
    {
        const auto refcount = static_cast<std::int32_t>(word_at(off + 4));
        const std::uint32_t total = word_at(off + 8) ^ YMALLOC_HEAD_SIZE_MASK;
        const std::uint64_t head = pos + off;
        if (refcount < 1 || total < kMinTotal || total > range_end - head)
            return 0;
        if (Tally *t = tally_of_[static_cast<std::size_t>(index)])
            count(*t, head, refcount, total, off, read_len);
        return (head + total + 3) & ~std::uint64_t{3};
    }

    void count(Tally &t, std::uint64_t head, std::int32_t refcount, std::uint32_t total, std::size_t off,
               std::size_t read_len)
    {
        const std::uint32_t size = total - YMALLOC_HEAD_SIZE;
        if (t.last == nullptr || t.last_size != size) {
            t.last = &t.sizes[size];
            t.last_size = size;
        }
        t.last->first += 1;
        t.last->second += total;
        t.shared += refcount > 1;
        if (__builtin_expect(t.listing, 0))
            remember(t, head, refcount, total, off, read_len);
        if (follower_ != nullptr)
            follower_->add(t.pos, head, total, refcount);
    }

    void remember(Tally &t, std::uint64_t head, std::int32_t refcount, std::uint32_t total, std::size_t off,
                  std::size_t read_len)
    {
        ModuleCensus &m = *t.out;
        const std::uint32_t size = total - YMALLOC_HEAD_SIZE;
        if (t.listing) {
            CensusBlock lb{head + kHead - layout_.address_offset, size, refcount, {}, 0, 0, head};
            const std::size_t want = std::min<std::size_t>(size, kListedBytes);
            if (off + kHead + want <= read_len) {
                std::memcpy(lb.data, buf_.data() + off + kHead, want);
                lb.data_len = want;
            } else if (memory_.read(head + kHead, lb.data, want) == 0) {
                lb.data_len = want;
            }
            m.listed.push_back(lb);
            t.listing = m.listed.size() < request_.list;
        }
    }

    static constexpr std::uint64_t kPage = 4096;  // the smallest page: faults fall on its multiples

    Memory &memory_;
    const Layout &layout_;
    const CensusRequest &request_;
    Census &census_;
    const std::vector<Range> &picked_;   // the mappings read, ascending
    std::vector<bool> cut_;              // per mapping of picked_: counted as cut short
    Follower *follower_;                 // over rounds, else null
    std::uint64_t retried_ = UINT64_MAX;  // the page last read again after a fault
    std::uint64_t skipped_end_ = 0, skipped_limit_ = 0;  // a run of pages that fault, and its mapping's end
    bool swap_;
    std::vector<std::uint32_t> ids_;
    std::unique_ptr<IdWords> words_;
    std::vector<Tally> tallies_;
    std::vector<Tally *> tally_of_;  // per index of ids_, null for a module not counted
    std::vector<unsigned char> buf_;
    std::size_t hole_ = 0;  // the first of request_.holes that may lie ahead
};

// The kilobytes resident or swapped of every mapping of pid, by start, from /proc/PID/smaps
// (bounded as the mappings are); empty when it cannot be read.
std::map<std::uint64_t, std::uint64_t> touched_kb(long pid)
{
    std::map<std::uint64_t, std::uint64_t> out;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::uint64_t *kb = nullptr;
    std::size_t bytes = 0;
    while (std::getline(smaps, line) && (bytes += line.size() + 1) <= (std::size_t{256} << 20)) {
        const std::size_t dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
            line.find_first_not_of("0123456789abcdef") == dash)
            kb = &out[std::strtoull(line.c_str(), nullptr, 16)];
        else if (kb != nullptr && (line.rfind("Rss:", 0) == 0 || line.rfind("Swap:", 0) == 0))
            *kb += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return out;
}

// The pages of the large, mostly untouched mappings of maps that are neither resident nor
// swapped, from /proc/PID/pagemap, joined into ranges in ascending order (at most kHoles of them;
// beyond, the rest is read). Reading them would cost the time of reading zeros.
std::vector<Region> holes_of(long pid, const std::vector<Mapping> &maps,
                             const std::map<std::uint64_t, std::uint64_t> &touched, std::uint64_t max_mapping)
{
    constexpr std::size_t kHoles = 1u << 20, kWindow = 4096;
    constexpr std::uint64_t kSparse = std::uint64_t{16} << 20;
    std::vector<Region> holes;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return holes;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::uint64_t> entries(kWindow);
    for (const Mapping &m : maps) {
        const auto t = touched.find(m.start);
        const std::uint64_t size = m.end - m.start;
        if (!census_reads(m) || size > max_mapping || size < kSparse || t == touched.end() ||
            t->second * 1024 >= size / 2 || m.start % page != 0 || m.end % page != 0)
            continue;
        for (std::uint64_t at = m.start; at < m.end && holes.size() < kHoles;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, (m.end - at) / page));
            const ssize_t got = ::pread(fd, entries.data(), n * 8, static_cast<off_t>(at / page * 8));
            if (got != static_cast<ssize_t>(n * 8))
                break;
            for (std::size_t i = 0; i < n; ++i, at += page) {
                if ((entries[i] >> 62) != 0)  // present or swapped
                    continue;
                if (!holes.empty() && holes.back().end == at)
                    holes.back().end = at + page;
                else if (holes.size() < kHoles)
                    holes.push_back({at, at + page});
            }
        }
    }
    ::close(fd);
    return holes;
}

// Whether the process still had its memory after the scan: not gone, not a zombie, and not a
// process on its way out. A dying process drops its memory (its virtual size, field 23 of
// /proc/PID/stat, reads 0 from then on) before the memory is torn down and before it becomes a
// zombie, so a size above 0 read after the scan means the scan read memory still whole.
bool alive(long pid)
{
    std::string text;
    ProcStat st;
    if (read_proc_file("/proc/" + std::to_string(pid) + "/stat", text, kStatBytes) != 0 || !parse_stat(text, st))
        return false;
    return st.state != 'Z' && st.state != 'X' && st.state != 'x' && st.vsize > 0;
}

}  // namespace

bool census_reads(const Mapping &m)
{
    if (m.perms[0] != 'r' || m.perms[1] != 'w' || m.perms[3] != 'p')
        return false;
    if (m.path.empty())
        return true;
    if (m.path.rfind("[stack", 0) == 0 || m.path == "[vvar]" || m.path == "[vdso]" || m.path == "[vsyscall]" ||
        m.path == "[vvar_vclock]")
        return false;
    // device memory may not be plain memory; /dev/zero is
    if (m.path.rfind("/dev/", 0) == 0 && m.path.rfind("/dev/zero", 0) != 0)
        return false;
    return true;
}

Census scan_blocks(Memory &memory, const std::vector<Mapping> &maps, const Layout &layout,
                   const CensusRequest &request)
{
    Census census;
    census.address_offset = layout.address_offset;
    const double start = monotonic_seconds();
    const double now = request.now > 0 ? request.now : start;
    CensusRequest checked = request;
    checked.chunk = std::max<std::size_t>(request.chunk & ~std::size_t{3}, 64);
    std::vector<Range> picked;
    const std::vector<Range> ranges = ranges_of(maps, layout, request.max_mapping, picked, census.too_large);
    census.mappings = picked.size();
    std::unique_ptr<Follower> follower;
    Scanner scanner(memory, layout, checked, census, picked, nullptr);
    if (request.follow) {
        follower = std::make_unique<Follower>(request, census, now, layout.big_endian);
        scanner.follow(follower.get());
    }
    bool ok = true;
    for (const Range &r : ranges) {
        if (!(ok = scanner.scan(r)))
            break;
    }
    if (!ok) {
        census.modules.clear();
    } else {
        scanner.finish();
        if (follower != nullptr)
            follower->finish();
    }
    census.seconds = monotonic_seconds() - start;
    return census;
}

void Track::set_broken(std::uint64_t i)
{
    if (i >= count)
        return;
    if (broken.size() <= i / 64)
        broken.resize(static_cast<std::size_t>((count + 63) / 64));
    broken[i / 64] |= std::uint64_t{1} << (i % 64);
}

bool TrackReader::next(TrackEntry &e)
{
    std::uint64_t delta = 0, module = 0, total = 0, first = 0;
    const std::string &in = t_.entries;
    if (index_ >= t_.count || !get_varint(in, at_, delta) ||
        (t_.modules.size() > 1 && !get_varint(in, at_, module)) || !get_varint(in, at_, total) ||
        !get_varint(in, at_, first) || module >= t_.modules.size() || total > UINT32_MAX ||
        delta > (UINT64_MAX - head_) / 4) {
        index_ = t_.count;
        return false;
    }
    head_ += delta * 4;
    e = {head_, t_.modules[static_cast<std::size_t>(module)], static_cast<std::uint32_t>(total), first, index_++};
    return true;
}

// What one batch of the watch reads: up to kRanges joined ranges of heads, at most kBytes in all.
class Watcher::Batch {
public:
    Batch(Memory &memory, Track &t) : memory_(memory), t_(t) { buf_.resize(kBytes); }

    void start(std::vector<std::uint64_t> &newly) { newly_ = &newly; }

    // False when the target is gone or refuses the read (error() says which).
    bool add(const TrackEntry &e)
    {
        const bool joins = !ranges_.empty() && e.head >= end_ && e.head - end_ <= kGap &&
                           e.head + kHead - ranges_.back().addr <= kSpan;
        if (!joins && (ranges_.size() == kRanges || used_ + kSpan > kBytes) && !flush())
            return false;
        if (joins) {
            ranges_.back().len = static_cast<std::size_t>(e.head + kHead - ranges_.back().addr);
        } else {
            ranges_.push_back({e.head, buf_.data() + used_, static_cast<std::size_t>(kHead)});
            firsts_.push_back(heads_.size());
        }
        end_ = e.head + kHead;
        used_ = static_cast<std::size_t>(static_cast<unsigned char *>(ranges_.back().buf) - buf_.data()) +
                ranges_.back().len;
        heads_.push_back({e.head, e.id, e.total, e.index});
        return true;
    }

    bool flush()
    {
        errors_.assign(ranges_.size(), 0);
        memory_.read_many(ranges_.data(), ranges_.size(), errors_.data());
        for (std::size_t r = 0; r < ranges_.size(); ++r) {
            const std::size_t last = r + 1 < ranges_.size() ? firsts_[r + 1] : heads_.size();
            if (fatal(errors_[r])) {
                error_ = errors_[r];
                return false;
            }
            // a range that could not be read whole: what it could, then each head past that alone
            std::size_t got = ranges_[r].len;
            if (errors_[r] != 0)
                memory_.read_prefix(ranges_[r].addr, ranges_[r].buf, ranges_[r].len, got);
            for (std::size_t h = firsts_[r]; h < last; ++h) {
                const Head &head = heads_[h];
                auto *at = static_cast<unsigned char *>(ranges_[r].buf) + (head.address - ranges_[r].addr);
                if (head.address + kHead - ranges_[r].addr > got && memory_.read(head.address, at, kHead) != 0) {
                    broken(head.index);  // no longer mapped
                    continue;
                }
                const std::uint32_t id = static_cast<std::uint32_t>(load_word(at, 4, t_.big_endian)) ^ YMALLOC_HEAD_ID_MASK;
                const auto count = static_cast<std::int32_t>(load_word(at + 4, 4, t_.big_endian));
                const std::uint32_t total = static_cast<std::uint32_t>(load_word(at + 8, 4, t_.big_endian)) ^ YMALLOC_HEAD_SIZE_MASK;
                if (id != head.id || count < 1 || total != head.total)
                    broken(head.index);
            }
        }
        ranges_.clear();
        firsts_.clear();
        heads_.clear();
        used_ = 0;
        return true;
    }

    int error() const { return error_; }

private:
    static constexpr std::size_t kRanges = 1024, kBytes = 1u << 20;
    static constexpr std::uint64_t kGap = 256, kSpan = 64u << 10;  // heads this close share a read

    struct Head {
        std::uint64_t address;
        std::uint32_t id, total;
        std::uint64_t index;
    };

    static bool fatal(int e) { return e == ESRCH || e == EPERM || e == EACCES; }
    void broken(std::uint64_t index)
    {
        t_.set_broken(index);
        newly_->push_back(index);
    }

    Memory &memory_;
    Track &t_;
    std::vector<std::uint64_t> *newly_ = nullptr;
    std::vector<unsigned char> buf_;
    std::vector<ReadRange> ranges_;
    std::vector<std::size_t> firsts_;  // per range, its first head in heads_
    std::vector<Head> heads_;
    std::vector<int> errors_;
    std::uint64_t end_ = 0;
    std::size_t used_ = 0;
    int error_ = 0;
};

Watcher::Watcher(Memory &memory, Track &t) : t_(t), batch_(std::make_unique<Batch>(memory, t)) {}

Watcher::~Watcher() = default;

int Watcher::pass(std::vector<std::uint64_t> &newly)
{
    batch_->start(newly);
    TrackReader reader(t_);
    for (TrackEntry e; reader.next(e);)
        if (!t_.is_broken(e.index) && !batch_->add(e))
            return batch_->error();
    return batch_->flush() ? 0 : batch_->error();
}

const Track *CensusRounds::find(long pid, std::uint64_t start) const
{
    const auto it = tracks_.find({pid, start});
    return it == tracks_.end() ? nullptr : &it->second;
}

void CensusRounds::keep(long pid, std::uint64_t start, Track t) { next_[{pid, start}] = std::move(t); }

void read_listed(Memory &memory, const Layout &layout, Census &c)
{
    const bool swap = layout.big_endian != host_big_endian();
    for (ModuleCensus &m : c.modules) {
        std::vector<CensusBlock> kept;
        for (CensusBlock &b : m.listed) {
            const std::size_t want = std::min<std::size_t>(b.size, kListedBytes);
            if (b.data_len == want) {
                kept.push_back(b);
                continue;
            }
            unsigned char bytes[kHead + kListedBytes];
            if (memory.read(b.head, bytes, kHead + want) != 0)
                continue;
            std::uint32_t words[3];
            std::memcpy(words, bytes, sizeof words);
            for (std::uint32_t &w : words)
                w = swap ? swap_word(w) : w;
            if ((words[0] ^ YMALLOC_HEAD_ID_MASK) != m.id || static_cast<std::int32_t>(words[1]) < 1 ||
                (words[2] ^ YMALLOC_HEAD_SIZE_MASK) != b.size + YMALLOC_HEAD_SIZE)
                continue;
            b.refcount = static_cast<std::int32_t>(words[1]);
            std::memcpy(b.data, bytes + kHead, want);
            b.data_len = want;
            kept.push_back(b);
        }
        m.listed = std::move(kept);
    }
}

void CensusRounds::end_round()
{
    tracks_.swap(next_);
    next_.clear();
}

Census census_process(const ProcessReading &reading, const CensusRequest &request, std::uint64_t start)
{
    CensusRequest r = request;
    r.before = r.follow && r.rounds != nullptr ? r.rounds->find(reading.pid, start) : nullptr;
    r.ids.clear();
    for (const Module &m : reading.modules)
        r.ids.push_back(m.id);
    std::vector<Mapping> maps = reading.maps;
    const std::map<std::uint64_t, std::uint64_t> touched = touched_kb(reading.pid);
    maps.erase(std::remove_if(maps.begin(), maps.end(),
                              [&](const Mapping &m) {
                                  const auto t = touched.find(m.start);
                                  return t != touched.end() && t->second == 0;
                              }),
               maps.end());
    r.holes = holes_of(reading.pid, maps, touched, r.max_mapping);
    r.remap = [pid = reading.pid](std::vector<Mapping> &now) {
        std::string text, why;
        return read_proc_file("/proc/" + std::to_string(pid) + "/maps", text, kMapsBytes) == 0 &&
               parse_maps(text, now, why);
    };
    const std::unique_ptr<Memory> memory = open_process_memory(reading.pid);
    Census c = scan_blocks(*memory, maps, reading.layout, r);
    if (c.status == Status::ok && r.follow && r.list > 0)
        read_listed(*memory, reading.layout, c);
    if (c.status == Status::ok && !alive(reading.pid)) {
        c = Census{};
        c.status = Status::gone;
    }
    if (c.status == Status::gone)
        c.error = "the process ended during the block census";
    return c;
}

}  // namespace ymalloc_stat

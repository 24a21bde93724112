// The walk of another process's module table, every step checked.
#include "stat_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ymalloc_stat {

namespace {

constexpr std::size_t kBatchRanges = 1024;  // process_vm_readv's limit on ranges per call
constexpr int kCopies = 8;                  // copies of a record before its counters count as wild
constexpr std::size_t kPage = 4096;         // the smallest page of either target

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Addresses seen once, in an open-addressing table that grows by doubling: a cycle or a shared
// chain shows as an address seen twice.
class AddressSet {
public:
    // False when addr was already there.
    bool insert(std::uint64_t addr)
    {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        std::size_t i = slot_of(addr);
        for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
            if (slots_[i] == addr)
                return false;
        slots_[i] = addr;
        ++count_;
        return true;
    }
    std::size_t size() const { return count_; }

private:
    // Addresses are never 0 here (null ends a chain), so 0 marks a free slot.
    std::size_t slot_of(std::uint64_t addr) const
    {
        return static_cast<std::size_t>((addr * 0x9e3779b97f4a7c15ull) >> 20) & (slots_.size() - 1);
    }
    void grow()
    {
        std::vector<std::uint64_t> old(std::max<std::size_t>(64, slots_.size() * 2), 0);
        old.swap(slots_);
        count_ = 0;
        for (std::uint64_t a : old)
            if (a != 0)
                insert(a);
    }

    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

// One record of the current level.
struct Pending {
    std::uint64_t addr;
    std::size_t bucket;
};

// A record as one read copied it.
struct Copy {
    unsigned char record[56];
};

// Records closer than this are read as one range with the bytes between them: a range costs the
// kernel a lookup and a pinning of its pages, far more than copying a few hundred bytes.
constexpr std::uint64_t kSpanGap = 1024;
constexpr std::uint64_t kSpanBytes = 64 * 1024;

class Walk {
public:
    Walk(Memory &memory, const Layout &layout, const std::vector<Region> &regions, const Limits &limits)
        : memory_(memory), layout_(layout), regions_(regions), limits_(limits)
    {
    }

    Snapshot run(std::uint64_t table, std::uint64_t components, std::uint64_t objects);
    // Whether the walk failed on memory outside the regions, or memory that could not be read:
    // what mappings made since the start explain.
    bool stale() const { return stale_; }

private:
    std::uint64_t word(const unsigned char *p, std::size_t size) const
    {
        return load_word(p, size, layout_.big_endian);
    }
    // An address read from the target, in the reader's terms; null stays null.
    std::uint64_t pointer(const unsigned char *p) const
    {
        const std::uint64_t raw = word(p, layout_.pointer_size);
        return raw == 0 ? 0 : raw + layout_.address_offset;
    }

    // The end of the readable region holding addr, or 0 when none does.
    std::uint64_t region_end(std::uint64_t addr) const
    {
        auto it = std::upper_bound(regions_.begin(), regions_.end(), addr,
                                   [](std::uint64_t a, const Region &r) { return a < r.start; });
        if (it == regions_.begin())
            return 0;
        --it;
        return addr < it->end ? it->end : 0;
    }
    bool readable(std::uint64_t addr, std::uint64_t len) const
    {
        const std::uint64_t end = region_end(addr);
        return end != 0 && len <= end - addr;
    }

    bool fail(Status status, std::string why)
    {
        if (result_.status == Status::ok) {
            result_.status = status;
            result_.error = std::move(why);
        }
        return false;
    }
    bool failed_read(int e, std::uint64_t addr, const char *what)
    {
        if (e == ESRCH)
            return fail(Status::gone, "no such process");
        if (e == EPERM || e == EACCES)
            return fail(Status::refused, "permission denied");
        stale_ = stale_ || e == EFAULT;
        return fail(Status::damaged, std::string("cannot read ") + what + " at " + hex(addr) + ": " +
                                         std::strerror(e));
    }
    bool read(std::uint64_t addr, void *buf, std::size_t len, const char *what)
    {
        const int e = memory_.read(addr, buf, len);
        return e == 0 || failed_read(e, addr, what);
    }
    bool check_pointer(std::uint64_t addr, std::size_t len, std::size_t align, const char *what)
    {
        if (addr % align != 0)
            return fail(Status::damaged, std::string(what) + " " + hex(addr) + " is not aligned");
        if (!readable(addr, len)) {
            stale_ = true;
            return fail(Status::damaged, std::string(what) + " " + hex(addr) + " is not in readable memory");
        }
        return true;
    }

    bool copy_level(const std::vector<Pending> &level, std::vector<Copy> &copies);
    bool read_counters(const std::vector<Pending> &level, const std::vector<Copy> &first, std::vector<Module> &out);
    bool walk_level(std::vector<Pending> &level, std::vector<Pending> &next);
    bool component_name(std::size_t row, std::string &out);
    void name_objects(std::uint64_t objects);

    Memory &memory_;
    const Layout &layout_;
    const std::vector<Region> &regions_;
    const Limits &limits_;
    Snapshot result_;
    bool stale_ = false;
    AddressSet seen_records_, seen_ids_;
    // the batch being read: records in address order, joined into spans copied into scratch
    struct Span {
        std::uint64_t start, end;
        std::size_t first, last;  // the records [first, last) of order_
        std::size_t at;           // where in scratch_
    };
    std::vector<std::size_t> order_;
    std::vector<Span> spans_;
    std::vector<unsigned char> scratch_;
    std::vector<ReadRange> ranges_;
    std::vector<int> errors_;
    std::vector<unsigned char> rows_;  // the component table as read
    std::string names_[kComponentRows];
    bool named_[kComponentRows] = {};
};

// Copies every record of the level: the records in address order, neighbours joined into spans,
// up to 1024 spans a batch. A span that cannot be read whole is read record by record, so that
// only a record that cannot be read fails the walk.
bool Walk::copy_level(const std::vector<Pending> &level, std::vector<Copy> &copies)
{
    const std::size_t size = layout_.record_size();
    copies.resize(level.size());
    order_.resize(level.size());
    for (std::size_t i = 0; i < level.size(); ++i)
        order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return level[a].addr < level[b].addr; });
    for (std::size_t done = 0; done < order_.size();) {
        spans_.clear();
        std::size_t bytes = 0, i = done;
        while (i < order_.size() && spans_.size() < kBatchRanges) {
            const std::uint64_t start = level[order_[i]].addr, region = region_end(start);
            std::uint64_t end = start + size;
            std::size_t last = i + 1;
            while (last < order_.size()) {
                const std::uint64_t next = level[order_[last]].addr;
                if (next > end + kSpanGap || next + size - start > kSpanBytes || next + size > region)
                    break;
                end = std::max(end, next + size);
                ++last;
            }
            spans_.push_back({start, end, i, last, bytes});
            bytes += static_cast<std::size_t>(end - start);  // a span is at most kSpanBytes
            i = last;
        }
        scratch_.resize(bytes);
        ranges_.resize(spans_.size());
        errors_.resize(spans_.size());
        for (std::size_t k = 0; k < spans_.size(); ++k)
            ranges_[k] = {spans_[k].start, scratch_.data() + spans_[k].at,
                          static_cast<std::size_t>(spans_[k].end - spans_[k].start)};
        memory_.read_many(ranges_.data(), ranges_.size(), errors_.data());
        for (std::size_t k = 0; k < spans_.size(); ++k) {
            const Span &sp = spans_[k];
            for (std::size_t j = sp.first; j < sp.last; ++j) {
                const std::uint64_t addr = level[order_[j]].addr;
                unsigned char *to = copies[order_[j]].record;
                if (errors_[k] == 0) {
                    std::memcpy(to, scratch_.data() + sp.at + (addr - sp.start), size);
                } else if (const int e = memory_.read(addr, to, size); e != 0) {
                    return failed_read(e, addr, "a record");
                }
            }
        }
        done = i;
    }
    return true;
}

// The counters of the level's records. A row's counters all come from one copy of its record, read
// in a single pass over its 40 bytes: allocations a few nanoseconds before releases, so that a row
// is as fresh as one copy can make it; a release that catches up in those nanoseconds is never
// shown above the allocations (the walk takes the smaller of the two).
//
// A 32-bit target writes a 64-bit counter as two halves, so one copy may hold halves from either
// side of a carry. There the record is copied again, and a row is taken from a copy whose high
// halves all equal those of the copy just before it: a carry between the two high halves would
// have to fall inside the later copy, after its low half, and the earlier copy would then show the
// old high half. A counter that keeps changing its low half never stops this; only high halves
// that change on every copy do.
bool Walk::read_counters(const std::vector<Pending> &level, const std::vector<Copy> &first, std::vector<Module> &out)
{
    const std::size_t off = layout_.counters_offset();
    auto counter = [&](const Copy &c, int f) { return word(c.record + off + 8 * f, 8); };
    auto take = [&](const Copy &c, Module &m) {
        m.alloc_cnt = counter(c, 0);
        m.free_cnt = counter(c, 1);
        m.fail_cnt = counter(c, 2);
        m.cur_size = counter(c, 3);
        m.cur_req_size = counter(c, 4);
    };
    out.resize(level.size());
    if (layout_.pointer_size != 4) {
        for (std::size_t i = 0; i < level.size(); ++i)
            take(first[i], out[i]);
        return true;
    }
    auto agree = [&](const Copy &a, const Copy &b) {
        for (int f = 0; f < 5; ++f)
            if (counter(a, f) >> 32 != counter(b, f) >> 32)
                return false;
        return true;
    };
    std::vector<std::size_t> where(level.size());
    for (std::size_t i = 0; i < where.size(); ++i)
        where[i] = i;
    std::vector<Pending> unsettled = level;
    std::vector<Copy> earlier = first, later;
    for (int copy = 1; !unsettled.empty(); ++copy) {
        if (copy == kCopies)
            return fail(Status::damaged, "the counters of record " + hex(unsettled.front().addr) +
                                             " change by more than 2^32 between reads");
        if (!copy_level(unsettled, later))
            return false;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < unsettled.size(); ++i) {
            if (agree(earlier[i], later[i])) {
                take(later[i], out[where[i]]);
                continue;
            }
            unsettled[kept] = unsettled[i];
            where[kept] = where[i];
            earlier[kept] = later[i];
            ++kept;
        }
        unsettled.resize(kept);
        where.resize(kept);
        earlier.resize(kept);
    }
    return true;
}

bool Walk::walk_level(std::vector<Pending> &level, std::vector<Pending> &next)
{
    const std::size_t size = layout_.record_size();
    for (const Pending &p : level) {
        if (!check_pointer(p.addr, size, 8, "record"))
            return false;
        if (!seen_records_.insert(p.addr))
            return fail(Status::damaged, "record " + hex(p.addr) + " is reached twice (a cycle or a shared chain)");
        if (seen_records_.size() > limits_.max_records)
            return fail(Status::too_many, "more than " + std::to_string(limits_.max_records) + " modules");
    }
    std::vector<Copy> copies;
    if (!copy_level(level, copies))
        return false;
    for (std::size_t i = 0; i < level.size(); ++i) {
        const std::uint32_t id = static_cast<std::uint32_t>(word(copies[i].record + layout_.pointer_size, 4));
        if (bucket_of(id) != level[i].bucket)
            return fail(Status::damaged, "record " + hex(level[i].addr) + " of id " + hex(id) + " is in bucket " +
                                             std::to_string(level[i].bucket) + ", not " +
                                             std::to_string(bucket_of(id)));
        // ids are kept one above themselves, so that an id 0 held by the target is not the free slot
        if (!seen_ids_.insert(std::uint64_t{id} + 1))
            return fail(Status::damaged, "id " + hex(id) + " has two records");
    }
    std::vector<Module> rows;
    if (!read_counters(level, copies, rows))
        return false;
    next.clear();
    for (std::size_t i = 0; i < level.size(); ++i) {
        const unsigned char *r = copies[i].record;
        Module &m = rows[i];
        m.id = static_cast<std::uint32_t>(word(r + layout_.pointer_size, 4));
        m.free_cnt = std::min(m.free_cnt, m.alloc_cnt);
        result_.modules.push_back(std::move(m));
        if (const std::uint64_t n = pointer(r); n != 0)
            next.push_back({n, level[i].bucket});
    }
    return true;
}

// A name is read as far as the page it starts in first, and on only when it is not terminated
// there, so that a name ending just before memory that cannot be read is still read.
bool Walk::component_name(std::size_t row, std::string &out)
{
    if (!named_[row]) {
        const std::uint64_t p = pointer(&rows_[row * 3 * layout_.pointer_size]);
        std::string name;
        if (p != 0) {
            const std::string what = "name of component row " + std::to_string(row);
            if (!check_pointer(p, 1, 1, what.c_str()))
                return false;
            char buf[kNameBound + 1];
            const std::size_t bound = std::min<std::uint64_t>(sizeof buf, region_end(p) - p);
            std::size_t len = std::min<std::uint64_t>(bound, kPage - p % kPage);
            if (!read(p, buf, len, what.c_str()))
                return false;
            if (std::memchr(buf, '\0', len) == nullptr && len < bound) {
                if (!read(p + len, buf + len, bound - len, what.c_str()))
                    return false;
                len = bound;
            }
            name.assign(buf, strnlen(buf, std::min(len, kNameBound)));  // unterminated: cut at 63
        }
        names_[row] = std::move(name);
        named_[row] = true;
    }
    out = names_[row];
    return true;
}

// The names of the preload's objects, for the modules of its component: a header that does not
// check out, or a name that cannot be read, leaves the modules named by their component (the
// counters are read all the same).
void Walk::name_objects(std::uint64_t objects)
{
    unsigned char header[16];
    if (objects == 0 || !readable(objects, kObjectTableBytes) || memory_.read(objects, header, sizeof header) != 0)
        return;
    const auto field = [&](int i) { return static_cast<std::uint32_t>(word(header + 4 * i, 4)); };
    const std::uint32_t component = field(1), count = field(3);
    if (field(0) != kObjectTableMagic || component > 122 || field(2) != kObjectCapacity || count > kObjectCapacity)
        return;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < result_.modules.size(); ++i) {
        const std::uint32_t id = result_.modules[i].id;
        if ((id & 0x80000000u) == 0 && ((id >> 20) & 0x7ffu) == component && (id & 0xfffffu) < count)
            which.push_back(i);
    }
    std::vector<char> names(which.size() * kObjectNameBytes);
    std::vector<ReadRange> ranges(which.size());
    std::vector<int> errors(which.size());
    for (std::size_t k = 0; k < which.size(); ++k)
        ranges[k] = {objects + 16 + (result_.modules[which[k]].id & 0xfffffu) * kObjectNameBytes,
                     names.data() + k * kObjectNameBytes, kObjectNameBytes};
    memory_.read_many(ranges.data(), ranges.size(), errors.data());
    for (std::size_t k = 0; k < which.size(); ++k)
        if (errors[k] == 0) {
            const char *name = names.data() + k * kObjectNameBytes;
            result_.modules[which[k]].name.assign(name, strnlen(name, kNameBound));
        }
}

Snapshot Walk::run(std::uint64_t table, std::uint64_t components, std::uint64_t objects)
{
    const std::size_t ptr = layout_.pointer_size;
    std::vector<unsigned char> buckets(kBuckets * ptr);
    rows_.assign(kComponentRows * 3 * ptr, 0);
    if (!check_pointer(table, buckets.size(), ptr, "table") ||
        !check_pointer(components, rows_.size(), ptr, "component table") ||
        !read(table, buckets.data(), buckets.size(), "the table") ||
        !read(components, rows_.data(), rows_.size(), "the component table"))
        return std::move(result_);
    std::vector<Pending> level, next;
    for (std::size_t b = 0; b < kBuckets; ++b)
        if (const std::uint64_t head = pointer(&buckets[b * ptr]); head != 0)
            level.push_back({head, b});
    while (!level.empty()) {
        if (!walk_level(level, next))
            return std::move(result_);
        level.swap(next);
    }
    std::sort(result_.modules.begin(), result_.modules.end(),
              [](const Module &a, const Module &b) { return a.id < b.id; });
    for (Module &m : result_.modules) {
        const bool anon = (m.id & 0x80000000u) != 0;
        const std::uint32_t comp = (m.id >> 20) & 0x7ffu;
        const std::size_t row = anon ? 2 : comp <= 122 ? comp : 123;
        if (!component_name(row, m.component))
            return std::move(result_);
        if (anon)
            m.name = "annonymous";  // the library's spelling when no callback is registered
        else if (comp <= 122)
            m.name = m.component;
        // an index above 122 has no name
    }
    name_objects(objects);
    return std::move(result_);
}

std::vector<Region> joined(std::vector<Region> regions)
{
    std::sort(regions.begin(), regions.end(), [](const Region &a, const Region &b) { return a.start < b.start; });
    std::vector<Region> out;
    for (const Region &r : regions) {
        if (r.end <= r.start)
            continue;
        if (!out.empty() && r.start <= out.back().end)
            out.back().end = std::max(out.back().end, r.end);
        else
            out.push_back(r);
    }
    return out;
}

}  // namespace

std::uint64_t load_word(const unsigned char *p, std::size_t size, bool big_endian)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v |= std::uint64_t{p[big_endian ? size - 1 - i : i]} << (8 * i);
    return v;
}

Snapshot read_modules(Memory &memory, const Layout &layout, std::vector<Region> regions, std::uint64_t table,
                      std::uint64_t components, const Limits &limits, const Refresh &refresh,
                      std::uint64_t objects)
{
    regions = joined(std::move(regions));
    Snapshot s;
    int attempts = 0, refreshes = 0;
    for (;;) {
        Walk walk(memory, layout, regions, limits);
        s = walk.run(table, components, objects);
        if (s.status != Status::damaged)
            break;
        if (walk.stale() && refresh && refreshes < limits.refreshes) {
            ++refreshes;
            std::vector<Region> fresh;
            if (!refresh(fresh))
                break;
            regions = joined(std::move(fresh));
            continue;
        }
        if (++attempts >= std::max(1, limits.attempts))
            break;
    }
    if (s.status != Status::ok)
        s.modules.clear();
    return s;
}

}  // namespace ymalloc_stat

// The walk of another process's module table, every step checked.
#include "stat_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace ymalloc_stat {

namespace {

constexpr int kCounterReads = 64;  // reads of one record before its counters count as unstable

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

class Walk {
public:
    Walk(Memory &memory, const Layout &layout, const std::vector<Region> &regions, const Limits &limits)
        : memory_(memory), layout_(layout), regions_(regions), limits_(limits)
    {
    }

    Snapshot run(std::uint64_t table, std::uint64_t components);

private:
    std::uint64_t word(const unsigned char *p, std::size_t size) const
    {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i)
            v |= std::uint64_t{p[layout_.big_endian ? size - 1 - i : i]} << (8 * i);
        return v;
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
    bool read(std::uint64_t addr, void *buf, std::size_t len, const char *what)
    {
        const int e = memory_.read(addr, buf, len);
        if (e == 0)
            return true;
        if (e == ESRCH)
            return fail(Status::gone, "no such process");
        if (e == EPERM || e == EACCES)
            return fail(Status::refused, "permission denied");
        return fail(Status::damaged, std::string("cannot read ") + what + " at " + hex(addr) + ": " +
                                         std::strerror(e));
    }
    bool check_pointer(std::uint64_t addr, std::size_t len, std::size_t align, const char *what)
    {
        if (addr % align != 0)
            return fail(Status::damaged, std::string(what) + " " + hex(addr) + " is not aligned");
        if (!readable(addr, len))
            return fail(Status::damaged, std::string(what) + " " + hex(addr) + " is not in readable memory");
        return true;
    }

    bool walk_chain(std::size_t bucket, std::uint64_t head);
    bool read_record(std::uint64_t addr, Module &m, std::uint64_t &next);
    bool component_name(std::size_t row, std::string &out);

    Memory &memory_;
    const Layout &layout_;
    const std::vector<Region> &regions_;
    const Limits &limits_;
    Snapshot result_;
    std::unordered_set<std::uint64_t> seen_records_;
    std::unordered_set<std::uint32_t> seen_ids_;
    std::vector<unsigned char> rows_;        // the component table as read
    std::string names_[kComponentRows];
    bool named_[kComponentRows] = {};
};

bool Walk::read_record(std::uint64_t addr, Module &m, std::uint64_t &next)
{
    unsigned char prev[56], cur[56];
    const std::size_t size = layout_.record_size(), off = layout_.counters_offset();
    std::uint64_t *const fields[5] = {&m.alloc_cnt, &m.free_cnt, &m.fail_cnt, &m.cur_size, &m.cur_req_size};
    bool agreed[5] = {};
    int pending = 5;
    for (int attempt = 0; pending > 0; ++attempt) {
        if (attempt == kCounterReads)
            return fail(Status::damaged, "the counters of record " + hex(addr) + " never read the same twice");
        if (!read(addr, cur, size, "a record"))
            return false;
        if (attempt == 0) {
            next = pointer(cur);
            m.id = static_cast<std::uint32_t>(word(cur + layout_.pointer_size, 4));
        } else {
            for (int f = 0; f < 5; ++f)
                if (!agreed[f] && std::memcmp(prev + off + 8 * f, cur + off + 8 * f, 8) == 0) {
                    *fields[f] = word(cur + off + 8 * f, 8);
                    agreed[f] = true;
                    --pending;
                }
        }
        std::memcpy(prev, cur, size);
    }
    return true;
}

bool Walk::walk_chain(std::size_t bucket, std::uint64_t addr)
{
    const std::size_t size = layout_.record_size();
    while (addr != 0) {
        if (!check_pointer(addr, size, 8, "record"))
            return false;
        if (!seen_records_.insert(addr).second)
            return fail(Status::damaged, "record " + hex(addr) + " is reached twice (a cycle or a shared chain)");
        if (seen_records_.size() > limits_.max_records)
            return fail(Status::damaged, "more than " + std::to_string(limits_.max_records) + " records");
        Module m{};
        std::uint64_t next = 0;
        if (!read_record(addr, m, next))
            return false;
        if (bucket_of(m.id) != bucket)
            return fail(Status::damaged, "record " + hex(addr) + " of id " + hex(m.id) + " is in bucket " +
                                             std::to_string(bucket) + ", not " + std::to_string(bucket_of(m.id)));
        if (!seen_ids_.insert(m.id).second)
            return fail(Status::damaged, "id " + hex(m.id) + " has two records");
        result_.modules.push_back(std::move(m));
        addr = next;
    }
    return true;
}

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
            const std::size_t len = std::min<std::uint64_t>(sizeof buf, region_end(p) - p);
            if (!read(p, buf, len, what.c_str()))
                return false;
            name.assign(buf, strnlen(buf, std::min(len, kNameBound)));  // unterminated: cut at 63
        }
        names_[row] = std::move(name);
        named_[row] = true;
    }
    out = names_[row];
    return true;
}

Snapshot Walk::run(std::uint64_t table, std::uint64_t components)
{
    const std::size_t ptr = layout_.pointer_size;
    std::vector<unsigned char> buckets(kBuckets * ptr);
    rows_.assign(kComponentRows * 3 * ptr, 0);
    if (!check_pointer(table, buckets.size(), ptr, "table") ||
        !check_pointer(components, rows_.size(), ptr, "component table") ||
        !read(table, buckets.data(), buckets.size(), "the table") ||
        !read(components, rows_.data(), rows_.size(), "the component table"))
        return std::move(result_);
    for (std::size_t b = 0; b < kBuckets; ++b)
        if (!walk_chain(b, pointer(&buckets[b * ptr])))
            return std::move(result_);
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
    return std::move(result_);
}

}  // namespace

Snapshot read_modules(Memory &memory, const Layout &layout, std::vector<Region> regions, std::uint64_t table,
                      std::uint64_t components, const Limits &limits)
{
    std::sort(regions.begin(), regions.end(), [](const Region &a, const Region &b) { return a.start < b.start; });
    std::vector<Region> joined;
    for (const Region &r : regions) {
        if (r.end <= r.start)
            continue;
        if (!joined.empty() && r.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, r.end);
        else
            joined.push_back(r);
    }
    Snapshot s;
    for (int attempt = 0; attempt < std::max(1, limits.attempts); ++attempt) {
        s = Walk(memory, layout, joined, limits).run(table, components);
        if (s.status != Status::damaged)
            break;
    }
    if (s.status != Status::ok)
        s.modules.clear();
    return s;
}

}  // namespace ymalloc_stat

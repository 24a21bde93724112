// libFuzzer target: ymalloc-stat's reader on hostile memory images and hostile /proc/PID/maps
// text. An input patches a zeroed arena holding a table and a component table (bytes, pointers into
// the arena or just outside it, ids that hash to a chosen bucket) for the 32-bit or the 64-bit
// layout. Whatever the arena holds, a reading must end, either damaged with no rows or with rows in
// strictly ascending id order, no more than the record cap, and names of at most 63 bytes; every
// row must then render to Prometheus text in which no label value holds a raw newline or quote.
// The block census scans a hostile arena too (heads with wild sizes and counts, copies of heads,
// mappings that vanish, chunks of any size): it must end with figures that add up, blocks that do
// not overlap and stay inside the memory scanned, and JSON with no raw control byte. The readers
// of loaded objects (ELF headers, dynamic sections, symbol lookup, link maps) take an arena of the
// input's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "census.h"
#include "elf_image.h"
#include "census_output.h"
#include "stat_process.h"
#include "stat_reader.h"
#include "ymalloc.h"
#include "ymalloc_render.h"

namespace {

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "fuzz_stat: check failed: %s\n", #cond);      \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

constexpr std::size_t kArena = 32768;
constexpr std::size_t kCap = 512;

class Arena : public ymalloc_stat::Memory {
public:
    explicit Arena(std::uint64_t base) : base_(base), bytes_(kArena, 0) {}

    int read(std::uint64_t addr, void *buf, std::size_t len) override
    {
        if (addr < base_ || addr - base_ > kArena || len > kArena - (addr - base_))
            return EFAULT;
        std::memcpy(buf, &bytes_[addr - base_], len);
        return 0;
    }
    void put(std::size_t at, std::uint64_t v, std::size_t size)
    {
        for (std::size_t i = 0; i < size && at + i < kArena; ++i)
            bytes_[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }

    std::uint64_t base_;
    std::vector<unsigned char> bytes_;
};

void fuzz_image(FuzzedDataProvider &in)
{
    const unsigned ptr = in.ConsumeBool() ? 4 : 8;
    const ymalloc_stat::Layout layout{ptr, false};
    Arena arena(ptr == 4 ? 0x10000 : 0x7f0000000000);
    const std::size_t table = 0, components = ymalloc_stat::kBuckets * ptr;
    while (in.remaining_bytes() > 0) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, kArena - 1);
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:  // a pointer into the arena (or just past it), any alignment
            arena.put(at, arena.base_ + in.ConsumeIntegralInRange<std::size_t>(0, kArena + 64), ptr);
            break;
        case 1:  // a bucket head, to a record-sized slot
            arena.put(table + (at % ymalloc_stat::kBuckets) * ptr,
                      arena.base_ + (in.ConsumeIntegralInRange<std::size_t>(0, kArena) & ~std::size_t{7}), ptr);
            break;
        case 2: {  // an id for the bucket it should hash to, or not
            const std::uint32_t id = in.ConsumeIntegral<std::uint32_t>();
            arena.put(at & ~std::size_t{7}, arena.base_ + ((at + 64) & ~std::size_t{7}), ptr);
            arena.put((at & ~std::size_t{7}) + ptr, id, 4);
            break;
        }
        default: {
            const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(1, 16));
            for (std::size_t i = 0; i < bytes.size(); ++i)
                arena.put(at + i, static_cast<unsigned char>(bytes[i]), 1);
        }
        }
    }
    ymalloc_stat::Limits limits;
    limits.max_records = kCap;
    const ymalloc_stat::Snapshot s = ymalloc_stat::read_modules(
        arena, layout, {{arena.base_, arena.base_ + kArena}}, arena.base_ + table, arena.base_ + components, limits);
    FUZZ_CHECK(s.status == ymalloc_stat::Status::ok || s.status == ymalloc_stat::Status::damaged ||
               s.status == ymalloc_stat::Status::too_many);
    if (s.status != ymalloc_stat::Status::ok) {
        FUZZ_CHECK(s.modules.empty() && !s.error.empty());
        return;
    }
    FUZZ_CHECK(s.modules.size() <= kCap);
    std::vector<ymalloc_render::Row> rows;
    for (std::size_t i = 0; i < s.modules.size(); ++i) {
        const ymalloc_stat::Module &m = s.modules[i];
        FUZZ_CHECK(i == 0 || s.modules[i - 1].id < m.id);
        FUZZ_CHECK(ymalloc_stat::bucket_of(m.id) < ymalloc_stat::kBuckets);
        FUZZ_CHECK(m.component.size() <= ymalloc_stat::kNameBound && m.name.size() <= ymalloc_stat::kNameBound);
        FUZZ_CHECK(std::memchr(m.component.data(), 0, m.component.size()) == nullptr);
        rows.push_back({m.id, m.component.c_str(), m.name.c_str(),
                        ymalloc_render::counts_of(m.alloc_cnt, m.free_cnt, m.fail_cnt, m.cur_size, m.cur_req_size)});
    }
    char *text = nullptr;
    std::size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    const ymalloc_render::ProcessRows process{1, rows.data(), rows.size()};
    ymalloc_render::write_prometheus(out, &process, 1, true);
    std::fclose(out);
    // every line is a comment or a sample; a label value never ends a line early
    for (std::size_t at = 0; at < len;) {
        const char *nl = static_cast<const char *>(std::memchr(text + at, '\n', len - at));
        FUZZ_CHECK(nl != nullptr);
        const std::string line(static_cast<const char *>(text + at), nl);
        FUZZ_CHECK(line[0] == '#' || (line.rfind("ymalloc_", 0) == 0 && line.find("} ") != std::string::npos));
        at = static_cast<std::size_t>(nl - text) + 1;
    }
    std::free(text);
}

void fuzz_maps(FuzzedDataProvider &in)
{
    const std::string text = in.ConsumeRemainingBytesAsString();
    std::vector<ymalloc_stat::Mapping> maps;
    std::string error;
    if (ymalloc_stat::parse_maps(text, maps, error, 64)) {
        FUZZ_CHECK(maps.size() <= 64);
        for (const ymalloc_stat::Mapping &m : maps)
            FUZZ_CHECK(m.start < m.end);
        ymalloc_stat::maps_library(maps);
    } else {
        FUZZ_CHECK(!error.empty());
    }
}

// The arena split into mappings, some of them gone by the time they are read.
class Mappings : public ymalloc_stat::Memory {
public:
    Mappings(const Arena &arena, const std::vector<ymalloc_stat::Mapping> &gone) : arena_(arena), gone_(gone) {}

    int read(std::uint64_t addr, void *buf, std::size_t len) override
    {
        for (const ymalloc_stat::Mapping &m : gone_)
            if (addr < m.end && addr + len > m.start)
                return EFAULT;
        ++reads;
        return const_cast<Arena &>(arena_).read(addr, buf, len);
    }
    std::size_t reads = 0;

private:
    const Arena &arena_;
    const std::vector<ymalloc_stat::Mapping> &gone_;
};

void fuzz_census(FuzzedDataProvider &in)
{
    const unsigned ptr = in.ConsumeBool() ? 4 : 8;
    ymalloc_stat::Layout layout{ptr, in.ConsumeBool()};
    if (ptr == 4 && in.ConsumeBool())
        layout.address_offset = 0x7f0000000000;
    Arena arena(ptr == 4 ? layout.address_offset + 0x10000 : 0x7f0000000000);
    std::vector<std::uint32_t> ids(in.ConsumeIntegralInRange(1, 6));
    for (std::uint32_t &id : ids)
        id = in.ConsumeIntegral<std::uint32_t>();
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        arena.put(at, layout.big_endian ? __builtin_bswap32(v) : v, 4);
    };
    // mappings: cuts of the arena, each kept, of another kind, or gone
    std::vector<ymalloc_stat::Mapping> maps, gone;
    std::size_t start = 0;
    while (start < kArena) {
        const std::size_t end = std::min(kArena, start + in.ConsumeIntegralInRange<std::size_t>(1, kArena));
        ymalloc_stat::Mapping m{arena.base_ + start, arena.base_ + end, 0, true, {'r', 'w', '-', 'p'}, 0, 0, ""};
        const int kind = in.ConsumeIntegralInRange(0, 3);
        if (kind == 1)
            m.path = "[stack]";
        else if (kind == 2)
            m.perms[3] = 's';
        maps.push_back(m);
        if (kind == 3)
            gone.push_back(m);
        start = end;
    }
    ymalloc_stat::CensusRequest request;
    request.ids = ids;
    if (in.ConsumeBool())
        request.modules = {ids[0], in.ConsumeIntegral<std::uint32_t>()};
    request.list = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    request.chunk = in.ConsumeIntegralInRange<std::size_t>(1, 8192);
    request.follow = true;
    for (std::size_t at = 0, n = in.ConsumeIntegralInRange(0, 3); n > 0 && at < kArena; --n) {  // pages of zeros
        const std::size_t start = at + in.ConsumeIntegralInRange<std::size_t>(0, kArena / 4);
        const std::size_t end = std::min(kArena, start + in.ConsumeIntegralInRange<std::size_t>(1, kArena / 4));
        if (start >= end)
            break;
        request.holes.push_back({arena.base_ + start, arena.base_ + end});
        at = end;
    }
    while (in.remaining_bytes() > 0) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, kArena - 1) & ~std::size_t{in.ConsumeBool() ? 3u : 0u};
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:  // a head: a known id or not, any count, any total
            put32(at, (in.ConsumeBool() ? ids[at % ids.size()] : in.ConsumeIntegral<std::uint32_t>()) ^ YMALLOC_HEAD_ID_MASK);
            put32(at + 4, in.ConsumeIntegralInRange<std::uint32_t>(0, 4) - (in.ConsumeBool() ? 2 : 0));
            put32(at + 8, (in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 600)
                                            : in.ConsumeIntegral<std::uint32_t>()) ^
                              YMALLOC_HEAD_SIZE_MASK);
            break;
        case 1: {  // a copy of some bytes elsewhere, heads included
            const std::size_t from = in.ConsumeIntegralInRange<std::size_t>(0, kArena - 1);
            const std::size_t len = std::min({in.ConsumeIntegralInRange<std::size_t>(1, 64), kArena - from, kArena - at});
            std::memmove(&arena.bytes_[at], &arena.bytes_[from], len);
            break;
        }
        default: {
            const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(1, 16));
            for (std::size_t i = 0; i < bytes.size(); ++i)
                arena.put(at + i, static_cast<unsigned char>(bytes[i]), 1);
        }
        }
    }

    for (const ymalloc_stat::Region &h : request.holes)  // as pages never touched read
        std::memset(&arena.bytes_[h.start - arena.base_], 0, h.end - h.start);
    Mappings memory(arena, gone);
    ymalloc_stat::Census c = ymalloc_stat::scan_blocks(memory, maps, layout, request);
    FUZZ_CHECK(c.status == ymalloc_stat::Status::ok);
    // bounded work: each read is at most a chunk and a head, never more reads than chunks and blocks
    FUZZ_CHECK(c.bytes <= 2 * kArena + 8 * (kArena / 64 + maps.size()));
    std::uint64_t kept = 0, last_end = 0;
    ymalloc_stat::TrackReader track(c.track);
    for (ymalloc_stat::TrackEntry b; track.next(b); ++kept) {
        FUZZ_CHECK(b.total > YMALLOC_HEAD_SIZE && b.head % 4 == 0 && b.first_ms == 0);
        FUZZ_CHECK(b.head >= last_end && b.head + b.total <= arena.base_ + kArena);
        bool inside = false;
        for (const ymalloc_stat::Mapping &m : maps)
            inside = inside || (ymalloc_stat::census_reads(m) && b.head >= m.start && b.head < m.end);
        FUZZ_CHECK(inside);
        for (const ymalloc_stat::Region &h : request.holes)
            FUZZ_CHECK(b.head + YMALLOC_HEAD_SIZE <= h.start || b.head >= h.end);
        last_end = b.head + b.total;
    }
    FUZZ_CHECK(c.has_track && kept == c.track.count);
    kept = 0;
    for (const ymalloc_stat::ModuleCensus &m : c.modules) {
        std::uint64_t blocks = 0, bytes = 0, hb = 0, hbytes = 0;
        for (std::size_t i = 0; i < m.sizes.size(); ++i) {
            FUZZ_CHECK(i == 0 || m.sizes[i - 1].bytes >= m.sizes[i].bytes);
            FUZZ_CHECK(m.sizes[i].bytes == m.sizes[i].blocks * (m.sizes[i].size + std::uint64_t{YMALLOC_HEAD_SIZE}));
            blocks += m.sizes[i].blocks, bytes += m.sizes[i].bytes;
        }
        for (const ymalloc_stat::CensusBucket &b : m.histogram)
            hb += b.blocks, hbytes += b.bytes;
        FUZZ_CHECK(blocks == m.blocks_found && bytes == m.bytes_found && hb == blocks && hbytes == bytes);
        FUZZ_CHECK(m.shared_blocks <= m.blocks_found && m.listed.size() <= request.list);
        for (const ymalloc_stat::CensusBlock &b : m.listed)
            FUZZ_CHECK(b.data_len <= ymalloc_stat::kListedBytes && b.data_len <= b.size && b.refcount >= 1);
        kept += m.blocks_found;
    }
    FUZZ_CHECK(kept == c.track.count);

    // two rounds of the same memory: every block survives
    request.before = &c.track;
    request.now = c.track.first_round + 1;
    ymalloc_stat::Census again = ymalloc_stat::scan_blocks(memory, maps, layout, request);
    ymalloc_stat::read_listed(memory, layout, again);
    for (const ymalloc_stat::ModuleCensus &m : again.modules)
        FUZZ_CHECK(m.has_survivors && m.surviving_blocks == m.blocks_found && m.surviving_bytes == m.bytes_found);

    // the JSON of every module: no raw control byte but the newlines between blocks
    ymalloc_stat::Options o;
    o.blocks = true;
    o.list = static_cast<long>(request.list);
    o.interval = 1;
    ymalloc_stat::ProcessCensus pc;
    pc.census = std::move(again);
    char *text = nullptr;
    std::size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    for (const ymalloc_stat::ModuleCensus &m : pc.census.modules)
        ymalloc_stat::put_json_census_keys(out, pc, m.id, o);
    ymalloc_stat::put_json_scan(out, pc);
    ymalloc_stat::write_census_text(out, pc, o);
    std::fclose(out);
    for (std::size_t i = 0; i < len; ++i)
        FUZZ_CHECK(static_cast<unsigned char>(text[i]) >= 0x20 || text[i] == '\n');
    std::free(text);
}

}  // namespace

// The loaded-object readers on an arena of the input's own bytes: an ELF header and its program
// headers, a dynamic section, symbol lookups through either hash table, a link map, each at a
// place the input chooses. Whatever the bytes, each must end within its caps; a symbol found is a
// defined data object, and a link map read has no more entries than its cap.
void fuzz_objects(FuzzedDataProvider &in)
{
    const unsigned ptr = in.ConsumeBool() ? 4 : 8;
    const ymalloc_stat::Layout layout{ptr, false};
    Arena arena(ptr == 4 ? 0x10000 : 0x7f0000000000);
    const auto place = [&]() { return arena.base_ + in.ConsumeIntegralInRange<std::size_t>(0, kArena + 64); };
    const std::uint64_t header = place(), dynamic = place(), r_debug = place();
    const std::uint64_t bias = in.ConsumeBool() ? 0 : arena.base_;
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    std::memcpy(arena.bytes_.data(), bytes.data(), std::min(bytes.size(), kArena));
    std::string error;

    unsigned char head[ymalloc_stat::kElfHeaderBytes];
    ymalloc_stat::ElfHeader h;
    if (arena.read(header, head, sizeof head) == 0 && ymalloc_stat::parse_elf_header(head, sizeof head, h)) {
        std::vector<ymalloc_stat::ProgramHeader> phdrs;
        if (ymalloc_stat::read_program_headers(arena, {h.pointer_size, h.big_endian}, header + h.phoff, h.phnum,
                                               h.phentsize, phdrs, error)) {
            FUZZ_CHECK(phdrs.size() == h.phnum && phdrs.size() <= ymalloc_stat::kMaxProgramHeaders);
            FUZZ_CHECK(ymalloc_stat::shape_of(phdrs).extent <= (std::uint64_t{1} << 30));
        } else {
            FUZZ_CHECK(!error.empty());
        }
    }
    ymalloc_stat::DynamicInfo d;
    if (ymalloc_stat::read_dynamic(arena, layout, dynamic, d, error)) {
        const ymalloc_stat::SymbolTables tables = ymalloc_stat::tables_of(d, bias, layout);
        for (const char *name : {"table", "ymalloc_comp_id_table", "_r_debug"}) {
            ymalloc_stat::Symbol sym;
            const int e = ymalloc_stat::find_symbol(arena, layout, tables, name, sym);
            FUZZ_CHECK(e == 0 || e == ENOENT || e == EINVAL || e == EFAULT);
            if (e == 0)
                FUZZ_CHECK(sym.shndx != 0 && sym.type == ymalloc_stat::kSttObject);
        }
    }
    ymalloc_stat::LinkMap map;
    if (ymalloc_stat::read_link_map(arena, layout, r_debug, map, error))
        FUZZ_CHECK(map.entries.size() <= ymalloc_stat::kMaxLinkMapEntries);
    else
        FUZZ_CHECK(!error.empty());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        fuzz_image(in);
    else if (in.ConsumeBool())
        fuzz_maps(in);
    else if (in.ConsumeBool())
        fuzz_census(in);
    else
        fuzz_objects(in);
    return 0;
}

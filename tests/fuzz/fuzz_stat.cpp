// libFuzzer target: ymalloc-stat's reader on hostile memory images and hostile /proc/PID/maps
// text. An input patches a zeroed arena holding a table and a component table (bytes, pointers into
// the arena or just outside it, ids that hash to a chosen bucket) for the 32-bit or the 64-bit
// layout. Whatever the arena holds, a reading must end, either damaged with no rows or with rows in
// strictly ascending id order, no more than the record cap, and names of at most 63 bytes; every
// row must then render to Prometheus text in which no label value holds a raw newline or quote.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stat_process.h"
#include "stat_reader.h"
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
    FUZZ_CHECK(s.status == ymalloc_stat::Status::ok || s.status == ymalloc_stat::Status::damaged);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        fuzz_image(in);
    else
        fuzz_maps(in);
    return 0;
}

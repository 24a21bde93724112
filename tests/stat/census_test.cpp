// The block census against memory images of both layouts (4-byte pointers, native and under an
// emulator's guest base, big-endian too; 8-byte pointers): every figure compared with the blocks
// placed, heads the census must refuse, heads across chunk boundaries, copies of heads inside
// blocks, vanished mappings, a gone target, and survivors over rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "census.h"
#include "ymalloc.h"

namespace {

using ymalloc_stat::Census;
using ymalloc_stat::CensusRequest;
using ymalloc_stat::Layout;
using ymalloc_stat::Mapping;
using ymalloc_stat::ModuleCensus;
using ymalloc_stat::Status;

// A target's memory: mappings of bytes at fixed addresses; a read across two adjacent mappings
// succeeds, a read touching an address no mapping holds, or a page that faults, fails with EFAULT
// after copying what came before, as process_vm_readv does.
class Image : public ymalloc_stat::Memory {
public:
    explicit Image(const Layout &layout) : layout_(layout) {}

    int read(std::uint64_t addr, void *buf, std::size_t len) override
    {
        std::size_t got = 0;
        return read_prefix(addr, buf, len, got);
    }

    int read_prefix(std::uint64_t addr, void *buf, std::size_t len, std::size_t &got) override
    {
        got = 0;
        if (fail_with != 0)
            return fail_with;
        ++reads;
        auto *out = static_cast<unsigned char *>(buf);
        while (got < len) {
            const auto it = find(addr + got);
            const std::uint64_t page = (addr + got) & ~std::uint64_t{4095};
            if (it == areas_.end() || faulting.count(page) != 0)
                return EFAULT;
            if (faults_once.erase(page) != 0)
                return EFAULT;
            const std::size_t at = static_cast<std::size_t>(addr + got - it->first);
            const std::size_t n = std::min({len - got, it->second.size() - at,
                                            static_cast<std::size_t>(page + 4096 - (addr + got))});
            std::memcpy(out + got, it->second.data() + at, n);
            got += n;
        }
        return 0;
    }

    // The mappings as the target has them now, for CensusRequest::remap.
    bool remap(std::vector<Mapping> &now)
    {
        ++remaps;
        now.clear();
        for (const Mapping &m : maps)
            if (find(m.start) != areas_.end())
                now.push_back(m);
        return true;
    }
    // Unmaps a mapping mapped before (it stays listed in maps, as read before the scan).
    void unmap(std::uint64_t start) { areas_.erase(start); }

    // A mapping of size bytes at start, as /proc/PID/maps would show it; listed but not
    // readable when vanished.
    void map(std::uint64_t start, std::size_t size, const char *perms = "rw-p", const std::string &path = "",
             bool vanished = false)
    {
        Mapping m{start, start + size, 0, perms[0] == 'r', {}, 0, 0, path};
        std::memcpy(m.perms, perms, 4);
        maps.push_back(m);
        if (!vanished)
            areas_[start].assign(size, 0);
    }

    void put32(std::uint64_t addr, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            byte(addr + static_cast<std::uint64_t>(i)) =
                static_cast<unsigned char>(v >> (8 * (layout_.big_endian ? 3 - i : i)));
    }
    void fill(std::uint64_t addr, std::size_t len, unsigned char c)
    {
        for (std::size_t i = 0; i < len; ++i)
            byte(addr + i) = c;
    }
    void copy(std::uint64_t to, std::uint64_t from, std::size_t len)
    {
        for (std::size_t i = 0; i < len; ++i)
            byte(to + i) = byte(from + i);
    }
    // A head as the library writes it (any words: counterfeit ones too), data filled with c.
    void head(std::uint64_t at, std::uint32_t id, std::int32_t refcount, std::uint32_t total, unsigned char c = 0)
    {
        put32(at, id ^ YMALLOC_HEAD_ID_MASK);
        put32(at + 4, static_cast<std::uint32_t>(refcount));
        put32(at + 8, total ^ YMALLOC_HEAD_SIZE_MASK);
        for (std::uint64_t a = at + YMALLOC_HEAD_SIZE; a < at + total && find(a) != areas_.end(); ++a)
            byte(a) = c;  // a counterfeit total may run past the mapping
    }

    unsigned char &byte(std::uint64_t addr)
    {
        const auto it = find(addr);
        return it->second.at(static_cast<std::size_t>(addr - it->first));
    }

    std::vector<Mapping> maps;
    int fail_with = 0;
    std::set<std::uint64_t> faulting;    // pages that fail every read, mapped as they are
    std::set<std::uint64_t> faults_once; // pages that fail the next read only: unmapped and mapped again
    int reads = 0, remaps = 0;

private:
    std::map<std::uint64_t, std::vector<unsigned char>>::iterator find(std::uint64_t addr)
    {
        auto it = areas_.upper_bound(addr);
        if (it == areas_.begin())
            return areas_.end();
        --it;
        return addr - it->first < it->second.size() ? it : areas_.end();
    }

    Layout layout_;
    std::map<std::uint64_t, std::vector<unsigned char>> areas_;
};

struct LayoutCase {
    const char *name;
    Layout layout;
    std::uint64_t base;  // where the test's mappings start, as the reader addresses them
};

const LayoutCase kLayouts[] = {
    {"Arm32", {4, false, 0}, 0x10000},
    {"Arm32UnderEmulator", {4, false, 0x7f0000000000}, 0x7f0000400000},
    {"BigEndian32", {4, true, 0}, 0x10000},
    {"X86_64", {8, false, 0}, 0x7f1234560000},
};

class CensusScan : public testing::TestWithParam<LayoutCase> {
protected:
    CensusScan() : image(GetParam().layout) {}

    // A live block the census must find, placed and remembered.
    std::uint64_t block(std::uint64_t at, std::uint32_t id, std::uint32_t size, std::int32_t refcount = 1,
                        unsigned char c = 'a')
    {
        image.head(at, id, refcount, size + YMALLOC_HEAD_SIZE, c);
        placed.push_back({at, id, size, refcount});
        return at;
    }

    Census scan(CensusRequest r)
    {
        if (r.ids.empty())
            r.ids = ids;
        return ymalloc_stat::scan_blocks(image, image.maps, GetParam().layout, r);
    }

    // The figures of module id from the blocks placed: what every census must report.
    void expect_module(const ModuleCensus &m) const
    {
        std::uint64_t blocks = 0, bytes = 0, shared = 0;
        std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> sizes;
        std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> histogram;
        for (const Placed &p : placed) {
            if (p.id != m.id)
                continue;
            const std::uint64_t total = p.size + YMALLOC_HEAD_SIZE;
            ++blocks, bytes += total, shared += p.refcount > 1;
            sizes[p.size].first += 1, sizes[p.size].second += total;
            std::uint32_t from = 1;
            while (from <= p.size / 2)
                from *= 2;
            histogram[from].first += 1, histogram[from].second += total;
        }
        EXPECT_EQ(m.blocks_found, blocks) << std::hex << m.id;
        EXPECT_EQ(m.bytes_found, bytes) << std::hex << m.id;
        EXPECT_EQ(m.shared_blocks, shared) << std::hex << m.id;
        std::vector<ymalloc_stat::CensusSize> want;
        for (const auto &[size, c] : sizes)
            want.push_back({size, c.first, c.second});
        std::stable_sort(want.begin(), want.end(), [](const auto &a, const auto &b) { return a.bytes > b.bytes; });
        ASSERT_EQ(m.sizes.size(), want.size()) << std::hex << m.id;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(m.sizes[i].size, want[i].size) << i;
            EXPECT_EQ(m.sizes[i].blocks, want[i].blocks) << i;
            EXPECT_EQ(m.sizes[i].bytes, want[i].bytes) << i;
        }
        ASSERT_EQ(m.histogram.size(), histogram.size());
        std::size_t i = 0;
        for (const auto &[from, c] : histogram) {
            EXPECT_EQ(m.histogram[i].from, from);
            EXPECT_EQ(m.histogram[i].blocks, c.first);
            EXPECT_EQ(m.histogram[i].bytes, c.second);
            ++i;
        }
    }

    struct Placed {
        std::uint64_t at;
        std::uint32_t id, size;
        std::int32_t refcount;
    };
    Image image;
    std::vector<Placed> placed;
    std::vector<std::uint32_t> ids{0x00100001, 0x00100002, 0x00300007, 0x80000100};
};

INSTANTIATE_TEST_SUITE_P(Layouts, CensusScan, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

// A heap of many small and a few large blocks with gaps of allocator bookkeeping between them,
// shared blocks, a block holding a copy of another block head included, and every kind of head
// the census must refuse; read in chunks small enough that heads straddle their boundaries.
TEST_P(CensusScan, EveryFigureOfEveryModuleIsExact)
{
    const std::uint64_t heap = GetParam().base;
    image.map(heap, 0x4000);
    std::uint64_t at = heap + 8;
    for (std::uint32_t i = 0; i < 60; ++i) {  // sizes 1..30 twice, 8-byte gaps, a few shared
        const std::uint32_t size = 1 + i % 30;
        block(at, i % 3 == 0 ? 0x00100002 : 0x00100001, size, i % 7 == 0 ? 3 : 1);
        at = (at + YMALLOC_HEAD_SIZE + size + 8 + 7) & ~std::uint64_t{7};
    }
    block(at, 0x00300007, 1500, 1, 'L');
    const std::uint64_t copier = at = (at + YMALLOC_HEAD_SIZE + 1500 + 15) & ~std::uint64_t{7};
    // a block whose data holds a byte copy of the first block, head and data
    block(copier, 0x00300007, 64, 2, 'c');
    image.copy(copier + YMALLOC_HEAD_SIZE + 8, heap + 8, YMALLOC_HEAD_SIZE + 1);
    at += 128;
    // heads the census must refuse: released (count 0), negative count, unknown id, total below 13,
    // a total that runs past the mapping
    image.head(at, 0x00100001, 0, 40);
    image.head(at + 64, 0x00100001, -1, 40);
    image.head(at + 128, 0x00100077, 1, 40);
    image.head(at + 192, 0x00100001, 1, 12);
    image.head(at + 256, 0x00100001, 1, 0x4000);
    at += 320;
    block(at, 0x80000100, 13);  // the last block may end at the mapping's end
    block(heap + 0x4000 - 16, 0x00100001, 4);

    for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{64}, std::size_t{100}, std::size_t{4096}}) {
        SCOPED_TRACE(chunk);
        CensusRequest r;
        r.chunk = chunk;
        const Census c = scan(r);
        ASSERT_EQ(c.status, Status::ok) << c.error;
        EXPECT_EQ(c.mappings, 1u);
        EXPECT_EQ(c.vanished, 0u);
        // chunks overlap by 8 bytes; an extent that reaches past a chunk is not read
        EXPECT_LE(c.bytes, 0x4000u + (0x4000u / chunk + 1) * 8);
        if (chunk > 0x4000)
            EXPECT_EQ(c.bytes, 0x4000u);
        else if (chunk <= 100)  // chunks far smaller than the 1512-byte block skip most of it
            EXPECT_LT(c.bytes, 0x4000u + (0x4000u / chunk + 1) * 8 - 1400);
        ASSERT_EQ(c.modules.size(), ids.size());
        for (const ModuleCensus &m : c.modules)
            expect_module(m);
    }
}

// With modules named, only they are counted; every id still marks extents, so a copy of a counted
// module's head inside another module's block is not a block.
TEST_P(CensusScan, NamedModulesAreCountedAndOthersStillCoverTheirExtent)
{
    const std::uint64_t heap = GetParam().base;
    image.map(heap, 0x1000);
    const std::uint64_t a = block(heap, 0x00100001, 40);
    const std::uint64_t b = block(heap + 64, 0x00300007, 200, 1, 'x');
    image.copy(b + YMALLOC_HEAD_SIZE + 4, a, YMALLOC_HEAD_SIZE + 40);
    block(heap + 400, 0x00100001, 24);
    CensusRequest r;
    r.modules = {0x00100001, 0x00999999};  // one without a record: asked for, so shown, empty
    const Census c = scan(r);
    ASSERT_EQ(c.status, Status::ok) << c.error;
    ASSERT_EQ(c.modules.size(), 2u);
    EXPECT_EQ(c.modules[0].id, 0x00100001u);
    expect_module(c.modules[0]);
    EXPECT_EQ(c.modules[1].id, 0x00999999u);
    EXPECT_EQ(c.modules[1].blocks_found, 0u);
}

// Listed blocks: address as the target sees it, size, count, the first 32 bytes or fewer; data
// beyond the chunk is read on its own.
TEST_P(CensusScan, ListedBlocksCarryTheirFirstBytes)
{
    const std::uint64_t heap = GetParam().base;
    image.map(heap, 0x1000);
    block(heap, 0x00100001, 5, 1, 'q');
    block(heap + 48, 0x00100001, 100, 2, 'r');
    image.fill(heap + 48 + 12, 3, 0x01);
    block(heap + 200, 0x00100001, 8);
    CensusRequest r;
    r.modules = {0x00100001};
    r.list = 2;
    r.chunk = 64;
    const Census c = scan(r);
    ASSERT_EQ(c.status, Status::ok) << c.error;
    const auto &listed = c.modules.at(0).listed;
    ASSERT_EQ(listed.size(), 2u);
    const std::uint64_t offset = GetParam().layout.address_offset;
    EXPECT_EQ(listed[0].address, heap + 12 - offset);
    EXPECT_EQ(listed[0].size, 5u);
    EXPECT_EQ(listed[0].refcount, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(listed[0].data), listed[0].data_len), "qqqqq");
    EXPECT_EQ(listed[1].address, heap + 60 - offset);
    EXPECT_EQ(listed[1].refcount, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(listed[1].data), listed[1].data_len),
              "\x01\x01\x01" + std::string(29, 'r'));
}

// Which mappings are read: private writable memory, not stacks, kernel pages, shared or read-only
// mappings; a mapping listed but gone is skipped and counted; with 4-byte pointers nothing outside
// the target's 4 GB is read.
TEST_P(CensusScan, MappingsReadAreThePrivateWritableOnes)
{
    const std::uint64_t base = GetParam().base;
    struct {
        const char *perms, *path;
        bool counted;
    } cases[] = {
        {"rw-p", "", true},
        {"rw-p", "[heap]", true},
        {"rw-p", "/usr/lib/libfoo.so", true},  // data
        {"rw-p", "/dev/zero (deleted)", true},
        {"rw-p", "[stack]", false},
        {"rw-p", "[vvar]", false},
        {"r-xp", "[vdso]", false},
        {"r--p", "/usr/lib/libfoo.so", false},
        {"rw-s", "/dev/shm/x", false},
        {"rw-p", "/dev/fb0", false},
        {"---p", "", false},
    };
    std::size_t i = 0;
    for (const auto &m : cases) {
        const std::uint64_t at = base + 0x2000 * i++;  // apart, so that nothing joins
        image.map(at, 0x1000, m.perms, m.path);
        if (m.counted)
            block(at + 16, 0x00100001, 20);
        else
            image.head(at + 16, 0x00100001, 1, 32);
        EXPECT_EQ(ymalloc_stat::census_reads(image.maps.back()), m.counted) << m.perms << " " << m.path;
    }
    image.map(base + 0x2000 * i, 0x1000, "rw-p", "", true);
    const Census c = scan({});
    ASSERT_EQ(c.status, Status::ok) << c.error;
    EXPECT_EQ(c.mappings, 5u);
    EXPECT_EQ(c.vanished, 1u);
    EXPECT_EQ(c.bytes, 4u * 0x1000);
    EXPECT_EQ(c.too_large, 0u);
    expect_module(c.modules.at(0));

    // mappings above the bound are not read, and counted
    CensusRequest bounded;
    bounded.max_mapping = 0xfff;
    const Census none = scan(bounded);
    EXPECT_EQ(none.mappings, 0u);
    EXPECT_EQ(none.too_large, 5u);
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_EQ(none.modules.at(0).blocks_found, 0u);

    if (GetParam().layout.pointer_size == 4) {
        // beyond the guest's 4 GB: not the target's memory
        image.map(GetParam().layout.address_offset + 0x100000000ull, 0x1000);
        image.head(GetParam().layout.address_offset + 0x100000000ull, 0x00100001, 1, 32);
        const Census far = scan({});
        EXPECT_EQ(far.mappings, 5u);
        expect_module(far.modules.at(0));
    }
}

// Adjacent mappings are one range: a block that runs from one into the next is found.
TEST_P(CensusScan, ABlockAcrossAdjacentMappingsIsFound)
{
    const std::uint64_t base = GetParam().base;
    image.map(base, 0x1000);
    image.map(base + 0x1000, 0x1000, "rw-p", "[heap]");
    block(base + 0x1000 - 32, 0x00100001, 200);
    const Census c = scan({});
    EXPECT_EQ(c.mappings, 2u);
    expect_module(c.modules.at(0));
}

// A read that stops short goes on past the page it stopped at. [heap], then a private file mapping
// whose second page lies past the file's end, then a large block's own mapping, all adjacent (one
// range): whatever the file mapping does, every block is found, and only a mapping that really went
// is counted as cut short.
TEST_P(CensusScan, AReadThatStopsShortGoesOnPastIt)
{
    const std::uint64_t base = GetParam().base, file = base + 0x3000, large = base + 0x5000;
    enum Neighbour { past_file_end, unmapped, mapped_again, past_file_end_unchecked };
    const struct {
        const char *name;
        Neighbour neighbour;
        std::size_t cut_short;
    } cases[] = {
        {"a page that faults on every read", past_file_end, 0},
        {"unmapped during the scan", unmapped, 1},
        {"unmapped and mapped again before the mappings are read again", mapped_again, 0},
        {"a page that faults, the mappings not to be read again", past_file_end_unchecked, 1},
    };
    for (const auto &k : cases) {
        for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{0x1000}, std::size_t{100}}) {
            SCOPED_TRACE(std::string(k.name) + ", chunk " + std::to_string(chunk));
            image = Image(GetParam().layout);
            placed.clear();
            image.map(base, 0x3000, "rw-p", "[heap]");
            image.map(file, 0x2000, "rw-p", "/tmp/short-file");
            image.map(large, 0x20000);
            for (std::uint64_t at = base + 0x10; at + 0x60 <= file; at += 0x60)
                block(at, 0x00100001, 0x40);
            block(file - 0x30, 0x00100002, 0x30 - YMALLOC_HEAD_SIZE);  // ends where the heap does
            block(large + 0x10, 0x00300007, 0x1fff0 - YMALLOC_HEAD_SIZE - 0x10);
            if (k.neighbour == unmapped)
                image.unmap(file);
            else if (k.neighbour == mapped_again)
                image.faults_once = {file, file + 0x1000};
            else
                image.faulting = {file + 0x1000};
            CensusRequest r;
            r.chunk = chunk;
            if (k.neighbour != past_file_end_unchecked)
                r.remap = [this](std::vector<Mapping> &now) { return image.remap(now); };
            const Census c = scan(r);
            ASSERT_EQ(c.status, Status::ok) << c.error;
            EXPECT_EQ(c.mappings, 3u);
            EXPECT_EQ(c.vanished, k.cut_short);
            for (const ModuleCensus &m : c.modules)
                expect_module(m);
            // the mappings are read again once per fault, not once per chunk
            EXPECT_LE(image.remaps, 2);
        }
    }
}

// Pages known to read as zeros are never read; a block may still run across them (a large block
// whose middle was never written), and its head is bounded by the mapping, not by the hole.
TEST_P(CensusScan, HolesAreNotReadAndBlocksRunAcrossThem)
{
    const std::uint64_t base = GetParam().base;
    image.map(base, 0x10000);
    block(base + 0x100, 0x00100001, 0x5000);  // over the first hole
    image.head(base + 0x8010, 0x00100001, 1, 64);  // inside the second hole: not read, not found
    block(base + 0xa000, 0x00100002, 40);
    CensusRequest r;
    r.holes = {{base + 0x2000, base + 0x4000}, {base + 0x8000, base + 0x9000}};
    r.chunk = 0x1000;
    const Census c = scan(r);
    ASSERT_EQ(c.status, Status::ok) << c.error;
    expect_module(c.modules.at(0));
    expect_module(c.modules.at(1));
    EXPECT_LE(c.bytes, 0x10000u - 0x1000u - (0x5110u - 0x1000u) + 16 * 8);  // the big block, the second hole
}

TEST_P(CensusScan, AGoneOrRefusingTargetGivesNoRows)
{
    image.map(GetParam().base, 0x1000);
    block(GetParam().base, 0x00100001, 20);
    for (const int e : {ESRCH, EPERM}) {
        image.fail_with = e;
        CensusRequest r;
        r.follow = true;
        const Census c = scan(r);
        EXPECT_EQ(c.status, e == ESRCH ? Status::gone : Status::refused);
        EXPECT_FALSE(c.error.empty());
        EXPECT_TRUE(c.modules.empty());
        EXPECT_FALSE(c.has_track);
    }
}

// Rounds: a block at the same address with the same id and total in every round survives; one
// that went, or whose size changed, or that the watch saw broken in between, does not, and does
// not come back as a survivor; a block replaced by an identical one unseen survives, as documented.
TEST_P(CensusScan, SurvivorsAreTheBlocksSeenInEveryRound)
{
    const std::uint64_t heap = GetParam().base;
    image.map(heap, 0x1000);
    const std::uint32_t id = 0x00100001;
    image.head(heap, id, 1, 12 + 100);         // long-lived
    image.head(heap + 0x200, id, 1, 12 + 50);  // long-lived, replaced by an identical block
    image.head(heap + 0x400, id, 1, 12 + 30);  // goes in round 2, comes back in round 3
    image.head(heap + 0x600, id, 1, 12 + 20);  // resized in round 2
    image.head(heap + 0xa00, id, 1, 12 + 60);  // seen broken by the watch after round 2
    image.head(heap + 0xc00, 0x00100002, 1, 12 + 40);  // another module's: not followed
    CensusRequest r;
    r.modules = {id};
    r.follow = true;
    r.list = 10;
    ymalloc_stat::CensusRounds rounds;
    const auto round = [&](double now, std::uint64_t start = 1000) {
        r.now = now;
        r.before = rounds.find(7, start);
        Census c = scan(r);
        EXPECT_TRUE(c.has_track);
        rounds.keep(7, start, c.track);
        rounds.end_round();
        return c;
    };

    Census c1 = round(100.0);
    EXPECT_FALSE(c1.modules[0].has_survivors);
    EXPECT_EQ(c1.track.count, 5u);

    image.head(heap + 0x200, id, 2, 12 + 50, 'z');  // new contents, new count: same head words
    image.head(heap + 0x400, id, 0, 12 + 30);
    image.head(heap + 0x600, id, 1, 12 + 24);
    image.head(heap + 0x800, id, 1, 12 + 10);  // new in round 2
    Census c2 = round(101.5);
    ASSERT_TRUE(c2.modules[0].has_survivors);
    EXPECT_EQ(c2.modules[0].surviving_blocks, 3u);
    EXPECT_EQ(c2.modules[0].surviving_bytes, 112u + 62u + 72u);
    // the watch: the block at 0xa00 was seen released, and taken again at the same address
    ymalloc_stat::Track &kept = rounds.tracks().begin()->second;
    ymalloc_stat::TrackReader reader(kept);
    for (ymalloc_stat::TrackEntry e; reader.next(e);)
        if (e.head == heap + 0xa00)
            kept.set_broken(e.index);

    image.head(heap + 0x400, id, 1, 12 + 30);
    Census c3 = round(103.0);
    EXPECT_EQ(c3.modules[0].surviving_blocks, 2u);
    EXPECT_EQ(c3.modules[0].surviving_bytes, 112u + 62u);
    // listed the longest seen first, then by address; their data read after the scan, where a
    // block released since is no longer listed
    const struct {
        std::uint64_t at;
        double seen_for;
    } want[] = {{0x000, 3.0}, {0x200, 3.0}, {0x600, 1.5}, {0x800, 1.5}, {0x400, 0.0}, {0xa00, 0.0}};
    ASSERT_EQ(c3.modules[0].listed.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(c3.modules[0].listed[i].head, heap + want[i].at) << i;
        EXPECT_DOUBLE_EQ(c3.modules[0].listed[i].seen_for, want[i].seen_for) << i;
        EXPECT_EQ(c3.modules[0].listed[i].data_len, 0u);
    }
    image.head(heap + 0x600, id, 0, 12 + 24);
    ymalloc_stat::read_listed(image, GetParam().layout, c3);
    ASSERT_EQ(c3.modules[0].listed.size(), std::size(want) - 1);
    EXPECT_EQ(c3.modules[0].listed[1].refcount, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c3.modules[0].listed[1].data), c3.modules[0].listed[1].data_len),
              std::string(32, 'z'));
    EXPECT_EQ(c3.modules[0].listed[2].head, heap + 0x800);

    // a later process at the same pid starts afresh
    Census later = round(104.0, 2000);
    EXPECT_FALSE(later.modules[0].has_survivors);
    // and so does a process not read in a round
    Census again = round(105.0);
    EXPECT_FALSE(again.modules[0].has_survivors);

    // without a list, a round keeps only what may still survive: the blocks of the first round
    ymalloc_stat::CensusRounds unlisted;
    r.list = 0;
    for (const double now : {200.0, 201.0, 202.0}) {
        if (now == 201.0)
            image.head(heap + 0xe00, id, 1, 12 + 8);  // new in the second round
        r.now = now;
        r.before = unlisted.find(7, 1000);
        const Census c = scan(r);
        EXPECT_EQ(c.modules[0].blocks_found, now == 200.0 ? 5u : 6u) << now;
        EXPECT_EQ(c.track.count, 5u) << now;
        EXPECT_TRUE(c.modules[0].listed.empty());
        unlisted.keep(7, 1000, c.track);
        unlisted.end_round();
    }
}

// The watch between rounds: a pass marks exactly the blocks whose head no longer holds its words
// (released, another id or total, its memory unmapped), a count that changed is no change, and a
// block marked once is not read again; a gone target ends the watch.
TEST_P(CensusScan, TheWatchMarksBlocksReleasedOrChanged)
{
    const std::uint64_t base = GetParam().base;
    image.map(base, 0x3000);
    image.map(base + 0x10000, 0x1000);  // far away: a read of its own
    const std::uint64_t at[] = {base, base + 0x80, base + 0x100, base + 0x180, base + 0x2000, base + 0x10000,
                                base + 0x10100};
    for (const std::uint64_t a : at)
        block(a, 0x00100001, 40);
    CensusRequest r;
    r.follow = true;
    r.modules = {0x00100001};
    Census c = scan(r);
    ASSERT_EQ(c.track.count, std::size(at));
    ymalloc_stat::Watcher watcher(image, c.track);
    std::vector<std::uint64_t> newly;
    ASSERT_EQ(watcher.pass(newly), 0);
    EXPECT_TRUE(newly.empty());

    image.head(at[1], 0x00100001, 0, 52);       // released
    image.head(at[2], 0x00100001, 3, 52);       // locked twice more: the same block
    image.head(at[3], 0x00100002, 1, 52);       // another module's block now
    image.head(at[4], 0x00100001, 1, 60);       // a larger one
    image.fill(at[5], YMALLOC_HEAD_SIZE, 0xa5);  // the allocator's words over the head
    image.unmap(base + 0x10000);                // and the mapping gone
    const int reads = image.reads;
    ASSERT_EQ(watcher.pass(newly), 0);
    EXPECT_EQ(newly, (std::vector<std::uint64_t>{1, 3, 4, 5, 6}));
    EXPECT_LE(image.reads - reads, 6) << "heads close together are read together";
    for (std::uint64_t i = 0; i < std::size(at); ++i)
        EXPECT_EQ(c.track.is_broken(i), i == 1 || (i >= 3 && i <= 6)) << i;
    newly.clear();
    image.head(at[1], 0x00100001, 1, 52);  // taken again: still not the block of the last round
    ASSERT_EQ(watcher.pass(newly), 0);
    EXPECT_TRUE(newly.empty());
    image.fail_with = ESRCH;
    EXPECT_EQ(watcher.pass(newly), ESRCH);
}

// A track is bytes from a worker: one cut anywhere, or with a count above what it holds, is read
// as far as it decodes and never past its end.
TEST(CensusTrack, ADamagedTrackIsReadOnlyAsFarAsItDecodes)
{
    Image image(Layout{8, false, 0});
    image.map(0x10000, 0x1000);
    for (std::uint64_t at = 0x10000; at < 0x10f00; at += 0x100)
        image.head(at, at % 0x200 == 0 ? 0x00100001 : 0x00100002, 1, 40);
    CensusRequest r;
    r.ids = {0x00100001, 0x00100002};
    r.follow = true;
    const Census c = ymalloc_stat::scan_blocks(image, image.maps, Layout{8, false, 0}, r);
    ASSERT_EQ(c.track.count, 15u);
    for (std::size_t cut = 0; cut <= c.track.entries.size(); ++cut) {
        ymalloc_stat::Track t = c.track;
        t.entries.resize(cut);
        t.count += 3;
        std::uint64_t n = 0, last = 0;
        ymalloc_stat::TrackReader reader(t);
        for (ymalloc_stat::TrackEntry e; reader.next(e); ++n) {
            EXPECT_GT(e.head, last);
            EXPECT_TRUE(e.id == 0x00100001 || e.id == 0x00100002);
            last = e.head;
        }
        EXPECT_LE(n, 15u);
        if (cut == c.track.entries.size())
            EXPECT_EQ(n, 15u);
    }
}

// The command's memory does not follow the target's size: a census of many blocks without rounds
// keeps no block, and the chunk bounds each read.
TEST(Census, ManyBlocksKeepNothingButTheirFigures)
{
    const Layout layout{8, false, 0};
    Image image(layout);
    const std::size_t size = 8u << 20;
    image.map(0x7f0000000000, size);
    std::uint64_t n = 0;
    for (std::uint64_t at = 0x7f0000000000; at + 96 <= 0x7f0000000000 + size; at += 96, ++n)
        image.head(at, 0x00100001, 1, 76);
    CensusRequest r;
    r.ids = {0x00100001};
    const Census c = ymalloc_stat::scan_blocks(image, image.maps, layout, r);
    ASSERT_EQ(c.status, Status::ok);
    EXPECT_EQ(c.modules.at(0).blocks_found, n);
    EXPECT_EQ(c.modules.at(0).bytes_found, n * 76);
    EXPECT_FALSE(c.has_track);
    EXPECT_EQ(c.modules.at(0).sizes.size(), 1u);

    // over rounds, what is kept of a block takes 3 bytes here, and every block survives
    r.follow = true;
    r.now = 10;
    const Census first = ymalloc_stat::scan_blocks(image, image.maps, layout, r);
    EXPECT_EQ(first.track.count, n);
    EXPECT_LE(first.track.entries.size(), 3 * n + 8);
    r.now = 11;
    r.before = &first.track;
    const Census second = ymalloc_stat::scan_blocks(image, image.maps, layout, r);
    EXPECT_EQ(second.modules.at(0).surviving_blocks, n);
    EXPECT_EQ(second.track.entries.size(), first.track.entries.size());
}

}  // namespace

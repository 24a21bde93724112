// The reader of ymalloc-stat against memory images of both record layouts, healthy and damaged;
// the maps parser; loaded objects (ELF headers, dynamic sections, symbol lookup, link maps) in
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "elf_image.h"
#include "stat_process.h"
#include "stat_reader.h"

namespace {

using ymalloc_stat::Layout;
using ymalloc_stat::Limits;
using ymalloc_stat::Module;
using ymalloc_stat::Region;
using ymalloc_stat::Snapshot;
using ymalloc_stat::Status;

// A target's memory: one arena at a fixed base, handed out bump-wise.
class Image : public ymalloc_stat::Memory {
public:
    // Both bases the tests use are multiples of 64 KiB, so an offset aligned in the arena is an
    // aligned address too.
    Image(const Layout &layout, std::uint64_t base) : layout_(layout), base_(base) {}

    // A read succeeds whole or not at all: no case copies part of the range. The checks run in a
    // fixed order, the forced error first, then the arena's bounds, then the faulting range, and a
    // hook sees only reads that passed all three.
    int read(std::uint64_t addr, void *buf, std::size_t len) override
    {
        // Failed reads count as well, so a test that bounds the number of reads also bounds
        // fruitless retries.
        ++reads;
        if (fail_with != 0)
            return fail_with;
        // The bounds are compared by subtraction because addr + len could wrap for a wild address.
        // With base 0x10000 and 0x100 bytes held, 16 bytes at 0x100f8 start at offset 0xf8, where
        // only 8 are left, so the answer is EFAULT.
        if (addr < base_ || addr - base_ > bytes_.size() || len > bytes_.size() - (addr - base_))
            return EFAULT;
        // A range that ends exactly at faults_from is still readable; one byte more makes the
        // whole read fail.
        if (faults_from != 0 && addr + len > faults_from)
            return EFAULT;
        std::memcpy(buf, &bytes_[addr - base_], len);
        // The hook runs after the copy. What it changes in the image shows only from the next read
        // on, while what it writes to buf is what this caller gets.
        if (on_read != nullptr)
            on_read(*this, addr, static_cast<unsigned char *>(buf), len);
        return 0;
    }

    // Growing may move bytes_, but callers hold addresses, which are offsets from base_, so
    // earlier ones stay valid. New bytes are zero, and the tests rely on that for null pointers,
    // empty buckets and string terminators.
    std::uint64_t allocate(std::size_t size, std::size_t align = 8)
    {
        // Padding is counted from the arena's start, not from address 0.
        while (bytes_.size() % align != 0)
            bytes_.push_back(0);
        const std::uint64_t at = base_ + bytes_.size();
        bytes_.resize(bytes_.size() + size, 0);
        return at;
    }
    // Writes the low size bytes of v, lowest first, and drops the rest; size may be at most 8. An
    // address outside what has been allocated makes at() throw instead of spoiling other memory.
    void put(std::uint64_t addr, std::uint64_t v, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            bytes_.at(addr - base_ + i) = static_cast<unsigned char>(v >> (8 * i));
    }
    // Pointers are stored as the target sees them: offset below the reader's addresses by
    // guest_offset (an emulator's guest base), null as null.
    void put_pointer(std::uint64_t addr, std::uint64_t v) { put(addr, v == 0 ? 0 : v - guest_offset, layout_.pointer_size); }
    // Strings are packed without alignment, so consecutive calls give adjacent strings; the string
    // table of LoadedObject depends on it. The terminator is the zero byte allocate() leaves.
    // Without one, the string runs on into whatever is allocated next.
    std::uint64_t string(const std::string &s, bool terminated = true)
    {
        const std::uint64_t at = allocate(s.size() + (terminated ? 1 : 0), 1);
        std::memcpy(&bytes_[at - base_], s.data(), s.size());
        return at;
    }
    // The region covers what has been allocated up to this call. A copy taken earlier does not
    // grow, which the refresh test uses to play a target with newer mappings.
    std::vector<Region> regions() const { return {{base_, base_ + bytes_.size()}}; }
    std::uint64_t end() const { return base_ + bytes_.size(); }

    // Only put_pointer() subtracts this; put() stores values as given, so a test that writes
    // pointers through put() must leave it 0.
    std::uint64_t guest_offset = 0;
    // An errno value that each read returns while it is set; 0 lets reads through.
    int fail_with = 0;
    int reads = 0;
    // A plain function pointer, so a hook cannot capture: it finds its state in watched or in
    // static variables.
    void (*on_read)(Image &, std::uint64_t, unsigned char *, std::size_t) = nullptr;
    std::uint64_t watched = 0;      // for on_read hooks
    std::uint64_t faults_from = 0;  // memory from here on is mapped but cannot be read (0: none)

    // Adds to the 64-bit counter at addr, as the target's own update would.
    void bump(std::uint64_t addr, std::uint64_t by)
    {
        // The bytes are taken straight from the arena. Going through read() would call the hook
        // again, and a hook that bumps would recurse without end.
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t{bytes_.at(addr - base_ + i)} << (8 * i);
        put(addr, v + by, 8);
    }

private:
    Layout layout_;
    std::uint64_t base_;
    std::vector<unsigned char> bytes_;
};

// The order is that of the counters in a record: Target::add() writes them one after another, 8
// bytes each.
struct Counters {
    std::uint64_t alloc, free, fail, cur, req;
};

// A target process: its table, its component table (rows named "comp<N>", row 2 "anonymous",
// row 123 "invalid") and records pushed at the head of their buckets, as the library does.
class Target {
public:
    // The 4-byte arena sits low enough for its addresses to fit in 32 bits; the 8-byte one sits
    // above 4 GiB, so a pointer cut to 32 bits would miss it.
    explicit Target(unsigned pointer_size, std::uint64_t guest_offset = 0)
        : layout{pointer_size, false}, image(layout, pointer_size == 4 ? 0x10000 : 0x7f1234560000)
    {
        // This must come before the first set_name(), since put_pointer() subtracts the offset at
        // the time of the write.
        image.guest_offset = guest_offset;
        // The zeroed slots are null heads, so the table starts with empty buckets.
        table = image.allocate(ymalloc_stat::kBuckets * pointer_size);
        // A row is three pointers wide, and only the first, the name, is filled in; the other two
        // stay null.
        components = image.allocate(ymalloc_stat::kComponentRows * 3 * pointer_size);
        for (std::size_t row = 0; row < ymalloc_stat::kComponentRows; ++row) {
            const std::string name = row == 2 ? "anonymous" : row == 123 ? "invalid" : "comp" + std::to_string(row);
            set_name(row, image.string(name));
        }
    }

    // Takes the address as the reader sees it, or 0 for a row without a name. With 8-byte pointers
    // row 3 starts 3 * 3 * 8 = 72 bytes into the component table.
    void set_name(std::size_t row, std::uint64_t addr) { image.put_pointer(components + row * 3 * layout.pointer_size, addr); }

    std::uint64_t bucket_slot(std::uint32_t bucket) const { return table + bucket * layout.pointer_size; }

    // Goes through Image::read(), so it counts as a read, runs a hook and obeys fail_with. Under a
    // forced error the buffer stays zero and the bucket looks empty, so records are to be added
    // before such a failure is set.
    std::uint64_t head(std::uint32_t bucket)
    {
        std::uint64_t v = 0;
        unsigned char b[8] = {};
        image.read(bucket_slot(bucket), b, layout.pointer_size);
        for (unsigned i = 0; i < layout.pointer_size; ++i)
            v |= std::uint64_t{b[i]} << (8 * i);
        // Null is kept apart from the shift; otherwise an empty bucket would come back as the
        // guest base.
        return v == 0 ? 0 : v + image.guest_offset;
    }

    // A record for id, linked at the head of bucket (its own unless given).
    std::uint64_t add(std::uint32_t id, const Counters &c, int bucket = -1)
    {
        const std::uint32_t b = bucket < 0 ? ymalloc_stat::bucket_of(id) : static_cast<std::uint32_t>(bucket);
        const std::uint64_t rec = image.allocate(layout.record_size());
        // The old head becomes this record's next pointer before the slot is overwritten below;
        // the other way round the rest of the chain would be lost, or the record would point to
        // itself.
        image.put_pointer(rec, head(b));
        // The id takes 4 bytes right after the next pointer. With 8-byte pointers it fills bytes 8
        // to 11, and bytes 12 to 15 are padding before the counters at 16.
        image.put(rec + layout.pointer_size, id, 4);
        const std::uint64_t fields[] = {c.alloc, c.free, c.fail, c.cur, c.req};
        for (int f = 0; f < 5; ++f)
            image.put(rec + layout.counters_offset() + 8 * f, fields[f], 8);
        image.put_pointer(bucket_slot(b), rec);
        return rec;
    }

    // Regions are taken at the time of the call, so everything allocated so far is readable to the
    // walk.
    Snapshot read(const Limits &limits = Limits{})
    {
        Layout l = layout;
        // The offset is set in a copy. The member layout keeps offset 0, which lets a test pass it
        // on to read the same image without the guest base.
        l.address_offset = image.guest_offset;
        return ymalloc_stat::read_modules(image, l, image.regions(), table, components, limits);
    }

    // This has to stay declared before image, whose constructor receives it: members are
    // initialised in the order of declaration.
    Layout layout;
    Image image;
    std::uint64_t table, components;
};

class Reader : public testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Layouts, Reader, testing::Values(4u, 8u),
                         [](const testing::TestParamInfo<unsigned> &i) {
                             return i.param == 4 ? std::string("Arm32") : std::string("X86_64");
                         });

TEST_P(Reader, RecordSizesFollowTheLayout)
{
    const Layout l{GetParam(), false};
    // A 4-byte next pointer, a 4-byte id and five 8-byte counters make 48. With 8-byte pointers it
    // is 8 + 4 + 4 of padding + 40 = 56.
    EXPECT_EQ(l.record_size(), GetParam() == 4 ? 48u : 56u);
    EXPECT_EQ(l.counters_offset(), GetParam() == 4 ? 8u : 16u);
}

TEST_P(Reader, HealthyTableGivesEveryModuleInAscendingOrderWithExactCounters)
{
    // The ids are added out of order on purpose, so an ascending result cannot come from the order
    // of insertion.
    Target t(GetParam());
    // 0x00300001 and 0x00400001 share a bucket (only the low 10 bits count), so do 0x00100400 and
    // 0x00200400, making chains of two; high counters check the upper halves.
    struct Case {
        std::uint32_t id;
        Counters c;
        // For the plain ids the component row is the id shifted right by 20 bits: 0x00300001 gives
        // row 3, "comp3". 0x7ff00001 would give 0x7ff, past the last row, and is expected under
        // row 123, "invalid", with an empty name. An id with the top bit set is expected as
        // anonymous.
        const char *component, *name;
    } cases[] = {
        {0x00400001, {5, 4, 0, 20, 8}, "comp4", "comp4"},
        {0x00300001, {0x100000003ull, 0x100000001ull, 7, 0xfffffffffffull, 0xffffffff0ull}, "comp3", "comp3"},
        {0x8000002a, {2, 1, 0, 14, 2}, "anonymous", "annonymous"},
        {0x7ff00001, {1, 0, 0, 32, 20}, "invalid", ""},
        {0x00200400, {9, 9, 1, 0, 0}, "anonymous", "anonymous"},  // component 2 is the anonymous row
        {0x00100400, {3, 0, 0, 36, 0}, "comp1", "comp1"},
    };
    for (const Case &c : cases)
        t.add(c.id, c.c);
    const Snapshot s = t.read();
    ASSERT_EQ(s.status, Status::ok) << s.error;
    // The order is that of unsigned ids: 0x8000002a comes last, while a signed comparison would
    // put it first.
    const std::uint32_t order[] = {0x00100400, 0x00200400, 0x00300001, 0x00400001, 0x7ff00001, 0x8000002a};
    ASSERT_EQ(s.modules.size(), std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) {
        const Module &m = s.modules[i];
        EXPECT_EQ(m.id, order[i]);
        const Case &c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case &x) { return x.id == m.id; });
        EXPECT_EQ(m.alloc_cnt, c.c.alloc);
        EXPECT_EQ(m.free_cnt, c.c.free);
        EXPECT_EQ(m.fail_cnt, c.c.fail);
        EXPECT_EQ(m.cur_size, c.c.cur);
        EXPECT_EQ(m.cur_req_size, c.c.req);
        EXPECT_EQ(m.component, c.component);
        EXPECT_EQ(m.name, c.name);
    }
}

// A target under a user-mode emulator holds guest addresses; the reader adds the guest base.
TEST_P(Reader, GuestPointersAreReadThroughTheGuestBase)
{
    // A guest address is the reader's address less 0x4000: the 4-byte arena's base 0x10000 is
    // 0xc000 to the target. An offset equal to the base would turn the arena's first address into
    // null.
    Target t(GetParam(), 0x4000);  // below the arena's base, so guest pointers stay nonzero
    t.set_name(3, t.image.string("ipc"));
    t.add(0x00300001, {3, 1, 0, 30, 6});
    t.add(0x00400001, {1, 0, 0, 13, 1});
    Snapshot s = t.read();
    ASSERT_EQ(s.status, Status::ok) << s.error;
    ASSERT_EQ(s.modules.size(), 2u);
    EXPECT_EQ(s.modules[0].component, "ipc");
    EXPECT_EQ(s.modules[1].alloc_cnt, 1u);

    // read without the guest base, the same pointers lead outside the target's memory
    s = ymalloc_stat::read_modules(t.image, t.layout, t.image.regions(), t.table, t.components);
    // With an offset of 0 the guest pointers are taken as they stand, 0x4000 too low. For records
    // in the first 0x4000 bytes of the arena that is below its base, where the image answers
    // EFAULT.
    EXPECT_EQ(s.status, Status::damaged);
}

TEST_P(Reader, EmptyTableIsNoModules)
{
    Target t(GetParam());
    const Snapshot s = t.read();
    EXPECT_EQ(s.status, Status::ok);
    EXPECT_TRUE(s.modules.empty());
}

// Each kind of damage, applied to a healthy table of three modules.
struct Damage {
    // Becomes part of the test's name, so it is made of letters and underscores only.
    const char *name;
    // The function gets the two records of one chain in chain order, first being the bucket's
    // head, and changes the image in place.
    void (*apply)(Target &t, std::uint64_t first, std::uint64_t second);
    // A piece of the expected message, so that a case passes only when the reader names the right
    // kind of damage.
    const char *error;
};

// Each case must break one rule and leave the others intact, or another check could answer first.
// Buckets 7, 9 and 3 are empty in the healthy table, so heads planted there disturb no chain.
// 0x00500002 belongs in bucket 2 and is put in 3. 0xdead0000 fits in 32 bits, so both layouts can
// store it, and row 3 is the one the module 0x00300001 needs.
const Damage kDamages[] = {
    {"self_cycle", [](Target &t, std::uint64_t first, std::uint64_t) { t.image.put_pointer(first, first); },
     "reached twice"},
    {"two_record_cycle",
     [](Target &t, std::uint64_t first, std::uint64_t second) {
         t.image.put_pointer(second, first);  // first -> second -> first
     },
     "reached twice"},
    {"wild_head", [](Target &t, std::uint64_t, std::uint64_t) { t.image.put_pointer(t.bucket_slot(7), 0x40); },
     "not in readable memory"},
    {"wild_next",
     [](Target &t, std::uint64_t first, std::uint64_t) { t.image.put_pointer(first, t.image.end() + 0x1000); },
     "not in readable memory"},
    {"unaligned_head",
     [](Target &t, std::uint64_t first, std::uint64_t) { t.image.put_pointer(t.bucket_slot(9), first + 4); },
     "not aligned"},
    {"record_past_the_end",
     [](Target &t, std::uint64_t first, std::uint64_t) {
         // Rounding down to a multiple of 8 keeps the pointer aligned, so the alignment check does
         // not answer first. At most 16 + 7 = 23 bytes are left there, fewer than the 48 or 56 of
         // a record.
         t.image.put_pointer(first, (t.image.end() - 16) & ~std::uint64_t{7});
     },
     "not in readable memory"},
    {"record_in_wrong_bucket",
     [](Target &t, std::uint64_t, std::uint64_t) { t.add(0x00500002, {1, 0, 0, 13, 1}, 3); }, "is in bucket 3"},
    {"one_id_twice", [](Target &t, std::uint64_t, std::uint64_t) { t.add(0x00300001, {1, 0, 0, 13, 1}); },
     "has two records"},
    {"shared_chains",
     [](Target &t, std::uint64_t first, std::uint64_t) {
         // another bucket's head reaches into an existing chain
         t.image.put_pointer(t.bucket_slot(ymalloc_stat::bucket_of(0x00600003)), first);
     },
     "reached twice"},
    {"wild_component_name",
     [](Target &t, std::uint64_t, std::uint64_t) { t.set_name(3, 0xdead0000); }, "name of component row 3"},
};

class ReaderDamage : public testing::TestWithParam<std::tuple<unsigned, Damage>> {};

// Every kind of damage runs in both layouts, as the layout decides where the pointers lie that a
// case overwrites.
INSTANTIATE_TEST_SUITE_P(Kinds, ReaderDamage, testing::Combine(testing::Values(4u, 8u), testing::ValuesIn(kDamages)),
                         [](const testing::TestParamInfo<std::tuple<unsigned, Damage>> &i) {
                             return std::string(std::get<0>(i.param) == 4 ? "Arm32_" : "X86_64_") +
                                    std::get<1>(i.param).name;
                         });

TEST_P(ReaderDamage, IsReportedWithoutRows)
{
    Target t(std::get<0>(GetParam()));
    t.add(0x00300001, {1, 0, 0, 13, 1});
    const std::uint64_t second = t.add(0x00400001, {1, 0, 0, 13, 1});  // same bucket: second -> first
    // Records are pushed at the head, so the one added last, named second above, is the first in
    // the chain. The assertion pins that down, because the damage functions count in chain order.
    const std::uint64_t first = t.head(ymalloc_stat::bucket_of(0x00300001));
    ASSERT_EQ(first, second);
    t.add(0x00800005, {2, 1, 0, 20, 8});
    // The third argument is the next pointer of first, read back from the image: the record of
    // 0x00300001. No guest offset is in play here, so the stored value is already an address the
    // reader can use.
    std::get<1>(GetParam()).apply(t, first, [&] {
        unsigned char b[8] = {};
        t.image.read(first, b, t.layout.pointer_size);
        std::uint64_t v = 0;
        for (unsigned i = 0; i < t.layout.pointer_size; ++i)
            v |= std::uint64_t{b[i]} << (8 * i);
        return v;
    }());
    const Snapshot s = t.read();
    EXPECT_EQ(s.status, Status::damaged);
    EXPECT_NE(s.error.find(std::get<1>(GetParam()).error), std::string::npos) << s.error;
    // Damage found late must not leave behind the modules read before it: a damaged snapshot holds
    // no rows at all.
    EXPECT_TRUE(s.modules.empty());
}

TEST_P(Reader, UnreadableTablesAreDamage)
{
    Target t(GetParam());
    // Only the table's address is wrong; the component table passed along is the healthy one.
    Snapshot s = ymalloc_stat::read_modules(t.image, t.layout, t.image.regions(), t.image.end() + 64, t.components);
    EXPECT_EQ(s.status, Status::damaged);
    EXPECT_NE(s.error.find("table"), std::string::npos) << s.error;
    // Two bytes off, the component table still lies in readable memory, since the names follow it,
    // but it is no longer aligned for pointers of either size.
    s = ymalloc_stat::read_modules(t.image, t.layout, t.image.regions(), t.table, t.components + 2);
    EXPECT_EQ(s.status, Status::damaged);
    EXPECT_NE(s.error.find("component table"), std::string::npos) << s.error;
}

TEST_P(Reader, NamesAreBoundedAndKeptAsRawBytes)
{
    Target t(GetParam());
    // A quote, a backslash, a newline, a control byte and bytes that are not UTF-8. The reader has
    // to hand them on unchanged; escaping is no part of reading.
    const std::string hostile = "a\"b\\c\nd\x01\xff\xc3";
    t.set_name(3, t.image.string(hostile));
    t.set_name(4, t.image.string(std::string(200, 'x'), false));  // unterminated, long
    t.set_name(5, 0);                                              // no name at all
    t.add(0x00300001, {1, 0, 0, 13, 1});
    t.add(0x00400001, {1, 0, 0, 13, 1});
    t.add(0x00500001, {1, 0, 0, 13, 1});
    t.set_name(6, t.image.string("tail", false));  // unterminated at the very end of readable memory
    t.add(0x00600001, {1, 0, 0, 13, 1});
    const Snapshot s = t.read();
    ASSERT_EQ(s.status, Status::ok) << s.error;
    ASSERT_EQ(s.modules.size(), 4u);
    EXPECT_EQ(s.modules[0].name, hostile);
    // A name is cut after 63 bytes, and reaching that limit without a terminator is not damage.
    EXPECT_EQ(s.modules[1].name, std::string(63, 'x'));
    // A null name pointer gives empty strings with status ok, unlike a pointer that leads outside
    // memory.
    EXPECT_EQ(s.modules[2].name, "");
    EXPECT_EQ(s.modules[2].component, "");
    // The bytes after "tail" come from the next allocation, not from the string, so only the
    // length limit is checked.
    EXPECT_LE(s.modules[3].name.size(), 63u);
}

// A table larger than the reading may hold is too_many, not damage, and one cap above it reads it
// whole; a long chain that comes back on itself stays damage, under any cap.
TEST_P(Reader, LongChainsAreWalkedAndTheRecordCapHolds)
{
    Target t(GetParam());
    // Long enough that a walk with a small fixed step limit, or one that recursed for each record,
    // would show.
    constexpr std::uint32_t kChain = 20000;
    std::uint64_t last = 0;
    for (std::uint32_t i = 0; i < kChain; ++i) {
        // The shift binds tighter than the mask. The ids are 1024, 2048 and so on up to 20000 *
        // 1024 = 0x1388000: distinct, with the low 10 bits zero, and with the top bit clear.
        const std::uint64_t rec = t.add((i + 1) << 10 & 0x7fffffffu, {i, 0, 0, 0, 0});  // every id in bucket 0
        // Keeps the record added first. Later ones go in before it, so it stays the tail of the
        // chain, with a null next pointer until the end of this test.
        last = last == 0 ? rec : last;
    }
    Snapshot s = t.read();
    ASSERT_EQ(s.status, Status::ok) << s.error;
    EXPECT_EQ(s.modules.size(), kChain);
    // The smallest id belongs to the chain's tail, so finding it in front shows that the modules
    // were sorted and not left in walking order.
    EXPECT_EQ(s.modules.front().id, 1u << 10);

    // One record too few is the tight case, and a cap of 1 stops the walk almost at once.
    for (const std::size_t cap : {std::size_t{kChain - 1}, std::size_t{1}}) {
        Limits small;
        small.max_records = cap;
        s = t.read(small);
        EXPECT_EQ(s.status, Status::too_many) << cap;
        EXPECT_EQ(s.error, "more than " + std::to_string(cap) + " modules");
        EXPECT_TRUE(s.modules.empty());
    }
    Limits exact;
    // The cap is inclusive: exactly as many records as it allows are read without complaint.
    exact.max_records = kChain;
    EXPECT_EQ(t.read(exact).status, Status::ok);

    t.image.put_pointer(last, t.head(0));  // the chain's last record leads back to its first
    // With the cap at kChain the walk has used up its allowance just when it meets the first
    // record again, so the repeat has to be noticed before the cap is. At 2^20 the cap is far
    // away, and the repeat alone must end the walk.
    for (const std::size_t cap : {std::size_t{kChain}, std::size_t{1} << 20}) {
        Limits limits;
        limits.max_records = cap;
        s = t.read(limits);
        EXPECT_EQ(s.status, Status::damaged) << cap;
        EXPECT_NE(s.error.find("reached twice"), std::string::npos) << s.error;
        EXPECT_TRUE(s.modules.empty());
    }
}

// A busy module: between any two reads of the target one block is allocated and another released,
// so every counter keeps changing. No reading fails and no row is impossible.
TEST_P(Reader, BusyCountersNeverFailAReadNorGiveAnImpossibleRow)
{
    Target t(GetParam());
    constexpr std::uint64_t kLive = 3;
    // The hook is set only after this, as add() reads the bucket's head through the image and
    // would otherwise set it off.
    const std::uint64_t rec = t.add(0x00300001, {kLive, 0, 0, kLive * 20, kLive * 8});
    t.image.watched = rec + t.layout.counters_offset();
    // Both counters move within one call, so each state that can be copied has allocations minus
    // releases equal to kLive. Any other difference comes from mixing two copies.
    t.image.on_read = [](Image &img, std::uint64_t, unsigned char *, std::size_t) {
        img.bump(img.watched, 1);       // an allocation
        img.bump(img.watched + 8, 1);   // and a release
    };
    // The counters are not reset between rounds, so each reading starts from higher values than
    // the one before.
    for (int round = 0; round < 50; ++round) {
        const Snapshot s = t.read();
        ASSERT_EQ(s.status, Status::ok) << s.error;
        const ymalloc_stat::Module &m = s.modules.at(0);
        EXPECT_LE(m.free_cnt, m.alloc_cnt);
        // The allowance of one covers a row built from two neighbouring copies: allocations of 5
        // from the later and releases of 1 from the earlier give 4, against 3 live blocks.
        EXPECT_LE(m.alloc_cnt - m.free_cnt, kLive + 1) << "a row several operations apart";
    }
}

// A 32-bit target updates a 64-bit counter in two halves; a copy may hold halves from either side
// of a carry. Each case gives the successive values one counter shows to successive copies
// (torn ones included) and what the reader must take.
struct TornCase {
    // Also the test's name, once its spaces are replaced.
    const char *what;
    // When the list runs out its last value repeats, and an empty list stands for a counter that
    // does not come to rest.
    std::vector<std::uint64_t> shown;
    std::uint64_t taken;  // 0: the reading is damaged
};

class TornCounters : public testing::TestWithParam<TornCase> {};

TEST_P(TornCounters, OnlyAnUntornValueIsTaken)
{
    // The layout is fixed at 4-byte pointers, because the halves are a matter of 32-bit targets.
    Target t(4);
    const std::uint64_t rec = t.add(0x00300001, {0, 0, 0, 0, 0});
    t.image.watched = rec + t.layout.counters_offset();
    // The hook cannot capture, and statics are reachable without it. They outlive one parameter's
    // run, so both are set again below before the hook is installed.
    static const std::vector<std::uint64_t> *shown;
    static std::size_t next;
    shown = &GetParam().shown;
    next = 0;
    t.image.on_read = [](Image &img, std::uint64_t addr, unsigned char *buf, std::size_t len) {
        // Only copies that hold the whole counter use up a value; reads of the tables and names
        // pass without advancing the list.
        if (addr <= img.watched && img.watched + 8 <= addr + len) {
            // no values given: the high half changes on every copy
            const std::uint64_t v = shown->empty() ? std::uint64_t{++next} << 32 : (*shown)[std::min(next++, shown->size() - 1)];
            // The value goes into the reader's buffer, not into the image, so each copy shows
            // exactly what the case lists.
            for (int i = 0; i < 8; ++i)
                buf[img.watched - addr + i] = static_cast<unsigned char>(v >> (8 * i));
        }
    };
    const Snapshot s = t.read();
    if (GetParam().taken == 0) {
        EXPECT_EQ(s.status, Status::damaged);
        EXPECT_NE(s.error.find("change by more than 2^32 between reads"), std::string::npos) << s.error;
        // A damaged snapshot has no modules, so there is no counter left to compare.
        return;
    }
    ASSERT_EQ(s.status, Status::ok) << s.error;
    EXPECT_EQ(s.modules.at(0).alloc_cnt, GetParam().taken);
}

// The expected values fit a reader that takes a copy once its high half equals that of the copy
// before. In "second copy torn" the high halves run 1, 2, 2, so the third copy is taken; the torn
// 0x2ffffffff would have been too large by 0xfffffffc, nearly 2^32. In "changing low half" they
// run 1, 1, and the second copy is taken although its low half moved.
INSTANTIATE_TEST_SUITE_P(
    Arm32, TornCounters,
    testing::Values(TornCase{"steady", {0x1ffffffffull}, 0x1ffffffffull},
                    TornCase{"changing low half", {0x100000005ull, 0x100000009ull}, 0x100000009ull},
                    // old high half with the new low half: the second copy is whole
                    TornCase{"first copy torn", {0x100000002ull, 0x200000001ull}, 0x200000001ull},
                    // new high half with the old low half: a third copy settles it
                    TornCase{"second copy torn", {0x1fffffffeull, 0x2ffffffffull, 0x200000003ull}, 0x200000003ull},
                    TornCase{"never settles", {}, 0}),
    [](const testing::TestParamInfo<TornCase> &info) {
        std::string n = info.param.what;
        // Test names may hold only letters, digits and underscores, so a space would make the name
        // invalid.
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

// Records in memory mapped after the mappings were read: the walk reads them again and goes on.
TEST_P(Reader, PointersIntoNewMappingsRefreshTheRegions)
{
    Target t(GetParam());
    t.add(0x00300001, {2, 1, 0, 40, 16});
    const std::vector<Region> all = t.image.regions();
    // The old region ends right behind the component table. Both tables can be read from the
    // start, while the names and the record lie past its end.
    const std::vector<Region> before = {{all[0].start, t.table + ymalloc_stat::kBuckets * t.layout.pointer_size +
                                                           ymalloc_stat::kComponentRows * 3 * t.layout.pointer_size}};
    int calls = 0;
    // Stands for reading the mappings again: it replaces the regions and returns true to say that
    // this worked.
    const ymalloc_stat::Refresh sees_new = [&](std::vector<Region> &r) {
        ++calls;
        r = all;
        return true;
    };
    Snapshot s = ymalloc_stat::read_modules(t.image, t.layout, before, t.table, t.components, Limits{}, sees_new);
    ASSERT_EQ(s.status, Status::ok) << s.error;
    EXPECT_EQ(s.modules.at(0).alloc_cnt, 2u);
    // One refresh has to serve for the record and its names alike, as they lie in the same new
    // memory.
    EXPECT_EQ(calls, 1);

    // what stays outside every mapping is damage, after a bounded number of refreshes
    calls = 0;
    // It reports success but brings the same regions, so a reader that retried for as long as the
    // refresh succeeds would not end.
    const ymalloc_stat::Refresh sees_nothing_new = [&](std::vector<Region> &r) {
        ++calls;
        r = before;
        return true;
    };
    s = ymalloc_stat::read_modules(t.image, t.layout, before, t.table, t.components, Limits{}, sees_nothing_new);
    EXPECT_EQ(s.status, Status::damaged);
    EXPECT_NE(s.error.find("is not in readable memory"), std::string::npos) << s.error;
    EXPECT_EQ(calls, Limits{}.refreshes);
}

// A name read 64 bytes at a time would reach into the page after it, which may fault.
TEST_P(Reader, ANameEndingBeforeAFaultingPageIsRead)
{
    Target t(GetParam());
    t.add(0x00300001, {1, 0, 0, 13, 1});
    // Gives a page boundary more than 4096 bytes ahead, so the filler's size below cannot go
    // negative. With the end at 0x11a30, adding 0x2000 and rounding down gives 0x13000.
    const std::uint64_t page_end = (t.image.end() + 8192) & ~std::uint64_t{4095};
    // The filler stops 5 bytes short of the boundary, the length of "comp" with its terminator.
    // Alignment 1 keeps padding from shifting that.
    t.image.allocate(page_end - 5 - t.image.end(), 1);
    t.set_name(3, t.image.string("comp"));  // "comp" and its terminator end 0 bytes before the page
    // This memory puts the range past the boundary inside the region. The regions then promise
    // that it is readable, and only the read itself finds out otherwise, so the reader must fall
    // back on a shorter read.
    t.image.allocate(64, 1);
    t.image.faults_from = page_end;
    const Snapshot s = t.read();
    ASSERT_EQ(s.status, Status::ok) << s.error;
    EXPECT_EQ(s.modules.at(0).name, "comp");
}

TEST_P(Reader, VanishedAndRefusedTargetsAreToldApart)
{
    Target t(GetParam());
    t.add(0x00300001, {1, 0, 0, 13, 1});
    // Set only after add(), which needs working reads to find the bucket's head. From here on each
    // read fails, beginning with the first one the reader makes.
    t.image.fail_with = ESRCH;
    EXPECT_EQ(t.read().status, Status::gone);
    t.image.fail_with = EPERM;
    EXPECT_EQ(t.read().status, Status::refused);
}

// --- /proc/PID/maps ----------------------------------------------------------------------------

TEST(Maps, KernelLinesParseAndAnythingElseIsRefused)
{
    // The lines cover a file, anonymous memory with and without a trailing space, memory without
    // read permission, a nonzero offset, a bracketed name, and a path that contains spaces.
    const std::string good =
        "55d0c0a00000-55d0c0a01000 r--p 00000000 08:01 1234      /usr/bin/prog\n"
        "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
        "7f0000100000-7f0000101000 ---p 00000000 00:00 0\n"
        "7f0000200000-7f0000300000 r-xp 00002000 fd:00 99 /opt/lib/libymalloc.so.1.0.0\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
        "7f0000400000-7f0000401000 r--p 00000000 08:01 5 /path/with a space (deleted)\n";
    std::vector<ymalloc_stat::Mapping> maps;
    std::string error;
    ASSERT_TRUE(ymalloc_stat::parse_maps(good, maps, error)) << error;
    ASSERT_EQ(maps.size(), 6u);
    EXPECT_EQ(maps[0].start, 0x55d0c0a00000u);
    EXPECT_EQ(maps[0].path, "/usr/bin/prog");
    EXPECT_TRUE(maps[1].readable);
    EXPECT_EQ(maps[1].path, "");
    EXPECT_FALSE(maps[2].readable);
    EXPECT_EQ(maps[3].offset, 0x2000u);
    EXPECT_STREQ(maps[3].perms, "r-xp");
    // The device number holds the major part in the upper 32 bits and the minor part in the lower,
    // both read as hexadecimal: fd:00 becomes 0xfd << 32, and 08:01 becomes 0x800000001.
    EXPECT_EQ(maps[3].dev, 0xfdull << 32);
    EXPECT_EQ(maps[3].inode, 99u);
    EXPECT_EQ(maps[0].dev, 8ull << 32 | 1);
    EXPECT_EQ(maps[4].path, "[stack]");
    // The path runs to the end of the line, so spaces and the kernel's " (deleted)" stay part of
    // it; recognising the library behind such a suffix is left to maps_library().
    EXPECT_EQ(maps[5].path, "/path/with a space (deleted)");
    EXPECT_TRUE(ymalloc_stat::maps_library(maps));

    // Apart from the first, each line departs from a valid one in one place, named beside it. The
    // 17 hexadecimal digits of the long address need 68 bits.
    const char *bad[] = {
        "garbage\n",
        "7f00-7e00 r--p 00000000 08:01 1 /x\n",            // end before start
        "7f00-7f10 rz-p 00000000 08:01 1 /x\n",            // unknown permission
        "7f00-7f10 r--p 0000000g 08:01 1 /x\n",            // offset not hex
        "7f00-7f10 r--p 00000000 0801 1 /x\n",             // no device separator
        "7f00-7f10 r--p 00000000 08:01 /x\n",              // no inode
        "12345678901234567-7f10 r--p 0 08:01 1 /x\n",      // more than 64 bits
        "7f00-7f10 r--\n",                                 // cut short
    };
    for (const char *line : bad)
        EXPECT_FALSE(ymalloc_stat::parse_maps(line, maps, error)) << line;

    // The lines are valid taken singly, so the eleventh is refused for its number alone.
    std::string many;
    for (int i = 0; i < 11; ++i)
        many += "1000-2000 r--p 00000000 00:00 0\n";
    EXPECT_FALSE(ymalloc_stat::parse_maps(many, maps, error, 10));
    EXPECT_NE(error.find("more than 10"), std::string::npos);
}

TEST(Maps, OnlyTheLibraryItselfCounts)
{
    struct Case {
        // The file name counts, not the directory, and it must be libymalloc.so by itself or
        // followed by a dot. A name without any slash is not taken for the library.
        const char *path;
        bool library;
    } cases[] = {
        {"/usr/lib/libymalloc.so.1.0.0", true}, {"/x/libymalloc.so", true}, {"/x/libymalloc.so.1", true},
        {"/x/libymalloc_report.so.1", false},   {"/x/libymalloc.sox", false}, {"libymalloc.so.1", false},
        {"", false},
        // renamed over since it was mapped, as an upgrade does
        {"/x/libymalloc.so.1 (deleted)", true}, {"/x/libymalloc.so (deleted)", true},
        {"/x/libymalloc.sox (deleted)", false}, {"/x/ (deleted)", false},
    };
    for (const Case &c : cases) {
        ymalloc_stat::Mapping m{};
        m.start = 0x1000;
        m.end = 0x2000;
        m.readable = true;
        m.path = c.path;
        const std::vector<ymalloc_stat::Mapping> maps = {m};
        EXPECT_EQ(ymalloc_stat::maps_library(maps), c.library) << c.path;
    }
}


// --- loaded objects in memory --------------------------------------------------------------------

std::uint32_t gnu_hash_of(const char *s)
{
    // The hash function of the GNU hash table, in arithmetic modulo 2^32: "t", which is 116, gives
    // 5381 * 33 + 116 = 177689.
    std::uint32_t h = 5381;
    for (; *s != 0; ++s)
        h = h * 33 + static_cast<unsigned char>(*s);
    return h;
}

// One loaded object in an Image: ELF header and program headers, a dynamic section, a dynamic
// symbol table with a GNU or a System V hash table, as a linker lays them out and a loader
// relocates them, and the loader's r_debug with a link map of the object alone.
struct LoadedObject {
    // Values are offsets from the object's header, as it is linked at address 0. They need not
    // point at memory that exists, since the tests compare addresses and do not read through them.
    struct Sym {
        const char *name;
        std::uint64_t value, size;
        unsigned char info;  // bind << 4 | type
        // Zero marks a reference that some other object has to define.
        std::uint16_t shndx;
    };

    // An object in an image of its own.
    LoadedObject(unsigned ptr, bool gnu, bool relocated, const std::vector<Sym> &syms)
        : layout{ptr, false}, own_(layout, ptr == 4 ? 0x10000 : 0x7f1234560000), image(own_)
    {
        build(gnu, relocated, syms, false);
    }
    // One of several objects in image; a program has an interpreter.
    LoadedObject(Image &shared, unsigned ptr, bool gnu, const std::vector<Sym> &syms, bool program)
        : layout{ptr, false}, own_(layout, 0), image(shared)
    {
        build(gnu, true, syms, program);
    }

    void build(bool gnu, bool relocated, const std::vector<Sym> &syms, bool program)
    {
        // The two ELF classes differ in field widths and also in field order, which is why the
        // offsets below come in pairs, the 32-bit one first.
        const unsigned ptr = layout.pointer_size;
        const std::size_t phent = ptr == 4 ? 32 : 56, symsize = ptr == 4 ? 16 : 24;
        // The interpreter's header is the last of the four, so a library simply leaves it out.
        const std::size_t phnum = program ? 4 : 3;
        // The header is page-aligned as a loader would map it, and its address serves as the
        // object's load bias. 64 bytes hold the header of either class.
        header = image.allocate(64, 4096);
        const unsigned char ident[] = {0x7f, 'E', 'L', 'F', static_cast<unsigned char>(ptr == 4 ? 1 : 2), 1, 1};
        for (std::size_t i = 0; i < sizeof ident; ++i)
            image.put(header + i, ident[i], 1);
        image.put(header + 16, 3, 2);  // ET_DYN
        const std::uint64_t phdrs = image.allocate(phnum * phent);
        image.put(header + (ptr == 4 ? 28 : 32), phdrs - header, ptr);
        image.put(header + (ptr == 4 ? 42 : 54), phent, 2);
        image.put(header + (ptr == 4 ? 44 : 56), phnum, 2);
        const std::uint64_t interp = image.string("/lib/ld.so");
        // strings, symbols, hash table, dynamic section, all at addresses relative to header
        std::vector<std::uint64_t> names;
        // The table starts with an empty string, so offset 0 names nothing. For the symbols "tree"
        // and "table" the offsets are 1 and 6 and the size is 1 + 5 + 6 = 12. Nothing else may be
        // allocated until strsz has been taken.
        strtab = image.string("");
        for (const Sym &s : syms)
            names.push_back(image.string(s.name) - strtab);
        strsz = image.end() - strtab;
        // Entry 0 is the reserved null symbol and stays zero, hence one entry more than there are
        // symbols, and i + 1 below.
        symtab = image.allocate(symsize * (syms.size() + 1));
        for (std::size_t i = 0; i < syms.size(); ++i) {
            const std::uint64_t at = symtab + symsize * (i + 1);
            image.put(at, names[i], 4);
            image.put(at + (ptr == 4 ? 4 : 8), syms[i].value, ptr);
            image.put(at + (ptr == 4 ? 8 : 16), syms[i].size, ptr);
            image.put(at + (ptr == 4 ? 12 : 4), syms[i].info, 1);
            image.put(at + (ptr == 4 ? 14 : 6), syms[i].shndx, 2);
        }
        if (gnu) {  // one bucket holding every symbol
            // Four header words, one bloom word of pointer size, one bucket, and a chain word for
            // each symbol. The chain words therefore begin at 20 + ptr.
            hash = image.allocate(16 + ptr + 4 + 4 * syms.size());
            // One bucket, the first hashed symbol being number 1, one bloom word, and a bloom
            // shift of 6.
            const std::uint32_t head[] = {1, 1, 1, 6};
            for (int i = 0; i < 4; ++i)
                image.put(hash + 4 * i, head[i], 4);
            // With all its bits set the filter rules nothing out, so lookups of absent names have
            // to walk the chain too.
            image.put(hash + 16, ~std::uint64_t{0}, ptr);
            image.put(hash + 16 + ptr, 1, 4);
            // A chain word is the symbol's hash with the lowest bit used as the end mark: cleared
            // on all but the last symbol, where it is set. Word 0 belongs to symbol 1.
            for (std::size_t i = 0; i < syms.size(); ++i)
                image.put(hash + 20 + ptr + 4 * i,
                          (gnu_hash_of(syms[i].name) & ~1u) | (i + 1 == syms.size() ? 1u : 0u), 4);
        } else {  // one bucket: the last symbol, each chained to the one before
            // For two symbols the bucket holds 2, chain[2] holds 1 and chain[1] holds 0, which
            // ends the chain. The chain has a word for the null symbol as well, so nchain is the
            // number of symbols plus one.
            hash = image.allocate(12 + 4 * (syms.size() + 1));
            image.put(hash, 1, 4);
            image.put(hash + 4, syms.size() + 1, 4);
            image.put(hash + 8, syms.size(), 4);
            for (std::size_t i = 1; i <= syms.size(); ++i)
                image.put(hash + 12 + 4 * i, i - 1, 4);
        }
        // Allocated before the dynamic section, which has to hold its address.
        r_debug = image.allocate(5 * ptr);
        const std::uint64_t bias = header;  // linked at 0
        // Some loaders rewrite these addresses in place when they load an object, others leave
        // them relative to the link address. Both forms must lead the reader to the same tables.
        const auto tag = [&](std::uint64_t v) { return relocated ? v : v - bias; };
        // The order matters beyond this function: the locating test clears DT_DEBUG by its
        // position, the sixth entry. Its value does not go through tag(), because the loader
        // stores an absolute address there.
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> entries = {
            {gnu ? 0x6ffffef5 : 4, tag(hash)}, {5, tag(strtab)}, {6, tag(symtab)}, {10, strsz}, {11, symsize},
            {21, r_debug}, {0, 0}};
        dynamic = image.allocate(entries.size() * 2 * ptr);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            image.put(dynamic + 2 * ptr * i, entries[i].first, ptr);
            image.put(dynamic + 2 * ptr * i + ptr, entries[i].second, ptr);
        }
        // Taken before the link map entry is allocated: that belongs to the loader and lies
        // outside the object's load segment.
        const std::uint64_t end = image.end();
        const std::uint64_t ph[4][4] = {{6, phdrs - header, phdrs - header, phnum * phent},  // type offset vaddr size
                                        {1, 0, 0, end - header},
                                        {2, dynamic - header, dynamic - header, entries.size() * 2 * ptr},
                                        {3, interp - header, interp - header, 11}};
        for (std::size_t i = 0; i < phnum; ++i) {
            const std::uint64_t at = phdrs + phent * i;
            image.put(at, ph[i][0], 4);
            // The 64-bit class puts the flags directly after the type, which moves the offset,
            // address and size fields further than their width alone would.
            image.put(at + (ptr == 4 ? 4 : 8), ph[i][1], ptr);
            image.put(at + (ptr == 4 ? 8 : 16), ph[i][2], ptr);
            image.put(at + (ptr == 4 ? 16 : 32), ph[i][3], ptr);
            image.put(at + (ptr == 4 ? 20 : 40), ph[i][3], ptr);
        }
        // Of its five words the load bias and the address of the dynamic section are filled in.
        // The next pointer, at 3 * ptr, stays null, so the object is alone on the list until a
        // test links another.
        link = image.allocate(5 * ptr);
        image.put(link, bias, ptr);
        image.put(link + 2 * ptr, dynamic, ptr);
        image.put(r_debug, 1, 4);
        // With 8-byte pointers the 4-byte version is followed by padding, so the list's head is at
        // offset ptr in both layouts.
        image.put(r_debug + ptr, link, ptr);
        // The local variable hides the member of the same name, so the member is set explicitly.
        this->phdrs = phdrs;
    }

    // Takes the way the reader takes, from the dynamic section to absolute table addresses with
    // the header as bias. A failure is an EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    ymalloc_stat::SymbolTables tables()
    {
        ymalloc_stat::DynamicInfo d;
        std::string error;
        EXPECT_TRUE(ymalloc_stat::read_dynamic(image, layout, dynamic, d, error)) << error;
        return ymalloc_stat::tables_of(d, header, layout);
    }

    // The order of these three matters: own_ is built from layout, and image may refer to own_. A
    // copy of the object would still refer to the image of the one it was copied from.
    Layout layout;
    Image own_;
    Image &image;
    std::uint64_t header, phdrs, strtab, strsz, symtab, hash, dynamic, r_debug, link;
};

// The binding is in the upper four bits, 1 for global and 2 for weak; the type is in the lower
// four, 1 for an object and 2 for a function.
constexpr unsigned char kGlobalObject = 0x11, kGlobalFunction = 0x12, kWeakObject = 0x21;

TEST(LoadedObject, SymbolsAreFoundThroughEitherHashTableInEitherLayout)
{
    for (const unsigned ptr : {4u, 8u})
        for (const bool gnu : {true, false})
            for (const bool relocated : {true, false}) {
                SCOPED_TRACE(testing::Message() << ptr << "-byte pointers, gnu " << gnu << ", relocated " << relocated);
                // Besides what is looked for, the table holds a function and an undefined symbol:
                // names that match but must not be accepted as data.
                LoadedObject o(ptr, gnu, relocated,
                               {{"tree", 0x300, 8, kGlobalObject, 5},
                                {"table", 0x1000, 1024 * ptr, kGlobalObject, 5},
                                {"ymalloc_comp_id_table", 0x2000, 124 * 3 * ptr, kWeakObject, 5},
                                {"ymalloc_named", 0x400, 40, kGlobalFunction, 4},
                                {"undefined_here", 0, 0, kGlobalObject, 0}});
                const ymalloc_stat::SymbolTables t = o.tables();
                EXPECT_EQ(t.strtab, o.strtab);
                EXPECT_EQ(t.symtab, o.symtab);
                ymalloc_stat::Symbol s;
                ASSERT_EQ(ymalloc_stat::find_symbol(o.image, o.layout, t, "table", s), 0);
                // The value comes back as the symbol table has it, without the load bias.
                EXPECT_EQ(s.value, 0x1000u);
                EXPECT_EQ(s.size, 1024u * ptr);
                ASSERT_EQ(ymalloc_stat::find_symbol(o.image, o.layout, t, "ymalloc_comp_id_table", s), 0);
                EXPECT_EQ(s.size, 124u * 3 * ptr);
                // a function, an undefined reference, a name not there, a prefix of a name
                for (const char *absent : {"ymalloc_named", "undefined_here", "tables", "tab"})
                    EXPECT_EQ(ymalloc_stat::find_symbol(o.image, o.layout, t, absent, s), ENOENT) << absent;

                ymalloc_stat::LinkMap map;
                std::string error;
                ASSERT_TRUE(ymalloc_stat::read_link_map(o.image, o.layout, o.r_debug, map, error)) << error;
                ASSERT_EQ(map.entries.size(), 1u);
                EXPECT_EQ(map.version, 1);
                EXPECT_EQ(map.entries[0].bias, o.header);
                EXPECT_EQ(map.entries[0].dynamic, o.dynamic);

                unsigned char head[64];
                ASSERT_EQ(o.image.read(o.header, head, 64), 0);
                ymalloc_stat::ElfHeader h;
                ASSERT_TRUE(ymalloc_stat::parse_elf_header(head, 64, h));
                EXPECT_EQ(h.pointer_size, ptr);
                EXPECT_EQ(h.phnum, 3);
                std::vector<ymalloc_stat::ProgramHeader> phdrs;
                ASSERT_TRUE(ymalloc_stat::read_program_headers(o.image, o.layout, o.header + h.phoff, h.phnum,
                                                               h.phentsize, phdrs, error))
                    << error;
                const ymalloc_stat::ImageShape shape = ymalloc_stat::shape_of(phdrs);
                EXPECT_TRUE(shape.has_phdr && shape.has_dynamic && !shape.interp);
                // The load segment starts at address 0, so the bias equals the header's address
                // and the dynamic section's address in the file is its distance from the header.
                EXPECT_EQ(shape.base_vaddr, 0u);
                EXPECT_EQ(shape.dynamic_vaddr, o.dynamic - o.header);
            }
}

// Whatever the tables say, a lookup ends after a bounded number of reads, with an answer.
TEST(LoadedObject, WildTablesEndInBoundedReads)
{
    for (const unsigned ptr : {4u, 8u}) {
        SCOPED_TRACE(ptr);
        const std::size_t symsize = ptr == 4 ? 16 : 24;
        struct Case {
            const char *what;
            bool gnu;
            int result;
        } cases[] = {
            {"no buckets", true, EINVAL},
            {"a bloom filter of 2^32 words", true, EINVAL},
            {"a bucket below symoffset", true, EINVAL},
            {"a chain that never ends", true, EINVAL},
            {"a name past the string table", true, ENOENT},
            {"a string table size of 2^64-1", true, 0},
            {"symbol entries of another size", true, EINVAL},
            {"a chain index past nchain", false, EINVAL},
            {"a chain that comes back on itself", false, EINVAL},
            {"a symbol table beyond memory", false, EFAULT},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            LoadedObject o(ptr, c.gnu, true, {{"table", 0x1000, 1024 * ptr, kGlobalObject, 5}});
            // A copy of the table addresses: some cases change it, others change the image behind
            // it, and both last for this case only.
            ymalloc_stat::SymbolTables t = o.tables();
            const std::string what = c.what;
            if (what == "no buckets") {
                // The bucket is chosen by the hash modulo the number of buckets, so a count of
                // zero must be refused before the division.
                o.image.put(o.hash, 0, 4);
            } else if (what == "a bloom filter of 2^32 words") {
                o.image.put(o.hash + 8, 0xffffffff, 4);
            } else if (what == "a bucket below symoffset") {
                // The bucket still starts its chain at symbol 1. Counted from symbol 7, the index
                // of the chain word would be negative.
                o.image.put(o.hash + 4, 7, 4);
            } else if (what == "a chain that never ends") {
                // a table of its own: one bucket, then chain words that never end a chain
                t.gnu_hash = o.image.allocate(16 + ptr + 4 + 4 * (ymalloc_stat::kMaxHashSteps + 64));
                // The zeroed chain words have a clear end mark, and there are 64 more of them than
                // the step limit, so the limit ends the walk before memory does. The bloom word
                // stays zero, which taken alone would rule out every name; the expected EINVAL
                // needs the chain to be walked all the same.
                const std::uint32_t head[] = {1, 1, 1, 6};
                for (int i = 0; i < 4; ++i)
                    o.image.put(t.gnu_hash + 4 * i, head[i], 4);
                o.image.put(t.gnu_hash + 16 + ptr, 1, 4);
            } else if (what == "a name past the string table") {
                // The symbol's name offset lies past the table's size. That symbol just does not
                // match, and the lookup ends as not found, not as damage.
                o.image.put(o.symtab + symsize, 0xfffffff0, 4);
            } else if (what == "a string table size of 2^64-1") {
                t.strsz = ~std::uint64_t{0};  // the name is still read only as long as the one looked for
            } else if (what == "symbol entries of another size") {
                // An entry size other than that of the class would make the reader step through
                // the symbols wrongly, so it is refused as a whole.
                t.syment = symsize + 8;
            } else if (what == "a chain index past nchain") {
                // With nchain at 1 only index 0 is valid, while the bucket still holds 1.
                o.image.put(o.hash + 4, 1, 4);
            } else if (what == "a chain that comes back on itself") {
                o.image.put(o.hash + 12 + 4, 1, 4);   // chain[1] = 1
                o.image.put(o.symtab + symsize, 0, 4);  // and symbol 1 is never the name
            } else {
                // The hash table is intact here; the error of the failed symbol read must come
                // through unchanged.
                t.symtab = o.image.end() + 4096;
            }
            // Building the object and reading its dynamic section also count as reads, so the
            // counter starts over for the lookup.
            o.image.reads = 0;
            ymalloc_stat::Symbol s;
            EXPECT_EQ(ymalloc_stat::find_symbol(o.image, o.layout, t, "table", s), c.result);
            // The bound allows three reads for each step along a chain and eight besides.
            EXPECT_LE(o.image.reads, 3 * int{ymalloc_stat::kMaxHashSteps} + 8);
        }
    }
}

TEST(LoadedObject, LinkMapsThatCannotBeReadOrComeBackAreRefused)
{
    for (const unsigned ptr : {4u, 8u}) {
        LoadedObject o(ptr, true, true, {{"table", 0x1000, 1024 * ptr, kGlobalObject, 5}});
        // three entries, the last pointing back at the first
        const std::uint64_t second = o.image.allocate(5 * ptr), third = o.image.allocate(5 * ptr);
        // The next pointer is the fourth word of an entry. The two new entries are otherwise zero,
        // and a zero bias or dynamic address does not keep an entry off the list.
        o.image.put(o.link + 3 * ptr, second, ptr);
        o.image.put(second + 3 * ptr, third, ptr);
        ymalloc_stat::LinkMap map;
        std::string error;
        ASSERT_TRUE(ymalloc_stat::read_link_map(o.image, o.layout, o.r_debug, map, error)) << error;
        EXPECT_EQ(map.entries.size(), 3u);
        // Closes the loop link, second, third, link; the reader has to recognise an entry it has
        // already seen.
        o.image.put(third + 3 * ptr, o.link, ptr);
        EXPECT_FALSE(ymalloc_stat::read_link_map(o.image, o.layout, o.r_debug, map, error));
        EXPECT_NE(error.find("comes back on itself"), std::string::npos) << error;
        o.image.put(third + 3 * ptr, o.image.end() + 64, ptr);
        EXPECT_FALSE(ymalloc_stat::read_link_map(o.image, o.layout, o.r_debug, map, error));
        EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
        // r_debug not set up yet: version 0, no list
        o.image.put(o.r_debug, 0, 4);
        o.image.put(o.r_debug + ptr, 0, ptr);
        // An empty list at version 0 is a valid answer, not an error: the caller learns from the
        // version that the loader is not that far yet. The same map held three entries before, so
        // the empty list also shows that old entries do not linger.
        ASSERT_TRUE(ymalloc_stat::read_link_map(o.image, o.layout, o.r_debug, map, error));
        EXPECT_EQ(map.version, 0);
        EXPECT_TRUE(map.entries.empty());
    }
}

// The bytes of /proc/PID/auxv in the target's word size.
std::string auxv_of(unsigned ptr, std::uint64_t phdr, std::uint64_t phnum, std::uint64_t base)
{
    std::string out;
    // Pairs of type and value: page size, address, entry size and number of the program headers,
    // the loader's base, and the zero pair that ends the vector. A base of 0 means no loader.
    const std::uint64_t pairs[][2] = {{6, 4096}, {3, phdr}, {4, ptr == 4 ? 32u : 56u}, {5, phnum}, {7, base}, {0, 0}};
    for (const auto &pair : pairs)
        for (const std::uint64_t v : pair)
            for (unsigned i = 0; i < ptr; ++i)
                out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// A program and a library in one memory, both on the loader's list or the library mapped only
// (as data); the loader's r_debug through the program's DT_DEBUG, or, when that is not filled in,
// through the _r_debug symbol of a loader at AT_BASE.
TEST(Locate, EachTableIsTheFirstDefinitionInTheLoadersList)
{
    struct Case {
        const char *what;
        // The program's copies come first in the loader's list and take precedence over the
        // library's own definitions, one table at a time.
        int program_copies;  // 0 none, 1 table, 2 both
        bool library_listed, through_loader, loader_ready;
        ymalloc_stat::ProcessStatus status;
        bool table_in_program, components_in_program;
    } cases[] = {
        {"the program holds copies of both", 2, true, false, true, ymalloc_stat::ProcessStatus::ok, true, true},
        {"the program holds a copy of table", 1, true, false, true, ymalloc_stat::ProcessStatus::ok, true, false},
        {"the library alone defines them", 0, true, false, true, ymalloc_stat::ProcessStatus::ok, false, false},
        {"found through the loader's _r_debug", 1, true, true, true, ymalloc_stat::ProcessStatus::ok, true, false},
        {"the library mapped, not loaded", 0, false, false, true, ymalloc_stat::ProcessStatus::unused, false, false},
        {"the loader has not made its list yet", 0, true, true, false, ymalloc_stat::ProcessStatus::exec, false,
         false},
    };
    for (const unsigned ptr : {4u, 8u})
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << ptr << "-byte pointers: " << c.what);
            Image image(Layout{ptr, false}, ptr == 4 ? 0x10000 : 0x7f1234560000);
            // A symbol nobody looks for, so that the program's symbol table has an entry even when
            // it holds no copies.
            std::vector<LoadedObject::Sym> program_syms = {{"ythread_state", 0x80, 4, kGlobalObject, 5}};
            if (c.program_copies >= 1)
                program_syms.push_back({"table", 0x100, 1024 * ptr, kGlobalObject, 20});
            if (c.program_copies >= 2)
                program_syms.push_back({"ymalloc_comp_id_table", 0x2100, 124 * 3 * ptr, kGlobalObject, 20});
            LoadedObject program(image, ptr, true, program_syms, true);
            // Offsets 0x200 and 0x2200 differ from the program's 0x100 and 0x2100, so an address
            // tells which object it came from. The hash tables differ in kind too, which makes one
            // search use both.
            LoadedObject library(image, ptr, false,
                                 {{"table", 0x200, 1024 * ptr, kGlobalObject, 9},
                                  {"ymalloc_comp_id_table", 0x2200, 124 * 3 * ptr, kGlobalObject, 9}},
                                 false);
            // The value given here is provisional: the right one depends on the loader's own
            // address, known only once it is built, and is written over it below.
            LoadedObject loader(image, ptr, true, {{"_r_debug", program.r_debug - 0, 5 * ptr, kGlobalObject, 3}},
                                false);
            // the loader at AT_BASE, linked at 0: its _r_debug is the program's r_debug
            image.put(loader.symtab + (ptr == 4 ? 16 + 4 : 24 + 8), program.r_debug - loader.header, ptr);
            // Puts the library behind the program, the first entry. The loader itself is not on
            // this list; only AT_BASE leads to it.
            if (c.library_listed)
                image.put(program.link + 3 * ptr, library.link, ptr);
            // The value word of entry 5 of the dynamic section, which is DT_DEBUG in the order
            // build() writes.
            if (c.through_loader)
                image.put(program.dynamic + 5 * 2 * ptr + ptr, 0, ptr);  // DT_DEBUG not filled in
            if (!c.loader_ready)
                image.put(program.r_debug, 0, 4);  // r_version
            // The count of 4 includes the interpreter's header, which the program alone has.
            const ymalloc_stat::TablesAt at = ymalloc_stat::locate_tables(
                image, auxv_of(ptr, program.phdrs, 4, loader.header), {}, false);
            EXPECT_EQ(at.status, c.status) << at.error;
            // The anchor is the address of the program headers from the vector, and it is expected
            // even where the search ends without tables.
            EXPECT_EQ(at.anchor, program.phdrs);
            // The layout and table addresses are compared only after a successful search.
            if (c.status != ymalloc_stat::ProcessStatus::ok)
                continue;
            EXPECT_EQ(at.layout.pointer_size, ptr);
            EXPECT_EQ(at.table, c.table_in_program ? program.header + 0x100 : library.header + 0x200);
            EXPECT_EQ(at.components, c.components_in_program ? program.header + 0x2100 : library.header + 0x2200);
        }
}

TEST(Locate, TablesOfUnexpectedSizesAreDamageAndAnUnreadableVectorAnExec)
{
    for (const unsigned ptr : {4u, 8u}) {
        Image image(Layout{ptr, false}, ptr == 4 ? 0x10000 : 0x7f1234560000);
        // The table has 512 pointers in place of 1024. The component table has its proper size, so
        // the message can only be about the first.
        LoadedObject program(image, ptr, true, {{"table", 0x100, 512 * ptr, kGlobalObject, 20},
                                                {"ymalloc_comp_id_table", 0x2100, 124 * 3 * ptr, kGlobalObject, 20}},
                             true);
        const std::string auxv = auxv_of(ptr, program.phdrs, 4, 0);
        ymalloc_stat::TablesAt at = ymalloc_stat::locate_tables(image, auxv, {}, true);
        EXPECT_EQ(at.status, ymalloc_stat::ProcessStatus::damaged);
        EXPECT_NE(at.error.find("unexpected size"), std::string::npos) << at.error;
        // What remains is the page size pair alone, so the program headers' address is missing
        // along with the end mark. A vector that breaks off is read as a process in the middle of
        // an exec, not as damage.
        at = ymalloc_stat::locate_tables(image, auxv.substr(0, 2 * ptr), {}, true);  // cut before AT_NULL
        EXPECT_EQ(at.status, ymalloc_stat::ProcessStatus::exec);
        EXPECT_EQ(at.error, "exec in progress");
    }
}

TEST(LoadedObject, HeadersAndDynamicSectionsAreBounded)
{
    for (const unsigned ptr : {4u, 8u}) {
        LoadedObject o(ptr, true, true, {{"table", 0x1000, 1024 * ptr, kGlobalObject, 5}});
        unsigned char head[64];
        ASSERT_EQ(o.image.read(o.header, head, 64), 0);
        ymalloc_stat::ElfHeader h;
        head[ptr == 4 ? 42 : 54] = 40;  // a program header entry size the class does not have
        EXPECT_FALSE(ymalloc_stat::parse_elf_header(head, 64, h));
        head[0] = 0;
        EXPECT_FALSE(ymalloc_stat::parse_elf_header(head, 64, h));
        std::vector<ymalloc_stat::ProgramHeader> phdrs;
        std::string error;
        const std::size_t phent = ptr == 4 ? 32 : 56;
        // The address is a good one in these three calls. What is refused is a count of zero, then
        // a count of 65535, then an entry size the class does not have.
        EXPECT_FALSE(ymalloc_stat::read_program_headers(o.image, o.layout, o.phdrs, 0, phent, phdrs, error));
        EXPECT_FALSE(ymalloc_stat::read_program_headers(o.image, o.layout, o.phdrs, 65535, phent, phdrs, error));
        EXPECT_FALSE(ymalloc_stat::read_program_headers(o.image, o.layout, o.phdrs, 3, phent + 8, phdrs, error));
        // a dynamic section without DT_NULL that runs to the end of memory: what is there is read
        ymalloc_stat::DynamicInfo d;
        // This has to be the last allocation: the section's three entries then end exactly where
        // memory ends, and a fourth cannot be read.
        const std::uint64_t tail = o.image.allocate(3 * 2 * ptr);
        o.image.put(tail, 5, ptr);  // DT_STRTAB
        o.image.put(tail + ptr, 0x1234, ptr);
        o.image.put(tail + 2 * ptr, 10, ptr);  // DT_STRSZ
        o.image.put(tail + 3 * ptr, 77, ptr);
        o.image.put(tail + 4 * ptr, 6, ptr);  // DT_SYMTAB
        o.image.put(tail + 5 * ptr, 0x5678, ptr);
        ASSERT_TRUE(ymalloc_stat::read_dynamic(o.image, o.layout, tail, d, error)) << error;
        EXPECT_EQ(d.strtab, 0x1234u);
        EXPECT_EQ(d.strsz, 77u);
        EXPECT_EQ(d.symtab, 0x5678u);
        // When not even the first entry can be read there is nothing to return, and the reading
        // fails.
        EXPECT_FALSE(ymalloc_stat::read_dynamic(o.image, o.layout, o.image.end() + 16, d, error));
    }
}

}  // namespace

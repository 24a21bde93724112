// The C++ interface: containers and smart pointers and the counters they move, alignment, equality
// of resources, exhaustion and refused requests. This unit is built with exceptions and RTTI;
// plain_unit.cpp, linked into the same program, with neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory_resource>
#include <new>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "hidden_peer.h"
#include "no_resource_unit.h"
#include "plain_unit.h"
#include "russet_testing.h"
#include "tags.h"
#include "ymalloc.hpp"

namespace {

// What a request aligned to each alignment adds to the module's requested bytes, as ymalloc.hpp
// states it.
struct AlignmentCost {
    // One row of the table: the alignment asked for, and the bytes charged on top of the request.
    std::size_t alignment;
    std::size_t extra;
};
// Up to 4 nothing is added; from 8 on it is the alignment less 4. Named blocks lie 4 past a
// multiple of 8, so for 16 the aligned address is 4 or 12 bytes further on, and 12 must be paid
// for.
constexpr AlignmentCost kAlignmentCosts[] = {
    {1, 0},     {2, 0},     {4, 0},     {8, 4},       {16, 12},     {32, 28},     {64, 60},
    {128, 124}, {256, 252}, {512, 508}, {1024, 1020}, {2048, 2044}, {4096, 4092},
};

// Looks the cost up rather than computing it, so the tests do not repeat the arithmetic they
// check. An alignment outside the table fails the test, and the 0 returned only lets it run on.
std::size_t extra_for(std::size_t alignment)
{
    for (const AlignmentCost &c : kAlignmentCosts)
        if (c.alignment == alignment)
            return c.extra;
    ADD_FAILURE() << "no cost known for alignment " << alignment;
    return 0;
}

// Requested bytes of one request: a request of 0 bytes that needs no padding is charged 1 byte.
std::uint64_t requested_for(std::size_t bytes, std::size_t alignment)
{
    const std::size_t extra = extra_for(alignment);
    // For 0 bytes: aligned to 4 the charge is 1, aligned to 8 it is the 4 bytes of padding alone.
    return bytes == 0 && extra == 0 ? 1 : bytes + extra;
}

// The alignment must not be 0, as it is the divisor.
bool aligned(const void *ptr, std::size_t alignment)
{
    return reinterpret_cast<std::uintptr_t>(ptr) % alignment == 0;
}

// Five counters compared and printed as one value, so that a single expectation also catches a
// counter that should not have moved.
struct Figures {
    std::uint64_t allocations = 0, releases = 0, failures = 0, live_bytes = 0, requested_bytes = 0;
    bool operator==(const Figures &o) const
    {
        return allocations == o.allocations && releases == o.releases && failures == o.failures &&
               live_bytes == o.live_bytes && requested_bytes == o.requested_bytes;
    }
    // GoogleTest finds this by the argument's type and prints the counters, not raw bytes, when a
    // comparison fails.
    friend std::ostream &operator<<(std::ostream &os, const Figures &f)
    {
        return os << "{allocations " << f.allocations << ", releases " << f.releases << ", failures " << f.failures
                  << ", live " << f.live_bytes << ", requested " << f.requested_bytes << "}";
    }
};

// The module's counters; all zeros when it has no record.
Figures figures(std::uint32_t id)
{
    const std::optional<ymalloc::stats> s = ymalloc::get_stats(id);
    if (!s)
        return {};
    // Filled by position, so the order must be that of the members of Figures. The count of live
    // blocks is left out.
    return {s->allocations, s->releases, s->failures, s->live_bytes, s->requested_bytes};
}

// Something was allocated for id, and all of it was given back.
void expect_all_returned(std::uint32_t id, std::uint64_t failures = 0)
{
    // The allocation count serves as its own expected release count: after 3 allocations the
    // figures must be 3, 3, the failures given, 0 and 0. The check above keeps a module that was
    // never used from passing.
    const Figures f = figures(id);
    EXPECT_GT(f.allocations, 0u);
    EXPECT_EQ(f, (Figures{f.allocations, f.allocations, failures, 0, 0}));
}

// The 24 bytes of doubles are padded to 64, so a request for it carries 60 bytes of padding. The
// values 1, 2, 3 show later that a constructor ran.
struct alignas(64) Wide {
    double value[3] = {1, 2, 3};
};
// The sums in the tests below take one element as 64 bytes.
static_assert(sizeof(Wide) == 64);

// Passes every request on to a ymalloc resource and adds up what each costs by the header's table,
// so that the module's counters can be checked exactly while containers hold memory. Checks the
// alignment of everything it hands out.
class Recorder final : public std::pmr::memory_resource {
public:
    explicit Recorder(std::uint32_t id) : upstream_(id) {}

    // allocations only grows, while the other two fall again on release and describe what is held
    // now.
    std::uint64_t allocations = 0, live_blocks = 0, requested = 0;

    // Releases are derived as allocations less live blocks, and live bytes as the requested bytes
    // plus one head per live block. Failures are taken as 0, so this fits only modules that had
    // none.
    Figures expected() const
    {
        return {allocations, allocations - live_blocks, 0, requested + YMALLOC_HEAD_SIZE * live_blocks, requested};
    }

private:
    void *do_allocate(std::size_t bytes, std::size_t alignment) override
    {
        // May throw; the counters change only after it has returned, so a refused request is not
        // recorded.
        void *ptr = upstream_.allocate(bytes, alignment);
        EXPECT_TRUE(aligned(ptr, alignment)) << bytes << " bytes aligned to " << alignment;
        ++allocations;
        ++live_blocks;
        requested += requested_for(bytes, alignment);
        return ptr;
    }

    void do_deallocate(void *ptr, std::size_t bytes, std::size_t alignment) override
    {
        upstream_.deallocate(ptr, bytes, alignment);
        --live_blocks;
        // Takes off what do_allocate added, which works out only if the container passes the same
        // size and alignment both times.
        requested -= requested_for(bytes, alignment);
    }

    // Equal only to itself, so a container never hands a block from this recorder to another one,
    // and the counts stay exact.
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }

    ymalloc::resource upstream_;
};

// --- standard containers ---------------------------------------------------------------------

TEST(CppContainers, PmrVectorOfDoubleHoldsItsCapacityAndGivesItBack)
{
    // No other test in this unit uses this id, so the counters below come from this vector alone.
    const std::uint32_t id = 0x00300001;
    {
        // The inner scope ends the vector, and so returns its buffer, before the final check.
        ymalloc::resource r(id);
        std::pmr::vector<double> v(&r);
        for (int i = 0; i < 1000; ++i)
            v.push_back(i * 0.5);
        EXPECT_TRUE(aligned(v.data(), alignof(double)));
        EXPECT_EQ(v[999], 499.5);
        const Figures f = figures(id);
        // Alignment to 8 adds 4 bytes: at a capacity of 1024 that is 8196 requested and 8208 live.
        const std::uint64_t requested = v.capacity() * sizeof(double) + 4;
        // Each growth releases the buffer before it, so exactly one allocation is still open.
        EXPECT_EQ(f, (Figures{f.allocations, f.allocations - 1, 0, requested + 12, requested}));
    }
    expect_all_returned(id);
}

// The resource given to the map must reach the keys, the vectors and the strings inside them, with
// each byte accounted for.
TEST(CppContainers, MapOfPmrStringsAndNestedContainersShareOneResource)
{
    const std::uint32_t id = 0x00300002;
    {
        // Declared before the map, and so destroyed after it: the map still gives blocks back in
        // its destructor.
        Recorder rec(id);
        using Inner = std::pmr::vector<std::pmr::string>;
        std::pmr::map<std::pmr::string, Inner> m(&rec);
        for (int i = 0; i < 40; ++i) {
            // The temporary key lives on the default resource. The map builds its own key on rec,
            // and since the two resources differ the text is copied, which charges it to the
            // module.
            Inner &inner = m[std::pmr::string("a key too long for the short-string buffer #") + std::to_string(i).c_str()];
            // Each vector gets i % 5 + 1 strings, from one to five, eight vectors of each size.
            for (int j = 0; j <= i % 5; ++j)
                inner.emplace_back(std::string(20 + j * 10, char('a' + j)).c_str());
        }
        for (const auto &[key, inner] : m) {
            EXPECT_EQ(key.get_allocator().resource(), &rec);
            EXPECT_EQ(inner.get_allocator().resource(), &rec);
            for (const std::pmr::string &s : inner)
                EXPECT_EQ(s.get_allocator().resource(), &rec);
        }
        // Each of the 40 entries needs at least a map node, the key's text and a vector buffer.
        EXPECT_GT(rec.allocations, 40u * 3);
        EXPECT_EQ(figures(id), rec.expected());

        // Drops the vectors with two or four strings, 16 of the 40 entries, so that the counters
        // are checked again with gaps among the blocks. erase returns the next entry, as the old
        // iterator is no longer valid.
        for (auto it = m.begin(); it != m.end();)
            it = it->second.size() % 2 == 0 ? m.erase(it) : std::next(it);
        EXPECT_EQ(figures(id), rec.expected());
        m.clear();
        // An empty map holds no blocks even before it is destroyed.
        EXPECT_EQ(rec.live_blocks, 0u);
    }
    expect_all_returned(id);
}

// --- alignment -------------------------------------------------------------------------------

TEST(CppAlignment, EveryAlignmentUpTo4096IsHonouredAndCostsWhatTheHeaderSays)
{
    const std::uint32_t id = 0x00300003;
    // Includes 0, which has a charge of its own, and sizes that are no multiple of any alignment
    // above 1.
    const std::size_t sizes[] = {0, 1, 3, 8, 13, 100, 4096};
    ymalloc::resource r(id);
    for (const AlignmentCost &c : kAlignmentCosts) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << size << " bytes aligned to " << c.alignment);
            const std::uint64_t requested = requested_for(size, c.alignment);
            // A few at once, so that the named blocks sit at different residues where they can.
            void *ptrs[3];
            for (void *&p : ptrs) {
                p = r.allocate(size, c.alignment);
                // Stops the test on failure, because the code below reads the bytes in front of p.
                ASSERT_TRUE(aligned(p, c.alignment)) << p;
                // The named block the layout describes: itself, or the distance stored just before.
                auto *named = static_cast<char *>(p);
                // Without padding p is the named block itself and no distance is stored in front
                // of it.
                if (c.extra != 0) {
                    std::uint32_t distance = 0;
                    std::memcpy(&distance, named - sizeof distance, sizeof distance);
                    EXPECT_GE(distance, 4u);
                    // With alignment 16 the distance is 4 or 12; with 8 it can only be 4.
                    EXPECT_LE(distance, c.alignment - 4);
                    named -= distance;
                }
                // This residue is what the cost table rests on: such an address is already aligned
                // to 4, but never to 8.
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(named) % 8, 4u);
                // The library recognises the address as a block of this module, so the distance
                // led to the right place.
                EXPECT_EQ(ymalloc_verify(named), id);
                // The padding counts as requested: 100 bytes aligned to 64 read back as 160.
                EXPECT_EQ(ymalloc_get_req_size(named), static_cast<std::int32_t>(requested));
                std::memset(p, 0xa5, size);  // the whole request is usable
            }
            const Figures f = figures(id);
            EXPECT_EQ(f.requested_bytes, 3 * requested);
            // Each block adds 12 bytes of its own to the live size: three blocks of 160 requested
            // bytes make 516.
            EXPECT_EQ(f.live_bytes, 3 * (requested + 12));
            for (void *p : ptrs)
                r.deallocate(p, size, c.alignment);
            // Back to zero before the next size, so the factor of 3 above holds in each round.
            EXPECT_EQ(figures(id).live_bytes, 0u);
        }
    }
    expect_all_returned(id);
}

TEST(CppAlignment, WithoutAnAlignmentThatOfMaxAlignT)
{
    const std::uint32_t id = 0x00300004;
    ymalloc::resource r(id);
    void *p = r.allocate(24);
    EXPECT_TRUE(aligned(p, alignof(std::max_align_t)));
    // Where that alignment is 16, the charge is 24 + 12 = 36 bytes.
    EXPECT_EQ(figures(id).requested_bytes, 24 + extra_for(alignof(std::max_align_t)));
    r.deallocate(p, 24);
    expect_all_returned(id);
}

// Overwrites the distance in front of an over-aligned block and expects the release to stop the
// process instead of freeing a wrong address.
TEST(CppAlignment, AReleaseWhoseStoredDistanceCannotBeOneStops)
{
    const std::uint32_t id = 0x00300019;
    ymalloc::resource r(id);
    void *p = r.allocate(32, 64);
    // Reached through a pointer the compiler cannot follow: it takes p for a 32-byte object.
    void *volatile hidden = p;
    // The four bytes just before p hold the distance back to the named block.
    char *distance = static_cast<char *>(hidden) - 4;
    char kept[4];
    std::memcpy(kept, distance, 4);
    // Zero lies below the smallest distance possible, which is 4.
    std::memset(distance, 0, 4);
    // The release runs in a child process, so in this one the block is still allocated.
    EXPECT_DEATH(r.deallocate(p, 32, 64), "ymalloc: 0x[0-9a-f]+ has no named block before it \\(distance 0\\), stopping");
    // The distance must be put back first, or the real release below would stop this process too.
    std::memcpy(distance, kept, 4);
    r.deallocate(p, 32, 64);
    expect_all_returned(id);
}

// Checks the buffer after each growth, since every new buffer is a fresh aligned request.
TEST(CppAlignment, VectorOfOverAlignedTypeThroughTheAllocatorAtEveryGrowth)
{
    const std::uint32_t id = 0x00300005;
    {
        std::vector<Wide, ymalloc::allocator<Wide>> v(ymalloc::allocator<Wide>{id});
        std::size_t capacity = 0;
        for (int i = 0; i < 300; ++i) {
            v.push_back(Wide{});
            // Nothing was allocated in this step, so the figures checked last still hold.
            if (v.capacity() == capacity)
                continue;
            capacity = v.capacity();
            ASSERT_TRUE(aligned(v.data(), 64)) << "capacity " << capacity;
            const Figures f = figures(id);
            // A capacity of 4 makes 4 * 64 + 60 = 316 requested bytes and 328 live ones.
            const std::uint64_t requested = capacity * sizeof(Wide) + 60;
            EXPECT_EQ(f, (Figures{f.allocations, f.allocations - 1, 0, requested + 12, requested}));
        }
        // The last element still has its value after being built in an over-aligned buffer.
        EXPECT_EQ(v[299].value[2], 3);
    }
    expect_all_returned(id);
}

// --- allocator -------------------------------------------------------------------------------

using IntAllocator = ymalloc::allocator<int>;
// Node containers depend on this: they ask for their nodes through the rebound type.
static_assert(std::is_same_v<std::allocator_traits<IntAllocator>::rebind_alloc<Wide>, ymalloc::allocator<Wide>>);
// There is no default module: a container must be given an allocator with an id.
static_assert(!std::is_default_constructible_v<IntAllocator>);
// A copy assignment leaves the target in its own module.
static_assert(!std::allocator_traits<IntAllocator>::propagate_on_container_copy_assignment::value);
// Move assignment takes the source's allocator along, so the buffer can be taken over even between
// modules.
static_assert(std::allocator_traits<IntAllocator>::propagate_on_container_move_assignment::value);
// Swapping containers with unequal allocators is undefined unless the allocators are swapped as
// well.
static_assert(std::allocator_traits<IntAllocator>::propagate_on_container_swap::value);
// Containers must compare ids before they treat two allocators as interchangeable.
static_assert(!std::allocator_traits<IntAllocator>::is_always_equal::value);
// Construction, conversion and id() all work at compile time, and the conversion keeps the id.
static_assert(IntAllocator(7).id() == 7 && ymalloc::allocator<Wide>(IntAllocator(7)).id() == 7);

// Two allocators are equal when their ids are, whatever their element types.
TEST(CppAllocator, RebindingKeepsTheModuleAndEqualityFollowsTheId)
{
    const IntAllocator a(7);
    const ymalloc::allocator<Wide> rebound(a);
    EXPECT_EQ(rebound.id(), 7u);
    EXPECT_TRUE(a == rebound);
    EXPECT_FALSE(a != rebound);
    EXPECT_TRUE(a != ymalloc::allocator<Wide>(8));
    EXPECT_FALSE(a == IntAllocator(8));

    // A list allocates nodes through a rebound copy: each node is charged to the module.
    const std::uint32_t id = 0x00300006;
    {
        std::list<int, IntAllocator> l(IntAllocator{id});
        for (int i = 0; i < 10; ++i)
            l.push_back(i);
        // One allocation per node and none for the list itself.
        EXPECT_EQ(figures(id).allocations, 10u);
        EXPECT_EQ(l.get_allocator().id(), id);
    }
    expect_all_returned(id);
}

// Follows one buffer through a move, a swap and a copy, checking after each which module pays for
// it.
TEST(CppAllocator, MoveAndSwapCarryTheModuleWithTheBufferACopyStaysWithItsTarget)
{
    const std::uint32_t from = 0x00300007, to = 0x00300008;
    using Vector = std::vector<int, IntAllocator>;
    {
        // Five ints need no padding, so this is one block of 20 requested bytes.
        Vector a({1, 2, 3, 4, 5}, IntAllocator{from});
        Vector b({9}, IntAllocator{to});
        const int *buffer = a.data();

        b = std::move(a);  // takes the buffer: nothing allocated, the old one released
        EXPECT_EQ(b.get_allocator().id(), from);
        EXPECT_EQ(b.data(), buffer);
        EXPECT_EQ(figures(from).allocations, 1u);
        // The buffer that held 9 went back to its own module, not to the one moved in.
        EXPECT_EQ(figures(to).live_bytes, 0u);

        Vector c({7, 7}, IntAllocator{to});
        // After this c owns the first buffer again and b the one with the two sevens.
        c.swap(b);
        EXPECT_EQ(c.get_allocator().id(), from);
        EXPECT_EQ(b.get_allocator().id(), to);
        EXPECT_EQ(c.data(), buffer);

        b = c;  // a copy made in the target's own module
        EXPECT_EQ(b.get_allocator().id(), to);
        EXPECT_EQ(b, c);
        EXPECT_EQ(figures(from).allocations, 1u);
        // With a capacity of 5 that is 20 + 12 = 32 bytes. The old buffer is gone, or its bytes
        // would show here too.
        EXPECT_EQ(figures(to).live_bytes, b.capacity() * sizeof(int) + 12);

        // A copy-constructed container charges the source's module.
        const Vector d(c);
        EXPECT_EQ(d.get_allocator().id(), from);
        EXPECT_EQ(figures(from).allocations, 2u);
    }
    expect_all_returned(from);
    expect_all_returned(to);
}

// --- equality of resources -------------------------------------------------------------------

// A foreign resource that answers by asking the other in turn.
class AsksBack final : public std::pmr::memory_resource {
public:
    // Mutable because the question is asked through a const function.
    mutable int asked = 0;

private:
    // This class is only ever compared, so a request for memory is refused outright.
    void *do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void *, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override
    {
        ++asked;
        // Turns the question round. A ymalloc resource that kept asking in return would recurse
        // with this one without end.
        return other.is_equal(*this);
    }
};

// Foreign resources that pass allocation on to a ymalloc upstream and answer the question about it
// in one of the two ways round: whether the upstream equals the other (PassesOn), or whether the
// other equals the upstream (AsksAboutUpstream).
enum class Forwarding { passes_on, asks_about_upstream };

// The direction is a template argument, so the two kinds are distinct types that share their
// allocation code.
template <Forwarding how>
class Forwarder final : public std::pmr::memory_resource {
public:
    explicit Forwarder(std::uint32_t id) : upstream_(id) {}

private:
    void *do_allocate(std::size_t bytes, std::size_t alignment) override { return upstream_.allocate(bytes, alignment); }
    void do_deallocate(void *p, std::size_t bytes, std::size_t alignment) override
    {
        upstream_.deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override
    {
        // When asks_about_upstream is asked about r, it has r compare itself with upstream_, so r
        // never sees the forwarder in that question.
        return how == Forwarding::passes_on ? upstream_.is_equal(other) : other.is_equal(upstream_);
    }

    ymalloc::resource upstream_;
};
using PassesOn = Forwarder<Forwarding::passes_on>;
using AsksAboutUpstream = Forwarder<Forwarding::asks_about_upstream>;

// Containers keep a pointer to their resource, so its address is part of its identity and it can
// be neither copied nor moved.
static_assert(!std::is_copy_constructible_v<ymalloc::resource> && !std::is_copy_assignable_v<ymalloc::resource>);
static_assert(!std::is_move_constructible_v<ymalloc::resource> && !std::is_move_assignable_v<ymalloc::resource>);

// Puts each pair to the question from both sides, from three separately built places and through
// polymorphic allocators. The answers must agree.
TEST(CppEquality, TrueExactlyForAResourceOfTheSameModuleWhicheverIsAsked)
{
    const ymalloc::resource r(0x00300009), same(0x00300009), other(0x0030000a);
    std::pmr::monotonic_buffer_resource monotonic;
    AsksBack asks_back;
    PassesOn passes_on(0x00300009), passes_on_other(0x0030000a);
    AsksAboutUpstream asks_about(0x00300009), asks_about_other(0x0030000a);
    const std::unique_ptr<std::pmr::memory_resource> plain_same = plain::resource_of(0x00300009);
    const std::unique_ptr<std::pmr::memory_resource> plain_other = plain::resource_of(0x0030000a);
    const std::unique_ptr<std::pmr::memory_resource> peer_same = peer::resource_of(0x00300009);
    const std::unique_ptr<std::pmr::memory_resource> peer_other = peer::resource_of(0x0030000a);

    // The resources are held by reference, so all of them are declared before the table.
    struct {
        const char *what;
        const std::pmr::memory_resource &resource;
        bool equal;
    } cases[] = {
        {"itself", r, true},
        {"another of the same module", same, true},
        {"one of another module", other, false},
        {"new_delete_resource", *std::pmr::new_delete_resource(), false},
        {"null_memory_resource", *std::pmr::null_memory_resource(), false},
        {"a monotonic buffer", monotonic, false},
        {"a foreign one that asks back", asks_back, false},
        {"a foreign one passing the question to the same module", passes_on, true},
        {"a foreign one passing the question to another module", passes_on_other, false},
        {"a foreign one asking about its upstream of the same module", asks_about, true},
        {"a foreign one asking about its upstream of another module", asks_about_other, false},
        {"the plain unit's, same module", *plain_same, true},
        {"the plain unit's, another module", *plain_other, false},
        {"a hidden shared object's, same module", *peer_same, true},
        {"a hidden shared object's, another module", *peer_other, false},
    };
    // Module 0x00300009 is on the asking side throughout, so one expected answer serves all the
    // checks in a turn.
    for (const auto &c : cases) {
        EXPECT_EQ(r.is_equal(c.resource), c.equal) << c.what;
        EXPECT_EQ(c.resource.is_equal(r), c.equal) << c.what << ", asked the other way";
        EXPECT_EQ(plain::plain_asks(0x00300009, c.resource), c.equal) << c.what << ", asked by the plain unit";
        EXPECT_EQ(plain::other_asks(0x00300009, c.resource), c.equal) << c.what << ", asking the plain unit";
        EXPECT_EQ(peer::asks(0x00300009, c.resource), c.equal) << c.what << ", asked by the shared object";
        // The allocators' == compares both ways round: it is the same from either side.
        const std::pmr::polymorphic_allocator<int> mine(const_cast<ymalloc::resource *>(&r));
        // The allocator wants a pointer to non-const; it is only compared here and allocates
        // nothing.
        const std::pmr::polymorphic_allocator<int> theirs(const_cast<std::pmr::memory_resource *>(&c.resource));
        EXPECT_EQ(mine == theirs, c.equal) << c.what << ", polymorphic allocators";
        EXPECT_EQ(theirs == mine, c.equal) << c.what << ", polymorphic allocators the other way";
    }
    // Seven questions involve it, each asked of it at most twice before the repeat is refused.
    EXPECT_LE(asks_back.asked, 2 * 7);
    // These go through the library's own operators, which compare addresses first and then call
    // is_equal.
    EXPECT_TRUE(r == same);
    EXPECT_TRUE(r != other);
}

// Equality is a promise that blocks can be exchanged, so this test exchanges them, also with
// resources made in the other units.
TEST(CppEquality, MemoryFromOneResourceIsReleasedThroughAnEqualOne)
{
    const std::uint32_t id = 0x0030000b;
    {
        ymalloc::resource first(id), second(id);
        const std::unique_ptr<std::pmr::memory_resource> plain_one = plain::resource_of(id);
        const std::unique_ptr<std::pmr::memory_resource> peer_one = peer::resource_of(id);
        // 1 needs no padding, 8 has a fixed distance of 4, and for 64 and 4096 the distance
        // depends on where the block lies.
        for (std::size_t alignment : {1, 8, 64, 4096}) {
            void *p = first.allocate(100, alignment);
            second.deallocate(p, 100, alignment);
            // Both directions are tried: allocated there and released here, then the reverse.
            for (std::pmr::memory_resource *elsewhere : {plain_one.get(), peer_one.get()}) {
                p = elsewhere->allocate(100, alignment);
                first.deallocate(p, 100, alignment);
                p = first.allocate(100, alignment);
                elsewhere->deallocate(p, 100, alignment);
            }
        }
        {
            ymalloc::resource gone(id);
            void *p = gone.allocate(16, 16);
            std::memset(p, 1, 16);
            first.deallocate(p, 16, 16);
        }

        // Containers over equal resources move by taking the buffer.
        std::pmr::vector<double> a({1.0, 2.0, 3.0}, &first);
        std::pmr::vector<double> b(&second);
        const double *buffer = a.data();
        const std::uint64_t allocations = figures(id).allocations;
        // A pmr container keeps its own resource on move assignment. It takes the buffer only
        // because the two resources are equal; otherwise it would allocate and move each element.
        b = std::move(a);
        EXPECT_EQ(b.data(), buffer);
        EXPECT_EQ(figures(id).allocations, allocations);
    }
    expect_all_returned(id);
}

// --- exhaustion and refusals -----------------------------------------------------------------

struct FailureCase {
    // Names the case in failure messages.
    const char *what;
    // A plain function pointer, so the lambdas in the tables must not capture anything; the module
    // id comes in as the argument.
    void (*call)(std::uint32_t id);
};

// Each throws std::bad_alloc when the request gets no block.
const FailureCase kThrowingEntryPoints[] = {
    {"resource allocate", [](std::uint32_t id) { static_cast<void>(ymalloc::resource(id).allocate(64, 8)); }},
    {"resource allocate, aligned", [](std::uint32_t id) { static_cast<void>(ymalloc::resource(id).allocate(64, 4096)); }},
    {"allocator allocate", [](std::uint32_t id) { static_cast<void>(ymalloc::allocator<Wide>(id).allocate(3)); }},
    {"make_unique", [](std::uint32_t id) { static_cast<void>(ymalloc::make_unique<Wide>(id)); }},
    {"make_unique array", [](std::uint32_t id) { static_cast<void>(ymalloc::make_unique<int[]>(id, 10)); }},
    {"make_unique_for_overwrite", [](std::uint32_t id) { static_cast<void>(ymalloc::make_unique_for_overwrite<Wide>(id)); }},
    {"make_unique_for_overwrite array",
     [](std::uint32_t id) { static_cast<void>(ymalloc::make_unique_for_overwrite<char[]>(id, 10)); }},
    {"a pmr vector growing",
     [](std::uint32_t id) {
         // Asks for all 100 elements in one request, which is the one made to fail.
         ymalloc::resource r(id);
         std::pmr::vector<double>(100, 1.0, &r);
     }},
};

TEST(CppExhaustion, EveryThrowingEntryPointThrowsBadAllocAndTheModuleCountsTheFailure)
{
    const std::uint32_t id = 0x0030000c;
    // One allocation and one release, made through two separate resources of the same module. They
    // are the two leading ones in the figures expected below.
    ymalloc::resource(id).deallocate(ymalloc::resource(id).allocate(1), 1);  // the record exists
    std::uint64_t failures = 0;
    for (const FailureCase &c : kThrowingEntryPoints) {
        // Set anew for each case, and each case must add exactly one failure.
        russet_inject_failure(kTagBlock, 0, 1);
        EXPECT_THROW(c.call(id), std::bad_alloc) << c.what;
        // The failure count is the only counter that moves; a block kept after the exception would
        // show as live bytes.
        EXPECT_EQ(figures(id), (Figures{1, 1, ++failures, 0, 0})) << c.what;
    }
}

// The nothrow forms report exhaustion by an empty pointer, for single objects and arrays alike.
TEST(CppExhaustion, NothrowMakeUniqueGivesAnEmptyPointerAndCountsTheFailure)
{
    const std::uint32_t id = 0x0030000d;
    russet_inject_failure(kTagBlock, 0, 1);
    EXPECT_EQ(ymalloc::make_unique<Wide>(std::nothrow, id), nullptr);
    russet_inject_failure(kTagBlock, 0, 1);
    EXPECT_EQ(ymalloc::make_unique<Wide[]>(std::nothrow, id, 4), nullptr);
    // Two failures and no allocation: a failed request is not counted as one.
    EXPECT_EQ(figures(id), (Figures{0, 0, 2, 0, 0}));
    // No failure is pending now, so this succeeds. The temporary returns its block at the end of
    // the statement.
    EXPECT_NE(ymalloc::make_unique<Wide>(std::nothrow, id), nullptr);
    expect_all_returned(id, 2);
}

// A size the compiler cannot see, so that it does not warn of an object too large.
std::size_t unseen(std::size_t size)
{
    // A volatile read must really happen, so the value cannot be carried into the call at compile
    // time.
    volatile std::size_t hidden = size;
    return hidden;
}

// None of these may reach the library as a smaller request than asked.
const FailureCase kRefusedRequests[] = {
    {"SIZE_MAX aligned to 8", [](std::uint32_t id) { static_cast<void>(ymalloc::resource(id).allocate(unseen(SIZE_MAX), 8)); }},
    {"size plus padding one past SIZE_MAX",
     [](std::uint32_t id) { static_cast<void>(ymalloc::resource(id).allocate(unseen(SIZE_MAX - 4092 + 1), 4096)); }},
    {"size plus padding just over 32 bits",
     [](std::uint32_t id) { static_cast<void>(ymalloc::resource(id).allocate(unseen(std::size_t{UINT32_MAX} - 11 - 60), 64)); }},
    {"an alignment that is not a power of two", [](std::uint32_t id) { static_cast<void>(ymalloc::resource(id).allocate(16, unseen(24))); }},
    {"allocator count times size overflows",
     [](std::uint32_t id) { static_cast<void>(ymalloc::allocator<Wide>(id).allocate(unseen(SIZE_MAX / sizeof(Wide) + 1))); }},
    {"array count times size overflows",
     [](std::uint32_t id) { static_cast<void>(ymalloc::make_unique<Wide[]>(id, unseen(SIZE_MAX / sizeof(Wide) + 1))); }},
};

// Each size is chosen to come out small if it wrapped. SIZE_MAX - 4091 plus 4092 is 0 in 64 bits,
// and UINT32_MAX - 71 plus 60 plus 12 is 0 in 32 bits. With a 64-bit size_t, 2^58 elements of 64
// bytes come to 0 as well.
TEST(CppRefusals, SizePlusPaddingThatWouldWrapIsRefusedAndCountedNeverWrapped)
{
    const std::uint32_t id = 0x0030000e;
    std::uint64_t failures = 0;
    for (const FailureCase &c : kRefusedRequests) {
        EXPECT_THROW(c.call(id), std::bad_alloc) << c.what;
        // Nothing was ever allocated for this module, yet each refusal is counted, including those
        // whose size overflows before any padding is added.
        EXPECT_EQ(figures(id), (Figures{0, 0, ++failures, 0, 0})) << c.what;
    }
}

// The first element count the library refuses for each type, worked out by hand from its limit:
// count * size + padding + 12 must fit in 32 bits.
template <class T>
constexpr std::size_t first_refused()
{
    // Adding the 12 bytes, the char case reaches exactly 2^32, one too many. For double, 8 * (2^29
    // - 2) + 4 + 12 is 2^32 too. For Wide the sum is 2^32 + 8, while one element fewer gives 2^32
    // - 56 and fits.
    if constexpr (std::is_same_v<T, char>)
        return std::size_t{UINT32_MAX} - 11;  // no padding
    else if constexpr (std::is_same_v<T, double>)
        return (std::size_t{1} << 29) - 2;  // padding 4
    else
        return (std::size_t{1} << 26) - 1;  // Wide: padding 60
}

// An empty fixture, there only to carry the element type.
template <class T>
class CppMaxSize : public testing::Test {};
using MaxSizeTypes = testing::Types<char, double, Wide>;
// The three types cover no padding, the 4 bytes of double and the 60 bytes of Wide.
TYPED_TEST_SUITE(CppMaxSize, MaxSizeTypes);

// One element more than max_size() is refused by the library; a container asked for it throws
// std::length_error without asking.
TYPED_TEST(CppMaxSize, IsTheMostTheLibraryLaysOutSoContainersStopBeforeIt)
{
    const std::uint32_t id = 0x0030001c;
    const ymalloc::allocator<TypeParam> a(id);
    const std::size_t refused = first_refused<TypeParam>();
    // The allocator's limit must sit right below the first refused count: lower would turn away
    // valid requests, higher would let containers ask in vain.
    EXPECT_EQ(a.max_size(), refused - 1);

    std::vector<TypeParam, ymalloc::allocator<TypeParam>> v(a);
    EXPECT_THROW(v.reserve(unseen(refused)), std::length_error);
    // The vector compared the count with max_size() itself, so the library saw no request and
    // counted no failure.
    EXPECT_EQ(figures(id).failures, 0u);
    // The same count passed straight to the allocator does reach the library and is counted there.
    EXPECT_THROW(static_cast<void>(ymalloc::allocator<TypeParam>(a).allocate(unseen(refused))), std::bad_alloc);
    EXPECT_EQ(figures(id), (Figures{0, 0, 1, 0, 0}));
}

// --- make_unique -----------------------------------------------------------------------------

struct Tracked {
    // The values in the order of destruction. These statics outlive the objects and are shared by
    // several tests, so each test calls reset() before it builds any.
    static inline std::vector<int> destroyed;
    static inline int throw_at = -1;  // the construction that throws, counting from 0
    static inline int built = 0;
    int value;
    explicit Tracked(int v) : value(v)
    {
        // Each attempt is counted, the throwing one included. An object whose constructor throws
        // is never destroyed, so its value does not reach destroyed.
        if (built++ == throw_at)
            throw std::runtime_error("construction fails");
    }
    // Takes its number from the count of constructions so far: after reset(), an array of five
    // holds 0 to 4.
    Tracked() : Tracked(built) {}
    ~Tracked() { destroyed.push_back(value); }
    static void reset()
    {
        destroyed.clear();
        throw_at = -1;
        built = 0;
    }
};

TEST(CppMakeUnique, AnObjectIsBuiltFromItsArgumentsAlignedAndDestroyed)
{
    const std::uint32_t id = 0x0030000f;
    Tracked::reset();
    {
        ymalloc::unique_ptr<Tracked> t = ymalloc::make_unique<Tracked>(id, 42);
        EXPECT_EQ(t->value, 42);
        // The int inside needs no padding: 4 requested bytes and 16 live.
        EXPECT_EQ(figures(id), (Figures{1, 0, 0, sizeof(Tracked) + 12, sizeof(Tracked)}));
        ymalloc::unique_ptr<Wide> w = ymalloc::make_unique<Wide>(id);
        EXPECT_TRUE(aligned(w.get(), 64));
        EXPECT_EQ(w->value[1], 2);
        // Destroys the object here, while w still holds its own block until the end of the scope.
        t.reset();
        EXPECT_EQ(Tracked::destroyed, std::vector<int>{42});
    }
    expect_all_returned(id);
}

// First base of Both: it takes the front of the object and so pushes Right to an offset.
struct Left {
    virtual ~Left() = default;
    int left = 1;
};
// Second base, the one through which the object is released in the tests below.
struct Right {
    virtual ~Right() = default;
    double right = 2;
};
// Over-aligned and with two bases, so the address of the Right part is neither the object's start
// nor the address of its block.
struct alignas(32) Both : Left, Right {
    explicit Both(bool *gone) : gone_(gone) {}
    // Sets a flag outside the object, which can still be read after the memory is gone.
    ~Both() override { *gone_ = true; }
    bool *gone_;
};
// A base without a virtual destructor: deleting a derived object through it would be undefined.
struct NotVirtual {
    int x = 0;
};
// Its pointer must therefore not convert to one of its base.
struct FromNotVirtual : NotVirtual {
    int y = 0;
};
// Allowed because Right has a virtual destructor.
static_assert(std::is_convertible_v<ymalloc::unique_ptr<Both>, ymalloc::unique_ptr<Right>>);
// Refused at compile time for lack of a virtual destructor.
static_assert(!std::is_convertible_v<ymalloc::unique_ptr<FromNotVirtual>, ymalloc::unique_ptr<NotVirtual>>);
// As std::unique_ptr: to a pointer to const, for objects and arrays, and never back.
static_assert(std::is_convertible_v<ymalloc::unique_ptr<NotVirtual>, ymalloc::unique_ptr<const NotVirtual>>);
// Both conversions in one step: to a base and to const.
static_assert(std::is_convertible_v<ymalloc::unique_ptr<Both>, ymalloc::unique_ptr<const Right>>);
static_assert(std::is_convertible_v<ymalloc::unique_ptr<Tracked[]>, ymalloc::unique_ptr<const Tracked[]>>);
// Dropping const is refused, for single objects here and for arrays below.
static_assert(!std::is_convertible_v<ymalloc::unique_ptr<const NotVirtual>, ymalloc::unique_ptr<NotVirtual>>);
static_assert(!std::is_convertible_v<ymalloc::unique_ptr<const Tracked[]>, ymalloc::unique_ptr<Tracked[]>>);
// Indexing an array of Both as an array of Right would step by the wrong element size, so arrays
// do not convert to a base.
static_assert(!std::is_convertible_v<ymalloc::unique_ptr<Both[]>, ymalloc::unique_ptr<Right[]>>);
// The deleters are empty: a pointer is one word, as std::unique_ptr's.
static_assert(sizeof(ymalloc::unique_ptr<Tracked[]>) == sizeof(Tracked *));
// Holds for elements without destructors too, so the array length is not kept in the pointer.
static_assert(sizeof(ymalloc::unique_ptr<int[]>) == sizeof(int *));
static_assert(sizeof(ymalloc::unique_ptr<Right>) == sizeof(Right *));

TEST(CppMakeUnique, ADerivedObjectIsReleasedThroughABaseAtAnOffset)
{
    const std::uint32_t id = 0x00300010;
    bool gone = false;
    {
        // The conversion moves the stored pointer to the Right part; the deleter has to find its
        // way back to the whole object.
        ymalloc::unique_ptr<Right> base = ymalloc::make_unique<Both>(id, &gone);
        // dynamic_cast to void gives the start of the complete object. The two differ, so
        // releasing the stored address itself would be wrong.
        EXPECT_NE(static_cast<void *>(base.get()), dynamic_cast<void *>(base.get()));
        EXPECT_TRUE(aligned(dynamic_cast<void *>(base.get()), 32));
    }
    // The derived destructor ran, though the pointer knew only the base.
    EXPECT_TRUE(gone);
    expect_all_returned(id);
}

TEST(CppMakeUnique, ArrayElementsAreValueInitialisedAlignedAndDestroyedLastFirst)
{
    const std::uint32_t id = 0x00300011;
    {
        ymalloc::unique_ptr<int[]> zeros = ymalloc::make_unique<int[]>(id, 100);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(zeros[i], 0) << i;
        ymalloc::unique_ptr<Wide[]> wide = ymalloc::make_unique<Wide[]>(id, 7);
        EXPECT_TRUE(aligned(wide.get(), 64));
        // That is 400 + 448 + 60 = 908 bytes. Neither type needs destruction, so no room is taken
        // for an element count.
        EXPECT_EQ(figures(id).requested_bytes, 100 * sizeof(int) + 7 * sizeof(Wide) + 60);

        Tracked::reset();
        ymalloc::unique_ptr<Tracked[]> tracked = ymalloc::make_unique<Tracked[]>(id, 5);
        // The elements are built first to last, so the last one has number 4.
        EXPECT_EQ(tracked[4].value, 4);
        tracked.reset();
        // Destroyed in the reverse order of construction, as the language does for its own arrays.
        EXPECT_EQ(Tracked::destroyed, (std::vector<int>{4, 3, 2, 1, 0}));
    }
    expect_all_returned(id);
}

// Elements that need destruction: the count sits in front of the first, in its own aligned room.
struct alignas(32) Sticky {
    // Counts destructor calls across all objects of the type.
    static inline int gone = 0;
    int value = 5;
    ~Sticky() { ++gone; }
};

TEST(CppMakeUnique, AnArrayThatNeedsDestructionPaysForItsCount)
{
    const std::uint32_t id = 0x00300020;
    {
        const ymalloc::unique_ptr<Tracked[]> tracked = ymalloc::make_unique<Tracked[]>(id, 5);
        // Five ints and one count: 20 + 8 = 28 bytes where size_t has 8.
        EXPECT_EQ(figures(id).requested_bytes, 5 * sizeof(Tracked) + sizeof(std::size_t));
        const ymalloc::unique_ptr<Sticky[]> sticky = ymalloc::make_unique<Sticky[]>(id, 3);
        EXPECT_TRUE(aligned(sticky.get(), 32));
        EXPECT_EQ(sticky[2].value, 5);
        // The second array adds 96 bytes of elements, 32 for the count and 28 of padding, 156 in
        // all. The count takes a full 32 bytes so that the first element behind it stays aligned.
        EXPECT_EQ(figures(id).requested_bytes, 5 * sizeof(Tracked) + sizeof(std::size_t) + 3 * 32 + 32 + 28);
    }
    EXPECT_EQ(Sticky::gone, 3);
    expect_all_returned(id);
}

// The count must travel with the memory, since release() hands over nothing but a raw pointer.
TEST(CppMakeUnique, AnArrayKeepsItsCountThroughReleaseAndReset)
{
    const std::uint32_t id = 0x00300021;
    Tracked::reset();
    {
        ymalloc::unique_ptr<Tracked[]> a = ymalloc::make_unique<Tracked[]>(id, 2);  // 0 and 1
        ymalloc::unique_ptr<Tracked[]> b = ymalloc::make_unique<Tracked[]>(id, 4);  // 2 to 5
        // Destroys the two elements of a and makes it the owner of the four from b.
        a.reset(b.release());
        EXPECT_EQ(Tracked::destroyed, (std::vector<int>{1, 0}));
        // Built from the bare pointer alone; all four elements must still be destroyed at the end
        // of the scope.
        ymalloc::unique_ptr<Tracked[]> c(a.release());
        EXPECT_EQ(c[3].value, 5);
    }
    // The last four come from c; a and b are empty by then and add nothing.
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{1, 0, 5, 4, 3, 2}));
    expect_all_returned(id);
}

TEST(CppMakeUnique, PointersToConstDestroyAndReleaseAsTheirSources)
{
    const std::uint32_t id = 0x00300022;
    Tracked::reset();
    bool gone = false;
    {
        // This object takes construction number 0, which is why the array below starts at 1 and
        // not at 0.
        const ymalloc::unique_ptr<const Tracked> one = ymalloc::make_unique<Tracked>(id, 7);
        const ymalloc::unique_ptr<const Tracked[]> many = ymalloc::make_unique<Tracked[]>(id, 3);  // 1 to 3
        // Converts to a base and to const at once, so the deleter has to deal with the offset here
        // as well.
        const ymalloc::unique_ptr<const Right> base = ymalloc::make_unique<Both>(id, &gone);
        EXPECT_EQ(many[2].value, 3);
    }
    EXPECT_TRUE(gone);
    // Locals are destroyed in reverse order: the array first, from its last element, and then the
    // single object.
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{3, 2, 1, 7}));
    expect_all_returned(id);
}

// Memory handed back scribbled over: what make_unique_for_overwrite gets is either that memory again
// or fresh memory a sanitizer fills; never zeroed by the header.
TEST(CppMakeUnique, ForOverwriteLeavesScalarsUnzeroedAndStillConstructsClasses)
{
    const std::uint32_t id = 0x00300023;
    constexpr std::size_t n = 4096;
    // The block is filled with a non-zero byte and freed, so that the next request of this size
    // may well get it back unchanged.
    void *scribbled = ymalloc_named(id, n);
    std::memset(scribbled, 0xa5, n);
    yfree_named(scribbled);
    Tracked::reset();
    {
        const ymalloc::unique_ptr<unsigned char[]> bytes = ymalloc::make_unique_for_overwrite<unsigned char[]>(id, n);
        // A single non-zero byte is enough to pass. Only a buffer that is zero throughout, as
        // value-initialisation would leave it, fails.
        EXPECT_NE(std::count(bytes.get(), bytes.get() + n, 0), static_cast<std::ptrdiff_t>(n));
        // Bytes need neither padding nor a count, so the charge is exactly n.
        EXPECT_EQ(figures(id).requested_bytes, n);
        const ymalloc::unique_ptr<Tracked[]> built = ymalloc::make_unique_for_overwrite<Tracked[]>(id, 3);
        // Class types still run their default constructor, which numbers the elements.
        EXPECT_EQ(built[2].value, 2);
        const ymalloc::unique_ptr<Wide> one = ymalloc::make_unique_for_overwrite<Wide>(id);
        EXPECT_TRUE(aligned(one.get(), 64));
        EXPECT_EQ(one->value[2], 3);
    }
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{2, 1, 0}));
    russet_inject_failure(kTagBlock, 0, 1);
    EXPECT_EQ(ymalloc::make_unique_for_overwrite<int[]>(std::nothrow, id, 8), nullptr);
    russet_inject_failure(kTagBlock, 0, 1);
    EXPECT_EQ(ymalloc::make_unique_for_overwrite<Wide>(std::nothrow, id), nullptr);
    // The two failures are the injected ones above, one for the array and one for the object.
    expect_all_returned(id, 2);
}

TEST(CppMakeUnique, AThrowingConstructorLeavesNothingBehind)
{
    const std::uint32_t id = 0x00300012;
    Tracked::reset();
    // The first construction throws, so there is no object to destroy, only the block to give
    // back.
    Tracked::throw_at = 0;
    EXPECT_THROW(static_cast<void>(ymalloc::make_unique<Tracked>(id, 1)), std::runtime_error);
    EXPECT_TRUE(Tracked::destroyed.empty());

    Tracked::reset();
    // The third of five throws: 0 and 1 exist by then, and 3 and 4 are never begun.
    Tracked::throw_at = 2;
    EXPECT_THROW(static_cast<void>(ymalloc::make_unique<Tracked[]>(id, 5)), std::runtime_error);
    // Here the order is first to last, unlike the release of a finished array.
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{0, 1}));  // the two built, and no more
    // Both blocks came back although no pointer ever owned them.
    expect_all_returned(id);
}

// --- counters and the walk over modules ------------------------------------------------------

TEST(CppStats, EachFieldIsTheCounterItNames)
{
    const std::uint32_t id = 0x00300013;
    // A module has no record before its first request, and that is told apart from a record full
    // of zeros.
    EXPECT_FALSE(ymalloc::get_stats(id).has_value());
    void *a = ymalloc_named(id, 10);
    void *b = ymalloc_named(id, 20);
    void *c = ymalloc_named(id, 30);
    russet_inject_failure(kTagBlock, 0, 1);
    // The failed request of 40 bytes must appear in failures and nowhere else.
    EXPECT_EQ(ymalloc_named(id, 40), nullptr);
    yfree_named(b);
    const std::optional<ymalloc::stats> s = ymalloc::get_stats(id);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->allocations, 3u);
    EXPECT_EQ(s->releases, 1u);
    EXPECT_EQ(s->failures, 1u);
    // The blocks of 10 and 30 bytes remain, with 12 bytes more for each: 64 in all.
    EXPECT_EQ(s->live_bytes, 40u + 24);
    EXPECT_EQ(s->requested_bytes, 40u);
    // Three allocations less one release; the failed request does not enter into it.
    EXPECT_EQ(s->live_blocks, 2u);
    yfree_named(a);
    yfree_named(c);
    // The record outlives the last block, so the result can be read without a check.
    EXPECT_EQ(ymalloc::get_stats(id)->live_blocks, 0u);
}

TEST(CppStats, EqualExactlyWhenEveryFieldIs)
{
    // Six different values, so that two fields mixed up in a comparison could not cancel out.
    const ymalloc::stats base{1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(base == base);
    EXPECT_FALSE(base != base);
    // Pointers to members let one loop change each field in turn. A new counter in stats has to be
    // added here to be covered.
    std::uint64_t ymalloc::stats::*const fields[] = {
        &ymalloc::stats::allocations, &ymalloc::stats::releases,        &ymalloc::stats::failures,
        &ymalloc::stats::live_bytes,  &ymalloc::stats::requested_bytes, &ymalloc::stats::live_blocks,
    };
    for (std::uint64_t ymalloc::stats::*field : fields) {
        ymalloc::stats other = base;
        // Differs from base in this one field only, so an operator that skipped it would call the
        // two equal.
        ++(other.*field);
        EXPECT_FALSE(base == other);
        EXPECT_TRUE(base != other);
    }
}

TEST(CppModules, TheIdsInUseInAscendingUnsignedOrder)
{
    // True only while no module has a record, so nothing may have been allocated in this process
    // before.
    EXPECT_TRUE(ymalloc::modules().begin() == ymalloc::modules().end());  // no index yet
    // Given out of order, and with the top bit set in one id: compared as signed numbers,
    // 0x80000001 would come first instead of last.
    const std::uint32_t used[] = {0x80000001, 5, 0x00300014, 3};
    // Each block is released at once; the walk must still list the module, because its record
    // stays.
    for (std::uint32_t id : used)
        ymalloc::make_unique<int>(id, 0).reset();
    std::vector<std::uint32_t> walked;
    for (std::uint32_t id : ymalloc::modules())
        walked.push_back(id);
    EXPECT_EQ(walked, (std::vector<std::uint32_t>{3, 5, 0x00300014, 0x80000001}));
}

// --- a standard library without <memory_resource> ------------------------------------------

TEST(CppWithoutMemoryResource, TheAllocatorMakeUniqueTheCountersAndTheWalkServe)
{
    const std::uint32_t id = 0x00300024;
    // The checks run inside the other unit, which returns null on success or a text telling what
    // failed.
    const char *failed = no_resource::use_everything(id);
    // The message is streamed only when the check fails, and then failed is not null.
    EXPECT_EQ(failed, nullptr) << failed;
    expect_all_returned(id);
}

// --- a unit built without exceptions and RTTI ------------------------------------------------

TEST(CppPlainUnit, ContainersAndSmartPointersWorkAndGiveEverythingBack)
{
    const std::uint32_t id = 0x00300015;
    // The same arrangement as above: null means that each check in the plain unit held.
    const char *failed = plain::use_everything(id);
    EXPECT_EQ(failed, nullptr) << failed;
    expect_all_returned(id);
}

TEST(CppPlainUnit, NothrowMakeUniqueGivesAnEmptyPointer)
{
    const std::uint32_t id = 0x00300016;
    // Without exceptions the nothrow form is the way to see a failure and carry on.
    EXPECT_TRUE(plain::nothrow_gives_empty(id));
    // The failed request is counted in that unit just as in this one.
    EXPECT_EQ(figures(id), (Figures{0, 0, 1, 0, 0}));
}

// The same program throws std::bad_alloc from this unit (above): each unit keeps its own mode, also
// for a resource of the plain unit's used from this one.
TEST(CppPlainUnit, ExhaustionStopsTheProcessNamingTheModule)
{
    // Runs in a child process, since the call does not return; the message must name the module
    // and the alignment.
    EXPECT_DEATH(plain::exhaust(0x00300017),
                 "ymalloc: no memory for module 0x00300017: [0-9]+ bytes aligned to 8, stopping");
    const std::unique_ptr<std::pmr::memory_resource> r = plain::resource_of(0x00300018);
    // The resource was made by the plain unit, so the request stops the process although the
    // calling unit has exceptions. The size is hidden from the compiler to avoid its warning.
    EXPECT_DEATH(static_cast<void>(r->allocate(unseen(SIZE_MAX / 2), 16)),
                 "ymalloc: no memory for module 0x00300018: [0-9]+ bytes aligned to 16, stopping");
}

}  // namespace

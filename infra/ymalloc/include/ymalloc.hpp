/* ymalloc.hpp: the C++ interface of ymalloc, header-only, over the C calls of ymalloc.h.
 *
 * Charges standard containers and smart pointers to a module: a polymorphic memory resource for
 * std::pmr containers, an allocator for the others, a deleter and make_unique for single objects and
 * arrays, and thin helpers for the counters and the walk over module ids. C++17 and later; every
 * call ends in the library's named entry points, so counters, heads, checks and fatal stops are the
 * library's own (id 0 stops the process on the first allocation, as ymalloc_named does). Nothing of
 * this header is exported by libymalloc: it is compiled into the client.
 *
 * Alignment. A named block's data sits 4 bytes past an 8-byte boundary: the 12-byte head follows an
 * underlying block the tracking allocator aligns as the system allocator does, to at least 8 on
 * both 32-bit ARM and x86-64. A request aligned to 4 or less gets the named block itself and costs
 * nothing extra. A request aligned to A > 4 asks the library for A - 4 more bytes: the address
 * returned is the first multiple of A at least 4 bytes past the named block's data, at most A - 4
 * past it, and the 4 bytes before it hold its distance from the data (the head is never touched).
 * So n bytes at alignment A add n + A - 4 to the module's requested bytes and n + A + 8 to its live
 * bytes: 4 extra for alignment 8 (double, int64_t on both targets), 12 for 16, 60 for 64, 4092 for
 * 4096. std::pmr::memory_resource::allocate without an alignment asks for alignof(max_align_t):
 * 8 on 32-bit ARM, 16 on x86-64. A request of 0 bytes aligned to 4 or less is charged 1 byte (the
 * library refuses size 0). Any power of two is accepted while the padded size fits the head's 32
 * bits. Because the two layouts sit at different addresses mod 8, a release needs only the pointer;
 * an allocation that finds its named block elsewhere stops the process with std::abort(), as the
 * layout could not be released.
 *
 * Refusals and exhaustion. A request that cannot be laid out (size plus padding beyond size_t, an
 * element count whose product overflows, an alignment that is not a power of two) is passed to the
 * library as a request of SIZE_MAX bytes, which it refuses as it refuses every request whose total
 * does not fit in 32 bits: no block, one failure counted for the module, never a wrapped size. A
 * request the library cannot serve (memory gone, or too large for the head) counts one failure
 * there too. Then:
 * - with exceptions (__cpp_exceptions or __EXCEPTIONS defined): std::bad_alloc is thrown by
 *   resource's allocation, allocator::allocate and make_unique;
 * - without exceptions: those three stop the process with std::abort(), once the failure is counted
 *   (a standard container cannot be handed a null pointer, and a program built without exceptions
 *   cannot recover from one it was never told of).
 * In both modes make_unique(std::nothrow, ...) returns an empty pointer instead, for code that
 * handles exhaustion itself. Every translation unit of a program that includes this header should
 * be compiled in the same mode, as the choice is made per unit inside inline functions.
 *
 * RTTI is not needed: without it (neither __cpp_rtti nor __GXX_RTTI defined) resources recognise
 * each other through a thread-local mark instead of dynamic_cast (see resource::do_is_equal), and
 * the deleter finds a polymorphic object's block with dynamic_cast<void *>, which the GNU and Clang
 * compilers accept without RTTI.
 */
#ifndef YMALLOC_HPP
#define YMALLOC_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "ymalloc.h"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define YMALLOC_HPP_EXCEPTIONS 1
#else
#define YMALLOC_HPP_EXCEPTIONS 0
#endif
#if defined(__cpp_rtti) || defined(__GXX_RTTI)
#define YMALLOC_HPP_RTTI 1
#else
#define YMALLOC_HPP_RTTI 0
#endif

namespace ymalloc {

namespace detail {

// The alignment of a named block's data, and the residue mod 8 that tells it from aligned layouts.
inline constexpr std::size_t named_alignment = 4;
inline constexpr std::uintptr_t named_residue = 4;

constexpr bool is_power_of_two(std::size_t value) noexcept { return value != 0 && (value & (value - 1)) == 0; }

// The extra bytes asked of the library for a request aligned to alignment.
constexpr std::size_t padding(std::size_t alignment) noexcept
{
    return alignment <= named_alignment ? 0 : alignment - named_alignment;
}

// count * size, or SIZE_MAX when the product overflows (which the library refuses).
constexpr std::size_t array_bytes(std::size_t count, std::size_t size) noexcept
{
    return size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
}

// bytes aligned to alignment, charged to id; null when refused or out of memory, the failure
// counted by the library.
inline void *allocate(std::uint32_t id, std::size_t bytes, std::size_t alignment) noexcept
{
    const std::size_t pad = padding(alignment);
    std::size_t total = SIZE_MAX;
    if (is_power_of_two(alignment) && bytes <= SIZE_MAX - pad)
        total = bytes + pad == 0 ? 1 : bytes + pad;
    void *named = ymalloc_named(id, total);
    if (named == nullptr)
        return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(named);
    // Elsewhere, release would misread the block: the tracking allocator broke its alignment.
    if (at % 8 != named_residue)
        std::abort();
    if (pad == 0)
        return named;
    const std::uintptr_t aligned = (at + sizeof(std::uint32_t) + (alignment - 1)) & ~std::uintptr_t{alignment - 1};
    const auto offset = static_cast<std::uint32_t>(aligned - at);
    char *result = static_cast<char *>(named) + offset;
    std::memcpy(result - sizeof offset, &offset, sizeof offset);
    return result;
}

// Releases memory from allocate, of any alignment; null does nothing.
inline void release(void *ptr) noexcept
{
    if (ptr == nullptr)
        return;
    char *named = static_cast<char *>(ptr);
    if (reinterpret_cast<std::uintptr_t>(ptr) % 8 != named_residue) {
        std::uint32_t offset = 0;
        std::memcpy(&offset, named - sizeof offset, sizeof offset);
        named -= offset;
    }
    yfree_named(named);
}

// What a throwing entry point does once the library has counted a failure.
[[noreturn]] inline void out_of_memory()
{
#if YMALLOC_HPP_EXCEPTIONS
    throw std::bad_alloc();
#else
    std::abort();
#endif
}

inline void *allocate_or_fail(std::uint32_t id, std::size_t bytes, std::size_t alignment)
{
    void *ptr = allocate(id, bytes, alignment);
    if (ptr == nullptr)
        out_of_memory();
    return ptr;
}

#if !YMALLOC_HPP_RTTI
// The resource of this thread that is asking another whether they are equal.
inline thread_local const std::pmr::memory_resource *asking = nullptr;
#endif

}  // namespace detail

// A memory resource charging everything it hands out to one module. Copies charge the same module;
// the resource holds nothing but the id, so it may be destroyed while its memory lives on (any
// resource of the same module releases it).
class resource final : public std::pmr::memory_resource {
public:
    explicit resource(std::uint32_t id) noexcept : id_(id) {}

    std::uint32_t id() const noexcept { return id_; }

private:
    // bytes aligned to alignment (see the top of this header for the cost); std::bad_alloc, or
    // std::abort() without exceptions, when refused or out of memory.
    void *do_allocate(std::size_t bytes, std::size_t alignment) override
    {
        return detail::allocate_or_fail(id_, bytes, alignment);
    }

    // The pointer alone finds the block: bytes and alignment are not needed.
    void do_deallocate(void *ptr, std::size_t, std::size_t) noexcept override { detail::release(ptr); }

    // True exactly for a ymalloc resource of the same module.
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override
    {
        if (&other == this)
            return true;
#if YMALLOC_HPP_RTTI
        const auto *same_kind = dynamic_cast<const resource *>(&other);
        return same_kind != nullptr && same_kind->id_ == id_;
#else
        // Without RTTI the other's type cannot be asked, but a ymalloc resource can recognise one
        // that asks it: the asker marks itself and asks the other in turn. A foreign resource then
        // answers as it would about any resource; one that asks back finds the mark set and gets
        // false, so no two resources ask each other for ever.
        if (detail::asking == &other)
            return static_cast<const resource &>(other).id_ == id_;
        if (detail::asking != nullptr)
            return false;
        detail::asking = this;
        const bool equal = other.is_equal(*this);
        detail::asking = nullptr;
        return equal;
#endif
    }

    std::uint32_t id_;
};

// An allocator charging to one module, for containers that take an allocator type. Rebinding copies
// keep the module; two allocators are equal exactly when their ids are.
//
// All three propagation traits are true, unlike std::pmr::polymorphic_allocator's: the allocator
// travels with the memory on copy assignment, move assignment and swap, so every byte stays charged
// to the module it was allocated for, a move assignment between modules takes the other's buffer
// without copying an element, and swapping containers of different modules is well defined (with
// non-propagating allocators it is undefined). A container that must stay with one module whatever
// is assigned to it is a std::pmr container over a ymalloc::resource. No default constructor: every
// allocator names its module.
template <class T>
class allocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    explicit allocator(std::uint32_t id) noexcept : id_(id) {}

    template <class U>
    allocator(const allocator<U> &other) noexcept : id_(other.id())
    {
    }

    std::uint32_t id() const noexcept { return id_; }

    // Room for n objects aligned to alignof(T), over-aligned types included; std::bad_alloc (or
    // std::abort() without exceptions) when n * sizeof(T) overflows, is refused or finds no memory.
    [[nodiscard]] T *allocate(std::size_t n)
    {
        return static_cast<T *>(detail::allocate_or_fail(id_, detail::array_bytes(n, sizeof(T)), alignof(T)));
    }

    void deallocate(T *ptr, std::size_t) noexcept { detail::release(ptr); }

private:
    std::uint32_t id_;
};

template <class T, class U>
bool operator==(const allocator<T> &a, const allocator<U> &b) noexcept
{
    return a.id() == b.id();
}

template <class T, class U>
bool operator!=(const allocator<T> &a, const allocator<U> &b) noexcept
{
    return a.id() != b.id();
}

// Destroys an object from make_unique and releases its block. Converts from the deleter of a derived
// type only when T's destructor is virtual: the block is then found from the most derived object,
// so a base at any offset, and a derived type of any alignment, release correctly.
template <class T>
struct deleter {
    constexpr deleter() noexcept = default;

    template <class U, std::enable_if_t<std::is_convertible_v<U *, T *> && std::has_virtual_destructor_v<T>, int> = 0>
    deleter(const deleter<U> &) noexcept
    {
    }

    void operator()(T *ptr) const noexcept
    {
        static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
        if (ptr == nullptr)
            return;
        void *block = nullptr;
        // Found before the destructor runs, while the object is still of its most derived type.
        if constexpr (std::is_polymorphic_v<T>)
            block = const_cast<void *>(dynamic_cast<const volatile void *>(ptr));
        else
            block = const_cast<void *>(static_cast<const volatile void *>(ptr));
        ptr->~T();
        detail::release(block);
    }
};

// Destroys the count elements of an array from make_unique, last first, and releases its block.
template <class T>
struct deleter<T[]> {
    std::size_t count = 0;

    constexpr deleter() noexcept = default;
    constexpr explicit deleter(std::size_t n) noexcept : count(n) {}

    void operator()(T *ptr) const noexcept
    {
        static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
        if (ptr == nullptr)
            return;
        for (std::size_t i = count; i > 0; --i)
            ptr[i - 1].~T();
        detail::release(const_cast<void *>(static_cast<const volatile void *>(ptr)));
    }
};

template <class T>
using unique_ptr = std::unique_ptr<T, deleter<T>>;

namespace detail {

template <class T>
struct unique_kind {
    using single = unique_ptr<T>;
};
template <class T>
struct unique_kind<T[]> {
    using array = unique_ptr<T[]>;
};
template <class T, std::size_t N>
struct unique_kind<T[N]> {
    using bounded = void;
};

// Gives the block back unless construction finished, so that a throwing constructor leaks nothing.
struct block_guard {
    void *block;
    ~block_guard() { release(block); }
};

template <class T, class... Args>
unique_ptr<T> construct(void *block, Args &&...args)
{
    if (block == nullptr)
        return nullptr;
    block_guard guard{block};
    T *object = ::new (block) T(std::forward<Args>(args)...);
    guard.block = nullptr;
    return unique_ptr<T>(object);
}

template <class T>
unique_ptr<T[]> construct_array(void *block, std::size_t n)
{
    if (block == nullptr)
        return nullptr;
    block_guard guard{block};
    T *first = static_cast<T *>(block);
    // Destroys the elements already made when one throws.
    std::uninitialized_value_construct_n(first, n);
    guard.block = nullptr;
    return unique_ptr<T[]>(first, deleter<T[]>(n));
}

}  // namespace detail

// A T made from args in a block charged to id, aligned to alignof(T). std::bad_alloc (or
// std::abort() without exceptions) when out of memory; an exception from T's constructor passes
// through with the block released.
template <class T, class... Args>
[[nodiscard]] typename detail::unique_kind<T>::single make_unique(std::uint32_t id, Args &&...args)
{
    return detail::construct<T>(detail::allocate_or_fail(id, sizeof(T), alignof(T)), std::forward<Args>(args)...);
}

// As above, but an empty pointer when out of memory (the failure counted), in either mode.
template <class T, class... Args>
[[nodiscard]] typename detail::unique_kind<T>::single make_unique(const std::nothrow_t &, std::uint32_t id,
                                                                  Args &&...args)
{
    return detail::construct<T>(detail::allocate(id, sizeof(T), alignof(T)), std::forward<Args>(args)...);
}

// n value-initialised elements (zeros for scalars) charged to id. Failures as for one object.
template <class T>
[[nodiscard]] typename detail::unique_kind<T>::array make_unique(std::uint32_t id, std::size_t n)
{
    using element = std::remove_extent_t<T>;
    return detail::construct_array<element>(
        detail::allocate_or_fail(id, detail::array_bytes(n, sizeof(element)), alignof(element)), n);
}

template <class T>
[[nodiscard]] typename detail::unique_kind<T>::array make_unique(const std::nothrow_t &, std::uint32_t id,
                                                                 std::size_t n)
{
    using element = std::remove_extent_t<T>;
    return detail::construct_array<element>(detail::allocate(id, detail::array_bytes(n, sizeof(element)), alignof(element)),
                                            n);
}

template <class T, class... Args>
typename detail::unique_kind<T>::bounded make_unique(Args &&...) = delete;

// One module's counters, as ymalloc_get_stats reads them.
struct stats {
    std::uint64_t allocations;      // successful named allocations, ever
    std::uint64_t releases;         // blocks released (last reference dropped), ever
    std::uint64_t failures;         // named allocations refused or out of memory, ever
    std::uint64_t live_bytes;       // held by live blocks, heads and alignment padding included
    std::uint64_t requested_bytes;  // asked for by callers for live blocks, alignment padding included
};

// The counters of module id; empty when id has no record (nothing was ever allocated for it) or
// the counters cannot be read (a failed lock in threaded mode).
[[nodiscard]] inline std::optional<stats> get_stats(std::uint32_t id) noexcept
{
    stats s{};
    if (ymalloc_get_stats(id, &s.allocations, &s.releases, &s.failures, &s.live_bytes, &s.requested_bytes) !=
        YMALLOC_OK)
        return std::nullopt;
    return s;
}

// The module ids in use in ascending unsigned order (anonymous ids last), one index search per
// step, as ymalloc_get_first and ymalloc_get_next walk them: not a snapshot, and a step that fails
// (a failed lock) ends the walk.
//
//     for (std::uint32_t id : ymalloc::modules()) report(id);
class module_range {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::uint32_t *;
        using reference = std::uint32_t;

        // The end of every walk.
        iterator() noexcept = default;

        std::uint32_t operator*() const noexcept { return id_; }

        iterator &operator++() noexcept
        {
            at_end_ = ymalloc_get_next(id_, &id_) != YMALLOC_OK;
            return *this;
        }

        iterator operator++(int) noexcept
        {
            iterator before = *this;
            ++*this;
            return before;
        }

        friend bool operator==(const iterator &a, const iterator &b) noexcept
        {
            return a.at_end_ == b.at_end_ && (a.at_end_ || a.id_ == b.id_);
        }

        friend bool operator!=(const iterator &a, const iterator &b) noexcept { return !(a == b); }

    private:
        friend class module_range;
        std::uint32_t id_ = 0;
        bool at_end_ = true;
    };

    iterator begin() const noexcept
    {
        iterator first;
        first.at_end_ = ymalloc_get_first(&first.id_) != YMALLOC_OK;
        return first;
    }

    iterator end() const noexcept { return iterator(); }
};

inline module_range modules() noexcept { return module_range(); }

}  // namespace ymalloc

#undef YMALLOC_HPP_EXCEPTIONS
#undef YMALLOC_HPP_RTTI

#endif

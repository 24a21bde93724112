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
 * bytes:
 *
 *     alignment        1, 2, 4   8   16   32   64   ...   4096
 *     requested bytes  n         n+4 n+12 n+28 n+60 ...   n+4092
 *
 * 8 is the alignment of double and int64_t on both targets. std::pmr::memory_resource::allocate
 * without an alignment asks for alignof(max_align_t): 8 on 32-bit ARM, 16 on x86-64. A request of 0
 * bytes aligned to 4 or less is charged 1 byte (the library refuses size 0). Any power of two is
 * accepted while the padded size fits the head's 32 bits. Because the two layouts sit at different
 * addresses mod 8, a release needs only the pointer; an allocation that finds its named block
 * elsewhere, and a release of an aligned address whose stored distance cannot be one, write one line
 * to stderr and stop the process with std::abort(). Memory from this header goes back through this
 * header only (the resource, the allocator, the deleter): an aligned address is not a named block,
 * and yfree_named, ymem_lock or ymalloc_verify on it would read its padding as a head.
 *
 * Refusals and exhaustion. A request that cannot be laid out (size plus padding beyond size_t, an
 * element count whose product overflows, an alignment that is not a power of two) is passed to the
 * library as a request of SIZE_MAX bytes, which it refuses as it refuses every request whose total
 * does not fit in 32 bits: no block, one failure counted for the module, never a wrapped size. A
 * request the library cannot serve (memory gone, or too large for the head) counts one failure
 * there too. Then:
 * - with exceptions (__cpp_exceptions or __EXCEPTIONS defined): std::bad_alloc is thrown by
 *   resource's allocation, allocator::allocate and make_unique;
 * - without exceptions: those three write one line naming the module to stderr and stop the process
 *   with std::abort(), once the failure is counted (a standard container cannot be handed a null
 *   pointer, and a program built without exceptions cannot recover from one it was never told of).
 * In both modes make_unique(std::nothrow, ...) returns an empty pointer instead, for code that
 * handles exhaustion itself.
 *
 * Mixed modes. Translation units built with and without exceptions or RTTI may be linked into one
 * program, and shared objects built either way loaded into one process. Each unit keeps its own
 * behaviour: whatever the mode changes in the generated code lives in inline namespaces named after
 * the mode (exceptions_on or exceptions_off, and for the resource, whose vtable carries the type
 * information or not, rtti_on or rtti_off), so no unit's inline code stands in for another's.
 * Memory, deleters and unique_ptr types are the same in every mode; resources of the same module
 * compare equal across modes and across shared objects (see resource::do_is_equal). An interface
 * between units of different modes that names ymalloc::resource, ymalloc::allocator or a container
 * over the latter does not link: pass a std::pmr::memory_resource * or the module id instead.
 *
 * RTTI is not needed: resources recognise each other without dynamic_cast (which would also crash
 * on a resource whose vtable was built without type information), and the deleter finds a
 * polymorphic object's block with dynamic_cast<void *>, which the GNU and Clang compilers accept
 * without RTTI.
 */
#ifndef YMALLOC_HPP
#define YMALLOC_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
#define YMALLOC_HPP_EXCEPTION_MODE exceptions_on
#else
#define YMALLOC_HPP_EXCEPTIONS 0
#define YMALLOC_HPP_EXCEPTION_MODE exceptions_off
#endif
#if defined(__cpp_rtti) || defined(__GXX_RTTI)
#define YMALLOC_HPP_RTTI_MODE rtti_on
#else
#define YMALLOC_HPP_RTTI_MODE rtti_off
#endif
#if defined(__GNUC__)
#define YMALLOC_HPP_PROCESS_WIDE __attribute__((visibility("default")))
#else
#define YMALLOC_HPP_PROCESS_WIDE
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
    if (at % 8 != named_residue) {
        std::fprintf(stderr, "ymalloc: named block %p is not 4 bytes past an 8-byte boundary, stopping\n", named);
        std::abort();
    }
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
        // The distance from a 4 mod 8 address to an 8-aligned one: anything else is not ours.
        if (offset % 8 != named_residue) {
            std::fprintf(stderr, "ymalloc: %p has no named block before it (distance %u), stopping\n", ptr,
                         static_cast<unsigned>(offset));
            std::abort();
        }
        named -= offset;
    }
    yfree_named(named);
}

// A resource that is asking another whether they are equal, innermost first. One list per thread
// for the whole process (default visibility, so that shared objects built with hidden visibility
// share it too), and the same in every mode.
struct equality_mark {
    const std::pmr::memory_resource *asker;
    std::uint32_t id;
    const equality_mark *outer;
};
YMALLOC_HPP_PROCESS_WIDE inline thread_local const equality_mark *equality_marks = nullptr;

inline const equality_mark *find_mark(const std::pmr::memory_resource *asker) noexcept
{
    for (const equality_mark *mark = equality_marks; mark != nullptr; mark = mark->outer)
        if (mark->asker == asker)
            return mark;
    return nullptr;
}

}  // namespace detail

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
inline namespace YMALLOC_HPP_EXCEPTION_MODE {

// What a throwing entry point does once the library has counted a failure.
[[noreturn]] inline void out_of_memory([[maybe_unused]] std::uint32_t id, [[maybe_unused]] std::size_t bytes,
                                       [[maybe_unused]] std::size_t alignment)
{
#if YMALLOC_HPP_EXCEPTIONS
    throw std::bad_alloc();
#else
    std::fprintf(stderr, "ymalloc: no memory for module 0x%08x: %zu bytes aligned to %zu, stopping\n",
                 static_cast<unsigned>(id), bytes, alignment);
    std::abort();
#endif
}

inline void *allocate_or_fail(std::uint32_t id, std::size_t bytes, std::size_t alignment)
{
    void *ptr = allocate(id, bytes, alignment);
    if (ptr == nullptr)
        out_of_memory(id, bytes, alignment);
    return ptr;
}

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

}  // namespace YMALLOC_HPP_EXCEPTION_MODE
}  // namespace detail

inline namespace YMALLOC_HPP_EXCEPTION_MODE {
inline namespace YMALLOC_HPP_RTTI_MODE {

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

    // True for a ymalloc resource of the same module, built in any mode, and for a resource that
    // answers the question as one does (one that passes it on to a ymalloc resource upstream).
    //
    // The other's type is never asked: a ymalloc resource puts a mark naming itself and its module
    // on this thread's list and asks the other in turn. A ymalloc resource asked by a marked one
    // answers from the mark; a foreign resource answers as it would about any resource; one that
    // asks back finds the asker already marked and gets false, so no two ask each other for ever.
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override
    {
        if (&other == this)
            return true;
        if (const detail::equality_mark *mark = detail::find_mark(&other))
            return mark->id == id_;
        if (detail::find_mark(this) != nullptr)
            return false;
        const detail::equality_mark mine{this, id_, detail::equality_marks};
        detail::equality_marks = &mine;
        const bool equal = other.is_equal(*this);
        detail::equality_marks = mine.outer;
        return equal;
    }

    std::uint32_t id_;
};

}  // namespace YMALLOC_HPP_RTTI_MODE

// An allocator charging to one module, for containers that take an allocator type. Rebinding copies
// keep the module; two allocators are equal exactly when their ids are.
//
// All three propagation traits are true, unlike std::pmr::polymorphic_allocator's: a container
// assigned or swapped takes the other's module with its contents. So a move assignment between
// modules takes the other's buffer without copying an element, swapping containers of different
// modules is well defined (with non-propagating allocators it is undefined), and after a copy
// assignment the target charges the source's module, every block staying charged to the module of
// the allocator that made it. A container that must stay with one module whatever is assigned to
// it is a std::pmr container over a ymalloc::resource. No default constructor: every allocator
// names its module.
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

}  // namespace YMALLOC_HPP_EXCEPTION_MODE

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
#undef YMALLOC_HPP_EXCEPTION_MODE
#undef YMALLOC_HPP_RTTI_MODE
#undef YMALLOC_HPP_PROCESS_WIDE

#endif

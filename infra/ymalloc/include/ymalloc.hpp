/* ymalloc.hpp: the C++ interface of ymalloc, header-only, over the C calls of ymalloc.h.
 *
 * Charges standard containers and smart pointers to a module: a polymorphic memory resource for
 * std::pmr containers, an allocator for the others, a deleter, make_unique and
 * make_unique_for_overwrite for single objects and arrays, and thin helpers for the counters and
 * the walk over module ids. C++17 and later, with libstdc++ or libc++; every call ends in the
 * library's named entry points, so counters, heads, checks and fatal stops are the library's own
 * (id 0 stops the process on the first allocation, as ymalloc_named does). Nothing of this header
 * is exported by libymalloc: it is compiled into the client.
 *
 * Threads: the runtime's flag ythread_state (yruntime.h) starts at 1, threaded: safe from any thread.
 * A process that only ever runs one thread may set it to 0 before its first allocation, to go faster.
 *
 * Standard libraries without <memory_resource> (libc++ before 16): ymalloc::resource is left out
 * and YMALLOC_HPP_HAS_RESOURCE is 0; everything else serves as usual. It is 1 where the resource is.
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
 * Arrays from make_unique. An array whose elements have a destructor that does something keeps its
 * element count in front of its first element, in max(sizeof(size_t), alignof(T)) bytes charged
 * with the array (8 on x86-64, 4 on 32-bit ARM for elements aligned to 4 or less): the deleter is
 * empty, a ymalloc::unique_ptr<T[]> is one pointer wide, and release() and reset() hand arrays
 * between pointers with their counts. Arrays of trivially destructible elements have no count.
 *
 * Refusals and exhaustion. The library refuses every block whose size and head together do not fit
 * in 32 bits; allocator::max_size() is the largest count it can lay out for its type, so containers
 * throw std::length_error beyond it without asking. A request that cannot be laid out (size plus
 * padding beyond size_t, an element count whose product overflows, an alignment that is not a power
 * of two) is passed to the library as a request of SIZE_MAX bytes, which it refuses: no block, one
 * failure counted for the module, never a wrapped size. A request the library cannot serve (memory
 * gone, or too large for the head) counts one failure there too. Then:
 * - with exceptions (__cpp_exceptions or __EXCEPTIONS defined): std::bad_alloc is thrown by
 *   resource's allocation, allocator::allocate, make_unique and make_unique_for_overwrite;
 * - without exceptions: those write one line naming the module to stderr and stop the process with
 *   std::abort(), once the failure is counted (a standard container cannot be handed a null
 *   pointer, and a program built without exceptions cannot recover from one it was never told of).
 * In both modes make_unique(std::nothrow, ...) and make_unique_for_overwrite(std::nothrow, ...)
 * return an empty pointer instead, for code that handles exhaustion itself.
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

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#if __has_include(<memory_resource>)
#include <memory_resource>
#define YMALLOC_HPP_HAS_RESOURCE 1
#else
#define YMALLOC_HPP_HAS_RESOURCE 0
#endif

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

// The largest size the library lays out: size and head together fit the head's 32-bit size word.
inline constexpr std::size_t largest_request = std::size_t{UINT32_MAX} - YMALLOC_HEAD_SIZE;

// A conversion that is a no-op on some targets: written once here, so that clients' -Wuseless-cast
// stays quiet on every target.
template <class To, class From>
constexpr To to(From value) noexcept
{
    return static_cast<To>(value);
}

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
    const auto offset = to<std::uint32_t>(aligned - at);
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
            std::fprintf(stderr, "ymalloc: %p has no named block before it (distance %" PRIu32 "), stopping\n", ptr,
                         offset);
            std::abort();
        }
        named -= offset;
    }
    yfree_named(named);
}

// An array from make_unique whose elements need destruction keeps its count in the count_room<T>
// bytes before its first element; other arrays start at their block.
template <class T>
inline constexpr bool counted_array = !std::is_trivially_destructible_v<T>;
template <class T>
inline constexpr std::size_t count_room =
    !counted_array<T> ? 0 : alignof(T) > sizeof(std::size_t) ? alignof(T) : sizeof(std::size_t);

// The bytes asked for an array of n elements, its count included; SIZE_MAX when they overflow.
template <class T>
constexpr std::size_t array_request(std::size_t n) noexcept
{
    const std::size_t bytes = array_bytes(n, sizeof(T));
    return bytes > SIZE_MAX - count_room<T> ? SIZE_MAX : bytes + count_room<T>;
}

template <class T>
void *untyped(T *ptr) noexcept
{
    return const_cast<void *>(static_cast<const volatile void *>(ptr));
}

#if YMALLOC_HPP_HAS_RESOURCE
// A question a ymalloc resource is asking another resource (is_equal), innermost first. One list per
// thread for the whole process (default visibility, so that shared objects built with hidden
// visibility share it too), and the same in every mode.
struct equality_question {
    const std::pmr::memory_resource *asker;  // a ymalloc resource
    std::uint32_t id;                        // the asker's module
    const std::pmr::memory_resource *asked;
    const equality_question *outer;
};
YMALLOC_HPP_PROCESS_WIDE inline thread_local const equality_question *equality_questions = nullptr;
#endif

}  // namespace detail

// Destroys an object from make_unique and releases its block. Converts from the deleter of a derived
// type when T's destructor is virtual: the block is then found from the most derived object, so a
// base at any offset, and a derived type of any alignment, release correctly. Converts from the
// deleter of a less qualified T (unique_ptr<const T> from unique_ptr<T>) in every case.
template <class T>
struct deleter {
    constexpr deleter() noexcept = default;

    template <class U,
              std::enable_if_t<std::is_convertible_v<U *, T *> &&
                                   (std::is_same_v<std::remove_cv_t<U>, std::remove_cv_t<T>> ||
                                    std::has_virtual_destructor_v<T>),
                               int> = 0>
    constexpr deleter(const deleter<U> &) noexcept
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
            block = detail::untyped(ptr);
        ptr->~T();
        detail::release(block);
    }
};

// Destroys the elements of an array from make_unique, last first, and releases its block. Converts
// from the deleter of an array of less qualified elements (unique_ptr<const T[]> from
// unique_ptr<T[]>).
template <class T>
struct deleter<T[]> {
    constexpr deleter() noexcept = default;

    template <class U, std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>, int> = 0>
    constexpr deleter(const deleter<U[]> &) noexcept
    {
    }

    void operator()(T *ptr) const noexcept
    {
        static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
        if (ptr == nullptr)
            return;
        char *block = static_cast<char *>(detail::untyped(ptr)) - detail::count_room<T>;
        if constexpr (detail::counted_array<T>) {
            std::size_t count = 0;
            std::memcpy(&count, block, sizeof count);
            for (std::size_t i = count; i > 0; --i)
                ptr[i - 1].~T();
        }
        detail::release(block);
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
    std::fprintf(stderr, "ymalloc: no memory for module 0x%08" PRIx32 ": %zu bytes aligned to %zu, stopping\n", id,
                 bytes, alignment);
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

// How make_unique and make_unique_for_overwrite initialise what they make.
enum class init { value, overwrite };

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
unique_ptr<T> construct_for_overwrite(void *block)
{
    if (block == nullptr)
        return nullptr;
    block_guard guard{block};
    T *object = ::new (block) T;
    guard.block = nullptr;
    return unique_ptr<T>(object);
}

template <class T, init how>
unique_ptr<T[]> construct_array(void *block, std::size_t n)
{
    if (block == nullptr)
        return nullptr;
    block_guard guard{block};
    T *first = static_cast<T *>(static_cast<void *>(static_cast<char *>(block) + count_room<T>));
    // Destroys the elements already made when one throws.
    if constexpr (how == init::value)
        std::uninitialized_value_construct_n(first, n);
    else
        std::uninitialized_default_construct_n(first, n);
    if constexpr (counted_array<T>)
        std::memcpy(block, &n, sizeof n);
    guard.block = nullptr;
    return unique_ptr<T[]>(first);
}

template <class T, init how>
unique_ptr<T[]> make_array(std::uint32_t id, std::size_t n)
{
    return construct_array<T, how>(allocate_or_fail(id, array_request<T>(n), alignof(T)), n);
}

template <class T, init how>
unique_ptr<T[]> make_array(const std::nothrow_t &, std::uint32_t id, std::size_t n)
{
    return construct_array<T, how>(allocate(id, array_request<T>(n), alignof(T)), n);
}

}  // namespace YMALLOC_HPP_EXCEPTION_MODE
}  // namespace detail

inline namespace YMALLOC_HPP_EXCEPTION_MODE {

#if YMALLOC_HPP_HAS_RESOURCE
inline namespace YMALLOC_HPP_RTTI_MODE {

// A memory resource charging everything it hands out to one module. It holds nothing but the id, so
// it may be destroyed while its memory lives on (any resource of the same module releases it).
// Constant-initialised wherever its id is a constant: a resource at namespace scope serves other
// units' static initialisers, and may be declared constinit. Neither copied nor assigned, as the
// standard library's own resources: containers hold its address, and an assignment would move
// every one of them to another module.
class resource final : public std::pmr::memory_resource {
public:
    constexpr explicit resource(std::uint32_t id) noexcept : id_(id) {}
    resource(const resource &) = delete;
    resource &operator=(const resource &) = delete;

    [[nodiscard]] constexpr std::uint32_t id() const noexcept { return id_; }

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
    // answers the question as one does (one that passes it on to a ymalloc resource upstream, in
    // either direction), whichever of the two is asked.
    //
    // The other's type is never asked: a ymalloc resource puts the question, naming itself, its
    // module and the other, on this thread's list and asks the other in turn. A ymalloc resource
    // asked by one with a question on the list answers from it; a foreign resource answers as it
    // would about any resource, and may ask further resources. Only a question already on the list
    // is answered false, so no two resources ask each other for ever.
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override
    {
        if (&other == this)
            return true;
        for (const detail::equality_question *q = detail::equality_questions; q != nullptr; q = q->outer)
            if (q->asker == &other)
                return q->id == id_;
        for (const detail::equality_question *q = detail::equality_questions; q != nullptr; q = q->outer)
            if (q->asker == this && q->asked == &other)
                return false;
        const detail::equality_question mine{this, id_, &other, detail::equality_questions};
        detail::equality_questions = &mine;
        const bool equal = other.is_equal(*this);
        detail::equality_questions = mine.outer;
        return equal;
    }

    std::uint32_t id_;
};

}  // namespace YMALLOC_HPP_RTTI_MODE
#endif

// An allocator charging to one module, for containers that take an allocator type. Rebinding copies
// keep the module; two allocators are equal exactly when their ids are. No default constructor:
// every allocator names its module.
//
// A container keeps the module it was built with when another is copied into it (copy assignment
// does not propagate: the copy is made in the target's module, as a std::pmr container keeps its
// resource). Move assignment and swap take the other's buffer, and with it its module (both
// propagate), so every block stays charged to the module of the allocator that holds it, no element
// is copied, and swapping containers of different modules is well defined (with a non-propagating
// swap it would be undefined). A copy-constructed container charges the source's module.
template <class T>
class allocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    constexpr explicit allocator(std::uint32_t id) noexcept : id_(id) {}

    template <class U>
    constexpr allocator(const allocator<U> &other) noexcept : id_(other.id())
    {
    }

    [[nodiscard]] constexpr std::uint32_t id() const noexcept { return id_; }

    // Room for n objects aligned to alignof(T), over-aligned types included; std::bad_alloc (or
    // std::abort() without exceptions) when n * sizeof(T) overflows, is refused or finds no memory.
    [[nodiscard]] T *allocate(std::size_t n)
    {
        return static_cast<T *>(detail::allocate_or_fail(id_, detail::array_bytes(n, sizeof(T)), alignof(T)));
    }

    void deallocate(T *ptr, std::size_t) noexcept { detail::release(ptr); }

    // The most objects the library can lay out in one block (2^32 - 13 bytes, the alignment padding
    // included); more are always refused. Whether that much memory is there is another matter.
    [[nodiscard]] constexpr std::size_t max_size() const noexcept
    {
        return (detail::largest_request - detail::padding(alignof(T))) / sizeof(T);
    }

private:
    std::uint32_t id_;
};

template <class T, class U>
constexpr bool operator==(const allocator<T> &a, const allocator<U> &b) noexcept
{
    return a.id() == b.id();
}

template <class T, class U>
constexpr bool operator!=(const allocator<T> &a, const allocator<U> &b) noexcept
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
    return detail::make_array<std::remove_extent_t<T>, detail::init::value>(id, n);
}

template <class T>
[[nodiscard]] typename detail::unique_kind<T>::array make_unique(const std::nothrow_t &nothrow, std::uint32_t id,
                                                                 std::size_t n)
{
    return detail::make_array<std::remove_extent_t<T>, detail::init::value>(nothrow, id, n);
}

// As make_unique, but default-initialised: scalars and arrays of them are left as the block holds
// them (indeterminate, not zeroed), for memory that is written before it is read.
template <class T>
[[nodiscard]] typename detail::unique_kind<T>::single make_unique_for_overwrite(std::uint32_t id)
{
    return detail::construct_for_overwrite<T>(detail::allocate_or_fail(id, sizeof(T), alignof(T)));
}

template <class T>
[[nodiscard]] typename detail::unique_kind<T>::single make_unique_for_overwrite(const std::nothrow_t &,
                                                                                std::uint32_t id)
{
    return detail::construct_for_overwrite<T>(detail::allocate(id, sizeof(T), alignof(T)));
}

template <class T>
[[nodiscard]] typename detail::unique_kind<T>::array make_unique_for_overwrite(std::uint32_t id, std::size_t n)
{
    return detail::make_array<std::remove_extent_t<T>, detail::init::overwrite>(id, n);
}

template <class T>
[[nodiscard]] typename detail::unique_kind<T>::array make_unique_for_overwrite(const std::nothrow_t &nothrow,
                                                                               std::uint32_t id, std::size_t n)
{
    return detail::make_array<std::remove_extent_t<T>, detail::init::overwrite>(nothrow, id, n);
}

template <class T, class... Args>
typename detail::unique_kind<T>::bounded make_unique(Args &&...) = delete;

template <class T, class... Args>
typename detail::unique_kind<T>::bounded make_unique_for_overwrite(Args &&...) = delete;

}  // namespace YMALLOC_HPP_EXCEPTION_MODE

// One module's counters, as ymalloc_get_stats reads them. The counters are read one after another
// while other threads may allocate, so two reads of a busy module may differ in any field.
struct stats {
    std::uint64_t allocations;      // successful named allocations, ever
    std::uint64_t releases;         // blocks released (last reference dropped), ever
    std::uint64_t failures;         // named allocations refused or out of memory, ever
    std::uint64_t live_bytes;       // held by live blocks, heads and alignment padding included
    std::uint64_t requested_bytes;  // asked for by callers for live blocks, alignment padding included
    std::uint64_t live_blocks;      // allocations - releases, as read (0 if the releases read more)

    friend constexpr bool operator==(const stats &a, const stats &b) noexcept
    {
        return a.allocations == b.allocations && a.releases == b.releases && a.failures == b.failures &&
               a.live_bytes == b.live_bytes && a.requested_bytes == b.requested_bytes &&
               a.live_blocks == b.live_blocks;
    }
    friend constexpr bool operator!=(const stats &a, const stats &b) noexcept { return !(a == b); }
};

// The counters of module id; empty when id has no record (nothing was ever allocated for it) or
// the counters cannot be read (a failed lock in threaded mode).
[[nodiscard]] inline std::optional<stats> get_stats(std::uint32_t id) noexcept
{
    stats s{};
    if (ymalloc_get_stats(id, &s.allocations, &s.releases, &s.failures, &s.live_bytes, &s.requested_bytes) !=
        YMALLOC_OK)
        return std::nullopt;
    s.live_blocks = s.allocations > s.releases ? s.allocations - s.releases : 0;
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

[[nodiscard]] inline module_range modules() noexcept { return module_range(); }

}  // namespace ymalloc

#undef YMALLOC_HPP_EXCEPTIONS
#undef YMALLOC_HPP_EXCEPTION_MODE
#undef YMALLOC_HPP_RTTI_MODE
#undef YMALLOC_HPP_PROCESS_WIDE

#endif

// Every entry point the preload replaces, each a forward into preload.h with the caller's return
// address, the address that picks the object charged. Nothing here may be inlined into a caller
// or call another entry point, or the address would be the preload's own.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "preload.h"

// C linkage keeps the plain C names, which the dynamic linker needs to bind other objects' calls
// here. Default visibility exports them even in a build that hides symbols.
#define YP_EXPORT extern "C" __attribute__((visibility("default"), noinline))
#define YP_CXX_EXPORT __attribute__((visibility("default"), noinline))
// Level 0 is the return address of the function this expands in, so it must be written in the
// entry point itself; in a helper it would give an address inside the entry point.
#define CALLER reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))

using yp::allocate;

YP_EXPORT void *malloc(std::size_t size) { return allocate(size, 0, false, CALLER); }

// Takes no caller address: the release is worked out from the pointer alone, as in every operator
// delete below.
YP_EXPORT void free(void *ptr) { yp::release(ptr); }

YP_EXPORT void *calloc(std::size_t count, std::size_t size)
{
    std::size_t bytes;
    // The product is checked because a wrapped one would give a block far smaller than asked for:
    // with a 64-bit size_t, 2^61 elements of 16 bytes wrap to 0.
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return allocate(bytes, 0, true, CALLER);
}

YP_EXPORT void *realloc(void *ptr, std::size_t size) { return yp::resize(ptr, size, CALLER); }

YP_EXPORT void *reallocarray(void *ptr, std::size_t count, std::size_t size)
{
    std::size_t bytes;
    // Overflow returns before resize is reached, so the block at ptr is untouched and still
    // belongs to the caller.
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return yp::resize(ptr, bytes, CALLER);
}

YP_EXPORT int posix_memalign(void **out, std::size_t align, std::size_t size)
{
    // Accepts only powers of two that are multiples of the pointer size. With 8-byte pointers, 4
    // fails the first test; 24 passes it but fails the second, as 24 & 23 is 16. Zero passes both,
    // hence the third.
    if (align % sizeof(void *) != 0 || (align & (align - 1)) != 0 || align == 0)
        return EINVAL;
    // Failure is reported by the return value alone, so errno is put back whatever allocate does
    // to it. On failure *out is not written.
    const int saved = errno;
    void *p = allocate(size, align, false, CALLER);
    errno = saved;
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

YP_EXPORT void *aligned_alloc(std::size_t align, std::size_t size) { return yp::aligned(align, size, CALLER); }

YP_EXPORT void *memalign(std::size_t align, std::size_t size) { return yp::aligned(align, size, CALLER); }

YP_EXPORT void *valloc(std::size_t size) { return yp::aligned(4096, size, CALLER); }

YP_EXPORT void *pvalloc(std::size_t size)
{
    // Keeps the rounding below from wrapping past SIZE_MAX to a tiny size.
    if (size > SIZE_MAX - 4095) {
        errno = ENOMEM;
        return nullptr;
    }
    // Rounds up to whole 4096-byte pages: 5000 becomes 9095, then 8192. A size of 0 stays 0.
    return yp::aligned(4096, (size + 4095) & ~std::size_t{4095}, CALLER);
}

YP_EXPORT std::size_t malloc_usable_size(void *ptr) { return yp::usable(ptr); }

YP_EXPORT char *strdup(const char *s)
{
    // Counts the terminator, so the one memcpy brings it along.
    const std::size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(allocate(n, 0, false, CALLER));
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

YP_EXPORT char *strndup(const char *s, std::size_t max)
{
    // Reads at most max bytes, so s may lack a terminator within them. For "hello" and max 3, n is
    // 3 and 4 bytes are allocated; the terminator is added by hand.
    const std::size_t n = strnlen(s, max);
    auto *p = static_cast<char *>(allocate(n + 1, 0, false, CALLER));
    if (p != nullptr) {
        std::memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

// C++: new charged to the code that wrote it. On exhaustion the C++ runtime's own operator of the
// same form takes over (new handler, std::bad_alloc), so this unit has unwind tables.
enum NewKind { kNew, kNewArray, kNewNothrow, kNewArrayNothrow, kNewAligned, kNewArrayAligned,
               kNewAlignedNothrow, kNewArrayAlignedNothrow };

// A macro rather than a function, so that CALLER expands inside each operator. The body refers to
// size by name, so every operator using it must call its first parameter that.
#define YP_NEW(kind, align, ...)                                              \
    {                                                                         \
        void *p = allocate(size, align, false, CALLER);                       \
        return p != nullptr ? p : yp::cxx_new_failed(kind, size, align);      \
    }

YP_CXX_EXPORT void *operator new(std::size_t size) YP_NEW(kNew, 0)
YP_CXX_EXPORT void *operator new[](std::size_t size) YP_NEW(kNewArray, 0)
YP_CXX_EXPORT void *operator new(std::size_t size, const std::nothrow_t &) noexcept YP_NEW(kNewNothrow, 0)
YP_CXX_EXPORT void *operator new[](std::size_t size, const std::nothrow_t &) noexcept YP_NEW(kNewArrayNothrow, 0)
YP_CXX_EXPORT void *operator new(std::size_t size, std::align_val_t a)
    YP_NEW(kNewAligned, static_cast<std::size_t>(a))
YP_CXX_EXPORT void *operator new[](std::size_t size, std::align_val_t a)
    YP_NEW(kNewArrayAligned, static_cast<std::size_t>(a))
YP_CXX_EXPORT void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
    YP_NEW(kNewAlignedNothrow, static_cast<std::size_t>(a))
YP_CXX_EXPORT void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
    YP_NEW(kNewArrayAlignedNothrow, static_cast<std::size_t>(a))

YP_CXX_EXPORT void operator delete(void *p) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete[](void *p) noexcept { yp::release(p); }
// The size and alignment passed to these forms are ignored, so a mismatch with the matching new
// has no effect here.
YP_CXX_EXPORT void operator delete(void *p, std::size_t) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete[](void *p, std::size_t) noexcept { yp::release(p); }
// The compiler calls the nothrow forms when a constructor throws inside a nothrow new expression.
YP_CXX_EXPORT void operator delete(void *p, const std::nothrow_t &) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete[](void *p, const std::nothrow_t &) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete(void *p, std::align_val_t) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete[](void *p, std::align_val_t) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete(void *p, std::size_t, std::align_val_t) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { yp::release(p); }
YP_CXX_EXPORT void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { yp::release(p); }

// The preload's layers, bottom up: the C library's allocator (what the guard and foreign blocks
// use), the objects (caller address to module id), the blocks (the preload's word in front of a
// named block, and which pointers are ours), the session (start, the exit report, fork). The
// entry points in interpose.cpp are one-line forwards into this.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *ptr, std::size_t size);
void __libc_free(void *ptr);
void *__libc_memalign(std::size_t align, std::size_t size);
}

namespace yp {

// Writes "ymalloc preload: ", what, detail and a line end to standard error with plain writes (no
// allocation), then aborts.
[[noreturn]] void stop(const char *what, const char *detail);

// alignof(max_align_t) of the C library's malloc: 16 on x86-64, 8 on 32-bit ARM.
constexpr std::size_t kAlign = alignof(std::max_align_t);

// --- the guard ----------------------------------------------------------------------------------

// Above 0 while one of the interposed functions runs on this thread: what is allocated meanwhile
// (by the preload, the library, the tracking allocator, the C library) comes straight from the C
// library's allocator. Initial-exec: the preload is loaded with the program.
extern constinit thread_local unsigned t_depth __attribute__((tls_model("initial-exec")));

struct Entered {
    Entered() { ++t_depth; }
    ~Entered() { --t_depth; }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;
};

// True once the preload has started (starting it on the first call). False while it starts, on
// the thread starting it or any other: such calls take the C library's allocator.
bool start_slow();
extern constinit int g_started;
inline bool started()
{
    if (__builtin_expect(__atomic_load_n(&g_started, __ATOMIC_ACQUIRE) != 0, 1))
        return true;
    return start_slow();
}

// The C library's own malloc_usable_size (the interposed name is ours).
std::size_t libc_usable_size(void *ptr);

// --- objects ------------------------------------------------------------------------------------

// Starts the table: own id 0 named, the name callback registered. Called once, at start.
void objects_start();

// The module id of the object whose code holds addr (own id 0 when none does).
std::uint32_t object_id_slow(std::uintptr_t addr);
struct ObjectCache {
    std::uintptr_t start, size;  // the cached code range [start, start + size)
    std::uint32_t id, generation;
};
extern constinit thread_local ObjectCache t_object_cache __attribute__((tls_model("initial-exec")));
extern constinit std::uint32_t g_generation;  // even; grows by 2 with every rebuild
inline std::uint32_t object_id(std::uintptr_t addr)
{
    const ObjectCache &c = t_object_cache;
    if (__builtin_expect(c.generation == __atomic_load_n(&g_generation, __ATOMIC_RELAXED) && addr - c.start < c.size, 1))
        return c.id;
    return object_id_slow(addr);
}

// Rebuilds the table from the loader's list now (after dlclose).
void objects_rebuild();

// Fork handlers of the table's lock.
void objects_lock();
void objects_unlock();

// --- blocks -------------------------------------------------------------------------------------

// The ranges where the loader's early allocator put its blocks, read at start.
void early_start();

// A new block of size bytes charged to id, aligned to align (0: kAlign), zero-filled when asked.
// NULL with errno ENOMEM when memory runs out.
void *block_alloc(std::uint32_t id, std::size_t size, std::size_t align, bool zero);
// Releases any pointer free may be given.
void block_free(void *ptr);
// realloc of a non-null ptr: caller names the object a loader's block moves to.
void *block_realloc(void *ptr, std::size_t size, std::uintptr_t caller);
std::size_t block_usable(void *ptr);

// The path /proc/self/maps shows for the mapping holding addr, without " (deleted)", cut to cap - 1
// bytes; false when there is none (or /proc cannot be read). Callers hold the objects' lock, or
// run at start.
bool maps_path_of(std::uintptr_t addr, char *out, std::size_t cap);

// The per-process key mixed into every block's word, set at start.
extern constinit std::uint32_t g_key;

// --- entry points -------------------------------------------------------------------------------

inline void *raw_alloc(std::size_t size, std::size_t align, bool zero)
{
    if (align > kAlign)
        return __libc_memalign(align, size);
    return zero ? __libc_calloc(1, size) : __libc_malloc(size);
}

// malloc, calloc and the aligned forms, for code at caller.
inline void *allocate(std::size_t size, std::size_t align, bool zero, std::uintptr_t caller)
{
    if (t_depth != 0 || !started())
        return raw_alloc(size, align, zero);
    Entered entered;
    return block_alloc(object_id(caller), size, align, zero);
}

inline void release(void *ptr)
{
    if (ptr == nullptr)
        return;
    if (t_depth == 0)
        started();  // the loader's ranges are read before any pointer is judged
    Entered entered;
    block_free(ptr);
}

void *resize(void *ptr, std::size_t size, std::uintptr_t caller);
std::size_t usable(void *ptr);

// memalign's rules (aligned_alloc, valloc and pvalloc use them too): an alignment that is not a
// power of two is rounded up to one; NULL with EINVAL for one too large to round.
void *aligned(std::size_t align, std::size_t size, std::uintptr_t caller);

// What operator new does when no memory is left: the C++ runtime's own operator new of the same
// form (kind), which runs the new handler and throws std::bad_alloc, or returns NULL for nothrow.
void *cxx_new_failed(int kind, std::size_t size, std::size_t align);

}  // namespace yp

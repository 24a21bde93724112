// Attribution: the caller's address to the module id of the loaded object whose code holds it.
//
// The code ranges of every loaded object (their executable PT_LOAD segments) sit in one sorted
// table, rebuilt under a lock from the loader's list (dl_iterate_phdr) and read without one: a
// reader takes the generation before and after its search and searches again when a rebuild ran
// in between (a sequence lock; the generation is odd while a rebuild writes). A thread keeps the
// range it found last, valid while the generation stays, so a hit is a compare of the generation
// and one of the range. Ids and names are never taken back: an object keeps its own id for the
// life of the process, and the same path loaded again takes its old one.
#include <atomic>
#include <cstring>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include "preload.h"
#include "ymalloc.h"
#include "ymalloc_preload.h"

extern "C" {
__attribute__((visibility("default"))) constinit ymalloc_preload_table ymalloc_preload_objects = {
    YMALLOC_PRELOAD_MAGIC, YMALLOC_PRELOAD_COMP, YMALLOC_PRELOAD_OBJECTS, 0, {}};
}

namespace yp {

constinit thread_local ObjectCache t_object_cache __attribute__((tls_model("initial-exec"))) = {0, 0, 0, 1};
constinit std::uint32_t g_generation = 0;

namespace {

struct CodeRange {
    std::uintptr_t start, end;
    std::uint32_t own;
};

constexpr std::size_t kMaxRanges = 2 * YMALLOC_PRELOAD_OBJECTS;

// The published table, read under the sequence lock through relaxed atomic loads.
constinit CodeRange g_ranges[kMaxRanges]{};
constinit std::size_t g_range_count = 0;

// Under g_lock: the path hash of every own id met (0 for own id 0) and the rebuild's scratch. The
// loader's counts at the last rebuild are written under it and read without it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
constinit std::uint64_t g_path_hash[YMALLOC_PRELOAD_OBJECTS]{};
constinit unsigned long long g_adds = 0, g_subs = 0;
constinit CodeRange g_scratch[kMaxRanges]{};
constinit std::size_t g_scratch_count = 0;

std::uint32_t id_of(std::uint32_t own) { return YMALLOC_MAKE_ID(YMALLOC_PRELOAD_COMP, own); }

const char *name_of(std::uint32_t id)
{
    const std::uint32_t own = YMALLOC_ID_OWN(id);
    if (own >= __atomic_load_n(&ymalloc_preload_objects.count, __ATOMIC_ACQUIRE))
        return nullptr;
    return ymalloc_preload_objects.names[own];
}

std::uint64_t path_hash(const char *path, bool program)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char *p = path; *p != '\0'; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
    return program ? h ^ 0x9e3779b97f4a7c15ull : h | 1;  // never 0, the program apart
}

void set_name(std::uint32_t own, const char *path)
{
    const char *base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    char *to = ymalloc_preload_objects.names[own];
    std::size_t n = std::strlen(base);
    if (n >= YMALLOC_PRELOAD_NAME_BYTES)
        n = YMALLOC_PRELOAD_NAME_BYTES - 1;
    std::memcpy(to, base, n);
    to[n] = '\0';
}

// The own id of the object at path, whose code starts at code: its old one, or a new one named
// from the mappings (0 once the table is full).
std::uint32_t own_of(const char *path, bool program, std::uintptr_t code)
{
    const std::uint64_t h = path_hash(path, program);
    const std::uint32_t count = ymalloc_preload_objects.count;
    for (std::uint32_t own = 1; own < count; ++own)
        if (g_path_hash[own] == h)
            return own;
    if (count == YMALLOC_PRELOAD_OBJECTS)
        return YMALLOC_PRELOAD_UNKNOWN_OWN;
    char shown[512];
    if (code == 0 || !maps_path_of(code, shown, sizeof shown)) {
        if (program) {
            const ssize_t n = readlink("/proc/self/exe", shown, sizeof shown - 1);
            shown[n > 0 ? n : 0] = '\0';
            if (n <= 0)
                std::strcpy(shown, "[program]");
        } else {
            std::strncpy(shown, path, sizeof shown - 1);
            shown[sizeof shown - 1] = '\0';
        }
    }
    set_name(count, shown);
    g_path_hash[count] = h;
    __atomic_store_n(&ymalloc_preload_objects.count, count + 1, __ATOMIC_RELEASE);
    return count;
}

int collect(dl_phdr_info *info, std::size_t size, void *data)
{
    auto *first = static_cast<bool *>(data);
    const bool program = *first;
    *first = false;
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        __atomic_store_n(&g_adds, info->dlpi_adds, __ATOMIC_RELAXED);
        __atomic_store_n(&g_subs, info->dlpi_subs, __ATOMIC_RELAXED);
    }
    std::uintptr_t code = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && ph.p_memsz != 0) {
            code = info->dlpi_addr + ph.p_vaddr;
            break;
        }
    }
    if (code == 0)
        return 0;
    const char *path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    const std::uint32_t own = own_of(path, program, code);
    for (int i = 0; i < info->dlpi_phnum && g_scratch_count < kMaxRanges; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && ph.p_memsz != 0) {
            const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            g_scratch[g_scratch_count++] = CodeRange{start, start + ph.p_memsz, own};
        }
    }
    return 0;
}

int counts_only(dl_phdr_info *info, std::size_t size, void *data)
{
    auto *out = static_cast<unsigned long long *>(data);
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        out[0] = info->dlpi_adds;
        out[1] = info->dlpi_subs;
    }
    return 1;
}

// Rebuilds the table. The caller holds g_lock.
void rebuild_locked()
{
    g_scratch_count = 0;
    bool first = true;
    dl_iterate_phdr(collect, &first);
    // insertion sort: the loader's order is nearly sorted already, and this allocates nothing
    for (std::size_t i = 1; i < g_scratch_count; ++i) {
        const CodeRange r = g_scratch[i];
        std::size_t j = i;
        for (; j > 0 && g_scratch[j - 1].start > r.start; --j)
            g_scratch[j] = g_scratch[j - 1];
        g_scratch[j] = r;
    }
    // Release stores throughout, and acquire loads in search: a reader that sees any word of this
    // rebuild sees the odd generation after it, with no fence (which the thread sanitizer cannot
    // follow).
    std::atomic_ref<std::uint32_t> generation(g_generation);
    const std::uint32_t g = generation.load(std::memory_order_relaxed);
    generation.store(g + 1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < g_scratch_count; ++i) {
        std::atomic_ref<std::uintptr_t>(g_ranges[i].start).store(g_scratch[i].start, std::memory_order_release);
        std::atomic_ref<std::uintptr_t>(g_ranges[i].end).store(g_scratch[i].end, std::memory_order_release);
        std::atomic_ref<std::uint32_t>(g_ranges[i].own).store(g_scratch[i].own, std::memory_order_release);
    }
    std::atomic_ref<std::size_t>(g_range_count).store(g_scratch_count, std::memory_order_release);
    generation.store(g + 2, std::memory_order_release);
}

bool loader_changed()
{
    unsigned long long counts[2] = {0, 0};
    dl_iterate_phdr(counts_only, counts);
    return counts[0] != __atomic_load_n(&g_adds, __ATOMIC_RELAXED) ||
           counts[1] != __atomic_load_n(&g_subs, __ATOMIC_RELAXED);
}

// The range holding addr in the published table, taken whole under the sequence lock; found is
// false when no range holds it. A search that found no range reads every word it compared before
// the second generation: the acquire loads keep that load after them.
bool search(std::uintptr_t addr, CodeRange &out, std::uint32_t &generation_seen)
{
    std::atomic_ref<std::uint32_t> generation(g_generation);
    for (;;) {
        const std::uint32_t before = generation.load(std::memory_order_acquire);
        if (before % 2 != 0)
            continue;  // a rebuild is writing
        std::size_t lo = 0, hi = std::atomic_ref<std::size_t>(g_range_count).load(std::memory_order_acquire);
        if (hi > kMaxRanges)
            hi = kMaxRanges;
        bool found = false;
        CodeRange r{};
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::uintptr_t start = std::atomic_ref<std::uintptr_t>(g_ranges[mid].start).load(std::memory_order_acquire);
            if (addr < start) {
                hi = mid;
                continue;
            }
            const std::uintptr_t end = std::atomic_ref<std::uintptr_t>(g_ranges[mid].end).load(std::memory_order_acquire);
            if (addr >= end) {
                lo = mid + 1;
                continue;
            }
            r = CodeRange{start, end, std::atomic_ref<std::uint32_t>(g_ranges[mid].own).load(std::memory_order_acquire)};
            found = true;
            break;
        }
        if (generation.load(std::memory_order_relaxed) == before) {
            out = r;
            generation_seen = before;
            return found;
        }
    }
}

}  // namespace

void objects_start()
{
    std::strcpy(ymalloc_preload_objects.names[YMALLOC_PRELOAD_UNKNOWN_OWN], "[unknown]");
    __atomic_store_n(&ymalloc_preload_objects.count, 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_generation, 2u, __ATOMIC_RELEASE);
    ymalloc_init(id_of(0), name_of);
}

void objects_rebuild()
{
    pthread_mutex_lock(&g_lock);
    rebuild_locked();
    pthread_mutex_unlock(&g_lock);
}

void objects_lock() { pthread_mutex_lock(&g_lock); }
void objects_unlock() { pthread_mutex_unlock(&g_lock); }

// A miss never waits for the lock: a caller may hold the loader's lock (a dl_iterate_phdr
// callback that allocates) while the thread rebuilding waits for it. When another thread is
// rebuilding, the call is charged from the table as it stands, and not remembered.
std::uint32_t object_id_slow(std::uintptr_t addr)
{
    CodeRange r;
    std::uint32_t generation;
    bool found = search(addr, r, generation);
    if (!found && loader_changed()) {
        if (pthread_mutex_trylock(&g_lock) != 0) {
            found = search(addr, r, generation);
            return id_of(found ? r.own : YMALLOC_PRELOAD_UNKNOWN_OWN);
        }
        rebuild_locked();
        pthread_mutex_unlock(&g_lock);
        found = search(addr, r, generation);
    }
    if (!found)
        r = CodeRange{addr, addr + 1, YMALLOC_PRELOAD_UNKNOWN_OWN};  // this call site, remembered
    t_object_cache = ObjectCache{r.start, r.end - r.start, id_of(r.own), generation};
    return id_of(r.own);
}

}  // namespace yp

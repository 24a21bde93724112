// The preload's blocks. In front of the caller's data sits one 32-bit word, the block's tag: a mix
// of the data's address and the process's key, XOR-ed with the block's kind. A named block of the
// usual alignment is [library head, 12][tag][data]: the library's block plus 4 bytes, so that the
// data falls on kAlign when the block below is kAlign-aligned. An aligned block keeps the distance
// from the library's block to the data in the word before the tag. A block too large for the
// head's 32 bits comes from the C library with a header of its own, the distance in the same place.
//
// A pointer is ours when its tag matches and, for a named block, the head in front of it is a live
// head of one of the preload's ids: any other pointer is the C library's (blocks made under the
// guard, or by code that calls the C library's allocator itself) or the loader's (its early
// allocator, before the preload was in place), told apart by the ranges read at start.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "preload.h"
#include "ymalloc.h"
#include "ymalloc_preload.h"

namespace yp {

void stop(const char *what, const char *detail)
{
    constexpr char kPrefix[] = "ymalloc preload: ";
    (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    (void)!write(STDERR_FILENO, what, std::strlen(what));
    (void)!write(STDERR_FILENO, detail, std::strlen(detail));
    (void)!write(STDERR_FILENO, "\n", 1);
    abort();
}

constinit std::uint32_t g_key = 0;

namespace {

enum Kind : std::uint32_t { kNone = 0, kNamed = 1, kNamedAligned = 2, kLarge = 3 };

constexpr std::size_t kTagBytes = 4;
constexpr std::size_t kMaxAlign = std::size_t{1} << 28;  // larger alignments are refused (ENOMEM)
constexpr std::size_t kPage = 4096;
// The largest size a named block takes: its total (tag, alignment slack and head) must fit the
// head's 32 bits.
constexpr std::uint64_t kNamedTotalMax = 0xffffffffu - YMALLOC_HEAD_SIZE;

std::uint32_t load32(const void *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store32(void *p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::uint32_t mix(const void *data)
{
    const std::uint64_t a = reinterpret_cast<std::uintptr_t>(data);
    return static_cast<std::uint32_t>((a * 0x9e3779b97f4a7c15ull) >> 32) ^ g_key;
}

[[noreturn]] void broken(const char *why) { stop(why, ""); }

void put_tag(char *data, Kind kind) { store32(data - kTagBytes, mix(data) ^ kind); }

// A head of one of the preload's ids with one reference, whose requested size holds at least the
// distance to the data.
bool live_head(const char *named, std::uint32_t distance)
{
    const char *head = named - YMALLOC_HEAD_SIZE;
    const std::uint32_t id = load32(head) ^ YMALLOC_HEAD_ID_MASK;
    const std::uint32_t refs = load32(head + 4);
    const std::uint32_t total = load32(head + 8) ^ YMALLOC_HEAD_SIZE_MASK;
    return YMALLOC_ID_COMP(id) == YMALLOC_PRELOAD_COMP && !YMALLOC_ID_IS_ANON(id) &&
           YMALLOC_ID_OWN(id) < __atomic_load_n(&ymalloc_preload_objects.count, __ATOMIC_ACQUIRE) && refs == 1 &&
           total >= YMALLOC_HEAD_SIZE + distance;
}

struct Block {
    Kind kind;
    char *named;            // the library's pointer (named kinds)
    std::uint32_t distance; // from named (or the C library's block) to the data
};

// What data is. Reads the tag's word first, then only what the tag promises.
Block classify(char *data)
{
    const std::uint32_t kind = load32(data - kTagBytes) ^ mix(data);
    switch (kind) {
    case kNamed:
        if (live_head(data - kTagBytes, kTagBytes))
            return {kNamed, data - kTagBytes, kTagBytes};
        break;
    case kNamedAligned: {
        const std::uint32_t distance = load32(data - 2 * kTagBytes);
        if (distance >= 2 * kTagBytes && distance <= kMaxAlign + 2 * kTagBytes && distance % 4 == 0 &&
            live_head(data - distance, distance))
            return {kNamedAligned, data - distance, distance};
        break;
    }
    case kLarge: {
        const std::uint32_t distance = load32(data - 2 * kTagBytes);
        if (distance >= 16 && (distance & (distance - 1)) == 0 && distance <= kMaxAlign)
            return {kLarge, nullptr, distance};
        break;
    }
    default:
        break;
    }
    return {kNone, nullptr, 0};
}

// --- the loader's early blocks ------------------------------------------------------------------

struct Range {
    std::uintptr_t start, end;
};
constexpr unsigned kEarlyMax = 32;
constinit Range g_early[kEarlyMax]{};
constinit unsigned g_early_count = 0;

const Range *early_range(const void *p)
{
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    for (unsigned i = 0; i < g_early_count; ++i)
        if (a >= g_early[i].start && a < g_early[i].end)
            return &g_early[i];
    return nullptr;
}

std::uintptr_t hex_field(const char *&p, const char *end)
{
    std::uintptr_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            break;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

// One line of /proc/self/maps: its range, its permissions and its path (empty for none).
struct MapsLine {
    std::uintptr_t start, end;
    const char *perms;
    const char *path;
    std::size_t path_len;
};

bool parse_maps_line(const char *line, const char *end, MapsLine &out)
{
    const char *p = line;
    out.start = hex_field(p, end);
    if (p == end || *p != '-')
        return false;
    ++p;
    out.end = hex_field(p, end);
    if (p == end || *p != ' ' || end - p < 5)
        return false;
    out.perms = ++p;
    // perms, offset, device, inode, then the path after spaces
    for (int field = 0; field < 4; ++field) {
        while (p < end && *p != ' ')
            ++p;
        while (p < end && *p == ' ')
            ++p;
    }
    out.path = p;
    out.path_len = static_cast<std::size_t>(end - p);
    return true;
}

}  // namespace

// Calls fn(line) for every line of /proc/self/maps; false when it cannot be read. Allocates
// nothing: one static buffer, under the caller's care (called at start and under the objects'
// lock only).
template <typename Fn> bool for_each_maps_line(Fn fn);

// Lines longer than the buffer are cut (their path is then not used).
static char g_maps_buffer[16384];

template <typename Fn> bool for_each_maps_line(Fn fn)
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t have = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, g_maps_buffer + have, sizeof g_maps_buffer - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        for (;;) {
            const void *nl = std::memchr(g_maps_buffer + at, '\n', have - at);
            if (nl == nullptr)
                break;
            const char *line_end = static_cast<const char *>(nl);
            MapsLine line;
            if (parse_maps_line(g_maps_buffer + at, line_end, line))
                fn(line);
            at = static_cast<std::size_t>(line_end - g_maps_buffer) + 1;
        }
        if (at == 0 && have == sizeof g_maps_buffer)
            at = have;  // a line longer than the buffer: dropped
        std::memmove(g_maps_buffer, g_maps_buffer + at, have - at);
        have -= at;
        if (n == 0)
            break;
    }
    close(fd);
    return ok;
}

bool maps_path_of(std::uintptr_t addr, char *out, std::size_t cap)
{
    bool found = false;
    for_each_maps_line([&](const MapsLine &l) {
        if (found || addr < l.start || addr >= l.end || l.path_len == 0 || l.path[0] != '/')
            return;
        std::size_t n = l.path_len;
        constexpr char kDeleted[] = " (deleted)";
        if (n > sizeof kDeleted - 1 && std::memcmp(l.path + n - (sizeof kDeleted - 1), kDeleted, sizeof kDeleted - 1) == 0)
            n -= sizeof kDeleted - 1;
        n = n < cap - 1 ? n : cap - 1;
        std::memcpy(out, l.path, n);
        out[n] = '\0';
        found = true;
    });
    return found;
}

// The loader's early allocator serves its blocks from the end of the loader's own writable
// segment and from anonymous mappings: every such mapping present at start holds no block of
// ours, nor of the C library's allocator, which has not run yet.
void early_start()
{
    const std::uintptr_t loader = getauxval(AT_BASE);
    char loader_path[512] = "";
    for_each_maps_line([&](const MapsLine &l) {
        if (l.start == loader && l.path_len > 0 && l.path_len < sizeof loader_path) {
            std::memcpy(loader_path, l.path, l.path_len);
            loader_path[l.path_len] = '\0';
        }
        if (std::memcmp(l.perms, "rw-p", 4) != 0 || g_early_count == kEarlyMax)
            return;
        const bool anonymous = l.path_len == 0;
        const bool of_loader = loader_path[0] != '\0' && l.path_len == std::strlen(loader_path) &&
                               std::memcmp(l.path, loader_path, l.path_len) == 0;
        if (anonymous || of_loader)
            g_early[g_early_count++] = Range{l.start, l.end};
    });
    if (const auto *random = reinterpret_cast<const unsigned char *>(getauxval(AT_RANDOM)))
        g_key = load32(random + 8);
    else
        g_key = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&g_key) * 2654435761u);
}

// --- allocation ---------------------------------------------------------------------------------

namespace {

void *large_alloc(std::size_t size, std::size_t align, bool zero)
{
    const std::size_t distance = align > 16 ? align : 16;
    std::size_t total;
    if (__builtin_add_overflow(size, distance, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    char *base = static_cast<char *>(__libc_memalign(distance, total));
    if (base == nullptr)
        return nullptr;
    if (zero)
        std::memset(base, 0, total);
    char *data = base + distance;
    store32(data - 2 * kTagBytes, static_cast<std::uint32_t>(distance));
    put_tag(data, kLarge);
    return data;
}

char *named_alloc(std::uint32_t id, std::uint64_t total, bool zero)
{
    void *p = zero ? ycalloc_named(id, 1, static_cast<std::size_t>(total))
                   : ymalloc_named(id, static_cast<std::size_t>(total));
    if (p == nullptr)
        errno = ENOMEM;
    return static_cast<char *>(p);
}

void *aligned_named_alloc(std::uint32_t id, std::size_t size, std::size_t align, bool zero)
{
    const std::uint64_t total = std::uint64_t{size} + align + 2 * kTagBytes;
    if (total > kNamedTotalMax)
        return large_alloc(size, align, zero);
    char *named = named_alloc(id, total, zero);
    if (named == nullptr)
        return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(named) + 2 * kTagBytes;
    char *data = named + ((at + align - 1) / align * align - reinterpret_cast<std::uintptr_t>(named));
    store32(data - 2 * kTagBytes, static_cast<std::uint32_t>(data - named));
    put_tag(data, kNamedAligned);
    return data;
}

}  // namespace

void *block_alloc(std::uint32_t id, std::size_t size, std::size_t align, bool zero)
{
    if (align > kMaxAlign) {
        errno = ENOMEM;
        return nullptr;
    }
    if (align > kAlign)
        return aligned_named_alloc(id, size, align, zero);
    const std::uint64_t total = std::uint64_t{size} + kTagBytes;
    if (total > kNamedTotalMax)
        return large_alloc(size, kAlign, zero);
    char *named = named_alloc(id, total, zero);
    if (named == nullptr)
        return nullptr;
    char *data = named + kTagBytes;
    if (__builtin_expect(reinterpret_cast<std::uintptr_t>(data) % kAlign != 0, 0)) {
        // the allocator below aligned less than the C library promises: take the long way
        yfree_named(named);
        return aligned_named_alloc(id, size, kAlign, zero);
    }
    put_tag(data, kNamed);
    return data;
}

namespace {

// Whether a pointer may sit at the start of a page, where nothing in front of it can be read.
bool starts_page(const void *p) { return reinterpret_cast<std::uintptr_t>(p) % kPage < 2 * kTagBytes; }

}  // namespace

void block_free(void *ptr)
{
    char *data = static_cast<char *>(ptr);
    if (starts_page(data) && early_range(data) != nullptr)
        return;  // the loader's
    const Block b = classify(data);
    switch (b.kind) {
    case kNamed:
    case kNamedAligned:
        yfree_named(b.named);
        return;
    case kLarge:
        __libc_free(data - b.distance);
        return;
    case kNone:
        break;
    }
    if (early_range(data) != nullptr)
        return;
    __libc_free(data);
}

std::size_t block_usable(void *ptr)
{
    char *data = static_cast<char *>(ptr);
    if (starts_page(data) && early_range(data) != nullptr)
        return 0;
    const Block b = classify(data);
    switch (b.kind) {
    case kNamed:
    case kNamedAligned:
        return static_cast<std::size_t>(ymalloc_get_req_size(b.named)) - b.distance;
    case kLarge:
        return libc_usable_size(data - b.distance) - b.distance;
    case kNone:
        break;
    }
    if (early_range(data) != nullptr)
        return 0;
    return libc_usable_size(data);
}

void *block_realloc(void *ptr, std::size_t size, std::uintptr_t caller)
{
    char *data = static_cast<char *>(ptr);
    const Range *early = starts_page(data) ? early_range(data) : nullptr;
    const Block b = early != nullptr ? Block{kNone, nullptr, 0} : classify(data);
    if (b.kind == kNone && early == nullptr)
        early = early_range(data);
    if (b.kind == kNone && early == nullptr)
        return __libc_realloc(ptr, size);  // the C library's block stays the C library's
    if (size == 0) {
        if (early == nullptr)
            block_free(ptr);
        return nullptr;
    }
    if (b.kind == kLarge) {
        std::size_t total;
        if (__builtin_add_overflow(size, b.distance, &total)) {
            errno = ENOMEM;
            return nullptr;
        }
        char *base = static_cast<char *>(__libc_realloc(data - b.distance, total));
        if (base == nullptr)
            return nullptr;
        put_tag(base + b.distance, kLarge);
        return base + b.distance;
    }
    if (early != nullptr) {
        // its size is unknown: as much of it as the mapping holds, up to the new size
        void *fresh = block_alloc(object_id(caller), size, 0, false);
        if (fresh != nullptr) {
            const std::size_t left = early->end - reinterpret_cast<std::uintptr_t>(data);
            std::memcpy(fresh, data, left < size ? left : size);
        }
        return fresh;
    }
    const std::uint32_t id = load32(b.named - YMALLOC_HEAD_SIZE) ^ YMALLOC_HEAD_ID_MASK;
    const std::size_t old_size = static_cast<std::size_t>(ymalloc_get_req_size(b.named)) - b.distance;
    const std::uint64_t total = std::uint64_t{size} + kTagBytes;
    if (b.kind == kNamed && total <= kNamedTotalMax) {
        char *named = static_cast<char *>(yrealloc_named(id, b.named, static_cast<std::size_t>(total)));
        if (named == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        char *moved = named + kTagBytes;
        if (__builtin_expect(reinterpret_cast<std::uintptr_t>(moved) % kAlign == 0, 1)) {
            put_tag(moved, kNamed);
            return moved;
        }
        // misaligned by the allocator below: move once more, the long way
        void *fresh = aligned_named_alloc(id, size, kAlign, false);
        if (fresh == nullptr)
            broken("the allocator below the library aligns less than the C library promises");
        std::memcpy(fresh, moved, size);
        yfree_named(named);
        return fresh;
    }
    void *fresh = block_alloc(id, size, 0, false);
    if (fresh == nullptr)
        return nullptr;
    std::memcpy(fresh, data, old_size < size ? old_size : size);
    yfree_named(b.named);
    return fresh;
}

}  // namespace yp

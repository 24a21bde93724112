// Mappings, loaded objects and process memory of a live target.
#include "stat_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "elf_image.h"

namespace ymalloc_stat {

namespace {

constexpr std::size_t kCommandBytes = 4096;
constexpr std::size_t kAuxvBytes = 16384;     // the kernel writes well under 1 KB
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kGuestBiases = 1u << 16;  // candidate biases of a guest program: 256 MB of image
constexpr int kExecAttempts = 5;               // readings of a process that keeps replacing its program
constexpr bool kBigEndian = std::endian::native == std::endian::big;  // the kernel's, in /proc

bool parse_hex(const char *&p, std::uint64_t &v)
{
    const char *start = p;
    v = 0;
    while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) {
        if (p - start >= 16)
            return false;
        v = v * 16 + static_cast<std::uint64_t>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
        ++p;
    }
    return p != start;
}

bool skip(const char *&p, char c)
{
    if (*p != c)
        return false;
    ++p;
    return true;
}

// process_vm_readv, or pread on /proc/PID/mem where the former is not implemented (kernels
// without cross-memory attach, qemu-user). Both are subject to the same ptrace access check.
class ProcessMemory final : public Memory {
public:
    explicit ProcessMemory(long pid) : pid_(static_cast<pid_t>(pid)) {}

    // Opens /proc/PID/mem now: it stays bound to the program image the process has now, and reads
    // through it return nothing once that image is gone (an exec, or the end of the process).
    void hold_image()
    {
        if (mem_fd_ < 0)
            mem_fd_ = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    }
    // False when the image held is gone; addr is an address mapped in it.
    bool same_image(std::uint64_t addr)
    {
        if (mem_fd_ < 0 || addr > static_cast<std::uint64_t>(INT64_MAX))
            return true;
        char byte;
        ssize_t n;
        do
            n = ::pread(mem_fd_, &byte, 1, static_cast<off_t>(addr));
        while (n < 0 && errno == EINTR);
        return n != 0;
    }
    ~ProcessMemory()
    {
        if (mem_fd_ >= 0)
            ::close(mem_fd_);
    }
    ProcessMemory(const ProcessMemory &) = delete;
    ProcessMemory &operator=(const ProcessMemory &) = delete;

    int read(std::uint64_t addr, void *buf, std::size_t len) override
    {
        std::size_t got = 0;
        return read_prefix(addr, buf, len, got);
    }

    // Both ways of reading stop at the first page that cannot be read and say how far they got.
    int read_prefix(std::uint64_t addr, void *buf, std::size_t len, std::size_t &got) override
    {
        got = 0;
        if (addr > static_cast<std::uint64_t>(INT64_MAX) - len)
            return EFAULT;
        // a 32-bit reader reaches a 64-bit target's high addresses through /proc/PID/mem only
        if (!use_mem_ && addr <= UINTPTR_MAX && len <= UINTPTR_MAX - addr) {
            iovec local{buf, len};
            iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(addr)), len};
            const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return got == len ? 0 : EFAULT;
            }
            if (errno != ENOSYS)
                return errno;
            use_mem_ = true;
        }
        if (mem_fd_ < 0) {
            mem_fd_ = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
            if (mem_fd_ < 0)
                return errno;
        }
        while (got < len) {
            const ssize_t n = ::pread(mem_fd_, static_cast<char *>(buf) + got, len - got,
                                      static_cast<off_t>(addr + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno == EIO ? EFAULT : errno;
            if (n == 0)
                return EFAULT;
            got += static_cast<std::size_t>(n);
        }
        return 0;
    }

    // process_vm_readv copies the ranges in order and stops at the first it cannot copy whole:
    // the ranges before it are read, that one is read alone for its error, and the rest follow.
    void read_many(const ReadRange *ranges, std::size_t n, int *errors) override
    {
        constexpr std::size_t kMax = 1024;
        iovec local[kMax], remote[kMax];
        for (std::size_t done = 0; done < n;) {
            std::size_t count = 0;
            while (done + count < n && count < kMax) {
                const ReadRange &r = ranges[done + count];
                if (use_mem_ || r.addr > UINTPTR_MAX || r.len > UINTPTR_MAX - r.addr)
                    break;
                local[count] = {r.buf, r.len};
                remote[count] = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(r.addr)), r.len};
                ++count;
            }
            const ssize_t got = count == 0 ? -1 : ::process_vm_readv(pid_, local, count, remote, count, 0);
            if (got < 0) {
                // not batched (or a range a 32-bit reader cannot name): the next range on its own
                errors[done] = read(ranges[done].addr, ranges[done].buf, ranges[done].len);
                ++done;
                continue;
            }
            std::size_t whole = 0;
            for (std::size_t left = static_cast<std::size_t>(got); whole < count && ranges[done + whole].len <= left;
                 ++whole) {
                left -= ranges[done + whole].len;
                errors[done + whole] = 0;
            }
            done += whole;
            if (whole < count) {
                errors[done] = read(ranges[done].addr, ranges[done].buf, ranges[done].len);
                ++done;
            }
        }
    }

private:
    pid_t pid_;
    bool use_mem_ = false;
    int mem_fd_ = -1;
};

// The target's auxiliary vector, in its own word size: the one whose AT_PHENT is that class's
// program header size.
struct Auxv {
    unsigned word = 0;
    std::uint64_t phdr = 0, phnum = 0, phent = 0, base = 0;
};

bool parse_auxv(const std::string &bytes, Auxv &out)
{
    for (const unsigned word : {8u, 4u}) {
        Auxv a;
        a.word = word;
        bool ended = false;
        for (std::size_t at = 0; !ended && bytes.size() - at >= 2 * word; at += 2 * word) {
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + at);
            const std::uint64_t type = load_word(p, word, kBigEndian), value = load_word(p + word, word, kBigEndian);
            switch (type) {
            case 0: ended = true; break;    // AT_NULL
            case 3: a.phdr = value; break;  // AT_PHDR
            case 4: a.phent = value; break; // AT_PHENT
            case 5: a.phnum = value; break; // AT_PHNUM
            case 7: a.base = value; break;  // AT_BASE
            default: break;
            }
        }
        if (ended && a.phent == (word == 8 ? 56u : 32u) && a.phdr != 0 && a.phnum != 0) {
            out = a;
            return true;
        }
    }
    return false;
}

// An image mapped with its ELF header at addr (the way the loader and an emulator map them).
struct MappedImage {
    std::uint64_t addr = 0;
    ElfHeader header;
    ImageShape shape;
};

bool read_image_at(Memory &memory, std::uint64_t addr, MappedImage &out)
{
    // a 32-bit header may end just before memory that cannot be read
    unsigned char bytes[kElfHeaderBytes];
    std::size_t len = sizeof bytes;
    if (memory.read(addr, bytes, len) != 0 && memory.read(addr, bytes, len = 52) != 0)
        return false;
    out.addr = addr;
    if (!parse_elf_header(bytes, len, out.header))
        return false;
    const Layout layout{out.header.pointer_size, out.header.big_endian};
    std::vector<ProgramHeader> phdrs;
    std::string error;
    if (addr > UINT64_MAX - out.header.phoff ||
        !read_program_headers(memory, layout, addr + out.header.phoff, out.header.phnum, out.header.phentsize,
                              phdrs, error))
        return false;
    out.shape = shape_of(phdrs);
    return out.shape.has_load;
}

std::uint64_t wrap(const Layout &layout, std::uint64_t v)
{
    return layout.pointer_size == 4 ? v & 0xffffffffu : v;
}

// What looking for the tables found.
enum class Outcome { found, unused, not_ready, damaged };

struct Search {
    Outcome outcome = Outcome::unused;
    std::string why;
    Layout layout{8, false};
    std::uint64_t table = 0, components = 0;  // the reader's addresses
    std::uint64_t program = 0;                // an address in the program's image, when known
    std::uint64_t objects = 0;                 // ymalloc_preload_objects, 0 when no object defines it
};

Search outcome(Outcome o, std::string why)
{
    Search s;
    s.outcome = o;
    s.why = std::move(why);
    return s;
}

// table and ymalloc_comp_id_table as the loader binds them: the first object of the link map
// (the program first) that defines each, so that a program holding a copy of either (a copy
// relocation) is read through its copy, which is the one the library uses.
Search find_tables(Memory &memory, const Layout &layout, const LinkMap &map)
{
    Search s;
    s.layout = layout;
    Symbol table{}, components{};
    bool have_table = false, have_components = false;
    for (const LinkEntry &e : map.entries) {
        DynamicInfo dynamic;
        std::string error;
        if (e.dynamic == 0 || !read_dynamic(memory, layout, reader_address(layout, e.dynamic), dynamic, error))
            continue;
        const SymbolTables tables = tables_of(dynamic, e.bias, layout);
        Symbol sym;
        if (!have_table && find_symbol(memory, layout, tables, "table", sym) == 0) {
            have_table = true;
            table = sym;
            s.table = reader_address(layout, wrap(layout, e.bias + sym.value));
        }
        if (!have_components && find_symbol(memory, layout, tables, "ymalloc_comp_id_table", sym) == 0) {
            have_components = true;
            components = sym;
            s.components = reader_address(layout, wrap(layout, e.bias + sym.value));
        }
        if (s.objects == 0 && find_symbol(memory, layout, tables, "ymalloc_preload_objects", sym) == 0 &&
            sym.size == kObjectTableBytes)
            s.objects = reader_address(layout, wrap(layout, e.bias + sym.value));
        if (have_table && have_components && s.objects != 0)
            break;
    }
    if (!have_table || !have_components)
        return outcome(Outcome::unused, "does not use the library");
    if (table.size != kBuckets * layout.pointer_size || components.size != kComponentRows * 3 * layout.pointer_size)
        return outcome(Outcome::damaged, "table or ymalloc_comp_id_table has an unexpected size");
    s.outcome = Outcome::found;
    return s;
}

// The loader's list at r_debug, once the loader has made it (settle: even while it changes it).
Search search_link_map(Memory &memory, const Layout &layout, std::uint64_t r_debug, bool settle)
{
    LinkMap map;
    std::string error;
    if (!read_link_map(memory, layout, r_debug, map, error))
        return outcome(settle ? Outcome::damaged : Outcome::not_ready, "damaged list of loaded objects: " + error);
    if (map.version == 0 || map.entries.empty() || (map.state != 0 && !settle))
        return outcome(Outcome::not_ready, "the loader has not finished its list of objects");
    return find_tables(memory, layout, map);
}

// The loader's r_debug, found through the loader's own symbol _r_debug.
std::uint64_t loader_r_debug(Memory &memory, const Layout &layout, std::uint64_t header)
{
    MappedImage loader;
    if (header == 0 || !read_image_at(memory, header, loader) || !loader.shape.has_dynamic ||
        loader.header.pointer_size != layout.pointer_size)
        return 0;
    const std::uint64_t bias = header - loader.shape.base_vaddr;
    DynamicInfo dynamic;
    std::string error;
    Symbol sym;
    if (!read_dynamic(memory, layout, bias + loader.shape.dynamic_vaddr, dynamic, error) ||
        find_symbol(memory, layout, tables_of(dynamic, bias, layout), "_r_debug", sym) != 0)
        return 0;
    return wrap(layout, bias + sym.value);
}

// A native target: its program from the auxiliary vector, the program's DT_DEBUG (or the loader's
// _r_debug), the link map. machine is the program's e_machine (0 when its header is unreadable).
Search search_native(Memory &memory, const Auxv &aux, bool settle, unsigned &machine)
{
    Layout layout{aux.word, kBigEndian};
    std::vector<ProgramHeader> phdrs;
    std::string error;
    if (!read_program_headers(memory, layout, aux.phdr, aux.phnum, aux.phent, phdrs, error))
        return outcome(settle ? Outcome::damaged : Outcome::not_ready, "its program's " + error);
    const ImageShape shape = shape_of(phdrs);
    // the bias: from PT_PHDR, or from the ELF header in the page that holds the program headers
    std::uint64_t bias = 0;
    if (shape.has_phdr) {
        bias = aux.phdr - shape.phdr_vaddr;
    } else {
        MappedImage image;
        const std::uint64_t page = aux.phdr & ~(kPage - 1);
        if (read_image_at(memory, page, image) && page + image.header.phoff == aux.phdr)
            bias = page - image.shape.base_vaddr;
    }
    MappedImage program;
    machine = read_image_at(memory, bias + shape.base_vaddr, program) ? program.header.machine : 0;
    std::uint64_t r_debug = 0;
    DynamicInfo dynamic;
    if (shape.has_dynamic && read_dynamic(memory, layout, bias + shape.dynamic_vaddr, dynamic, error))
        r_debug = dynamic.debug;
    // Not filled in (yet): the loader's own. A program without an interpreter may be the loader,
    // started as `ld.so PROGRAM`.
    if (r_debug == 0)
        r_debug = loader_r_debug(memory, layout, shape.interp ? aux.base : bias + shape.base_vaddr);
    if (r_debug == 0)
        return shape.interp ? outcome(Outcome::not_ready, "the loader has not made its list of objects")
                            : outcome(Outcome::unused, "does not use the library");
    Search found = search_link_map(memory, layout, r_debug, settle);
    found.program = aux.phdr;
    return found;
}

bool in_regions(const std::vector<Region> &sorted, std::uint64_t addr, std::uint64_t len)
{
    auto it = std::upper_bound(sorted.begin(), sorted.end(), addr,
                               [](std::uint64_t a, const Region &r) { return a < r.start; });
    if (it == sorted.begin())
        return false;
    --it;
    return addr >= it->start && addr < it->end && len <= it->end - addr;
}

// Whether g is the guest base of a guest program mapped as image, linked with its own dynamic
// section at dynamic (guest address) and loaded at guest bias bias: the loader's r_debug (at
// guest address r_debug) must start a link map whose first entry is the program at that bias.
bool guest_base_fits(Memory &memory, const Layout &guest, std::uint64_t r_debug, std::uint64_t bias,
                     std::uint64_t dynamic, const std::vector<Region> &readable)
{
    const unsigned ptr = guest.pointer_size;
    const std::uint64_t at = reader_address(guest, r_debug);
    unsigned char bytes[32];
    if (!in_regions(readable, at, 2 * ptr) || memory.read(at, bytes, 2 * ptr) != 0)
        return false;
    // the entry may sit in memory the loader mapped after the mappings were read
    const std::uint64_t first = reader_address(guest, load_word(bytes + ptr, ptr, guest.big_endian));
    if (first == 0 || memory.read(first, bytes, 3 * ptr) != 0)
        return false;
    return load_word(bytes, ptr, guest.big_endian) == bias &&
           load_word(bytes + 2 * ptr, ptr, guest.big_endian) == wrap(guest, bias + dynamic);
}

// A target run by a user-mode emulator: the host program (the emulator) does not have the
// tables; the guest's images are mapped at host addresses, each with its ELF header at the start
// of a mapping of its file, in a class or machine other than the host program's. The guest
// program is the one with DT_DEBUG; the guest base is the offset g from guest to host addresses
// for which the guest's r_debug starts a link map whose first entry is that program: g follows
// from its bias, which is one of the page-aligned values that put its DT_STRTAB (relocated by
// the guest's loader) within its image.
Search search_emulated(Memory &memory, const std::vector<Mapping> &maps, unsigned host_machine, unsigned host_word,
                       bool settle)
{
    std::vector<const Mapping *> starts;
    std::vector<Region> readable;
    for (const Mapping &m : maps) {
        if (m.readable)
            readable.push_back({m.start, m.end});
        if (m.readable && m.offset == 0 && m.inode != 0 && m.end - m.start >= kPage)
            starts.push_back(&m);
    }
    std::sort(readable.begin(), readable.end(), [](const Region &a, const Region &b) { return a.start < b.start; });
    // the first bytes of each, in batches
    std::vector<unsigned char> heads(starts.size() * kElfHeaderBytes);
    std::vector<ReadRange> ranges;
    for (std::size_t i = 0; i < starts.size(); ++i)
        ranges.push_back({starts[i]->start, heads.data() + i * kElfHeaderBytes, kElfHeaderBytes});
    std::vector<int> errors(ranges.size());
    if (!ranges.empty())
        memory.read_many(ranges.data(), ranges.size(), errors.data());
    bool loading = false, any_program = false;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        ElfHeader h;
        if (errors[i] != 0 || !parse_elf_header(heads.data() + i * kElfHeaderBytes, kElfHeaderBytes, h) ||
            (h.machine == host_machine && h.pointer_size == host_word))
            continue;
        MappedImage image;
        if (!read_image_at(memory, starts[i]->start, image) ||
            !(image.header.type == kEtExec || (image.header.type == kEtDyn && image.shape.interp)) ||
            !image.shape.has_dynamic || image.shape.dynamic_vaddr < image.shape.base_vaddr)
            continue;
        const Layout native{h.pointer_size, h.big_endian};
        const std::uint64_t dynamic_at = image.addr + (image.shape.dynamic_vaddr - image.shape.base_vaddr);
        DynamicInfo dynamic;
        std::string error;
        if (!read_dynamic(memory, native, dynamic_at, dynamic, error) || !dynamic.has_debug)
            continue;  // a library, or not mapped as a loader maps it
        if (dynamic.debug == 0) {
            // the guest's loader has not filled it in yet, if this is a program being started
            const auto m = std::find_if(maps.begin(), maps.end(), [&](const Mapping &x) {
                return dynamic_at >= x.start && dynamic_at < x.end;
            });
            loading = loading || (m != maps.end() && m->perms[1] == 'w');
            continue;
        }
        any_program = true;
        std::uint64_t low = 0, high = 0;  // candidate biases, page-aligned, [low, high]
        if (image.header.type == kEtDyn) {
            const std::uint64_t anchor = dynamic.strtab != 0 ? dynamic.strtab : dynamic.symtab;
            if (anchor < image.shape.base_vaddr)
                continue;
            high = (anchor - image.shape.base_vaddr) & ~(kPage - 1);
            low = high > image.shape.extent ? (high - image.shape.extent) & ~(kPage - 1) : 0;
        }
        const std::uint64_t candidates = std::min<std::uint64_t>((high - low) / kPage + 1, kGuestBiases);
        for (std::uint64_t k = 0; k < candidates; ++k) {
            const std::uint64_t bias = low + k * kPage;
            Layout guest = native;
            guest.address_offset = image.addr - image.shape.base_vaddr - bias;
            if (guest.address_offset % kPage == 0 &&
                guest_base_fits(memory, guest, dynamic.debug, bias, image.shape.dynamic_vaddr, readable)) {
                Search found = search_link_map(memory, guest, reader_address(guest, dynamic.debug), settle);
                found.program = image.addr;
                return found;
            }
        }
    }
    if (loading)
        return outcome(Outcome::not_ready, "the emulated loader has not made its list of objects");
    // a guest program whose loader's list does not start with it may be one being started, or a
    // file mapped as data
    return any_program && !settle ? outcome(Outcome::not_ready, "no guest base fits its guest program")
                                  : outcome(Outcome::unused, "does not use the library");
}
ProcessStatus status_of(Status s)
{
    switch (s) {
    case Status::ok: return ProcessStatus::ok;
    case Status::gone: return ProcessStatus::gone;
    case Status::refused: return ProcessStatus::refused;
    case Status::too_many: return ProcessStatus::too_many;
    default: return ProcessStatus::damaged;
    }
}

bool fail(ProcessReading &r, ProcessStatus status, std::string why)
{
    r.status = status;
    r.error = std::move(why);
    return false;
}

// Classifies an errno from /proc or process_vm_readv.
void fail_errno(ProcessReading &r, int e, const std::string &what)
{
    if (e == ENOENT || e == ESRCH)
        fail(r, ProcessStatus::gone, "no such process");
    else if (e == EACCES || e == EPERM)
        fail(r, ProcessStatus::refused, refusal_text());
    else
        fail(r, ProcessStatus::damaged, what + ": " + std::strerror(e));
}

std::string read_command(const std::string &proc)
{
    std::string raw;
    if (read_proc_file(proc + "/cmdline", raw, 1u << 20) != 0 && raw.empty())
        return "";
    if (raw.size() > kCommandBytes)
        raw.resize(kCommandBytes);
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    if (raw.empty() && read_proc_file(proc + "/comm", raw, 64) == 0) {
        while (!raw.empty() && raw.back() == '\n')
            raw.pop_back();
        raw = "[" + raw + "]";
    }
    return raw;
}

// The file name in a mapping's path, without the " (deleted)" the kernel adds for a file removed or
// renamed over (as an upgrade does) since it was mapped.
std::string file_name(const std::string &path)
{
    std::string base = path.substr(path.rfind('/') + 1);
    constexpr std::string_view deleted = " (deleted)";
    if (base.size() > deleted.size() && base.compare(base.size() - deleted.size(), deleted.size(), deleted) == 0)
        base.resize(base.size() - deleted.size());
    return base;
}

// The file name of the mapping holding address; "" for memory of no file.
std::string program_name(const std::vector<Mapping> &maps, std::uint64_t address)
{
    for (const Mapping &m : maps)
        if (address >= m.start && address < m.end && !m.path.empty() && m.path[0] == '/')
            return file_name(m.path);
    return "";
}

}  // namespace

bool parse_maps(const std::string &text, std::vector<Mapping> &out, std::string &error, std::size_t max_lines)
{
    out.clear();
    std::size_t at = 0, line_no = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (++line_no > max_lines) {
            error = "more than " + std::to_string(max_lines) + " mappings";
            return false;
        }
        // start-end perms offset major:minor inode [path]; a line holds no NUL in the kernel's form
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const std::string copy(line.substr(0, std::min<std::size_t>(line.size(), 128)));
        const char *p = copy.c_str();
        Mapping m{};
        std::uint64_t major = 0, minor = 0;
        bool ok = line.find('\0') == std::string_view::npos && parse_hex(p, m.start) && skip(p, '-') &&
                  parse_hex(p, m.end) && skip(p, ' ') && m.start < m.end;
        if (ok) {
            m.readable = *p == 'r';
            for (int i = 0; ok && i < 4; ++i, ++p) {
                ok = *p != '\0' && std::strchr("rwxsp-", *p) != nullptr;
                m.perms[i] = *p;
            }
        }
        ok = ok && skip(p, ' ') && parse_hex(p, m.offset) && skip(p, ' ') && parse_hex(p, major) && skip(p, ':') &&
             parse_hex(p, minor) && skip(p, ' ');
        if (ok) {
            const char *digits = p;
            while (*p >= '0' && *p <= '9' && p - digits < 20)
                m.inode = m.inode * 10 + static_cast<std::uint64_t>(*p++ - '0');
            ok = p != digits && (*p == '\0' || *p == ' ');
        }
        if (!ok) {
            error = "line " + std::to_string(line_no) + " of the mappings is malformed";
            return false;
        }
        m.dev = major << 32 | minor;
        std::size_t path_at = static_cast<std::size_t>(p - copy.c_str());
        while (path_at < line.size() && line[path_at] == ' ')
            ++path_at;
        m.path.assign(line.substr(std::min(path_at, line.size())));
        out.push_back(std::move(m));
    }
    return true;
}

bool maps_library(const std::vector<Mapping> &maps)
{
    for (const Mapping &m : maps) {
        if (m.path.find('/') == std::string::npos)
            continue;
        const std::string base = file_name(m.path);
        if (base == "libymalloc.so" || base.rfind("libymalloc.so.", 0) == 0)
            return true;
    }
    return false;
}

TablesAt locate_tables(Memory &memory, const std::string &auxv, const std::vector<Mapping> &maps, bool settle)
{
    TablesAt at;
    Auxv aux;
    if (!parse_auxv(auxv, aux)) {
        // the kernel writes it while it starts the new program
        at.status = ProcessStatus::exec;
        at.error = "exec in progress";
        return at;
    }
    at.anchor = aux.phdr;
    unsigned machine = 0;
    Search found = search_native(memory, aux, settle, machine);
    // not in the program's own list: perhaps an emulated target (one whose emulator is still
    // loading it does not map the library yet)
    if (found.outcome == Outcome::unused)
        found = search_emulated(memory, maps, machine, aux.word, settle);
    switch (found.outcome) {
    case Outcome::found: at.status = ProcessStatus::ok; break;
    case Outcome::unused: at.status = ProcessStatus::unused; break;
    case Outcome::not_ready: at.status = ProcessStatus::exec; break;
    case Outcome::damaged: at.status = ProcessStatus::damaged; break;
    }
    at.error = found.outcome == Outcome::not_ready ? "exec in progress" : found.why;
    at.layout = found.layout;
    at.table = found.table;
    at.components = found.components;
    at.program = found.program;
    at.objects = found.objects;
    return at;
}

std::unique_ptr<Memory> open_process_memory(long pid) { return std::make_unique<ProcessMemory>(pid); }

namespace {

// Whether this process holds capability cap in its effective set, the set the kernel's checks use.
bool holds_capability(unsigned cap)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

std::string refusal_text()
{
    // Another user's process passes two checks: the kernel's ptrace access check, which
    // CAP_SYS_PTRACE passes, and the file permission check on opening its /proc/PID/mem and
    // /proc/PID/auxv (modes 0600 and 0400), which only CAP_DAC_READ_SEARCH (or more) passes.
    const bool ptrace = holds_capability(CAP_SYS_PTRACE), dac = holds_capability(CAP_DAC_READ_SEARCH);
    std::string text;
    if (ptrace && dac)
        text = "permission denied: refused although this command holds CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH";
    else
        text = std::string("permission denied: reading another user's process needs CAP_SYS_PTRACE and "
                           "CAP_DAC_READ_SEARCH; this command lacks ") +
               (!ptrace && !dac ? "both" : ptrace ? "CAP_DAC_READ_SEARCH" : "CAP_SYS_PTRACE");
    std::string scope;
    if (read_proc_file("/proc/sys/kernel/yama/ptrace_scope", scope, 64) == 0) {
        while (!scope.empty() && (scope.back() == '\n' || scope.back() == ' '))
            scope.pop_back();
        text += ", within kernel.yama.ptrace_scope " + scope;
        if (scope == "3")
            text += " (which refuses every reader)";
    } else if (ptrace && dac) {
        text += " (a security module's policy, or a target that made itself unreadable)";
    }
    return text;
}

ProcessReading read_process(long pid, const Limits &limits)
{
    ProcessReading r;
    r.pid = pid;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    if (pid <= 0 || ::stat(proc.c_str(), &st) != 0) {
        fail(r, ProcessStatus::gone, "no such process");
        return r;
    }
    r.command = read_command(proc);

    // A process replacing its program (exec) while it is read is read again from the start: the
    // memory handle held from the start reads nothing once the image it was opened on is gone.
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0)
            ::usleep(1000u << std::min(attempt, 4));
        const bool last = attempt + 1 >= kExecAttempts;
        ProcessMemory memory(pid);
        memory.hold_image();
        std::string text;
        if (const int e = read_proc_file(proc + "/maps", text, kMapsBytes); e != 0) {
            fail_errno(r, e, "cannot read its mappings");
            return r;
        }
        std::vector<Mapping> maps;
        std::string error;
        if (!parse_maps(text, maps, error)) {
            fail(r, ProcessStatus::damaged, error);
            return r;
        }
        if (maps.empty()) {
            // a kernel thread, a process on its way out, or one in exec between its new address
            // space and its program's first mapping, which is read again
            if (!last)
                continue;
            char exe[16];
            if (::readlink((proc + "/exe").c_str(), exe, sizeof exe) >= 0)
                fail(r, ProcessStatus::exec, "exec in progress");  // a program, but nothing of it mapped
            else
                fail(r, ProcessStatus::refused, refusal_text());
            return r;
        }
        std::string auxv_bytes;
        if (const int e = read_proc_file(proc + "/auxv", auxv_bytes, kAuxvBytes); e != 0) {
            fail_errno(r, e, "cannot read its auxiliary vector");
            return r;
        }
        const TablesAt found = locate_tables(memory, auxv_bytes, maps, last);
        Snapshot s;
        if (found.status == ProcessStatus::ok) {
            const auto readable_regions = [](const std::vector<Mapping> &from) {
                std::vector<Region> regions;
                for (const Mapping &m : from)
                    if (m.readable)
                        regions.push_back({m.start, m.end});
                return regions;
            };
            // Records and names may sit in memory mapped since the mappings were read.
            const Refresh refresh = [&](std::vector<Region> &regions) {
                std::string fresh_text, why;
                std::vector<Mapping> fresh;
                if (read_proc_file(proc + "/maps", fresh_text, kMapsBytes) != 0 || !parse_maps(fresh_text, fresh, why))
                    return false;
                regions = readable_regions(fresh);
                return true;
            };
            s = read_modules(memory, found.layout, readable_regions(maps), found.table, found.components, limits,
                             refresh, found.objects);
        }
        if ((found.anchor != 0 && !memory.same_image(found.anchor)) || found.status == ProcessStatus::exec) {
            if (!last)
                continue;
            fail(r, ProcessStatus::exec, "exec in progress");
            return r;
        }
        if (found.status != ProcessStatus::ok) {
            fail(r, found.status, found.error);
            return r;
        }
        r.status = status_of(s.status);
        if (s.status == Status::refused)
            r.error = refusal_text();
        else if (s.status == Status::damaged)
            r.error = "damaged table: " + s.error;
        else if (s.status == Status::too_many)
            r.error = s.error + ", more than one reading may hold (--max-records N raises the limit)";
        else
            r.error = s.error;
        r.modules = std::move(s.modules);
        r.program = program_name(maps, found.program);
        r.layout = found.layout;
        r.maps = std::move(maps);
        return r;
    }
}

int read_proc_file(const std::string &path, std::string &out, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    out.clear();
    char buf[65536];
    int result = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = errno;
            break;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            result = EFBIG;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

bool parse_stat(const std::string &text, ProcStat &out)
{
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    // fields 3 (state) to 23 (vsize), one space before each
    std::size_t at = close + 1;
    std::uint64_t fields[21] = {};
    char state = '?';
    for (int field = 3; field <= 23; ++field) {
        if (at >= text.size() || text[at] != ' ')
            return false;
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\n')
            ++at;
        if (at == start)
            return false;
        if (field == 3) {
            if (at - start != 1)
                return false;
            state = text[start];
            continue;
        }
        std::uint64_t v = 0;
        for (std::size_t i = start; i < at; ++i) {
            const char c = text[i];
            if (i == start && c == '-' && at - start > 1)
                continue;  // a signed field (priority, nice): never one of ours
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (c < '0' || c > '9' || v > (UINT64_MAX - digit) / 10)
                return false;
            v = v * 10 + digit;
        }
        fields[field - 3] = v;
    }
    out.state = state;
    out.flags = fields[9 - 3];
    out.start_time = fields[22 - 3];
    out.vsize = fields[23 - 3];
    return true;
}

double monotonic_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace ymalloc_stat

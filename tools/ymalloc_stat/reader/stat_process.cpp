// Mappings, ELF images and process memory of a live target.
#include "stat_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_set>

namespace ymalloc_stat {

namespace {

constexpr std::size_t kMapsBytes = 64u << 20;  // /proc/PID/maps larger than this is refused
constexpr std::size_t kCommandBytes = 4096;
constexpr std::size_t kLinkMapEntries = 4096;
constexpr std::size_t kDynamicEntries = 4096;
constexpr std::uint64_t kPage = 4096;

// Reads a whole /proc file of at most limit bytes: 0, or errno (EFBIG when it is larger).
int read_file(const std::string &path, std::string &out, std::size_t limit)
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
    ~ProcessMemory()
    {
        if (mem_fd_ >= 0)
            ::close(mem_fd_);
    }
    ProcessMemory(const ProcessMemory &) = delete;
    ProcessMemory &operator=(const ProcessMemory &) = delete;

    int read(std::uint64_t addr, void *buf, std::size_t len) override
    {
        if (addr > static_cast<std::uint64_t>(INT64_MAX) - len)
            return EFAULT;
        // a 32-bit reader reaches a 64-bit target's high addresses through /proc/PID/mem only
        if (!use_mem_ && addr <= UINTPTR_MAX && len <= UINTPTR_MAX - addr) {
            iovec local{buf, len};
            iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(addr)), len};
            const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
            if (n >= 0)
                return static_cast<std::size_t>(n) == len ? 0 : EFAULT;
            if (errno != ENOSYS)
                return errno;
            use_mem_ = true;
        }
        if (mem_fd_ < 0) {
            mem_fd_ = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
            if (mem_fd_ < 0)
                return errno;
        }
        for (std::size_t done = 0; done < len;) {
            const ssize_t n = ::pread(mem_fd_, static_cast<char *>(buf) + done, len - done,
                                      static_cast<off_t>(addr + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno == EIO ? EFAULT : errno;
            if (n == 0)
                return EFAULT;
            done += static_cast<std::size_t>(n);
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

// One mapped ELF file of the target, at its bias.
struct Object {
    std::string path;
    std::uint64_t base;  // lowest mapping of the file
    std::uint64_t bias = 0;
    ElfInfo elf;
};

std::uint64_t read_word(const unsigned char *p, unsigned size, bool big_endian)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v |= std::uint64_t{p[big_endian ? size - 1 - i : i]} << (8 * i);
    return v;
}

// The load biases of the target's own list of loaded objects (r_debug through the program's
// DT_DEBUG), in load order, or empty when it cannot be read. Pointers read are offset by offset;
// the biases are returned as the target holds them.
std::vector<std::uint64_t> load_order(Memory &memory, const Object &exe, std::uint64_t offset)
{
    std::vector<std::uint64_t> order;
    const unsigned ptr = exe.elf.pointer_size;
    const bool be = exe.elf.big_endian;
    if (exe.elf.dynamic == 0)
        return order;
    std::uint64_t debug = 0;
    unsigned char entry[16];
    for (std::size_t i = 0; i < kDynamicEntries; ++i) {
        if (memory.read(exe.bias + exe.elf.dynamic + i * 2 * ptr, entry, 2 * ptr) != 0)
            return order;
        const std::uint64_t tag = read_word(entry, ptr, be);
        if (tag == 0)  // DT_NULL
            break;
        if (tag == 21)  // DT_DEBUG
            debug = read_word(entry + ptr, ptr, be);
    }
    if (debug == 0)
        return order;
    debug += offset;
    unsigned char r_debug[16];
    if (memory.read(debug, r_debug, 2 * ptr) != 0)  // r_version, then r_map at pointer alignment
        return order;
    const auto address = [&](std::uint64_t raw) { return raw == 0 ? 0 : raw + offset; };
    std::uint64_t link = address(read_word(r_debug + ptr, ptr, be));
    std::unordered_set<std::uint64_t> seen;
    unsigned char node[40];
    while (link != 0 && order.size() < kLinkMapEntries && seen.insert(link).second) {
        if (memory.read(link, node, 4 * ptr) != 0)  // l_addr, l_name, l_ld, l_next
            return {};
        order.push_back(read_word(node, ptr, be));
        link = address(read_word(node + 3 * ptr, ptr, be));
    }
    return order;
}

ProcessStatus status_of(Status s)
{
    switch (s) {
    case Status::ok: return ProcessStatus::ok;
    case Status::gone: return ProcessStatus::gone;
    case Status::refused: return ProcessStatus::refused;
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
    if (read_file(proc + "/cmdline", raw, 1u << 20) != 0 && raw.empty())
        return "";
    if (raw.size() > kCommandBytes)
        raw.resize(kCommandBytes);
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    if (raw.empty() && read_file(proc + "/comm", raw, 64) == 0) {
        while (!raw.empty() && raw.back() == '\n')
            raw.pop_back();
        raw = "[" + raw + "]";
    }
    return raw;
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
        const std::size_t slash = m.path.rfind('/');
        if (slash == std::string::npos)
            continue;
        const std::string base = m.path.substr(slash + 1);
        if (base == "libymalloc.so" || base.rfind("libymalloc.so.", 0) == 0)
            return true;
    }
    return false;
}

bool inspect_elf(const std::string &path, ElfInfo &info, std::string &error)
{
    info = ElfInfo{};
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf cannot be initialised";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    bool ok = false;
    GElf_Ehdr eh;
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &eh) == nullptr) {
        error = path + " is not an ELF file";
    } else if ((eh.e_ident[EI_CLASS] != ELFCLASS32 && eh.e_ident[EI_CLASS] != ELFCLASS64) ||
               (eh.e_ident[EI_DATA] != ELFDATA2LSB && eh.e_ident[EI_DATA] != ELFDATA2MSB)) {
        error = path + " has an unknown ELF class or data encoding";
    } else {
        info.pointer_size = eh.e_ident[EI_CLASS] == ELFCLASS32 ? 4 : 8;
        info.big_endian = eh.e_ident[EI_DATA] == ELFDATA2MSB;
        info.shared = eh.e_type == ET_DYN;
        info.machine = eh.e_machine;
        std::size_t phnum = 0;
        bool have_load = false;
        if (elf_getphdrnum(elf, &phnum) == 0)
            for (std::size_t i = 0; i < phnum; ++i) {
                GElf_Phdr ph;
                if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr)
                    continue;
                if (ph.p_type == PT_LOAD && (!have_load || ph.p_vaddr < info.first_vaddr)) {
                    info.first_vaddr = ph.p_vaddr;
                    info.first_offset = ph.p_offset;
                    have_load = true;
                } else if (ph.p_type == PT_DYNAMIC) {
                    info.dynamic = ph.p_vaddr;
                } else if (ph.p_type == PT_INTERP) {
                    info.program = true;
                }
            }
        for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_DYNSYM || sh.sh_entsize == 0)
                continue;
            Elf_Data *data = elf_getdata(scn, nullptr);
            const std::size_t count = sh.sh_size / sh.sh_entsize;
            for (std::size_t i = 0; data != nullptr && i < count; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr || sym.st_shndx == SHN_UNDEF ||
                    GELF_ST_TYPE(sym.st_info) != STT_OBJECT ||
                    (GELF_ST_BIND(sym.st_info) != STB_GLOBAL && GELF_ST_BIND(sym.st_info) != STB_WEAK))
                    continue;
                const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (name == nullptr)
                    continue;
                if (std::strcmp(name, "table") == 0) {
                    info.has_table = true;
                    info.table = sym.st_value;
                    info.table_size = sym.st_size;
                } else if (std::strcmp(name, "ymalloc_comp_id_table") == 0) {
                    info.has_components = true;
                    info.components = sym.st_value;
                    info.components_size = sym.st_size;
                }
            }
        }
        // the file's own first word of the component table, for finding an emulator's guest base
        for (Elf_Scn *scn = elf_nextscn(elf, nullptr); info.has_components && scn != nullptr;
             scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_PROGBITS || info.components < sh.sh_addr ||
                info.components - sh.sh_addr + info.pointer_size > sh.sh_size)
                continue;
            Elf_Data *data = elf_getdata(scn, nullptr);
            const std::uint64_t at = info.components - sh.sh_addr;
            if (data != nullptr && data->d_buf != nullptr && at + info.pointer_size <= data->d_size) {
                const auto *bytes = static_cast<const unsigned char *>(data->d_buf) + at;
                info.components_word = 0;
                for (unsigned i = 0; i < info.pointer_size; ++i)
                    info.components_word |= std::uint64_t{bytes[info.big_endian ? info.pointer_size - 1 - i : i]}
                                            << (8 * i);
                info.has_components_word = true;
            }
            break;
        }
        ok = have_load;
        if (!ok)
            error = path + " has no loadable segment";
    }
    if (elf != nullptr)
        elf_end(elf);
    ::close(fd);
    return ok;
}

std::unique_ptr<Memory> open_process_memory(long pid) { return std::make_unique<ProcessMemory>(pid); }

std::string refusal_text()
{
    std::string text = "permission denied: reading another process needs the same user or CAP_SYS_PTRACE";
    struct stat st;
    if (::stat("/proc/sys/kernel/yama", &st) == 0)
        text += ", within kernel.yama.ptrace_scope";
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

    std::string text;
    if (const int e = read_file(proc + "/maps", text, kMapsBytes); e != 0) {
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
        fail(r, ProcessStatus::refused, refusal_text());  // a kernel thread, or no access to its maps
        return r;
    }
    if (!maps_library(maps)) {
        fail(r, ProcessStatus::unused, "does not use the library");
        return r;
    }

    // The mapped ELF files, the executable first, at their biases.
    char exe_path[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe_path, sizeof exe_path - 1);
    const std::string exe = n > 0 ? std::string(exe_path, static_cast<std::size_t>(n)) : std::string();
    std::vector<Object> objects;
    std::map<std::string, std::size_t> index;
    for (const Mapping &m : maps) {
        if (m.path.empty() || m.path[0] != '/' || index.count(m.path) != 0)
            continue;
        Object o{m.path, m.start, 0, ElfInfo{}};
        if (!inspect_elf(proc + "/root" + m.path, o.elf, error))
            continue;  // not ELF (a data file), or gone
        bool based = !o.elf.shared;
        for (const Mapping &seg : maps)
            if (o.elf.shared && seg.path == m.path && seg.offset == (o.elf.first_offset & ~(kPage - 1))) {
                o.bias = seg.start - (o.elf.first_vaddr & ~(kPage - 1));
                based = true;
                break;
            }
        if (!based)
            continue;
        index[m.path] = objects.size();
        objects.push_back(std::move(o));
    }
    std::stable_sort(objects.begin(), objects.end(),
                     [](const Object &a, const Object &b) { return a.base < b.base; });
    const auto defines_table = [](const Object &o) { return o.elf.has_table; };
    const auto library_it = std::find_if(objects.begin(), objects.end(), defines_table);
    if (library_it == objects.end()) {
        fail(r, ProcessStatus::unused, "does not use the library (no table)");
        return r;
    }
    Layout layout{library_it->elf.pointer_size, library_it->elf.big_endian};
    const unsigned machine = library_it->elf.machine;
    ProcessMemory memory(pid);

    // Under an emulator the executable is the emulator: the guest's images are those of the
    // library's class and machine, and their pointers are offset by the guest base.
    ElfInfo exe_elf;
    const bool emulated = !exe.empty() && inspect_elf(proc + "/root" + exe, exe_elf, error) &&
                          (exe_elf.machine != machine || exe_elf.pointer_size != layout.pointer_size);
    const auto guest = [&](const Object &o) {
        return o.elf.machine == machine && o.elf.pointer_size == layout.pointer_size;
    };
    if (emulated) {
        const auto own = std::find_if(objects.begin(), objects.end(),
                                      [&](const Object &o) { return guest(o) && o.elf.has_components_word; });
        unsigned char word[8];
        if (own == objects.end() || memory.read(own->bias + own->elf.components, word, layout.pointer_size) != 0) {
            fail(r, ProcessStatus::damaged, "an emulated process whose guest base cannot be found");
            return r;
        }
        const std::uint64_t guest_bias =
            read_word(word, layout.pointer_size, layout.big_endian) - own->elf.components_word;
        layout.address_offset = own->bias - guest_bias;
        if (layout.address_offset % kPage != 0) {
            fail(r, ProcessStatus::damaged, "an emulated process whose guest base cannot be found");
            return r;
        }
    }

    // The program first, then the libraries in the program's own load order. Under an emulator
    // the guest program is the guest image with an interpreter whose DT_DEBUG the guest's dynamic
    // linker filled (libc has an interpreter too, but no list of its own).
    auto program_it = objects.end();
    std::vector<std::uint64_t> order;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if (emulated ? guest(*it) && it->elf.program : it->path == exe) {
            order = load_order(memory, *it, layout.address_offset);
            if (program_it == objects.end() || !order.empty())
                program_it = it;
            if (!order.empty() || !emulated)
                break;
        }
    }
    if (program_it != objects.end()) {
        std::rotate(objects.begin(), program_it, program_it + 1);
        if (order.empty() && emulated)
            order = load_order(memory, objects.front(), layout.address_offset);
        auto rank = [&](const Object &o) {
            const auto at = std::find(order.begin(), order.end(), o.bias - layout.address_offset);
            return at == order.end() ? order.size() : static_cast<std::size_t>(at - order.begin());
        };
        std::stable_sort(objects.begin() + 1, objects.end(),
                         [&](const Object &a, const Object &b) { return rank(a) < rank(b); });
    }
    const Object *table_owner = nullptr, *components_owner = nullptr;
    for (const Object &o : objects) {
        if (!guest(o))
            continue;
        if (table_owner == nullptr && o.elf.has_table)
            table_owner = &o;
        if (components_owner == nullptr && o.elf.has_components)
            components_owner = &o;
    }
    if (table_owner == nullptr || components_owner == nullptr) {
        fail(r, ProcessStatus::unused, "does not use the library (no table or ymalloc_comp_id_table)");
        return r;
    }
    if (components_owner->elf.pointer_size != layout.pointer_size ||
        table_owner->elf.table_size != kBuckets * layout.pointer_size ||
        components_owner->elf.components_size != kComponentRows * 3 * layout.pointer_size) {
        fail(r, ProcessStatus::damaged, "table or ymalloc_comp_id_table has an unexpected size");
        return r;
    }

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
        if (read_file(proc + "/maps", fresh_text, kMapsBytes) != 0 || !parse_maps(fresh_text, fresh, why))
            return false;
        regions = readable_regions(fresh);
        return true;
    };
    Snapshot s = read_modules(memory, layout, readable_regions(maps), table_owner->bias + table_owner->elf.table,
                              components_owner->bias + components_owner->elf.components, limits, refresh);
    r.status = status_of(s.status);
    if (s.status == Status::refused)
        r.error = refusal_text();
    else if (s.status == Status::damaged)
        r.error = "damaged table: " + s.error;
    else
        r.error = s.error;
    r.modules = std::move(s.modules);
    r.layout = layout;
    r.maps = std::move(maps);
    return r;
}

std::vector<long> processes_with_library()
{
    std::vector<long> pids;
    DIR *dir = ::opendir("/proc");
    if (dir == nullptr)
        return pids;
    const long self = static_cast<long>(::getpid());
    while (const dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        std::string text;
        std::vector<Mapping> maps;
        std::string error;
        if (read_file("/proc/" + std::to_string(pid) + "/maps", text, kMapsBytes) == 0 &&
            parse_maps(text, maps, error) && maps_library(maps))
            pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace ymalloc_stat

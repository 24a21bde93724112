// Loaded ELF objects as the dynamic loader sees them, read from another process's memory: the
// program headers, the dynamic section, the dynamic symbol table found through it (DT_SYMTAB,
// DT_STRTAB and DT_GNU_HASH or DT_HASH) and the loader's list of loaded objects (r_debug and its
// link map). Section headers and files are never used, so an object without section headers, one
// whose file was deleted or replaced, or one the target can no longer name reads the same way.
//
// Everything read is untrusted: counts are capped (program headers, dynamic entries, hash chain
// steps, link map entries), strings are read only within their table, the link map is checked
// for cycles, and no read allocates more than a small fixed amount whatever the image says.
//
// Addresses given to these functions are the reader's (the target's own plus layout's
// address_offset, as for the record walk); values read from the target are the target's own.
#ifndef YMALLOC_STAT_ELF_IMAGE_H
#define YMALLOC_STAT_ELF_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stat_reader.h"

namespace ymalloc_stat {

constexpr std::size_t kMaxProgramHeaders = 512;
constexpr std::size_t kMaxDynamicEntries = 1024;
constexpr std::size_t kMaxLinkMapEntries = 1u << 16;
constexpr std::size_t kMaxHashSteps = 1u << 16;  // symbols compared in one lookup

// The identification and the header fields the reader needs.
struct ElfHeader {
    unsigned pointer_size = 0;  // 4 or 8
    bool big_endian = false;
    std::uint16_t type = 0;     // ET_EXEC 2, ET_DYN 3
    std::uint16_t machine = 0;  // EM_ARM 40, EM_X86_64 62, ...
    std::uint64_t phoff = 0;
    std::uint16_t phnum = 0, phentsize = 0;
};

constexpr std::size_t kElfHeaderBytes = 64;  // enough for either class
constexpr std::uint16_t kEtExec = 2, kEtDyn = 3;

// Parses the first len bytes of an image. False when they are not an ELF header this reader knows
// (class, byte order, version, program header entry size of the class).
bool parse_elf_header(const unsigned char *bytes, std::size_t len, ElfHeader &out);

struct ProgramHeader {
    std::uint32_t type;
    std::uint64_t offset, vaddr, filesz, memsz;
};

constexpr std::uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3, kPtPhdr = 6;

// Reads count program headers at addr. False (and why) when they cannot be read, the entry size is
// not the class's or there are more than kMaxProgramHeaders.
bool read_program_headers(Memory &memory, const Layout &layout, std::uint64_t addr, std::size_t count,
                          std::size_t entry_size, std::vector<ProgramHeader> &out, std::string &error);

// What the program headers say about an image.
struct ImageShape {
    bool has_load = false, interp = false, has_phdr = false, has_dynamic = false;
    std::uint64_t base_vaddr = 0;  // the address the image's first byte (its ELF header) is linked at
    std::uint64_t extent = 0;      // from base_vaddr to the end of the highest PT_LOAD, capped at 1 GB
    std::uint64_t phdr_vaddr = 0, dynamic_vaddr = 0, dynamic_size = 0;
};
ImageShape shape_of(const std::vector<ProgramHeader> &phdrs);

// The entries of a dynamic section the reader uses, as the target holds them.
struct DynamicInfo {
    std::uint64_t symtab = 0, strtab = 0, strsz = 0, syment = 0, hash = 0, gnu_hash = 0;
    std::uint64_t debug = 0;  // DT_DEBUG: the loader's r_debug once it has filled it in
    bool has_debug = false;
};

// Reads the dynamic entries at addr up to DT_NULL, never more than kMaxDynamicEntries. False (and
// why) when not even the first can be read.
bool read_dynamic(Memory &memory, const Layout &layout, std::uint64_t addr, DynamicInfo &out, std::string &error);

// The dynamic symbol table of one loaded object, at the reader's addresses.
struct SymbolTables {
    std::uint64_t symtab = 0, strtab = 0, strsz = 0, syment = 0, hash = 0, gnu_hash = 0;
};

// The tables of an object loaded at bias (the target's l_addr). The loader relocates the dynamic
// section's addresses in place; one it left as linked (below the bias) has the bias added.
SymbolTables tables_of(const DynamicInfo &dynamic, std::uint64_t bias, const Layout &layout);

struct Symbol {
    std::uint64_t value = 0, size = 0;  // the target's st_value and st_size
    unsigned char type = 0, bind = 0;
    std::uint16_t shndx = 0;
};

constexpr unsigned char kSttObject = 1;

// Looks name up through the object's hash table as the dynamic loader does, and takes it only
// when the object defines it as a global or weak data object. 0 when found (out set), ENOENT when
// the object does not define it, EINVAL for tables that make no sense, or the errno of a read.
int find_symbol(Memory &memory, const Layout &layout, const SymbolTables &tables, const char *name, Symbol &out);

// The loader's r_debug and the objects of its link map, in its order (the program first).
struct LinkEntry {
    std::uint64_t bias = 0;     // l_addr
    std::uint64_t name = 0;     // l_name, the target's pointer
    std::uint64_t dynamic = 0;  // l_ld, the target's pointer
};

struct LinkMap {
    int version = 0;     // r_version: 0 until the loader has set r_debug up
    int state = 0;       // r_state: 0 (RT_CONSISTENT) unless the loader is changing the list
    std::uint64_t first = 0;  // r_map, the target's pointer
    std::vector<LinkEntry> entries;
};

// Reads r_debug at addr and walks its link map, at most kMaxLinkMapEntries. False (and why) for
// an entry that cannot be read or a list that comes back on itself.
bool read_link_map(Memory &memory, const Layout &layout, std::uint64_t addr, LinkMap &out, std::string &error);

// The reader's address of a target pointer: layout's address_offset added, null staying null.
inline std::uint64_t reader_address(const Layout &layout, std::uint64_t target)
{
    return target == 0 ? 0 : target + layout.address_offset;
}

}  // namespace ymalloc_stat

#endif

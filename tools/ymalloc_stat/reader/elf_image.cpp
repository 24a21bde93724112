// Program headers, dynamic sections, dynamic symbol lookup and the link map, from target memory.
#include "elf_image.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace ymalloc_stat {

namespace {

constexpr std::uint64_t kDtNull = 0, kDtHash = 4, kDtStrtab = 5, kDtSymtab = 6, kDtStrsz = 10, kDtSyment = 11,
                        kDtDebug = 21, kDtGnuHash = 0x6ffffef5;
// shape_of cuts an image's extent to this 1 GiB, so a damaged header with a huge memsz cannot make
// it larger.
constexpr std::uint64_t kMaxExtent = 1ull << 30;
// read_dynamic sizes its buffer from this, at 16 bytes an entry, which is the larger of the two
// layouts (two 8-byte words).
constexpr std::size_t kDynamicChunk = 32;  // entries read at once
// Also the capacity of the buffer in read_words32: a larger count there skips the block read and
// goes word by word.
constexpr std::size_t kChainChunk = 16;    // hash chain words read at once

std::size_t symbol_size(const Layout &layout) { return layout.pointer_size == 4 ? 16 : 24; }

// Compares against the room left instead of adding, since an unsigned sum would wrap and look
// small: for b = 16, any a above UINT64_MAX - 16 overflows.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

// Reads count 32-bit words at addr; a range that cannot be read whole is read word by word, so
// that a table ending just before unreadable memory is still read. Returns how many were read.
std::size_t read_words32(Memory &memory, const Layout &layout, std::uint64_t addr, std::uint32_t *out,
                         std::size_t count)
{
    unsigned char bytes[4 * kChainChunk];
    // The count is tested first because the buffer holds only kChainChunk words.
    if (count <= kChainChunk && memory.read(addr, bytes, 4 * count) == 0) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<std::uint32_t>(load_word(bytes + 4 * i, 4, layout.big_endian));
        return count;
    }
    // The words read form an unbroken run from addr, as the loop stops at the first failure.
    // Callers that need a whole header compare the result with what they asked for; the chain walk
    // in find_gnu accepts any count but 0.
    std::size_t done = 0;
    for (; done < count; ++done) {
        if (memory.read(addr + 4 * done, bytes, 4) != 0)
            break;
        out[done] = static_cast<std::uint32_t>(load_word(bytes, 4, layout.big_endian));
    }
    return done;
}

// Multiplies by 33 and adds each byte, modulo 2^32: "a" gives 5381 * 33 + 97 = 177670. The bytes
// are taken as unsigned, because a signed char above 127 would give another hash than the one
// stored in the table.
std::uint32_t gnu_hash(const char *name)
{
    std::uint32_t h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
        h = h * 33 + *p;
    return h;
}

// Shifts in four bits per character: "ab" gives 0x61, then 0x610 + 0x62 = 0x672. The top four bits
// are folded back into the low part and cleared at every step, so the next shift drops nothing.
std::uint32_t sysv_hash(const char *name)
{
    std::uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        h = (h << 4) + *p;
        const std::uint32_t g = h & 0xf0000000u;
        h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// With no, the caller goes on along its hash chain; error ends the lookup with the errno that
// check_symbol stored.
enum class Match { no, yes, error };

// Whether symbol index names `name` and is a definition the loader would bind a data reference
// to; out holds it when it is.
Match check_symbol(Memory &memory, const Layout &layout, const SymbolTables &t, std::uint64_t index, const char *name,
                   Symbol &out, int &error)
{
    const std::size_t size = symbol_size(layout);
    // The index can come straight from the target's hash table, so the product and sum below are
    // bounded before they are used as an address.
    if (index > (UINT64_MAX - t.symtab) / size) {
        error = EINVAL;
        return Match::error;
    }
    unsigned char bytes[24];
    // An unreadable symbol entry fails the lookup, while an unreadable name further down only
    // counts as no match.
    if (const int e = memory.read(t.symtab + index * size, bytes, size); e != 0) {
        error = e;
        return Match::error;
    }
    const bool be = layout.big_endian;
    const std::uint64_t st_name = load_word(bytes, 4, be);
    Symbol s;
    // The two classes order the fields differently: the 32-bit entry has value and size before the
    // info byte, the 64-bit entry after it. The info byte holds the type in its low half and the
    // binding in its high half, so 0x11 is type 1 with binding 1.
    if (size == 16) {
        s.value = load_word(bytes + 4, 4, be);
        s.size = load_word(bytes + 8, 4, be);
        s.type = bytes[12] & 0xf;
        s.bind = bytes[12] >> 4;
        s.shndx = static_cast<std::uint16_t>(load_word(bytes + 14, 2, be));
    } else {
        s.type = bytes[4] & 0xf;
        s.bind = bytes[4] >> 4;
        s.shndx = static_cast<std::uint16_t>(load_word(bytes + 6, 2, be));
        s.value = load_word(bytes + 8, 8, be);
        s.size = load_word(bytes + 16, 8, be);
    }
    const std::size_t len = std::strlen(name);
    // The order matters: st_name is known to be below strsz before the subtraction, which would
    // otherwise wrap. With strsz 100 and st_name 95, a 5-character name needs 6 bytes with its
    // terminator and only 5 are left, so it is refused. The limit of 64 keeps the read inside
    // text.
    if (len >= 64 || st_name >= t.strsz || t.strsz - st_name < len + 1)
        return Match::no;  // cannot be the name: it would run past the string table
    char text[64];
    // The terminator is compared too, so a longer symbol that merely starts with name does not
    // match.
    if (memory.read(t.strtab + st_name, text, len + 1) != 0 || std::memcmp(text, name, len + 1) != 0)
        return Match::no;
    // global, weak or unique, and defined
    if (s.shndx == 0 || s.type != kSttObject || (s.bind != 1 && s.bind != 2 && s.bind != 10))
        return Match::no;
    out = s;
    return Match::yes;
}

// The table is four header words, the Bloom filter, the buckets, then one chain word per symbol
// from symoffset on. The filter is skipped rather than consulted: it could only save a chain walk,
// never change the answer.
int find_gnu(Memory &memory, const Layout &layout, const SymbolTables &t, const char *name, Symbol &out)
{
    std::uint32_t head[4];
    if (read_words32(memory, layout, t.gnu_hash, head, 4) != 4)
        return EFAULT;
    const std::uint32_t nbuckets = head[0], symoffset = head[1], bloom_words = head[2];
    // A zero bucket count would make the modulo below divide by zero.
    if (nbuckets == 0 || bloom_words > (1u << 24))
        return EINVAL;
    // Bloom words are pointer-sized while buckets are 4 bytes: with 8-byte pointers, 2 Bloom words
    // and 3 buckets, the buckets start at 16 + 16 = 32 and the chains at 32 + 12 = 44 bytes into
    // the table.
    const std::uint64_t buckets = t.gnu_hash + 16 + std::uint64_t{bloom_words} * layout.pointer_size;
    const std::uint64_t chains = buckets + std::uint64_t{nbuckets} * 4;
    // Counts 8 bytes per Bloom word for either pointer size, so the bound is never below the real
    // extent. The sums above may already have wrapped, but nothing is read through them before
    // this check.
    if (add_overflows(t.gnu_hash, 16 + (std::uint64_t{bloom_words} << 3) + (std::uint64_t{nbuckets} << 2)))
        return EINVAL;
    const std::uint32_t h = gnu_hash(name);
    std::uint32_t first = 0;
    if (read_words32(memory, layout, buckets + std::uint64_t{h % nbuckets} * 4, &first, 1) != 1)
        return EFAULT;
    if (first == 0)
        return ENOENT;
    // Symbols below symoffset have no chain word, and the subtraction in the loop would go below
    // zero.
    if (first < symoffset)
        return EINVAL;
    std::uint32_t chain[kChainChunk];
    // Both start at 0 so that the first turn of the loop reads a chunk.
    std::size_t have = 0, at = 0;
    for (std::size_t step = 0; step < kMaxHashSteps; ++step, ++at) {
        if (at == have) {
            // Chain words and symbols advance together: with first 10 and symoffset 4, step 0 uses
            // chain word 6 and symbol 10. As the index follows step, a chunk that came back short
            // is simply continued from where it ended.
            const std::uint64_t index = std::uint64_t{first} - symoffset + step;
            have = read_words32(memory, layout, chains + index * 4, chain, kChainChunk);
            at = 0;
            if (have == 0)
                return EFAULT;
        }
        // The lowest bit of a chain word marks the end of the chain and is not part of the hash,
        // so it is shifted out: 0x1235 matches a hash of 0x1234.
        if (((chain[at] ^ h) >> 1) == 0) {
            int error = 0;
            switch (check_symbol(memory, layout, t, std::uint64_t{first} + step, name, out, error)) {
            case Match::yes: return 0;
            case Match::error: return error;
            case Match::no: break;
            }
        }
        // Tested after the comparison, because the word that carries the end mark belongs to a
        // symbol that may be the one sought.
        if (chain[at] & 1)
            return ENOENT;
    }
    return EINVAL;  // a chain longer than any real table
}

// Here a chain is linked through symbol indices: the bucket gives the first symbol and
// chains[index] the next, until index 0. The chain array has one word per symbol, so nchain also
// bounds the valid indices.
int find_sysv(Memory &memory, const Layout &layout, const SymbolTables &t, const char *name, Symbol &out)
{
    std::uint32_t head[2];
    if (read_words32(memory, layout, t.hash, head, 2) != 2)
        return EFAULT;
    const std::uint32_t nbucket = head[0], nchain = head[1];
    if (nbucket == 0)
        return EINVAL;
    const std::uint64_t buckets = t.hash + 8, chains = buckets + std::uint64_t{nbucket} * 4;
    std::uint32_t index = 0;
    if (read_words32(memory, layout, buckets + std::uint64_t{sysv_hash(name) % nbucket} * 4, &index, 1) != 1)
        return EFAULT;
    // a chain visits each symbol at most once: one longer than nchain comes back on itself
    for (std::size_t step = 0; step < kMaxHashSteps && step <= nchain; ++step) {
        if (index == 0)
            return ENOENT;
        if (index >= nchain)
            return EINVAL;
        int error = 0;
        switch (check_symbol(memory, layout, t, index, name, out, error)) {
        case Match::yes: return 0;
        case Match::error: return error;
        case Match::no: break;
        }
        // Replaces index with its successor. With 3 buckets the chains start 20 bytes into the
        // table, so the successor of symbol 5 is read at byte 40.
        if (read_words32(memory, layout, chains + std::uint64_t{index} * 4, &index, 1) != 1)
            return EFAULT;
    }
    // The step limit ran out before the chain ended.
    return EINVAL;
}

}  // namespace

// Accepts both classes and byte orders, and leaves out untouched when it returns false. 52 and 64
// bytes are the full header sizes of the two classes.
bool parse_elf_header(const unsigned char *b, std::size_t len, ElfHeader &out)
{
    if (len < 52 || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || b[6] != 1)
        return false;
    if ((b[4] != 1 && b[4] != 2) || (b[5] != 1 && b[5] != 2))
        return false;
    ElfHeader h;
    h.pointer_size = b[4] == 1 ? 4 : 8;
    h.big_endian = b[5] == 2;
    // The first length test covers only the 32-bit header; the 64-bit fields below reach up to
    // byte 58.
    if (h.pointer_size == 8 && len < 64)
        return false;
    const bool be = h.big_endian;
    h.type = static_cast<std::uint16_t>(load_word(b + 16, 2, be));
    h.machine = static_cast<std::uint16_t>(load_word(b + 18, 2, be));
    if (h.pointer_size == 4) {
        h.phoff = load_word(b + 28, 4, be);
        h.phentsize = static_cast<std::uint16_t>(load_word(b + 42, 2, be));
        h.phnum = static_cast<std::uint16_t>(load_word(b + 44, 2, be));
    } else {
        h.phoff = load_word(b + 32, 8, be);
        h.phentsize = static_cast<std::uint16_t>(load_word(b + 54, 2, be));
        h.phnum = static_cast<std::uint16_t>(load_word(b + 56, 2, be));
    }
    // read_program_headers decodes at fixed offsets, so another entry size is refused. This also
    // refuses an object whose entry size is 0.
    if (h.phentsize != (h.pointer_size == 4 ? 32 : 56))
        return false;
    out = h;
    return true;
}

bool read_program_headers(Memory &memory, const Layout &layout, std::uint64_t addr, std::size_t count,
                          std::size_t entry_size, std::vector<ProgramHeader> &out, std::string &error)
{
    // Cleared before any check, so a failed call leaves no headers from an earlier one.
    out.clear();
    const std::size_t size = layout.pointer_size == 4 ? 32 : 56;
    if (entry_size != size) {
        error = "program headers of an unexpected size";
        return false;
    }
    // Checked before the buffer is allocated, so a count from the target cannot ask for an
    // arbitrary amount of memory.
    if (count == 0 || count > kMaxProgramHeaders) {
        error = "a count of program headers no object has";
        return false;
    }
    std::vector<unsigned char> bytes(count * size);
    if (add_overflows(addr, bytes.size()) || memory.read(addr, bytes.data(), bytes.size()) != 0) {
        error = "program headers that cannot be read";
        return false;
    }
    const bool be = layout.big_endian;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *p = bytes.data() + i * size;
        ProgramHeader ph{};
        ph.type = static_cast<std::uint32_t>(load_word(p, 4, be));
        // The 64-bit entry has its flags right after the type, which moves the offset field from
        // byte 4 to byte 8.
        if (size == 32) {
            ph.offset = load_word(p + 4, 4, be);
            ph.vaddr = load_word(p + 8, 4, be);
            ph.filesz = load_word(p + 16, 4, be);
            ph.memsz = load_word(p + 20, 4, be);
        } else {
            ph.offset = load_word(p + 8, 8, be);
            ph.vaddr = load_word(p + 16, 8, be);
            ph.filesz = load_word(p + 32, 8, be);
            ph.memsz = load_word(p + 40, 8, be);
        }
        out.push_back(ph);
    }
    return true;
}

ImageShape shape_of(const std::vector<ProgramHeader> &phdrs)
{
    ImageShape s;
    // lowest means nothing until has_load is set; the first loadable segment is therefore taken
    // without comparing.
    std::uint64_t end = 0, lowest = 0;
    constexpr std::uint64_t page = ~std::uint64_t{4095};
    for (const ProgramHeader &ph : phdrs) {
        switch (ph.type) {
        case kPtLoad:
            // the lowest segment maps the file's first page, and so the ELF header
            if (!s.has_load || ph.vaddr < lowest) {
                lowest = ph.vaddr;
                // The address where file offset 0 would lie, at page granularity: vaddr 0x11e10
                // with offset 0x1e10 gives 0x11000 - 0x1000 = 0x10000. An offset page above the
                // address page gives 0 instead of wrapping.
                s.base_vaddr = (ph.vaddr & page) >= (ph.offset & page) ? (ph.vaddr & page) - (ph.offset & page) : 0;
            }
            s.has_load = true;
            // A segment whose end would wrap does not count towards the extent.
            if (!add_overflows(ph.vaddr, ph.memsz) && ph.vaddr + ph.memsz > end)
                end = ph.vaddr + ph.memsz;
            break;
        case kPtDynamic:
            s.has_dynamic = true;
            s.dynamic_vaddr = ph.vaddr;
            s.dynamic_size = ph.memsz;
            break;
        case kPtInterp: s.interp = true; break;
        case kPtPhdr:
            s.has_phdr = true;
            s.phdr_vaddr = ph.vaddr;
            break;
        default: break;
        }
    }
    // Measured from base_vaddr, not from 0: a base of 0x10000 and an end of 0x15000 give 0x5000.
    // Without a loadable segment it is 0.
    s.extent = end > s.base_vaddr ? std::min(end - s.base_vaddr, kMaxExtent) : 0;
    return s;
}

// Fails only when not even the first entry can be read. A section that stops at unreadable memory
// or reaches the entry limit without a null tag still succeeds with what was found. When a tag
// repeats, the last value stands.
bool read_dynamic(Memory &memory, const Layout &layout, std::uint64_t addr, DynamicInfo &out, std::string &error)
{
    out = DynamicInfo{};
    const std::size_t ptr = layout.pointer_size, entry = 2 * ptr;
    unsigned char bytes[kDynamicChunk * 16];
    for (std::size_t done = 0; done < kMaxDynamicEntries;) {
        std::size_t have = kDynamicChunk;
        if (add_overflows(addr, (done + have) * entry) || memory.read(addr + done * entry, bytes, have * entry) != 0) {
            // the section may end just before memory that cannot be read: one entry at a time
            have = memory.read(addr + done * entry, bytes, entry) == 0 ? 1 : 0;
            if (have == 0) {
                if (done == 0) {
                    error = "a dynamic section that cannot be read";
                    return false;
                }
                return true;  // unterminated: what was read
            }
        }
        // done advances with each entry decoded, so the next read starts right after them whether
        // a chunk or a single entry was read.
        for (std::size_t i = 0; i < have; ++i, ++done) {
            const std::uint64_t tag = load_word(bytes + i * entry, ptr, layout.big_endian);
            const std::uint64_t value = load_word(bytes + i * entry + ptr, ptr, layout.big_endian);
            switch (tag) {
            case kDtNull: return true;
            case kDtHash: out.hash = value; break;
            case kDtStrtab: out.strtab = value; break;
            case kDtSymtab: out.symtab = value; break;
            case kDtStrsz: out.strsz = value; break;
            case kDtSyment: out.syment = value; break;
            case kDtGnuHash: out.gnu_hash = value; break;
            // The flag is kept apart from the value, since the tag can be present while its value
            // is still 0.
            case kDtDebug:
                out.debug = value;
                out.has_debug = true;
                break;
            default: break;
            }
        }
    }
    return true;
}

SymbolTables tables_of(const DynamicInfo &d, std::uint64_t bias, const Layout &layout)
{
    // Some loaders relocate these addresses in place and others leave them as the file has them,
    // so a value below the bias is taken as not yet relocated. With bias 0x7f0000000000, 0x3a8
    // becomes 0x7f00000003a8, and 0x7f00000003a8 stays. Zero is kept as the mark of an absent
    // table, which find_symbol tests for.
    const auto place = [&](std::uint64_t v) {
        if (v == 0)
            return std::uint64_t{0};
        return reader_address(layout, v < bias ? v + bias : v);
    };
    SymbolTables t;
    t.symtab = place(d.symtab);
    t.strtab = place(d.strtab);
    t.strsz = d.strsz;
    t.syment = d.syment;
    t.hash = place(d.hash);
    t.gnu_hash = place(d.gnu_hash);
    return t;
}

int find_symbol(Memory &memory, const Layout &layout, const SymbolTables &tables, const char *name, Symbol &out)
{
    if (tables.symtab == 0 || tables.strtab == 0 || (tables.hash == 0 && tables.gnu_hash == 0))
        return ENOENT;  // nothing to look up in (the vdso of some kernels, a static image)
    // An entry size of 0 means the tag was absent and is accepted.
    if (tables.syment != 0 && tables.syment != symbol_size(layout))
        return EINVAL;
    // When a GNU table is present its answer is final, even an error; the older table is not tried
    // after it.
    return tables.gnu_hash != 0 ? find_gnu(memory, layout, tables, name, out)
                                : find_sysv(memory, layout, tables, name, out);
}

// addr must already be an address the reader can use, while the links inside are as the target
// sees them and are converted before each read. Entries keep the target's values. On failure out
// may hold the entries gathered so far.
bool read_link_map(Memory &memory, const Layout &layout, std::uint64_t addr, LinkMap &out, std::string &error)
{
    out = LinkMap{};
    const std::size_t ptr = layout.pointer_size;
    const bool be = layout.big_endian;
    unsigned char r_debug[8 * 4];  // r_version, r_map, r_brk, r_state: pointer-aligned after the first
    // The version is padded to pointer size, so the state word starts at 3 * ptr: 28 bytes are
    // read with 8-byte pointers and 16 with 4-byte ones.
    if (memory.read(addr, r_debug, 3 * ptr + 4) != 0) {
        error = "the loader's r_debug cannot be read";
        return false;
    }
    out.version = static_cast<int>(load_word(r_debug, 4, be));
    out.first = load_word(r_debug + ptr, ptr, be);
    // Only passed on: the walk below is the same whatever the state, and judging it is left to the
    // caller.
    out.state = static_cast<int>(load_word(r_debug + 3 * ptr, 4, be));
    std::unordered_set<std::uint64_t> seen;
    unsigned char node[8 * 4];  // l_addr, l_name, l_ld, l_next
    for (std::uint64_t link = out.first; link != 0;) {
        if (out.entries.size() == kMaxLinkMapEntries) {
            error = "a link map longer than any loader keeps";
            return false;
        }
        // A list that loops would otherwise fill out with repeated entries up to the limit.
        if (!seen.insert(link).second) {
            error = "a link map that comes back on itself";
            return false;
        }
        if (memory.read(reader_address(layout, link), node, 4 * ptr) != 0) {
            error = "a link map entry that cannot be read";
            return false;
        }
        out.entries.push_back({load_word(node, ptr, be), load_word(node + ptr, ptr, be),
                               load_word(node + 2 * ptr, ptr, be)});
        link = load_word(node + 3 * ptr, ptr, be);
    }
    return true;
}

}  // namespace ymalloc_stat

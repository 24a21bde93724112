// Finding a live process's module table from outside: its mappings (/proc/PID/maps), its ELF images
// (libelf) and its memory (process_vm_readv), then the checked walk of stat_reader.h.
//
// Symbols are resolved as the dynamic linker resolves them: the executable first, then the
// libraries in load order, so that a program that refers to table or ymalloc_comp_id_table
// directly, and so holds a copy of it that the library uses, is read through that copy. The load
// order is the target's own list of loaded objects (r_debug, found through DT_DEBUG of the
// executable), each matched to a mapped file by its load bias; files the list does not name, or
// every file when the list cannot be read, follow in address order. Only .dynsym is searched, as
// the dynamic linker does.
//
// A target run by a user-mode emulator (qemu-user: the executable's machine or class differs from
// the image that defines table) is read too: its guest images are mapped at host addresses, and
// the guest base is found from the first pointer of the library's own component table, which the
// file holds as a REL addend and the target's memory holds relocated. The guest program and the
// guest's own list of loaded objects then take the executable's place.
//
// Nothing is written to the target and it is never attached or stopped; every read is subject to
// the kernel's ptrace access check (same user, or CAP_SYS_PTRACE), which this code never tries to
// get around.
#ifndef YMALLOC_STAT_PROCESS_H
#define YMALLOC_STAT_PROCESS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stat_reader.h"

namespace ymalloc_stat {

struct Mapping {
    std::uint64_t start, end, offset;
    bool readable;
    char perms[5];             // as the kernel prints them: "rw-p", "r-xs", ...
    std::uint64_t dev, inode;  // the mapped file's device (major << 32 | minor) and inode; 0 for anonymous
    std::string path;          // empty for anonymous memory
};

// Parses the text of /proc/PID/maps. At most max_lines lines; false (and why) for a line that does
// not have the kernel's form.
bool parse_maps(const std::string &text, std::vector<Mapping> &out, std::string &error,
                std::size_t max_lines = 1u << 16);

// Whether any mapping is the library (a file named libymalloc.so or libymalloc.so.*).
bool maps_library(const std::vector<Mapping> &maps);

// What an ELF file offers the reader.
struct ElfInfo {
    unsigned pointer_size = 0;
    bool big_endian = false;
    unsigned machine = 0;              // e_machine
    bool program = false;              // has PT_INTERP: a program, not a library
    bool shared = false;               // ET_DYN: loaded at a bias
    std::uint64_t first_vaddr = 0, first_offset = 0;  // the lowest PT_LOAD
    std::uint64_t dynamic = 0;         // PT_DYNAMIC's vaddr, 0 without one
    bool has_table = false, has_components = false;
    std::uint64_t table = 0, table_size = 0, components = 0, components_size = 0;
    // the first word of ymalloc_comp_id_table as the file holds it (a REL addend), when it has one
    bool has_components_word = false;
    std::uint64_t components_word = 0;
};

// Reads path's class, load segments and the definitions of table and ymalloc_comp_id_table in its
// dynamic symbol table. False (and why) when it is not a readable ELF file.
bool inspect_elf(const std::string &path, ElfInfo &info, std::string &error);

enum class ProcessStatus {
    ok,
    gone,
    refused,
    unused,         // does not use the library
    damaged,
    zombie,         // exited, not yet reaped: no memory to read
    kernel_thread,  // no user memory at all
    exec,           // replacing its program while it was read
    timeout,        // not read within the time a process is given
};

struct ProcessReading {
    long pid = 0;
    std::string command;  // the command line, raw bytes, bounded
    ProcessStatus status = ProcessStatus::ok;
    std::string error;
    std::vector<Module> modules;
    // what the block census needs: the data model found and the mappings as read
    Layout layout{8, false};
    std::vector<Mapping> maps;
};

// The memory of process pid, read through process_vm_readv (or /proc/PID/mem where that is not
// available), under the kernel's ptrace access check.
std::unique_ptr<Memory> open_process_memory(long pid);

// Reads one process. Never writes to it, attaches or stops it.
ProcessReading read_process(long pid, const Limits &limits = Limits{});

// The pids of every process whose mappings the caller may read and that maps the library, except
// the caller itself, in ascending order.
std::vector<long> processes_with_library();

// "permission denied ..." as the command says it, naming the access check.
std::string refusal_text();

}  // namespace ymalloc_stat

#endif

// Finding a live process's module table from outside: its mappings (/proc/PID/maps), its
// auxiliary vector (/proc/PID/auxv) and its memory (process_vm_readv), then the checked walk of
// stat_reader.h. No file of the target is opened: a path may be a FIFO, a device, a file under a
// lease, or no longer the file that was mapped.
//
// The loaded objects are found as the dynamic loader keeps them (elf_image.h): the program's
// program headers (AT_PHDR), its DT_DEBUG or else the loader's _r_debug (the interpreter at
// AT_BASE, or the program itself when it is the loader, started as `ld.so PROGRAM`), then the link
// map. Symbols are resolved as the loader binds them: the first object of the link map, the
// program first, that defines table or ymalloc_comp_id_table, so that a program that refers to
// either directly, and so holds a copy of it that the library uses, is read through that copy. A
// file that merely looks like the library, mapped as data, is not in the link map and is not
// taken for it.
//
// A target run by a user-mode emulator (qemu-user: the host program, the emulator, does not define
// the tables) is read too: its guest images are mapped at host addresses, each with its ELF header
// at the start of its first mapping, in another class or machine than the host program. The guest
// program is the one whose dynamic section has DT_DEBUG; the guest base is the offset for which the
// guest's r_debug starts a link map whose first entry is that program at its bias, and the guest's
// link map then takes the host's place.
//
// A process that replaces its program (exec) while it is read, or whose loader has not finished its
// list yet, is read again a few times and then reported as replacing its program, never as damaged.
//
// Nothing is written to the target and it is never attached or stopped; every read is subject to
// the kernel's ptrace access check (same user, or CAP_SYS_PTRACE), which this code never tries to
// get around.
#ifndef YMALLOC_STAT_PROCESS_H
#define YMALLOC_STAT_PROCESS_H

#include <cstddef>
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

// Whether any mapping is named as the library (a file named libymalloc.so or libymalloc.so.*,
// also one deleted or replaced since it was mapped): a cheap first test only, since a file of that
// name may be mapped as data and the library may be loaded under another name.
bool maps_library(const std::vector<Mapping> &maps);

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
    too_many,       // more modules than the reading may hold: not read, and not damaged
};

struct ProcessReading {
    long pid = 0;
    std::string command;  // the command line, raw bytes, bounded
    std::string program;  // the file name of the program image read (the guest's under an emulator), raw bytes
    ProcessStatus status = ProcessStatus::ok;
    std::string error;
    std::vector<Module> modules;
    // what the block census needs: the data model found and the mappings as read
    Layout layout{8, false};
    std::vector<Mapping> maps;
};

// Where a process's table and ymalloc_comp_id_table are (the reader's addresses), found from its
// auxiliary vector (the bytes of /proc/PID/auxv), its mappings and its memory. status is ok, unused
// (no loaded object defines both), damaged (they have unexpected sizes, or the loader's list
// cannot be read), or exec (the process is starting a program: its loader has not finished its
// list, or is changing it; settle takes a list being changed as it is). anchor is an address
// mapped in the program image read, 0 when there was none; program is an address in the image of
// the program the tables were found through (the guest program under an emulator), 0 when unknown.
struct TablesAt {
    ProcessStatus status = ProcessStatus::unused;
    std::string error;
    Layout layout{8, false};
    std::uint64_t table = 0, components = 0, anchor = 0, program = 0;
    std::uint64_t objects = 0;  // the preload's ymalloc_preload_objects, 0 when the process has none
};
TablesAt locate_tables(Memory &memory, const std::string &auxv, const std::vector<Mapping> &maps, bool settle);

// The memory of process pid, read through process_vm_readv (or /proc/PID/mem where that is not
// available), under the kernel's ptrace access check.
std::unique_ptr<Memory> open_process_memory(long pid);

// Reads one process. Never writes to it, attaches or stops it.
ProcessReading read_process(long pid, const Limits &limits = Limits{});

// "permission denied ..." as the command says it: what reading another user's process needs
// (CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH), which of them this process lacks, and Yama's scope.
std::string refusal_text();

constexpr std::size_t kMapsBytes = 64u << 20;  // /proc/PID/maps larger than this is refused
constexpr std::size_t kStatBytes = 4096;       // /proc/PID/stat: a 16-byte name and 52 numbers

// Reads a whole /proc file of at most limit bytes: 0, or errno (EFBIG when it is larger).
int read_proc_file(const std::string &path, std::string &out, std::size_t limit);

// What /proc/PID/stat says of a process.
struct ProcStat {
    char state = '?';
    std::uint64_t flags = 0;
    std::uint64_t start_time = 0;
    std::uint64_t vsize = 0;  // 0 once a dying process has let its memory go
};

// Parses the text of /proc/PID/stat: the command name in parentheses may hold any bytes,
// parentheses and spaces included, so the fields start after the last ')'.
bool parse_stat(const std::string &text, ProcStat &out);

// CLOCK_MONOTONIC, in seconds.
double monotonic_seconds();

}  // namespace ymalloc_stat

#endif

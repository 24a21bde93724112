// One round of ymalloc-stat: the processes read, turned into rows, with the rates since the last
// round and, for --all --by component, the total per component over every process.
#ifndef YMALLOC_STAT_COLLECT_H
#define YMALLOC_STAT_COLLECT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "census.h"
#include "options.h"
#include "stat_process.h"
#include "worker.h"
#include "ymalloc_render.h"

namespace ymalloc_stat {

// One row of a process: a module, or a component summed.
struct Line {
    std::uint32_t id;         // the module's id, or the component's first id in component view
    std::string component, name;
    std::size_t modules = 1;  // summed modules (component view)
    ymalloc_render::Counts counts{};
    // interval mode
    bool has_rates = false;
    double alloc_rate = 0, free_rate = 0;
    long long live_change = 0;
    std::uint64_t peak = 0;
};

struct ProcessCensus;

struct Process {
    long pid;
    std::string command;
    std::vector<Line> lines;
    std::uint64_t start_time = 0;  // tells a process from a later one at the same pid
    std::string program;           // the file name of its program, raw bytes
    double started = 0;            // when it started, in seconds since the epoch; 0 unknown
    ymalloc_render::Counts total{};
    std::size_t modules = 0;
    std::shared_ptr<const ProcessCensus> census = nullptr;  // with --blocks
};

struct Round {
    std::vector<Process> processes;
    std::vector<ProcessReading> errors;  // the processes that could not be read
    bool with_platform = false;          // --all --by component
    std::vector<Line> platform;
    ymalloc_render::Counts platform_total{};
    std::size_t platform_modules = 0;
    bool all_read = true;                // every named process was read (--all never clears it)
    std::time_t started = 0;             // the wall-clock time the round began
    Unexamined unexamined;               // --all: the processes whose mappings could not be read
};

// The rates between rounds, per process and row. A process is its pid and its start time: a new
// process at the pid of an ended one starts without rates and with its own peak.
class History {
public:
    // Fills the interval columns of p's lines from the last round, then remembers this one.
    void apply(Process &p, double seconds, bool by_component);
    void end_round();

    CensusRounds census;  // the blocks seen by the last round, for survivors with --blocks
    Workers workers;      // and the workers not reaped yet

private:
    struct Seen {
        ymalloc_render::Counts counts;
        std::uint64_t peak;
    };
    std::map<std::string, Seen> seen_, next_;
};

// Reads every process of o (its pids, each once, or every process using the library), seconds
// after the last round (0 for the first), by up to kWorkers workers reading one process after
// another, each under kProcessSeconds; the processes in the order of o's pids (first appearance), or ascending
// under --all. Errors are written to standard error in the same order. With a deadline
// (CLOCK_MONOTONIC seconds, 0 for none), a process whose reading cannot start before it is an
// error of its own, so that a round never takes much longer than its limit.
Round collect_round(const Options &o, History &history, double seconds, double deadline = 0);

// Between the rounds of a census over rounds (--blocks --interval): watches the blocks the rounds
// follow until due, the time of the next round (Workers::watch); returns at once otherwise.
void watch_between_rounds(const Options &o, History &history, double due);

// When a process started, in seconds since the epoch, from its start time in clock ticks after
// boot (/proc/PID/stat); 0 when the boot time cannot be read.
double start_seconds(std::uint64_t ticks);

// Bytes as valid UTF-8, every other byte shown as '?'.
std::string clean(const std::string &raw);

// Bytes from a target as text shows them: cleaned, and control bytes shown as '?' too.
void put_clean_text(FILE *out, const std::string &s);

}  // namespace ymalloc_stat

#endif

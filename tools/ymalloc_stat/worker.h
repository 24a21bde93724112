// Reading processes in workers: each process is read by a forked child of the command (its
// worker), which writes what it found through a pipe and ends. The command only waits, with poll,
// and reads the answers.
//
// A worker that has not answered within its time limit is killed (SIGKILL) and its process
// reported as not read in time: a target whose memory or files block a read (a userfaultfd page
// nobody serves, a FIFO where a mapped file was, a lease) costs its own worker, never the command
// or the other processes. A worker is reaped only without waiting (WNOHANG): one that cannot be
// reaped yet (still in an uninterruptible read) is tried again at the next round, and while it
// lingers its target is reported as not read in time without another worker.
//
// The child does nothing but read files under /proc, the target's memory and its ELF images; it
// takes none of the locks another thread of the command may hold (the exporter's), and keeps no
// descriptor of the command's but its pipe. What comes back through the pipe is untrusted like
// the target it was read from: every count and length is bounded and checked before it is used.
#ifndef YMALLOC_STAT_WORKER_H
#define YMALLOC_STAT_WORKER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "census.h"
#include "stat_process.h"

namespace ymalloc_stat {

constexpr int kProcessSeconds = 5;  // the time limit of one process's reading
constexpr int kCensusSeconds = 60;  // with a block census, which reads the process's memory
constexpr std::size_t kWorkers = 8; // workers running at once

// One process as a worker found it.
struct Reading {
    ProcessReading reading;
    std::uint64_t start_time = 0;  // clock ticks after boot (field 22 of /proc/PID/stat); 0 unknown
    bool passed_over = false;      // only users asked for, and this one does not map the library
    bool has_census = false;       // the block census, when asked for and the tables were read
    Census census;
};

// What a worker does: reads process pid, then takes the census when asked to. With only_users
// (--all), a process that does not map the library, or whose mappings cannot be read, is passed
// over before anything else is read.
Reading read_one(long pid, bool only_users, const CensusRequest *census = nullptr);

// The answer's bytes through the pipe, and back: false (and why) for bytes that are not an
// answer about pid or break a bound.
std::string encode_reading(const Reading &r);
bool decode_reading(const std::string &bytes, long pid, Reading &out, std::string &why);

// The workers of the command, and those it could not reap yet.
class Workers {
public:
    Workers() = default;
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Reads every pid (each at most once at a time), with its census when census is set, at most
    // kWorkers at once, each given limit seconds; results in the order of pids. With a deadline
    // (CLOCK_MONOTONIC seconds, 0 for none), a pid whose worker cannot start before it is not read.
    std::vector<Reading> read(const std::vector<long> &pids, bool only_users, double deadline,
                              const CensusRequest *census = nullptr, double limit = kProcessSeconds);

    // The pids that map the library, in the order of pids: one worker reads their mappings in
    // turn, given limit seconds for each. A pid whose mappings are not read in time is added to
    // late as not read in time, and a new worker goes on after it. With a deadline, the pids not
    // surveyed before it are left out.
    std::vector<long> survey(const std::vector<long> &pids, double deadline, std::vector<Reading> &late,
                             double limit = kProcessSeconds);

    // Workers killed and not reaped yet.
    std::size_t lingering() const { return lingering_.size(); }

private:
    struct Lingering {
        pid_t worker;
        long target;  // 0 for a worker that ended of itself
    };
    void reap();
    // Reaps worker if it can without waiting, or keeps it to be reaped later; a worker killed while
    // it was reading target (not 0) keeps that target from another worker meanwhile.
    void finish(pid_t worker, long target);
    bool lingers(long target) const;
    std::vector<Lingering> lingering_;
};

}  // namespace ymalloc_stat

#endif

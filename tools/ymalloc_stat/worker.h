// Reading processes in workers: processes are read by forked children of the command (its
// workers), each reading one process after another and writing what it found through a pipe. The
// command only waits, with poll, and reads the answers.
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
constexpr std::size_t kWatchers = 64;  // processes watched at once between rounds
constexpr std::size_t kAnswerBytes = 256u << 20;  // an answer longer than this is refused
// The most modules one reading may hold (--max-records): as many as an answer holds whatever
// their names (id, two names of up to 63 bytes with their lengths, five counters each).
constexpr std::size_t kMaxRecords = kAnswerBytes / (4 + 2 * (4 + kNameBound) + 5 * 8);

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
Reading read_one(long pid, bool only_users, const CensusRequest *census = nullptr,
                 std::size_t max_records = Limits{}.max_records);

// The answer's bytes through the pipe, and back: false (and why) for bytes that are not an
// answer about pid or break a bound.
std::string encode_reading(const Reading &r);
bool decode_reading(const std::string &bytes, long pid, Reading &out, std::string &why);

// The processes a survey could not examine: their mappings could not be read.
struct Unexamined {
    std::size_t refused = 0;     // the kernel's access check refused them
    std::size_t unreadable = 0;  // larger than kMapsBytes, or not in the kernel's form
};

// What a worker does with one pid: read_one, or a stand-in in tests.
using Reader = Reading (*)(long pid, bool only_users, const CensusRequest *census, std::size_t max_records);

// The workers of the command, and those it could not reap yet.
class Workers {
public:
    // answer_bytes bounds one pid's answer (tests make it small).
    explicit Workers(Reader reader = read_one, std::size_t answer_bytes = kAnswerBytes)
        : reader_(reader), answer_bytes_(answer_bytes)
    {
    }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Reads every pid (each at most once at a time), with its census when census is set, each
    // given limit seconds; results in the order of pids. A pid /proc does not list is "no such
    // process" without a worker. The others are read by at most kWorkers workers at once, each
    // reading pid after pid (a worker per batch, not per process): one that overruns a pid's limit
    // is killed, that pid is not read in time, and a new worker goes on with the pids left. A pid
    // whose worker of an earlier call, killed while reading it, has not ended yet is not read, and
    // says so; a worker killed for its answer (too long, malformed) keeps no pid from the next. With a
    // deadline (CLOCK_MONOTONIC seconds, 0 for none), a pid not started before it is not read. A
    // process is read up to max_records modules (at most kMaxRecords).
    std::vector<Reading> read(const std::vector<long> &pids, bool only_users, double deadline,
                              const CensusRequest *census = nullptr, double limit = kProcessSeconds,
                              std::size_t max_records = Limits{}.max_records);

    // The pids that map the library, in the order of pids: up to kWorkers workers read their
    // mappings, each a slice of the list in turn, given limit seconds for each. A pid whose
    // mappings are not read in time is added to late as not read in time, and a new worker goes on
    // after it. Those whose mappings may not be read, or cannot be, are counted in unexamined.
    // With a deadline, the pids not surveyed before it are left out.
    std::vector<long> survey(const std::vector<long> &pids, double deadline, std::vector<Reading> &late,
                             Unexamined &unexamined, double limit = kProcessSeconds);

    // Watches the blocks of the tracks in rounds until until (CLOCK_MONOTONIC seconds), between
    // rounds: a worker per process (at most kWatchers) makes Watcher pass after pass, each
    // kWatchPeriod after the last at the shortest and never more than a quarter of its time, and
    // sends the blocks it finds broken as it finds them; their bits are set in rounds' tracks. A
    // watcher not done a second after until is killed (what it sent stands), as one stuck in a
    // read would be; a process whose reading lingers from an earlier round is not watched.
    void watch(CensusRounds &rounds, double until);

    // Workers killed and not reaped yet.
    std::size_t lingering() const { return lingering_.size(); }
    // Workers read() has started, ever.
    std::size_t started() const { return started_; }

private:
    struct Lingering {
        pid_t worker;
        long target;  // 0 for a worker that ended of itself
    };
    void reap();
    // Reaps worker if it can (a worker killed while it was reading target, not 0, is given 20 ms to
    // end), or keeps it to be reaped later; such a worker keeps target from another meanwhile.
    void finish(pid_t worker, long target);
    bool lingers(long target) const;
    std::vector<Lingering> lingering_;
    Reader reader_;
    std::size_t answer_bytes_;
    std::size_t started_ = 0;
};

}  // namespace ymalloc_stat

#endif

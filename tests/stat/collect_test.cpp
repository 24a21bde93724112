// The rounds of ymalloc-stat apart from live targets: /proc/PID/stat as the kernel writes it, a
// worker's answer as untrusted bytes, the workers against processes of the test's own, and the
// rates across a pid taken by a new process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "collect.h"
#include "worker.h"

namespace ymalloc_stat {
namespace {

std::string stat_line(const std::string &comm, char state, std::uint64_t flags, std::uint64_t start)
{
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice num_threads itrealvalue starttime vsize ...
    return "4242 (" + comm + ") " + state + " 1 4242 4242 0 -1 " + std::to_string(flags) +
           " 10 0 0 0 3 4 0 0 20 0 1 0 " + std::to_string(start) + " 1024 5 18446744073709551615\n";
}

TEST(ProcStat, FieldsAfterTheLastParenthesis)
{
    struct Case {
        const char *comm;
        char state;
        std::uint64_t flags, start;
    } cases[] = {
        {"sleep", 'S', 0x400000, 123456},
        {"a) Z 1 2 (b", 'R', 0, 7},          // a name that looks like the fields
        {"x y) (z", 'Z', 0x400104, 99},      // spaces and parentheses
        {"kthreadd", 'S', 0x00208040, 2},    // PF_KTHREAD
        {"", 'I', 0x04208060, 18446744073709551615ull},
    };
    for (const Case &c : cases) {
        ProcStat st;
        ASSERT_TRUE(parse_stat(stat_line(c.comm, c.state, c.flags, c.start), st)) << c.comm;
        EXPECT_EQ(st.state, c.state) << c.comm;
        EXPECT_EQ(st.flags, c.flags) << c.comm;
        EXPECT_EQ(st.start_time, c.start) << c.comm;
    }
}

TEST(ProcStat, MalformedTextIsRefused)
{
    const std::string good = stat_line("cat", 'S', 0, 5);
    const std::vector<std::string> bad = {
        "", "4242 cat S 1", "4242 (cat)", "4242 (cat) S",
        good.substr(0, good.find(" 3 4 0 0")),  // ends before the start time
        std::string(good).replace(good.find(") S") + 2, 1, "SS"),
        "4242 (cat) S 1 2 3 4 5 x 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n",
        "4242 (cat) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999\n",
    };
    ProcStat st;
    for (const std::string &text : bad)
        EXPECT_FALSE(parse_stat(text, st)) << text;
}

Reading sample_reading()
{
    Reading r;
    r.start_time = 987654321;
    r.reading.pid = 4242;
    r.reading.command = "prog \xff\xfe --flags!";  // 16 bytes, not UTF-8
    r.reading.layout = Layout{4, true, 0x10000};
    Mapping m{0x1000, 0x3000, 0x2000, true, {'r', 'w', '-', 'p', '\0'}, 0x800000001ull, 77, "/usr/lib/x.so"};
    r.reading.maps = {m, m};
    r.reading.maps[1].path.clear();
    r.reading.modules = {{0x00300001, "ipc", "ipc", 5, 1, 0, 339, 303},
                         {0x80000100, std::string("a\0b", 3), "annonymous", 1, 0, 0, 28, 16}};
    r.has_census = true;
    Census &c = r.census;
    c.mappings = 3;
    c.bytes = 1 << 20;
    c.seconds = 0.25;
    ModuleCensus counted{0x00300001, 3, 339, 1};
    counted.sizes = {{100, 1, 112}, {101, 1, 113}};
    counted.histogram = {{64, 3, 339}};
    CensusBlock b{0x5000, 100, 2, {}, 4, 1.5, 0x4ff4};
    std::memcpy(b.data, "abcd", 4);
    counted.listed = {b};
    c.modules = {counted};
    c.address_offset = 0x10000;
    c.has_track = true;
    c.track.first_round = 12.5;
    c.track.modules = {0x00300001, 0x00300002};
    c.track.entries = std::string("\x81\x02\x01\x70\x00", 5);
    c.track.count = 1;
    return r;
}

TEST(WorkerAnswer, ReadsBackWhatWasWritten)
{
    const Reading r = sample_reading();
    Reading back;
    std::string why;
    ASSERT_TRUE(decode_reading(encode_reading(r), 4242, back, why)) << why;
    EXPECT_EQ(back.start_time, r.start_time);
    EXPECT_EQ(back.reading.command, r.reading.command);
    EXPECT_EQ(back.reading.layout.pointer_size, 4u);
    EXPECT_TRUE(back.reading.layout.big_endian);
    EXPECT_EQ(back.reading.layout.address_offset, 0x10000u);
    ASSERT_EQ(back.reading.maps.size(), 2u);
    EXPECT_EQ(back.reading.maps[0].path, "/usr/lib/x.so");
    EXPECT_STREQ(back.reading.maps[0].perms, "rw-p");
    EXPECT_EQ(back.reading.maps[0].dev, 0x800000001ull);
    ASSERT_EQ(back.reading.modules.size(), 2u);
    EXPECT_EQ(back.reading.modules[1].component, std::string("a\0b", 3));
    EXPECT_EQ(back.reading.modules[0].cur_req_size, 303u);
    ASSERT_TRUE(back.has_census);
    ASSERT_EQ(back.census.modules.size(), 1u);
    const ModuleCensus &m = back.census.modules[0];
    EXPECT_EQ(m.sizes.size(), 2u);
    EXPECT_EQ(m.sizes[1].bytes, 113u);
    EXPECT_EQ(m.histogram[0].from, 64u);
    ASSERT_EQ(m.listed.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.listed[0].data), m.listed[0].data_len), "abcd");
    EXPECT_EQ(m.listed[0].refcount, 2);
    EXPECT_EQ(back.census.seconds, 0.25);
    EXPECT_EQ(back.census.address_offset, 0x10000u);
    ASSERT_TRUE(back.census.has_track);
    EXPECT_EQ(back.census.track.first_round, 12.5);
    EXPECT_EQ(back.census.track.modules, r.census.track.modules);
    EXPECT_EQ(back.census.track.count, 1u);
    ymalloc_stat::TrackReader reader(back.census.track);
    TrackEntry e{};
    ASSERT_TRUE(reader.next(e));
    EXPECT_EQ(e.head, 0x101u * 4);  // 0x81 0x02: 0x101 steps of 4 bytes from 0
    EXPECT_EQ(e.id, 0x00300002u);
    EXPECT_EQ(e.total, 0x70u);
    EXPECT_FALSE(reader.next(e));

    Reading failed;
    failed.reading.pid = 7;
    failed.reading.status = ProcessStatus::zombie;
    failed.reading.error = "zombie process";
    ASSERT_TRUE(decode_reading(encode_reading(failed), 7, back, why)) << why;
    EXPECT_EQ(back.reading.status, ProcessStatus::zombie);
    EXPECT_EQ(back.reading.error, "zombie process");
}

// Every cut of an answer, every answer about another pid, and bytes past its end are refused, as
// are fields out of their range.
TEST(WorkerAnswer, DamagedAnswersAreRefused)
{
    const std::string good = encode_reading(sample_reading());
    Reading out;
    std::string why;
    for (std::size_t len = 0; len < good.size(); ++len)
        ASSERT_FALSE(decode_reading(good.substr(0, len), 4242, out, why)) << len;
    EXPECT_FALSE(decode_reading(good, 4243, out, why));
    EXPECT_FALSE(decode_reading(good + "x", 4242, out, why));
    EXPECT_EQ(why, "the reading of this process came back malformed");

    const std::size_t status_at = 4 + 8;
    std::string bad = good;
    bad[status_at] = static_cast<char>(static_cast<int>(ProcessStatus::too_many) + 1);  // past the last status
    EXPECT_FALSE(decode_reading(bad, 4242, out, why));
    bad = good;
    const std::size_t command_at = status_at + 1 + 8 + 1;
    bad[command_at + 3] = 0x7f;  // a command line longer than any the worker writes
    EXPECT_FALSE(decode_reading(bad, 4242, out, why));
    bad = good;
    const std::size_t pointer_at = command_at + 4 + 16 + 4 + 0 + 4 + 0;  // command, program, error
    ASSERT_EQ(bad[pointer_at], 4);
    bad[pointer_at] = 6;
    EXPECT_FALSE(decode_reading(bad, 4242, out, why));
}

// A pid far from those the workers are about to take.
pid_t unused_pid()
{
    pid_t missing = 4 << 20;
    if (FILE *f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%d", &missing) != 1)
            missing = 32768;
        std::fclose(f);
    }
    while (kill(--missing, 0) == 0 || errno != ESRCH) {
    }
    return missing;
}

TEST(Workers, ProcessesOfTheTestsOwnAreToldApart)
{
    const pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // a zombie now

    const pid_t missing = unused_pid();
    Workers workers;
    const std::vector<Reading> r = workers.read({zombie, missing, getpid()}, false, 0);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].reading.status, ProcessStatus::zombie);
    EXPECT_EQ(r[0].reading.error, "zombie process");
    EXPECT_EQ(r[1].reading.status, ProcessStatus::gone);
    EXPECT_EQ(r[2].reading.pid, getpid());
    EXPECT_NE(r[2].start_time, 0u);

    const std::vector<Reading> only_users = workers.read({zombie}, true, 0);
    EXPECT_TRUE(only_users[0].passed_over) << "under --all a zombie maps nothing";
    EXPECT_EQ(waitpid(zombie, nullptr, 0), zombie);
}

TEST(Workers, APastDeadlineStartsNoWorker)
{
    Workers workers;
    const std::vector<Reading> r = workers.read({getpid()}, false, monotonic_seconds() - 1);
    EXPECT_EQ(r[0].reading.error, "not read: the round reached its time limit");
}

// A stand-in for read_one: marks each answer with its pid, hangs on one pid and dies on another.
long hanging_pid = 0, dying_pid = 0;
Reading marked(long pid, bool, const CensusRequest *, std::size_t)
{
    if (pid == hanging_pid)
        for (;;)
            pause();
    if (pid == dying_pid)
        _exit(3);
    Reading r;
    r.reading.pid = pid;
    r.reading.command = "marked";
    r.start_time = static_cast<std::uint64_t>(pid) * 10;
    return r;
}

// Workers read pid after pid: a round of 60 processes starts a few workers, not 60; the one that
// hangs costs its own limit and a new worker, the one whose worker dies only itself, and a pid
// /proc does not list no worker at all.
TEST(Workers, AWorkerPerBatchNotPerProcess)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 60; ++i) {
        const pid_t c = fork();
        if (c == 0)
            for (;;)
                pause();
        ASSERT_GT(c, 0);
        children.push_back(c);
    }
    std::vector<long> pids(children.begin(), children.end());
    hanging_pid = pids[7];
    dying_pid = pids[31];
    const pid_t missing = unused_pid();
    pids.insert(pids.begin() + 20, missing);

    Workers workers(marked);
    const double limit = 1, start = monotonic_seconds();
    const std::vector<Reading> r = workers.read(pids, false, 0, nullptr, limit);
    const double took = monotonic_seconds() - start;
    ASSERT_EQ(r.size(), pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const ProcessReading &p = r[i].reading;
        EXPECT_EQ(p.pid, pids[i]);
        if (pids[i] == hanging_pid) {
            EXPECT_EQ(p.status, ProcessStatus::timeout);
            EXPECT_EQ(p.error, "not read within 1 seconds");
        } else if (pids[i] == dying_pid) {
            EXPECT_EQ(p.status, ProcessStatus::damaged);
            EXPECT_EQ(p.error, "its reading ended without an answer");
        } else if (pids[i] == missing) {
            EXPECT_EQ(p.status, ProcessStatus::gone);
            EXPECT_EQ(p.error, "no such process");
        } else {
            EXPECT_EQ(p.status, ProcessStatus::ok) << p.error;
            EXPECT_EQ(p.command, "marked");
            EXPECT_EQ(r[i].start_time, static_cast<std::uint64_t>(pids[i]) * 10);
        }
    }
    // kWorkers batches, and one more worker each after the hang and after the death
    EXPECT_LE(workers.started(), kWorkers + 2);
    EXPECT_LT(took, limit + 3) << "the others were read while one hung";
    for (const pid_t c : children) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
}

// Each round says what happened in it: a worker killed for its long answer, or for a hang that has
// ended since, keeps its process from no later round.
TEST(Workers, EachRoundSaysWhatHappenedInIt)
{
    const pid_t child = fork();
    if (child == 0)
        for (;;)
            pause();
    ASSERT_GT(child, 0);
    Workers tight(marked, 16);
    for (int round = 0; round < 3; ++round) {
        const std::vector<Reading> r = tight.read({child}, false, 0, nullptr, 1);
        EXPECT_EQ(r[0].reading.error, "its reading came back longer than 16 bytes") << round;
    }
    Workers workers(marked);
    hanging_pid = child;
    EXPECT_EQ(workers.read({child}, false, 0, nullptr, 0.2)[0].reading.error, "not read within 0 seconds");
    hanging_pid = 0;
    const std::vector<Reading> again = workers.read({child}, false, 0, nullptr, 0.2);
    EXPECT_EQ(again[0].reading.status, ProcessStatus::ok) << again[0].reading.error;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

Process process_with(std::uint64_t start_time, std::uint64_t allocations, std::uint64_t live_bytes)
{
    Process p{4242, "prog", {}, start_time};
    Line l{0x00300001, "ipc", "ipc"};
    l.counts = ymalloc_render::counts_of(allocations, 0, 0, live_bytes, live_bytes);
    p.lines.push_back(l);
    return p;
}

// Rates and the peak belong to a process, not to its pid: a new process at the pid of an ended
// one starts afresh, whether its counters are above or below the old one's.
TEST(History, ANewProcessAtAnOldPidStartsAfresh)
{
    for (const bool by_component : {false, true}) {
        History h;
        Process first = process_with(100, 1000, 5000);
        h.apply(first, 0, by_component);
        h.end_round();
        Process same = process_with(100, 1100, 4000);
        h.apply(same, 2, by_component);
        h.end_round();
        ASSERT_TRUE(same.lines[0].has_rates);
        EXPECT_EQ(same.lines[0].alloc_rate, 50);
        EXPECT_EQ(same.lines[0].peak, 5000u);

        Process next = process_with(200, 10, 300);
        h.apply(next, 2, by_component);
        h.end_round();
        EXPECT_FALSE(next.lines[0].has_rates) << by_component;
        EXPECT_EQ(next.lines[0].peak, 300u) << by_component;

        Process again = process_with(200, 30, 200);
        h.apply(again, 2, by_component);
        EXPECT_TRUE(again.lines[0].has_rates);
        EXPECT_EQ(again.lines[0].alloc_rate, 10);
        EXPECT_EQ(again.lines[0].peak, 300u);
    }
}

}  // namespace
}  // namespace ymalloc_stat

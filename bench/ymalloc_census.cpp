// The block census against a plain read of the same memory. A child process holds N named blocks
// of 64 bytes (512 MiB of requested bytes by default); the parent reads the child's private
// writable mappings in 1 MiB chunks through the census's own view of process memory, and takes a
// census of the same mappings, alternately, several times each. Then the same over rounds: a
// census following every block (a second round against the first's track), a pass of the watch
// between rounds over all of them and over the blocks of one 64 KiB stretch of the heap. With
// --command, the command itself over two rounds a second apart (--blocks --module ID --interval 1
// --count 2), its wall time and its own peak resident memory. Prints one JSON object: the medians,
// their ratios and the scan rate (the bytes of those mappings per second of census).
//
//   ymalloc_census [BLOCKS [REPETITIONS [CHUNK]]] [--command PATH]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "census.h"
#include "stat_process.h"
#include "ymalloc.h"

namespace {

constexpr std::uint32_t kModule = YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 7);
constexpr std::size_t kChunk = 1u << 20;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "ymalloc_census: %s\n", what);
    std::exit(1);
}

// The child: takes the blocks, says so, and holds them until its parent closes the pipe.
[[noreturn]] void hold(std::size_t blocks, int ready, int wait)
{
    for (std::size_t i = 0; i < blocks; ++i)
        if (ymalloc_named(kModule, 64) == nullptr)
            _exit(3);
    const char c = 'r';
    if (write(ready, &c, 1) != 1)
        _exit(4);
    char d;
    while (read(wait, &d, 1) > 0) {
    }
    _exit(0);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// The command over two rounds against pid: its wall time and the peak of its VmHWM, polled.
bool run_command(const char *path, pid_t pid, double &seconds, long &peak_kb)
{
    char module[16], target[16];
    std::snprintf(module, sizeof module, "0x%08x", kModule);
    std::snprintf(target, sizeof target, "%d", static_cast<int>(pid));
    const double t = now();
    const pid_t cmd = fork();
    if (cmd == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        execl(path, path, "--blocks", "--module", module, "--interval", "1", "--count", "2", "--json", target,
              static_cast<char *>(nullptr));
        _exit(127);
    }
    if (cmd < 0)
        return false;
    peak_kb = 0;
    int status = 0;
    while (waitpid(cmd, &status, WNOHANG) == 0) {
        std::ifstream st("/proc/" + std::to_string(cmd) + "/status");
        for (std::string line; std::getline(st, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                peak_kb = std::max(peak_kb, std::atol(line.c_str() + 6));
        usleep(5000);
    }
    seconds = now() - t;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char **argv)
{
    const char *command = nullptr;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--command") == 0) {
            command = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    const std::size_t blocks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (512u << 20) / 64;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    int ready[2], wait[2];
    if (pipe(ready) != 0 || pipe(wait) != 0)
        die("no pipe");
    const pid_t child = fork();
    if (child < 0)
        die("no fork");
    if (child == 0) {
        close(ready[0]);
        close(wait[1]);
        hold(blocks, ready[1], wait[0]);
    }
    close(ready[1]);
    close(wait[0]);
    char c;
    if (read(ready[0], &c, 1) != 1)
        die("the child could not take its blocks");

    std::ifstream maps_file("/proc/" + std::to_string(child) + "/maps");
    std::stringstream text;
    text << maps_file.rdbuf();
    std::vector<ymalloc_stat::Mapping> maps;
    std::string error;
    if (!ymalloc_stat::parse_maps(text.str(), maps, error))
        die(error.c_str());
    const ymalloc_stat::Layout layout{sizeof(void *), false, 0};
    const auto memory = ymalloc_stat::open_process_memory(child);
    ymalloc_stat::CensusRequest request;
    request.ids = {kModule};
    request.chunk = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : kChunk;

    std::vector<char> buf(kChunk);
    std::vector<double> plain, census;
    std::uint64_t plain_bytes = 0, census_bytes = 0, found = 0;
    for (int r = 0; r < repetitions; ++r) {
        double t = now();
        plain_bytes = 0;
        for (const ymalloc_stat::Mapping &m : maps) {
            if (!ymalloc_stat::census_reads(m))
                continue;
            for (std::uint64_t at = m.start; at < m.end; at += kChunk) {
                const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m.end - at));
                if (memory->read(at, buf.data(), len) == 0)
                    plain_bytes += len;
            }
        }
        plain.push_back(now() - t);
        t = now();
        const ymalloc_stat::Census s = ymalloc_stat::scan_blocks(*memory, maps, layout, request);
        census.push_back(now() - t);
        if (s.status != ymalloc_stat::Status::ok || s.modules.size() != 1)
            die("the census failed");
        census_bytes = s.bytes;
        found = s.modules[0].blocks_found;
    }
    if (found != blocks)
        die("the census did not find every block");

    // over rounds: the census following every block, then the watch between rounds
    ymalloc_stat::CensusRequest follow = request;
    follow.follow = true;
    follow.now = 1;
    const ymalloc_stat::Census first = ymalloc_stat::scan_blocks(*memory, maps, layout, follow);
    follow.before = &first.track;
    std::vector<double> rounds, watch, small;
    ymalloc_stat::Track watched = first.track;
    ymalloc_stat::Watcher watcher(*memory, watched);
    // the blocks of one 64 KiB stretch of the heap: a module of a few hundred blocks
    std::vector<ymalloc_stat::Mapping> stretch;
    for (const ymalloc_stat::Mapping &m : maps)
        if (stretch.empty() && ymalloc_stat::census_reads(m) && m.end - m.start >= (std::uint64_t{1} << 20)) {
            stretch.push_back(m);
            stretch.back().start += 1u << 19;
            stretch.back().end = stretch.back().start + (64u << 10);
        }
    ymalloc_stat::CensusRequest few = follow;
    few.before = nullptr;
    ymalloc_stat::Census some = ymalloc_stat::scan_blocks(*memory, stretch, layout, few);
    ymalloc_stat::Watcher small_watcher(*memory, some.track);
    std::vector<std::uint64_t> newly;
    for (int r = 0; r < repetitions; ++r) {
        double t = now();
        follow.now = 2 + r;
        const ymalloc_stat::Census again = ymalloc_stat::scan_blocks(*memory, maps, layout, follow);
        rounds.push_back(now() - t);
        if (again.modules.at(0).surviving_blocks != blocks)
            die("a block did not survive");
        t = now();
        if (watcher.pass(newly) != 0 || !newly.empty())
            die("the watch saw a block change");
        watch.push_back(now() - t);
        t = now();
        for (int k = 0; k < 100; ++k)
            if (small_watcher.pass(newly) != 0 || !newly.empty())
                die("the watch saw a block change");
        small.push_back((now() - t) / 100);
    }
    double command_seconds = 0;
    long command_kb = 0;
    if (command != nullptr && !run_command(command, child, command_seconds, command_kb))
        die("the command over rounds failed");

    close(wait[1]);
    int status = 0;
    waitpid(child, &status, 0);

    const double p = median(plain), s = median(census), f = median(rounds), w = median(watch), ws = median(small);
    std::printf("{\"blocks\": %zu, \"block_size\": 64, \"repetitions\": %d, \"plain_bytes\": %" PRIu64
                ", \"census_bytes\": %" PRIu64 ",\n \"plain_seconds\": %.6f, \"census_seconds\": %.6f, \"ratio\": %.3f,"
                " \"plain_mb_per_s\": %.1f, \"census_mb_per_s\": %.1f,\n \"rounds_seconds\": %.6f, \"rounds_ratio\": %.3f,"
                " \"track_bytes_per_block\": %.2f, \"watch_seconds\": %.6f, \"watch_ratio\": %.3f,\n"
                " \"small_blocks\": %" PRIu64 ", \"small_watch_seconds\": %.9f, \"small_watch_core_share\": %.4f",
                blocks, repetitions, plain_bytes, census_bytes, p, s, s / p, static_cast<double>(plain_bytes) / p / 1e6,
                static_cast<double>(plain_bytes) / s / 1e6, f, f / s,
                static_cast<double>(first.track.entries.size()) / static_cast<double>(blocks), w, w / s,
                some.track.count, ws, ws / std::max(ymalloc_stat::kWatchPeriod, 4 * ws));
    if (command != nullptr)
        std::printf(",\n \"command_seconds\": %.3f, \"command_peak_kb\": %ld, \"command_bytes_per_block\": %.2f",
                    command_seconds, command_kb, static_cast<double>(command_kb) * 1024 / static_cast<double>(blocks));
    std::printf("}\n");
    return 0;
}

// The block census against a plain read of the same memory. A child process holds N named blocks
// of 64 bytes (512 MiB of requested bytes by default); the parent reads the child's private
// writable mappings in 1 MiB chunks through the census's own view of process memory, and takes a
// census of the same mappings, alternately, several times each. Prints one JSON object: the
// medians, their ratio and the scan rate (the bytes of those mappings per second of census).
//
//   ymalloc_census [BLOCKS [REPETITIONS]]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

int main(int argc, char **argv)
{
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
    close(wait[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (found != blocks)
        die("the census did not find every block");

    const double p = median(plain), s = median(census);
    std::printf("{\"blocks\": %zu, \"block_size\": 64, \"repetitions\": %d, \"plain_bytes\": %" PRIu64
                ", \"census_bytes\": %" PRIu64 ",\n \"plain_seconds\": %.6f, \"census_seconds\": %.6f, \"ratio\": %.3f,"
                " \"plain_mb_per_s\": %.1f, \"census_mb_per_s\": %.1f}\n",
                blocks, repetitions, plain_bytes, census_bytes, p, s, s / p, static_cast<double>(plain_bytes) / p / 1e6,
                static_cast<double>(plain_bytes) / s / 1e6);
    return 0;
}

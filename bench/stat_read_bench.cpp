// ymalloc-stat's reader against a live process holding many modules: modules read per second,
// from outside, as the command reads them (mappings, tables and the walk); and against a process
// with many mappings: time per mapping at 6,000 and 60,000.
//
// Each case forks a target that charges one block to each of N modules and then waits; the
// reading is of that target, never of the benchmark process itself.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stat_process.h"
#include "ymalloc.h"

namespace {

// A process holding one live block in each of n modules (and mapping one page of each of the
// files named in maps), until it is killed.
class Target {
public:
    explicit Target(long n, const std::vector<std::string> &maps = {})
    {
        int ready[2];
        if (pipe(ready) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ < 0)
            std::abort();
        if (pid_ == 0) {
            ::close(ready[0]);
            for (long i = 0; i < n; ++i)
                if (ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_IPC + static_cast<std::uint32_t>(i >> 20),
                                                  static_cast<std::uint32_t>(i & 0xfffff) + 1),
                                  16) == nullptr)
                    _exit(1);
            for (const std::string &path : maps) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
                    _exit(1);
                ::close(fd);
            }
            const char c = 'r';
            if (::write(ready[1], &c, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        ::close(ready[1]);
        char c;
        if (::read(ready[0], &c, 1) != 1)
            std::abort();
        ::close(ready[0]);
    }
    ~Target()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    long pid() const { return pid_; }

private:
    pid_t pid_;
};

void BM_stat_read(benchmark::State &state)
{
    const long n = state.range(0);
    Target target(n);
    std::size_t modules = 0;
    for (auto _ : state) {
        const ymalloc_stat::ProcessReading r = ymalloc_stat::read_process(target.pid());
        if (r.status != ymalloc_stat::ProcessStatus::ok) {
            state.SkipWithError(r.error.c_str());
            break;
        }
        modules = r.modules.size();
        benchmark::DoNotOptimize(r.modules.data());
    }
    // the library's own modules come on top of the target's
    if (modules < static_cast<std::size_t>(n))
        state.SkipWithError("the target's modules were not all read");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    state.counters["ns_per_module"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_stat_read)->ArgName("modules")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One reading of a process of 100 modules that maps n small files, each a mapping of its own:
// the time per mapping stays flat as n grows (the mappings are handled in time linear in their
// number).
void BM_stat_read_mappings(benchmark::State &state)
{
    const long n = state.range(0);
    char dir[] = "/tmp/ymalloc-stat-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::vector<std::string> files;
    for (long i = 0; i < n; ++i) {
        files.push_back(std::string(dir) + "/f" + std::to_string(i));
        const int fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, "x", 1) != 1)
            std::abort();
        ::close(fd);
    }
    {
        Target target(100, files);
        for (auto _ : state) {
            const ymalloc_stat::ProcessReading r = ymalloc_stat::read_process(target.pid());
            if (r.status != ymalloc_stat::ProcessStatus::ok) {
                state.SkipWithError(r.error.c_str());
                break;
            }
            benchmark::DoNotOptimize(r.modules.data());
        }
    }
    for (const std::string &f : files)
        ::unlink(f.c_str());
    ::rmdir(dir);
    state.counters["ns_per_mapping"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_stat_read_mappings)->ArgName("mappings")->Arg(6000)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

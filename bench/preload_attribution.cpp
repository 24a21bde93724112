// The preload's attribution: the caller's address to its object's module id, built from the
// preload's own sources. A hit (the thread's cached range) against a call that cannot be left out;
// a miss (two objects in turn, so every lookup searches the table) for scale.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

#include "preload.h"

namespace yp {
// the preload's session is not linked here: blocks.cpp's one need of it
std::size_t libc_usable_size(void *) { return 0; }
}  // namespace yp

namespace {

__attribute__((noinline)) std::uint32_t plain_call(std::uintptr_t addr)
{
    benchmark::DoNotOptimize(addr);
    return static_cast<std::uint32_t>(addr >> 4);
}

std::uintptr_t here() { return reinterpret_cast<std::uintptr_t>(&plain_call); }
std::uintptr_t in_libc() { return reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "qsort")); }

void start()
{
    static bool started = false;
    if (!started) {
        yp::objects_start();
        yp::object_id(here());  // the first lookup builds the table
        started = true;
    }
}

void BM_preload_plain_call(benchmark::State &state)
{
    const std::uintptr_t a = here();
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_call(a));
}

void BM_preload_attribution_hit(benchmark::State &state)
{
    start();
    std::uintptr_t a = here();
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(yp::object_id(a));
    }
}

void BM_preload_attribution_search(benchmark::State &state)
{
    start();
    const std::uintptr_t a[2] = {here(), in_libc()};
    unsigned i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(yp::object_id(a[++i & 1]));
}

}  // namespace

BENCHMARK(BM_preload_plain_call);
BENCHMARK(BM_preload_attribution_hit);
BENCHMARK(BM_preload_attribution_search);
BENCHMARK_MAIN();

// An outside C++ program built against an installed ymalloc through ymalloc.hpp: a pmr vector over
// the memory resource, a vector through the allocator and make_unique, with the alignment and the
// exact counters they must give. Built as C++17 and C++20, and without exceptions and RTTI.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory_resource>
#include <new>
#include <optional>
#include <vector>

#include <ymalloc.hpp>

namespace {

int failed = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::printf("consumer++ %ld: %s\n", static_cast<long>(__cplusplus), what);
        ++failed;
    }
}

bool aligned(const void *ptr, std::size_t alignment) { return reinterpret_cast<std::uintptr_t>(ptr) % alignment == 0; }

bool counters_are(std::uint32_t id, std::uint64_t allocations, std::uint64_t releases, std::uint64_t failures,
                  std::uint64_t live_blocks, std::uint64_t requested)
{
    const std::optional<ymalloc::stats> s = ymalloc::get_stats(id);
    return s && s->allocations == allocations && s->releases == releases && s->failures == failures &&
           s->requested_bytes == requested && s->live_bytes == requested + YMALLOC_HEAD_SIZE * live_blocks;
}

struct alignas(64) Wide {
    double value[3];
};

}  // namespace

int main()
{
    const std::uint32_t id = YMALLOC_MAKE_ID(YMALLOC_COMP_UTIL, 0x17);
    std::uint64_t failures = 0;
    {
        ymalloc::resource r(id);
        std::pmr::vector<double> doubles(&r);
        doubles.reserve(100);  // one block: 800 bytes, 4 more to align it to 8
        for (int i = 0; i < 100; ++i)
            doubles.push_back(i);
        check(aligned(doubles.data(), alignof(double)), "pmr vector misaligned");
        check(counters_are(id, 1, 0, 0, 1, 804), "counters after the pmr vector");

        void *page = r.allocate(100, 4096);
        check(aligned(page, 4096), "4096-byte alignment");
        check(counters_are(id, 2, 0, 0, 2, 804 + 100 + 4092), "counters with the page");
        r.deallocate(page, 100, 4096);

        std::vector<Wide, ymalloc::allocator<Wide>> wide(ymalloc::allocator<Wide>{id});
        wide.reserve(10);  // 640 bytes, 60 more to align them to 64
        wide.resize(10);
        check(aligned(wide.data(), 64), "allocator vector misaligned");

        ymalloc::unique_ptr<Wide> one = ymalloc::make_unique<Wide>(id);
        ymalloc::unique_ptr<int[]> ints = ymalloc::make_unique<int[]>(id, 10);
        check(aligned(one.get(), 64), "make_unique misaligned");
        check(ints[9] == 0, "make_unique array not zeroed");
        check(counters_are(id, 5, 1, 0, 4, 804 + 700 + 124 + 40), "counters with everything live");

#if defined(__cpp_exceptions)
        // Out of the compiler's sight, which would otherwise warn of an object too large.
        volatile std::size_t too_large = SIZE_MAX;
        try {
            static_cast<void>(r.allocate(too_large, 8));
            check(false, "a request of SIZE_MAX was served");
        } catch (const std::bad_alloc &) {
            ++failures;
        }
#endif
        check(ymalloc::make_unique<Wide[]>(std::nothrow, id, SIZE_MAX / 64) == nullptr, "an impossible array");
        ++failures;

        bool listed = false;
        for (std::uint32_t used : ymalloc::modules())
            listed = listed || used == id;
        check(listed, "module not listed");
    }
    check(counters_are(id, 5, 5, failures, 0, 0), "counters after release");
    std::printf("consumer++ %ld: 5 allocated, 5 released, %llu refused\n", static_cast<long>(__cplusplus),
                static_cast<unsigned long long>(failures));
    return failed == 0 ? 0 : 1;
}

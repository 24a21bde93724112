// An outside C++ program built against an installed ymalloc through find_package.
#include <cstdint>
#include <cstdio>

#include <ymalloc.h>

int main()
{
    void *p = ycalloc_named(0x00070002u, 4, 8);
    void *q = ymem_lock(p);
    const bool shared = ymem_refcount(q) == 2;
    yfree_named(p);
    yfree_named(q);
    std::uint64_t free_cnt = 0;
    ymalloc_get_stats(0x00070002u, nullptr, &free_cnt, nullptr, nullptr, nullptr);
    std::printf("consumer++: shared %d, %llu released\n", shared, static_cast<unsigned long long>(free_cnt));
    return shared && free_cnt == 1 ? 0 : 1;
}

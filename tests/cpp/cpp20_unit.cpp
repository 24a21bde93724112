// Built as C++20 (see CMakeLists.txt).
#include "early.h"

#if __cplusplus < 202002L
#error "this unit must be built as C++20 or later"
#endif

namespace early {

constinit ymalloc::resource constinit_memory(kConstinitId);
constinit ymalloc::allocator<double> constinit_allocator(kConstinitId);

}  // namespace early

// Comparisons stay unambiguous among C++20's rewritten candidates.
static_assert(ymalloc::allocator<int>(1) == ymalloc::allocator<double>(1));
static_assert(ymalloc::allocator<int>(1) != ymalloc::allocator<double>(2));
static_assert(ymalloc::stats{} == ymalloc::stats{});
static_assert(ymalloc::stats{1, 0, 0, 0, 0, 0} != ymalloc::stats{});

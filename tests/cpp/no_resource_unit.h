// A unit built against a copy of the standard library's headers without <memory_resource>, as
// libc++ before 16 ships them (see CMakeLists.txt): what ymalloc.hpp still serves there.
#pragma once

#include <cstdint>

namespace no_resource {

// A vector of an over-aligned type through the allocator, make_unique of an object and of an array
// that needs destruction, the counters and the walk, all in that unit: a description of the first
// check that failed, or null.
const char *use_everything(std::uint32_t id);

}  // namespace no_resource

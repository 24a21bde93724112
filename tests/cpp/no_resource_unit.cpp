// Built with the standard headers in a directory that lacks <memory_resource> (see CMakeLists.txt).
#include "no_resource_unit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ymalloc.hpp"

#if __has_include(<memory_resource>) || YMALLOC_HPP_HAS_RESOURCE
#error "this unit must be built without <memory_resource>"
#endif

namespace no_resource {
namespace {

// Puts a vector, an object, an array and the counters of one module to use in a single pass that
// stops at the first failed check. Wide's 32-byte alignment makes the vector ask its allocator for
// more than a double needs.
struct alignas(32) Wide {
    double value[4];
};

}  // namespace

const char *use_everything(std::uint32_t id)
{
    {
        std::vector<Wide, ymalloc::allocator<Wide>> wide(ymalloc::allocator<Wide>{id});
        wide.resize(20);
        if (reinterpret_cast<std::uintptr_t>(wide.data()) % 32 != 0)
            return "vector of Wide misaligned";
        const ymalloc::unique_ptr<std::string> one = ymalloc::make_unique<std::string>(id, std::size_t{40}, 'x');
        const ymalloc::unique_ptr<std::string[]> many = ymalloc::make_unique<std::string[]>(id, 3);
        if (one->size() != 40 || !many[2].empty())
            return "make_unique built the wrong objects";
        // The vector's buffer, one and many are all still held here, hence at least three live
        // blocks.
        const std::optional<ymalloc::stats> s = ymalloc::get_stats(id);
        if (!s || s->live_blocks < 3)
            return "no counters for the module";
    }
    // The scope above has released its objects, yet the id must still be listed.
    for (std::uint32_t in_use : ymalloc::modules())
        if (in_use == id)
            return nullptr;
    return "the module is not among those in use";
}

}  // namespace no_resource

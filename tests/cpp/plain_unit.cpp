// Built with -fno-exceptions -fno-rtti and a client's strict warnings (see CMakeLists.txt).
#include "plain_unit.h"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(__cpp_rtti) || defined(__GXX_RTTI)
#error "this unit must be built without exceptions and without RTTI"
#endif

#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "russet_testing.h"
#include "tags.h"
#include "ymalloc.hpp"

namespace plain {
namespace {

// Drives ymalloc through containers, owning pointers and bare resources, each built from the
// module id the caller passes. Failures come back as text, a bool or the end of the process, as
// nothing can be thrown here. Wide holds 24 bytes of doubles, which its alignment pads to 64.
struct alignas(64) Wide {
    double value[3];
};

// Null passes too, as 0 % 64 is 0.
bool aligned(const void *ptr, std::size_t alignment)
{
    return reinterpret_cast<std::uintptr_t>(ptr) % alignment == 0;
}

}  // namespace

std::unique_ptr<std::pmr::memory_resource> resource_of(std::uint32_t id)
{
    return std::make_unique<ymalloc::resource>(id);
}

bool plain_asks(std::uint32_t id, const std::pmr::memory_resource &other)
{
    const ymalloc::resource mine(id);
    return mine.is_equal(other);
}

// is_equal dispatches on its left operand, so the override run here is the one behind other, with
// mine as the argument.
bool other_asks(std::uint32_t id, const std::pmr::memory_resource &other)
{
    const ymalloc::resource mine(id);
    return other.is_equal(mine);
}

const char *use_everything(std::uint32_t id)
{
    // Declared before the containers that keep its address, so it is destroyed after they have
    // given their memory back.
    ymalloc::resource r(id);
    std::pmr::vector<double> doubles(&r);
    for (int i = 0; i < 100; ++i)
        doubles.push_back(i);
    if (!aligned(doubles.data(), alignof(double)))
        return "vector of double misaligned";
    std::pmr::map<std::pmr::string, std::pmr::string> names(&r);
    names.emplace("a key longer than any short-string buffer", "and a value just as long as that");
    // The map hands its allocator down to both strings of a pair; without that the value would sit
    // on the default resource.
    if (names.begin()->second.get_allocator().resource() != &r)
        return "map value not on the map's resource";

    std::vector<Wide, ymalloc::allocator<Wide>> wide(ymalloc::allocator<Wide>{id});
    for (int i = 0; i < 10; ++i)
        wide.push_back(Wide{});
    if (!aligned(wide.data(), 64))
        return "vector of Wide misaligned";

    auto one = ymalloc::make_unique<Wide>(id);
    auto many = ymalloc::make_unique<Wide[]>(id, 5);
    if (!aligned(one.get(), 64) || !aligned(many.get(), 64))
        return "make_unique misaligned";
    if (many[4].value[2] != 0.0)
        return "array not value-initialised";
    const ymalloc::unique_ptr<const std::string[]> names_here = ymalloc::make_unique<std::string[]>(id, 3);
    const ymalloc::unique_ptr<char[]> buffer = ymalloc::make_unique_for_overwrite<char[]>(id, 100);
    const ymalloc::unique_ptr<Wide> scratch = ymalloc::make_unique_for_overwrite<Wide>(id);
    if (!names_here[2].empty() || buffer == nullptr || !aligned(scratch.get(), 64))
        return "make_unique_for_overwrite or a pointer to const failed";
    if (ymalloc::allocator<Wide>(id).max_size() == 0 || ymalloc::get_stats(id)->live_blocks == 0)
        return "no room or no counters";
    return nullptr;
}

bool nothrow_gives_empty(std::uint32_t id)
{
    // Set before the call so that make_unique meets the failure; the nothrow form reports it as an
    // empty pointer.
    russet_inject_failure(kTagBlock, 0, 1);
    return ymalloc::make_unique<Wide>(std::nothrow, id) == nullptr;
}

void exhaust(std::uint32_t id)
{
    ymalloc::resource r(id);
    // The cast drops a result that the standard library may mark [[nodiscard]].
    static_cast<void>(r.allocate(SIZE_MAX / 2, 8));
}

}  // namespace plain

// Linked first (see CMakeLists.txt), so its static initialisers run before those of every other unit
// of the program.
#include "early.h"

#include <memory_resource>
#include <optional>
#include <vector>

namespace early {
namespace {

Seen use(ymalloc::resource &memory, std::uint32_t expected)
{
    Seen seen{memory.id(), 0};
    // Without its id the resource has no vtable either: a call would jump through null.
    if (seen.id != expected)
        return seen;
    const std::pmr::vector<int> numbers({1, 2, 3}, &memory);
    if (const std::optional<ymalloc::stats> s = ymalloc::get_stats(expected))
        seen.allocations = s->allocations;
    return seen;
}

}  // namespace

const Seen seen_plain = use(plain_memory, kPlainId);
const Seen seen_constinit = use(constinit_memory, kConstinitId);

}  // namespace early

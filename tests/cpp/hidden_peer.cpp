// Built into a shared object with -fvisibility=hidden (see CMakeLists.txt).
#include "hidden_peer.h"

#include "ymalloc.hpp"

namespace peer {

std::unique_ptr<std::pmr::memory_resource> resource_of(std::uint32_t id)
{
    return std::make_unique<ymalloc::resource>(id);
}

bool asks(std::uint32_t id, const std::pmr::memory_resource &other) { return ymalloc::resource(id).is_equal(other); }

}  // namespace peer

// A shared object built with hidden visibility, as the platform's libraries are, making resources of
// its own: each shared object has its own copy of every inline function of ymalloc.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>

namespace peer {

__attribute__((visibility("default"))) std::unique_ptr<std::pmr::memory_resource> resource_of(std::uint32_t id);

// Whether the shared object's resource of module id takes other for an equal one.
__attribute__((visibility("default"))) bool asks(std::uint32_t id, const std::pmr::memory_resource &other);

}  // namespace peer

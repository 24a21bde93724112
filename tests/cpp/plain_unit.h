// A unit built without exceptions and without RTTI, linked into a program built with both: what it
// does with ymalloc.hpp, called from the other side. Nothing here includes GoogleTest, so the two
// sides share no code but the library's and the standard library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>

namespace plain {

// A resource of module id made in the plain unit.
std::unique_ptr<std::pmr::memory_resource> resource_of(std::uint32_t id);

// Both directions of the question, asked by the plain unit's resource of module id.
bool plain_asks(std::uint32_t id, const std::pmr::memory_resource &other);
bool other_asks(std::uint32_t id, const std::pmr::memory_resource &other);

// A pmr vector of doubles, a map of pmr strings, a vector of an over-aligned type through the
// allocator, and make_unique of one object and of an array, all in the plain unit: a description of
// the first check that failed, or null.
const char *use_everything(std::uint32_t id);

// What the plain unit's make_unique(std::nothrow, ...) returns when memory runs out: true for an
// empty pointer.
bool nothrow_gives_empty(std::uint32_t id);

// A request the library refuses, through the plain unit's resource: ends the process.
void exhaust(std::uint32_t id);

}  // namespace plain

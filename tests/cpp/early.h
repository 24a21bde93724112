// Resources at namespace scope, defined in units linked after early_user.cpp, whose static
// initialiser uses them: they must be constant-initialised to serve it.
#pragma once

#include <cstdint>

#include "ymalloc.hpp"

namespace early {

inline constexpr std::uint32_t kPlainId = 0x0030001a;      // defined in early_resources.cpp (C++17)
inline constexpr std::uint32_t kConstinitId = 0x0030001b;  // defined constinit in cpp20_unit.cpp

extern ymalloc::resource plain_memory;
extern ymalloc::resource constinit_memory;

// What early_user.cpp's initialiser found: the resource's id, and the blocks a pmr vector built on it
// took (none when the id was not there yet: the resource was not usable).
struct Seen {
    std::uint32_t id;
    std::uint64_t allocations;
};
extern const Seen seen_plain;
extern const Seen seen_constinit;

}  // namespace early

// The call-site tags the library must pass to the tracking allocator, one per call site. Written
// out here, apart from the library's own list, so that the tests check that list.
#pragma once

#include <cstdint>

constexpr std::uint32_t kTagCompareKey = 0xb007d800u;   // the index's compare structure
constexpr std::uint32_t kTagRecord = 0xb007d801u;       // a module record
constexpr std::uint32_t kTagNodeAlloc = 0xb007d802u;    // a thread-table entry, allocation path
constexpr std::uint32_t kTagBlock = 0xb007d803u;        // a named block, uninitialised
constexpr std::uint32_t kTagBlockZeroed = 0xb007d804u;  // a named block, zero-filled
constexpr std::uint32_t kTagNodeLookup = 0xb007d805u;   // a thread-table entry, block lookup path
constexpr std::uint32_t kTagUnnamed = 0xb007d806u;      // yrealloc_unnamed
constexpr std::uint32_t kTagLocalTable = 0xb007d807u;   // a thread's table
constexpr std::uint32_t kTagTreeNode = 0xb007d808u;     // a node of the ordered index

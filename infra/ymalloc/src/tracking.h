// The library's calls on the tracking allocator: every one passes its call-site tag and the "BYTE"
// element and "ymalloc" owner type descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "russet.h"

extern "C" {
extern const char __RS_tinfon_BYTE[];
extern __thread void *__RS_tinfot_ptr_BYTE;
extern const char __RS_tinfon_ymalloc[];
extern __thread void *__RS_tinfot_ptr_ymalloc;
}

namespace ym {

// Call-site tags, one per place that allocates.
enum Tag : std::uint32_t {
    TAG_COMPARE_KEY = 0xb007d800u,
    TAG_RECORD = 0xb007d801u,
    TAG_LOCAL_NODE_ALLOC = 0xb007d802u,
    TAG_BLOCK = 0xb007d803u,
    TAG_BLOCK_ZEROED = 0xb007d804u,
    TAG_LOCAL_NODE_LOOKUP = 0xb007d805u,
    TAG_REALLOC_UNNAMED = 0xb007d806u,
    TAG_LOCAL_TABLE = 0xb007d807u,
    TAG_TREE_NODE = 0xb007d808u,
};

// The addresses of the calling thread's type-descriptor slots. Each is a dynamic TLS lookup, so a
// thread looks them up once and keeps them here (initial-exec: the library is loaded with the
// program).
struct type_slots {
    void **elem;
    void **owner;
};
extern constinit thread_local type_slots t_type_slots __attribute__((tls_model("initial-exec")));

type_slots load_type_slots();

inline type_slots current_type_slots()
{
    const type_slots slots = t_type_slots;
    if (__builtin_expect(slots.elem == nullptr, 0))
        return load_type_slots();
    return slots;
}

inline void *tracked_malloc(std::uint32_t tag, std::size_t size)
{
    const type_slots s = current_type_slots();
    return __russet_malloc(tag, s.elem, __RS_tinfon_BYTE, s.owner, __RS_tinfon_ymalloc, size);
}

inline void *tracked_calloc(std::uint32_t tag, std::size_t count, std::size_t size)
{
    const type_slots s = current_type_slots();
    return __russet_calloc(tag, s.elem, __RS_tinfon_BYTE, s.owner, __RS_tinfon_ymalloc, count, size);
}

inline void *tracked_realloc(std::uint32_t tag, void *ptr, std::size_t size)
{
    const type_slots s = current_type_slots();
    return __russet_realloc(tag, s.elem, __RS_tinfon_BYTE, s.owner, __RS_tinfon_ymalloc, ptr, size);
}

}  // namespace ym

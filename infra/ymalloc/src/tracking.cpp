#include "tracking.h"

// The type descriptors are weak so that the platform's own definitions take precedence; the
// library passes their addresses and never reads or writes the slots.
extern "C" {
__attribute__((weak, visibility("default"))) extern const char __RS_tinfon_BYTE[] = "BYTE";
__attribute__((weak, visibility("default"))) __thread void *__RS_tinfot_ptr_BYTE = nullptr;
__attribute__((weak, visibility("default"))) extern const char __RS_tinfon_ymalloc[] = "ymalloc";
__attribute__((weak, visibility("default"))) __thread void *__RS_tinfot_ptr_ymalloc = nullptr;
}

namespace ym {

constinit thread_local type_slots t_type_slots __attribute__((tls_model("initial-exec"))){};

__attribute__((noinline)) type_slots load_type_slots()
{
    t_type_slots = type_slots{&__RS_tinfot_ptr_BYTE, &__RS_tinfot_ptr_ymalloc};
    return t_type_slots;
}

}  // namespace ym

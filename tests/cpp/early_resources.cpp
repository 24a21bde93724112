// Built as C++17: a resource at namespace scope with a constant id is constant-initialised without
// constinit.
#include "early.h"

namespace early {

ymalloc::resource plain_memory(kPlainId);

}  // namespace early

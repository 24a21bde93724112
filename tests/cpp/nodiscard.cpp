// Discards one value the header marks [[nodiscard]], chosen by DISCARD (see CMakeLists.txt): the
// compiler must warn.
#include "ymalloc.hpp"

void discard()
{
#if DISCARD == 1
    ymalloc::resource(1).id();
#elif DISCARD == 2
    ymalloc::allocator<int>(1).id();
#else
    ymalloc::modules();
#endif
}

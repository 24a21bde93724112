// The library's assertions. Every report names the library's main unit by its path in the source
// tree, whatever the build directory and whichever unit holds the check, with the line of the check.
#pragma once

#include "yruntime.h"

namespace ym {

constexpr const char kSourcePath[] = "infra/ymalloc/src/ymalloc.cpp";

}  // namespace ym

#define YM_CHECK(cond, text)                                   \
    do {                                                       \
        if (__builtin_expect(!(cond), 0))                      \
            yassert(text, ::ym::kSourcePath, __LINE__);        \
    } while (0)

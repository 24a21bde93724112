// Resources at namespace scope used by the static initialisers of a unit linked before the units
// that define them (see early.h).
#include <gtest/gtest.h>

#include <optional>

#include "early.h"

namespace {

TEST(CppStaticInit, ANamespaceScopeResourceServesInitialisersOfUnitsLinkedBeforeIt)
{
    const struct {
        const char *what;
        const early::Seen &seen;
        std::uint32_t id;
    } cases[] = {
        {"a C++17 definition", early::seen_plain, early::kPlainId},
        {"a constinit definition", early::seen_constinit, early::kConstinitId},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.seen.id, c.id) << c.what;
        EXPECT_EQ(c.seen.allocations, 1u) << c.what;
        const std::optional<ymalloc::stats> now = ymalloc::get_stats(c.id);
        ASSERT_TRUE(now.has_value()) << c.what;
        EXPECT_EQ(*now, (ymalloc::stats{1, 1, 0, 0, 0, 0})) << c.what;
    }
}

}  // namespace

// The README's message table must match the catalogue row for row, so that it cannot drift.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "messages.h"

namespace {

// Collects the README's table rows by message number, then looks up each catalogue entry; with
// distinct catalogue numbers, the equal counts also rule out extra rows.
TEST(Docs, ReadmeMessageTableMatchesTheCatalogue)
{
    std::ifstream readme(YMALLOC_README);
    ASSERT_TRUE(readme) << YMALLOC_README;
    const std::regex row(R"(^\| (\d+) \| `(.*)` \| [^|]+ \| [^|]+ \|$)");
    std::map<unsigned, std::string> documented;
    for (std::string line; std::getline(readme, line);) {
        std::smatch m;
        // Other lines are skipped, including table rows whose first cell is not all digits.
        if (!std::regex_match(line, m, row))
            continue;
        // A pipe inside a cell is escaped, so a \| b becomes a | b before the comparison.
        std::string text = std::regex_replace(m[2].str(), std::regex(R"(\\\|)"), "|");
        EXPECT_TRUE(documented.emplace(std::stoul(m[1].str()), text).second) << "twice: " << line;
    }
    ASSERT_EQ(documented.size(), ym::kMessageCount);
    for (const kt_message &msg : ym::kMessages) {
        SCOPED_TRACE(msg.number);
        // Must come first: operator[] would insert an empty text for a missing number.
        ASSERT_EQ(documented.count(msg.number), 1u);
        EXPECT_EQ(documented[msg.number], msg.text);
    }
}

}  // namespace

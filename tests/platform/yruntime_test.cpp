#include "yruntime.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "trace_expect.h"

namespace {

// Threaded at load: a program that never touches the flag is safe with any number of threads.
TEST(YruntimeThreadState, IsOneAtLoadAndWritable)
{
    EXPECT_EQ(ythread_state, 1);
    ythread_state = 0;
    EXPECT_EQ(ythread_state, 0);
    ythread_state = 1;
}

struct AssertCase {
    const char *expr;
    const char *path;
    int line;
    const char *expected; // the whole of standard error
};

const AssertCase kAssertCases[] = {
    {"p != NULL", "src/alloc.c", 42, "assertion \"p != NULL\" failed at src/alloc.c:42\n"},
    {"a[i] == (b + c) * 2 ^ d", "/x/y.cpp", 7, "assertion \"a[i] == (b + c) * 2 ^ d\" failed at /x/y.cpp:7\n"},
    {"", "", 0, "assertion \"\" failed at :0\n"},
    {nullptr, "f.c", 1, "assertion \"(null)\" failed at f.c:1\n"},
    {"x", nullptr, 2, "assertion \"x\" failed at (null):2\n"},
    {"x", "f.c", INT_MAX, "assertion \"x\" failed at f.c:2147483647\n"},
    {"x", "f.c", INT_MIN, "assertion \"x\" failed at f.c:-2147483648\n"},
};

TEST(YassertDeathTest, WritesExactlyTheReportLine)
{
    for (const AssertCase &c : kAssertCases) {
        SCOPED_TRACE(c.expected);
        // A string matcher compares for equality; a plain string would be taken as a regex.
        EXPECT_DEATH(yassert(c.expr, c.path, c.line),
                     death_output_is(c.expected));
    }
}

// The helper other tests match yassert's report with must accept it, and nothing else may follow.
TEST(YassertDeathTest, MatchesAssertionRegex)
{
    EXPECT_DEATH(yassert("n < limit && (flags & 0x3) == 0", "infra/a.c", 318),
                 "^" + assertion_regex("n < limit && (flags & 0x3) == 0", "infra/a.c") + death_output_end());
    EXPECT_DEATH(yassert(nullptr, "infra/a.c", 9), "^" + assertion_regex("(null)", "infra/a.c") + death_output_end());
}

TEST(YassertDeathTest, AbortsTheProcess)
{
    EXPECT_EXIT(yassert("0", "f.c", 1), testing::KilledBySignal(SIGABRT), "");
}

// A huge expression or path is cut short but the line keeps its shape and its line number.
TEST(YassertDeathTest, TruncatesHugeTextsAndKeepsTheLine)
{
    const std::string expr(100000, 'e');
    const std::string path(100000, 'p');
    EXPECT_DEATH(yassert(expr.c_str(), "f.c", 5), "^assertion \"e+\\.\\.\\.\" failed at f\\.c:5" + death_output_end());
    EXPECT_DEATH(yassert("x", path.c_str(), 6), "^assertion \"x\" failed at p+\\.\\.\\.:6" + death_output_end());
    EXPECT_DEATH(yassert(expr.c_str(), path.c_str(), 7), "^assertion \"e+\\.\\.\\.\" failed at p+\\.\\.\\.:7" + death_output_end());
}

} // namespace

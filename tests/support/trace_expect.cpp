/*
 * Builds the regular expressions and the matcher that death tests hold against a dying process's
 * standard error. Literal text passes through regex_escape before it joins a pattern, while
 * trace_line_regex takes text that is already a pattern. The end pattern tolerates one emulator
 * report; the matcher drops such lines before comparing exactly.
 */
#include "trace_expect.h"

#include <cstdio>

std::string regex_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

std::string trace_line_regex(unsigned number, std::uint32_t flags, const std::string &text_regex)
{
    char head[64];
    // Flags are padded to eight digits, so 0 reads "[0x00000000]"; the brackets are escaped to
    // match literally.
    std::snprintf(head, sizeof head, "trace #%u \\[0x%08x\\] ", number, static_cast<unsigned>(flags));
    return head + text_regex;
}

std::string assertion_regex(const std::string &expr, const std::string &path)
{
    return "assertion \"" + regex_escape(expr) + "\" failed at " + regex_escape(path) + ":[0-9]+";
}

std::string death_output_end()
{
    return "\n(qemu: uncaught target signal [0-9]+ [^\n]*\n)?$";
}

namespace {

std::string without_emulator_report(const std::string &output)
{
    const std::string report = "qemu: uncaught target signal ";
    std::string out;
    std::size_t begin = 0;
    while (begin < output.size()) {
        std::size_t end = output.find('\n', begin);
        // A last line without a newline ends at the output's size.
        end = end == std::string::npos ? output.size() : end + 1;
        if (output.compare(begin, report.size(), report) != 0)
            out.append(output, begin, end - begin);
        begin = end;
    }
    return out;
}

} // namespace

testing::Matcher<const std::string &> death_output_is(const std::string &expected)
{
    return testing::ResultOf(without_emulator_report, testing::Eq(expected));
}

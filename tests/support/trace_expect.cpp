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
    std::snprintf(head, sizeof head, "trace #%u \\[0x%08x\\] ", number, static_cast<unsigned>(flags));
    return head + text_regex;
}

std::string assertion_regex(const std::string &expr, const std::string &path)
{
    return "assertion \"" + regex_escape(expr) + "\" failed at " + regex_escape(path) + ":[0-9]+";
}

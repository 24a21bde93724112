// Expectations on what the trace facility writes to standard error, for death tests.
#pragma once

#include <cstdint>
#include <string>

// A regular expression (POSIX extended, as death tests take it) matching the line
// "trace #<number> [0x<flags>] <text>" where text_regex is already a regular expression.
std::string trace_line_regex(unsigned number, std::uint32_t flags, const std::string &text_regex);

// Escapes every character of text that is special in a POSIX extended regular expression.
std::string regex_escape(const std::string &text);

// The regular expression matching the report of a failed assertion "<expr>" at path, any line.
std::string assertion_regex(const std::string &expr, const std::string &path);

// Expectations on what the trace facility writes to standard error, for death tests.
#pragma once

#include <cstdint>
#include <string>

#include <gmock/gmock.h>

// A regular expression (POSIX extended, as death tests take it) matching the line
// "trace #<number> [0x<flags>] <text>" where text_regex is already a regular expression.
std::string trace_line_regex(unsigned number, std::uint32_t flags, const std::string &text_regex);

// Escapes every character of text that is special in a POSIX extended regular expression.
std::string regex_escape(const std::string &text);

// The regular expression matching the report of a failed assertion "<expr>" at path, any line.
std::string assertion_regex(const std::string &expr, const std::string &path);

// What may close a dying process's standard error after its last line: under qemu-user the
// emulator reports the signal itself. A regular expression, anchored at the end.
std::string death_output_end();

// Matches a dying process's whole standard error against expected, ignoring the emulator's report.
testing::Matcher<const std::string &> death_output_is(const std::string &expected);

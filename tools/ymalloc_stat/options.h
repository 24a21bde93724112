// The command line of ymalloc-stat.
#ifndef YMALLOC_STAT_OPTIONS_H
#define YMALLOC_STAT_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ymalloc_stat {

enum class Format { text, json, prometheus };
enum class By { module, component };

struct Options {
    Format format = Format::text;
    By by = By::module;
    std::string sort = "id";
    double interval = 0;
    long count = -1;  // rounds; -1 without --interval is 1, with it unbounded
    std::string output;
    bool all = false;
    std::vector<long> pids;
    // block census
    bool blocks = false;                 // --blocks
    std::vector<std::uint32_t> modules;  // --module ID..., empty for every module
    long list = 0;                       // --list N: blocks shown per module
};

// Parses argv into o. False after a usage error, which has been written to standard error.
// --help writes the help to standard output and exits 0.
bool parse_options(int argc, char **argv, Options &o);

}  // namespace ymalloc_stat

#endif

// The command line of ymalloc-stat.
#ifndef YMALLOC_STAT_OPTIONS_H
#define YMALLOC_STAT_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stat_reader.h"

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
    // exporter
    bool listen = false;                 // --listen [HOST:]PORT
    std::string listen_host;             // numeric: an IPv4 address, or IPv6 without brackets
    int listen_port = 0;                 // 0: a free port
    double collect_timeout = 5;          // --collect-timeout S
    std::size_t max_records = Limits{}.max_records;  // --max-records N: the modules one reading may hold
};

// Parses argv into o. False after a usage error, which has been written to standard error as one
// line and a pointer to --help. --help and --version write to standard output and exit 0.
bool parse_options(int argc, char **argv, Options &o);

}  // namespace ymalloc_stat

#endif

// The command line of ymalloc-stat, read with getopt_long. The help is generated from help.txt.
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "help.h"
#include "worker.h"

namespace ymalloc_stat {

namespace {

// Turns argv into an Options. getopt_long walks the words, the switch in parse_options checks and
// stores each value through the small parsers, and the rules that tie options to one another run
// after the last word, so they do not depend on the order of the options. A refusal ends in
// usage_error, which prints the message and returns false for the caller to pass on; by then o may
// be partly filled and must not be used. State between calls lives in getopt's globals optind,
// optopt and optarg. A message format holds exactly one %s, because one argument is passed to it.
bool usage_error(const char *fmt, const char *arg)
{
    std::fprintf(stderr, "ymalloc-stat: ");
    std::fprintf(stderr, fmt, arg);
    std::fputs("\nTry 'ymalloc-stat --help'.\n", stderr);
    return false;
}

// These names must stay in step with sorted and field_of in output.cpp. field_of treats a name it
// does not test for as head_overhead, so a field added only here would be accepted and then sorted
// by overhead.
const char *const kSortFields[] = {"id",         "component",  "name",            "allocations", "releases",
                                   "failures",   "live_blocks", "live_bytes",     "requested_bytes",
                                   "head_overhead"};

// Takes a whole base 10 number within lo..hi and leaves out untouched on failure. strtol skips
// leading blanks and accepts a sign, so " 7" and "+7" pass here; callers that want digits only
// check the first byte themselves.
bool parse_long(const char *s, long lo, long hi, long &out)
{
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would refuse a good number.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // end == s means no digit was read, as for an empty string; a byte left at end means trailing
    // text, as in "12x".
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// A module id as the help gives it: 0x (or 0X) and hexadecimal digits, or else decimal digits, a
// leading 0 included ("010" is ten), at most 0xffffffff; no space, sign or other byte anywhere.
bool parse_module_id(const char *s, std::uint32_t &out)
{
    // s[1] is read only when s[0] is '0', so an empty string is not read past its end. It reaches
    // the check for missing digits below, as does a bare "0x".
    const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *digits = hex ? s + 2 : s;
    if (*digits == '\0')
        return false;
    std::uint64_t v = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (hex && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (hex && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        // Checked after each digit, so v is at most 0xffffffff before the next multiplication and
        // the 64-bit arithmetic cannot wrap, however long the input. "0x1f" gives 1, then 1 * 16 +
        // 15 = 31.
        if (v > 0xffffffffull)
            return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

// [HOST:]PORT, HOST a numeric IPv4 address or an IPv6 address in brackets; 127.0.0.1 without it.
bool parse_listen(const char *value, Options &o)
{
    std::string host = "127.0.0.1", port = value;
    const char *colon = std::strrchr(value, ':');
    // Brackets are needed because an IPv6 address has colons of its own. "[::1]:9100" gives host
    // "::1" and port "9100"; a bare "::1" falls to the IPv4 branch, is cut at its last colon and
    // fails inet_pton.
    if (value[0] == '[') {
        const char *close = std::strchr(value, ']');
        if (close == nullptr || close[1] != ':')
            return false;
        host.assign(value + 1, close);
        port = close + 2;
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return false;
    } else if (colon != nullptr) {
        host.assign(value, colon);
        port = colon + 1;
        in_addr a4;
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1)
            return false;
    }
    long p = 0;
    // The first byte must be a digit because parse_long would let a blank or a sign through. o is
    // written only below this point, so a refused value leaves it as it was.
    if (port.empty() || port[0] < '0' || port[0] > '9' || !parse_long(port.c_str(), 0, 65535, p))
        return false;
    o.listen = true;
    o.listen_host = host;
    o.listen_port = static_cast<int>(p);
    return true;
}

enum : int {
    // Values start above the range of a char, so a long option cannot be mistaken for a short one
    // or for the '?' and ':' that getopt_long returns. kShowHelp is 'h' so that -h and --help
    // reach the same case.
    kFormat = 256, kJson, kBy, kSort, kInterval, kCount, kOutput, kAll, kBlocks, kModule, kList, kListen,
    kCollectTimeout, kMaxRecordsOption, kVersion, kShowHelp = 'h'
};

// With a null flag pointer, getopt_long returns the last member of the entry. The all-zero entry
// ends the table for getopt_long and for the loops in long_name and refused.
const option kLongOptions[] = {
    {"format", required_argument, nullptr, kFormat},   {"json", no_argument, nullptr, kJson},
    {"by", required_argument, nullptr, kBy},           {"sort", required_argument, nullptr, kSort},
    {"interval", required_argument, nullptr, kInterval}, {"count", required_argument, nullptr, kCount},
    {"output", required_argument, nullptr, kOutput},   {"all", no_argument, nullptr, kAll},
    {"blocks", no_argument, nullptr, kBlocks},         {"module", required_argument, nullptr, kModule},
    {"list", required_argument, nullptr, kList},       {"listen", required_argument, nullptr, kListen},
    {"collect-timeout", required_argument, nullptr, kCollectTimeout},
    {"max-records", required_argument, nullptr, kMaxRecordsOption},
    {"version", no_argument, nullptr, kVersion},       {"help", no_argument, nullptr, kShowHelp},
    {nullptr, 0, nullptr, 0}};

const char *long_name(int val)
{
    for (const option *l = kLongOptions; l->name != nullptr; ++l)
        if (l->val == val)
            return l->name;
    return "?";
}

// What getopt_long refused: argv[optind - 1] is the word it stopped at.
bool refused(int argc, char **argv, int got)
{
    const char *word = optind - 1 < argc ? argv[optind - 1] : "";
    if (std::strncmp(word, "--", 2) != 0) {
        const char opt[] = {'-', static_cast<char>(optopt), '\0'};
        return usage_error(got == ':' ? "%s needs a value" : "unknown option '%s'", opt);
    }
    std::string name(word + 2, std::strcspn(word + 2, "="));
    // This comes before the optopt test because optopt is also set when a known option lacks its
    // value.
    if (got == ':')
        return usage_error("%s needs a value", ("--" + name).c_str());
    if (optopt != 0)  // a known option that takes no value, given one
        return usage_error("%s takes no value", (std::string("--") + long_name(optopt)).c_str());
    std::string matches;
    // Collects the options that the typed name abbreviates: "--li" finds --list and --listen.
    for (const option *l = kLongOptions; l->name != nullptr; ++l)
        if (std::strncmp(l->name, name.c_str(), name.size()) == 0)
            matches += std::string(matches.empty() ? "" : ", ") + "--" + l->name;
    // No option name has a comma, so a comma means at least two matches. The name can go into the
    // format string because it is then a prefix of known option names and cannot hold a '%'.
    if (!name.empty() && matches.find(',') != std::string::npos)
        return usage_error(("option '--" + name + "' is ambiguous: %s").c_str(), matches.c_str());
    return usage_error("unknown option '%s'", word);
}

}  // namespace

bool parse_options(int argc, char **argv, Options &o)
{
    bool format_given = false, timeout_given = false;
    // Silences getopt's own messages, so that refused words them.
    opterr = 0;
    optind = 1;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' instead of '?', which refused
        // relies on.
        const int c = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (c == -1)
            break;
        const char *value = optarg;
        switch (c) {
        case kShowHelp:
            std::fputs(kHelp, stdout);
            std::exit(0);
        case kVersion:
            std::puts("ymalloc-stat " YMALLOC_VERSION);
            std::exit(0);
        case kFormat:
            format_given = true;
            if (std::strcmp(value, "text") == 0)
                o.format = Format::text;
            else if (std::strcmp(value, "json") == 0)
                o.format = Format::json;
            else if (std::strcmp(value, "prometheus") == 0)
                o.format = Format::prometheus;
            else
                return usage_error("unknown format '%s'", value);
            break;
        case kJson:
            format_given = true;
            o.format = Format::json;
            break;
        case kBy:
            if (std::strcmp(value, "module") == 0)
                o.by = By::module;
            else if (std::strcmp(value, "component") == 0)
                o.by = By::component;
            else
                return usage_error("--by takes module or component, not '%s'", value);
            break;
        case kSort:
            if (std::find_if(std::begin(kSortFields), std::end(kSortFields),
                             [&](const char *f) { return std::strcmp(f, value) == 0; }) == std::end(kSortFields))
                return usage_error("unknown sort field '%s'", value);
            o.sort = value;
            break;
        case kInterval: {
            char *end = nullptr;
            o.interval = std::strtod(value, &end);
            // Written as a negated range so that "nan", which strtod accepts, is refused: both
            // comparisons are false for it. The lower bound also keeps 0 free to mean that no
            // interval was given.
            if (end == value || *end != '\0' || !(o.interval >= 0.01 && o.interval <= 86400))
                return usage_error("--interval takes seconds from 0.01 to 86400, not '%s'", value);
            break;
        }
        case kCount:
            if (!parse_long(value, 1, 1000000000, o.count))
                return usage_error("--count takes a positive number, not '%s'", value);
            break;
        case kOutput:
            o.output = value;
            // An empty name is refused because an empty o.output stands for standard output.
            if (o.output.empty())
                return usage_error("--output needs a file name%s", "");
            break;
        case kAll:
            o.all = true;
            break;
        case kBlocks:
            o.blocks = true;
            break;
        case kModule: {
            std::uint32_t id = 0;
            if (!parse_module_id(value, id))
                return usage_error("--module takes a module id (0x... hexadecimal or decimal), not '%s'", value);
            o.modules.push_back(id);
            break;
        }
        case kList:
            if (!parse_long(value, 1, 1000000, o.list))
                return usage_error("--list takes a positive number, not '%s'", value);
            break;
        case kListen:
            if (!parse_listen(value, o))
                return usage_error("--listen takes [HOST:]PORT, HOST a numeric IPv4 address or an IPv6 address "
                                   "in brackets and PORT 0 to 65535, not '%s'", value);
            break;
        case kCollectTimeout: {
            timeout_given = true;
            char *end = nullptr;
            o.collect_timeout = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(o.collect_timeout >= 0.1 && o.collect_timeout <= 300))
                return usage_error("--collect-timeout takes seconds from 0.1 to 300, not '%s'", value);
            break;
        }
        case kMaxRecordsOption: {
            long n = 0;
            if (value[0] < '0' || value[0] > '9' || !parse_long(value, 1, static_cast<long>(kMaxRecords), n))
                return usage_error(("--max-records takes a number of modules from 1 to " + std::to_string(kMaxRecords) +
                                    ", not '%s'").c_str(), value);
            o.max_records = static_cast<std::size_t>(n);
            break;
        }
        default:
            return refused(argc, argv, c);
        }
    }
    for (int i = optind; i < argc; ++i) {
        long pid = 0;
        if (!parse_long(argv[i], 1, 0x7fffffff, pid))
            return usage_error("'%s' is not a process id", argv[i]);
        o.pids.push_back(pid);
    }
    // The two sides are equal in just the two wrong cases: --all together with process ids, and
    // neither of them.
    if (o.all == !o.pids.empty())
        return usage_error("%s", o.all ? "--all takes no process ids" : "name process ids or --all");
    if (o.count > 0 && o.interval == 0)
        return usage_error("%s", "--count needs --interval");
    if ((!o.modules.empty() || o.list > 0) && !o.blocks)
        return usage_error("%s", o.list > 0 ? "--list needs --blocks" : "--module needs --blocks");
    if (o.list > 0 && o.modules.empty())
        return usage_error("%s", "--list needs --module");
    // With --listen this is left to the clash check below, which names --blocks as the conflict.
    if (o.blocks && o.format == Format::prometheus && !o.listen)
        return usage_error("%s", "--blocks does not take --format prometheus (the census is text or json)");
    if (o.listen) {
        // The first clash found is the one reported. The format counts only if it was given, since
        // o.format starts as text and a plain --listen would otherwise always clash.
        const char *clash = o.interval > 0      ? "--interval"
                            : !o.output.empty() ? "--output"
                            : o.blocks          ? "--blocks"
                            : format_given && o.format != Format::prometheus ? "a format other than prometheus"
                                                                              : nullptr;
        if (clash != nullptr)
            return usage_error("--listen does not take %s", clash);
        o.format = Format::prometheus;
    } else if (timeout_given) {
        return usage_error("%s", "--collect-timeout needs --listen");
    }
    // Without an interval there is one round. With one, a count that was not given stays -1, which
    // means unbounded.
    if (o.interval == 0)
        o.count = 1;
    return true;
}

}  // namespace ymalloc_stat

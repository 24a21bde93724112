// The command line of ymalloc-stat: its options and its help.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace ymalloc_stat {

namespace {

const char kUsage[] =
    "usage: ymalloc-stat [--format text|json|prometheus] [--json] [--by module|component] [--sort FIELD]\n"
    "                    [--interval SECONDS [--count N]] [--output FILE] (PID... | --all)\n"
    "\n"
    "Reads the module counters of running processes that use libymalloc, from outside: the target is\n"
    "never written to, attached or stopped. Reading needs what the kernel's ptrace access check asks\n"
    "(the same user, or CAP_SYS_PTRACE).\n"
    "\n"
    "  --format F      text (default): one report table per process; json: one object with\n"
    "                  \"processes\" and \"errors\"; prometheus: the text exposition format, samples\n"
    "                  labelled pid, component and id (no id with --by component, no totals);\n"
    "                  with --interval each round is a whole document of its own\n"
    "  --json          the same as --format json\n"
    "  --by component  one row per component per process, summed; with --all also the total per\n"
    "                  component over every process read (text and json: \"components\" in place of\n"
    "                  \"modules\", and \"platform\")\n"
    "  --sort FIELD    order of the text rows: id (default), component, name, allocations, releases,\n"
    "                  failures, live_blocks, live_bytes, requested_bytes or head_overhead (numbers\n"
    "                  largest first); json and prometheus are always in ascending id order\n"
    "  --interval S    repeat every S seconds; from the second round on, text and json add per-module\n"
    "                  allocations and releases per second, the live-byte change since the last\n"
    "                  round and the highest live bytes seen so far\n"
    "  --count N       stop after N rounds (default: until interrupted)\n"
    "  --output FILE   write each round to FILE, replaced atomically (written beside it, synced,\n"
    "                  renamed), as a node exporter's textfile collector expects\n"
    "  --all           every process that maps the library and whose mappings may be read\n"
    "\n"
    "Names: name callbacks cannot run from outside the process, so a module's name is its component's\n"
    "name from the process's component table, and an anonymous id's name is \"annonymous\".\n"
    "\n"
    "Exit status: 0 when every named process was read; 1 when any could not be read (no such process,\n"
    "permission denied, does not use the library, damaged table) or the output could not be written;\n"
    "2 for usage errors. Under --all, processes that cannot be read are reported without changing it.\n";

bool usage_error(const char *fmt, const char *arg)
{
    std::fprintf(stderr, "ymalloc-stat: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\n%s", kUsage);
    return false;
}

const char *const kSortFields[] = {"id",         "component",  "name",            "allocations", "releases",
                                   "failures",   "live_blocks", "live_bytes",     "requested_bytes",
                                   "head_overhead"};

bool parse_long(const char *s, long lo, long hi, long &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto takes = [&](const char *opt) {
            if (value == nullptr)
                return usage_error("%s needs a value", opt);
            ++i;
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--format") {
            if (!takes("--format"))
                return false;
            if (std::strcmp(value, "text") == 0)
                o.format = Format::text;
            else if (std::strcmp(value, "json") == 0)
                o.format = Format::json;
            else if (std::strcmp(value, "prometheus") == 0)
                o.format = Format::prometheus;
            else
                return usage_error("unknown format '%s'", value);
        } else if (a == "--json") {
            o.format = Format::json;
        } else if (a == "--by") {
            if (!takes("--by"))
                return false;
            if (std::strcmp(value, "module") == 0)
                o.by = By::module;
            else if (std::strcmp(value, "component") == 0)
                o.by = By::component;
            else
                return usage_error("--by takes module or component, not '%s'", value);
        } else if (a == "--sort") {
            if (!takes("--sort"))
                return false;
            if (std::find_if(std::begin(kSortFields), std::end(kSortFields),
                             [&](const char *f) { return std::strcmp(f, value) == 0; }) == std::end(kSortFields))
                return usage_error("unknown sort field '%s'", value);
            o.sort = value;
        } else if (a == "--interval") {
            if (!takes("--interval"))
                return false;
            char *end = nullptr;
            o.interval = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(o.interval >= 0.01 && o.interval <= 86400))
                return usage_error("--interval takes seconds from 0.01 to 86400, not '%s'", value);
        } else if (a == "--count") {
            if (!takes("--count"))
                return false;
            if (!parse_long(value, 1, 1000000000, o.count))
                return usage_error("--count takes a positive number, not '%s'", value);
        } else if (a == "--output") {
            if (!takes("--output"))
                return false;
            o.output = value;
            if (o.output.empty())
                return usage_error("--output needs a file name%s", "");
        } else if (a == "--blocks") {
            o.blocks = true;
        } else if (a == "--module") {
            if (!takes("--module"))
                return false;
            char *end = nullptr;
            errno = 0;
            const unsigned long long id = std::strtoull(value, &end, 0);
            if (errno != 0 || end == value || *end != '\0' || value[0] == '-' || id > 0xffffffffull)
                return usage_error("--module takes a module id (hex or decimal), not '%s'", value);
            o.modules.push_back(static_cast<std::uint32_t>(id));
        } else if (a == "--list") {
            if (!takes("--list"))
                return false;
            if (!parse_long(value, 1, 1000000, o.list))
                return usage_error("--list takes a positive number, not '%s'", value);
        } else if (a == "--all") {
            o.all = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option '%s'", argv[i]);
        } else {
            long pid = 0;
            if (!parse_long(argv[i], 1, 0x7fffffff, pid))
                return usage_error("'%s' is not a process id", argv[i]);
            o.pids.push_back(pid);
        }
    }
    if (o.all == !o.pids.empty())
        return usage_error("%s", o.all ? "--all takes no process ids" : "name process ids or --all");
    if (o.count > 0 && o.interval == 0)
        return usage_error("%s", "--count needs --interval");
    if ((!o.modules.empty() || o.list > 0) && !o.blocks)
        return usage_error("%s", o.list > 0 ? "--list needs --blocks" : "--module needs --blocks");
    if (o.list > 0 && o.modules.empty())
        return usage_error("%s", "--list needs --module");
    if (o.interval == 0)
        o.count = 1;
    return true;
}

}  // namespace ymalloc_stat

// ymalloc-stat: the module counters of running processes, read from outside.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stat_process.h"
#include "ymalloc_render.h"

namespace {

using ymalloc_render::Counts;
using ymalloc_stat::Module;
using ymalloc_stat::ProcessReading;
using ymalloc_stat::ProcessStatus;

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
};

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

bool parse(int argc, char **argv, Options &o)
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
    if (o.interval == 0)
        o.count = 1;
    return true;
}

// --- rows ----------------------------------------------------------------------------------------

std::string clean(const std::string &raw)
{
    std::vector<char> buf(raw.size() + 1);
    ymalloc_render::sanitize_utf8(raw.c_str(), buf.data(), buf.size());
    return buf.data();
}

// One row of a process: a module, or a component summed.
struct Line {
    std::uint32_t id;         // the module's id, or the component's first id in module view
    std::string component, name;
    std::size_t modules = 1;  // summed modules (component view)
    Counts counts{};
    // interval mode
    bool has_rates = false;
    double alloc_rate = 0, free_rate = 0;
    long long live_change = 0;
    std::uint64_t peak = 0;
};

struct Process {
    long pid;
    std::string command;
    std::vector<Line> lines;
    Counts total{};
    std::size_t modules = 0;
};

std::vector<Line> module_lines(const ProcessReading &r)
{
    std::vector<Line> lines;
    for (const Module &m : r.modules) {
        // a name may have been cut inside a UTF-8 sequence, or be any bytes at all
        Line l{m.id, clean(m.component), clean(m.name)};
        l.counts = ymalloc_render::counts_of(m.alloc_cnt, m.free_cnt, m.fail_cnt, m.cur_size, m.cur_req_size);
        lines.push_back(std::move(l));
    }
    return lines;
}

std::vector<Line> component_lines(const std::vector<Line> &modules)
{
    std::vector<Line> out;
    std::map<std::string, std::size_t> at;
    for (const Line &m : modules) {
        auto it = at.find(m.component);
        if (it == at.end()) {
            at[m.component] = out.size();
            Line l{m.id, m.component, m.component};
            l.modules = 1;
            l.counts = m.counts;
            out.push_back(std::move(l));
        } else {
            out[it->second].modules += 1;
            out[it->second].counts.add(m.counts);
        }
    }
    return out;  // in the order of each component's smallest id
}

// --- rates between rounds ----------------------------------------------------------------------

struct Seen {
    Counts counts;
    std::uint64_t peak;
};

class History {
public:
    // Fills the interval columns of p's lines from the last round, then remembers this one.
    void apply(Process &p, double seconds, bool by_component)
    {
        for (Line &l : p.lines) {
            const std::string key = std::to_string(p.pid) + "/" + (by_component ? l.component : std::to_string(l.id));
            auto it = seen_.find(key);
            l.peak = l.counts.live_bytes;
            if (it != seen_.end()) {
                const Counts &was = it->second.counts;
                l.peak = std::max(l.peak, it->second.peak);
                if (seconds > 0) {
                    l.has_rates = true;
                    l.alloc_rate = static_cast<double>(l.counts.allocations - was.allocations) / seconds;
                    l.free_rate = static_cast<double>(l.counts.releases - was.releases) / seconds;
                    l.live_change = static_cast<long long>(l.counts.live_bytes - was.live_bytes);
                }
            }
            next_[key] = {l.counts, l.peak};
        }
    }
    void end_round()
    {
        seen_.swap(next_);
        next_.clear();
    }

private:
    std::map<std::string, Seen> seen_, next_;
};

// --- text ----------------------------------------------------------------------------------------

void put_clean_text(FILE *out, const std::string &s)
{
    for (const unsigned char c : s)
        std::fputc(ymalloc_render::printable(c), out);
}

struct TextTable {
    const std::vector<Line> *lines;
    const std::vector<std::size_t> *order;
    const Counts *total;
    std::size_t modules;
    By by;
};

const char *count_cell(const Counts &c, int index, char *scratch)
{
    const std::uint64_t all[] = {c.allocations, c.releases,        c.failures, c.live_blocks,
                                 c.live_bytes,  c.requested_bytes, c.overhead};
    std::snprintf(scratch, 32, "%" PRIu64, all[index]);
    return scratch;
}

const char *rate_cell(const Line &l, int index, char *scratch)
{
    if (index == 3) {
        std::snprintf(scratch, 32, "%" PRIu64, l.peak);
        return scratch;
    }
    if (!l.has_rates)
        return "-";
    if (index == 0)
        std::snprintf(scratch, 32, "%.1f", l.alloc_rate);
    else if (index == 1)
        std::snprintf(scratch, 32, "%.1f", l.free_rate);
    else
        std::snprintf(scratch, 32, "%+lld", l.live_change);
    return scratch;
}

// Module view: id, component, name, counts[, rates]. Component view: component, modules, counts[, rates].
const char *text_cell(const void *ctx, std::size_t row, int column, char *scratch)
{
    const auto *t = static_cast<const TextTable *>(ctx);
    const int keys = t->by == By::module ? 3 : 2;
    if (row == ymalloc_render::kTotalsRow) {
        if (column == 0)
            return "total";
        if (t->by == By::component && column == 1) {
            std::snprintf(scratch, 32, "%zu", t->modules);
            return scratch;
        }
        if (column < keys || column >= keys + 7)
            return "";
        return count_cell(*t->total, column - keys, scratch);
    }
    const Line &l = (*t->lines)[(*t->order)[row]];
    if (t->by == By::module) {
        if (column == 0) {
            std::snprintf(scratch, 32, "0x%08" PRIx32, l.id);
            return scratch;
        }
        if (column == 1)
            return l.component.c_str();
        if (column == 2)
            return l.name.c_str();
    } else {
        if (column == 0)
            return l.component.c_str();
        if (column == 1) {
            std::snprintf(scratch, 32, "%zu", l.modules);
            return scratch;
        }
    }
    if (column < keys + 7)
        return count_cell(l.counts, column - keys, scratch);
    return rate_cell(l, column - keys - 7, scratch);
}

std::uint64_t field_of(const Counts &c, const std::string &f)
{
    if (f == "allocations") return c.allocations;
    if (f == "releases") return c.releases;
    if (f == "failures") return c.failures;
    if (f == "live_blocks") return c.live_blocks;
    if (f == "live_bytes") return c.live_bytes;
    if (f == "requested_bytes") return c.requested_bytes;
    return c.overhead;
}

std::vector<std::size_t> sorted(const std::vector<Line> &lines, const std::string &field)
{
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Line &x = lines[a], &y = lines[b];
        if (field == "id")
            return x.id < y.id;
        if (field == "component")
            return x.component < y.component;
        if (field == "name")
            return x.name < y.name;
        return field_of(x.counts, field) > field_of(y.counts, field);
    });
    return order;
}

void write_text_table(FILE *out, const std::vector<Line> &lines, const Counts &total, std::size_t modules,
                      const Options &o, bool platform)
{
    static const ymalloc_render::Column module_columns[] = {
        {"id", true, 10},          {"component", true, 0},     {"name", true, 0},
        {"allocations", false, 0}, {"releases", false, 0},      {"failures", false, 0},
        {"live_blocks", false, 0}, {"live_bytes", false, 0},    {"requested_bytes", false, 0},
        {"head_overhead", false, 0}, {"allocations_per_s", false, 0}, {"releases_per_s", false, 0},
        {"live_bytes_change", false, 0}, {"peak_live_bytes", false, 0}};
    static const ymalloc_render::Column component_columns[] = {
        {"component", true, 0},    {"modules", false, 0},      {"allocations", false, 0},
        {"releases", false, 0},    {"failures", false, 0},     {"live_blocks", false, 0},
        {"live_bytes", false, 0},  {"requested_bytes", false, 0}, {"head_overhead", false, 0},
        {"allocations_per_s", false, 0}, {"releases_per_s", false, 0}, {"live_bytes_change", false, 0},
        {"peak_live_bytes", false, 0}};
    const std::vector<std::size_t> order = sorted(lines, o.sort);
    const bool interval = o.interval > 0 && !platform;
    const TextTable t{&lines, &order, &total, modules, o.by};
    if (o.by == By::module)
        ymalloc_render::write_table(out, module_columns, interval ? 14 : 10, lines.size(), true, text_cell, &t);
    else
        ymalloc_render::write_table(out, component_columns, interval ? 13 : 9, lines.size(), true, text_cell, &t);
}

void write_text(FILE *out, const std::vector<Process> &procs, const std::vector<Line> *platform,
                const Counts &platform_total, std::size_t platform_modules, const Options &o)
{
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const Process &p = procs[i];
        if (i > 0)
            std::fputc('\n', out);
        std::fprintf(out, "pid %ld: ", p.pid);
        put_clean_text(out, p.command);
        std::fputc('\n', out);
        if (o.by == By::module)
            std::fprintf(out, "ymalloc memory report: %zu module%s\n", p.lines.size(), p.lines.size() == 1 ? "" : "s");
        else
            std::fprintf(out, "ymalloc memory report: %zu module%s in %zu component%s\n", p.modules,
                         p.modules == 1 ? "" : "s", p.lines.size(), p.lines.size() == 1 ? "" : "s");
        write_text_table(out, p.lines, p.total, p.modules, o, false);
    }
    if (platform != nullptr) {
        if (!procs.empty())
            std::fputc('\n', out);
        std::fprintf(out, "all %zu process%s: %zu module%s in %zu component%s\n", procs.size(),
                     procs.size() == 1 ? "" : "es", platform_modules, platform_modules == 1 ? "" : "s",
                     platform->size(), platform->size() == 1 ? "" : "s");
        write_text_table(out, *platform, platform_total, platform_modules, o, true);
    }
}

// --- JSON ----------------------------------------------------------------------------------------

void put_json_rates(FILE *out, const Line &l)
{
    std::fprintf(out, ", \"allocations_per_second\": %.3f, \"releases_per_second\": %.3f, \"live_bytes_change\": %lld",
                 l.alloc_rate, l.free_rate, l.live_change);
}

void put_json_components(FILE *out, const std::vector<Line> &lines, const char *indent)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line &l = lines[i];
        std::fprintf(out, "%s\n%s{\"component\": ", i == 0 ? "" : ",", indent);
        ymalloc_render::put_json_string(out, l.component.c_str());
        std::fprintf(out, ", \"modules\": %zu, ", l.modules);
        ymalloc_render::put_json_counts(out, l.counts);
        std::fputc('}', out);
    }
}

void write_json(FILE *out, const std::vector<Process> &procs, const std::vector<ProcessReading> &errors,
                const std::vector<Line> *platform, const Counts &platform_total, std::size_t platform_modules,
                const Options &o, long round, double seconds)
{
    std::fputs("{", out);
    if (o.interval > 0)
        std::fprintf(out, "\"round\": %ld, \"seconds\": %.3f, ", round, seconds);
    std::fputs("\"processes\": [", out);
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const Process &p = procs[i];
        std::fprintf(out, "%s\n  {\"pid\": %ld, \"command\": ", i == 0 ? "" : ",", p.pid);
        ymalloc_render::put_json_string(out, clean(p.command).c_str());
        if (o.by == By::module) {
            std::fputs(", \"modules\": [", out);
            for (std::size_t m = 0; m < p.lines.size(); ++m) {
                const Line &l = p.lines[m];
                const ymalloc_render::Row row{l.id, l.component.c_str(), l.name.c_str(), l.counts};
                std::fputs(m == 0 ? "\n    " : ",\n    ", out);
                ymalloc_render::put_json_module(out, row);
            }
        } else {
            std::fputs(", \"components\": [", out);
            put_json_components(out, p.lines, "    ");
        }
        std::fprintf(out, "%s],\n   \"totals\": {\"modules\": %zu, ", p.lines.empty() ? "" : "\n  ", p.modules);
        ymalloc_render::put_json_counts(out, p.total);
        std::fputc('}', out);
        if (o.interval > 0) {
            std::fputs(",\n   \"interval\": [", out);
            bool first = true;
            for (const Line &l : p.lines) {
                std::fprintf(out, "%s\n    {", first ? "" : ",");
                first = false;
                if (o.by == By::module) {
                    std::fprintf(out, "\"id\": %" PRIu32, l.id);
                } else {
                    std::fputs("\"component\": ", out);
                    ymalloc_render::put_json_string(out, l.component.c_str());
                }
                if (l.has_rates)
                    put_json_rates(out, l);
                std::fprintf(out, ", \"peak_live_bytes\": %" PRIu64 "}", l.peak);
            }
            std::fputs(first ? "]" : "\n   ]", out);
        }
        std::fputc('}', out);
    }
    std::fputs(procs.empty() ? "],\n \"errors\": [" : "\n ],\n \"errors\": [", out);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        std::fprintf(out, "%s\n  {\"pid\": %ld, \"error\": ", i == 0 ? "" : ",", errors[i].pid);
        ymalloc_render::put_json_string(out, clean(errors[i].error).c_str());
        std::fputc('}', out);
    }
    std::fputs(errors.empty() ? "]" : "\n ]", out);
    if (platform != nullptr) {
        std::fprintf(out, ",\n \"platform\": {\"processes\": %zu, \"components\": [", procs.size());
        put_json_components(out, *platform, "    ");
        std::fprintf(out, "%s],\n   \"totals\": {\"modules\": %zu, ", platform->empty() ? "" : "\n  ", platform_modules);
        ymalloc_render::put_json_counts(out, platform_total);
        std::fputs("}}", out);
    }
    std::fputs("}\n", out);
}

// --- output --------------------------------------------------------------------------------------

// Replaces path with text: a file written beside it, synced, then renamed over it.
bool replace_file(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        std::fprintf(stderr, "ymalloc-stat: cannot create a file beside %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "ymalloc-stat: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
    }
    return ok;
}

bool emit(const Options &o, const std::string &text)
{
    if (!o.output.empty())
        return replace_file(o.output, text);
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!ok)
        std::fprintf(stderr, "ymalloc-stat: cannot write the output: %s\n", std::strerror(errno));
    return ok;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One round: reads every process, writes the output. Returns whether every named process was read
// and the output written.
bool round_once(const Options &o, History &history, long round, double seconds)
{
    const std::vector<long> pids = o.all ? ymalloc_stat::processes_with_library() : o.pids;
    std::vector<Process> procs;
    std::vector<ProcessReading> errors;
    bool ok = true;
    for (const long pid : pids) {
        ProcessReading r = ymalloc_stat::read_process(pid);
        if (r.status != ProcessStatus::ok) {
            std::fprintf(stderr, "ymalloc-stat: pid %ld: ", pid);
            put_clean_text(stderr, r.error);
            std::fputc('\n', stderr);
            if (!o.all)
                ok = false;
            errors.push_back(std::move(r));
            continue;
        }
        Process p{pid, r.command, module_lines(r)};
        p.modules = p.lines.size();
        for (const Line &l : p.lines)
            p.total.add(l.counts);
        if (o.by == By::component)
            p.lines = component_lines(p.lines);
        history.apply(p, seconds, o.by == By::component);
        procs.push_back(std::move(p));
    }
    history.end_round();

    // the platform-wide total per component
    std::vector<Line> platform;
    Counts platform_total{};
    std::size_t platform_modules = 0;
    const bool with_platform = o.all && o.by == By::component;
    if (with_platform) {
        std::map<std::string, std::size_t> at;
        for (const Process &p : procs) {
            platform_total.add(p.total);
            platform_modules += p.modules;
            for (const Line &l : p.lines) {
                auto it = at.find(l.component);
                if (it == at.end()) {
                    at[l.component] = platform.size();
                    platform.push_back(l);
                    platform.back().has_rates = false;
                } else {
                    platform[it->second].modules += l.modules;
                    platform[it->second].counts.add(l.counts);
                    platform[it->second].id = std::min(platform[it->second].id, l.id);
                }
            }
        }
        std::stable_sort(platform.begin(), platform.end(), [](const Line &a, const Line &b) { return a.id < b.id; });
    }

    char *buf = nullptr;
    std::size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (out == nullptr)
        return false;
    if (o.format == Format::text) {
        write_text(out, procs, with_platform ? &platform : nullptr, platform_total, platform_modules, o);
    } else if (o.format == Format::json) {
        write_json(out, procs, errors, with_platform ? &platform : nullptr, platform_total, platform_modules, o,
                   round, seconds);
    } else {
        std::vector<std::vector<ymalloc_render::Row>> rows(procs.size());
        std::vector<ymalloc_render::ProcessRows> exposition;
        for (std::size_t i = 0; i < procs.size(); ++i) {
            for (const Line &l : procs[i].lines)
                rows[i].push_back({l.id, l.component.c_str(), l.name.c_str(), l.counts});
            exposition.push_back({procs[i].pid, rows[i].data(), rows[i].size()});
        }
        ymalloc_render::write_prometheus(out, exposition.data(), exposition.size(), o.by == By::module);
    }
    const bool written = std::ferror(out) == 0;
    std::fclose(out);
    const std::string text(buf, len);
    std::free(buf);
    return emit(o, text) && written && ok;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 2;
    History history;
    bool ok = true;
    const double start = now();
    double last = start;
    for (long round = 1; o.count < 0 || round <= o.count; ++round) {
        const double t = now();
        ok = round_once(o, history, round, round == 1 ? 0 : t - last) && ok;
        last = t;
        if (o.count >= 0 && round == o.count)
            break;
        // rounds keep to the grid start + k * interval, however long a round took
        const double due = start + static_cast<double>(round) * o.interval;
        timespec at;
        at.tv_sec = static_cast<time_t>(due);
        at.tv_nsec = static_cast<long>((due - std::floor(due)) * 1e9);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    return ok ? 0 : 1;
}

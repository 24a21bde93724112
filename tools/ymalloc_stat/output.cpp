// Writing a round: text tables, the JSON document and the Prometheus exposition.
#include "output.h"

#include "census_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace ymalloc_stat {

namespace {

using ymalloc_render::Counts;

// --- text ----------------------------------------------------------------------------------------

struct TextTable {
    // write_table hands this struct back to text_cell as an untyped context. It only borrows: the
    // lines, the order and the total must outlive the write_table call, which they do as arguments
    // and locals of write_text_table.
    const std::vector<Line> *lines;
    // Row r of the table shows lines[order[r]], so sorting never moves the lines themselves.
    const std::vector<std::size_t> *order;
    const Counts *total;
    // Shown in the totals row of the component view; the module view has no column for it.
    std::size_t modules;
    By by;
};

// Formats one of the seven counts, index 0 to 6 in the order of the table columns. The index is
// not checked, so callers must keep it in range. scratch must hold 32 bytes; the longest 64-bit
// value takes 20 digits and the terminator.
const char *count_cell(const Counts &c, int index, char *scratch)
{
    const std::uint64_t all[] = {c.allocations, c.releases,        c.failures, c.live_blocks,
                                 c.live_bytes,  c.requested_bytes, c.overhead};
    std::snprintf(scratch, 32, "%" PRIu64, all[index]);
    return scratch;
}

// Formats one of the four interval columns: 0 allocations per second, 1 releases per second, 2
// change in live bytes, 3 peak.
const char *rate_cell(const Line &l, int index, char *scratch)
{
    // The peak is tested before has_rates because it is shown even for a line that has no rates
    // yet; the other three columns then show "-".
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
    // The number of leading key columns. Counts follow at keys to keys + 6 and interval columns
    // from keys + 7. In the module view, column 3 is allocations and column 10 the allocation
    // rate; in the component view these are columns 2 and 9.
    const int keys = t->by == By::module ? 3 : 2;
    // Must come before the lookup in order, because kTotalsRow marks the totals row and is not an
    // index into the lines.
    if (row == ymalloc_render::kTotalsRow) {
        if (column == 0)
            return "total";
        if (t->by == By::component && column == 1) {
            std::snprintf(scratch, 32, "%zu", t->modules);
            return scratch;
        }
        // Key columns without a total and all interval columns stay blank in the totals row.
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

// Maps a --sort name to its count. The last return serves head_overhead and also any name not
// tested above, so a new sort field needs a line here. The key fields id, component and name are
// handled in sorted before this is reached.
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

// Returns the positions of the lines in display order. Only the text tables use it; the JSON and
// Prometheus writers keep the order the lines came in.
std::vector<std::size_t> sorted(const std::vector<Line> &lines, const std::string &field)
{
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Stable, so lines that tie on the field keep their incoming order and equal counts do not
    // swap places at random.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Line &x = lines[a], &y = lines[b];
        if (field == "id")
            return x.id < y.id;
        if (field == "component")
            return x.component < y.component;
        if (field == "name")
            return x.name < y.name;
        // Counts sort from largest to smallest, unlike the key fields above, which ascend.
        return field_of(x.counts, field) > field_of(y.counts, field);
    });
    return order;
}

void write_text_table(FILE *out, const std::vector<Line> &lines, const Counts &total, std::size_t modules,
                      const Options &o, bool platform)
{
    // The order of these columns, and of those in component_columns, must match the column
    // arithmetic in text_cell, which knows them only by position. Interval columns come last so
    // that they can be cut off by passing a smaller column count.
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
    // The table over all processes never shows interval columns, even when rounds repeat.
    const bool interval = o.interval > 0 && !platform;
    const TextTable t{&lines, &order, &total, modules, o.by};
    if (o.by == By::module)
        ymalloc_render::write_table(out, module_columns, interval ? 14 : 10, lines.size(), true, text_cell, &t);
    else
        ymalloc_render::write_table(out, component_columns, interval ? 13 : 9, lines.size(), true, text_cell, &t);
}

// Over rounds, each round opens with its number and local time, as vmstat -t stamps its lines;
// on standard output a blank line parts it from the round before.
void write_round_time(FILE *out, const Options &o, long round, std::time_t started)
{
    // The "?" is what gets printed when localtime_r cannot convert the time.
    char when[64] = "?";
    std::tm local;
    if (localtime_r(&started, &local) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local);
    std::fprintf(out, "%sround %ld at %s\n", round > 1 && o.output.empty() ? "\n" : "", round, when);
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
        // What a line stands for depends on the view. By module, the number of lines is the number
        // of modules; by component, it is the number of components, and the module count has to
        // come from p.modules.
        if (o.by == By::module)
            std::fprintf(out, "ymalloc memory report: %zu module%s\n", p.lines.size(), p.lines.size() == 1 ? "" : "s");
        else
            std::fprintf(out, "ymalloc memory report: %zu module%s in %zu component%s\n", p.modules,
                         p.modules == 1 ? "" : "s", p.lines.size(), p.lines.size() == 1 ? "" : "s");
        write_text_table(out, p.lines, p.total, p.modules, o, false);
        if (p.census)
            write_census_text(out, *p.census, o);
    }
    // A null platform means that no combined table was asked for. The blank line parts it from the
    // last process and is left out when there is none.
    if (platform != nullptr) {
        if (!procs.empty())
            std::fputc('\n', out);
        std::fprintf(out, "all %zu process%s: %zu module%s in %zu component%s\n", procs.size(),
                     procs.size() == 1 ? "" : "es", platform_modules, platform_modules == 1 ? "" : "s",
                     platform->size(), platform->size() == 1 ? "" : "s");
        write_text_table(out, *platform, platform_total, platform_modules, o, true);
    }
}

struct Cause {
    std::size_t processes;
    std::string why;
};

// Lists only the causes that apply, refusals first. Both the text lines and the JSON
// "not_examined" array are built from it, so their wording and order agree.
std::vector<Cause> unexamined_causes(const Unexamined &u)
{
    std::vector<Cause> out;
    if (u.refused > 0)
        out.push_back({u.refused, refusal_text()});
    if (u.unreadable > 0)
        out.push_back({u.unreadable, "their mappings could not be read"});
    return out;
}

// --- JSON ----------------------------------------------------------------------------------------

void put_json_rates(FILE *out, const Line &l)
{
    std::fprintf(out, ", \"allocations_per_second\": %.3f, \"releases_per_second\": %.3f, \"live_bytes_change\": %lld",
                 l.alloc_rate, l.free_rate, l.live_change);
}

// Writes the elements between brackets that the caller prints. It ends without a newline, so the
// caller must close with "]" for an empty list and with a newline and indent before it otherwise.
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

// Writes one complete JSON document per round, with punctuation placed by hand: each element after
// the first brings its own leading comma. A null unexamined or platform leaves its key out
// altogether, while a non-null unexamined without causes still gives an empty array, so a reader
// can tell "not asked" from "none".
void write_json(FILE *out, const std::vector<Process> &procs, const std::vector<ProcessReading> &errors,
                const Unexamined *unexamined, const std::vector<Line> *platform, const Counts &platform_total, std::size_t platform_modules,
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
                // With a census the braces are written here, because the census keys have to go
                // inside the module's own object, after its ordinary fields.
                if (p.census) {
                    std::fputc('{', out);
                    ymalloc_render::put_json_module_fields(out, row);
                    put_json_census_keys(out, *p.census, l.id, o);
                    std::fputc('}', out);
                } else {
                    ymalloc_render::put_json_module(out, row);
                }
            }
        } else {
            std::fputs(", \"components\": [", out);
            put_json_components(out, p.lines, "    ");
        }
        // Closes the modules or components array, whichever was opened above; an empty one closes
        // on the same line.
        std::fprintf(out, "%s],\n   \"totals\": {\"modules\": %zu, ", p.lines.empty() ? "" : "\n  ", p.modules);
        ymalloc_render::put_json_counts(out, p.total);
        std::fputc('}', out);
        // By component there are no module objects to carry the census, so it gets a place of its
        // own in the process object.
        if (p.census && o.by == By::component)
            put_json_census_modules(out, *p.census, o);
        if (p.census)
            put_json_scan(out, *p.census);
        // Rates and peaks go into an array of their own, keyed by id or component. A line without
        // rates still gets an entry, holding just its key and its peak.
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
    if (unexamined != nullptr) {
        const std::vector<Cause> causes = unexamined_causes(*unexamined);
        std::fputs(",\n \"not_examined\": [", out);
        for (std::size_t i = 0; i < causes.size(); ++i) {
            std::fprintf(out, "%s\n  {\"processes\": %zu, \"why\": ", i == 0 ? "" : ",", causes[i].processes);
            ymalloc_render::put_json_string(out, causes[i].why.c_str());
            std::fputc('}', out);
        }
        std::fputs(causes.empty() ? "]" : "\n ]", out);
    }
    if (platform != nullptr) {
        std::fprintf(out, ",\n \"platform\": {\"processes\": %zu, \"components\": [", procs.size());
        put_json_components(out, *platform, "    ");
        std::fprintf(out, "%s],\n   \"totals\": {\"modules\": %zu, ", platform->empty() ? "" : "\n  ", platform_modules);
        ymalloc_render::put_json_counts(out, platform_total);
        std::fputs("}}", out);
    }
    std::fputs("}\n", out);
}

// --- Prometheus ----------------------------------------------------------------------------------

// Per process, the two series that tie its pid to a program and to one run of it, as exporters
// do: joined on pid, a query or an alert keeps to a program across restarts.
void write_process_metrics(FILE *out, const std::vector<Process> &procs)
{
    // The HELP and TYPE lines are written once, ahead of the loop, because the exposition format
    // wants all samples of a metric together under a single header. That is why the processes are
    // walked twice, once per metric.
    std::fputs("# HELP ymalloc_process_info The program behind a pid (the file name of its executable); "
               "always 1.\n# TYPE ymalloc_process_info gauge\n", out);
    for (const Process &p : procs) {
        std::fprintf(out, "ymalloc_process_info{pid=\"%ld\",program=", p.pid);
        // No quotes are printed here as they are for pid, so put_label_value has to supply them
        // along with any escaping.
        ymalloc_render::put_label_value(out, p.program.c_str());
        std::fputs("} 1\n", out);
    }
    std::fputs("# HELP ymalloc_process_start_time_seconds When the process started, in seconds since the "
               "epoch.\n# TYPE ymalloc_process_start_time_seconds gauge\n", out);
    for (const Process &p : procs)
        if (p.started > 0)
            std::fprintf(out, "ymalloc_process_start_time_seconds{pid=\"%ld\"} %.2f\n", p.pid, p.started);
}

}  // namespace

// Picks the writer by o.format. r.errors appears only in the JSON document, and the unexamined
// processes only in text and JSON. The result reflects stream errors met so far: nothing is
// flushed here, so a caller writing to a file must still check its flush or close.
bool write_round(FILE *out, const Round &r, const Options &o, long round, double seconds)
{
    const auto &procs = r.processes;
    if (o.format == Format::text) {
        if (o.interval > 0)
            write_round_time(out, o, round, r.started);
        write_text(out, procs, r.with_platform ? &r.platform : nullptr, r.platform_total, r.platform_modules, o);
        const std::vector<std::string> unexamined = unexamined_lines(r.unexamined);
        // The blank line comes before the first message only, and only if a table was printed
        // above it.
        for (std::size_t i = 0; i < unexamined.size(); ++i)
            std::fprintf(out, "%s%s\n", i == 0 && (!procs.empty() || r.with_platform) ? "\n" : "",
                         unexamined[i].c_str());
    } else if (o.format == Format::json) {
        // The unexamined processes are passed on only under --all, so "not_examined" is missing
        // when process ids were named.
        write_json(out, procs, r.errors, o.all ? &r.unexamined : nullptr, r.with_platform ? &r.platform : nullptr,
                   r.platform_total, r.platform_modules, o, round, seconds);
    } else {
        // Sized up front, one vector per process, and alive until write_prometheus returns,
        // because exposition keeps raw pointers into it.
        std::vector<std::vector<ymalloc_render::Row>> rows(procs.size());
        std::vector<ymalloc_render::ProcessRows> exposition;
        for (std::size_t i = 0; i < procs.size(); ++i) {
            for (const Line &l : procs[i].lines)
                rows[i].push_back({l.id, l.component.c_str(), l.name.c_str(), l.counts});
            // data() is taken only after the inner loop has filled rows[i]; a later push_back
            // could move the elements and leave the pointer dangling.
            exposition.push_back({procs[i].pid, rows[i].data(), rows[i].size()});
        }
        ymalloc_render::write_prometheus(out, exposition.data(), exposition.size(), o.by == By::module);
        write_process_metrics(out, procs);
    }
    return std::ferror(out) == 0;
}

// Renders a round into memory by giving write_round a stream from open_memstream. If the stream
// cannot be opened, text is left untouched; if writing fails, text is still replaced with whatever
// was produced, so check the result before using it.
bool render_round(const Round &r, const Options &o, long round, double seconds, std::string &text)
{
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (out == nullptr)
        return false;
    const bool written = write_round(out, r, o, round, seconds);
    // buf and len are brought up to date only by a flush or close, so the stream must be closed
    // before they are read. The buffer then belongs to this function and is freed once copied.
    std::fclose(out);
    text.assign(buf, len);
    std::free(buf);
    return written;
}

// One sentence per cause, without a newline: 3 unreadable processes give "3 processes not
// examined: their mappings could not be read". The result is empty when there is nothing to
// report.
std::vector<std::string> unexamined_lines(const Unexamined &u)
{
    std::vector<std::string> out;
    for (const Cause &c : unexamined_causes(u))
        out.push_back(std::to_string(c.processes) + (c.processes == 1 ? " process" : " processes") +
                      " not examined: " + c.why);
    return out;
}

}  // namespace ymalloc_stat

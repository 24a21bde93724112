// The one renderer: text table, JSON pieces and Prometheus exposition of plain module rows.
#include "ymalloc_render.h"

#include <cinttypes>
#include <iterator>
#include <cstring>

namespace ymalloc_render {

// Each field is summed on its own, overhead and live_blocks included, not recomputed from the
// summed counters. Since counts_of floors each row at zero, a total can differ from its own
// difference: rows with 5 allocations and 6 releases, then 10 and 4, total 15 and 10, yet
// live_blocks is 0 + 6 = 6.
void Counts::add(const Counts &o)
{
    allocations += o.allocations;
    releases += o.releases;
    failures += o.failures;
    live_blocks += o.live_blocks;
    live_bytes += o.live_bytes;
    requested_bytes += o.requested_bytes;
    overhead += o.overhead;
}

// The result is filled by position, so the order here must follow the field order of Counts. With
// 7 allocations and 8 releases read, live_blocks is 0 instead of wrapping to a huge unsigned
// value.
Counts counts_of(std::uint64_t alloc_cnt, std::uint64_t free_cnt, std::uint64_t fail_cnt, std::uint64_t cur_size,
                 std::uint64_t cur_req_size)
{
    // counters read while the module is busy may be a few operations apart: a difference never
    // goes below zero
    return {alloc_cnt,
            free_cnt,
            fail_cnt,
            alloc_cnt > free_cnt ? alloc_cnt - free_cnt : 0,
            cur_size,
            cur_req_size,
            cur_size > cur_req_size ? cur_size - cur_req_size : 0};
}

// --- text --------------------------------------------------------------------------------------

namespace {

// One line of a table. Spaces are held back until something follows them, so that no line ends
// in padding.
struct LineWriter {
    FILE *out;
    // Spaces owed but not yet written. A non-space byte pays them out through put, and end drops
    // them.
    std::size_t pending = 0;

    void put(unsigned char c)
    {
        if (c == ' ') {
            ++pending;
            return;
        }
        for (; pending > 0; --pending)
            std::fputc(' ', out);
        std::fputc(c, out);
    }
    void pad(std::size_t n) { pending += n; }
    void end()
    {
        pending = 0;
        std::fputc('\n', out);
    }
};

// Pads text to width bytes but never cuts it. Width counts bytes, not characters, so a name with
// multi-byte UTF-8 gets fewer visible padding spaces. Spaces inside text go through the same
// holding back as padding, so trailing ones vanish at a line's end.
void put_printable(LineWriter &line, const char *text, std::size_t width, bool left)
{
    const std::size_t len = std::strlen(text);
    if (!left && len < width)
        line.pad(width - len);
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // printable swaps one byte for one byte, so the length measured above still holds for what
        // is written.
        line.put(printable(c));
    }
    if (left && len < width)
        line.pad(width - len);
}

// Bounds the width array that write_table keeps on the stack; columns past this count are left out
// of the table.
constexpr int kMaxColumns = 16;

}  // namespace

// Works in two passes, because a column's width is known only after every cell has been measured.
// cell is therefore called twice for each position and must give text of the same length both
// times, or the columns lose their alignment.
void write_table(FILE *out, const Column *columns, int column_count, std::size_t rows, bool totals, CellFn cell,
                 const void *ctx)
{
    if (column_count > kMaxColumns)
        column_count = kMaxColumns;
    std::size_t width[kMaxColumns];
    // One buffer serves all cells, so text returned by cell is valid only until the next call.
    // Both passes finish with a cell before asking for another.
    char scratch[32];
    for (int c = 0; c < column_count; ++c) {
        width[c] = std::strlen(columns[c].heading);
        if (width[c] < columns[c].min_width)
            width[c] = columns[c].min_width;
    }
    const std::size_t lines = rows + (totals ? 1 : 0);
    for (std::size_t r = 0; r < lines; ++r)
        for (int c = 0; c < column_count; ++c) {
            // The line after the last row stands for the totals: with 2 rows and totals set, r
            // runs 0, 1, 2 and the last becomes kTotalsRow.
            const std::size_t len = std::strlen(cell(ctx, r < rows ? r : kTotalsRow, c, scratch));
            if (len > width[c])
                width[c] = len;
        }

    LineWriter line{out};
    for (int c = 0; c < column_count; ++c) {
        line.pad(c > 0 ? 2 : 0);
        put_printable(line, columns[c].heading, width[c], columns[c].left);
    }
    line.end();
    for (std::size_t r = 0; r < lines; ++r) {
        for (int c = 0; c < column_count; ++c) {
            line.pad(c > 0 ? 2 : 0);
            put_printable(line, cell(ctx, r < rows ? r : kTotalsRow, c, scratch), width[c], columns[c].left);
        }
        line.end();
    }
}

namespace {

struct ReportTable {
    const Row *rows;
    const Counts *total;
};

// The order is tied to report_cell: columns 0 to 2 are the text columns, and column 3 onward maps
// to count_cell's index 0 onward. The id's minimum width of 10 is the length of "0x" plus eight
// hex digits.
const Column kReportColumns[] = {
    {"id", true, 10},         {"component", true, 0},       {"name", true, 0},
    {"allocations", false, 0}, {"releases", false, 0},       {"failures", false, 0},
    {"live_blocks", false, 0}, {"live_bytes", false, 0},     {"requested_bytes", false, 0},
    {"head_overhead", false, 0},
};

const char *count_cell(const Counts &c, int index, char *scratch)
{
    // Must list the fields in the order of the count headings in kReportColumns; index runs from 0
    // to 6.
    const std::uint64_t all[] = {c.allocations, c.releases,        c.failures, c.live_blocks,
                                 c.live_bytes,  c.requested_bytes, c.overhead};
    std::snprintf(scratch, 32, "%" PRIu64, all[index]);
    return scratch;
}

const char *report_cell(const void *ctx, std::size_t row, int column, char *scratch)
{
    const auto *t = static_cast<const ReportTable *>(ctx);
    // Tested before any row is fetched, since kTotalsRow is SIZE_MAX and would index far outside
    // rows. The totals line has no component or name, so those cells are empty.
    if (row == kTotalsRow)
        return column == 0 ? "total" : column < 3 ? "" : count_cell(*t->total, column - 3, scratch);
    const Row &r = t->rows[row];
    switch (column) {
    case 0: std::snprintf(scratch, 32, "0x%08" PRIx32, r.id); return scratch;
    case 1: return r.component;
    case 2: return r.name;
    default: return count_cell(r.counts, column - 3, scratch);
    }
}

}  // namespace

void write_report_table(FILE *out, const Row *rows, std::size_t count, const Counts &total)
{
    std::fprintf(out, "ymalloc memory report: %zu module%s\n", count, count == 1 ? "" : "s");
    const ReportTable t{rows, &total};
    write_table(out, kReportColumns, static_cast<int>(std::size(kReportColumns)), count, true, report_cell, &t);
}

// --- JSON --------------------------------------------------------------------------------------

void put_json_string(FILE *out, const char *text)
{
    std::fputc('"', out);
    for (const char *p = text; *p != '\0'; ++p) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed,
        // pass the c < 0x20 test and be escaped instead of passing through.
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': std::fputs("\\\"", out); break;
        case '\\': std::fputs("\\\\", out); break;
        case '\n': std::fputs("\\n", out); break;
        case '\r': std::fputs("\\r", out); break;
        case '\t': std::fputs("\\t", out); break;
        default:
            if (c < 0x20 || c == 0x7f)
                std::fprintf(out, "\\u%04x", c);
            else
                std::fputc(c, out);  // UTF-8 passes through; other bytes as they are
        }
    }
    std::fputc('"', out);
}

// Counters are written as plain JSON integers, so a reader that stores numbers as doubles loses
// exactness above 2^53.
void put_json_counts(FILE *out, const Counts &c)
{
    std::fprintf(out,
                 "\"allocations\": %" PRIu64 ", \"releases\": %" PRIu64 ", \"failures\": %" PRIu64
                 ", \"live_blocks\": %" PRIu64 ", \"live_bytes\": %" PRIu64 ", \"requested_bytes\": %" PRIu64
                 ", \"head_overhead\": %" PRIu64,
                 c.allocations, c.releases, c.failures, c.live_blocks, c.live_bytes, c.requested_bytes,
                 c.overhead);
}

// Ends without a comma or brace, so a caller can append further keys after writing its own
// separator.
void put_json_module_fields(FILE *out, const Row &r)
{
    std::fprintf(out, "\"id\": %" PRIu32 ", \"id_hex\": \"0x%08" PRIx32 "\", \"component\": ", r.id, r.id);
    put_json_string(out, r.component);
    std::fputs(", \"name\": ", out);
    put_json_string(out, r.name);
    std::fputs(", ", out);
    put_json_counts(out, r.counts);
}

void put_json_module(FILE *out, const Row &r)
{
    std::fputc('{', out);
    put_json_module_fields(out, r);
    std::fputc('}', out);
}

// --- Prometheus --------------------------------------------------------------------------------

namespace {

// The length of the valid UTF-8 sequence at p (at most avail bytes), or 0 when there is none.
std::size_t utf8_length(const unsigned char *p, std::size_t avail)
{
    // Reads the first byte unconditionally, so avail must be at least 1.
    const unsigned char c = p[0];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80)
        return 1;
    // Lead bytes 0xc0 and 0xc1 could only begin overlong forms and are excluded here, which is why
    // the overlong test further down covers only lengths 3 and 4.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is rejected without reading past it.
    if (n > avail)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac starts with cp 0x2, then becomes 0x82,
        // then 0x20ac.
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // overlong forms, surrogates and values past U+10FFFF are not UTF-8
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

// Cleaning and cutting come before escaping, so the cut can't split an escape pair, and the
// written value may exceed 255 bytes once escapes are added.
void put_label_value(FILE *out, const char *text)
{
    char clean[256];
    sanitize_utf8(text, clean, sizeof clean);
    std::fputc('"', out);
    for (const char *p = clean; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\\')
            std::fputs("\\\\", out);
        else if (c == '"')
            std::fputs("\\\"", out);
        else if (c == '\n')
            std::fputs("\\n", out);
        else
            std::fputc(printable(c), out);
    }
    std::fputc('"', out);
}

namespace {

// A module named apart from its component (by a name callback in the process, or by the
// preload's table of objects from outside): its series carry the name too. An anonymous id's
// "annonymous" is the library's spelling of its component's name, not a name of its own.
bool has_own_name(const Row &r)
{
    // The top bit marks an anonymous id, which never counts as named here, whatever its name says.
    return (r.id & 0x80000000u) == 0 && r.name[0] != '\0' && std::strcmp(r.name, r.component) != 0;
}

struct Metric {
    const char *name, *type, *help;
    std::uint64_t Counts::*field;
};

// Each entry pairs a metric with the Counts member it prints. Overhead has no entry, but a query
// can get it as live bytes minus requested bytes.
const Metric kMetrics[] = {
    {"ymalloc_allocations_total", "counter", "Successful named allocations, ever.", &Counts::allocations},
    {"ymalloc_releases_total", "counter", "Named blocks released (last reference dropped), ever.", &Counts::releases},
    {"ymalloc_failures_total", "counter", "Named allocations that got no memory, ever.", &Counts::failures},
    {"ymalloc_live_blocks", "gauge", "Named blocks allocated and not yet released.", &Counts::live_blocks},
    {"ymalloc_live_bytes", "gauge", "Bytes held by live named blocks, heads included.", &Counts::live_bytes},
    {"ymalloc_requested_bytes", "gauge", "Bytes requested by callers for live named blocks.",
     &Counts::requested_bytes},
};

}  // namespace

void sanitize_utf8(const char *text, char *out, std::size_t cap)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t avail = std::strlen(text), o = 0;
    while (avail > 0) {
        const std::size_t n = utf8_length(p, avail);
        // A bad byte consumes only itself, so decoding resumes at the very next byte: e2 28 gives
        // '?' and then '('.
        const std::size_t take = n == 0 ? 1 : n;
        // Keeps one byte for the terminator and drops a sequence that doesn't fit whole. With cap
        // 256 and 254 bytes written, a two-byte sequence stops the copy, while a single byte still
        // fits.
        if (o + take >= cap)
            break;
        if (n == 0)
            out[o++] = '?';
        else
            for (std::size_t i = 0; i < n; ++i)
                out[o++] = static_cast<char>(p[i]);
        p += take;
        avail -= take;
    }
    out[o] = '\0';
}

void write_prometheus(FILE *out, const ProcessRows *processes, std::size_t count, bool with_id)
{
    // Metrics form the outer loop because the exposition format wants all samples of one metric
    // together under its HELP and TYPE lines; the rows are walked again for each metric.
    for (const Metric &m : kMetrics) {
        std::fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", m.name, m.help, m.name, m.type);
        for (std::size_t p = 0; p < count; ++p)
            for (std::size_t i = 0; i < processes[p].count; ++i) {
                const Row &r = processes[p].rows[i];
                std::fprintf(out, "%s{pid=\"%ld\",component=", m.name, processes[p].pid);
                put_label_value(out, r.component);
                // The labels must tell a process's rows apart, or two samples share one series.
                // With with_id false, the caller must therefore pass at most one row per
                // component_row value for each process.
                if (with_id) {
                    std::fprintf(out, ",id=\"0x%08" PRIx32 "\"", r.id);
                    if (has_own_name(r)) {
                        std::fputs(",name=", out);
                        put_label_value(out, r.name);
                    }
                } else
                    std::fprintf(out, ",component_index=\"%" PRIu32 "\"", component_row(r.id));
                std::fprintf(out, "} %" PRIu64 "\n", r.counts.*m.field);
            }
    }
}

}  // namespace ymalloc_render

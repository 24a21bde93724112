// The one renderer of module rows: the aligned text table, the JSON pieces and the Prometheus text
// exposition. Used by libymalloc_report for the calling process and by ymalloc-stat for processes
// read from outside. It is fed plain rows and never calls the library, so a program that links it
// does not load libymalloc. Every function writes to a stdio stream; the caller checks ferror.
#ifndef YMALLOC_RENDER_H
#define YMALLOC_RENDER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ymalloc_render {

struct Counts {
    std::uint64_t allocations, releases, failures, live_blocks, live_bytes, requested_bytes, overhead;

    void add(const Counts &o);
};

// The counts of one module as its record holds them. Differences (live blocks, overhead) never go
// below zero, so that counters read a few operations apart still give a possible row.
Counts counts_of(std::uint64_t alloc_cnt, std::uint64_t free_cnt, std::uint64_t fail_cnt, std::uint64_t cur_size,
                 std::uint64_t cur_req_size);

// One module of one process. component and name are never null.
struct Row {
    std::uint32_t id;
    const char *component;
    const char *name;
    Counts counts;
};

// The row of the component table that names id: 2 (anonymous) for an anonymous id, its
// component index up to 122, 123 (invalid) above.
inline std::uint32_t component_row(std::uint32_t id)
{
    const std::uint32_t index = (id >> 20) & 0x7ffu;
    return (id & 0x80000000u) != 0 ? 2 : index <= 122 ? index : 123;
}

// --- text ---------------------------------------------------------------------------------------

// A byte as text shows it: bytes below 0x20 and 0x7f become '?', so that one row stays one line.
inline unsigned char printable(unsigned char c) { return c < 0x20 || c == 0x7f ? '?' : c; }

// A column of an aligned table: left-aligned columns are padded after, the others before.
struct Column {
    const char *heading;
    bool left;
    std::size_t min_width;
};

// The text of one cell; row == kTotalsRow asks for the totals row. Numbers are formatted into
// scratch (32 bytes) and scratch returned; strings may be returned as they are.
constexpr std::size_t kTotalsRow = SIZE_MAX;
using CellFn = const char *(*)(const void *ctx, std::size_t row, int column, char *scratch);

// Writes the heading line, one line per row and, when totals is set, the totals row. Cells are two
// spaces apart and no line ends in spaces; bytes below 0x20 and 0x7f are shown as '?' so that one
// row stays one line.
void write_table(FILE *out, const Column *columns, int column_count, std::size_t rows, bool totals, CellFn cell,
                 const void *ctx);

// The report's table: its title line, id, component, name, the seven counts and the totals row.
void write_report_table(FILE *out, const Row *rows, std::size_t count, const Counts &total);

// --- JSON ---------------------------------------------------------------------------------------

// A JSON string: quotes, backslashes and control bytes escaped; other bytes written as they are.
void put_json_string(FILE *out, const char *text);

// "allocations": N, ... "head_overhead": N (no braces).
void put_json_counts(FILE *out, const Counts &c);

// {"id": N, "id_hex": "0x...", "component": ..., "name": ..., counts}.
void put_json_module(FILE *out, const Row &row);

// The same keys without the braces, for a caller that adds keys of its own.
void put_json_module_fields(FILE *out, const Row &row);

// --- Prometheus ---------------------------------------------------------------------------------

// The rows of one process, for the exposition: with_id false leaves out the id label (rows that
// sum a component) and labels each row with component_index, the component_row of its id, in its
// place: two components whose names read the same once escaped stay two series.
struct ProcessRows {
    long pid;
    const Row *rows;
    std::size_t count;
};

// The text exposition format of every metric over all processes: per metric one # HELP and one
// # TYPE line, then one sample per row labelled pid, component and id (with_id) or component_index
// (without); with_id, a module whose name is not its component's (not anonymous) also name. Label values are escaped as the format requires; bytes that are not UTF-8 are shown
// as '?'.
void write_prometheus(FILE *out, const ProcessRows *processes, std::size_t count, bool with_id);

// A label value as the exposition writes it: in double quotes, backslash, double quote and
// newline escaped, other control bytes and bytes that are not UTF-8 shown as '?', cut at 255 bytes.
void put_label_value(FILE *out, const char *text);

// Copies text into out (capacity cap, at least 1) with every byte that is not part of a valid UTF-8
// sequence replaced by '?'; truncates at cap - 1 bytes.
void sanitize_utf8(const char *text, char *out, std::size_t cap);

}  // namespace ymalloc_render

#endif

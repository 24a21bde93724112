// The memory report: walks the module ids in use, reads their counters and names, and writes an
// aligned text table, JSON or the Prometheus text exposition, through the shared renderer.
#include "ymalloc_report.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ymalloc.h"
#include "ymalloc_render.h"

namespace {

using ymalloc_render::Counts;

// One module as collected. It is plain data, so realloc may move it; the names are freed by Rows,
// not here.
struct Row {
    std::uint32_t id;
    const char *component;
    char *name;  // owned; never null
    Counts counts;
};

// The rows of one report, in walk order.
struct Rows {
    Row *rows = nullptr;
    std::size_t count = 0, capacity = 0;

    // Frees the names of the first count rows, so a row that push() has counted must have its name
    // set before the function can return.
    ~Rows()
    {
        for (std::size_t i = 0; i < count; ++i)
            std::free(rows[i].name);
        std::free(rows);
    }

    // Gives back an uninitialised slot that is already counted. The pointer lasts until the next
    // push, which may move the array.
    Row *push()
    {
        if (count == capacity) {
            // Capacity goes 64, 128, 256: the 65th push is the first that moves rows.
            const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
            // The result is held apart from rows: when realloc fails the old array is still there,
            // and the destructor needs its address.
            auto *bigger = static_cast<Row *>(std::realloc(rows, grown * sizeof(Row)));
            if (bigger == nullptr)
                return nullptr;
            rows = bigger;
            capacity = grown;
        }
        return &rows[count++];
    }
};

const char *component_of(std::uint32_t id)
{
    // Anonymous ids are sorted out first, before their bits are read as a component number.
    if (YMALLOC_ID_IS_ANON(id))
        return ymalloc_comp_id_table[YMALLOC_COMP_ANON].name;
    const std::uint32_t comp = YMALLOC_ID_COMP(id);
    // A component number above the valid range takes the YMALLOC_COMP_LAST row, so it cannot index
    // past it.
    const std::uint32_t row = comp <= YMALLOC_COMP_MAX_VALID ? comp : std::uint32_t{YMALLOC_COMP_LAST};
    return ymalloc_comp_id_table[row].name;
}

// A null name becomes an empty string, which leaves a null result to mean out of memory and
// nothing else.
char *copy_name(const char *name)
{
    const char *shown = name != nullptr ? name : "";
    const std::size_t len = std::strlen(shown);
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy != nullptr)
        std::memcpy(copy, shown, len + 1);
    return copy;
}

// Reads every module in use into rows. Returns 0 or the failing result code.
int collect(Rows &rows)
{
    std::uint32_t id = 0;
    // The walk resumes from the id just read, and the same variable receives the next one.
    for (int r = ymalloc_get_first(&id);; r = ymalloc_get_next(id, &id)) {
        // Either code ends the walk; met on the first step, it gives a report with no rows and
        // still a result of 0.
        if (r == YMALLOC_ENOENT || r == static_cast<int>(YMALLOC_AVL_NOT_FOUND))
            return 0;
        if (r != 0)
            return r;
        std::uint64_t alloc_cnt = 0, free_cnt = 0, fail_cnt = 0, cur_size = 0, cur_req_size = 0;
        // Read before push(), so that a failure here leaves no half-filled row behind.
        if (const int s = ymalloc_get_stats(id, &alloc_cnt, &free_cnt, &fail_cnt, &cur_size, &cur_req_size);
            s != 0)
            return s;
        Row *row = rows.push();
        if (row == nullptr)
            return ENOMEM;
        row->id = id;
        row->component = component_of(id);
        row->name = copy_name(ymalloc_get_name(id));
        if (row->name == nullptr) {
            // Takes the row back out, which keeps the rule that a counted row has a name.
            --rows.count;
            return ENOMEM;
        }
        row->counts = ymalloc_render::counts_of(alloc_cnt, free_cnt, fail_cnt, cur_size, cur_req_size);
    }
}

// The renderer's rows, pointing into the report's own.
ymalloc_render::Row *plain_rows(const Rows &rows)
{
    // One row more than needed: malloc(0) may return null, which would pass for out of memory when
    // there are no modules.
    auto *plain = static_cast<ymalloc_render::Row *>(std::malloc((rows.count + 1) * sizeof(ymalloc_render::Row)));
    if (plain == nullptr)
        return nullptr;
    // Only the pointers are copied, so rows must outlive the result.
    for (std::size_t i = 0; i < rows.count; ++i)
        plain[i] = {rows.rows[i].id, rows.rows[i].component, rows.rows[i].name, rows.rows[i].counts};
    return plain;
}

void write_text(FILE *out, const ymalloc_render::Row *rows, std::size_t count, const Counts &total,
                std::uint64_t nodes, std::uint64_t node_bytes)
{
    ymalloc_render::write_report_table(out, rows, count, total);
    std::fprintf(out, "index: %" PRIu64 " nodes, %" PRIu64 " bytes\n", nodes, node_bytes);
}

void write_json(FILE *out, const ymalloc_render::Row *rows, std::size_t count, const Counts &total,
                std::uint64_t nodes, std::uint64_t node_bytes)
{
    std::fputs("{\n  \"modules\": [", out);
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes in front of each element but the first, so none trails the last.
        std::fputs(i == 0 ? "\n    " : ",\n    ", out);
        ymalloc_render::put_json_module(out, rows[i]);
    }
    // With no modules the bracket closes at once, giving [], otherwise on a line of its own.
    std::fprintf(out, "%s],\n  \"totals\": {\"modules\": %zu, ", count == 0 ? "" : "\n  ", count);
    ymalloc_render::put_json_counts(out, total);
    std::fprintf(out, "},\n  \"index\": {\"nodes\": %" PRIu64 ", \"bytes\": %" PRIu64 "}\n}\n", nodes, node_bytes);
}

void write_prometheus(FILE *out, const ymalloc_render::Row *rows, std::size_t count)
{
    // The report is a list of one process, this one.
    const ymalloc_render::ProcessRows self{static_cast<long>(getpid()), rows, count};
    ymalloc_render::write_prometheus(out, &self, 1, true);
}

// The whole report in a buffer of its own (malloc'd, *len bytes), or a result code.
int render(ymalloc_report_format format, char **text, std::size_t *len)
{
    // Refused before any work; the last branch below can therefore only mean Prometheus.
    if (format != YMALLOC_REPORT_TEXT && format != YMALLOC_REPORT_JSON && format != YMALLOC_REPORT_PROMETHEUS)
        return EINVAL;
    Rows rows;
    if (const int r = collect(rows); r != 0)
        return r;
    // Summed from the collected rows, so the totals agree with the rows printed even if counters
    // move meanwhile.
    Counts total{};
    for (std::size_t i = 0; i < rows.count; ++i)
        total.add(rows.rows[i].counts);
    std::uint64_t nodes = 0, node_bytes = 0;
    ymalloc_get_allocator_stats(&nodes, &node_bytes);

    ymalloc_render::Row *plain = plain_rows(rows);
    if (plain == nullptr)
        return ENOMEM;
    *text = nullptr;
    *len = 0;
    // The stream sets *text and *len when flushed or closed; they are read only after fclose.
    FILE *buffer = open_memstream(text, len);
    if (buffer == nullptr) {
        std::free(plain);
        return ENOMEM;
    }
    if (format == YMALLOC_REPORT_TEXT)
        write_text(buffer, plain, rows.count, total, nodes, node_bytes);
    else if (format == YMALLOC_REPORT_JSON)
        write_json(buffer, plain, rows.count, total, nodes, node_bytes);
    else
        write_prometheus(buffer, plain, rows.count);
    std::free(plain);
    // Asked before fclose, after which the stream may not be touched.
    const bool failed = std::ferror(buffer) != 0;
    if (std::fclose(buffer) != 0 || failed) {
        std::free(*text);
        return ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

// The report is complete in memory before the first byte is written, so a failed collection leaves
// out untouched.
int ymalloc_report_write(FILE *out, ymalloc_report_format format)
{
    if (out == nullptr)
        return EINVAL;
    char *text = nullptr;
    std::size_t len = 0;
    if (const int r = render(format, &text, &len); r != 0)
        return r;
    // The flush brings a write error to light here, while it can still be returned as EIO.
    const bool ok = std::fwrite(text, 1, len, out) == len && std::fflush(out) == 0;
    std::free(text);
    return ok ? 0 : EIO;
}

int ymalloc_report_write_fd(int fd, ymalloc_report_format format)
{
    char *text = nullptr;
    std::size_t len = 0;
    if (const int r = render(format, &text, &len); r != 0)
        return r;
    std::size_t done = 0;
    // write may take fewer bytes than offered; each turn offers the rest.
    while (done < len) {
        const ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 also ends the loop, which would otherwise spin without progress.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    std::free(text);
    // On EIO the descriptor may already have received the first done bytes.
    return done == len ? 0 : EIO;
}

}  // extern "C"

// The memory report: walks the module ids in use, reads their counters and names, and writes an
// aligned text table or JSON.
#include "ymalloc_report.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ymalloc.h"

namespace {

struct Counts {
    std::uint64_t allocations, releases, failures, live_blocks, live_bytes, requested_bytes, overhead;

    void add(const Counts &o)
    {
        allocations += o.allocations;
        releases += o.releases;
        failures += o.failures;
        live_blocks += o.live_blocks;
        live_bytes += o.live_bytes;
        requested_bytes += o.requested_bytes;
        overhead += o.overhead;
    }
};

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

    ~Rows()
    {
        for (std::size_t i = 0; i < count; ++i)
            std::free(rows[i].name);
        std::free(rows);
    }

    Row *push()
    {
        if (count == capacity) {
            const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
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
    if (YMALLOC_ID_IS_ANON(id))
        return ymalloc_comp_id_table[YMALLOC_COMP_ANON].name;
    const std::uint32_t comp = YMALLOC_ID_COMP(id);
    const std::uint32_t row = comp <= YMALLOC_COMP_MAX_VALID ? comp : std::uint32_t{YMALLOC_COMP_LAST};
    return ymalloc_comp_id_table[row].name;
}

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
    for (int r = ymalloc_get_first(&id);; r = ymalloc_get_next(id, &id)) {
        if (r == YMALLOC_ENOENT || r == static_cast<int>(YMALLOC_AVL_NOT_FOUND))
            return 0;
        if (r != 0)
            return r;
        std::uint64_t alloc_cnt = 0, free_cnt = 0, fail_cnt = 0, cur_size = 0, cur_req_size = 0;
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
            --rows.count;
            return ENOMEM;
        }
        row->counts = {alloc_cnt,    free_cnt,     fail_cnt, alloc_cnt - free_cnt,
                       cur_size,     cur_req_size, cur_size - cur_req_size};
    }
}

// --- text --------------------------------------------------------------------------------------

constexpr int kColumns = 10;
const char *const kHeadings[kColumns] = {"id",          "component",  "name",      "allocations",
                                         "releases",    "failures",   "live_blocks", "live_bytes",
                                         "requested_bytes", "head_overhead"};

std::size_t digits(std::uint64_t v)
{
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

void widen(std::size_t *width, const Counts &c)
{
    const std::uint64_t all[] = {c.allocations, c.releases,        c.failures, c.live_blocks,
                                 c.live_bytes,  c.requested_bytes, c.overhead};
    for (int i = 0; i < 7; ++i)
        if (digits(all[i]) > width[3 + i])
            width[3 + i] = digits(all[i]);
}

void put_printable(FILE *out, const char *text, std::size_t width)
{
    std::size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p, ++n) {
        const auto c = static_cast<unsigned char>(*p);
        std::fputc(c < 0x20 || c == 0x7f ? '?' : c, out);
    }
    for (; n < width; ++n)
        std::fputc(' ', out);
}

void put_counts(FILE *out, const std::size_t *width, const Counts &c)
{
    const std::uint64_t all[] = {c.allocations, c.releases,        c.failures, c.live_blocks,
                                 c.live_bytes,  c.requested_bytes, c.overhead};
    for (int i = 0; i < 7; ++i)
        std::fprintf(out, "  %*" PRIu64, static_cast<int>(width[3 + i]), all[i]);
    std::fputc('\n', out);
}

void write_text(FILE *out, const Rows &rows, const Counts &total, std::uint64_t nodes, std::uint64_t node_bytes)
{
    std::size_t width[kColumns];
    for (int i = 0; i < kColumns; ++i)
        width[i] = std::strlen(kHeadings[i]);
    if (width[0] < 10)
        width[0] = 10;  // "0x" and eight digits
    for (std::size_t i = 0; i < rows.count; ++i) {
        const Row &r = rows.rows[i];
        if (std::strlen(r.component) > width[1])
            width[1] = std::strlen(r.component);
        if (std::strlen(r.name) > width[2])
            width[2] = std::strlen(r.name);
        widen(width, r.counts);
    }
    widen(width, total);

    std::fprintf(out, "ymalloc memory report: %zu module%s\n", rows.count, rows.count == 1 ? "" : "s");
    for (int i = 0; i < kColumns; ++i) {
        const int w = static_cast<int>(width[i]);
        if (i < 3)
            std::fprintf(out, i == 0 ? "%-*s" : "  %-*s", w, kHeadings[i]);
        else
            std::fprintf(out, "  %*s", w, kHeadings[i]);
    }
    std::fputc('\n', out);
    for (std::size_t i = 0; i < rows.count; ++i) {
        const Row &r = rows.rows[i];
        std::fprintf(out, "0x%08" PRIx32 "%*s", r.id, static_cast<int>(width[0] - 10), "");
        std::fputs("  ", out);
        put_printable(out, r.component, width[1]);
        std::fputs("  ", out);
        put_printable(out, r.name, width[2]);
        put_counts(out, width, r.counts);
    }
    std::fprintf(out, "%-*s  %-*s  %-*s", static_cast<int>(width[0]), "total", static_cast<int>(width[1]), "",
                 static_cast<int>(width[2]), "");
    put_counts(out, width, total);
    std::fprintf(out, "index: %" PRIu64 " nodes, %" PRIu64 " bytes\n", nodes, node_bytes);
}

// --- JSON --------------------------------------------------------------------------------------

void put_json_string(FILE *out, const char *text)
{
    std::fputc('"', out);
    for (const char *p = text; *p != '\0'; ++p) {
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

void put_json_counts(FILE *out, const Counts &c)
{
    std::fprintf(out,
                 "\"allocations\": %" PRIu64 ", \"releases\": %" PRIu64 ", \"failures\": %" PRIu64
                 ", \"live_blocks\": %" PRIu64 ", \"live_bytes\": %" PRIu64 ", \"requested_bytes\": %" PRIu64
                 ", \"head_overhead\": %" PRIu64,
                 c.allocations, c.releases, c.failures, c.live_blocks, c.live_bytes, c.requested_bytes,
                 c.overhead);
}

void write_json(FILE *out, const Rows &rows, const Counts &total, std::uint64_t nodes, std::uint64_t node_bytes)
{
    std::fputs("{\n  \"modules\": [", out);
    for (std::size_t i = 0; i < rows.count; ++i) {
        const Row &r = rows.rows[i];
        std::fprintf(out, "%s\n    {\"id\": %" PRIu32 ", \"id_hex\": \"0x%08" PRIx32 "\", \"component\": ",
                     i == 0 ? "" : ",", r.id, r.id);
        put_json_string(out, r.component);
        std::fputs(", \"name\": ", out);
        put_json_string(out, r.name);
        std::fputs(", ", out);
        put_json_counts(out, r.counts);
        std::fputc('}', out);
    }
    std::fprintf(out, "%s],\n  \"totals\": {\"modules\": %zu, ", rows.count == 0 ? "" : "\n  ", rows.count);
    put_json_counts(out, total);
    std::fprintf(out, "},\n  \"index\": {\"nodes\": %" PRIu64 ", \"bytes\": %" PRIu64 "}\n}\n", nodes, node_bytes);
}

// The whole report in a buffer of its own (malloc'd, *len bytes), or a result code.
int render(ymalloc_report_format format, char **text, std::size_t *len)
{
    if (format != YMALLOC_REPORT_TEXT && format != YMALLOC_REPORT_JSON)
        return EINVAL;
    Rows rows;
    if (const int r = collect(rows); r != 0)
        return r;
    Counts total{};
    for (std::size_t i = 0; i < rows.count; ++i)
        total.add(rows.rows[i].counts);
    std::uint64_t nodes = 0, node_bytes = 0;
    ymalloc_get_allocator_stats(&nodes, &node_bytes);

    *text = nullptr;
    *len = 0;
    FILE *buffer = open_memstream(text, len);
    if (buffer == nullptr)
        return ENOMEM;
    if (format == YMALLOC_REPORT_TEXT)
        write_text(buffer, rows, total, nodes, node_bytes);
    else
        write_json(buffer, rows, total, nodes, node_bytes);
    const bool failed = std::ferror(buffer) != 0;
    if (std::fclose(buffer) != 0 || failed) {
        std::free(*text);
        return ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

int ymalloc_report_write(FILE *out, ymalloc_report_format format)
{
    if (out == nullptr)
        return EINVAL;
    char *text = nullptr;
    std::size_t len = 0;
    if (const int r = render(format, &text, &len); r != 0)
        return r;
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
    while (done < len) {
        const ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    std::free(text);
    return done == len ? 0 : EIO;
}

}  // extern "C"

// The block census of ymalloc-stat: taken after a process's tables, written as text and JSON.
#include "census_output.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "collect.h"

namespace ymalloc_stat {

namespace {

// Only the text output is cut: 40 distinct sizes print 32 rows and "(8 more sizes)", while the
// JSON lists them all.
constexpr std::size_t kTextSizes = 32;

// An empty module list selects everything. The search is linear, so the ids may stand in the order
// the user gave them.
bool asked_for(const Options &o, std::uint32_t id)
{
    return o.modules.empty() || std::find(o.modules.begin(), o.modules.end(), id) != o.modules.end();
}

std::string hex_of(const CensusBlock &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.data_len; ++i) {
        // The high half of the byte goes first, so 0xa7 becomes "a7" and the string is twice
        // data_len long.
        s += digits[b.data[i] >> 4];
        s += digits[b.data[i] & 15];
    }
    return s;
}

// Printable ASCII as it is, '.' for every other byte: always one line of valid UTF-8.
std::string text_of(const CensusBlock &b)
{
    std::string s;
    // One character per byte keeps the two views aligned: character n here is digits 2n and 2n+1
    // of hex_of.
    for (std::size_t i = 0; i < b.data_len; ++i)
        s += b.data[i] >= 0x20 && b.data[i] < 0x7f ? static_cast<char>(b.data[i]) : '.';
    return s;
}

std::string address_of(const CensusBlock &b)
{
    // "0x", at most 16 digits and the terminator take 19 bytes, so an address is not truncated.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, b.address);
    return buf;
}

std::string number(std::uint64_t v) { return std::to_string(v); }

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
}

// A text table of ready cells.
struct Cells {
    // Each row must hold at least as many cells as the column count given to write_cells, because
    // cell_of indexes without a check.
    std::vector<std::vector<std::string>> rows;
};

// Table callback: ctx is the Cells that write_cells passed. The returned pointer belongs to a
// string in it, so the rows must stay unchanged while the table is written; the last argument is
// not needed.
const char *cell_of(const void *ctx, std::size_t row, int column, char *)
{
    return static_cast<const Cells *>(ctx)->rows[row][static_cast<std::size_t>(column)].c_str();
}

void write_cells(FILE *out, const ymalloc_render::Column *columns, int count, const Cells &cells)
{
    ymalloc_render::write_table(out, columns, count, cells.rows.size(), false, cell_of, &cells);
}

void write_module_text(FILE *out, const ModuleCensus &m, const ProcessCensus &c, const Options &o)
{
    // The scan can find blocks of a module that has no entry in the counters, so each use of this
    // iterator is guarded.
    const auto counted = c.counters.find(m.id);
    std::fprintf(out, "module 0x%08" PRIx32, m.id);
    if (counted != c.counters.end()) {
        const std::string &name = counted->second.name.empty() ? counted->second.component : counted->second.name;
        std::fputc(' ', out);
        // Going through unsigned char keeps bytes above 0x7f positive when they reach printable.
        for (const unsigned char ch : name)
            std::fputc(ymalloc_render::printable(ch), out);
    }
    std::fprintf(out, ": blocks_found %" PRIu64 ", bytes_found %" PRIu64 ", shared_blocks %" PRIu64, m.blocks_found,
                 m.bytes_found, m.shared_blocks);
    if (m.has_survivors)
        std::fprintf(out, ", surviving_blocks %" PRIu64 ", surviving_bytes %" PRIu64, m.surviving_blocks,
                     m.surviving_bytes);
    std::fputc('\n', out);
    if (counted == c.counters.end()) {
        std::fputs("note: the process has no record of this module\n", out);
    } else {
        const ymalloc_render::Counts &k = counted->second.counts;
        // A difference in either figure is enough: 3 blocks on both sides still give the note when
        // the bytes differ.
        if (k.live_blocks != m.blocks_found || k.live_bytes != m.bytes_found)
            std::fprintf(out,
                         "note: found %" PRIu64 " blocks of %" PRIu64 " bytes where the counters say %" PRIu64
                         " live blocks of %" PRIu64 " bytes: the process allocated or released during the scan\n",
                         m.blocks_found, m.bytes_found, k.live_blocks, k.live_bytes);
    }
    // The histogram sits under the same condition, so a module without sizes prints neither table.
    if (!m.sizes.empty()) {
        static const ymalloc_render::Column columns[] = {{"size", false, 0}, {"blocks", false, 0}, {"bytes", false, 0}};
        Cells cells;
        for (std::size_t i = 0; i < m.sizes.size() && i < kTextSizes; ++i)
            cells.rows.push_back({number(m.sizes[i].size), number(m.sizes[i].blocks), number(m.sizes[i].bytes)});
        write_cells(out, columns, 3, cells);
        if (m.sizes.size() > kTextSizes)
            std::fprintf(out, "(%zu more sizes)\n", m.sizes.size() - kTextSizes);
        static const ymalloc_render::Column buckets[] = {{"histogram", true, 0}, {"blocks", false, 0}, {"bytes", false, 0}};
        Cells histogram;
        // A bucket runs from its lower bound to one below the double: 16 prints "16-31". Zero is a
        // case of its own and prints "0-0"; the formula would wrap it to the largest 64-bit value.
        for (const CensusBucket &b : m.histogram)
            histogram.rows.push_back({number(b.from) + "-" + number(b.from == 0 ? 0 : 2 * std::uint64_t{b.from} - 1),
                                      number(b.blocks), number(b.bytes)});
        write_cells(out, buckets, 3, histogram);
    }
    if (!m.listed.empty()) {
        // The seen_for column appears only when an interval is set. This one flag picks the column
        // array, its count and the extra cell, which must agree.
        const bool rounds = o.interval > 0;
        static const ymalloc_render::Column with_age[] = {{"address", true, 0},  {"size", false, 0},
                                                          {"refcount", false, 0}, {"seen_for", false, 0},
                                                          {"data_hex", true, 0}, {"data_text", true, 0}};
        static const ymalloc_render::Column without_age[] = {{"address", true, 0}, {"size", false, 0},
                                                             {"refcount", false, 0}, {"data_hex", true, 0},
                                                             {"data_text", true, 0}};
        Cells cells;
        for (const CensusBlock &b : m.listed) {
            std::vector<std::string> row{address_of(b), number(b.size), std::to_string(b.refcount)};
            // This cell has to go between refcount and data_hex, the place it has in with_age;
            // elsewhere the values would stand under the wrong headings.
            if (rounds)
                row.push_back(seconds_text(b.seen_for));
            row.push_back(hex_of(b));
            row.push_back(text_of(b));
            cells.rows.push_back(std::move(row));
        }
        write_cells(out, rounds ? with_age : without_age, rounds ? 6 : 5, cells);
    }
}

}  // namespace

// Fields not set here, such as max_mapping, keep the defaults of CensusRequest; write_census_text
// relies on that when it prints the size limit.
CensusRequest census_request(const Options &o)
{
    CensusRequest request;
    request.modules = o.modules;
    request.list = static_cast<std::size_t>(o.list);
    request.follow = o.interval > 0;
    return request;
}

// Turns a finished scan into the result the writers use. On failure it puts status and error into
// reading, returns null and leaves reading.modules alone; on success it narrows reading.modules to
// the modules asked for.
std::shared_ptr<ProcessCensus> take_census(const Options &o, ProcessReading &reading, std::uint64_t start,
                                           CensusRounds &rounds, Census scanned)
{
    auto out = std::make_shared<ProcessCensus>();
    out->census = std::move(scanned);
    if (out->census.status != Status::ok) {
        // Any failure other than gone or refused is reported as damaged.
        reading.status = out->census.status == Status::gone      ? ProcessStatus::gone
                         : out->census.status == Status::refused ? ProcessStatus::refused
                                                                 : ProcessStatus::damaged;
        reading.error = out->census.error;
        return nullptr;
    }
    // The track is for the next round, so rounds takes it over under this pid and start. An empty
    // one replaces it, so that the shared result does not carry a moved-from value.
    if (o.interval > 0 && out->census.has_track) {
        rounds.keep(reading.pid, start, std::move(out->census.track));
        out->census.track = Track{};
    }
    std::vector<Module> kept;
    for (Module &m : reading.modules)
        if (asked_for(o, m.id)) {
            // The counters must be copied before the move below, which may leave the strings of m
            // empty.
            out->counters[m.id] = {clean(m.component), clean(m.name),
                                   ymalloc_render::counts_of(m.alloc_cnt, m.free_cnt, m.fail_cnt, m.cur_size,
                                                             m.cur_req_size)};
            kept.push_back(std::move(m));
        }
    reading.modules = std::move(kept);
    return out;
}

void write_census_text(FILE *out, const ProcessCensus &c, const Options &o)
{
    const Census &s = c.census;
    std::fprintf(out, "block census: %zu mapping%s, %" PRIu64 " bytes read in %.3f s", s.mappings,
                 s.mappings == 1 ? "" : "s", s.bytes, s.seconds);
    if (s.vanished > 0)
        std::fprintf(out, "; %zu could not be read to their end (unmapped during the scan)", s.vanished);
    // The limit is read from a default request, and the shift turns bytes into whole GiB:
    // 8589934592 >> 30 is 8.
    if (s.too_large > 0)
        std::fprintf(out, "; %zu larger than %" PRIu64 " GiB not read", s.too_large, CensusRequest{}.max_mapping >> 30);
    std::fputc('\n', out);
    // A module with no blocks found but live blocks in its counters is still written, so that the
    // mismatch note shows.
    for (const ModuleCensus &m : s.modules) {
        const auto counted = c.counters.find(m.id);
        // without --module, modules with nothing found and nothing counted say nothing
        if (o.modules.empty() && m.blocks_found == 0 &&
            (counted == c.counters.end() || counted->second.counts.live_blocks == 0))
            continue;
        write_module_text(out, m, c, o);
    }
}

// Adds keys to a module object that is already open. The output starts with a comma, so a field
// must come before it; a module the census does not hold adds nothing.
void put_json_census_keys(FILE *out, const ProcessCensus &c, std::uint32_t id, const Options &o)
{
    const auto &mods = c.census.modules;
    // The binary search needs the modules in ascending id order. It stops at the first id not
    // below the wanted one: among 1, 4 and 9, a search for 5 lands on 9, hence the equality test.
    const auto it = std::lower_bound(mods.begin(), mods.end(), id,
                                     [](const ModuleCensus &m, std::uint32_t v) { return m.id < v; });
    if (it == mods.end() || it->id != id)
        return;
    const ModuleCensus &m = *it;
    std::fprintf(out, ", \"blocks_found\": %" PRIu64 ", \"bytes_found\": %" PRIu64 ", \"shared_blocks\": %" PRIu64,
                 m.blocks_found, m.bytes_found, m.shared_blocks);
    // Without survivor data the keys are left out, so a reader can tell "not known" from zero.
    if (m.has_survivors)
        std::fprintf(out, ", \"surviving_blocks\": %" PRIu64 ", \"surviving_bytes\": %" PRIu64, m.surviving_blocks,
                     m.surviving_bytes);
    std::fputs(", \"sizes\": [", out);
    for (std::size_t i = 0; i < m.sizes.size(); ++i)
        std::fprintf(out, "%s{\"size\": %" PRIu32 ", \"blocks\": %" PRIu64 ", \"bytes\": %" PRIu64 "}",
                     i == 0 ? "" : ", ", m.sizes[i].size, m.sizes[i].blocks, m.sizes[i].bytes);
    std::fputs("], \"histogram\": [", out);
    for (std::size_t i = 0; i < m.histogram.size(); ++i) {
        const CensusBucket &b = m.histogram[i];
        std::fprintf(out, "%s{\"from\": %" PRIu32 ", \"to\": %" PRIu64 ", \"blocks\": %" PRIu64 ", \"bytes\": %" PRIu64 "}",
                     i == 0 ? "" : ", ", b.from, b.from == 0 ? 0 : 2 * std::uint64_t{b.from} - 1, b.blocks, b.bytes);
    }
    std::fputc(']', out);
    // The key depends on the option and not on the result: a requested list that found nothing is
    // written as an empty array.
    if (o.list > 0) {
        std::fputs(", \"blocks\": [", out);
        for (std::size_t i = 0; i < m.listed.size(); ++i) {
            const CensusBlock &b = m.listed[i];
            std::fprintf(out, "%s\n      {\"address\": \"%s\", \"size\": %" PRIu32 ", \"refcount\": %" PRId32,
                         i == 0 ? "" : ",", address_of(b).c_str(), b.size, b.refcount);
            if (o.interval > 0)
                std::fprintf(out, ", \"seen_for\": %.3f", b.seen_for);
            // Hex digits need no escaping, but the text may hold quotes or backslashes and so goes
            // through put_json_string.
            std::fprintf(out, ", \"data_hex\": \"%s\", \"data_text\": ", hex_of(b).c_str());
            ymalloc_render::put_json_string(out, text_of(b).c_str());
            std::fputc('}', out);
        }
        std::fputs(m.listed.empty() ? "]" : "\n    ]", out);
    }
}

// Walks the counters, so a module the scan did not meet still appears with its counter fields. The
// leading comma continues an object the caller has opened.
void put_json_census_modules(FILE *out, const ProcessCensus &c, const Options &o)
{
    std::fputs(",\n   \"modules\": [", out);
    bool first = true;
    for (const auto &[id, counted] : c.counters) {
        // The row borrows its strings from the counters entry, which outlives this pass of the
        // loop.
        const ymalloc_render::Row row{id, counted.component.c_str(), counted.name.c_str(), counted.counts};
        std::fputs(first ? "\n    {" : ",\n    {", out);
        first = false;
        ymalloc_render::put_json_module_fields(out, row);
        put_json_census_keys(out, c, id, o);
        std::fputc('}', out);
    }
    // If first is still true no module was written, and the bracket closes on the same line as
    // "[]".
    std::fputs(first ? "]" : "\n   ]", out);
}

// Like the modules array, this starts with a comma and must follow another member. The vanished
// count appears under the key cut_short.
void put_json_scan(FILE *out, const ProcessCensus &c)
{
    std::fprintf(out,
                 ",\n   \"scan\": {\"mappings\": %zu, \"bytes\": %" PRIu64 ", \"seconds\": %.6f, \"cut_short\": %zu"
                 ", \"too_large\": %zu}",
                 c.census.mappings, c.census.bytes, c.census.seconds, c.census.vanished, c.census.too_large);
}

}  // namespace ymalloc_stat

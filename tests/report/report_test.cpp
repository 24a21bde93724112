// The memory report in both formats, on a small fixed scenario and on an empty process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <csignal>
#include <unistd.h>

#include "counters.h"
#include "russet_testing.h"
#include "tags.h"
#include "ymalloc.h"
#include "ymalloc_report.h"

namespace {

// --- a small JSON reader, enough to check the report's structure and values --------------------

struct Json {
    // A fresh value is null, so value() can accept the word null without setting anything, and a
    // missing field looks the same as a JSON null.
    enum Kind { null, boolean, number, string, array, object } kind = null;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Looks a key up without inserting it. An absent key gives one shared null value, so chained
    // lookups such as doc["index"]["nodes"] need no checks; it reads as num 0 and an empty str,
    // and a test that must tell absent from empty also checks kind.
    const Json &operator[](const std::string &key) const
    {
        static const Json missing;
        auto it = fields.find(key);
        return it == fields.end() ? missing : it->second;
    }
};

// A recursive descent parser with one cursor, pos_, that moves forward over the text. Each step
// returns false on a mismatch and the failure goes straight up to parse(), so after a false result
// the output may be partly filled.
class JsonReader {
public:
    explicit JsonReader(const std::string &text) : s_(text) {}

    // Parses the whole text as one value; false on any syntax error or trailing garbage.
    bool parse(Json &out)
    {
        if (!value(out))
            return false;
        // Whitespace after the value, such as a final newline, is not trailing garbage.
        space();
        return pos_ == s_.size();
    }

private:
    void space()
    {
        while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) != nullptr)
            ++pos_;
    }
    // Skips whitespace, then consumes c only if it comes next. On false the cursor rests on the
    // next significant character, so the caller can try another one.
    bool eat(char c)
    {
        space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool literal(const char *word)
    {
        const std::size_t n = std::strlen(word);
        // compare() cuts the range at the end of the text, so a truncated "tru" is a mismatch and
        // not an overrun. The cursor stays put on a mismatch, which lets value() try one word
        // after another.
        if (s_.compare(pos_, n, word) != 0)
            return false;
        pos_ += n;
        return true;
    }
    // Reads a quoted string and appends its decoded bytes to out, so the caller must pass an empty
    // string. Text that ends before the closing quote gives false.
    bool text(std::string &out)
    {
        if (!eat('"'))
            return false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"')
                return true;
            // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would otherwise be
            // negative and be rejected as a control character.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;  // control characters must be escaped
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                return false;
            const char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (pos_ + 4 > s_.size())
                    return false;
                const unsigned long code = std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16);
                pos_ += 4;
                if (code >= 0x80)
                    return false;  // the report escapes only ASCII control characters
                out += static_cast<char>(code);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Picks the kind from the first significant character and recurses for members and items. It
    // expects a fresh out, because the null branch sets nothing and the containers only add.
    bool value(Json &out)
    {
        space();
        if (pos_ >= s_.size())
            return false;
        const char c = s_[pos_];
        if (c == '{') {
            out.kind = Json::object;
            ++pos_;
            if (eat('}'))
                return true;
            do {
                std::string key;
                Json v;
                // A duplicate key is an error here, since a map would otherwise hide that the
                // report wrote a field twice. A trailing comma fails too: after it text() finds
                // the closing brace in place of a quote.
                if (!text(key) || !eat(':') || !value(v) || out.fields.count(key) != 0)
                    return false;
                out.fields.emplace(key, v);
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            out.kind = Json::array;
            ++pos_;
            if (eat(']'))
                return true;
            do {
                Json v;
                if (!value(v))
                    return false;
                out.items.push_back(v);
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            out.kind = Json::string;
            return text(out.str);
        }
        if (literal("null"))
            return true;
        // Only the kind is kept; which of the two words was read is not stored.
        if (literal("true") || literal("false")) {
            out.kind = Json::boolean;
            return true;
        }
        char *end = nullptr;
        out.num = std::strtod(s_.c_str() + pos_, &end);
        // strtod that consumes nothing leaves end at the start. This is also where a character
        // that begins no known value is turned into a syntax error.
        if (end == s_.c_str() + pos_)
            return false;
        out.kind = Json::number;
        pos_ = static_cast<std::size_t>(end - s_.c_str());
        return true;
    }

    // A reference, not a copy: the text must outlive the reader, so the tests keep the report in a
    // named string before parsing it.
    const std::string &s_;
    std::size_t pos_ = 0;
};

// --- capturing a report ------------------------------------------------------------------------

std::string report(ymalloc_report_format format)
{
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(ymalloc_report_write(f, format), 0);
    // The stream must be closed before buf and len are read, because open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller and is released
    // with free().
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

std::string report_through_fd(ymalloc_report_format format)
{
    FILE *tmp = std::tmpfile();
    EXPECT_EQ(ymalloc_report_write_fd(fileno(tmp), format), 0);
    std::string s;
    // The report was written through the descriptor, which shares its offset with the stream, so
    // reading has to start again from the beginning.
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;)
        s += static_cast<char>(c);
    std::fclose(tmp);
    return s;
}

// The index size is asked from the library and not fixed in the test. The text test calls this
// before it makes the report, so it also relies on reporting leaving the index unchanged.
std::string index_line()
{
    std::uint64_t nodes = 0, bytes = 0;
    ymalloc_get_allocator_stats(&nodes, &bytes);
    return "index: " + std::to_string(nodes) + " nodes, " + std::to_string(bytes) + " bytes\n";
}

// ipc names its ids; own id 5 has no name.
const char *ipc_name(std::uint32_t id) { return YMALLOC_ID_OWN(id) == 5 ? nullptr : "ipc \"main\"\tq"; }

constexpr std::uint32_t kProcess1 = 0x00100001, kProcess2 = 0x00100002, kIpcNamed = 0x00300004,
                        kIpcNull = 0x00300005, kOutOfTable = 0x7ff00001, kAnon = 0x8000002a;

// A few modules with known counters, blocks kept live.
class Scenario : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ymalloc_init(kIpcNamed, ipc_name), 0);
        keep(ymalloc_named(kProcess1, 100));
        keep(ymalloc_named(kProcess1, 28));
        // Taken and released at once: it counts as an allocation and a release, but its 1000 bytes
        // must not show in the live columns.
        yfree_named(ymalloc_named(kProcess1, 1000));
        keep(ycalloc_named(kProcess2, 4, 4));
        keep(ymalloc_named(kIpcNamed, 1));
        keep(ymalloc_named(kIpcNull, 8));
        keep(ymalloc_named(kOutOfTable, 20));
        keep(ymalloc_named(kAnon, 2));
        yfree_named(ymalloc_named(kAnon, 2));
        // Armed last, so that it cannot hit one of the kept blocks. The failed call adds 1 to the
        // failures of kProcess2 and leaves its allocations at 1.
        russet_inject_failure(kTagBlock, 0, 1);  // the next block allocation fails
        EXPECT_EQ(ymalloc_named(kProcess2, 64), nullptr);
    }
    void TearDown() override
    {
        for (void *p : live_)
            yfree_named(p);
    }
    // The assertion leaves only this helper, not SetUp, so a null is reported and never stored for
    // TearDown to release.
    void keep(void *p)
    {
        ASSERT_NE(p, nullptr);
        live_.push_back(p);
    }

    std::vector<void *> live_;
};

// The counts are exact and allocations do not go down on release, so this needs a process with no
// earlier named allocations: a second SetUp in the same process would give 6 for 0x00100001
// instead of 3.
TEST_F(Scenario, TextTableIsAlignedWithTotalsAndIndex)
{
    // Each live block costs 12 bytes of head here. For 0x00100001, 100 + 28 = 128 bytes are
    // requested and 128 + 2 * 12 = 152 are live; in the total, 175 + 7 * 12 = 259. The tab in the
    // ipc name becomes a question mark, so that the row stays aligned.
    const std::string expected =
        "ymalloc memory report: 6 modules\n"
        "id          component  name          allocations  releases  failures  live_blocks  live_bytes"
        "  requested_bytes  head_overhead\n"
        "0x00100001  process    process                 3         1         0            2         152"
        "              128             24\n"
        "0x00100002  process    process                 1         0         1            1          28"
        "               16             12\n"
        "0x00300004  ipc        ipc \"main\"?q            1         0         0            1          13"
        "                1             12\n"
        "0x00300005  ipc                                1         0         0            1          20"
        "                8             12\n"
        "0x7ff00001  invalid                            1         0         0            1          32"
        "               20             12\n"
        "0x8000002a  anonymous  annonymous              2         1         0            1          14"
        "                2             12\n"
        "total                                          9         2         1            7         259"
        "              175             84\n" +
        index_line();
    EXPECT_EQ(report(YMALLOC_REPORT_TEXT), expected);
    EXPECT_EQ(report_through_fd(YMALLOC_REPORT_TEXT), expected);
}

TEST_F(Scenario, JsonHoldsEveryModuleWithTheLibrarysCounters)
{
    const std::string text = report(YMALLOC_REPORT_JSON);
    EXPECT_EQ(report_through_fd(YMALLOC_REPORT_JSON), text);
    Json doc;
    ASSERT_TRUE(JsonReader(text).parse(doc)) << text;
    ASSERT_EQ(doc.kind, Json::object);
    const Json &modules = doc["modules"];
    ASSERT_EQ(modules.kind, Json::array);

    struct Expect {
        std::uint32_t id;
        const char *hex, *component, *name;
    };
    // In ascending id order, because the modules are compared by position. Unlike in the table,
    // the tab in the ipc name must survive, and a null name must come out as an empty string.
    const Expect expected[] = {
        {kProcess1, "0x00100001", "process", "process"},
        {kProcess2, "0x00100002", "process", "process"},
        {kIpcNamed, "0x00300004", "ipc", "ipc \"main\"\tq"},
        {kIpcNull, "0x00300005", "ipc", ""},
        {kOutOfTable, "0x7ff00001", "invalid", ""},
        {kAnon, "0x8000002a", "anonymous", "annonymous"},
    };
    // Must stop the test on a mismatch, since the loop below indexes items without a bounds check.
    ASSERT_EQ(modules.items.size(), std::size(expected));
    Counters sum;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Json &m = modules.items[i];
        const Expect &e = expected[i];
        SCOPED_TRACE(e.hex);
        // A double holds any 32-bit id exactly. kAnon has its top bit set and must read as
        // 2147483690, not as a negative number.
        EXPECT_EQ(m["id"].num, static_cast<double>(e.id));
        EXPECT_EQ(m["id_hex"].str, e.hex);
        EXPECT_EQ(m["component"].str, e.component);
        // Checked apart from the text, because an absent name would also compare equal to the
        // empty names expected for two of the modules.
        EXPECT_EQ(m["name"].kind, Json::string);
        EXPECT_EQ(m["name"].str, e.name);
        const Counters c = counters_of(e.id);
        EXPECT_EQ(m["allocations"].num, static_cast<double>(c.alloc_cnt));
        EXPECT_EQ(m["releases"].num, static_cast<double>(c.free_cnt));
        EXPECT_EQ(m["failures"].num, static_cast<double>(c.fail_cnt));
        // Live blocks have no counter of their own here; they are allocations less releases, for
        // kAnon 2 - 1 = 1.
        EXPECT_EQ(m["live_blocks"].num, static_cast<double>(c.alloc_cnt - c.free_cnt));
        EXPECT_EQ(m["live_bytes"].num, static_cast<double>(c.cur_size));
        EXPECT_EQ(m["requested_bytes"].num, static_cast<double>(c.cur_req_size));
        EXPECT_EQ(m["head_overhead"].num, static_cast<double>(c.cur_size - c.cur_req_size));
        sum.alloc_cnt += c.alloc_cnt;
        sum.free_cnt += c.free_cnt;
        sum.fail_cnt += c.fail_cnt;
        sum.cur_size += c.cur_size;
        sum.cur_req_size += c.cur_req_size;
    }
    const Json &totals = doc["totals"];
    EXPECT_EQ(totals["modules"].num, 6);
    EXPECT_EQ(totals["allocations"].num, static_cast<double>(sum.alloc_cnt));
    EXPECT_EQ(totals["releases"].num, static_cast<double>(sum.free_cnt));
    EXPECT_EQ(totals["failures"].num, static_cast<double>(sum.fail_cnt));
    EXPECT_EQ(totals["live_bytes"].num, static_cast<double>(sum.cur_size));
    EXPECT_EQ(totals["requested_bytes"].num, static_cast<double>(sum.cur_req_size));

    std::uint64_t nodes = 0, bytes = 0;
    ymalloc_get_allocator_stats(&nodes, &bytes);
    EXPECT_EQ(doc["index"]["nodes"].num, static_cast<double>(nodes));
    EXPECT_EQ(doc["index"]["bytes"].num, static_cast<double>(bytes));
}

// The exposition: one HELP and TYPE pair per metric, then one sample per module labelled with this
// process's pid, the component and the id; the hostile name of kIpcNamed never reaches a label.
TEST_F(Scenario, PrometheusHasEveryMetricPerModuleLabelledWithOwnPid)
{
    const std::string text = report(YMALLOC_REPORT_PROMETHEUS);
    EXPECT_EQ(report_through_fd(YMALLOC_REPORT_PROMETHEUS), text);
    const std::string pid = "pid=\"" + std::to_string(getpid()) + "\"";
    const std::string expected_lines[] = {
        "# HELP ymalloc_allocations_total Successful named allocations, ever.",
        "# TYPE ymalloc_allocations_total counter",
        "ymalloc_allocations_total{" + pid + ",component=\"process\",id=\"0x00100001\"} 3",
        "ymalloc_failures_total{" + pid + ",component=\"process\",id=\"0x00100002\"} 1",
        "# TYPE ymalloc_live_blocks gauge",
        "ymalloc_live_bytes{" + pid + ",component=\"invalid\",id=\"0x7ff00001\"} 32",
        "ymalloc_requested_bytes{" + pid + ",component=\"anonymous\",id=\"0x8000002a\"} 2",
    };
    // The newline belongs to the match: without it a sample ending in "} 3" would also be found in
    // one ending in "} 30".
    for (const std::string &line : expected_lines)
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    std::size_t samples = 0, comments = 0;
    // Sorts lines by their first character. The assertion requires the last line to end in a
    // newline too, and a blank line would count as a sample and upset the total.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        (text[at] == '#' ? comments : samples) += 1;
        at = end + 1;
    }
    EXPECT_EQ(comments, 12u);  // six metrics
    EXPECT_EQ(samples, 36u);   // six modules each
}

// Needs a process in which no named block was ever taken. With no names to fit, the name column
// shrinks to its heading: 12 + 11 + 6 + 11 puts the end of the allocations column at 40, which is
// "total", 34 spaces and the 0.
TEST(EmptyProcess, ReportsNoModulesInBothFormats)
{
    EXPECT_EQ(report(YMALLOC_REPORT_TEXT),
              "ymalloc memory report: 0 modules\n"
              "id          component  name  allocations  releases  failures  live_blocks  live_bytes"
              "  requested_bytes  head_overhead\n"
              "total" + std::string(34, ' ') + "0         0         0            0           0"
              "                0              0\n"
              "index: 0 nodes, 0 bytes\n");
    Json doc;
    const std::string json = report(YMALLOC_REPORT_JSON);
    ASSERT_TRUE(JsonReader(json).parse(doc)) << json;
    EXPECT_EQ(doc["modules"].kind, Json::array);
    EXPECT_TRUE(doc["modules"].items.empty());
    EXPECT_EQ(doc["totals"]["modules"].num, 0);
    EXPECT_EQ(doc["index"]["nodes"].num, 0);
}

// Errors come back as positive numbers: 22 for a null stream or an unknown format, 5 when the
// write itself fails. Descriptor -1 counts as a failed write, not as a bad argument.
TEST(ReportErrors, BadArgumentsAndFailedWrites)
{
    EXPECT_EQ(ymalloc_report_write(nullptr, YMALLOC_REPORT_TEXT), 22);
    EXPECT_EQ(ymalloc_report_write(stdout, static_cast<ymalloc_report_format>(7)), 22);
    EXPECT_EQ(ymalloc_report_write_fd(1, static_cast<ymalloc_report_format>(-1)), 22);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Must come before the write: with the default action, writing to a pipe without a reader
    // would kill the test process instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(ymalloc_report_write_fd(fds[1], YMALLOC_REPORT_TEXT), 5);  // nobody reads
    close(fds[1]);
    EXPECT_EQ(ymalloc_report_write_fd(-1, YMALLOC_REPORT_JSON), 5);
}

// Names with every kind of awkward byte stay one line in the table and valid JSON.
const char *awkward_name(std::uint32_t) { return "a\nb\x01" "c\\d\x7f"; }

TEST(ReportNames, ControlCharactersAreShownSafely)
{
    // The name function is registered with own id 0 but has to serve 0x00400001 as well, so it
    // applies to the whole component.
    ymalloc_init(0x00400000, awkward_name);
    void *p = ymalloc_named(0x00400001, 4);
    const std::string text = report(YMALLOC_REPORT_TEXT);
    // The newline, 0x01 and 0x7f each become one question mark while the backslash stays. The
    // spaces around the name are the column gaps.
    EXPECT_NE(text.find("  a?b?c\\d?  "), std::string::npos) << text;
    Json doc;
    const std::string json = report(YMALLOC_REPORT_JSON);
    ASSERT_TRUE(JsonReader(json).parse(doc)) << json;
    // JSON must give back the original bytes. The literal is split after \x01 because a hex escape
    // takes in as many hex digits as follow, and the c would become part of it.
    EXPECT_EQ(doc["modules"].items.at(0)["name"].str, "a\nb\x01" "c\\d\x7f");
    yfree_named(p);
}

}  // namespace

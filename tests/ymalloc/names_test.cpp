// Component names: the component table, name callbacks, ids to names and names back to ids, and
// names read while other threads create modules.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avl_tree.h"
#include "avltree_testing.h"
#include "ktrace_testing.h"
#include "mutex_fault.h"
#include "trace_expect.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

// The unit that stands in every assertion report of the library.
constexpr char kPath[] = "infra/ymalloc/src/ymalloc.cpp";

// Cast to int so that the walk's int results compare with it directly; a walk that ends normally
// returns this value, any other non-zero value is an error.
constexpr int kEnd = static_cast<int>(YMALLOC_AVL_NOT_FOUND);

// Leaves a record for id with no live block: the byte is released at once, yet the id stays in
// use, which the searches by name rely on. A failed assertion returns from this helper only, not
// from the test that called it.
void make_module(std::uint32_t id)
{
    void *p = ymalloc_named(id, 1);
    ASSERT_NE(p, nullptr) << std::hex << id;
    yfree_named(p);
}

// The quotes keep a null pointer apart from a real string: null gives (null), while the text
// (null) would come back in quotes.
std::string str(const char *s) { return s == nullptr ? "(null)" : std::string("\"") + s + "\""; }
std::string str(const std::string &s) { return str(s.c_str()); }

// The name of id, quoted, or (null): comparable whatever the library returns.
std::string name_of(std::uint32_t id) { return str(ymalloc_get_name(id)); }

// The component list as the header gives it, one entry per row.
struct Component {
    int enumerator;
    // The enumerator without its YMALLOC_COMP_ prefix; the row check puts the prefix back to get
    // the expected enum_name.
    const char *tag;
    const char *name;
};

// The tag is used twice, pasted into the enumerator and turned into text: PROCESS with "process"
// becomes {YMALLOC_COMP_PROCESS, "PROCESS", "process"}. The trailing comma separates the rows.
#define NAMES_TEST_ROW_(tag, name) {YMALLOC_COMP_##tag, #tag, name},
const Component kComponents[] = {YMALLOC_COMPONENTS(NAMES_TEST_ROW_)};
#undef NAMES_TEST_ROW_

// Counted from the expanded list and not taken from YMALLOC_COMP_ROWS, so that comparing the two
// means something.
constexpr std::size_t kComponentCount = sizeof kComponents / sizeof kComponents[0];

// Callbacks that name an id after a fixed word and the id itself, and remember the last id asked.
std::atomic<std::uint32_t> last_asked{0};

// A name callback is a plain function pointer and cannot carry state, so the letter is a template
// argument: each letter gives a function with its own address and its own buffer, and a test can
// tell which registration answered.
template <char W>
const char *tagged_name(std::uint32_t id)
{
    last_asked = id;
    // One buffer per thread and letter, so threads asking at the same time do not overwrite each
    // other. The text lasts until the same thread calls the same instance again; copy it, as
    // name_of does, before asking for another id.
    static thread_local char buf[32];
    std::snprintf(buf, sizeof buf, "%c#%08x", W, static_cast<unsigned>(id));
    return buf;
}

// The text tagged_name is expected to give, without touching last_asked: tagged('s', 0x00700042)
// is "s#00700042". The two formats must stay alike.
std::string tagged(char w, std::uint32_t id)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c#%08x", w, static_cast<unsigned>(id));
    return buf;
}

// A callback that is registered but has no name to offer, which differs from having no callback at
// all.
const char *no_name(std::uint32_t) { return nullptr; }

// --- the component table -----------------------------------------------------------------------

TEST(ComponentTable, RowsFollowTheComponentList)
{
    // Fatal, because the loop below uses one index for both arrays.
    ASSERT_EQ(kComponentCount, YMALLOC_COMP_ROWS);
    EXPECT_EQ(YMALLOC_COMP_ROWS, 124u);
    // Three pointers and no padding: name, enum_name and callback.
    EXPECT_EQ(sizeof(ymalloc_comp_id_entry), 3 * sizeof(void *));
    for (std::size_t i = 0; i < kComponentCount; ++i) {
        const Component &c = kComponents[i];
        const ymalloc_comp_id_entry &row = ymalloc_comp_id_table[i];
        SCOPED_TRACE("row " + std::to_string(i) + " " + c.tag);
        // Enumerators equal row positions, which is what lets the component field of an id serve
        // as an index into the table.
        EXPECT_EQ(c.enumerator, static_cast<int>(i));
        // Both pointers are checked fatally first, since the string comparisons and strlen below
        // would read through them.
        ASSERT_NE(row.name, nullptr);
        ASSERT_NE(row.enum_name, nullptr);
        EXPECT_STREQ(row.name, c.name);
        EXPECT_EQ(std::string(row.enum_name), std::string("YMALLOC_COMP_") + c.tag);
        // Holds only while nothing has been registered in this process: the table is global, and a
        // null callback is refused, so no test can take a registration back.
        EXPECT_EQ(row.callback, nullptr);
        // Enumerators are upper snake case; names are short and non-empty.
        for (const char *p = c.tag; *p != '\0'; ++p)
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(*p)) || std::isdigit(static_cast<unsigned char>(*p)) ||
                        *p == '_')
                << c.tag;
        EXPECT_GT(std::strlen(row.name), 0u);
    }
}

TEST(ComponentTable, FixedRows)
{
    const struct {
        std::size_t index;
        int enumerator;
        const char *enum_name;
        const char *name;
    } fixed[] = {
        {0, YMALLOC_COMP_FIRST, "YMALLOC_COMP_FIRST", "unknown"},
        {1, YMALLOC_COMP_PROCESS, "YMALLOC_COMP_PROCESS", "process"},
        {2, YMALLOC_COMP_ANON, "YMALLOC_COMP_ANON", "anonymous"},
        {123, YMALLOC_COMP_LAST, "YMALLOC_COMP_LAST", "invalid"},
    };
    for (const auto &f : fixed) {
        EXPECT_EQ(f.enumerator, static_cast<int>(f.index));
        EXPECT_STREQ(ymalloc_comp_id_table[f.index].name, f.name) << f.index;
        EXPECT_STREQ(ymalloc_comp_id_table[f.index].enum_name, f.enum_name) << f.index;
    }
    // One below YMALLOC_COMP_LAST: row 123 exists and has a name, but ids with that index are not
    // valid.
    EXPECT_EQ(YMALLOC_COMP_MAX_VALID, 122u);
}

TEST(ComponentTable, NamesAndEnumeratorsAreDistinct)
{
    std::set<std::string> names, enum_names;
    for (std::size_t i = 0; i < YMALLOC_COMP_ROWS; ++i) {
        // insert reports false in second when the string is already there, so the row named in the
        // message is the later one of a duplicate pair.
        EXPECT_TRUE(names.insert(ymalloc_comp_id_table[i].name).second) << "row " << i << " " << ymalloc_comp_id_table[i].name;
        EXPECT_TRUE(enum_names.insert(ymalloc_comp_id_table[i].enum_name).second) << "row " << i;
    }
}

// --- registering callbacks ---------------------------------------------------------------------

// Where a registration may have landed: every row's callback and how anonymous ids are named.
struct Registrations {
    ymalloc_name_cb rows[YMALLOC_COMP_ROWS];
    std::string anonymous;
    bool operator==(const Registrations &o) const
    {
        // The rows are bare pointers without padding between them, so comparing their bytes
        // compares the callbacks.
        return anonymous == o.anonymous && std::memcmp(rows, o.rows, sizeof rows) == 0;
    }
};

Registrations registrations()
{
    Registrations r;
    for (std::size_t i = 0; i < YMALLOC_COMP_ROWS; ++i)
        r.rows[i] = ymalloc_comp_id_table[i].callback;
    // The anonymous callback has no row in the table, so it is observed through the name it gives
    // to one fixed anonymous id.
    r.anonymous = str(ymalloc_get_name(0x80000001u));
    return r;
}

struct InitCase {
    const char *name;
    std::uint32_t id;
    bool null_callback;
    int result;
    int row;  // the row that gets the callback; -1 none, -2 the anonymous callback
    friend void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }
};

class Init : public testing::TestWithParam<InitCase> {};

TEST_P(Init, ResultAndWhereTheCallbackLands)
{
    const InitCase &c = GetParam();
    // Takes the state before the call and applies the single expected change to it. Comparing
    // everything afterwards also catches a callback that landed in a second place, or a refused
    // call that changed something; with row -1 the state must stay as it was.
    Registrations want = registrations();
    if (c.row >= 0)
        want.rows[c.row] = tagged_name<'r'>;
    // Uses the id that registrations() probes, not c.id: registering through 0xffffffff must
    // change the name of 0x80000001 as well.
    if (c.row == -2)
        want.anonymous = str(tagged('r', 0x80000001u).c_str());

    EXPECT_EQ(ymalloc_init(c.id, c.null_callback ? nullptr : tagged_name<'r'>), c.result);
    EXPECT_TRUE(registrations() == want);
    if (c.row >= 0)
        EXPECT_EQ(name_of(c.id), str(tagged('r', c.id)));
}

// The index is bits 20 to 30 of the id: 0x07afffff gives 0x7a, or 122, the last valid one, and
// 0x07b00000 gives 123, which is refused. With the top bit set the index field does not matter, so
// 0xffffffff is accepted although its field is 2047.
INSTANTIATE_TEST_SUITE_P(
    Names, Init,
    testing::Values(InitCase{"null_callback", 0x00100001, true, 22, -1},
                    InitCase{"null_callback_anonymous", 0x80000001u, true, 22, -1},
                    InitCase{"null_callback_index_123", 0x07b00000, true, 22, -1},
                    InitCase{"index_123", 0x07b00000, false, 22, -1},
                    InitCase{"index_124", 0x07c00001, false, 22, -1},
                    InitCase{"index_2047", 0x7fffffffu, false, 22, -1},
                    InitCase{"index_0", 0x00000000, false, 0, 0},
                    InitCase{"index_1", 0x00100abc, false, 0, 1},
                    InitCase{"index_122", 0x07afffff, false, 0, 122},
                    InitCase{"anonymous", 0x80000000u, false, 0, -2},
                    InitCase{"anonymous_index_1", 0x80100001u, false, 0, -2},
                    InitCase{"anonymous_index_2047", 0xffffffffu, false, 0, -2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Names, LaterRegistrationReplacesEarlier)
{
    ASSERT_EQ(ymalloc_init(0x00500001, tagged_name<'a'>), 0);
    ASSERT_EQ(ymalloc_init(0x00500002, tagged_name<'b'>), 0);  // another id of the same component
    // The callback belongs to the row, not to the id it was registered with: both ids have index
    // 5, so the second call replaces the first.
    EXPECT_EQ(ymalloc_comp_id_table[5].callback, &tagged_name<'b'>);
    EXPECT_EQ(name_of(0x00512345), str(tagged('b', 0x00512345)));

    ASSERT_EQ(ymalloc_init(0x80000000u, tagged_name<'a'>), 0);
    ASSERT_EQ(ymalloc_init(0xfff00000u, tagged_name<'c'>), 0);  // any anonymous id
    EXPECT_EQ(name_of(0x80000007u), str(tagged('c', 0x80000007u)));
    // A refused registration leaves the last one in place.
    EXPECT_EQ(ymalloc_init(0x00500003, nullptr), 22);
    EXPECT_EQ(ymalloc_init(0x80000000u, nullptr), 22);
    EXPECT_EQ(name_of(0x00500003), str(tagged('b', 0x00500003)));
    EXPECT_EQ(name_of(0x80000003u), str(tagged('c', 0x80000003u)));
}

TEST(Names, NamingTakesNoLockEvenInThreadedMode)
{
    // Outside threaded mode the library takes no locks, and the count below would be zero whatever
    // naming did.
    ythread_state = 1;
    // Done before the first reading of the counter, because creating a record does take the lock.
    make_module(0x00100001);
    const unsigned long before = mutex_lock_calls();
    const int r1 = ymalloc_init(0x00300000, tagged_name<'a'>);
    const int r2 = ymalloc_init(0x80000000u, tagged_name<'b'>);
    const char *n1 = ymalloc_get_name(0x00100001);
    const char *n2 = ymalloc_get_name(0x00300001);
    const char *n3 = ymalloc_get_name(0x80000001u);
    const char *n4 = ymalloc_get_name(0x07b00000);
    // The counter is read before any result is checked, so the interval covers just the two
    // registrations and four name lookups.
    const unsigned long locks = mutex_lock_calls() - before;
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_STREQ(n1, "process");
    EXPECT_NE(n2, nullptr);
    EXPECT_NE(n3, nullptr);
    EXPECT_EQ(n4, nullptr);
}

// --- ids to names ------------------------------------------------------------------------------

TEST(GetName, WithoutCallbacksEveryValidComponentGivesItsRowName)
{
    for (std::uint32_t comp = 0; comp <= YMALLOC_COMP_MAX_VALID; ++comp)
        for (std::uint32_t own : {0u, 1u, 0x12345u, 0xfffffu}) {
            // No module is created here: the name follows from the id alone, whether or not the id
            // is in use.
            const std::uint32_t id = YMALLOC_MAKE_ID(comp, own);
            EXPECT_STREQ(ymalloc_get_name(id), ymalloc_comp_id_table[comp].name) << std::hex << id;
        }
}

TEST(GetName, IndexesAbove122HaveNoName)
{
    // Not even with a callback on every valid row.
    for (std::uint32_t comp = 0; comp <= YMALLOC_COMP_MAX_VALID; ++comp)
        ASSERT_EQ(ymalloc_init(YMALLOC_MAKE_ID(comp, 0), tagged_name<'x'>), 0);
    // 0x7ff is the largest index that fits in the 11-bit field, so none of these ids touches the
    // anonymous bit.
    for (std::uint32_t comp : {123u, 124u, 0x400u, 0x7ffu})
        for (std::uint32_t own : {0u, 1u, 0xfffffu}) {
            const std::uint32_t id = YMALLOC_MAKE_ID(comp, own);
            EXPECT_EQ(ymalloc_get_name(id), nullptr) << std::hex << id;
        }
    // Shows that the callbacks were in force, so the nulls above come from the index and not from
    // a failed registration.
    EXPECT_EQ(name_of(YMALLOC_MAKE_ID(122, 9)), str(tagged('x', YMALLOC_MAKE_ID(122, 9))));
}

TEST(GetName, CallbackNamesItsComponentsIdsOnly)
{
    ASSERT_EQ(ymalloc_init(YMALLOC_MAKE_ID(7, 0), tagged_name<'s'>), 0);
    // Cleared so that the check below cannot pass on a value left by an earlier call.
    last_asked = 0;
    EXPECT_EQ(name_of(0x00700042), str(tagged('s', 0x00700042)));
    EXPECT_EQ(last_asked.load(), 0x00700042u);  // the whole id, the component's own bits included
    EXPECT_EQ(name_of(0x00600042), str("timer"));
    EXPECT_EQ(name_of(0x00800042), str("netd"));
    // The component field is 7 here too, but the anonymous bit decides first, so the callback of
    // component 7 is not asked.
    EXPECT_EQ(name_of(0x80700042u), str("annonymous"));
}

TEST(GetName, CallbackReturningNullMeansNoName)
{
    ASSERT_EQ(ymalloc_init(YMALLOC_MAKE_ID(4, 0), no_name), 0);
    // The null is final: the row's own name does not step in when a callback declines.
    EXPECT_EQ(ymalloc_get_name(0x00400001), nullptr);
    EXPECT_EQ(name_of(0x00500001), str("log"));
}

TEST(GetName, AnonymousIdsBeforeAndAfterRegistration)
{
    // With two n, unlike the anonymous component's row.
    for (std::uint32_t id : {0x80000000u, 0x80000001u, 0x80100001u, 0x87b00000u, 0xffffffffu})
        EXPECT_EQ(name_of(id), str("annonymous")) << std::hex << id;
    // This id is 0x00200001: an ordinary component id with the top bit clear, named by its row.
    EXPECT_STREQ(ymalloc_get_name(YMALLOC_MAKE_ID(YMALLOC_COMP_ANON, 1)), "anonymous");

    ASSERT_EQ(ymalloc_init(YMALLOC_MAKE_ID(1, 0), tagged_name<'p'>), 0);  // not used for anonymous ids
    ASSERT_EQ(ymalloc_init(0x80000005u, tagged_name<'n'>), 0);
    for (std::uint32_t id : {0x80000000u, 0x80100001u, 0x87b00000u, 0xffffffffu}) {
        last_asked = 0;
        EXPECT_EQ(name_of(id), str(tagged('n', id))) << std::hex << id;
        EXPECT_EQ(last_asked.load(), id);
    }
    // Replaces the earlier callback; a null from it does not fall back to the built-in name.
    ASSERT_EQ(ymalloc_init(0x80000000u, no_name), 0);
    EXPECT_EQ(ymalloc_get_name(0x80000001u), nullptr);
}

// --- names to ids ------------------------------------------------------------------------------

TEST(NameToId, BeforeFirstAllocationFindsNothing)
{
    // The search goes through ids in use, not through the component table, so even the name of an
    // existing row gives 0.
    for (const char *name : {"process", "unknown", "annonymous", ""})
        EXPECT_EQ(ymalloc_name_to_id(name), 0u) << name;
    // The searches did not create the tree as a side effect.
    EXPECT_EQ(tree, nullptr);
}

TEST(NameToId, SmallestIdInUseWithTheName)
{
    // Created out of order, so that smallest and first created differ: 0x00100009 comes first, yet
    // "process" must give 0x00100002. Id 0 is left out because 0 also means that nothing was
    // found.
    for (std::uint32_t id : {0x00100009u, 0x00100002u, 0x00300007u, 0x00100005u, 0x00300004u, 0x00000001u})
        make_module(id);
    const struct {
        const char *name;
        std::uint32_t id;
    } cases[] = {
        {"process", 0x00100002},
        {"ipc", 0x00300004},
        {"unknown", 0x00000001},
        {"timer", 0},      // a component without ids in use
        {"proces", 0},     // names match whole, byte for byte
        {"processx", 0},
        {"PROCESS", 0},
        {"", 0},
        {"nothing at all", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ymalloc_name_to_id(c.name), c.id) << c.name;
}

TEST(NameToId, CallbackNamesAreSearchedAndNullNamesPassedOver)
{
    struct Names {
        // A static member of a local struct converts to a plain function pointer, as the callback
        // type needs.
        static const char *of(std::uint32_t id)
        {
            switch (YMALLOC_ID_OWN(id)) {
            case 1: return nullptr;
            case 2: return "alpha";
            case 3: return "alpha";
            case 4: return "process";
            default: return "log-other";
            }
        }
    };
    for (std::uint32_t own : {1u, 2u, 3u, 4u, 5u})
        make_module(YMALLOC_MAKE_ID(5, own));
    make_module(YMALLOC_MAKE_ID(6, 1));
    make_module(YMALLOC_MAKE_ID(1, 9));
    // Registered after the modules were created, so the search must ask for names as it goes and
    // not use names fixed at creation.
    ASSERT_EQ(ymalloc_init(YMALLOC_MAKE_ID(5, 0), Names::of), 0);
    ASSERT_EQ(ymalloc_init(YMALLOC_MAKE_ID(6, 0), no_name), 0);

    // Own part 1 has a null name and is passed over; 2 and 3 are both "alpha", and the smaller id
    // wins.
    EXPECT_EQ(ymalloc_name_to_id("alpha"), YMALLOC_MAKE_ID(5, 2));
    EXPECT_EQ(ymalloc_name_to_id("log"), 0u);  // the row's name gave way to the callback's
    EXPECT_EQ(ymalloc_name_to_id("timer"), 0u);
    EXPECT_EQ(ymalloc_name_to_id("process"), YMALLOC_MAKE_ID(1, 9));  // smaller than 0x00500004
    EXPECT_EQ(ymalloc_name_to_id("log-other"), YMALLOC_MAKE_ID(5, 5));
}

TEST(NameToId, AnonymousIdsCountOnlyWithAValidIndexField)
{
    make_module(0x07b00001);   // index 123: no name
    make_module(0xfff00001u);  // anonymous, index field 2047
    // The id does have a name when asked directly; only the search leaves it out, because its
    // index field is above 122.
    EXPECT_EQ(name_of(0xfff00001u), str("annonymous"));
    EXPECT_EQ(ymalloc_name_to_id("annonymous"), 0u);
    EXPECT_EQ(ymalloc_name_to_id("invalid"), 0u);

    make_module(0x80100000u);  // anonymous, index field 1
    EXPECT_EQ(ymalloc_name_to_id("annonymous"), 0x80100000u);
    // Index field 1 makes the id eligible for the search but does not give it the name of row 1.
    EXPECT_EQ(ymalloc_name_to_id("process"), 0u);

    ASSERT_EQ(ymalloc_init(0x80000000u, tagged_name<'n'>), 0);
    EXPECT_EQ(ymalloc_name_to_id(tagged('n', 0x80100000u).c_str()), 0x80100000u);
    // A callback that names every anonymous id does not change which of them the search considers.
    EXPECT_EQ(ymalloc_name_to_id(tagged('n', 0xfff00001u).c_str()), 0u);
    EXPECT_EQ(ymalloc_name_to_id("annonymous"), 0u);
}

// A step of the walk that fails ends the search with nothing found; the walk's own message tells
// why.
TEST(NameToId, FailedWalkStepFindsNothing)
{
    make_module(0x00100001);
    make_module(0x00300001);
    // Set after the modules exist; the lock faults below need threaded mode to have a lock call to
    // hit.
    ythread_state = 1;
    const struct {
        const char *what;
        void (*arm)();
        const char *name;
        unsigned message;
    } cases[] = {
        {"first cannot lock", [] { mutex_fault_lock(EAGAIN); }, "process", 18},
        {"next cannot lock", [] { mutex_fault_lock(EAGAIN, 1); }, "ipc", 22},
        {"first search fails", [] { avl_tree_inject_result(AVL_OP_SEARCH, AVL_ERR_INVALID); }, "process", 19},
    };
    // The second case looks for "ipc" because "process" is the name of the first id: that search
    // would end before the step that is meant to fail. Messages are compared with the count before
    // each case, since counts add up over the process.
    for (const auto &c : cases) {
        const std::uint64_t counted = kt_trace_count(c.message);
        c.arm();
        const std::uint32_t id = ymalloc_name_to_id(c.name);
        EXPECT_EQ(id, 0u) << c.what;
        EXPECT_EQ(kt_trace_count(c.message), counted + 1) << c.what;
    }
    // The same search succeeds with no fault armed, so the zeros above came from the faults, and
    // each fault was used up by its own case.
    EXPECT_EQ(ymalloc_name_to_id("ipc"), 0x00300001u);
}

TEST(NameToIdDeath, NullNameFailsItsAssertion)
{
    const std::string report = "^" + assertion_regex("name", kPath) + death_output_end();
    // Nothing is allocated yet, so the assertion must come before any early return for an empty
    // tree; the second statement repeats it with a module present.
    EXPECT_DEATH(ymalloc_name_to_id(nullptr), report);
    EXPECT_DEATH(
        {
            make_module(0x00100001);
            ymalloc_name_to_id(nullptr);
        },
        report);
}

// --- names while modules are created -----------------------------------------------------------

// One thread walks and names every id again and again while others create modules and one
// registers a callback: every walk is strictly ascending and ends normally, every id it returns has
// a record and the name its component gives.
TEST(NamesConcurrency, WalkAndNameWhileModulesAreCreated)
{
    constexpr int kCreators = 4;
    constexpr std::uint32_t kPerCreator = 80;
    constexpr std::uint32_t kFirstProcess = 0x00100000;
    ythread_state = 1;
    // The smallest id named "process" for the whole test, since every own part made below is at
    // least 1. The walker can therefore expect the same answer at any moment.
    make_module(kFirstProcess);

    // Creator t makes ids of components spread over the table; every fifth one anonymous.
    auto id_of = [](int t, std::uint32_t k) {
        // For t = 1 and k = 3 the component is (21 + 31) % 123 = 52 and the own part 1004. Own
        // parts of creator t run from t * 1000 + 1 to t * 1000 + 80, so no two creators share an
        // id.
        const std::uint32_t comp = (k * 7 + static_cast<std::uint32_t>(t) * 31) % (YMALLOC_COMP_MAX_VALID + 1);
        const std::uint32_t id = YMALLOC_MAKE_ID(comp, static_cast<std::uint32_t>(t) * 1000 + k + 1);
        return k % 5 == 0 ? id | YMALLOC_ID_ANON_BIT : id;
    };
    // Ordered like the walk, and 1 + 4 * 80 = 321 ids in the end.
    std::set<std::uint32_t> model{kFirstProcess};
    for (int t = 0; t < kCreators; ++t)
        for (std::uint32_t k = 0; k < kPerCreator; ++k)
            model.insert(id_of(t, k));

    std::atomic<bool> walking{false};
    std::atomic<int> creators_left{kCreators};
    std::atomic<unsigned> faults{0};
    std::string first_fault;  // written by the walker only
    unsigned walks = 0;

    std::thread walker([&] {
        auto fault = [&](const std::string &what) {
            // Only the first fault keeps its text. The main thread reads the string after joining
            // the walker, so it needs no lock.
            if (faults.fetch_add(1) == 0)
                first_fault = what;
        };
        bool last = false;
        while (!last) {
            // Read before the walk starts: if no creator is left at this point, the walk must see
            // every id. Read afterwards, it could call a walk final that had begun too early.
            last = creators_left.load() == 0;
            std::uint32_t id = 0, prev = 0;
            std::size_t n = 0;
            int r = ymalloc_get_first(&id);
            while (r == 0) {
                if (n > 0 && id <= prev)
                    fault("walk not ascending at " + std::to_string(id));
                // Null outputs are enough here, as only the existence of the record matters.
                if (ymalloc_get_stats(id, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
                    fault("no record for " + std::to_string(id));
                const char *name = ymalloc_get_name(id);
                const std::uint32_t comp = YMALLOC_ID_COMP(id);
                // The anonymous bit is tested first, as the index field does not name such ids.
                // Component 9 may answer with either name, because its callback is registered at
                // some moment during the walks.
                const bool ok = name != nullptr &&
                                (YMALLOC_ID_IS_ANON(id) ? std::strcmp(name, "annonymous") == 0
                                 : comp == 9            ? std::strcmp(name, "mgmtd") == 0 || tagged('m', id) == name
                                                        : std::strcmp(name, ymalloc_comp_id_table[comp].name) == 0);
                if (!ok)
                    fault("bad name " + str(name) + " for " + std::to_string(id));
                prev = id;
                ++n;
                r = ymalloc_get_next(id, &id);
            }
            if (r != kEnd)
                fault("walk ended with " + std::to_string(r));
            if (ymalloc_name_to_id("process") != kFirstProcess)
                fault("process is not found first");
            // Earlier walks may miss ids still being created, so only the final one has a known
            // length.
            if (last && n != model.size())
                fault("final walk saw " + std::to_string(n) + " ids");
            ++walks;
            // Set after a complete walk, which releases the creators. That walk began with all
            // four creators left, so it was not the last, and at least two walks follow for the
            // check at the end.
            walking = true;
        }
    });

    std::vector<std::thread> creators;
    for (int t = 0; t < kCreators; ++t)
        creators.emplace_back([&, t] {
            while (!walking.load())
                std::this_thread::yield();
            for (std::uint32_t k = 0; k < kPerCreator; ++k) {
                void *p = ymalloc_named(id_of(t, k), 8);
                if (p == nullptr)
                    faults.fetch_add(1);
                yfree_named(p);
                // Halfway through creator 0's work, at k = 40, so that the registration falls
                // among creations and walks.
                if (t == 0 && k == kPerCreator / 2)
                    ymalloc_init(YMALLOC_MAKE_ID(9, 0), tagged_name<'m'>);
            }
            // Comes after the creator's last allocation, so a count of zero means that every
            // record exists.
            creators_left.fetch_sub(1);
        });
    for (auto &th : creators)
        th.join();
    walker.join();

    EXPECT_EQ(faults.load(), 0u) << first_fault;
    EXPECT_GE(walks, 2u);
    std::vector<std::uint32_t> seen;
    std::uint32_t id = 0;
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id))
        seen.push_back(id);
    // The walker checked the number of ids in its last walk; this compares the ids themselves, in
    // order.
    EXPECT_EQ(seen, std::vector<std::uint32_t>(model.begin(), model.end()));
}

}  // namespace

// fork() in threaded mode. Children forked while other threads walk the modules, create new ones and
// write traces start with the parent's records and counters and with every lock free: each one
// allocates for a module of its own, releases, walks, traces and starts a thread, within a deadline.
// What the fork handlers lock, and what they do when the lock or the unlock fails, is checked exactly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "avltree_testing.h"
#include "counters.h"
#include "ktrace.h"
#include "ktrace_testing.h"
#include "mutex_fault.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

// Fewer children under the emulator and the thread sanitizer, and a longer deadline for each.
#ifndef YMALLOC_FORK_CHILDREN
#define YMALLOC_FORK_CHILDREN 40
#endif
#ifndef YMALLOC_FORK_DEADLINE_S
#define YMALLOC_FORK_DEADLINE_S 10
#endif
constexpr int kChildren = YMALLOC_FORK_CHILDREN;
constexpr std::chrono::seconds kDeadline{YMALLOC_FORK_DEADLINE_S};

// Whether a child of the busy process starts a thread of its own. The build turns it off where the
// environment cannot run that, not the library: see tests/ymalloc/CMakeLists.txt.
#ifndef YMALLOC_FORK_CHILD_THREADS
#define YMALLOC_FORK_CHILD_THREADS 1
#endif
constexpr bool kChildMayStartThreads = YMALLOC_FORK_CHILD_THREADS != 0;

const kt_message kBeatRow[] = {{0, "FORK_TEST_BEAT", "4", "beat %u"}};
const kt_catalogue kBeat = {"fork_test", 1, kBeatRow};

// --- children under a deadline ------------------------------------------------------------------

// How a child ended: "" when it exited with 0, else what went wrong. A child still running at the
// deadline is killed and reported as hung.
std::string wait_for(pid_t pid, std::chrono::steady_clock::duration limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return "";
            if (WIFEXITED(status))
                return "exited with " + std::to_string(WEXITSTATUS(status));
            return "killed by signal " + std::to_string(WTERMSIG(status));
        }
        if (r < 0 && errno != EINTR)
            return std::string("waitpid: ") + std::strerror(errno);
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "hung";
        }
        usleep(1000);
    }
}

// Runs check in a forked child, which exits with 0 when check returns "" and otherwise writes what
// it returned to standard error. The result is the child's end as wait_for tells it.
template <class Check>
std::string run_in_child(Check &&check, std::chrono::steady_clock::duration limit)
{
    const pid_t pid = fork();
    if (pid < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        const std::string failure = check();
        if (failure.empty())
            _exit(0);
        const std::string line = "child " + std::to_string(getpid()) + ": " + failure + "\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
        _exit(1);
    }
    return wait_for(pid, limit);
}

// --- the busy parent ----------------------------------------------------------------------------

constexpr int kWalkers = 2;
constexpr int kCreators = 2;
constexpr std::uint32_t kCreatorLimit = 20000;  // modules each creator makes, then it only reads
constexpr std::size_t kCreatorSize = 24;

std::uint32_t creator_id(int creator, std::uint32_t k) { return YMALLOC_MAKE_ID(0x40 + creator, k + 1); }

// Threads that keep the library's lock and the trace ring's lock busy: walkers, creators of new
// modules (one allocation and release each) and a trace writer.
class Busy {
public:
    Busy()
    {
        for (int i = 0; i < kWalkers; ++i)
            threads_.emplace_back([this] { walk(); });
        for (int c = 0; c < kCreators; ++c)
            threads_.emplace_back([this, c] { create(c); });
        threads_.emplace_back([this] { trace(); });
    }
    ~Busy()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    void walk()
    {
        while (!stop_) {
            std::uint32_t id = 0;
            for (int r = ymalloc_get_first(&id); r == 0 && !stop_; r = ymalloc_get_next(id, &id)) {
            }
        }
    }
    void create(int c)
    {
        for (std::uint32_t k = 0; !stop_; ++k) {
            if (k < kCreatorLimit)
                yfree_named(ymalloc_named(creator_id(c, k), kCreatorSize));
            else
                counters_of(creator_id(c, k % kCreatorLimit));
        }
    }
    void trace()
    {
        for (std::uint32_t n = 0; !stop_; ++n)
            __KTf_4(&kBeat, 0, KT_APPID, KT_FLAGS_INFO, n);
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// --- what a child must find ---------------------------------------------------------------------

// The modules whose counters are known exactly: the parent's own, made before the busy threads
// start and never touched by them, then those each generation of children adds. A child inherits
// its parent's model with the memory, so a grandchild checks what its parent left.
struct Model {
    std::vector<std::pair<std::uint32_t, Counters>> exact;
    std::vector<void *> live;  // blocks of exact[0], held by the forking thread
    int generation = 0;

    Counters &of(std::uint32_t id)
    {
        for (auto &e : exact)
            if (e.first == id)
                return e.second;
        exact.emplace_back(id, Counters{});
        return exact.back().second;
    }
    bool knows(std::uint32_t id) const
    {
        for (const auto &e : exact)
            if (e.first == id)
                return true;
        return false;
    }
};

constexpr int kParentModules = 6;
constexpr std::uint32_t kBlock = 16;

std::uint32_t parent_id(int i) { return YMALLOC_MAKE_ID(0x20, i + 1); }

// The forking thread's own modules: it allocates them, so they are in its thread-level table;
// the first keeps four blocks for children to release.
Model make_parent_modules()
{
    Model m;
    for (int i = 0; i < kParentModules; ++i) {
        Counters &c = m.of(parent_id(i));
        const int blocks = i == 0 ? 4 : 1 + i % 3;
        for (int b = 0; b < blocks; ++b) {
            void *p = ymalloc_named(parent_id(i), kBlock);
            c.alloc_cnt += 1;
            if (i == 0) {
                m.live.push_back(p);
                c.cur_size += kBlock + YMALLOC_HEAD_SIZE;
                c.cur_req_size += kBlock;
            } else {
                yfree_named(p);
                c.free_cnt += 1;
            }
        }
    }
    return m;
}

std::string describe(std::uint32_t id, const Counters &got, const Counters &want)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(id));
    std::ostringstream os;
    os << buf << " reads " << got << ", expected " << want;
    return os.str();
}

// The registry as one consistent state: the walk is strictly ascending and ends normally, it finds
// exactly the records in the module table, the index passes its own check, and the index's node
// count is one per record plus the index itself and the compare structure. Every known module reads
// exactly its model; each creator's modules are a prefix of its sequence, each made by at most one
// allocation and release, never a failure.
std::string check_registry(const Model &m, std::vector<std::uint32_t> *walked_out = nullptr)
{
    std::vector<std::uint32_t> walked;
    std::uint32_t id = 0;
    int r = ymalloc_get_first(&id);
    for (; r == 0; r = ymalloc_get_next(id, &id)) {
        if (!walked.empty() && id <= walked.back())
            return "the walk is not ascending";
        walked.push_back(id);
        if (walked.size() > 4 * kCreatorLimit)
            return "the walk does not end";
    }
    if (r != static_cast<int>(YMALLOC_AVL_NOT_FOUND))
        return "the walk ended with " + std::to_string(r);

    std::set<std::uint32_t> in_table;
    for (const mstats *bucket : table)
        for (const mstats *rec = bucket; rec != nullptr && in_table.size() <= walked.size(); rec = rec->next)
            in_table.insert(rec->id);
    if (in_table != std::set<std::uint32_t>(walked.begin(), walked.end()))
        return "the walk and the module table differ";
    if (avl_tree_check(tree) != 0)
        return "the index fails its check";
    std::uint64_t nodes = 0;
    ymalloc_get_allocator_stats(&nodes, nullptr);
    if (nodes != walked.size() + 2)
        return "the index made " + std::to_string(nodes) + " nodes for " + std::to_string(walked.size()) +
               " records";

    std::uint32_t per_creator[kCreators] = {};
    for (std::uint32_t w : walked) {
        if (m.knows(w))
            continue;
        const int c = static_cast<int>(YMALLOC_ID_COMP(w)) - 0x40;
        if (c < 0 || c >= kCreators || YMALLOC_ID_OWN(w) == 0 || YMALLOC_ID_OWN(w) > kCreatorLimit)
            return "an id nobody made: " + std::to_string(w);
        per_creator[c] += 1;
        const Counters got = counters_of(w);
        if (got.fail_cnt != 0 || got.alloc_cnt > 1 || got.free_cnt > got.alloc_cnt ||
            (got.cur_size != 0 && got.cur_size != kCreatorSize + YMALLOC_HEAD_SIZE))
            return describe(w, got, Counters{1, 1, 0, 0, 0});
    }
    for (int c = 0; c < kCreators; ++c) {
        for (std::uint32_t k = 0; k < per_creator[c]; ++k) {
            bool found = false;
            counters_of(creator_id(c, k), &found);
            if (!found)
                return "creator " + std::to_string(c) + "'s modules are not a prefix of its sequence";
        }
    }
    for (const auto &[known, want] : m.exact) {
        bool found = false;
        const Counters got = counters_of(known, &found);
        if (!found || got != want)
            return describe(known, got, want);
    }
    if (walked_out != nullptr)
        *walked_out = std::move(walked);
    return "";
}

// One child's work on top of the check: a module the forking thread has met takes no lock, a block
// of the parent's is released, a module of its own is created under the lock, found by the walk
// and released; a trace is written; a new thread allocates and releases. The model follows.
std::string child_work(Model &m, std::uint32_t index)
{
    if (std::string e = check_registry(m); !e.empty())
        return "inherited state: " + e;

    const std::uint32_t known = parent_id(1);
    unsigned long locks = mutex_lock_calls();
    yfree_named(ymalloc_named(known, kBlock));
    if (mutex_lock_calls() != locks)
        return "a module the forking thread had met took the lock";
    m.of(known).alloc_cnt += 1;
    m.of(known).free_cnt += 1;

    if (m.live.empty())
        return "no parent block left to release";
    yfree_named(m.live.back());
    m.live.pop_back();
    Counters &first = m.of(parent_id(0));
    first.free_cnt += 1;
    first.cur_size -= kBlock + YMALLOC_HEAD_SIZE;
    first.cur_req_size -= kBlock;

    const std::uint32_t own = YMALLOC_MAKE_ID(0x70 + m.generation, 2 * index + 1);
    locks = mutex_lock_calls();
    void *mine = ymalloc_named(own, 40);
    if (mine == nullptr)
        return "no block for the child's own module";
    if (mutex_lock_calls() - locks != 1)
        return "creating the child's own module took " + std::to_string(mutex_lock_calls() - locks) + " locks";
    if (Counters got = counters_of(own); got != Counters{1, 0, 0, 52, 40})
        return describe(own, got, Counters{1, 0, 0, 52, 40});
    yfree_named(mine);
    m.of(own) = Counters{1, 1, 0, 0, 0};

    const std::uint64_t traces = kt_trace_total();
    __KTf_4(&kBeat, 0, KT_APPID, KT_FLAGS_INFO, own);
    kt_record newest{};
    if (kt_trace_total() != traces + 1 || kt_trace_snapshot(&newest, 1) != 1 || newest.catalogue != &kBeat ||
        std::strcmp(newest.text, ("beat " + std::to_string(own)).c_str()) != 0)
        return "the child's trace was not recorded";

    if (kChildMayStartThreads) {
        const std::uint32_t other = YMALLOC_MAKE_ID(0x70 + m.generation, 2 * index + 2);
        std::thread([other] { yfree_named(ymalloc_named(other, 8)); }).join();
        m.of(other) = Counters{1, 1, 0, 0, 0};
    }

    std::vector<std::uint32_t> walked;
    if (std::string e = check_registry(m, &walked); !e.empty())
        return "after the child's work: " + e;
    if (std::find(walked.begin(), walked.end(), own) == walked.end())
        return "the walk misses the child's own module";
    return "";
}

// --- children of a busy process -----------------------------------------------------------------

struct ForkCase {
    const char *name;
    bool from_other_thread;  // fork from a thread other than the main one
    bool child_forks_again;  // each child forks a grandchild, which does the same work
    friend void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }
};

// Forks kChildren children from the calling thread while Busy runs; every failure goes to failures.
void fork_children(const ForkCase &c, std::vector<std::string> &failures)
{
    Model model = make_parent_modules();
    Busy busy;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kChildren); ++i) {
        const auto child = [&model, &c, i]() -> std::string {
            model.generation = 1;
            if (std::string e = child_work(model, i); !e.empty() || !c.child_forks_again)
                return e;
            const std::string grandchild = run_in_child(
                [&model, i] {
                    model.generation = 2;
                    return child_work(model, i);
                },
                kDeadline);
            return grandchild.empty() ? "" : "its child: " + grandchild;
        };
        if (std::string e = run_in_child(child, 2 * kDeadline + std::chrono::seconds(5)); !e.empty())
            failures.push_back("child " + std::to_string(i) + ": " + e);
    }
    for (void *p : model.live)
        yfree_named(p);
}

class ForkWhileBusy : public testing::TestWithParam<ForkCase> {
protected:
    void SetUp() override { ythread_state = 1; }
};

TEST_P(ForkWhileBusy, EveryChildStartsFromTheParentsStateAndWorks)
{
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator (GCC 12) is not held across fork: a child whose parent had
    // another thread inside malloc at the fork can wait for good on one of the allocator's locks,
    // which this test would report as a hang of the library.
    GTEST_SKIP() << "the address sanitizer's allocator does not survive fork with threads";
#endif
    const ForkCase &c = GetParam();
    std::vector<std::string> failures;
    if (c.from_other_thread)
        std::thread([&] { fork_children(c, failures); }).join();
    else
        fork_children(c, failures);
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kChildren << " children failed";
}

INSTANTIATE_TEST_SUITE_P(
    Fork, ForkWhileBusy,
    testing::Values(ForkCase{"from_main_thread", false, false}, ForkCase{"from_other_thread", true, false},
                    ForkCase{"child_forks_again", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the handlers, exactly ----------------------------------------------------------------------

// What one fork costs in calls of the mutex functions, seen from the parent and from the child.
struct HandlerCase {
    const char *name;
    int mode;                 // ythread_state while forking
    bool fail_lock;           // the prepare handler's lock fails
    unsigned long locks;      // lock calls the fork makes
    unsigned long unlocks;    // unlock calls in each of parent and child
    friend void PrintTo(const HandlerCase &c, std::ostream *os) { *os << c.name; }
};

class ForkHandlers : public testing::TestWithParam<HandlerCase> {};

TEST_P(ForkHandlers, LockOnlyInThreadedModeAndUnlockOnlyWhatTheyHold)
{
    const HandlerCase &c = GetParam();
    ythread_state = c.mode;
    void *kept = ymalloc_named(parent_id(0), kBlock);
    ASSERT_NE(kept, nullptr);

    const unsigned long locks = mutex_lock_calls(), unlocks = mutex_unlock_calls();
    if (c.fail_lock)
        mutex_fault_lock(EAGAIN);
    const std::string child = run_in_child(
        [&]() -> std::string {
            if (mutex_lock_calls() - locks != c.locks || mutex_unlock_calls() - unlocks != c.unlocks)
                return "the handlers made " + std::to_string(mutex_lock_calls() - locks) + " locks and " +
                       std::to_string(mutex_unlock_calls() - unlocks) + " unlocks";
            Model m;
            m.of(parent_id(0)) = Counters{1, 0, 0, kBlock + YMALLOC_HEAD_SIZE, kBlock};
            if (std::string e = check_registry(m); !e.empty())
                return e;
            yfree_named(kept);
            void *fresh = ymalloc_named(parent_id(1), kBlock);
            yfree_named(fresh);
            m.of(parent_id(0)) = Counters{1, 1, 0, 0, 0};
            m.of(parent_id(1)) = Counters{1, 1, 0, 0, 0};
            return fresh == nullptr ? "no block in the child" : check_registry(m);
        },
        kDeadline);
    EXPECT_EQ(child, "");
    EXPECT_EQ(mutex_lock_calls() - locks, c.locks);
    EXPECT_EQ(mutex_unlock_calls() - unlocks, c.unlocks);

    // The parent goes on as before, with its lock free.
    EXPECT_EQ(counters_of(parent_id(0)), (Counters{1, 0, 0, kBlock + YMALLOC_HEAD_SIZE, kBlock}));
    std::thread([] { yfree_named(ymalloc_named(parent_id(2), kBlock)); }).join();
    EXPECT_EQ(counters_of(parent_id(2)), (Counters{1, 1, 0, 0, 0}));
    yfree_named(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Fork, ForkHandlers,
    testing::Values(HandlerCase{"single_threaded", 0, false, 0, 0},
                    HandlerCase{"threaded", 1, false, 1, 1},
                    HandlerCase{"threaded_lock_fails", 1, true, 1, 0},
                    HandlerCase{"other_mode_value", 2, false, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// An unlock that fails after the fork: the parent, which would keep the lock for good, stops; the
// child, alone with the lock, still gets it free.
void fork_with_failing_unlock()
{
    ythread_state = 1;
    yfree_named(ymalloc_named(parent_id(0), kBlock));
    mutex_fault_unlock(EPERM);
    if (fork() == 0) {
        Model m;
        m.of(parent_id(0)) = Counters{1, 1, 0, 0, 0};
        const std::string e = check_registry(m);
        const std::string line = e.empty() ? "child walked\n" : "child: " + e + "\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
        _exit(0);
    }
    std::fprintf(stderr, "the parent went on\n");
    std::exit(0);
}

TEST(ForkHandlersDeath, FailedUnlockStopsTheParentAndFreesTheChild)
{
    EXPECT_EXIT(fork_with_failing_unlock(), testing::KilledBySignal(SIGABRT), "child walked");
}

}  // namespace

// A target for ymalloc-stat: two threads leave known blocks in several modules (one failure
// included), then the process prints its own counters and obeys commands on standard input, one
// per line:
//   stats           prints "module <id> <alloc> <free> <fail> <cur> <req>" per module, then "end"
//   damage <kind>   damages its module table: cycle, wild or unaligned; prints "damaged"
//   restore         undoes the damage; prints "restored"
//   name            gives component row ipc a hostile name (quotes, backslash, newline, control
//                   and non-UTF-8 bytes, longer than 63 bytes); prints "named"
//   check           allocates and releases in every module and checks the counters moved by
//                   exactly that; prints "ok" or "broken"
//   quit            releases its blocks and ends
// The table is referred to directly, so on x86-64 this program holds the copy the library uses.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "russet_testing.h"
#include "tags.h"
#include "ymalloc.h"
#include "yruntime.h"

namespace {

std::mutex kept_lock;
std::vector<void *> kept;

void keep(void *p)
{
    const std::lock_guard<std::mutex> hold(kept_lock);
    if (p == nullptr) {
        std::printf("allocation failed\n");
        std::exit(3);
    }
    kept.push_back(p);
}

void first_thread()
{
    for (int i = 0; i < 3; ++i)
        keep(ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 1), 100 + static_cast<std::size_t>(i)));
    yfree_named(ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 1), 7));
    keep(ycalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_CONFIG, 2), 4, 8));
    keep(ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_CONFIG, 0x401), 1));  // same bucket as IPC 1's neighbour
}

void second_thread()
{
    keep(ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_NETD, 3), 50));
    keep(ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_NETD, 3), 60));
    keep(ystrdup_named(0x80000100u, "anonymous block"));
    keep(ymalloc_named(0x7ff00001u, 20));
}

std::vector<std::uint32_t> ids()
{
    std::vector<std::uint32_t> out;
    std::uint32_t id = 0;
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id))
        out.push_back(id);
    return out;
}

struct Stats {
    std::uint64_t alloc, free, fail, cur, req;
};

Stats stats_of(std::uint32_t id)
{
    Stats s{};
    ymalloc_get_stats(id, &s.alloc, &s.free, &s.fail, &s.cur, &s.req);
    return s;
}

void print_stats()
{
    for (const std::uint32_t id : ids()) {
        const Stats s = stats_of(id);
        std::printf("module 0x%08" PRIx32 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", id,
                    s.alloc, s.free, s.fail, s.cur, s.req);
    }
    std::printf("end\n");
}

// The damage in place and what it replaced.
mstats **damaged_slot = nullptr;
mstats *saved_slot = nullptr;
mstats *damaged_record = nullptr;
mstats *saved_next = nullptr;

mstats **some_bucket()
{
    for (mstats *&head : table)
        if (head != nullptr)
            return &head;
    return nullptr;
}

bool damage(const std::string &kind)
{
    mstats **slot = some_bucket();
    if (slot == nullptr)
        return false;
    if (kind == "cycle") {
        damaged_record = *slot;
        saved_next = damaged_record->next;
        damaged_record->next = damaged_record;
    } else if (kind == "wild" || kind == "unaligned") {
        damaged_slot = slot;
        saved_slot = *slot;
        *slot = kind == "wild" ? reinterpret_cast<mstats *>(std::uintptr_t{0x10})
                               : reinterpret_cast<mstats *>(reinterpret_cast<std::uintptr_t>(*slot) + 4);
    } else {
        return false;
    }
    return true;
}

void restore()
{
    if (damaged_record != nullptr)
        damaged_record->next = saved_next;
    if (damaged_slot != nullptr)
        *damaged_slot = saved_slot;
    damaged_record = nullptr;
    damaged_slot = nullptr;
}

// Every module takes one more block and gives it back: alloc and free grow by one, the rest stay.
bool check()
{
    for (const std::uint32_t id : ids()) {
        const Stats before = stats_of(id);
        yfree_named(ymalloc_named(id, 16));
        const Stats after = stats_of(id);
        if (after.alloc != before.alloc + 1 || after.free != before.free + 1 || after.fail != before.fail ||
            after.cur != before.cur || after.req != before.req)
            return false;
    }
    return true;
}

}  // namespace

int main()
{
    ythread_state = 1;
    // IPC 5 holds one block; its next allocation gets no memory: one failure
    keep(ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 5), 8));
    russet_inject_failure(kTagBlock, 0, 1);
    if (ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 5), 8) != nullptr)
        return 3;
    std::thread a(first_thread), b(second_thread);
    a.join();
    b.join();
    print_stats();
    std::fflush(stdout);

    static const char hostile[] = "ipc \"quoted\" back\\slash\nline\x01\x7f\xff\xfe-and-then-some-more-to-pass-63-bytes-xxxxxxxxxxxxxxxxxx";
    char line[128];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string cmd(line);
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
            cmd.pop_back();
        if (cmd == "stats")
            print_stats();
        else if (cmd.rfind("damage ", 0) == 0)
            std::printf(damage(cmd.substr(7)) ? "damaged\n" : "no damage\n");
        else if (cmd == "restore")
            restore(), std::printf("restored\n");
        else if (cmd == "name")
            ymalloc_comp_id_table[YMALLOC_COMP_IPC].name = hostile, std::printf("named\n");
        else if (cmd == "check")
            std::printf(check() ? "ok\n" : "broken\n");
        else if (cmd == "quit")
            break;
        std::fflush(stdout);
    }
    restore();
    for (void *p : kept)
        yfree_named(p);
    return 0;
}

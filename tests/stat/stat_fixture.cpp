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
//   map <path>      maps the whole file at path for reading, as data; prints "mapped"
//   mapdir <dir>    maps one page of every file in dir; prints "mapped <count>"
//   lease <path>    opens path, maps it and takes a write lease on it; prints "leased"
//   chroot <dir>    changes its root directory to dir; prints "chrooted"
//   bind <from> <to> bind-mounts from over to (in a mount namespace of its own); prints "bound"
//   clash           names three component rows "x\x01", "x\x02" and "x?", distinct names that
//                   read the same once escaped, each with a module; prints "clashed"
//   hang            points component row ipc's name into a userfaultfd page nobody serves, so
//                   that reading it never ends; prints "hung", or "no userfaultfd" where the
//                   kernel (or an emulator) gives none
//   busy            starts six threads that each, every 2 ms, take 500 blocks of 4000 bytes,
//                   create a module (up to 2000 in all, then every 16th time up to 4000) and
//                   release the 500, and one thread allocating and releasing in module ipc 0x77
//                   without pause; prints "busy"
//   modules <n>     makes n more modules (netd, own ids from 0x10000), each with one block taken
//                   and released; prints "made <n>"
//   quit            releases its blocks and ends
// With STAT_FIXTURE_EXEC set (a command line, words separated by spaces) it instead leaves its
// blocks and, 20 ms later, replaces itself by that command (normally itself again), for ever.
// The table is referred to directly, so on x86-64 this program holds the copy the library uses.
#include <dirent.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Maps the file at path (one page of it when page_only), keeping the mapping for good.
bool map_file(const std::string &path, bool page_only)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const std::size_t len = page_only || size <= 0 ? 4096 : static_cast<std::size_t>(size);
    void *at = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    return at != MAP_FAILED;
}

long map_dir(const std::string &dir)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    long count = 0;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.' && map_file(dir + "/" + e->d_name, true))
            ++count;
    ::closedir(d);
    return count;
}

bool lease(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // kept open: the lease lives with it
    return fd >= 0 && ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED &&
           ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

std::string argument(const std::string &cmd, std::size_t n)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        at = cmd.find(' ', at);
        if (at == std::string::npos)
            return "";
        ++at;
    }
    return cmd.substr(at, cmd.find(' ', at) - at);
}

// Rows 110 to 112 take names that differ in bytes the exposition shows as '?'.
void clash()
{
    static const char *const names[] = {"x\x01", "x\x02", "x?"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        ymalloc_comp_id_table[110 + i].name = names[i];
        keep(ymalloc_named(YMALLOC_MAKE_ID(110 + i, 1), 10 + i));
    }
}

// A page registered with userfaultfd for missing pages and never served: a read of it from
// outside waits for good. The descriptor is kept open for the process's life.
bool hang()
{
#ifdef SYS_userfaultfd
    const int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd < 0)
        return false;
    uffdio_api api{};
    api.api = UFFD_API;
    if (::ioctl(uffd, UFFDIO_API, &api) != 0)
        return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    void *area = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (area == MAP_FAILED)
        return false;
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<std::uintptr_t>(area);
    reg.range.len = static_cast<std::uint64_t>(page);
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(uffd, UFFDIO_REGISTER, &reg) != 0)
        return false;
    ymalloc_comp_id_table[YMALLOC_COMP_IPC].name = static_cast<const char *>(area);
    return true;
#else
    return false;
#endif
}

std::atomic<bool> stop_busy{false};
std::vector<std::thread> busy_threads;

void churn(std::uint32_t thread)
{
    // a module every round at first, then every 16th, so that modules keep appearing through a
    // test without the process outgrowing what a read of it under a sanitizer can take
    static std::atomic<int> created{0};
    constexpr int kEveryRound = 2000, kModules = 4000;
    const std::uint32_t heap = YMALLOC_MAKE_ID(YMALLOC_COMP_PROCESS, thread);
    std::vector<void *> blocks(500);
    for (std::uint32_t n = 1; !stop_busy.load(std::memory_order_relaxed); ++n) {
        for (void *&p : blocks)
            if ((p = ymalloc_named(heap, 4000)) == nullptr)
                std::exit(3);
        if ((n % 16 == 0 || created.load(std::memory_order_relaxed) < kEveryRound) &&
            created.fetch_add(1, std::memory_order_relaxed) < kModules)
            keep(ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_PROCESS, thread << 16 | n), 24));
        for (void *p : blocks)
            yfree_named(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void hot()
{
    const std::uint32_t id = YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 0x77);
    while (!stop_busy.load(std::memory_order_relaxed))
        yfree_named(ymalloc_named(id, 16));
}

void busy()
{
    for (std::uint32_t t = 1; t <= 6; ++t)
        busy_threads.emplace_back(churn, t);
    busy_threads.emplace_back(hot);
}

long made_modules = 0;

long make_modules(long n)
{
    long made = 0;
    for (; made < n && made_modules < 0xf0000; ++made, ++made_modules) {
        const std::uint32_t own = 0x10000 + static_cast<std::uint32_t>(made_modules);
        void *p = ymalloc_named(YMALLOC_MAKE_ID(YMALLOC_COMP_NETD, own), 1);
        if (p == nullptr)
            break;
        yfree_named(p);
    }
    return made;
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
    if (const char *again = std::getenv("STAT_FIXTURE_EXEC"); again != nullptr) {
        std::vector<std::string> words;
        for (const char *p = again; *p != '\0';) {
            const char *end = std::strchr(p, ' ');
            words.emplace_back(p, end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p));
            p = end == nullptr ? p + std::strlen(p) : end + 1;
        }
        std::vector<char *> args;
        for (std::string &w : words)
            args.push_back(w.data());
        args.push_back(nullptr);
        ::usleep(20000);
        ::execv(args[0], args.data());
        return 4;
    }
    print_stats();
    std::fflush(stdout);

    static const char hostile[] = "ipc \"quoted\" back\\slash\nline\x01\x7f\xff\xfe-and-then-some-more-to-pass-63-bytes-xxxxxxxxxxxxxxxxxx";
    char line[4096];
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
        else if (cmd.rfind("map ", 0) == 0)
            std::printf(map_file(argument(cmd, 0), false) ? "mapped\n" : "not mapped\n");
        else if (cmd.rfind("mapdir ", 0) == 0)
            std::printf("mapped %ld\n", map_dir(argument(cmd, 0)));
        else if (cmd.rfind("lease ", 0) == 0)
            std::printf(lease(argument(cmd, 0)) ? "leased\n" : "no lease\n");
        else if (cmd.rfind("chroot ", 0) == 0)
            std::printf(::chroot(argument(cmd, 0).c_str()) == 0 && ::chdir("/") == 0 ? "chrooted\n" : "no chroot\n");
        else if (cmd.rfind("bind ", 0) == 0)
            std::printf(::mount(argument(cmd, 0).c_str(), argument(cmd, 1).c_str(), nullptr, MS_BIND, nullptr) == 0
                            ? "bound\n"
                            : "not bound\n");
        else if (cmd == "clash")
            clash(), std::printf("clashed\n");
        else if (cmd == "hang")
            std::printf(hang() ? "hung\n" : "no userfaultfd\n");
        else if (cmd == "busy" && busy_threads.empty())
            busy(), std::printf("busy\n");
        else if (cmd.rfind("modules ", 0) == 0)
            std::printf("made %ld\n", make_modules(std::strtol(argument(cmd, 0).c_str(), nullptr, 10)));
        else if (cmd == "quit")
            break;
        std::fflush(stdout);
    }
    stop_busy = true;
    for (std::thread &t : busy_threads)
        t.join();
    restore();
    for (void *p : kept)
        yfree_named(p);
    return 0;
}

// A target for ymalloc-stat's block census: it holds named blocks in every place a process keeps
// them, then prints them and obeys commands on standard input, one per line:
//   blocks   prints "block <id> <address> <size> <refcount> <first bytes in hex>" per block held,
//            then "end"
//   stats    prints "module <id> <alloc> <free> <fail> <cur> <req>" per module, then "end"
//   churn    releases the short-lived blocks and takes new ones one byte larger; prints "churned"
//   fault    maps a page that faults on read (a private mapping of a file past its end) right after
//            [heap] and right below the mapping of a large block it takes; prints "faulting" or why not
//   remap    takes 4 large blocks and, in a thread of its own, unmaps and maps again the 64 KiB
//            below their mappings in a loop; prints "remapping" or why not
//   leak     starts a thread that keeps 48-byte blocks for 300 ms each (one taken every 0.5 to 1.5
//            ms, so the allocator hands a released block's address to a later one) while it leaks
//            3 blocks of 40 bytes a second, in a module of their own; prints "leaking"
//   leaks    prints the leaked blocks as "blocks" does, then "end"
//   quit     releases everything and ends
// The blocks: many small and a few large ones (two above the usual allocator's mmap threshold) in
// one module; shared blocks, their contents with quotes, backslashes and control bytes; a block
// whose data holds a byte copy of another live block, head included; blocks taken by a second
// thread, which stays, in its own arena; a long-lived set among short-lived blocks for rounds.
// With an argument N it also holds N blocks of 64 bytes in a module of their own, not printed by
// "blocks", so that a census takes a while.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ymalloc.h"
#include "yruntime.h"

namespace {

constexpr std::uint32_t kMany = YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 1);
constexpr std::uint32_t kShared = YMALLOC_MAKE_ID(YMALLOC_COMP_NETD, 2);
constexpr std::uint32_t kCopy = YMALLOC_MAKE_ID(YMALLOC_COMP_CONFIG, 3);
constexpr std::uint32_t kThread = YMALLOC_MAKE_ID(YMALLOC_COMP_IPC, 4);
constexpr std::uint32_t kRounds = YMALLOC_MAKE_ID(YMALLOC_COMP_NETD, 5);
constexpr std::uint32_t kBulk = YMALLOC_MAKE_ID(YMALLOC_COMP_CONFIG, 6);
constexpr std::uint32_t kLeak = YMALLOC_MAKE_ID(YMALLOC_COMP_NETD, 7);

struct Held {
    std::uint32_t id;
    char *p;
    std::size_t size;
    int refs;  // references this process holds
};

std::mutex lock;
std::vector<Held> held;
std::vector<Held> short_lived;
std::size_t generation = 0;

char *take(std::uint32_t id, std::size_t size, std::vector<Held> &into = held)
{
    char *p = static_cast<char *>(ymalloc_named(id, size));
    if (p == nullptr) {
        std::printf("allocation failed\n");
        std::exit(3);
    }
    for (std::size_t i = 0; i < size; ++i)
        p[i] = static_cast<char>('a' + (i + size) % 26);
    const std::lock_guard<std::mutex> hold(lock);
    into.push_back({id, p, size, 1});
    return p;
}

void print_block(const Held &h)
{
    std::printf("block 0x%08" PRIx32 " 0x%" PRIxPTR " %zu %d ", h.id, reinterpret_cast<std::uintptr_t>(h.p), h.size,
                ymem_refcount(h.p));
    for (std::size_t i = 0; i < h.size && i < 32; ++i)
        std::printf("%02x", static_cast<unsigned char>(h.p[i]));
    std::printf("\n");
}

void print_stats()
{
    std::uint32_t id = 0;
    for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id)) {
        std::uint64_t s[5];
        ymalloc_get_stats(id, &s[0], &s[1], &s[2], &s[3], &s[4]);
        std::printf("module 0x%08" PRIx32 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", id, s[0],
                    s[1], s[2], s[3], s[4]);
    }
    std::printf("end\n");
}

void churn()
{
    ++generation;
    std::vector<Held> old;
    {
        const std::lock_guard<std::mutex> hold(lock);
        old.swap(short_lived);
    }
    for (const Held &h : old)
        yfree_named(h.p);
    for (int i = 0; i < 50; ++i)
        take(kRounds, 40 + generation, short_lived);
}

constexpr std::size_t kPage = 4096;

std::uintptr_t page_floor(const void *p) { return reinterpret_cast<std::uintptr_t>(p) & ~(kPage - 1); }

// Two pages of a one-page file, private and writable, at exactly at: the second faults on read.
bool map_short_file(std::uintptr_t at)
{
    const int fd = memfd_create("census-short-file", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, kPage) != 0)
        return false;
    void *p = mmap(reinterpret_cast<void *>(at), 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE,
                   fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return false;
    if (reinterpret_cast<std::uintptr_t>(p) != at) {  // a kernel that does not know the flag
        munmap(p, 2 * kPage);
        return false;
    }
    static_cast<char *>(p)[0] = 'f';
    return true;
}

const char *fault()
{
    const std::uintptr_t heap_end = (reinterpret_cast<std::uintptr_t>(sbrk(0)) + kPage - 1) & ~(kPage - 1);
    if (!map_short_file(heap_end))
        return "no mapping after [heap]";
    const char *large = take(kMany, 400000);
    if (!map_short_file(page_floor(large - YMALLOC_HEAD_SIZE) - 2 * kPage))
        return "no mapping below the large block";
    return "faulting";
}

std::atomic<bool> remapping{false};
std::thread remapper;

// Unmaps and maps again the 64 KiB at region until told to stop, each state held for 100 us; the
// memory is touched each time, so that it is resident when the census looks.
void remap_loop(std::uintptr_t region)
{
    while (remapping.load()) {
        void *p = mmap(reinterpret_cast<void *>(region), 16 * kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            continue;
        static_cast<char *>(p)[0] = 1;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        munmap(p, 16 * kPage);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

const char *start_remapping()
{
    const char *lowest = nullptr;
    for (int i = 0; i < 4; ++i)
        lowest = take(kMany, 300000 + 4096 * static_cast<std::size_t>(i));
    const std::uintptr_t region = page_floor(lowest - YMALLOC_HEAD_SIZE) - 16 * kPage;
    void *p = mmap(reinterpret_cast<void *>(region), 16 * kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<std::uintptr_t>(p) != region)
        return "the 64 KiB below the blocks is taken";
    munmap(p, 16 * kPage);
    remapping = true;
    remapper = std::thread(remap_loop, region);
    return "remapping";
}

std::atomic<bool> leaking{false};
std::thread leaker;
std::vector<Held> leaked;

// Requests that each hold a 48-byte block for 300 ms, arriving every 0.5 to 1.5 ms, and a leak of
// 40 bytes every 333 ms.
void leak_loop()
{
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, char *>> kept;
    std::minstd_rand rng(23);
    const auto life = std::chrono::milliseconds(300), every = std::chrono::milliseconds(333);
    Clock::time_point next_take = Clock::now(), next_leak = next_take;
    unsigned serial = 0;
    while (leaking.load()) {
        const Clock::time_point now = Clock::now();
        while (!kept.empty() && now - kept.front().first >= life) {
            yfree_named(kept.front().second);
            kept.pop_front();
        }
        while (now >= next_take) {
            char *p = static_cast<char *>(ymalloc_named(kLeak, 48));
            if (p == nullptr)
                std::exit(3);
            std::snprintf(p, 48, "request %u", serial++);
            kept.emplace_back(now, p);
            next_take += std::chrono::microseconds(500 + rng() % 1001);
        }
        if (now >= next_leak) {
            take(kLeak, 40, leaked);
            next_leak += every;
        }
        Clock::time_point wake = std::min(next_take, next_leak);
        if (!kept.empty())
            wake = std::min(wake, kept.front().first + life);
        std::this_thread::sleep_until(wake);
    }
    for (const auto &k : kept)
        yfree_named(k.second);
}

std::mutex stay_lock;
std::condition_variable stay;
bool leave = false;

// A second thread's blocks, in its own arena where the allocator keeps one per thread; the thread
// stays until the end so that nothing of its arena is handed back.
void second_thread()
{
    for (int i = 0; i < 100; ++i)
        take(kThread, 24 + static_cast<std::size_t>(i % 5));
    take(kThread, 200000);
    std::unique_lock<std::mutex> hold(stay_lock);
    stay.wait(hold, [] { return leave; });
}

}  // namespace

int main(int argc, char **argv)
{
    ythread_state = 1;
    std::vector<void *> bulk(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0);
    for (void *&p : bulk)
        if ((p = ymalloc_named(kBulk, 64)) == nullptr)
            return 3;
    for (std::size_t i = 0; i < 2000; ++i)
        take(kMany, 1 + i % 97);
    take(kMany, 5000);
    take(kMany, 300000);
    take(kMany, 1u << 20);

    static const char text[] = "shared \"quoted\" back\\slash\n\x01\x7f\xff end";
    for (int i = 0; i < 10; ++i) {
        char *p = take(kShared, 48);
        std::memcpy(p, text, sizeof text);
        p[sizeof text] = static_cast<char>('0' + i);
        const int locks = i == 1 ? 2 : i % 3 == 0 ? 1 : 0;
        for (int k = 0; k < locks; ++k)
            ymem_lock(p);
        held.back().refs += locks;
    }

    // a copy of a small block of another module, head and data, inside this block's data
    const Held &source = held[19];  // 20 bytes
    char *copier = take(kCopy, 200);
    std::memcpy(copier + 8, source.p - YMALLOC_HEAD_SIZE, YMALLOC_HEAD_SIZE + source.size);
    // and of a block of its own module's kind, a large one's head
    std::memcpy(copier + 100, held[2000].p - YMALLOC_HEAD_SIZE, YMALLOC_HEAD_SIZE + 32);

    std::thread t(second_thread);
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            if (held.size() == 2003 + 10 + 1 + 101)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    for (int i = 0; i < 50; ++i) {  // long-lived and short-lived blocks interleaved
        take(kRounds, 33);
        take(kRounds, 40, short_lived);
    }

    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const std::string cmd(line, std::strcspn(line, "\r\n"));
        if (cmd == "blocks") {
            const std::lock_guard<std::mutex> hold(lock);
            for (const Held &h : held)
                print_block(h);
            for (const Held &h : short_lived)
                print_block(h);
            std::printf("end\n");
        } else if (cmd == "stats") {
            print_stats();
        } else if (cmd == "churn") {
            churn();
            std::printf("churned\n");
        } else if (cmd == "fault") {
            std::printf("%s\n", fault());
        } else if (cmd == "remap") {
            std::printf("%s\n", remapping ? "remapping" : start_remapping());
        } else if (cmd == "leak") {
            if (!leaking.exchange(true))
                leaker = std::thread(leak_loop);
            std::printf("leaking\n");
        } else if (cmd == "leaks") {
            const std::lock_guard<std::mutex> hold(lock);
            for (const Held &h : leaked)
                print_block(h);
            std::printf("end\n");
        } else if (cmd == "quit") {
            break;
        }
        std::fflush(stdout);
    }
    if (remapping.exchange(false))
        remapper.join();
    if (leaking.exchange(false))
        leaker.join();
    {
        const std::lock_guard<std::mutex> hold(stay_lock);
        leave = true;
    }
    stay.notify_all();
    t.join();
    for (void *p : bulk)
        yfree_named(p);
    for (std::vector<Held> *set : {&held, &short_lived, &leaked})
        for (const Held &h : *set)
            for (int k = 0; k < h.refs; ++k)
                yfree_named(h.p);
    return 0;
}

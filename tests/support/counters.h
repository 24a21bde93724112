// Reading a module's counters in tests, and building fake heads.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>

#include "ymalloc.h"

struct Counters {
    std::uint64_t alloc_cnt = 0, free_cnt = 0, fail_cnt = 0, cur_size = 0, cur_req_size = 0;
    bool operator==(const Counters &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Counters &c)
{
    return os << "{alloc " << c.alloc_cnt << ", free " << c.free_cnt << ", fail " << c.fail_cnt
              << ", size " << c.cur_size << ", req " << c.cur_req_size << "}";
}

// The counters of id; a module without a record reads as all zeros with found false.
inline Counters counters_of(std::uint32_t id, bool *found = nullptr)
{
    Counters c;
    const int r = ymalloc_get_stats(id, &c.alloc_cnt, &c.free_cnt, &c.fail_cnt, &c.cur_size,
                                    &c.cur_req_size);
    if (found != nullptr)
        *found = r == 0;
    return c;
}

// A stand-alone head followed by a little data, for feeding corrupted or released blocks to the
// library without touching freed memory.
struct FakeBlock {
    alignas(8) std::uint32_t words[3 + 4] = {};
    void set(std::uint32_t id, std::int32_t refcount, std::uint32_t total)
    {
        words[0] = id ^ YMALLOC_HEAD_ID_MASK;
        std::memcpy(&words[1], &refcount, sizeof refcount);
        words[2] = total ^ YMALLOC_HEAD_SIZE_MASK;
    }
    void *data() { return &words[3]; }
};

// The head words of a live block, copied out.
inline void copy_head(const void *ptr, std::uint32_t out[3])
{
    std::memcpy(out, static_cast<const char *>(ptr) - YMALLOC_HEAD_SIZE, YMALLOC_HEAD_SIZE);
}

// Named blocks: the head, allocation, sharing, release and verification.
#include "ymalloc.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "messages.h"
#include "registry.h"
#include "tracking.h"
#include "yruntime.h"

namespace ym {
namespace {

// The head precedes the caller's data. id_word and size_word never change after allocation;
// refcount changes only through sequentially consistent atomic add and subtract.
struct head {
    std::uint32_t id_word;
    std::int32_t refcount;
    std::uint32_t size_word;
};
static_assert(sizeof(head) == YMALLOC_HEAD_SIZE, "the head is three 32-bit words");
static_assert(YMALLOC_HEAD_ID_MASK != YMALLOC_HEAD_SIZE_MASK, "the masks must differ");

// The largest request whose total still fits in the head's 32-bit size word.
constexpr std::size_t kMaxRequest = UINT32_MAX - YMALLOC_HEAD_SIZE;

std::atomic<bool> initialised;

void mark_initialised()
{
    // Load first: a store on every allocation would bounce the line between threads.
    if (!initialised.load(std::memory_order_relaxed))
        initialised.store(true, std::memory_order_relaxed);
}

head *head_of(const void *ptr)
{
    return reinterpret_cast<head *>(const_cast<char *>(static_cast<const char *>(ptr)) -
                                    YMALLOC_HEAD_SIZE);
}

std::atomic_ref<std::int32_t> refcount_of(head *h) { return std::atomic_ref<std::int32_t>(h->refcount); }

// The requested size the head in front of ptr records, read without a registry lookup; 0 or below
// fails an assertion.
std::int32_t head_req_size(const void *ptr)
{
    const std::uint32_t total = head_of(ptr)->size_word ^ YMALLOC_HEAD_SIZE_MASK;
    const auto req_size = static_cast<std::int32_t>(total - YMALLOC_HEAD_SIZE);
    YM_CHECK(req_size > 0, "size > 0");
    return req_size;
}

// Decodes the head in front of ptr and finds its module's record (stopping the process when the
// id has none). Returns the head.
head *lookup_head(const void *ptr, std::uint32_t *out_id, std::uint32_t *out_size,
                  std::uint32_t *out_req_size, mstats **out_mstats_p)
{
    YM_CHECK(ptr != nullptr, "ptr");
    YM_CHECK(out_id != nullptr, "out_id");
    YM_CHECK(out_size != nullptr, "out_size");
    YM_CHECK(out_req_size != nullptr, "out_req_size");
    YM_CHECK(out_mstats_p != nullptr, "out_mstats_p");
    head *h = head_of(ptr);
    const std::uint32_t id = h->id_word ^ YMALLOC_HEAD_ID_MASK;
    const std::uint32_t total = h->size_word ^ YMALLOC_HEAD_SIZE_MASK;
    *out_id = id;
    *out_size = total;
    *out_req_size = total - YMALLOC_HEAD_SIZE;
    *out_mstats_p = mstats_find(id);
    return h;
}

}  // namespace

// The common allocation path. size is the whole request; callers that multiply pass SIZE_MAX for a
// product that overflows, which fails the fit check below. Inlined, so that each entry point gets
// the path for its own zeroed.
__attribute__((always_inline)) inline void *alloc_named(std::uint32_t id, std::size_t size, bool zeroed)
{
    mark_initialised();
    if (id == 0)
        fatal<Msg::MALLOC_INVALID_ID>(id);
    if (size == 0)
        fatal<Msg::MALLOC_ZERO_SIZE>();

    mstats *record = mstats_find_or_create(id);
    if (record == nullptr)
        return nullptr;

    // A total beyond 32 bits cannot be recorded in the head: refuse rather than hand out a block
    // smaller than asked.
    if (size > kMaxRequest) {
        counter_add(record->fail_cnt, 1);
        return nullptr;
    }
    const std::uint32_t total = static_cast<std::uint32_t>(size) + YMALLOC_HEAD_SIZE;
    void *block = zeroed ? tracked_calloc(TAG_BLOCK_ZEROED, 1, total) : tracked_malloc(TAG_BLOCK, total);
    if (block == nullptr) {
        counter_add(record->fail_cnt, 1);
        return nullptr;
    }

    head *h = static_cast<head *>(block);
    h->id_word = id ^ YMALLOC_HEAD_ID_MASK;
    h->refcount = 1;
    h->size_word = total ^ YMALLOC_HEAD_SIZE_MASK;

    counter_add(record->alloc_cnt, 1);
    counter_add(record->cur_size, total);
    counter_add(record->cur_req_size, size);
    return static_cast<char *>(block) + YMALLOC_HEAD_SIZE;
}

}  // namespace ym

using namespace ym;

extern "C" {

void *ymalloc_named(std::uint32_t id, std::size_t size) { return alloc_named(id, size, false); }

void *ycalloc_named(std::uint32_t id, std::size_t count, std::size_t size)
{
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total))
        total = SIZE_MAX;
    return alloc_named(id, total, true);
}

void yfree_named(void *ptr)
{
    if (ptr == nullptr)
        return;
    std::uint32_t id = 0, total = 0, req_size = 0;
    mstats *record = nullptr;
    head *h = lookup_head(ptr, &id, &total, &req_size, &record);

    // A count of 0 or below means the block was already released (or never was a block).
    auto refcount = refcount_of(h);
    if (refcount.load(std::memory_order_seq_cst) <= 0)
        fatal<Msg::FREE_REFCOUNT_ZERO>(ptr32(ptr));
    const std::int32_t previous = refcount.fetch_sub(1, std::memory_order_seq_cst);
    if (previous != 1) {
        if (previous <= 0) {
            // Another release got there between the check and the decrement.
            refcount.fetch_add(1, std::memory_order_seq_cst);
            fatal<Msg::FREE_REFCOUNT_ZERO>(ptr32(ptr));
        }
        return;
    }

    counter_add(record->free_cnt, 1);
    counter_sub(record->cur_size, total);
    counter_sub(record->cur_req_size, req_size);
    __russet_free(h);
}

void *ymem_lock(void *ptr)
{
    if (ptr == nullptr)
        return nullptr;
    auto refcount = refcount_of(head_of(ptr));
    if (refcount.fetch_add(1, std::memory_order_seq_cst) + 1 > 1)
        return ptr;
    const std::int32_t restored = refcount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    fatal<Msg::LOCK_REFCOUNT>(static_cast<std::uint32_t>(restored), ptr32(ptr));
}

std::int32_t ymem_refcount(const void *ptr)
{
    if (ptr == nullptr)
        return 0;
    return refcount_of(head_of(ptr)).load(std::memory_order_seq_cst);
}

std::int32_t ymalloc_get_req_size(const void *ptr)
{
    YM_CHECK(ptr != nullptr, "ptr");
    return head_req_size(ptr);
}

std::uint32_t ymalloc_verify(const void *ptr)
{
    std::uint32_t id = 0, total = 0, req_size = 0;
    mstats *record = nullptr;
    const head *h = lookup_head(ptr, &id, &total, &req_size, &record);
    YM_CHECK(h != nullptr, "head_p");
    YM_CHECK(record != nullptr, "mstats_p");
    YM_CHECK(total != 0, "size > 0");
    // A total of 12 or less leaves no requested bytes; below 12 the subtraction wraps.
    YM_CHECK(req_size != 0 && total > YMALLOC_HEAD_SIZE, "req_size > 0");
    YM_CHECK(id != 0, "id > 0");
    return id;
}

void ymalloc_init_ymalloc(void) { mark_initialised(); }

void *yrealloc_named(std::uint32_t id, void *ptr, std::size_t size)
{
    if (id == 0)
        fatal<Msg::REALLOC_INVALID_ID>(id);
    if (ptr == nullptr)
        return alloc_named(id, size, false);
    if (size == 0) {
        yfree_named(ptr);
        return nullptr;
    }

    // The head alone tells the old size; the release below checks the block against its module.
    const std::int32_t old_size = head_req_size(ptr);
    if (static_cast<std::size_t>(old_size) == size)
        return ptr;

    void *fresh = alloc_named(id, size, false);
    if (fresh == nullptr)
        return nullptr;
    std::memcpy(fresh, ptr, std::min(static_cast<std::size_t>(old_size), size));
    yfree_named(ptr);
    return fresh;
}

char *ystrdup_named(std::uint32_t id, const char *str)
{
    if (str == nullptr) {
        // Nothing to copy, but id 0 is refused as on every allocating path.
        if (id == 0)
            fatal<Msg::MALLOC_INVALID_ID>(id);
        return nullptr;
    }
    const std::size_t bytes = std::strlen(str) + 1;
    auto *copy = static_cast<char *>(alloc_named(id, bytes, false));
    if (copy != nullptr)
        std::memcpy(copy, str, bytes);
    return copy;
}

void *ymemdup_named(std::uint32_t id, const void *src, std::size_t len)
{
    YM_CHECK(len > 0, "mem_len_in_bytes > 0");
    if (src == nullptr) {
        if (id == 0)
            fatal<Msg::MALLOC_INVALID_ID>(id);
        return nullptr;
    }
    void *copy = alloc_named(id, len, false);
    if (copy != nullptr)
        std::memcpy(copy, src, len);
    return copy;
}

void yfree_unnamed(void *ptr) { __russet_free(ptr); }

void *yrealloc_unnamed(void *ptr, std::size_t size) { return tracked_realloc(TAG_REALLOC_UNNAMED, ptr, size); }

}  // extern "C"

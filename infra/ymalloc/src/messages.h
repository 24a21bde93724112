// The library's trace message catalogue and the helpers that emit from it.
//
// YMALLOC_MESSAGES is the one list of messages: number, identifier, argument signature (the
// emitter's codes: 1 a string, 4 a 32-bit integer) and printf text. The enumeration, the catalogue
// handed to the trace facility and the signature check of every emitting call all come from it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ktrace.h"

// Numbers must run from 0 without gaps, since they index the catalogue; a new message goes at the
// end and raises the count asserted below. Nothing compares a signature with the conversions in
// its text, so keep those two in step by hand. Rows with the same text, such as 20 and 21, still
// tell their call sites apart by number and identifier.
#define YMALLOC_MESSAGES(X)                                                                     \
    X(0, MALLOC_INVALID_ID, "4", "Malloc called with invalid ID (0x%x)")                        \
    X(1, MALLOC_ZERO_SIZE, "", "Malloc called with zero size")                                  \
    X(2, CREATE_LOCK_FAILED, "1", "ymalloc_named get lock failed, ret %s")                      \
    X(3, CREATE_UNLOCK_FAILED, "1", "ymalloc_named release lock failed, ret %s")                \
    X(4, ALLOC_CACHE_ADD_FAILED, "4", "Failed to add module to thread-level HASH table [ret %d]") \
    X(5, REALLOC_INVALID_ID, "4", "Realloc called with invalid ID (0x%x)")                      \
    X(6, FREE_REFCOUNT_ZERO, "4", "yfree refcount 0 for %p")                                    \
    X(7, STATS_UPDATE_FAILED, "1", "%s: failed to update ymalloc statistics")                   \
    X(8, FIND_LOCK_FAILED, "1", "abcdefghijklmnop get lock failed, ret %s")                     \
    X(9, FIND_UNLOCK_FAILED, "1", "abcdefghijklmnop release lock failed, ret %s")               \
    X(10, LOOKUP_CACHE_ADD_FAILED, "4", "Failed to add module to thread-level HASH table [ret %d]") \
    X(11, MODULE_NOT_FOUND, "4", "Cannot find module entry for id (0x%x), corrupted memory")   \
    X(12, LOCK_REFCOUNT, "44", "Lock refcount %d for %p")                                       \
    X(13, STATS_MISS_UNLOCK_FAILED, "1", "abcdefghijklmnopa release lock failed, ret %s")       \
    X(14, STATS_HIT_UNLOCK_FAILED, "1", "abcdefghijklmnopa release lock failed, ret %s")        \
    X(15, ATOMIC_FAILED, "4", "abcdefghijklmnopa failed to execute atomic operations: %d")      \
    X(16, ALLOCATOR_STATS_LOCK_FAILED, "1", "abcdefghijklmnopabcdefghijk lock failed, ret %s")  \
    X(17, ALLOCATOR_STATS_UNLOCK_FAILED, "1",                                                   \
      "abcdefghijklmnopabcdefghijk release lock failed, ret %s")                                \
    X(18, FIRST_LOCK_FAILED, "1", "abcdefghijklmnopa get lock failed, ret %s")                  \
    X(19, FIRST_SEARCH_FAILED, "4", "abcdefghijklmnopa tree search failed, %u")                 \
    X(20, FIRST_MISS_UNLOCK_FAILED, "1", "abcdefghijklmnopa release lock failed, ret %s")       \
    X(21, FIRST_HIT_UNLOCK_FAILED, "1", "abcdefghijklmnopa release lock failed, ret %s")        \
    X(22, NEXT_LOCK_FAILED, "1", "abcdefghijklmnop get lock failed, ret %s")                    \
    X(23, NEXT_SEARCH_FAILED, "4", "abcdefghijklmnop tree search failed, %u")                   \
    X(24, NEXT_MISS_UNLOCK_FAILED, "1", "abcdefghijklmnop release lock failed, ret %s")         \
    X(25, NEXT_HIT_UNLOCK_FAILED, "1", "abcdefghijklmnop release lock failed, ret %s")          \
    X(26, FIND_ID_ZERO, "1", "%s: invalid ymalloc ID")                                          \
    X(27, TREE_INIT_FAILED, "4", "Init overlay AVL tree failed, ret %u")                        \
    X(28, COMPARE_ALLOC_FAILED, "4", "Allocate compare structure failed, ret %u")              \
    X(29, RECORD_ALLOC_FAILED, "4", "Create overlay AVL entry failed, ret %u")                  \
    X(30, RECORD_INSERT_FAILED, "4", "Insert overlay AVL entry failed, ret %u")                 \
    X(31, ONCE_FAILED, "1", "pthread_key_create failed: %s")                                    \
    X(32, LOCAL_TABLE_NO_SPACE, "", "No space for local_table")                                 \
    X(33, SETSPECIFIC_FAILED, "14", "pthread_setspecific failed: %s [%d]")                      \
    X(34, LOCAL_TABLE_CREATED, "44", "pthread: %p, thread_data: %p")                            \
    X(35, KEY_CREATE_FAILED, "1", "pthread_key_create failed: %s")

namespace ym {

// Each enumerator's value is its message number, so a cast gives the catalogue index directly.
enum class Msg : std::uint32_t {
#define YM_ENUM(number, name, sig, text) name = number,
    YMALLOC_MESSAGES(YM_ENUM)
#undef YM_ENUM
};

// Defined in the header as constexpr so that the checks below can read numbers and signatures
// while compiling. Row 0 gets the identifier YMALLOC_MALLOC_INVALID_ID.
inline constexpr kt_message kMessages[] = {
#define YM_ROW(number, name, sig, text) {number, "YMALLOC_" #name, sig, text},
    YMALLOC_MESSAGES(YM_ROW)
#undef YM_ROW
};

inline constexpr std::uint32_t kMessageCount = sizeof kMessages / sizeof kMessages[0];

extern const kt_catalogue kCatalogue;

// Swapping rows 4 and 5, for example, makes the loop find number 5 at index 4 and stops the build,
// rather than letting a message be sent under another's text.
consteval bool rows_in_order()
{
    for (std::uint32_t i = 0; i < kMessageCount; ++i)
        if (kMessages[i].number != i)
            return false;
    return true;
}
static_assert(kMessageCount == 36 && rows_in_order(), "the catalogue is indexed by message number");

// Indexing by M finds the right row only because rows_in_order holds. The string_view comparison
// looks at the characters; comparing the two pointers would not.
template <Msg M>
consteval bool signature_is(std::string_view sig)
{
    return std::string_view(kMessages[static_cast<std::uint32_t>(M)].signature) == sig;
}

// Read anew for each message, so a change to KT_APPID applies from the next one.
inline std::uint16_t appid() { return KT_APPID; }

// Pointers travel as 32-bit integers.
inline std::uint32_t ptr32(const void *p)
{
    // Where pointers are 64 bits wide only the low half survives: 0x7f1234567890 is sent as
    // 0x34567890. The step through uintptr_t is needed because a pointer cannot be cast directly
    // to a narrower integer.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The arguments after flags choose the overload, and with it the emitter; the assertion then ties
// that choice to M's signature. Calling this one with MALLOC_INVALID_ID, whose signature is "4",
// does not compile.
template <Msg M>
void trace(std::uint32_t flags)
{
    static_assert(signature_is<M>(""));
    __KTf_0(&kCatalogue, static_cast<std::uint32_t>(M), appid(), flags);
}

// The facility reads s only during the call, so a temporary buffer such as strerror's result will
// do.
template <Msg M>
void trace(std::uint32_t flags, const char *s)
{
    static_assert(signature_is<M>("1"));
    __KTf_1(&kCatalogue, static_cast<std::uint32_t>(M), appid(), flags, s);
}

// Pass a zero argument as 0u: a plain 0 converts equally well to a null string pointer, which
// makes the call ambiguous with the overload above.
template <Msg M>
void trace(std::uint32_t flags, std::uint32_t a)
{
    static_assert(signature_is<M>("4"));
    __KTf_4(&kCatalogue, static_cast<std::uint32_t>(M), appid(), flags, a);
}

// The string comes first, as in SETSPECIFIC_FAILED, which sends the error text and then its
// number.
template <Msg M>
void trace(std::uint32_t flags, const char *s, std::uint32_t a)
{
    static_assert(signature_is<M>("14"));
    __KTf_14(&kCatalogue, static_cast<std::uint32_t>(M), appid(), flags, s, a);
}

// Both arguments have the same type, so the compiler cannot notice a swap; their order must follow
// the text, as in LOCK_REFCOUNT with the count before the pointer.
template <Msg M>
void trace(std::uint32_t flags, std::uint32_t a, std::uint32_t b)
{
    static_assert(signature_is<M>("44"));
    __KTf_44(&kCatalogue, static_cast<std::uint32_t>(M), appid(), flags, a, b);
}

// A fatal stop: the message with flags 0, then abort.
template <Msg M, class... Args>
[[noreturn]] __attribute__((noinline, cold)) void fatal(Args... args)
{
    // Forwarding the pack picks the matching trace overload, so fatal messages get the same
    // signature check. This has to precede the abort, after which nothing more can be sent.
    trace<M>(KT_FLAGS_FATAL, args...);
    // Callers depend on never coming back here: find_locked, for one, uses its record right after
    // the null check that ends in fatal.
    std::abort();
}

}  // namespace ym

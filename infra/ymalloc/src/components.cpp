// Component names: the component table, the name callbacks, and ids to names and back.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "ymalloc.h"

extern "C" {

// A row's position is its component number, because lookups index the table by an id's component
// field; reordering the list would change which ids a row names. With the callback null,
// ymalloc_get_name falls back to the fixed name.
#define YMALLOC_COMP_ROW_(tag, name) {name, "YMALLOC_COMP_" #tag, nullptr},
YMALLOC_API ymalloc_comp_id_entry ymalloc_comp_id_table[YMALLOC_COMP_ROWS] = {
    YMALLOC_COMPONENTS(YMALLOC_COMP_ROW_)};
#undef YMALLOC_COMP_ROW_

}  // extern "C"

static_assert(YMALLOC_COMP_LAST + 1 == YMALLOC_COMP_ROWS, "one enumerator per row");
static_assert(YMALLOC_COMP_LAST == YMALLOC_COMP_MAX_VALID + 1, "the last row closes the table");
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(ymalloc_comp_id_entry) == 12, "a component row is 12 bytes on 32-bit targets");
#endif

namespace ym {
namespace {

// Names anonymous ids once registered.
ymalloc_name_cb anon_name_cb;

// Callbacks are registered and read without a lock; relaxed atomics keep each access whole.
std::atomic_ref<ymalloc_name_cb> callback_slot(ymalloc_name_cb &slot)
{
    return std::atomic_ref<ymalloc_name_cb>(slot);
}

// The top bit marks an anonymous id: 0x80000000 casts to a negative number, 0x7fffffff does not.
bool is_anonymous(std::uint32_t id) { return static_cast<std::int32_t>(id) < 0; }

}  // namespace
}  // namespace ym

using namespace ym;

extern "C" {

int ymalloc_init(std::uint32_t id, ymalloc_name_cb callback)
{
    if (callback == nullptr)
        return 22;
    if (is_anonymous(id)) {
        callback_slot(anon_name_cb).store(callback, std::memory_order_relaxed);
        return 0;
    }
    const std::uint32_t comp = YMALLOC_ID_COMP(id);
    // The table has YMALLOC_COMP_MAX_VALID + 2 rows, so this bound keeps the index inside it and
    // also refuses the closing row.
    if (comp > YMALLOC_COMP_MAX_VALID)
        return 22;
    callback_slot(ymalloc_comp_id_table[comp].callback).store(callback, std::memory_order_relaxed);
    return 0;
}

const char *ymalloc_get_name(std::uint32_t id)
{
    if (is_anonymous(id)) {
        const ymalloc_name_cb cb = callback_slot(anon_name_cb).load(std::memory_order_relaxed);
        return cb != nullptr ? cb(id) : "annonymous";
    }
    const std::uint32_t comp = YMALLOC_ID_COMP(id);
    if (comp > YMALLOC_COMP_MAX_VALID)
        return nullptr;
    ymalloc_comp_id_entry &row = ymalloc_comp_id_table[comp];
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // registers a callback in between.
    const ymalloc_name_cb cb = callback_slot(row.callback).load(std::memory_order_relaxed);
    return cb != nullptr ? cb(id) : row.name;
}

// Walks the registered ids in ascending order and returns the first whose name matches, so a name
// shared by two ids yields the lower one. An id without a module record is not found, and 0 means
// no match.
std::uint32_t ymalloc_name_to_id(const char *name)
{
    YM_CHECK(name != nullptr, "name");
    std::uint32_t id = 0;
    if (ymalloc_get_first(&id) != 0)
        return 0;
    do {
        if (YMALLOC_ID_COMP(id) <= YMALLOC_COMP_MAX_VALID) {
            const char *resolved = ymalloc_get_name(id);
            if (resolved != nullptr && std::strcmp(resolved, name) == 0)
                return id;
        }
    } while (ymalloc_get_next(id, &id) == 0);
    return 0;
}

}  // extern "C"

/*
 * Each call is counted first, then either returns its armed error or goes on to the next
 * definition found by real().
 */
#include "mutex_fault.h"

#include <pthread.h>

#include <atomic>

#include "fault.h"

namespace {

using mutex_fn = int (*)(pthread_mutex_t *);

Fault lock_fault, unlock_fault;
std::atomic<unsigned long> lock_calls{0}, unlock_calls{0};

std::atomic<mutex_fn> real_lock{nullptr}, real_unlock{nullptr};

}  // namespace

void mutex_fault_lock(int error, unsigned skip)
{
    // With skip 2, two calls go through, the third returns error, and later ones pass again until
    // rearmed.
    lock_fault.arm(error, skip);
}

void mutex_fault_unlock(int error, unsigned skip)
{
    unlock_fault.arm(error, skip);
}

unsigned long mutex_lock_calls() { return lock_calls.load(); }
unsigned long mutex_unlock_calls() { return unlock_calls.load(); }

extern "C" int pthread_mutex_lock(pthread_mutex_t *m)
{
    lock_calls.fetch_add(1);
    if (lock_fault.fire())
        return lock_fault.error.load();
    return real(real_lock, "pthread_mutex_lock")(m);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t *m)
{
    // Counted before the fault check, so failed unlocks count too.
    unlock_calls.fetch_add(1);
    if (unlock_fault.fire())
        return unlock_fault.error.load();
    return real(real_unlock, "pthread_mutex_unlock")(m);
}

/*
 * Each interposed function asks its own Fault whether to fail and otherwise forwards through
 * real(). A key creation that succeeds also leaves its key and destructor in atomics, where a test
 * can read them back from another thread.
 */
#include "pthread_fault.h"


#include <atomic>

#include "fault.h"

namespace {

Fault once_fault, key_fault, setspecific_fault;
std::atomic<unsigned long> once_calls{0}, key_calls{0};
// Stays 0 until a creation succeeds; 0 can also be a real key.
std::atomic<pthread_key_t> last_key{0};

using destructor_fn = void (*)(void *);
std::atomic<destructor_fn> last_destructor{nullptr};

std::atomic<int (*)(pthread_once_t *, void (*)())> real_once{nullptr};
std::atomic<int (*)(pthread_key_t *, destructor_fn)> real_key_create{nullptr};
std::atomic<int (*)(pthread_key_t, const void *)> real_setspecific{nullptr};

}  // namespace

void pthread_fault_once(int error, unsigned skip) { once_fault.arm(error, skip); }
void pthread_fault_key_create(int error, unsigned skip) { key_fault.arm(error, skip); }
void pthread_fault_setspecific(int error, unsigned skip) { setspecific_fault.arm(error, skip); }

unsigned long pthread_once_calls() { return once_calls.load(); }
unsigned long pthread_key_create_calls() { return key_calls.load(); }
pthread_key_t pthread_fault_last_key() { return last_key.load(); }
destructor_fn pthread_fault_last_destructor() { return last_destructor.load(); }

extern "C" int pthread_once(pthread_once_t *control, void (*routine)())
{
    once_calls.fetch_add(1);
    // An injected failure leaves control untouched, so a later call can still run the routine.
    if (once_fault.fire())
        return once_fault.error.load();
    return real(real_once, "pthread_once")(control, routine);
}

extern "C" int pthread_key_create(pthread_key_t *key, destructor_fn destructor) noexcept
{
    key_calls.fetch_add(1);
    if (key_fault.fire())
        return key_fault.error.load();
    const int r = real(real_key_create, "pthread_key_create")(key, destructor);
    // A failed creation need not have written *key, so the pair from the last success is kept.
    if (r == 0) {
        last_key.store(*key);
        last_destructor.store(destructor);
    }
    return r;
}

extern "C" int pthread_setspecific(pthread_key_t key, const void *value) noexcept
{
    // On an injected failure the thread keeps its earlier value for key.
    if (setspecific_fault.fire())
        return setspecific_fault.error.load();
    return real(real_setspecific, "pthread_setspecific")(key, value);
}

// Support for interposing platform functions in test programs: a one-shot fault, armed with an
// error number and a number of calls to let through first, and the lookup of the real function.
#pragma once

#include <dlfcn.h>

#include <atomic>

struct Fault {
    std::atomic<bool> armed{false};
    std::atomic<unsigned> skip{0};
    std::atomic<int> error{0};

    void arm(int e, unsigned s)
    {
        error = e;
        skip = s;
        armed = true;
    }

    // True when this call is the one to fail.
    bool fire()
    {
        if (!armed.load())
            return false;
        if (skip.load() > 0) {
            skip.fetch_sub(1);
            return false;
        }
        return armed.exchange(false);
    }
};

// The next definition of an interposed function (the C library's), looked up on first use.
template <class Fn>
Fn real(std::atomic<Fn> &slot, const char *name)
{
    Fn f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_release);
    }
    return f;
}

// A one-shot fault for an interposed platform function: armed with an error number and a number
// of calls to let through first.
#pragma once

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

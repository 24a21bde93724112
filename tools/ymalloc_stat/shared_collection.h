// One collection at a time for the exporter's scrapes: a scrape that arrives while a collection
// runs waits for it and is answered with its result; one that arrives after it starts the next, so
// that no answer is older than its request.
#ifndef YMALLOC_STAT_SHARED_COLLECTION_H
#define YMALLOC_STAT_SHARED_COLLECTION_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace ymalloc_stat {

class SharedCollection {
public:
    // collect writes a whole answer and says whether it is good; it never runs twice at once, and
    // each run sees what the one before it did.
    explicit SharedCollection(std::function<bool(std::string &)> collect) : collect_(std::move(collect)) {}

    // The answer of a collection that had not ended when this call was made, and whether it is good.
    bool get(std::string &out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_) {
            const unsigned long long waited_for = generation_;
            ++waiting_;
            done_.wait(lock, [&] { return generation_ != waited_for; });
            --waiting_;
            out = result_;
            return ok_;
        }
        running_ = true;
        lock.unlock();
        std::string text;
        const bool ok = collect_(text);
        lock.lock();
        result_ = std::move(text);
        ok_ = ok;
        running_ = false;
        ++generation_;
        done_.notify_all();
        out = result_;
        return ok_;
    }

    // The calls waiting for the running collection.
    std::size_t waiting()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    std::function<bool(std::string &)> collect_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    unsigned long long generation_ = 0;  // collections ended
    std::size_t waiting_ = 0;
    std::string result_;
    bool ok_ = false;
};

}  // namespace ymalloc_stat

#endif

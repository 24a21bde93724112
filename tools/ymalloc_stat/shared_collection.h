// One collection at a time for the exporter's scrapes: a scrape that arrives while a collection
// runs waits for it and is answered with its result; one that arrives after it starts the next, so
// that no answer is older than its request. The scrapes that met one collection hold one answer
// between them, by reference: however many connections send it, it is in memory once, and it is
// let go when the last of them is done with it.
#ifndef YMALLOC_STAT_SHARED_COLLECTION_H
#define YMALLOC_STAT_SHARED_COLLECTION_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ymalloc_stat {

template <typename Answer>
class SharedCollection {
public:
    using Collect = std::function<std::shared_ptr<const Answer>()>;

    // collect makes a whole answer; it never runs twice at once, and each run sees what the one
    // before it did.
    explicit SharedCollection(Collect collect) : collect_(std::move(collect)) {}

    // The answer of a collection that had not ended when this call was made.
    std::shared_ptr<const Answer> get()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_) {
            const unsigned long long waited_for = generation_;
            ++waiting_;
            done_.wait(lock, [&] { return generation_ != waited_for; });
            std::shared_ptr<const Answer> answer = result_;
            if (--waiting_ == 0)
                result_.reset();  // every waiter has its reference: the answer lives as long as they need it
            return answer;
        }
        running_ = true;
        lock.unlock();
        std::shared_ptr<const Answer> answer = collect_();
        lock.lock();
        running_ = false;
        ++generation_;
        if (waiting_ > 0)
            result_ = answer;
        done_.notify_all();
        return answer;
    }

    // The calls waiting for the running collection.
    std::size_t waiting()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    Collect collect_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    unsigned long long generation_ = 0;  // collections ended
    std::size_t waiting_ = 0;
    std::shared_ptr<const Answer> result_;  // the last answer, until its waiters have taken it
};

}  // namespace ymalloc_stat

#endif

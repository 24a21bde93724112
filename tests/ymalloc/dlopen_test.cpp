// The library loaded with dlopen into a program that is not linked with it, and unloaded with dlclose
// while a thread that used it still runs. Its initial-exec thread-local storage loads, also for a
// thread that started before the dlopen; after the dlclose the thread's exit runs the library's
// thread-exit destructor and a fork runs its fork handlers, and a second dlopen finds the same
// library with its records. Usage: dlopen_test <path of libymalloc>. Exits with 0 when all holds.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using named_fn = void *(*)(std::uint32_t, std::size_t);
using free_fn = void (*)(void *);
using stats_fn = int (*)(std::uint32_t, std::uint64_t *, std::uint64_t *, std::uint64_t *, std::uint64_t *,
                         std::uint64_t *);

constexpr std::uint32_t kModule = 0x00100001;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "dlopen_test: %s\n", what);
    std::exit(1);
}

template <class T>
T symbol(void *handle, const char *name)
{
    void *s = dlsym(handle, name);
    if (s == nullptr)
        fail(dlerror());
    return reinterpret_cast<T>(s);
}

// One step at a time between the main thread and the worker.
class Steps {
public:
    void reach(int step)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        step_ = step;
        changed_.notify_all();
    }
    void wait_for(int step)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return step_ >= step; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int step_ = 0;
};

enum { kLoaded = 1, kAllocated = 2, kUnloaded = 3 };

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        fail("usage: dlopen_test <path of libymalloc>");
    const char *path = argv[1];
    if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr)
        fail("the library is loaded before the dlopen");

    Steps steps;
    named_fn named = nullptr;
    free_fn release = nullptr;
    bool worker_ok = false;

    // Started before the dlopen: its static thread-local block must be set up by the dlopen.
    std::thread worker([&] {
        steps.wait_for(kLoaded);
        void *a = named(kModule, 16);
        void *b = named(kModule, 32);
        worker_ok = a != nullptr && b != nullptr;
        release(a);
        release(b);
        steps.reach(kAllocated);
        // Exits after the dlclose: its table goes back through the library's destructor.
        steps.wait_for(kUnloaded);
    });

    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        fail(dlerror());
    named = symbol<named_fn>(handle, "ymalloc_named");
    release = symbol<free_fn>(handle, "yfree_named");
    // The runtime's flag, found through the library's dependencies.
    *symbol<int *>(handle, "ythread_state") = 1;
    steps.reach(kLoaded);
    steps.wait_for(kAllocated);
    if (!worker_ok)
        fail("no block for the worker");

    if (dlclose(handle) != 0)
        fail(dlerror());
    void *still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr)
        fail("the library was unloaded by dlclose");
    dlclose(still);
    // And so are the services that the destructor and the handlers call.
    for (const char *service : {"librusset.so.1", "libyruntime.so.1", "libktrace.so.1"}) {
        void *kept = dlopen(service, RTLD_NOW | RTLD_NOLOAD);
        if (kept == nullptr)
            fail("a platform service was unloaded by dlclose");
        dlclose(kept);
    }

    steps.reach(kUnloaded);
    worker.join();

    // The fork handlers are the library's code too.
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0)
        _exit(0);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the child of a fork after dlclose did not exit normally");

    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        fail(dlerror());
    std::uint64_t allocs = 0, frees = 0, size = 1;
    if (symbol<stats_fn>(handle, "ymalloc_get_stats")(kModule, &allocs, &frees, nullptr, &size, nullptr) != 0 ||
        allocs != 2 || frees != 2 || size != 0)
        fail("a second dlopen does not find the first one's records");
    dlclose(handle);
    std::puts("dlopen_test: passed");
    return 0;
}

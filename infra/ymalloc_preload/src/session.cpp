// The preload's life in a process: its start at the first call, the C library's functions it
// needs by name, the report at exit, and the dlclose that keeps the objects' table current.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "preload.h"
#include "ymalloc.h"
#include "ymalloc_preload.h"
#include "ymalloc_report.h"
#include "yruntime.h"

namespace yp {

constinit thread_local unsigned t_depth __attribute__((tls_model("initial-exec"))) = 0;
constinit int g_started = 0;

namespace {

constinit int g_starting = 0;

// The exit report, from the environment ymalloc-run sets.
struct ReportTarget {
    bool wanted;
    long pid;
    int stderr_copy;  // for "-": a copy of standard error as it was at start (the program may close it)
    ymalloc_report_format format;
    char path[4096];
};
constinit ReportTarget g_report{};

void read_report_target()
{
    const char *path = secure_getenv("YMALLOC_RUN_REPORT");
    const char *pid = secure_getenv("YMALLOC_RUN_PID");
    const char *format = secure_getenv("YMALLOC_RUN_FORMAT");
    if (path == nullptr || pid == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof g_report.path)
        return;
    char *end = nullptr;
    const long p = std::strtol(pid, &end, 10);
    if (end == pid || *end != '\0' || p <= 0)
        return;
    g_report.format = YMALLOC_REPORT_TEXT;
    if (format != nullptr && std::strcmp(format, "json") == 0)
        g_report.format = YMALLOC_REPORT_JSON;
    else if (format != nullptr && std::strcmp(format, "prometheus") == 0)
        g_report.format = YMALLOC_REPORT_PROMETHEUS;
    std::strcpy(g_report.path, path);
    g_report.pid = p;
    g_report.wanted = true;
    g_report.stderr_copy = -1;
    if (std::strcmp(path, "-") == 0 && getpid() == p)
        g_report.stderr_copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 100);
}

// Read when the preload's constructor runs, after the C library's: the loader's first calls into
// the preload come before the C library has its environment.
__attribute__((constructor)) void read_report_target_at_load() { read_report_target(); }

void fork_prepare() { objects_lock(); }
void fork_parent() { objects_unlock(); }
void fork_child() { objects_unlock(); }

// Looked up once, on first need, under the guard (dlsym may allocate).
template <typename Fn> Fn next_symbol(Fn &slot, const char *name)
{
    Fn fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

using UsableFn = std::size_t (*)(void *);
constinit UsableFn g_libc_usable = nullptr;
using DlcloseFn = int (*)(void *);
constinit DlcloseFn g_dlclose = nullptr;
using NewFn = void *(*)(std::size_t);
using NewAlignedFn = void *(*)(std::size_t, std::size_t);
constinit void *g_new[8] = {};

[[noreturn]] void missing(const char *what) { stop("not found in the C library or C++ runtime: ", what); }

}  // namespace

bool start_slow()
{
    if (__atomic_exchange_n(&g_starting, 1, __ATOMIC_ACQ_REL) != 0)
        return __atomic_load_n(&g_started, __ATOMIC_ACQUIRE) != 0;  // starting, here or elsewhere
    Entered entered;
    ythread_state = 1;
    early_start();
    objects_start();
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    __atomic_store_n(&g_started, 1, __ATOMIC_RELEASE);
    return true;
}

std::size_t libc_usable_size(void *ptr)
{
    UsableFn fn = next_symbol(g_libc_usable, "malloc_usable_size");
    if (fn == nullptr)
        missing("malloc_usable_size");
    return fn(ptr);
}

void *resize(void *ptr, std::size_t size, std::uintptr_t caller)
{
    if (ptr == nullptr)
        return allocate(size, 0, false, caller);
    if (t_depth == 0)
        started();  // the loader's ranges are read before any pointer is judged
    Entered entered;
    return block_realloc(ptr, size, caller);
}

std::size_t usable(void *ptr)
{
    if (ptr == nullptr)
        return 0;
    if (t_depth == 0)
        started();
    Entered entered;
    return block_usable(ptr);
}

void *aligned(std::size_t align, std::size_t size, std::uintptr_t caller)
{
    if (align > SIZE_MAX / 2 + 1) {
        errno = EINVAL;
        return nullptr;
    }
    if ((align & (align - 1)) != 0) {
        std::size_t p = 1;
        while (p < align)
            p <<= 1;
        align = p;
    }
    return allocate(size, align <= kAlign ? 0 : align, false, caller);
}

void *cxx_new_failed(int kind, std::size_t size, std::size_t align)
{
#if __SIZEOF_SIZE_T__ == 8
#define YP_SIZE "m"
#else
#define YP_SIZE "j"
#endif
    static const char *const kNames[8] = {
        "_Znw" YP_SIZE,
        "_Zna" YP_SIZE,
        "_Znw" YP_SIZE "RKSt9nothrow_t",
        "_Zna" YP_SIZE "RKSt9nothrow_t",
        "_Znw" YP_SIZE "St11align_val_t",
        "_Zna" YP_SIZE "St11align_val_t",
        "_Znw" YP_SIZE "St11align_val_tRKSt9nothrow_t",
        "_Zna" YP_SIZE "St11align_val_tRKSt9nothrow_t",
    };
#undef YP_SIZE
    void *fn;
    {
        Entered entered;
        fn = next_symbol(g_new[kind], kNames[kind]);
    }
    if (fn == nullptr)
        missing(kNames[kind]);
    if (kind < 4)
        return reinterpret_cast<NewFn>(fn)(size);
    return reinterpret_cast<NewAlignedFn>(fn)(size, align);
}

// The report at exit: after the program's exit handlers and the other objects' destructors,
// which the loader runs before those of the objects they depend on. The report's own allocations
// go to the C library (the guard), so it shows the program's blocks only.
__attribute__((destructor)) void write_exit_report()
{
    if (!g_report.wanted || getpid() != g_report.pid || __atomic_load_n(&g_started, __ATOMIC_ACQUIRE) == 0)
        return;
    Entered entered;
    int fd = g_report.stderr_copy >= 0 ? g_report.stderr_copy : STDERR_FILENO;
    if (std::strcmp(g_report.path, "-") != 0) {
        fd = open(g_report.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            constexpr char kMessage[] = "ymalloc-run: cannot write the report: ";
            const char *why = std::strerror(errno);
            (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
            (void)!write(STDERR_FILENO, why, std::strlen(why));
            (void)!write(STDERR_FILENO, "\n", 1);
            return;
        }
    }
    ymalloc_report_write_fd(fd, g_report.format);
    if (fd != STDERR_FILENO && fd != g_report.stderr_copy)
        close(fd);
}

}  // namespace yp

// The loader's list changes here: the table is rebuilt before the caller goes on, so no range of
// an object just unloaded is charged to it once another object is loaded there.
extern "C" __attribute__((visibility("default"))) int dlclose(void *handle)
{
    yp::DlcloseFn fn;
    {
        yp::Entered entered;
        fn = yp::next_symbol(yp::g_dlclose, "dlclose");
    }
    if (fn == nullptr)
        yp::missing("dlclose");
    const int rc = fn(handle);
    if (__atomic_load_n(&yp::g_started, __ATOMIC_ACQUIRE) != 0) {
        yp::Entered entered;
        yp::objects_rebuild();
    }
    return rc;
}

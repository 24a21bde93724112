// C++ pieces of the preload fixture: new written here is charged to the fixture, whatever the C++
// runtime does underneath; a thread_local whose destructor frees at thread exit.
#include <cstddef>
#include <new>

extern "C" void *fixture_new(std::size_t n) { return new char[n]; }
extern "C" void fixture_delete(void *p) { delete[] static_cast<char *>(p); }

struct alignas(64) Line {
    char bytes[64];
};
extern "C" void *fixture_new_aligned() { return new Line; }
extern "C" void fixture_delete_aligned(void *p) { delete static_cast<Line *>(p); }
extern "C" void *fixture_new_nothrow(std::size_t n) { return new (std::nothrow) char[n]; }

// Exhaustion: the C++ runtime's own operator new takes over and throws. The block goes to a
// volatile sink, or the compiler could leave the new out.
char *volatile g_sink;
extern "C" int fixture_new_exhausted()
{
    try {
        volatile std::size_t huge = static_cast<std::size_t>(-1) / 2;
        g_sink = new char[huge];
        delete[] g_sink;
        return 0;
    } catch (const std::bad_alloc &) {
        return 1;
    }
}

struct FreesAtExit {
    void *block = nullptr;
    ~FreesAtExit() { ::operator delete(block); }
};
thread_local FreesAtExit t_frees_at_exit;

extern "C" void fixture_thread_local_block(std::size_t n) { t_frees_at_exit.block = ::operator new(n); }

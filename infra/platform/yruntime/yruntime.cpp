// Runtime stand-in: the threading-mode flag and the assertion report.
#pragma GCC visibility push(default)
#include "yruntime.h"
#pragma GCC visibility pop

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <unistd.h>

// Threaded at load: safe whatever the program does; a single-threaded one opts out.
int ythread_state = 1;

namespace {

// Longest expression and path copied into the report; longer ones end in "...". Together with the
// fixed words and the line number they fit the report buffer, so the line always stays whole.
constexpr std::size_t kExprMax = 600;
constexpr std::size_t kPathMax = 300;
constexpr std::size_t kReportMax = kExprMax + kPathMax + 64;

struct Line {
    char buf[kReportMax];
    std::size_t len = 0;

    void put(char c)
    {
        if (len < sizeof buf)
            buf[len++] = c;
    }

    void put(const char *s) { put(s, sizeof buf); }

    // Copies s, or its first max - 3 bytes and "..." when it is longer than max.
    void put(const char *s, std::size_t max)
    {
        if (s == nullptr)
            s = "(null)";
        std::size_t n = 0;
        while (s[n] != '\0' && n <= max)
            ++n;
        if (n > max) {
            for (std::size_t i = 0; i < max - 3; ++i)
                put(s[i]);
            put("...");
        } else {
            for (std::size_t i = 0; i < n; ++i)
                put(s[i]);
        }
    }

    void put(int value)
    {
        // Through unsigned so that INT_MIN negates cleanly.
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        char digits[16];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            put('-');
        while (n > 0)
            put(digits[--n]);
    }
};

}  // namespace

void yassert(const char *expr, const char *path, int line)
{
    // One write, so that reports from concurrent threads never interleave within a line.
    Line out;
    out.put("assertion \"");
    out.put(expr, kExprMax);
    out.put("\" failed at ");
    out.put(path, kPathMax);
    out.put(':');
    out.put(line);
    out.put('\n');
    while (write(STDERR_FILENO, out.buf, out.len) < 0 && errno == EINTR) {
    }
    std::abort();
}

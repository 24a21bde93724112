// Trace facility stand-in: formats each message from the sender's catalogue into a record, keeps the
// newest records in a ring, counts them per number and echoes the non-informational ones to
// standard error.
#pragma GCC visibility push(default)
#include "ktrace.h"
#pragma GCC visibility pop
#include "ktrace_testing.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

uint16_t KT_APPID = 0;

namespace {

// The library under test makes pthread mutexes fail on purpose and reports that through here, so
// the facility's own lock must not be one.
class SpinLock {
public:
    void lock()
    {
        while (flag_.test_and_set(std::memory_order_acquire))
            while (flag_.test(std::memory_order_relaxed))
                sched_yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class Guard {
public:
    explicit Guard(SpinLock &lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    SpinLock &lock_;
};

struct Ring {
    SpinLock lock;
    uint64_t written = 0; // records ever stored; the newest has seq == written
    kt_record slots[KT_RING_CAPACITY];
};

Ring g_ring;
std::atomic<uint64_t> g_counts[KT_COUNTED_NUMBERS];
std::atomic<uint64_t> g_overflow_count;

std::atomic<uint64_t> &counter(uint32_t number)
{
    return number < KT_COUNTED_NUMBERS ? g_counts[number] : g_overflow_count;
}

// Bounded text builder: output past the capacity is dropped, and one byte stays for the NUL.
struct Text {
    char *buf;
    std::size_t cap;
    std::size_t len = 0;

    void put(char c)
    {
        if (len + 1 < cap)
            buf[len++] = c;
    }
    void put(const char *s, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            put(s[i]);
    }
    void put(const char *s) { put(s, std::strlen(s)); }
    void repeat(char c, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            put(c);
    }
    void put_unsigned(uint32_t v)
    {
        char digits[10];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0)
            put(digits[--n]);
    }
    void put_hex8(uint32_t v)
    {
        for (int shift = 28; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(v >> shift) & 0xf]);
    }
    void finish() { buf[len] = '\0'; }
};

// One argument of an emitter, as its signature code says: '1' a string, '4' a 32-bit integer.
struct Arg {
    const char *s;
    uint32_t v;
};

// A parsed conversion: flags '-' and '0', a decimal width, and the conversion character.
struct Conversion {
    bool left = false;
    bool zero = false;
    std::size_t width = 0;
    char kind = 0;
};

// Parses the conversion after a '%'; p is left past it. False for anything but the supported forms.
bool parse_conversion(const char *&p, Conversion &c)
{
    for (;; ++p) {
        if (*p == '-')
            c.left = true;
        else if (*p == '0')
            c.zero = true;
        else
            break;
    }
    while (*p >= '0' && *p <= '9') {
        // Beyond the record's length a width only pads with what is cut anyway.
        if (c.width < KT_RECORD_TEXT_MAX)
            c.width = c.width * 10 + static_cast<std::size_t>(*p - '0');
        ++p;
    }
    c.kind = *p;
    if (c.kind == '\0' || std::strchr("sdiuxp%", c.kind) == nullptr)
        return false;
    ++p;
    return true;
}

// Writes prefix and body padded to the conversion's width; zeros go between prefix and body.
void put_field(Text &out, const Conversion &c, const char *prefix, const char *body, std::size_t body_len)
{
    const std::size_t len = std::strlen(prefix) + body_len;
    const std::size_t pad = c.width > len ? c.width - len : 0;
    const bool zeros = c.zero && !c.left && c.kind != 's' && c.kind != 'p';
    if (!c.left && !zeros)
        out.repeat(' ', pad);
    out.put(prefix);
    if (zeros)
        out.repeat('0', pad);
    out.put(body, body_len);
    if (c.left)
        out.repeat(' ', pad);
}

// Formats text with args into out. False when the text's conversions do not consume exactly the
// arguments signature describes, in order; out is then left partly written.
bool format(Text &out, const char *text, const char *signature, const Arg *args)
{
    if (text == nullptr)
        return false;
    std::size_t next = 0;
    for (const char *p = text; *p != '\0';) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        Conversion c;
        if (!parse_conversion(p, c))
            return false;
        if (c.kind == '%') {
            out.put('%');
            continue;
        }
        const char code = c.kind == 's' ? '1' : '4';
        if (signature[next] != code)
            return false;
        const Arg &arg = args[next++];

        char digits[12];
        std::size_t n = 0;
        const char *prefix = "";
        uint32_t v = arg.v;
        switch (c.kind) {
        case 's': {
            const char *s = arg.s != nullptr ? arg.s : "(null)";
            put_field(out, c, "", s, strnlen(s, KT_RECORD_TEXT_MAX));
            continue;
        }
        case 'd':
        case 'i':
            if (static_cast<int32_t>(v) < 0) {
                prefix = "-";
                v = 0u - v;
            }
            [[fallthrough]];
        case 'u':
            do {
                digits[sizeof digits - ++n] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v != 0);
            break;
        case 'x':
            do {
                digits[sizeof digits - ++n] = "0123456789abcdef"[v & 0xf];
                v >>= 4;
            } while (v != 0);
            break;
        case 'p':
            prefix = "0x";
            for (n = 0; n < 8; ++n, v >>= 4)
                digits[sizeof digits - 1 - n] = "0123456789abcdef"[v & 0xf];
            break;
        }
        put_field(out, c, prefix, digits + sizeof digits - n, n);
    }
    return signature[next] == '\0';
}

const kt_message *find_row(const kt_catalogue *catalogue, uint32_t number)
{
    if (catalogue == nullptr || catalogue->messages == nullptr || number >= catalogue->count)
        return nullptr;
    const kt_message *row = &catalogue->messages[number];
    return row->number == number ? row : nullptr;
}

void write_line(const char *buf, std::size_t len)
{
    while (write(STDERR_FILENO, buf, len) < 0 && errno == EINTR) {
    }
}

void emit(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
          const char *signature, const Arg *args)
{
    kt_record rec;
    rec.catalogue = catalogue;
    rec.number = number;
    rec.flags = flags;
    rec.appid = appid;

    Text text{rec.text, sizeof rec.text};
    const kt_message *row = find_row(catalogue, number);
    if (row == nullptr || row->signature == nullptr || std::strcmp(row->signature, signature) != 0 ||
        !format(text, row->text, signature, args)) {
        text.len = 0;
        text.put("<bad message ");
        text.put_unsigned(number);
        text.put(" for signature \"");
        text.put(signature);
        text.put("\">");
    }
    text.finish();

    {
        Guard guard(g_ring.lock);
        rec.seq = ++g_ring.written;
        g_ring.slots[(rec.seq - 1) % KT_RING_CAPACITY] = rec;
    }
    counter(number).fetch_add(1, std::memory_order_relaxed);

    if (flags != KT_FLAGS_INFO) {
        // One write per line, so that lines from concurrent emitters never interleave.
        char buf[48 + KT_RECORD_TEXT_MAX];
        Text line{buf, sizeof buf};
        line.put("trace #");
        line.put_unsigned(number);
        line.put(" [0x");
        line.put_hex8(flags);
        line.put("] ");
        line.put(rec.text, text.len);
        line.put('\n');
        write_line(line.buf, line.len);
    }
}

// A child of a process with threads has only the thread that forked: a ring lock held by another
// thread at the fork would make the child's first record spin for good. The lock is held across the
// fork instead. Registered at load: a library that traces depends on this one and so registers its
// own handlers later, and prepare steps run newest first, so a thread that traces while holding such
// a library's lock can finish before the ring's lock is taken.
void fork_prepare() { g_ring.lock.lock(); }
void fork_release() { g_ring.lock.unlock(); }

__attribute__((constructor)) void register_fork_handlers()
{
    pthread_atfork(fork_prepare, fork_release, fork_release);
}

} // namespace

extern "C" {

void __KTf_0(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags)
{
    emit(catalogue, number, appid, flags, "", nullptr);
}

void __KTf_1(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
             const char *s)
{
    const Arg args[] = {{s, 0}};
    emit(catalogue, number, appid, flags, "1", args);
}

void __KTf_4(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
             uint32_t a)
{
    const Arg args[] = {{nullptr, a}};
    emit(catalogue, number, appid, flags, "4", args);
}

void __KTf_14(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
              const char *s, uint32_t a)
{
    const Arg args[] = {{s, 0}, {nullptr, a}};
    emit(catalogue, number, appid, flags, "14", args);
}

void __KTf_44(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
              uint32_t a, uint32_t b)
{
    const Arg args[] = {{nullptr, a}, {nullptr, b}};
    emit(catalogue, number, appid, flags, "44", args);
}

uint64_t kt_trace_count(uint32_t number)
{
    return counter(number).load(std::memory_order_relaxed);
}

size_t kt_trace_snapshot(kt_record *out, size_t max)
{
    if (out == nullptr)
        return 0;
    Guard guard(g_ring.lock);
    const uint64_t held = g_ring.written < KT_RING_CAPACITY ? g_ring.written : KT_RING_CAPACITY;
    const std::size_t n = max < held ? max : static_cast<std::size_t>(held);
    const uint64_t first = g_ring.written - n + 1;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = g_ring.slots[(first + i - 1) % KT_RING_CAPACITY];
    return n;
}

uint64_t kt_trace_total(void)
{
    Guard guard(g_ring.lock);
    return g_ring.written;
}

} // extern "C"

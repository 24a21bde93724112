// ymalloc-stat --listen: an HTTP server (libmicrohttpd, a thread per connection) whose /metrics
// collects the processes afresh at each scrape, one collection at a time (shared_collection.h).
// Nothing from a request but its method, its path and the size of its head is looked at, and the
// path is only compared with the two the server knows: no file is served and no process id is
// taken from a request.
#include "exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "collect.h"
#include "output.h"
#include "shared_collection.h"

namespace ymalloc_stat {

namespace {

// Bounds of what a client may hold.
constexpr std::size_t kRequestBytes = 16 * 1024;  // a request line and its headers, in all
constexpr unsigned kConnections = 16;
constexpr unsigned kConnectionsPerAddress = 8;
constexpr unsigned kIdleSeconds = 10;
constexpr double kRequestSeconds = 10;  // for a whole request to arrive, from the connection or the last answer
// The server keeps a request's head and a record per header and cookie in one area per connection,
// so that 16 KiB of the shortest headers ("a:", each cut into cookies too) need far more than
// 16 KiB: the area is sized for them, and the bound is counted in the bytes of the head. It is
// mapped on demand, so that an ordinary request touches a few pages of it.
constexpr std::size_t kConnectionMemory = 1024 * 1024;

constexpr std::size_t kResponseBlock = 64 * 1024;  // of the exposition, copied out per connection at a time

const char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

const char kIndexPage[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>ymalloc-stat</title></head>\n"
    "<body><h1>ymalloc-stat</h1>\n"
    "<p>The module counters of the processes that use libymalloc, read from outside at each scrape.</p>\n"
    "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

// One collection's answer: the exposition, sent by every connection that asked for it from this
// one copy. It is written in chunks, so that growing it never copies what is written: a large
// exposition takes its own size, not twice it.
constexpr std::size_t kChunk = 1u << 20;

struct Exposition {
    std::vector<char *> chunks;  // kChunk bytes each, the last filled up to size
    std::size_t size = 0;
    bool ok = false;
    Exposition() = default;
    Exposition(const Exposition &) = delete;
    Exposition &operator=(const Exposition &) = delete;
    ~Exposition()
    {
        for (char *c : chunks)
            std::free(c);
    }
};
using Answer = std::shared_ptr<const Exposition>;

// The stream's writer: appends to the exposition, a chunk at a time; -1 without memory.
ssize_t write_chunks(void *cookie, const char *bytes, std::size_t n)
{
    auto &e = *static_cast<Exposition *>(cookie);
    for (std::size_t done = 0; done < n;) {
        if (e.size == e.chunks.size() * kChunk) {
            char *chunk = static_cast<char *>(std::malloc(kChunk));
            if (chunk == nullptr)
                return -1;
            e.chunks.push_back(chunk);
        }
        const std::size_t at = e.size % kChunk, part = std::min(n - done, kChunk - at);
        std::memcpy(e.chunks.back() + at, bytes + done, part);
        e.size += part;
        done += part;
    }
    return static_cast<ssize_t>(n);
}

// The body's reader, for the server: from pos, at most max bytes.
ssize_t read_chunks(void *held, std::uint64_t pos, char *to, std::size_t max)
{
    const Exposition &e = **static_cast<const Answer *>(held);
    if (pos >= e.size)
        return MHD_CONTENT_READER_END_OF_STREAM;
    const std::size_t at = static_cast<std::size_t>(pos);
    const std::size_t n = std::min({max, kChunk - at % kChunk, e.size - at});
    std::memcpy(to, e.chunks[at / kChunk] + at % kChunk, n);
    return static_cast<ssize_t>(n);
}

// A collection of o's processes as the exposition, the exporter's own metrics after theirs.
class Collector {
public:
    explicit Collector(const Options &o) : o_(o) {}

    Answer operator()()
    {
        auto answer = std::make_shared<Exposition>();
        const double start = monotonic_seconds();
        bool ok = false;
        FILE *out = fopencookie(answer.get(), "w", cookie_io_functions_t{nullptr, write_chunks, nullptr, nullptr});
        if (out != nullptr) {
            {
                const Round r = collect_round(o_, history_, 0, start + o_.collect_timeout);
                ok = write_round(out, r, o_, 1, 0);
                read_errors_ += r.errors.size();
                processes_ = r.processes.size();
                failed_ = r.errors.size();
            }  // the round's rows are let go before the answer is sent
            std::fprintf(out,
                         "# HELP ymalloc_stat_scrape_duration_seconds Seconds the collection for this scrape took.\n"
                         "# TYPE ymalloc_stat_scrape_duration_seconds gauge\n"
                         "ymalloc_stat_scrape_duration_seconds %.6f\n"
                         "# HELP ymalloc_stat_processes Processes of this scrape's collection, read or failed.\n"
                         "# TYPE ymalloc_stat_processes gauge\n"
                         "ymalloc_stat_processes{outcome=\"read\"} %zu\n"
                         "ymalloc_stat_processes{outcome=\"failed\"} %zu\n"
                         "# HELP ymalloc_stat_read_errors_total Processes that could not be read, over every "
                         "collection since the exporter started.\n"
                         "# TYPE ymalloc_stat_read_errors_total counter\n"
                         "ymalloc_stat_read_errors_total %llu\n",
                         monotonic_seconds() - start, processes_, failed_, read_errors_);
            ok = std::ferror(out) == 0 && ok;
            ok = std::fclose(out) == 0 && ok;
        }
        answer->ok = ok;
        return answer;
    }

private:
    const Options &o_;
    History history_;  // SharedCollection runs one collection at a time
    unsigned long long read_errors_ = 0;
    std::size_t processes_ = 0, failed_ = 0;
};

using Collection = SharedCollection<Exposition>;

// The connections whose request has not arrived whole yet, each with the time by which it must:
// one that trickles its request in (a byte every few seconds is never idle) is cut off then, so
// that slow clients cannot keep the others out. The server tells of a connection before it closes
// its socket, so that a socket shut down here is always the connection's own.
class RequestClock {
public:
    struct Connection {
        int fd;
        double due;       // CLOCK_MONOTONIC seconds
        bool waiting;     // for a request
    };

    RequestClock() : thread_([this] { run(); }) {}
    RequestClock(const RequestClock &) = delete;
    RequestClock &operator=(const RequestClock &) = delete;
    ~RequestClock()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    Connection *opened(int fd)
    {
        auto *c = new Connection{fd, 0, false};
        const std::lock_guard<std::mutex> lock(mutex_);
        open_.push_back(c);
        wait_for_request(c);
        return c;
    }
    void closed(Connection *c)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
        }
        delete c;
    }
    // A request arrived whole on c; its answer is being sent.
    void arrived(Connection *c)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        c->waiting = false;
    }
    // c's answer was sent: the next request on it has its own time.
    void answered(Connection *c)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wait_for_request(c);
    }

private:
    // Under mutex_.
    void wait_for_request(Connection *c)
    {
        c->waiting = true;
        c->due = monotonic_seconds() + kRequestSeconds;
        changed_.notify_all();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            const double now = monotonic_seconds();
            double next = now + kRequestSeconds;
            for (Connection *c : open_) {
                if (!c->waiting)
                    continue;
                if (c->due <= now) {
                    ::shutdown(c->fd, SHUT_RDWR);  // its thread sees the end and closes it
                    c->waiting = false;
                } else {
                    next = std::min(next, c->due);
                }
            }
            changed_.wait_for(lock, std::chrono::duration<double>(next - now + 0.01));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection *> open_;
    bool stop_ = false;
    std::thread thread_;  // last: started once the rest is ready
};

struct Server {
    Collection *collection;
    RequestClock *clock;
};

void release_answer(void *held) { delete static_cast<Answer *>(held); }

MHD_Result queue(MHD_Connection *c, unsigned status, MHD_Response *r, const char *type, bool allow)
{
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (allow)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
}

// A body of static storage.
MHD_Result answer(MHD_Connection *c, unsigned status, const char *type, const char *body, std::size_t size,
                  bool allow = false)
{
    return queue(c, status, MHD_create_response_from_buffer(size, const_cast<char *>(body), MHD_RESPMEM_PERSISTENT),
                 type, allow);
}

MHD_Result answer_text(MHD_Connection *c, unsigned status, const char *text, bool allow = false)
{
    return answer(c, status, "text/plain; charset=utf-8", text, std::strlen(text), allow);
}

// The exposition itself, held by this response until the connection is done with it.
MHD_Result answer_exposition(MHD_Connection *c, const Answer &exposition)
{
    auto *held = new Answer(exposition);
    MHD_Response *r = MHD_create_response_from_callback(exposition->size, kResponseBlock, read_chunks, held,
                                                        release_answer);
    if (r == nullptr) {
        delete held;
        return MHD_NO;
    }
    return queue(c, MHD_HTTP_OK, r, kExpositionType, false);
}

// The path of a request target: origin-form as it is, absolute-form ("http://host/path", which
// a server must accept) as the path it names ("/" when it names none).
const char *target_path(const char *url)
{
    std::size_t scheme = 0;
    if (strncasecmp(url, "http://", 7) == 0)
        scheme = 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        scheme = 8;
    else
        return url;
    const char *path = std::strchr(url + scheme, '/');
    return path != nullptr ? path : "/";
}

struct HeadSize {
    std::size_t bytes;
};

MHD_Result add_header(void *cls, MHD_ValueKind, const char *, std::size_t key_size, const char *,
                      std::size_t value_size)
{
    // "key:value\r\n": the space a client may write after the colon is not counted
    static_cast<HeadSize *>(cls)->bytes += key_size + value_size + 3;
    return MHD_YES;
}

// The raw target's length (the query string included), kept for the request until its head is
// whole: the server hands the handler the path alone.
void *on_target(void *, const char *uri, MHD_Connection *)
{
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(std::strlen(uri)) + 1);
}

void on_connection(void *cls, MHD_Connection *c, void **context, MHD_ConnectionNotificationCode what)
{
    RequestClock &clock = *static_cast<Server *>(cls)->clock;
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        *context = info != nullptr ? clock.opened(info->connect_fd) : nullptr;
    } else if (*context != nullptr) {
        clock.closed(static_cast<RequestClock::Connection *>(*context));
        *context = nullptr;
    }
}

RequestClock::Connection *clock_of(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<RequestClock::Connection *>(info->socket_context) : nullptr;
}

void on_completed(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode)
{
    if (RequestClock::Connection *own = clock_of(c))
        static_cast<Server *>(cls)->clock->answered(own);
}

// Answers at the first call for a request: a body, if any, is never read.
MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *version,
                      const char *, std::size_t *, void **request)
{
    const Server &server = *static_cast<Server *>(cls);
    if (RequestClock::Connection *own = clock_of(c))
        server.clock->arrived(own);
    // the request line "METHOD TARGET VERSION\r\n", then the headers
    const std::size_t target = reinterpret_cast<std::uintptr_t>(*request);
    HeadSize head{std::strlen(method) + 1 + (target > 0 ? target - 1 : std::strlen(url)) + 1 + std::strlen(version) + 2};
    if (head.bytes > kRequestBytes)
        return answer_text(c, MHD_HTTP_URI_TOO_LONG, "The request line is longer than 16 KiB.\n");
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, add_header, &head);
    if (head.bytes > kRequestBytes)
        return answer_text(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                           "The request line and headers are longer than 16 KiB.\n");

    const char *path = target_path(url);
    const bool metrics = std::strcmp(path, "/metrics") == 0;
    if (!metrics && std::strcmp(path, "/") != 0)
        return answer_text(c, MHD_HTTP_NOT_FOUND, "Not found: this server has / and /metrics.\n");
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return answer_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed: GET or HEAD.\n", true);
    if (!metrics)
        return answer(c, MHD_HTTP_OK, "text/html; charset=utf-8", kIndexPage, sizeof kIndexPage - 1);
    const Answer exposition = server.collection->get();
    if (!exposition->ok)
        return answer_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "The exposition could not be written.\n");
    return answer_exposition(c, exposition);
}

// The server's own messages, control bytes shown as '?'. Most are about a client's bad request, so
// that a client could fill the log: at most one is written every 10 seconds, with the number of
// those left out since the last one.
void on_log(void *, const char *fmt, va_list ap)
{
    static std::mutex mutex;
    static double last = -1e9;
    static unsigned long long left_out = 0;
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    const std::lock_guard<std::mutex> lock(mutex);
    const double now = monotonic_seconds();
    if (now - last < 10) {
        ++left_out;
        return;
    }
    last = now;
    std::fputs("ymalloc-stat: http: ", stderr);
    for (const unsigned char ch : std::string(line))
        if (ch != '\n')
            std::fputc(ch < 0x20 || ch == 0x7f ? '?' : ch, stderr);
    if (left_out > 0)
        std::fprintf(stderr, " (%llu earlier message%s not shown)", left_out, left_out == 1 ? "" : "s");
    std::fputc('\n', stderr);
    left_out = 0;
}

// A listening socket on the address the command line named, and that address as a URL's host:port.
int listen_on(const Options &o, std::string &where)
{
    sockaddr_storage at{};
    socklen_t size = 0;
    const bool v6 = o.listen_host.find(':') != std::string::npos;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(o.listen_port));
        inet_pton(AF_INET6, o.listen_host.c_str(), &a->sin6_addr);
        size = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&at);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(o.listen_port));
        inet_pton(AF_INET, o.listen_host.c_str(), &a->sin_addr);
        size = sizeof *a;
    }
    const std::string host = v6 ? "[" + o.listen_host + "]" : o.listen_host;
    const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&at), size) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size) != 0) {
        std::fprintf(stderr, "ymalloc-stat: cannot listen on %s:%d: %s\n", host.c_str(), o.listen_port,
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const unsigned port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&at)->sin6_port
                                   : reinterpret_cast<sockaddr_in *>(&at)->sin_port);
    where = host + ":" + std::to_string(port);
    return fd;
}

}  // namespace

int run_exporter(const Options &o)
{
    // The server's threads are started with SIGTERM and SIGINT blocked: this thread alone takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string where;
    const int fd = listen_on(o, where);
    if (fd < 0)
        return 1;
    Collector collector(o);
    Collection collection(std::ref(collector));
    RequestClock clock;
    Server server{&collection, &clock};
    // The listening thread is woken when a connection ends (MHD_USE_ITC), so that ended connections
    // are let go at once, not only when the next one arrives.
    MHD_Daemon *d = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0,
        nullptr, nullptr, on_request, &server,
        MHD_OPTION_EXTERNAL_LOGGER, on_log, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_URI_LOG_CALLBACK, on_target, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, &server,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, &server,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_LIMIT, kConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_END);
    if (d == nullptr) {
        std::fprintf(stderr, "ymalloc-stat: cannot start the HTTP server on %s\n", where.c_str());
        ::close(fd);
        return 1;
    }
    std::fprintf(stderr, "ymalloc-stat: listening on http://%s/metrics\n", where.c_str());
    std::fflush(stderr);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    // Stops accepting, lets a running collection end (it keeps to its time limit), joins the
    // connections' threads and closes the socket.
    MHD_stop_daemon(d);
    std::fprintf(stderr, "ymalloc-stat: stopped by %s\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    return 0;
}

}  // namespace ymalloc_stat

// ymalloc-stat --listen: an HTTP server (libmicrohttpd, a thread per connection) whose /metrics
// collects the processes afresh at each scrape, one collection at a time (shared_collection.h).
// Nothing from a request but its method and its path is looked at, and the path is only compared
// with the two the server knows: no file is served and no process id is taken from a request.
#include "exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "collect.h"
#include "output.h"
#include "shared_collection.h"

namespace ymalloc_stat {

namespace {

// Bounds of what a client may hold.
constexpr std::size_t kRequestMemory = 16 * 1024;  // request line and headers, per connection
constexpr unsigned kConnections = 16;
constexpr unsigned kConnectionsPerAddress = 8;
constexpr unsigned kIdleSeconds = 10;

const char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

const char kIndexPage[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>ymalloc-stat</title></head>\n"
    "<body><h1>ymalloc-stat</h1>\n"
    "<p>The module counters of the processes that use libymalloc, read from outside at each scrape.</p>\n"
    "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

// A collection of o's processes as the exposition, the exporter's own metrics after theirs.
class Collector {
public:
    explicit Collector(const Options &o) : o_(o) {}

    bool operator()(std::string &out)
    {
        const double start = monotonic_seconds();
        const Round r = collect_round(o_, history_, 0, start + o_.collect_timeout);
        const bool ok = render_round(r, o_, 1, 0, out);
        const double took = monotonic_seconds() - start;
        read_errors_ += r.errors.size();
        char own[1024];
        std::snprintf(own, sizeof own,
                      "# HELP ymalloc_stat_scrape_duration_seconds Seconds the collection for this scrape took.\n"
                      "# TYPE ymalloc_stat_scrape_duration_seconds gauge\n"
                      "ymalloc_stat_scrape_duration_seconds %.6f\n"
                      "# HELP ymalloc_stat_processes Processes of this scrape's collection, read or failed.\n"
                      "# TYPE ymalloc_stat_processes gauge\n"
                      "ymalloc_stat_processes{outcome=\"read\"} %zu\n"
                      "ymalloc_stat_processes{outcome=\"failed\"} %zu\n"
                      "# HELP ymalloc_stat_read_errors_total Processes that could not be read, over every collection "
                      "since the exporter started.\n"
                      "# TYPE ymalloc_stat_read_errors_total counter\n"
                      "ymalloc_stat_read_errors_total %llu\n",
                      took, r.processes.size(), r.errors.size(), read_errors_);
        out += own;
        return ok;
    }

private:
    const Options &o_;
    History history_;                    // SharedCollection runs one collection at a time
    unsigned long long read_errors_ = 0;
};

MHD_Result answer(MHD_Connection *c, unsigned status, const char *type, const char *body, std::size_t size,
                  bool allow = false)
{
    MHD_Response *r = MHD_create_response_from_buffer(size, const_cast<char *>(body), MHD_RESPMEM_MUST_COPY);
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

MHD_Result answer_text(MHD_Connection *c, unsigned status, const char *text, bool allow = false)
{
    return answer(c, status, "text/plain; charset=utf-8", text, std::strlen(text), allow);
}

// Answers at the first call for a request: a body, if any, is never read.
MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *, std::size_t *, void **)
{
    const bool metrics = std::strcmp(url, "/metrics") == 0;
    if (!metrics && std::strcmp(url, "/") != 0)
        return answer_text(c, MHD_HTTP_NOT_FOUND, "Not found: this server has / and /metrics.\n");
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return answer_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed: GET or HEAD.\n", true);
    if (!metrics)
        return answer(c, MHD_HTTP_OK, "text/html; charset=utf-8", kIndexPage, sizeof kIndexPage - 1);
    std::string text;
    if (!static_cast<SharedCollection *>(cls)->get(text))
        return answer_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "The exposition could not be written.\n");
    return answer(c, MHD_HTTP_OK, kExpositionType, text.data(), text.size());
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
    SharedCollection collection(std::ref(collector));
    MHD_Daemon *d = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ERROR_LOG, 0,
        nullptr, nullptr, on_request, &collection,
        MHD_OPTION_EXTERNAL_LOGGER, on_log, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory,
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

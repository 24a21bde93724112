// ymalloc-stat: the module counters of running processes, read from outside.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collect.h"
#include "exporter.h"
#include "options.h"
#include "output.h"

namespace {

using ymalloc_stat::History;
using ymalloc_stat::Options;
using ymalloc_stat::Round;

// --- output --------------------------------------------------------------------------------------

// Replaces path with text: a file written beside it, synced, then renamed over it.
bool replace_file(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        std::fprintf(stderr, "ymalloc-stat: cannot create a file beside %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "ymalloc-stat: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
    }
    return ok;
}

bool emit(const Options &o, const std::string &text)
{
    if (!o.output.empty())
        return replace_file(o.output, text);
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!ok)
        std::fprintf(stderr, "ymalloc-stat: cannot write the output: %s\n", std::strerror(errno));
    return ok;
}

// One round: reads every process, writes the output. Returns whether every named process was read
// and the output written.
bool round_once(const Options &o, History &history, long round, double seconds)
{
    const Round r = collect_round(o, history, seconds);
    if (o.format == ymalloc_stat::Format::prometheus)  // text and json say it in the document
        for (const std::string &line : ymalloc_stat::unexamined_lines(r.unexamined))
            std::fprintf(stderr, "ymalloc-stat: %s\n", line.c_str());
    std::string text;
    const bool written = render_round(r, o, round, seconds, text);
    return emit(o, text) && written && r.all_read;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ymalloc_stat::parse_options(argc, argv, o))
        return 2;
    if (o.listen)
        return ymalloc_stat::run_exporter(o);
    History history;
    bool ok = true;
    const double start = ymalloc_stat::monotonic_seconds();
    double last = start;
    for (long round = 1; o.count < 0 || round <= o.count; ++round) {
        const double t = ymalloc_stat::monotonic_seconds();
        ok = round_once(o, history, round, round == 1 ? 0 : t - last) && ok;
        last = t;
        if (o.count >= 0 && round == o.count)
            break;
        // rounds keep to the grid start + k * interval, however long a round took
        const double due = start + static_cast<double>(round) * o.interval;
        ymalloc_stat::watch_between_rounds(o, history, due);
        timespec at;
        at.tv_sec = static_cast<time_t>(due);
        at.tv_nsec = static_cast<long>((due - std::floor(due)) * 1e9);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    return ok ? 0 : 1;
}

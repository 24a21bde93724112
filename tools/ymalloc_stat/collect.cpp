// Reading the processes of a round and turning their modules into rows.
#include "collect.h"

#include "census_output.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace ymalloc_stat {

using ymalloc_render::Counts;

std::string clean(const std::string &raw)
{
    std::vector<char> buf(raw.size() + 1);
    ymalloc_render::sanitize_utf8(raw.c_str(), buf.data(), buf.size());
    return buf.data();
}

void put_clean_text(FILE *out, const std::string &s)
{
    for (const unsigned char c : clean(s))
        std::fputc(ymalloc_render::printable(c), out);
}

double start_seconds(std::uint64_t ticks)
{
    // the boot time, in whole seconds since the epoch: read once, it does not change
    static const double boot = [] {
        std::string text;
        if (read_proc_file("/proc/stat", text, 1u << 20) != 0)
            return 0.0;
        const std::size_t at = text.find("\nbtime ");
        return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + 7, nullptr);
    }();
    const long hz = ::sysconf(_SC_CLK_TCK);
    return boot > 0 && hz > 0 ? boot + static_cast<double>(ticks) / static_cast<double>(hz) : 0;
}

namespace {

std::vector<Line> module_lines(const ProcessReading &r)
{
    std::vector<Line> lines;
    for (const Module &m : r.modules) {
        // a name may have been cut inside a UTF-8 sequence, or be any bytes at all
        Line l{m.id, clean(m.component), clean(m.name)};
        l.counts = ymalloc_render::counts_of(m.alloc_cnt, m.free_cnt, m.fail_cnt, m.cur_size, m.cur_req_size);
        lines.push_back(std::move(l));
    }
    return lines;
}

std::vector<Line> component_lines(const std::vector<Line> &modules)
{
    // one line per row of the component table: two rows never merge, even where their names read
    // the same once cleaned
    std::vector<Line> out;
    std::map<std::uint32_t, std::size_t> at;
    for (const Line &m : modules) {
        const std::uint32_t row = ymalloc_render::component_row(m.id);
        auto it = at.find(row);
        if (it == at.end()) {
            at[row] = out.size();
            Line l{m.id, m.component, m.component};
            l.modules = 1;
            l.counts = m.counts;
            out.push_back(std::move(l));
        } else {
            out[it->second].modules += 1;
            out[it->second].counts.add(m.counts);
        }
    }
    return out;  // in the order of each component's smallest id
}

// The pids of every process but the command itself, ascending.
std::vector<long> every_process()
{
    std::vector<long> pids;
    DIR *dir = ::opendir("/proc");
    if (dir == nullptr)
        return pids;
    const long self = static_cast<long>(::getpid());
    while (const dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 0 && pid != self)
            pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// pids without repeats, in the order of their first appearance.
std::vector<long> once_each(const std::vector<long> &pids)
{
    std::vector<long> out;
    std::set<long> seen;
    for (const long pid : pids)
        if (seen.insert(pid).second)
            out.push_back(pid);
    return out;
}

}  // namespace

void History::apply(Process &p, double seconds, bool by_component)
{
    for (Line &l : p.lines) {
        const std::string key = std::to_string(p.pid) + "/" + std::to_string(p.start_time) + "/" +
                                std::to_string(by_component ? ymalloc_render::component_row(l.id) : l.id);
        auto it = seen_.find(key);
        l.peak = l.counts.live_bytes;
        if (it != seen_.end()) {
            const Counts &was = it->second.counts;
            l.peak = std::max(l.peak, it->second.peak);
            if (seconds > 0) {
                l.has_rates = true;
                l.alloc_rate = static_cast<double>(l.counts.allocations - was.allocations) / seconds;
                l.free_rate = static_cast<double>(l.counts.releases - was.releases) / seconds;
                l.live_change = static_cast<long long>(l.counts.live_bytes - was.live_bytes);
            }
        }
        next_[key] = {l.counts, l.peak};
    }
}

void History::end_round()
{
    seen_.swap(next_);
    next_.clear();
    census.end_round();
}

void watch_between_rounds(const Options &o, History &history, double due)
{
    if (o.blocks && o.interval > 0)
        history.workers.watch(history.census, due);
}

Round collect_round(const Options &o, History &history, double seconds, double deadline)
{
    Round round;
    round.started = std::time(nullptr);
    // under --all workers tell which processes use the library, so that a process whose
    // mappings cannot be read in time costs only that time
    std::vector<Reading> late;
    const std::vector<long> pids =
        o.all ? history.workers.survey(every_process(), deadline, late, round.unexamined) : once_each(o.pids);
    CensusRequest request = census_request(o);
    request.rounds = &history.census;  // each worker finds its process's last track in its copy
    std::vector<Reading> readings = history.workers.read(pids, o.all, deadline, o.blocks ? &request : nullptr,
                                                         o.blocks ? kCensusSeconds : kProcessSeconds,
                                                         o.max_records);
    if (!late.empty()) {
        for (Reading &r : late)
            readings.push_back(std::move(r));
        std::stable_sort(readings.begin(), readings.end(),
                         [](const Reading &a, const Reading &b) { return a.reading.pid < b.reading.pid; });
    }
    for (Reading &reading : readings) {
        ProcessReading &r = reading.reading;
        const long pid = r.pid;
        if (reading.passed_over)
            continue;  // as if never listed
        std::shared_ptr<const ProcessCensus> census;
        if (r.status == ProcessStatus::ok && o.blocks && reading.has_census) {
            census = take_census(o, r, reading.start_time, history.census, std::move(reading.census));
        } else if (r.status == ProcessStatus::ok && o.blocks) {
            r.status = ProcessStatus::damaged;
            r.error = "its block census did not come back";
        }
        if (r.status != ProcessStatus::ok) {
            std::fprintf(stderr, "ymalloc-stat: pid %ld: ", pid);
            put_clean_text(stderr, r.error);
            std::fputc('\n', stderr);
            if (!o.all)
                round.all_read = false;
            round.errors.push_back(std::move(r));
            continue;
        }
        Process p{pid, r.command, module_lines(r), reading.start_time, r.program};
        std::vector<Module>().swap(r.modules);  // its rows hold what the round needs
        p.started = reading.start_time != 0 ? start_seconds(reading.start_time) : 0;
        p.census = std::move(census);
        p.modules = p.lines.size();
        for (const Line &l : p.lines)
            p.total.add(l.counts);
        if (o.by == By::component)
            p.lines = component_lines(p.lines);
        history.apply(p, seconds, o.by == By::component);
        round.processes.push_back(std::move(p));
    }
    history.end_round();

    round.with_platform = o.all && o.by == By::component;
    if (round.with_platform) {
        // a component is its row and its name: processes agree on rows but may rename them
        std::map<std::pair<std::uint32_t, std::string>, std::size_t> at;
        for (const Process &p : round.processes) {
            round.platform_total.add(p.total);
            round.platform_modules += p.modules;
            for (const Line &l : p.lines) {
                const std::pair<std::uint32_t, std::string> key{ymalloc_render::component_row(l.id), l.component};
                auto it = at.find(key);
                if (it == at.end()) {
                    at[key] = round.platform.size();
                    round.platform.push_back(l);
                    round.platform.back().has_rates = false;
                } else {
                    round.platform[it->second].modules += l.modules;
                    round.platform[it->second].counts.add(l.counts);
                    round.platform[it->second].id = std::min(round.platform[it->second].id, l.id);
                }
            }
        }
        std::stable_sort(round.platform.begin(), round.platform.end(),
                         [](const Line &a, const Line &b) { return a.id < b.id; });
    }
    return round;
}

}  // namespace ymalloc_stat

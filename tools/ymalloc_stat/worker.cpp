// Workers: a forked child per process read, its answer through a pipe, a time limit each.
#include "worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ymalloc_stat {

namespace {

constexpr std::uint32_t kMagic = 0x594d5357;      // "YMSW"
constexpr std::size_t kTextBytes = 8192;         // command line, error, a mapping's path
constexpr std::size_t kMaps = 1u << 16;          // as parse_maps reads at most
constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD in the flags of /proc/PID/stat

// --- the answer's encoding: fixed-size numbers in the command's own byte order, strings with their
// length first ---------------------------------------------------------------------------------------

class Encoder {
public:
    template <typename T>
    void put(T v)
    {
        out.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    void put(const std::string &s, std::size_t bound)
    {
        const std::size_t n = std::min(s.size(), bound);
        put(static_cast<std::uint32_t>(n));
        out.append(s.data(), n);
    }
    std::string out;
};

class Decoder {
public:
    explicit Decoder(const std::string &in) : in_(in) {}
    template <typename T>
    bool get(T &v)
    {
        if (in_.size() - at_ < sizeof v)
            return false;
        std::memcpy(&v, in_.data() + at_, sizeof v);
        at_ += sizeof v;
        return true;
    }
    bool get(std::string &s, std::size_t bound)
    {
        std::uint32_t n = 0;
        if (!get(n) || n > bound || in_.size() - at_ < n)
            return false;
        s.assign(in_.data() + at_, n);
        at_ += n;
        return true;
    }
    // n bytes as they are
    bool raw(std::string &s, std::size_t n)
    {
        if (in_.size() - at_ < n)
            return false;
        s.assign(in_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool done() const { return at_ == in_.size(); }
    // Whether n items of at least size bytes each can follow: a count is never believed beyond
    // what the bytes left could hold.
    bool fits(std::uint64_t n, std::size_t size) const { return n <= (in_.size() - at_) / size; }

private:
    const std::string &in_;
    std::size_t at_ = 0;
};

constexpr ProcessStatus kLastStatus = ProcessStatus::too_many;

// A field added to the census's records must be added to the answer too.
static_assert(sizeof(CensusBlock) == 72, "the census's records changed");

// Sizes and histogram buckets: a 32-bit key (size, from), then blocks and bytes.
template <typename T>
void put_figures(Encoder &e, const std::vector<T> &figures, std::uint32_t T::*key)
{
    e.put(static_cast<std::uint32_t>(figures.size()));
    for (const T &f : figures) {
        e.put(f.*key);
        e.put(f.blocks);
        e.put(f.bytes);
    }
}

template <typename T>
bool get_figures(Decoder &d, std::vector<T> &figures, std::uint32_t T::*key)
{
    std::uint32_t n = 0;
    if (!d.get(n) || !d.fits(n, 4 + 2 * 8))
        return false;
    figures.resize(n);
    for (T &f : figures)
        if (!d.get(f.*key) || !d.get(f.blocks) || !d.get(f.bytes))
            return false;
    return true;
}

void put_listed(Encoder &e, const std::vector<CensusBlock> &listed)
{
    e.put(static_cast<std::uint32_t>(listed.size()));
    for (const CensusBlock &b : listed) {
        e.put(b.address);
        e.put(b.size);
        e.put(b.refcount);
        const std::size_t len = std::min(b.data_len, kListedBytes);
        e.put(static_cast<std::uint8_t>(len));
        e.out.append(reinterpret_cast<const char *>(b.data), len);
        e.put(b.seen_for);
        e.put(b.head);
    }
}

bool get_listed(Decoder &d, std::vector<CensusBlock> &listed)
{
    std::uint32_t n = 0;
    if (!d.get(n) || !d.fits(n, 8 + 4 + 4 + 1 + 8 + 8))
        return false;
    listed.resize(n);
    for (CensusBlock &b : listed) {
        std::uint8_t len = 0;
        if (!d.get(b.address) || !d.get(b.size) || !d.get(b.refcount) || !d.get(len) || len > kListedBytes)
            return false;
        b.data_len = len;
        for (std::size_t i = 0; i < len; ++i)
            if (!d.get(b.data[i]))
                return false;
        if (!d.get(b.seen_for) || !d.get(b.head))
            return false;
    }
    return true;
}

void encode_census(Encoder &e, const Census &c)
{
    e.put(static_cast<std::uint8_t>(c.status));
    e.put(c.error, kTextBytes);
    for (const std::uint64_t v :
         {std::uint64_t{c.mappings}, std::uint64_t{c.vanished}, std::uint64_t{c.too_large}, c.bytes})
        e.put(v);
    e.put(c.seconds);
    e.put(static_cast<std::uint32_t>(c.modules.size()));
    for (const ModuleCensus &m : c.modules) {
        e.put(m.id);
        e.put(m.blocks_found);
        e.put(m.bytes_found);
        e.put(m.shared_blocks);
        put_figures(e, m.sizes, &CensusSize::size);
        put_figures(e, m.histogram, &CensusBucket::from);
        put_listed(e, m.listed);
        e.put(static_cast<std::uint8_t>(m.has_survivors));
        e.put(m.surviving_blocks);
        e.put(m.surviving_bytes);
    }
    e.put(c.address_offset);
    e.put(static_cast<std::uint8_t>(c.has_track));
    if (c.has_track) {
        const Track &t = c.track;
        e.put(t.first_round);
        e.put(static_cast<std::uint8_t>(t.big_endian));
        e.put(static_cast<std::uint32_t>(t.modules.size()));
        for (const std::uint32_t id : t.modules)
            e.put(id);
        e.put(t.count);
        e.put(static_cast<std::uint64_t>(t.entries.size()));
        e.out.append(t.entries);
    }
}

bool decode_census(Decoder &d, Census &c)
{
    std::uint8_t status = 0;
    std::uint64_t mappings = 0, vanished = 0, too_large = 0;
    std::uint32_t modules = 0;
    if (!d.get(status) || status > static_cast<std::uint8_t>(Status::damaged) || !d.get(c.error, kTextBytes) ||
        !d.get(mappings) || !d.get(vanished) || !d.get(too_large) || !d.get(c.bytes) || !d.get(c.seconds) ||
        !d.get(modules) || !d.fits(modules, 4 + 3 * 8 + 3 * 4 + 1 + 2 * 8))
        return false;
    c.status = static_cast<Status>(status);
    c.mappings = static_cast<std::size_t>(mappings);
    c.vanished = static_cast<std::size_t>(vanished);
    c.too_large = static_cast<std::size_t>(too_large);
    c.modules.resize(modules);
    for (ModuleCensus &m : c.modules) {
        if (!d.get(m.id) || !d.get(m.blocks_found) || !d.get(m.bytes_found) || !d.get(m.shared_blocks) ||
            !get_figures(d, m.sizes, &CensusSize::size) || !get_figures(d, m.histogram, &CensusBucket::from) ||
            !get_listed(d, m.listed))
            return false;
        std::uint8_t survivors = 0;
        if (!d.get(survivors) || survivors > 1 || !d.get(m.surviving_blocks) || !d.get(m.surviving_bytes))
            return false;
        m.has_survivors = survivors != 0;
    }
    std::uint8_t has_track = 0;
    if (!d.get(c.address_offset) || !d.get(has_track) || has_track > 1)
        return false;
    c.has_track = has_track != 0;
    if (!c.has_track)
        return true;
    // a track's entries are checked as they are read (TrackReader); here only its bounds
    Track &t = c.track;
    std::uint32_t ids = 0;
    std::uint64_t len = 0;
    std::uint8_t big_endian = 0;
    if (!d.get(t.first_round) || !d.get(big_endian) || big_endian > 1 || !d.get(ids) || !d.fits(ids, 4))
        return false;
    t.big_endian = big_endian != 0;
    t.modules.resize(ids);
    for (std::uint32_t &id : t.modules)
        if (!d.get(id))
            return false;
    return std::is_sorted(t.modules.begin(), t.modules.end()) && d.get(t.count) && d.get(len) && d.fits(len, 1) &&
           t.count <= len / 3 && d.raw(t.entries, static_cast<std::size_t>(len));
}

// --- in the worker ---------------------------------------------------------------------------------

// A process with no user memory: its mappings read as empty and it has no executable.
bool no_user_memory(const std::string &proc)
{
    std::string maps;
    char exe[16];
    return read_proc_file(proc + "/maps", maps, kMapsBytes) == 0 && maps.empty() &&
           ::readlink((proc + "/exe").c_str(), exe, sizeof exe) < 0 && errno == ENOENT;
}

void fail(Reading &r, ProcessStatus status, const char *why)
{
    r.reading.status = status;
    r.reading.error = why;
}

void write_all(int fd, const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// In the child: keeps only its pipe (a descriptor of the command's, a listening socket or the pipe
// of whoever reads the command's output, must not outlive the command in a worker stuck in a read).
void detach(int fd, pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int std_fd = 0; null >= 0 && std_fd <= 2; ++std_fd)
        if (std_fd != fd)
            ::dup2(null, std_fd);
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        std::vector<int> close_them;
        while (const dirent *e = ::readdir(dir)) {
            const int other = std::atoi(e->d_name);
            struct stat st;
            if (other > 2 && other != fd && other != ::dirfd(dir) && ::fstat(other, &st) == 0 &&
                (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)))
                close_them.push_back(other);
        }
        ::closedir(dir);
        for (const int other : close_them)
            ::close(other);
    }
}

// What a survey found of one pid.
enum Finding : std::uint32_t { kNotUser, kUser, kRefused, kUnreadable };

// Whether pid maps the library, as far as its mappings can be read: a process whose mappings
// cannot be read (and that is no kernel thread, which has none) is not examined.
Finding survey_one(long pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string text, why;
    std::vector<Mapping> maps;
    const int e = read_proc_file(proc + "/maps", text, kMapsBytes);
    if (e == ENOENT || e == ESRCH)
        return kNotUser;  // ended
    if (e == EACCES || e == EPERM) {
        ProcStat st;
        const bool kernel_thread = read_proc_file(proc + "/stat", text, kStatBytes) == 0 && parse_stat(text, st) &&
                                   (st.flags & kKernelThread) != 0;
        return kernel_thread ? kNotUser : kRefused;
    }
    if (e != 0 || !parse_maps(text, maps, why))
        return kUnreadable;
    return maps_library(maps) ? kUser : kNotUser;
}

// A survey's answer for one pid: its place in the list times four, plus its finding.
using Verdict = std::uint32_t;

// Starts a child with a pipe: its pid (the read end in fd), or -1 with errno set. With duplex, the
// pipe is a socket pair that carries the command's requests to the child as well.
template <typename Job>
pid_t start_child(int &fd, const std::vector<int> &others, Job job, bool duplex = false)
{
    const pid_t parent = ::getpid();
    int fds[2];
    if (duplex ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 : ::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        for (const int other : others)
            ::close(other);
        detach(fds[1], parent);
        job(fds[1]);
        ::_exit(0);
    }
    const int e = errno;
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        errno = e;
        return -1;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fd = fds[0];
    return child;
}

// Reads what is there to read of fd into bytes, at most limit in all: 1 at its end, 0 for more
// to come, -1 past the limit or on an error.
int drain(int fd, std::string &bytes, std::size_t limit)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        if (n == 0)
            return 1;
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > limit)
            return -1;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// What a round says of a process whose reading in an earlier round was killed and has not ended.
constexpr const char *kStillStuck = "not read: its reading in an earlier round is still stuck";

std::string late_text(double limit)
{
    return "not read within " + std::to_string(static_cast<long>(std::lround(limit))) + " seconds";
}

int poll_ms(double until)
{
    return static_cast<int>(std::ceil(std::max(0.0, until - monotonic_seconds()) * 1000));
}

}  // namespace

Reading read_one(long pid, bool only_users, const CensusRequest *census, std::size_t max_records)
{
    Reading r;
    r.reading.pid = pid;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string text;
    ProcStat st;
    const bool have_stat = read_proc_file(proc + "/stat", text, kStatBytes) == 0 && parse_stat(text, st);
    if (have_stat)
        r.start_time = st.start_time;
    if (only_users) {
        std::vector<Mapping> maps;
        std::string why;
        if (read_proc_file(proc + "/maps", text, kMapsBytes) != 0 || !parse_maps(text, maps, why) ||
            !maps_library(maps)) {
            fail(r, ProcessStatus::unused, "does not use the library");
            r.passed_over = true;
            return r;
        }
    }
    if (have_stat && st.state == 'Z') {
        fail(r, ProcessStatus::zombie, "zombie process");
        return r;
    }
    if (have_stat && (st.flags & kKernelThread) != 0) {
        fail(r, ProcessStatus::kernel_thread, "kernel thread");
        return r;
    }
    const std::uint64_t start_time = r.start_time;
    Limits limits;
    limits.max_records = max_records;
    r.reading = read_process(pid, limits);
    if (r.reading.status == ProcessStatus::ok && census != nullptr) {
        r.census = census_process(r.reading, *census, r.start_time);
        r.has_census = true;
    }
    // no mappings and no program: a kernel thread, or a process on its way out (its memory let go,
    // not yet a zombie), which has ended
    if (r.reading.status == ProcessStatus::refused && no_user_memory(proc)) {
        ProcStat now;
        if (read_proc_file(proc + "/stat", text, kStatBytes) == 0 && parse_stat(text, now) &&
            (now.flags & kKernelThread) != 0)
            fail(r, ProcessStatus::kernel_thread, "kernel thread");
        else
            fail(r, ProcessStatus::gone, "no such process");
    }
    // a process that ended or became a zombie while it was read says so
    if (r.reading.status != ProcessStatus::ok && r.reading.status != ProcessStatus::gone &&
        read_proc_file(proc + "/stat", text, kStatBytes) == 0 && parse_stat(text, st) && st.start_time == start_time &&
        st.state == 'Z')
        fail(r, ProcessStatus::zombie, "zombie process");
    return r;
}

std::string encode_reading(const Reading &r)
{
    Encoder e;
    const ProcessReading &p = r.reading;
    e.put(kMagic);
    e.put(static_cast<std::int64_t>(p.pid));
    e.put(static_cast<std::uint8_t>(p.status));
    e.put(r.start_time);
    e.put(static_cast<std::uint8_t>(r.passed_over));
    e.put(p.command, kTextBytes);
    e.put(p.program, kTextBytes);
    e.put(p.error, kTextBytes);
    e.put(static_cast<std::uint8_t>(p.layout.pointer_size));
    e.put(static_cast<std::uint8_t>(p.layout.big_endian));
    e.put(p.layout.address_offset);
    const std::size_t maps = std::min(p.maps.size(), kMaps);
    e.put(static_cast<std::uint32_t>(maps));
    for (std::size_t i = 0; i < maps; ++i) {
        const Mapping &m = p.maps[i];
        e.put(m.start);
        e.put(m.end);
        e.put(m.offset);
        e.put(static_cast<std::uint8_t>(m.readable));
        for (int k = 0; k < 4; ++k)
            e.put(m.perms[k]);
        e.put(m.dev);
        e.put(m.inode);
        e.put(m.path, kTextBytes);
    }
    const std::size_t modules = std::min(p.modules.size(), kMaxRecords);
    e.put(static_cast<std::uint32_t>(modules));
    for (std::size_t i = 0; i < modules; ++i) {
        const Module &m = p.modules[i];
        e.put(m.id);
        e.put(m.component, kNameBound);
        e.put(m.name, kNameBound);
        for (const std::uint64_t v : {m.alloc_cnt, m.free_cnt, m.fail_cnt, m.cur_size, m.cur_req_size})
            e.put(v);
    }
    e.put(static_cast<std::uint8_t>(r.has_census));
    if (r.has_census)
        encode_census(e, r.census);
    return std::move(e.out);
}

bool decode_reading(const std::string &bytes, long pid, Reading &out, std::string &why)
{
    Decoder d(bytes);
    out = Reading{};
    ProcessReading &p = out.reading;
    std::uint32_t magic = 0, maps = 0, modules = 0;
    std::int64_t got_pid = 0;
    std::uint8_t status = 0, passed_over = 0, pointer_size = 0, big_endian = 0;
    why = "the reading of this process came back malformed";
    if (!d.get(magic) || magic != kMagic || !d.get(got_pid) || got_pid != pid || !d.get(status) ||
        status > static_cast<std::uint8_t>(kLastStatus) || !d.get(out.start_time) || !d.get(passed_over) || passed_over > 1 || !d.get(p.command, kTextBytes) ||
        !d.get(p.program, kTextBytes) || !d.get(p.error, kTextBytes) || !d.get(pointer_size) || (pointer_size != 4 && pointer_size != 8) ||
        !d.get(big_endian) || big_endian > 1 || !d.get(p.layout.address_offset) || !d.get(maps) || maps > kMaps ||
        !d.fits(maps, 3 * 8 + 1 + 4 + 2 * 8 + 4))
        return false;
    p.pid = pid;
    p.status = static_cast<ProcessStatus>(status);
    out.passed_over = passed_over != 0;
    p.layout.pointer_size = pointer_size;
    p.layout.big_endian = big_endian != 0;
    p.maps.resize(maps);
    for (Mapping &m : p.maps) {
        std::uint8_t readable = 0;
        if (!d.get(m.start) || !d.get(m.end) || !d.get(m.offset) || !d.get(readable) || readable > 1)
            return false;
        m.readable = readable != 0;
        for (int k = 0; k < 4; ++k)
            if (!d.get(m.perms[k]) || std::strchr("rwxsp-", m.perms[k]) == nullptr || m.perms[k] == '\0')
                return false;
        m.perms[4] = '\0';
        if (!d.get(m.dev) || !d.get(m.inode) || !d.get(m.path, kTextBytes) || m.end <= m.start)
            return false;
    }
    if (!d.get(modules) || modules > kMaxRecords || !d.fits(modules, 4 + 4 + 4 + 5 * 8))
        return false;
    p.modules.resize(modules);
    for (Module &m : p.modules)
        if (!d.get(m.id) || !d.get(m.component, kNameBound) || !d.get(m.name, kNameBound) || !d.get(m.alloc_cnt) ||
            !d.get(m.free_cnt) || !d.get(m.fail_cnt) || !d.get(m.cur_size) || !d.get(m.cur_req_size))
            return false;
    std::uint8_t has_census = 0;
    if (!d.get(has_census) || has_census > 1 || (has_census != 0 && !decode_census(d, out.census)) || !d.done())
        return false;
    out.has_census = has_census != 0;
    why.clear();
    return true;
}

// --- in the command --------------------------------------------------------------------------------

void Workers::reap()
{
    std::vector<Lingering> left;
    for (const Lingering &l : lingering_) {
        int status = 0;
        if (::waitpid(l.worker, &status, WNOHANG) == 0)
            left.push_back(l);
    }
    lingering_.swap(left);
}

void Workers::finish(pid_t worker, long target)
{
    int status = 0;
    // a worker just killed takes a moment to end: it lingers only when it does not end in that
    // moment (stuck in an uninterruptible read)
    for (int tries = target != 0 ? 20 : 0; tries > 0 && ::waitpid(worker, &status, WNOHANG) == 0; --tries)
        ::usleep(1000);
    if (::waitpid(worker, &status, WNOHANG) == 0)
        lingering_.push_back({worker, target});
}

bool Workers::lingers(long target) const
{
    return std::any_of(lingering_.begin(), lingering_.end(), [&](const Lingering &l) { return l.target == target; });
}

void Workers::watch(CensusRounds &rounds, double until)
{
    constexpr double kGrace = 1;
    reap();
    struct Watching {
        pid_t worker;
        int fd;
        long pid;
        Track *track;
        std::string bytes;
    };
    std::vector<Watching> watching;
    for (auto &[key, track] : rounds.tracks()) {
        const long pid = key.first;
        if (watching.size() == kWatchers || monotonic_seconds() >= until)
            break;
        if (track.count == 0 || lingers(pid))
            continue;
        std::vector<int> others;
        for (const Watching &w : watching)
            others.push_back(w.fd);
        int fd = -1;
        Track &mine = track;
        const pid_t worker = start_child(fd, others, [&](int pipe) {
            const std::unique_ptr<Memory> memory = open_process_memory(pid);
            Watcher watcher(*memory, mine);
            std::vector<std::uint64_t> newly;
            for (double last = 0;;) {  // mine is the child's own copy
                const double begun = monotonic_seconds();
                if (begun + last >= until)
                    break;
                newly.clear();
                const int e = watcher.pass(newly);
                if (!newly.empty())
                    write_all(pipe, std::string(reinterpret_cast<const char *>(newly.data()), newly.size() * 8));
                if (e != 0)
                    break;
                last = monotonic_seconds() - begun;
                const double pause = std::min(std::max(kWatchPeriod - last, 3 * last), until - monotonic_seconds());
                if (pause > 0)
                    ::usleep(static_cast<useconds_t>(pause * 1e6));
            }
        });
        if (worker >= 0)
            watching.push_back({worker, fd, pid, &track, {}});
    }
    while (!watching.empty()) {
        std::vector<pollfd> polled;
        for (const Watching &w : watching)
            polled.push_back({w.fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), poll_ms(until + kGrace)) < 0 && errno != EINTR)
            break;
        const bool late = monotonic_seconds() >= until + kGrace;
        for (std::size_t k = watching.size(); k-- > 0;) {
            Watching &w = watching[k];
            const int state = polled[k].revents != 0 ? drain(w.fd, w.bytes, 1u << 20) : 0;
            std::size_t used = 0;
            for (; used + 8 <= w.bytes.size(); used += 8) {
                std::uint64_t index;
                std::memcpy(&index, w.bytes.data() + used, 8);
                w.track->set_broken(index);  // an index past the track is ignored
            }
            w.bytes.erase(0, used);
            if (state == 0 && !late)
                continue;
            if (state <= 0)
                ::kill(w.worker, SIGKILL);
            ::close(w.fd);
            finish(w.worker, state == 0 ? w.pid : 0);  // one still reading at the end is stuck
            watching.erase(watching.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    for (const Watching &w : watching) {  // only after a failed poll
        ::kill(w.worker, SIGKILL);
        ::close(w.fd);
        finish(w.worker, w.pid);
    }
}

std::vector<long> Workers::survey(const std::vector<long> &pids, double deadline, std::vector<Reading> &late,
                                  Unexamined &unexamined, double limit)
{
    reap();
    std::vector<long> users;
    if (pids.size() >= (std::size_t{1} << 30))
        return users;
    std::vector<std::uint8_t> found(pids.size(), kNotUser);
    // the list in up to kWorkers slices, each surveyed in turn by a worker of its own
    struct Slice {
        std::size_t next, end;  // the pid whose verdict comes next, and the slice's end
        pid_t worker = -1;
        int fd = -1;
        double due = 0;
        std::string bytes;
    };
    std::vector<Slice> slices;
    const std::size_t per = std::max<std::size_t>(64, (pids.size() + kWorkers - 1) / kWorkers);
    for (std::size_t from = 0; from < pids.size(); from += per)
        slices.push_back({from, std::min(pids.size(), from + per), -1, -1, 0, {}});
    const auto too_late = [&](std::size_t i, const char *why = nullptr) {
        Reading r;
        r.reading.pid = pids[i];
        r.reading.status = ProcessStatus::timeout;
        r.reading.error = why != nullptr ? why : late_text(limit);
        late.push_back(std::move(r));
    };
    const auto over = [&] { return deadline > 0 && monotonic_seconds() >= deadline; };
    for (;;) {
        // a worker for every slice left without one
        for (Slice &s : slices) {
            if (s.worker >= 0 || over())
                continue;
            while (s.next < s.end && lingers(pids[s.next]))
                too_late(s.next++, kStillStuck);
            if (s.next >= s.end)
                continue;
            std::vector<int> others;
            for (const Slice &o : slices)
                if (o.worker >= 0)
                    others.push_back(o.fd);
            const std::size_t from = s.next, to = s.end;
            s.worker = start_child(s.fd, others, [&](int pipe) {
                for (std::size_t i = from; i < to; ++i) {
                    const Verdict v = static_cast<Verdict>(i) << 2 | survey_one(pids[i]);
                    write_all(pipe, std::string(reinterpret_cast<const char *>(&v), sizeof v));
                }
            });
            if (s.worker < 0) {
                s.next = s.end;  // the slice cannot be surveyed: nothing of it is listed
                continue;
            }
            s.due = monotonic_seconds() + limit;
            s.bytes.clear();
        }
        std::vector<pollfd> polled;
        std::vector<Slice *> of;
        double soonest = 0;
        for (Slice &s : slices)
            if (s.worker >= 0) {
                polled.push_back({s.fd, POLLIN, 0});
                of.push_back(&s);
                soonest = of.size() == 1 ? s.due : std::min(soonest, s.due);
            }
        if (polled.empty())
            break;
        if (deadline > 0)
            soonest = std::min(soonest, deadline);
        if (::poll(polled.data(), polled.size(), poll_ms(soonest)) < 0 && errno != EINTR) {
            for (Slice *s : of) {  // cannot happen with valid descriptors
                ::kill(s->worker, SIGKILL);
                ::close(s->fd);
                finish(s->worker, s->next < s->end ? pids[s->next] : 0);
            }
            break;
        }
        for (std::size_t k = 0; k < of.size(); ++k) {
            Slice &s = *of[k];
            // every verdict in order, each within limit of the one before
            int state = polled[k].revents != 0 ? drain(s.fd, s.bytes, (s.end - s.next) * sizeof(Verdict)) : 0;
            std::size_t used = 0;
            for (; used + sizeof(Verdict) <= s.bytes.size(); used += sizeof(Verdict)) {
                Verdict v;
                std::memcpy(&v, s.bytes.data() + used, sizeof v);
                if (v >> 2 != s.next) {
                    state = -1;
                    break;
                }
                found[s.next++] = static_cast<std::uint8_t>(v & 3);
                s.due = monotonic_seconds() + limit;
            }
            s.bytes.erase(0, used);
            const bool stuck = state == 0 && (over() || monotonic_seconds() >= s.due);
            if (state == 0 && !stuck && s.next < s.end)
                continue;
            const bool killed = s.next < s.end;
            if (killed)
                ::kill(s.worker, SIGKILL);
            ::close(s.fd);
            finish(s.worker, killed && monotonic_seconds() >= s.due ? pids[s.next] : 0);
            s.worker = -1;
            if (killed && stuck && monotonic_seconds() >= s.due)
                too_late(s.next);  // stuck on its mappings: the survey goes on after it
            if (killed)
                s.next += 1;
            if (over())
                s.next = s.end;  // the pids not surveyed by the deadline are left out
        }
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (found[i] == kUser)
            users.push_back(pids[i]);
        unexamined.refused += found[i] == kRefused;
        unexamined.unreadable += found[i] == kUnreadable;
    }
    return users;
}

// A batch's worker takes one request at a time, the place of its next pid in the list, and
// answers it with that place, the answer's length and the answer; it ends when its requests end.
// The command asks for the next pid only once the answer before is in, so that each reading has
// its whole limit and a worker killed takes only the pid it was reading with it.
namespace {

struct AnswerHead {
    std::uint32_t index;
    std::uint32_t length;
};

bool read_all(int fd, void *buf, std::size_t len)
{
    for (std::size_t done = 0; done < len;) {
        const ssize_t n = ::read(fd, static_cast<char *>(buf) + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ask(int fd, std::size_t index)
{
    const std::uint32_t i = static_cast<std::uint32_t>(index);
    return ::send(fd, &i, sizeof i, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof i);
}

}  // namespace

std::vector<Reading> Workers::read(const std::vector<long> &pids, bool only_users, double deadline,
                                   const CensusRequest *census, double limit, std::size_t max_records)
{
    reap();
    std::vector<Reading> out(pids.size());
    if (pids.size() >= (std::size_t{1} << 31))
        return out;
    struct Running {
        pid_t worker;
        int fd;
        std::size_t index;  // the pid it is reading
        double due;
        std::string bytes;  // of that pid's answer so far
    };
    std::vector<Running> running;
    const std::string late = late_text(limit);
    const char *const round_ended = "not read: the round reached its time limit";
    // A reading's time: its own limit, within the round's deadline.
    const auto due = [&] {
        const double own = monotonic_seconds() + limit;
        return deadline > 0 ? std::min(own, deadline) : own;
    };
    std::size_t next = 0;
    // The next pid a worker must read, settling on the way those that need none: false when none
    // is left.
    const auto take = [&](std::size_t &index) {
        while (next < pids.size()) {
            const std::size_t i = next++;
            Reading &r = out[i];
            r.reading.pid = pids[i];
            struct stat st;
            if (deadline > 0 && monotonic_seconds() >= deadline) {
                fail(r, ProcessStatus::damaged, round_ended);
            } else if (lingers(pids[i])) {
                fail(r, ProcessStatus::timeout, kStillStuck);
            } else if (pids[i] <= 0 || ::stat(("/proc/" + std::to_string(pids[i])).c_str(), &st) != 0) {
                fail(r, ProcessStatus::gone, "no such process");  // /proc already says so
            } else {
                index = i;
                return true;
            }
        }
        return false;
    };
    // Ends w's worker: killed (stuck: while it reads w.index), or done with its batch.
    const auto end = [&](Running &w, bool kill, bool stuck = false) {
        if (kill)
            ::kill(w.worker, SIGKILL);
        ::close(w.fd);
        finish(w.worker, stuck ? pids[w.index] : 0);
    };
    for (;;) {
        std::size_t index = 0;
        while (running.size() < kWorkers && take(index)) {
            std::vector<int> others;
            for (const Running &w : running)
                others.push_back(w.fd);
            int fd = -1;
            const pid_t worker = start_child(
                fd, others,
                [&](int pipe) {
                    std::uint32_t i = 0;
                    while (read_all(pipe, &i, sizeof i) && i < pids.size()) {
                        const std::string answer = encode_reading(reader_(pids[i], only_users, census, max_records));
                        const AnswerHead head{i, static_cast<std::uint32_t>(
                                                     std::min<std::size_t>(answer.size(), UINT32_MAX))};
                        write_all(pipe, std::string(reinterpret_cast<const char *>(&head), sizeof head));
                        write_all(pipe, answer);
                    }
                },
                true);
            if (worker < 0) {
                const std::string why = std::string("cannot start its reading: ") + std::strerror(errno);
                fail(out[index], ProcessStatus::damaged, why.c_str());
                continue;
            }
            ++started_;
            running.push_back({worker, fd, index, due(), {}});
            if (!ask(fd, index)) {
                fail(out[index], ProcessStatus::damaged, "its reading could not be asked for");
                end(running.back(), true);
                running.pop_back();
            }
        }
        if (running.empty())
            break;

        std::vector<pollfd> polled;
        double soonest = running.front().due;
        for (const Running &w : running) {
            polled.push_back({w.fd, POLLIN, 0});
            soonest = std::min(soonest, w.due);
        }
        if (::poll(polled.data(), polled.size(), poll_ms(soonest)) < 0 && errno != EINTR)
            break;  // cannot happen with valid descriptors; the workers are ended below
        for (std::size_t k = running.size(); k-- > 0;) {
            Running &w = running[k];
            Reading &r = out[w.index];
            const long pid = pids[w.index];
            int state = 0;
            if (polled[k].revents != 0)
                state = drain(w.fd, w.bytes, sizeof(AnswerHead) + answer_bytes_);
            AnswerHead head{};
            const bool headed = w.bytes.size() >= sizeof head;
            if (headed)
                std::memcpy(&head, w.bytes.data(), sizeof head);
            if (headed && head.length <= answer_bytes_ && w.bytes.capacity() < sizeof head + head.length)
                w.bytes.reserve(sizeof head + head.length);  // one buffer for a long answer, never a copy of it
            const bool too_long = state < 0 || (headed && head.length > answer_bytes_);
            const bool foreign = headed && (head.index != w.index || w.bytes.size() > sizeof head + head.length);
            bool kill = false, done = false, stuck = false;
            if (too_long || foreign) {
                const std::string why = too_long ? "its reading came back longer than " +
                                                       std::to_string(answer_bytes_) + " bytes"
                                                 : "the reading of this process came back malformed";
                fail(r, ProcessStatus::damaged, why.c_str());
                done = kill = true;
            } else if (headed && w.bytes.size() == sizeof head + head.length) {
                std::string why;
                w.bytes.erase(0, sizeof head);  // in place: an answer is never held twice
                if (!decode_reading(w.bytes, pid, r, why)) {
                    r = Reading{};
                    r.reading.pid = pid;
                    fail(r, ProcessStatus::damaged, why.c_str());
                }
                std::string().swap(w.bytes);  // the buffer of a long answer goes too
                // the same worker goes on with the next pid; one whose request did not go is
                // taken again by a new worker
                std::size_t following = 0;
                if (state == 0 && take(following)) {
                    if (ask(w.fd, following)) {
                        w.index = following;
                        w.due = due();
                        continue;
                    }
                    next = following;
                }
                done = true;
            } else if (state > 0) {
                fail(r, ProcessStatus::damaged, "its reading ended without an answer");
                done = true;
            } else if (monotonic_seconds() >= w.due) {
                fail(r, ProcessStatus::timeout, deadline > 0 && w.due == deadline ? round_ended : late.c_str());
                done = kill = stuck = true;
            }
            if (!done)
                continue;
            end(w, kill, stuck);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    for (Running &w : running) {  // only after a failed poll
        end(w, true);
        fail(out[w.index], ProcessStatus::damaged, "its reading could not be waited for");
    }
    return out;
}

}  // namespace ymalloc_stat

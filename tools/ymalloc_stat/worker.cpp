// Workers: a forked child per process read, its answer through a pipe, a time limit each.
#include "worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
constexpr std::size_t kAnswerBytes = 256u << 20;  // an answer longer than this is refused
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
    bool done() const { return at_ == in_.size(); }
    // Whether n items of at least size bytes each can follow: a count is never believed beyond
    // what the bytes left could hold.
    bool fits(std::uint64_t n, std::size_t size) const { return n <= (in_.size() - at_) / size; }

private:
    const std::string &in_;
    std::size_t at_ = 0;
};

constexpr ProcessStatus kLastStatus = ProcessStatus::timeout;

// A field added to the census's records must be added to the answer too.
static_assert(sizeof(SeenBlock) == 32 && sizeof(CensusBlock) == 72, "the census's records changed");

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
    e.put(static_cast<std::uint32_t>(c.blocks.size()));
    for (const SeenBlock &b : c.blocks) {
        e.put(b.address);
        e.put(b.id);
        e.put(b.total);
        e.put(b.first_seen);
        e.put(b.refcount);
    }
    e.put(c.address_offset);
}

bool decode_census(Decoder &d, Census &c)
{
    std::uint8_t status = 0;
    std::uint64_t mappings = 0, vanished = 0, too_large = 0;
    std::uint32_t modules = 0, blocks = 0;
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
    if (!d.get(blocks) || !d.fits(blocks, 8 + 4 + 4 + 8 + 4))
        return false;
    c.blocks.resize(blocks);
    for (SeenBlock &b : c.blocks)
        if (!d.get(b.address) || !d.get(b.id) || !d.get(b.total) || !d.get(b.first_seen) || !d.get(b.refcount))
            return false;
    return d.get(c.address_offset);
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

// Whether pid maps the library, as far as its mappings can be read.
bool uses_library(long pid)
{
    std::string text, why;
    std::vector<Mapping> maps;
    return read_proc_file("/proc/" + std::to_string(pid) + "/maps", text, kMapsBytes) == 0 &&
           parse_maps(text, maps, why) && maps_library(maps);
}

// A survey's answer for one pid: its place in the list times two, plus one when it uses the library.
using Verdict = std::uint32_t;

// Starts a child with a pipe: its pid (the read end in fd), or -1 with errno set.
template <typename Job>
pid_t start_child(int &fd, const std::vector<int> &others, Job job)
{
    const pid_t parent = ::getpid();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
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

std::string late_text(double limit)
{
    return "not read within " + std::to_string(static_cast<long>(std::lround(limit))) + " seconds";
}

int poll_ms(double until)
{
    return static_cast<int>(std::ceil(std::max(0.0, until - monotonic_seconds()) * 1000));
}

}  // namespace

Reading read_one(long pid, bool only_users, const CensusRequest *census)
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
    r.reading = read_process(pid);
    if (r.reading.status == ProcessStatus::ok && census != nullptr) {
        r.census = census_process(r.reading, *census);
        r.has_census = true;
    }
    if (r.reading.status == ProcessStatus::refused && no_user_memory(proc))
        fail(r, ProcessStatus::kernel_thread, "kernel thread");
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
    const std::size_t modules = std::min(p.modules.size(), Limits{}.max_records);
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
    if (!d.get(modules) || modules > Limits{}.max_records || !d.fits(modules, 4 + 4 + 4 + 5 * 8))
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
    if (::waitpid(worker, &status, WNOHANG) == 0)
        lingering_.push_back({worker, target});
}

bool Workers::read_listed(long pid, const Layout &layout, Census &c, double limit)
{
    reap();
    if (lingers(pid))
        return false;
    int fd = -1;
    const pid_t worker = start_child(fd, {}, [&](int pipe) {
        ymalloc_stat::read_listed(*open_process_memory(pid), layout, c);  // the child's own copy
        Encoder e;
        for (const ModuleCensus &m : c.modules)
            put_listed(e, m.listed);
        write_all(pipe, e.out);
    });
    if (worker < 0)
        return false;
    std::string bytes;
    const double due = monotonic_seconds() + limit;
    int state = 0;
    while (state == 0 && monotonic_seconds() < due) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, poll_ms(due)) < 0 && errno != EINTR)
            break;
        state = drain(fd, bytes, kAnswerBytes);
    }
    if (state != 1)
        ::kill(worker, SIGKILL);
    ::close(fd);
    finish(worker, state != 1 ? pid : 0);
    if (state != 1)
        return false;
    Decoder d(bytes);
    std::vector<std::vector<CensusBlock>> listed(c.modules.size());
    for (std::vector<CensusBlock> &l : listed)
        if (!get_listed(d, l))
            return false;
    if (!d.done())
        return false;
    for (std::size_t i = 0; i < listed.size(); ++i)
        c.modules[i].listed = std::move(listed[i]);
    return true;
}

bool Workers::lingers(long target) const
{
    return std::any_of(lingering_.begin(), lingering_.end(), [&](const Lingering &l) { return l.target == target; });
}

std::vector<long> Workers::survey(const std::vector<long> &pids, double deadline, std::vector<Reading> &late,
                                  double limit)
{
    reap();
    std::vector<long> users;
    const auto too_late = [&](long pid) {
        Reading r;
        r.reading.pid = pid;
        r.reading.status = ProcessStatus::timeout;
        r.reading.error = late_text(limit);
        late.push_back(std::move(r));
    };
    if (pids.size() >= (std::size_t{1} << 31))
        return users;
    for (std::size_t from = 0; from < pids.size() && (deadline <= 0 || monotonic_seconds() < deadline);) {
        if (lingers(pids[from])) {
            too_late(pids[from++]);
            continue;
        }
        int fd = -1;
        const pid_t worker = start_child(fd, {}, [&](int pipe) {
            for (std::size_t i = from; i < pids.size(); ++i) {
                const Verdict v = static_cast<Verdict>(i) << 1 | (uses_library(pids[i]) ? 1 : 0);
                write_all(pipe, std::string(reinterpret_cast<const char *>(&v), sizeof v));
            }
        });
        if (worker < 0)
            break;  // the survey cannot be taken: nothing is listed
        // every verdict in order, each within limit of the one before
        std::string bytes;
        std::size_t next = from, used = 0;
        double due = monotonic_seconds() + limit;
        int state = 0;
        while (state == 0 && monotonic_seconds() < due && (deadline <= 0 || monotonic_seconds() < deadline)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, poll_ms(deadline > 0 ? std::min(due, deadline) : due)) < 0 && errno != EINTR)
                break;
            state = drain(fd, bytes, (pids.size() - from) * sizeof(Verdict));
            for (; used + sizeof(Verdict) <= bytes.size(); used += sizeof(Verdict)) {
                Verdict v;
                std::memcpy(&v, bytes.data() + used, sizeof v);
                if (v >> 1 != next) {
                    state = -1;
                    break;
                }
                if ((v & 1) != 0)
                    users.push_back(pids[next]);
                ++next;
                due = monotonic_seconds() + limit;
            }
        }
        const bool killed = state != 1 || next < pids.size();
        if (killed)
            ::kill(worker, SIGKILL);
        ::close(fd);
        finish(worker, killed && next < pids.size() ? pids[next] : 0);
        if (next < pids.size() && state != 1 && monotonic_seconds() >= due)
            too_late(pids[next]);  // stuck on its mappings: the survey goes on after it
        from = next + 1;
    }
    return users;
}

std::vector<Reading> Workers::read(const std::vector<long> &pids, bool only_users, double deadline,
                                   const CensusRequest *census, double limit)
{
    reap();
    std::vector<Reading> out(pids.size());
    struct Running {
        std::size_t index;
        pid_t worker;
        int fd;
        double due;
        bool due_to_round;  // due at the round's deadline, before its own limit
        std::string bytes;
    };
    std::vector<Running> running;
    const std::string late = late_text(limit);
    const char *const round_ended = "not read: the round reached its time limit";
    std::size_t next = 0;
    for (;;) {
        while (running.size() < kWorkers && next < pids.size()) {
            const std::size_t i = next++;
            const long pid = pids[i];
            Reading &r = out[i];
            r.reading.pid = pid;
            if (deadline > 0 && monotonic_seconds() >= deadline) {
                fail(r, ProcessStatus::damaged, round_ended);
                continue;
            }
            if (lingers(pid)) {
                r.reading.status = ProcessStatus::timeout;
                r.reading.error = late;
                continue;
            }
            std::vector<int> others;
            for (const Running &w : running)
                others.push_back(w.fd);
            int fd = -1;
            const pid_t worker = start_child(fd, others, [&](int pipe) {
                write_all(pipe, encode_reading(read_one(pid, only_users, census)));
            });
            if (worker < 0) {
                r.reading.status = ProcessStatus::damaged;
                r.reading.error = std::string("cannot start its reading: ") + std::strerror(errno);
                continue;
            }
            // the round's deadline bounds a running reading too
            const double own = monotonic_seconds() + limit;
            running.push_back({i, worker, fd, deadline > 0 ? std::min(own, deadline) : own, deadline > 0 && deadline < own,
                               {}});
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
        const double t = monotonic_seconds();
        for (std::size_t k = running.size(); k-- > 0;) {
            Running &w = running[k];
            Reading &r = out[w.index];
            bool done = false, kill = false;
            if (polled[k].revents != 0) {
                const int state = drain(w.fd, w.bytes, kAnswerBytes);
                std::string why;
                done = state != 0;
                if (state < 0 || (state > 0 && !decode_reading(w.bytes, pids[w.index], r, why))) {
                    r = Reading{};
                    r.reading.pid = pids[w.index];
                    r.reading.status = ProcessStatus::damaged;
                    r.reading.error = state < 0 ? "its reading came back longer than " + std::to_string(kAnswerBytes) +
                                                      " bytes"
                                                : "its reading ended without an answer";
                    kill = state < 0;
                }
            }
            if (!done && t >= w.due) {
                r.reading.status = ProcessStatus::timeout;
                r.reading.error = w.due_to_round ? round_ended : late;
                done = kill = true;
            }
            if (!done)
                continue;
            if (kill)
                ::kill(w.worker, SIGKILL);
            ::close(w.fd);
            finish(w.worker, kill ? pids[w.index] : 0);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    for (const Running &w : running) {  // only after a failed poll
        ::kill(w.worker, SIGKILL);
        ::close(w.fd);
        finish(w.worker, pids[w.index]);
        out[w.index].reading.status = ProcessStatus::damaged;
        out[w.index].reading.error = "its reading could not be waited for";
    }
    return out;
}

}  // namespace ymalloc_stat

// Workers: a forked child per process read, its answer through a pipe, a time limit each.
#include "worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ymalloc_stat {

namespace {

constexpr std::uint32_t kMagic = 0x594d5357;      // "YMSW"
constexpr std::size_t kAnswerBytes = 64u << 20;  // an answer longer than this is refused
constexpr std::size_t kTextBytes = 8192;         // command line, error, a mapping's path
constexpr std::size_t kMaps = 1u << 16;          // as parse_maps reads at most
constexpr std::size_t kStatBytes = 4096;
constexpr std::size_t kMapsBytes = 64u << 20;
constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD in the flags of /proc/PID/stat

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A whole /proc file of at most limit bytes.
bool read_proc_file(const std::string &path, std::string &out, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ok = false;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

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

private:
    const std::string &in_;
    std::size_t at_ = 0;
};

constexpr ProcessStatus kLastStatus = ProcessStatus::timeout;

// --- in the worker ---------------------------------------------------------------------------------

// A process with no user memory: its mappings read as empty and it has no executable.
bool no_user_memory(const std::string &proc)
{
    std::string maps;
    char exe[16];
    return read_proc_file(proc + "/maps", maps, kMapsBytes) && maps.empty() &&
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

// The child: keeps only its pipe (a descriptor of the command's, a listening socket or the pipe of
// whoever reads the command's output, must not outlive the command in a worker stuck in a read),
// reads pid and writes the answer.
[[noreturn]] void run_worker(int fd, long pid, bool only_users, pid_t parent)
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
    write_all(fd, encode_reading(read_one(pid, only_users)));
    ::_exit(0);
}

}  // namespace

bool parse_stat(const std::string &text, ProcStat &out)
{
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    // fields 3 (state) to 22 (starttime), one space before each
    std::size_t at = close + 1;
    std::uint64_t fields[20] = {};
    char state = '?';
    for (int field = 3; field <= 22; ++field) {
        if (at >= text.size() || text[at] != ' ')
            return false;
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\n')
            ++at;
        if (at == start)
            return false;
        if (field == 3) {
            if (at - start != 1)
                return false;
            state = text[start];
            continue;
        }
        std::uint64_t v = 0;
        for (std::size_t i = start; i < at; ++i) {
            const char c = text[i];
            if (i == start && c == '-' && at - start > 1)
                continue;  // a signed field (priority, nice): never one of ours
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
                return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        fields[field - 3] = v;
    }
    out.state = state;
    out.flags = fields[9 - 3];
    out.start_time = fields[22 - 3];
    return true;
}

Reading read_one(long pid, bool only_users)
{
    Reading r;
    r.reading.pid = pid;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string text;
    ProcStat st;
    const bool have_stat = read_proc_file(proc + "/stat", text, kStatBytes) && parse_stat(text, st);
    if (have_stat)
        r.start_time = st.start_time;
    if (only_users) {
        std::vector<Mapping> maps;
        std::string why;
        if (!read_proc_file(proc + "/maps", text, kMapsBytes) || !parse_maps(text, maps, why) ||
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
    if (r.reading.status == ProcessStatus::refused && no_user_memory(proc))
        fail(r, ProcessStatus::kernel_thread, "kernel thread");
    // a process that ended or became a zombie while it was read says so
    if (r.reading.status != ProcessStatus::ok && r.reading.status != ProcessStatus::gone &&
        read_proc_file(proc + "/stat", text, kStatBytes) && parse_stat(text, st) && st.start_time == start_time &&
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
        !d.get(p.error, kTextBytes) || !d.get(pointer_size) || (pointer_size != 4 && pointer_size != 8) ||
        !d.get(big_endian) || big_endian > 1 || !d.get(p.layout.address_offset) || !d.get(maps) || maps > kMaps)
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
    if (!d.get(modules) || modules > Limits{}.max_records)
        return false;
    p.modules.resize(modules);
    for (Module &m : p.modules)
        if (!d.get(m.id) || !d.get(m.component, kNameBound) || !d.get(m.name, kNameBound) || !d.get(m.alloc_cnt) ||
            !d.get(m.free_cnt) || !d.get(m.fail_cnt) || !d.get(m.cur_size) || !d.get(m.cur_req_size))
            return false;
    if (!d.done())
        return false;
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

std::vector<Reading> Workers::read(const std::vector<long> &pids, bool only_users, double deadline, double limit)
{
    reap();
    std::vector<Reading> out(pids.size());
    struct Running {
        std::size_t index;
        pid_t worker;
        int fd;
        double due;
        std::string bytes;
    };
    std::vector<Running> running;
    const pid_t self = ::getpid();
    const std::string late = "not read within " + std::to_string(static_cast<long>(std::lround(limit))) + " seconds";
    std::size_t next = 0;
    for (;;) {
        while (running.size() < kWorkers && next < pids.size()) {
            const std::size_t i = next++;
            const long pid = pids[i];
            Reading &r = out[i];
            r.reading.pid = pid;
            if (deadline > 0 && now() >= deadline) {
                fail(r, ProcessStatus::damaged, "not read: the round reached its time limit");
                continue;
            }
            if (std::any_of(lingering_.begin(), lingering_.end(), [&](const Lingering &l) { return l.target == pid; })) {
                r.reading.status = ProcessStatus::timeout;
                r.reading.error = late;
                continue;
            }
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                r.reading.status = ProcessStatus::damaged;
                r.reading.error = std::string("cannot start its reading: ") + std::strerror(errno);
                continue;
            }
            const pid_t worker = ::fork();
            if (worker == 0) {
                ::close(fds[0]);
                for (const Running &other : running)
                    ::close(other.fd);
                run_worker(fds[1], pid, only_users, self);
            }
            ::close(fds[1]);
            if (worker < 0) {
                ::close(fds[0]);
                r.reading.status = ProcessStatus::damaged;
                r.reading.error = std::string("cannot start its reading: ") + std::strerror(errno);
                continue;
            }
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            running.push_back({i, worker, fds[0], now() + limit, {}});
        }
        if (running.empty())
            break;

        std::vector<pollfd> polled;
        double soonest = running.front().due;
        for (const Running &w : running) {
            polled.push_back({w.fd, POLLIN, 0});
            soonest = std::min(soonest, w.due);
        }
        const double wait = std::max(0.0, soonest - now());
        if (::poll(polled.data(), polled.size(), static_cast<int>(std::ceil(wait * 1000))) < 0 && errno != EINTR)
            break;  // cannot happen with valid descriptors; the workers are ended below
        const double t = now();
        for (std::size_t k = running.size(); k-- > 0;) {
            Running &w = running[k];
            Reading &r = out[w.index];
            bool done = false, kill = false;
            if (polled[k].revents != 0) {
                char buf[65536];
                for (;;) {
                    const ssize_t n = ::read(w.fd, buf, sizeof buf);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && errno == EAGAIN)
                        break;
                    if (n > 0 && w.bytes.size() + static_cast<std::size_t>(n) <= kAnswerBytes) {
                        w.bytes.append(buf, static_cast<std::size_t>(n));
                        continue;
                    }
                    done = true;
                    std::string why;
                    if (n == 0 && decode_reading(w.bytes, pids[w.index], r, why))
                        break;
                    r = Reading{};
                    r.reading.pid = pids[w.index];
                    r.reading.status = ProcessStatus::damaged;
                    if (n > 0) {
                        r.reading.error = "its reading came back longer than " + std::to_string(kAnswerBytes) + " bytes";
                        kill = true;
                    } else {
                        r.reading.error = "its reading ended without an answer";
                    }
                    break;
                }
            }
            if (!done && t >= w.due) {
                r.reading.status = ProcessStatus::timeout;
                r.reading.error = late;
                done = kill = true;
            }
            if (!done)
                continue;
            if (kill)
                ::kill(w.worker, SIGKILL);
            ::close(w.fd);
            finish(w.worker, pids[w.index]);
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

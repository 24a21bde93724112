// ymalloc-stat --all over a machine of many processes that do not use the library, against ps -e
// on the same machine in the same run; and the command given many pids that do not exist. Run in a
// pid namespace of its own (bench/run does where it may), both see only its processes, not the
// other programs of a shared machine, which --all would read (those that use the library) too.
//
// The bench forks PROCESSES children (default 5,000) that wait to be killed (none maps the
// library: this program does not link it), then runs `ps -e` and `ymalloc-stat --all --json`
// alternately, REPETITIONS times each, output to /dev/null, and takes the medians of their wall
// times. With the children gone it runs the command once over MISSING pids (default 30,000) that
// name no process (from the machine's pid_max up). Prints one JSON object.
//
//   ymalloc_stat_all TOOL [PROCESSES [REPETITIONS [MISSING]]]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "ymalloc_stat_all: %s\n", what);
    std::exit(1);
}

// Runs argv with its output to /dev/null: the wall time, or -1 when it did not exit with one of
// the statuses allowed.
double timed_run(const std::vector<std::string> &args, int allowed_status = 0)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const double t = now();
    const pid_t child = fork();
    if (child < 0)
        die("no fork");
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double took = now() - t;
    return WIFEXITED(status) && WEXITSTATUS(status) == allowed_status ? took : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool exists(long pid)
{
    struct stat st;
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        die("usage: ymalloc_stat_all TOOL [PROCESSES [REPETITIONS [MISSING]]]");
    const std::string tool = argv[1];
    const long processes = argc > 2 ? std::atol(argv[2]) : 5000;
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
    const long missing = argc > 4 ? std::atol(argv[4]) : 30000;

    std::vector<pid_t> children;
    int ready[2];
    if (pipe(ready) != 0)
        die("no pipe");
    for (long i = 0; i < processes; ++i) {
        const pid_t c = fork();
        if (c < 0)
            break;  // the machine's limit: the report says how many there were
        if (c == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            const char r = 'r';
            if (write(ready[1], &r, 1) != 1)
                _exit(1);
            close(ready[1]);
            for (;;)
                pause();
        }
        children.push_back(c);
    }
    close(ready[1]);
    for (std::size_t got = 0; got < children.size();) {
        char buf[4096];
        const ssize_t n = read(ready[0], buf, sizeof buf);
        if (n <= 0)
            die("a child did not start");
        got += static_cast<std::size_t>(n);
    }
    close(ready[0]);

    std::vector<double> ps, all;
    for (int r = 0; r < repetitions; ++r) {
        ps.push_back(timed_run({"ps", "-e"}));
        all.push_back(timed_run({tool, "--all", "--json"}));
        if (ps.back() < 0 || all.back() < 0)
            die("ps -e or ymalloc-stat --all failed");
    }
    long machine = 0;  // every process of the machine, the children included
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *e = readdir(proc))
            machine += e->d_name[0] >= '1' && e->d_name[0] <= '9' ? 1 : 0;
        closedir(proc);
    }
    for (const pid_t c : children)
        kill(c, SIGKILL);
    for (const pid_t c : children)
        waitpid(c, nullptr, 0);

    // pids that name no process; the command says "no such process" of each, with status 1. They
    // are taken at and above the machine's pid_max, where no process can start while the command
    // runs: on a busy machine a free pid below it may be taken mid-run, and then read for real.
    long pid_max = 32768;
    if (FILE *f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%ld", &pid_max) != 1)
            pid_max = 32768;
        std::fclose(f);
    }
    std::vector<std::string> args = {tool, "--json"};
    for (long pid = pid_max; pid < 0x7fffffff && static_cast<long>(args.size()) - 2 < missing; ++pid)
        if (!exists(pid))
            args.push_back(std::to_string(pid));
    const double gone = timed_run(args, 1);
    if (gone < 0)
        die("ymalloc-stat over missing pids did not exit with 1");

    const double p = median(ps), a = median(all);
    std::printf("{\"children\": %zu, \"processes\": %ld, \"own_pid_namespace\": %s, \"repetitions\": %d, "
                "\"ps_seconds\": %.4f, \"all_seconds\": %.4f, \"ratio\": %.3f,\n \"missing\": %zu, "
                "\"missing_seconds\": %.4f}\n",
                children.size(), machine, getpid() == 1 ? "true" : "false", repetitions, p, a, a / p, args.size() - 2,
                gone);
    return 0;
}

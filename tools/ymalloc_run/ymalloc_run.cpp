// ymalloc-run: runs a program with libymalloc_preload.so in place. It checks that the program can
// take a preload (a dynamically linked ELF program, or a script whose interpreter is one), sets
// the environment the preload reads, and becomes the program with execv: the program keeps the
// process, its exit status, its output and its signals.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "help.h"

namespace {

constexpr int kUsage = 2, kRefused = 126, kCannotRun = 127;

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ymalloc-run: %s\nTry 'ymalloc-run --help'.\n", what.c_str());
    return kUsage;
}

int cannot_run(const std::string &program, const std::string &why)
{
    std::fprintf(stderr, "ymalloc-run: cannot run '%s': %s\n", program.c_str(), why.c_str());
    return kCannotRun;
}

bool executable_file(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0 && access(path.c_str(), F_OK) == 0;
}

// PROGRAM as execvp would find it: itself when it holds a '/', else the first executable file
// of that name in PATH (the shell's default path when PATH is unset). Empty when there is none.
std::string find_program(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
    std::size_t at = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (dir.empty())
            dir = ".";
        const std::string candidate = dir + "/" + program;
        if (executable_file(candidate))
            return candidate;
        if (colon == std::string::npos)
            return "";
        at = colon + 1;
    }
}

enum class Linking { dynamic, static_program, not_elf, unreadable };

// Whether the ELF file at path asks for a program interpreter (the dynamic loader, which is what
// reads LD_PRELOAD). Reads only the header and the program headers, bounded.
Linking linking_of(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Linking::unreadable;
    unsigned char header[64] = {};
    const ssize_t got = pread(fd, header, sizeof header, 0);
    Linking result = Linking::not_elf;
    if (got >= 52 && std::memcmp(header, ELFMAG, SELFMAG) == 0) {
        const bool is64 = header[EI_CLASS] == ELFCLASS64;
        const bool little = header[EI_DATA] == ELFDATA2LSB;
        auto word = [&](const unsigned char *p, int n) {
            std::uint64_t v = 0;
            for (int i = 0; i < n; ++i)
                v |= std::uint64_t{p[little ? i : n - 1 - i]} << (8 * i);
            return v;
        };
        const std::uint64_t phoff = is64 ? word(header + 32, 8) : word(header + 28, 4);
        const unsigned phentsize = static_cast<unsigned>(word(header + (is64 ? 54 : 42), 2));
        const unsigned phnum = static_cast<unsigned>(word(header + (is64 ? 56 : 44), 2));
        result = Linking::static_program;
        if (phentsize < (is64 ? 56u : 32u) || phnum > 4096)
            result = Linking::unreadable;
        std::vector<unsigned char> ph(phentsize);
        for (unsigned i = 0; result == Linking::static_program && i < phnum; ++i) {
            if (pread(fd, ph.data(), phentsize, static_cast<off_t>(phoff + std::uint64_t{i} * phentsize)) !=
                static_cast<ssize_t>(phentsize)) {
                result = Linking::unreadable;
                break;
            }
            if (word(ph.data(), 4) == PT_INTERP)
                result = Linking::dynamic;
        }
    }
    close(fd);
    return result;
}

// The interpreter a script names on its "#!" line, or empty.
std::string script_interpreter(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "";
    char line[256] = {};
    const ssize_t got = pread(fd, line, sizeof line - 1, 0);
    close(fd);
    if (got < 3 || line[0] != '#' || line[1] != '!')
        return "";
    const char *p = line + 2;
    while (*p == ' ' || *p == '\t')
        ++p;
    return std::string(p, std::strcspn(p, " \t\n"));
}

std::string directory_of_self()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string s(self, static_cast<std::size_t>(n));
    return s.substr(0, s.rfind('/'));
}

// The preload (by its soname, libymalloc_preload.so.1): in the library directory beside the bin directory this command is
// installed to, or, for the command in a build tree, in the build tree.
std::string find_preload(std::string &looked)
{
    const std::string dir = directory_of_self();
    const std::string candidates[] = {dir + "/" YMALLOC_RUN_LIBDIR_FROM_BINDIR "/" YMALLOC_RUN_PRELOAD_NAME,
                                      dir + "/" YMALLOC_RUN_BUILD_DIR_FROM_HERE "/" YMALLOC_RUN_PRELOAD_NAME};
    for (const std::string &c : candidates) {
        looked += (looked.empty() ? "" : ", ") + c;
        char real[PATH_MAX];
        if (!c.empty() && c[0] == '/' && realpath(c.c_str(), real) != nullptr)
            return real;
    }
    return "";
}

enum Option { kReport = 1, kFormat, kVersion, kHelp = 'h' };
const option kLongOptions[] = {{"report", required_argument, nullptr, kReport},
                               {"format", required_argument, nullptr, kFormat},
                               {"version", no_argument, nullptr, kVersion},
                               {"help", no_argument, nullptr, kHelp},
                               {nullptr, 0, nullptr, 0}};

}  // namespace

int main(int argc, char **argv)
{
    std::string report, format = "text";
    bool want_report = false;
    opterr = 0;
    for (;;) {
        // '+': the first word that is not an option is PROGRAM; what follows is its own
        const int c = getopt_long(argc, argv, "+:h", kLongOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case kReport:
            report = optarg;
            want_report = true;
            if (report.empty())
                return usage_error("--report needs a file name (- for standard error)");
            break;
        case kFormat:
            format = optarg;
            if (format != "text" && format != "json" && format != "prometheus")
                return usage_error("--format must be text, json or prometheus, not '" + format + "'");
            break;
        case kVersion:
            std::printf("ymalloc-run %s\n", YMALLOC_VERSION);
            return 0;
        case kHelp:
            std::fputs(ymalloc_run::kHelp, stdout);
            return 0;
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default: {
            const char *word = argv[optind - 1];
            if (std::strncmp(word, "--", 2) == 0 && optopt != 0)
                return usage_error(std::string(word).substr(0, std::strcspn(word, "=")) + " takes no value");
            if (std::strncmp(word, "--", 2) == 0)
                return usage_error(std::string("unknown option '") + word + "'");
            return usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        }
        }
    }
    if (optind >= argc)
        return usage_error("no PROGRAM given");
    const std::string program = argv[optind];
    const std::string path = find_program(program);
    if (path.empty())
        return cannot_run(program, "not found");
    if (access(path.c_str(), F_OK) != 0)
        return cannot_run(program, std::strerror(errno));
    if (access(path.c_str(), X_OK) != 0)
        return cannot_run(program, std::strerror(errno));
    std::string checked = path;
    if (const std::string interpreter = script_interpreter(path); !interpreter.empty())
        checked = interpreter;
    if (linking_of(checked) == Linking::static_program) {
        std::fprintf(stderr, "ymalloc-run: '%s' is statically linked: no preload can reach it, so it is not run\n",
                     checked.c_str());
        return kRefused;
    }

    std::string looked;
    const std::string preload = find_preload(looked);
    if (preload.empty())
        return cannot_run(program, "libymalloc_preload.so not found (looked for " + looked + ")");
    if (preload.find_first_of(": \t") != std::string::npos)
        return cannot_run(program, "the preload's path holds a space or a ':', which LD_PRELOAD cannot carry: " +
                                       preload);

    // The preload's libraries (libymalloc and the rest) are found as any library's are: the
    // loader's own paths. A tree installed elsewhere (a prefix) is added to LD_LIBRARY_PATH for
    // PROGRAM, or the loader would leave the preload out with no more than a warning.
    if (void *h = dlopen(preload.c_str(), RTLD_NOW | RTLD_LOCAL); h != nullptr) {
        dlclose(h);
    } else {
        const std::string libdir = preload.substr(0, preload.rfind('/'));
        const char *old_path = std::getenv("LD_LIBRARY_PATH");
        setenv("LD_LIBRARY_PATH", (old_path != nullptr && old_path[0] != '\0' ? libdir + ":" + old_path : libdir).c_str(),
               1);
    }
    const char *old = std::getenv("LD_PRELOAD");
    const std::string preloads = old != nullptr && old[0] != '\0' ? preload + ":" + old : preload;
    setenv("LD_PRELOAD", preloads.c_str(), 1);
    if (want_report) {
        if (report != "-" && report[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) == nullptr)
                return cannot_run(program, std::string("the report's directory: ") + std::strerror(errno));
            report = std::string(cwd) + "/" + report;
        }
        setenv("YMALLOC_RUN_REPORT", report.c_str(), 1);
        setenv("YMALLOC_RUN_FORMAT", format.c_str(), 1);
        setenv("YMALLOC_RUN_PID", std::to_string(getpid()).c_str(), 1);
    } else {
        unsetenv("YMALLOC_RUN_REPORT");
        unsetenv("YMALLOC_RUN_FORMAT");
        unsetenv("YMALLOC_RUN_PID");
    }
    std::fflush(stdout);
    execv(path.c_str(), argv + optind);
    if (errno == ENOEXEC) {
        // a script without "#!": the shell runs it, as execvp would
        std::vector<char *> args{const_cast<char *>("/bin/sh"), const_cast<char *>(path.c_str())};
        for (int i = optind + 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv("/bin/sh", args.data());
    }
    return cannot_run(program, std::strerror(errno));
}

#!/usr/bin/env python3
"""Real programs from Debian, unmodified, on the preload: each run under ymalloc-run and without
it, with the same exit status and the same output required, the report it writes at exit
possible (releases never above allocations, no failure), and ymalloc-stat reading it while it
runs (for the Python program, a census of the quiet process equal to its counters).

    programs_test.py CASE --run PATH --stat PATH [--emulator "qemu-arm -L ..."] [--arm-root DIR]

CASE is python, sqlite, git, gxx, xz, regrtest:NAME (a test of Python's own regression suite,
its cases passing, failing and skipped exactly as without the preload), or arm (two armhf
programs from Debian under qemu, the ARM preload given to the emulated loader).

Exit status 0 passed, 1 failed, 77 skipped (with the reason on standard output)."""

import argparse
import json
import random
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

SKIP = 77
ARGS = None
STAT_PREFIX = []
PYTHON = "/usr/bin/python3.11"  # Debian's, whatever python3 is first in PATH


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def need(path):
    if not shutil.which(path):
        raise Skipped(f"{path} is not installed")


def run_both(argv, cwd=None, stdin=None, env=None, compare_stderr=True, timeout=600):
    """argv without and with the preload: both results, and the preloaded run's report."""
    env = dict(os.environ if env is None else env)
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        plain = subprocess.run(argv, cwd=cwd, input=stdin, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=timeout)
        preloaded = subprocess.run([ARGS.run, "--report", report, "--format", "json", "--"] + argv, cwd=cwd,
                                   input=stdin, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=timeout)
        check(plain.returncode == preloaded.returncode,
              f"{argv[0]}: status {plain.returncode} without the preload, {preloaded.returncode} with it: "
              f"{preloaded.stderr[-2000:]!r}")
        check(plain.stdout == preloaded.stdout, f"{argv[0]}: standard output differs")
        if compare_stderr:
            check(plain.stderr == preloaded.stderr,
                  f"{argv[0]}: standard error differs: {plain.stderr[-500:]!r} / {preloaded.stderr[-500:]!r}")
        rep = consistent(report, argv[0])
    return plain, preloaded, rep


def consistent(report_path, what):
    check(os.path.exists(report_path), f"{what}: no report written")
    with open(report_path) as f:
        report = json.load(f)
    check(report["modules"], f"{what}: an empty report")
    for m in report["modules"]:
        check(m["releases"] <= m["allocations"], f"{what}: {m['name']} releases above allocations")
        check(m["failures"] == 0, f"{what}: {m['name']} counts {m['failures']} failures")
        check(m["component"] == "plugin", f"{what}: a row outside the preload's component: {m}")
    return report


def names(report):
    return {m["name"] for m in report["modules"]}


def stat(pid, *opts):
    r = subprocess.run(STAT_PREFIX + [ARGS.stat, "--json", *opts, str(pid)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=120)
    check(r.returncode == 0, f"ymalloc-stat {' '.join(opts)}: {r.returncode} {r.stderr.strip()}")
    return json.loads(r.stdout)["processes"][0]


def read_while_running(proc, want_name):
    """ymalloc-stat reads the running process again and again until it ends: at least one reading
    names want_name, and no reading fails other than by the process having gone."""
    seen = False
    while proc.poll() is None:
        r = subprocess.run(STAT_PREFIX + [ARGS.stat, "--json", str(proc.pid)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=120)
        if r.returncode == 0:
            mods = json.loads(r.stdout)["processes"][0]["modules"]
            seen = seen or any(m["name"] == want_name for m in mods)
            for m in mods:
                check(m["releases"] <= m["allocations"], f"read while running: {m}")
        elif proc.poll() is None:  # a process that ended meanwhile (a zombie, gone) is no failure
            err = r.stderr.strip()
            check(any(t in err for t in ("no such process", "zombie", "exec in progress", "does not use")),
                  f"ymalloc-stat failed on a running process: {err}")
        time.sleep(0.05)
    return seen


# --- the programs --------------------------------------------------------------------------------

PYTHON_PROGRAM = r'''
import ctypes, ctypes.util, json, sqlite3, subprocess, sys, threading

def work(n, out):
    db = sqlite3.connect(":memory:")
    db.execute("create table t (k integer primary key, v text)")
    db.executemany("insert into t (v) values (?)", ((str(i) * (i % 7 + 1),) for i in range(n)))
    out.append((n, db.execute("select count(*), sum(length(v)) from t").fetchone()))
    db.close()

results = []
threads = [threading.Thread(target=work, args=(2000 + 500 * i, results)) for i in range(6)]
for t in threads: t.start()
for t in threads: t.join()
print(sorted(results))
child = subprocess.run([sys.executable, "-c", "import json; print(json.dumps({'child': [1, 2, 3]}))"],
                       capture_output=True, text=True, check=True)
print(child.stdout.strip())
libc = ctypes.CDLL(None)   # the process's own strdup and free, the ones every library binds to
libc.strdup.restype = ctypes.c_void_p
p = libc.strdup(b"through ctypes")
print(ctypes.string_at(p).decode())
libc.free(ctypes.c_void_p(p))
sqlite = ctypes.CDLL(ctypes.util.find_library("sqlite3"))   # dlopen of a library
sqlite.sqlite3_libversion.restype = ctypes.c_char_p
print("sqlite", sqlite.sqlite3_libversion().decode() == sqlite3.sqlite_version)
print(json.dumps({"words": sorted(set("the quick brown fox jumps over the lazy dog".split()))}))
sys.stdout.flush()
if len(sys.argv) > 1:
    print("ready", flush=True)
    sys.stdin.readline()
'''


def case_python():
    need(PYTHON)
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "program.py")
        with open(script, "w") as f:
            f.write(PYTHON_PROGRAM)
        _, _, rep = run_both([PYTHON, script])
        check({"libpython3.11.so.1.0", "libc.so.6"} & names(rep) or "python3.11" in names(rep),
              f"python: rows {sorted(names(rep))}")
        # quiet and read from outside: the counters, and a census equal to them
        report = os.path.join(tmp, "report.json")
        p = subprocess.Popen([ARGS.run, "--report", report, "--format", "json", PYTHON, script, "wait"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            for line in p.stdout:
                if line.strip() == "ready":
                    break
            got = stat(p.pid)
            rows = {m["name"]: m for m in got["modules"]}
            check(any(n.startswith("python3") or n.startswith("libpython3") for n in rows), f"rows {sorted(rows)}")
            census = stat(p.pid, "--blocks")
            for m in census["modules"]:
                check(m["blocks_found"] == m["live_blocks"] and m["bytes_found"] == m["live_bytes"],
                      f"census of {m['name']}: {m['blocks_found']} blocks, {m['bytes_found']} bytes; "
                      f"counters {m['live_blocks']}, {m['live_bytes']}")
        finally:
            p.stdin.write("\n")
            p.stdin.close()
            check(p.wait(timeout=120) == 0, "the waiting program failed")
        consistent(report, "python (read from outside)")


def sqlite_script(rows):
    lines = ["create table item (id integer primary key, name text, grp integer, price real);", "begin;"]
    for i in range(rows):
        lines.append(f"insert into item (name, grp, price) values ('item{i:06d}{'x' * (i % 40)}', {i % 97}, {i * 0.25});")
    lines += ["commit;", "create index item_grp on item (grp);",
              "select grp, count(*), round(sum(price), 2), max(length(name)) from item group by grp order by grp;",
              "select count(*) from item a join item b on a.grp = b.grp where a.id < 2000 and b.id < 2000;",
              "update item set price = price * 1.5 where grp % 3 = 0;",
              "delete from item where grp % 5 = 1;",
              "vacuum;",
              "select count(*), round(sum(price), 2) from item;",
              "with recursive n(x) as (select 1 union all select x + 1 from n where x < 50000) "
              "select count(*), sum(x) from n;"]
    return "\n".join(lines) + "\n"


def case_sqlite():
    need("sqlite3")
    script = sqlite_script(ARGS.rows).encode()
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "test.db")
        _, _, rep = run_both(["sh", "-c", 'rm -f "$0"; exec sqlite3 "$0"', db], stdin=script)
        check(any(n.startswith("libsqlite3.so") for n in names(rep)), f"sqlite3: rows {sorted(names(rep))}")
        os.unlink(db)
        # read while it runs
        p = subprocess.Popen([ARGS.run, "sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        p.stdin.write(script)
        p.stdin.close()
        seen = read_while_running(p, next(n for n in names(rep) if n.startswith("libsqlite3.so")))
        check(p.wait() == 0, "sqlite3 read while running failed")
        check(seen, "ymalloc-stat never saw libsqlite3 while sqlite3 ran")


def case_git():
    need("git")
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, GIT_AUTHOR_NAME="A U Thor", GIT_AUTHOR_EMAIL="a@example.org",
                   GIT_COMMITTER_NAME="C O Mitter", GIT_COMMITTER_EMAIL="c@example.org",
                   GIT_AUTHOR_DATE="2026-01-01T00:00:00Z", GIT_COMMITTER_DATE="2026-01-01T00:00:00Z",
                   HOME=tmp, GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
        for variant in ("plain", "preloaded"):
            repo = os.path.join(tmp, variant)
            os.makedirs(repo)
            for i in range(300):
                with open(os.path.join(repo, f"file{i:03d}.txt"), "w") as f:
                    f.write(f"line {i}\n" * (i + 1))
        outputs = {}
        for variant in ("plain", "preloaded"):
            repo = os.path.join(tmp, variant)
            prefix = [] if variant == "plain" else [ARGS.run, "--report", os.path.join(tmp, "report.json"),
                                                    "--format", "json", "--"]
            steps = [["git", "init", "-q", "-b", "main", "."], ["git", "add", "."],
                     ["git", "commit", "-q", "-m", "first"], ["sh", "-c", "echo more >> file001.txt"],
                     ["git", "commit", "-q", "-a", "-m", "second"], ["git", "log", "--stat", "--format=%H %s"],
                     ["git", "gc", "-q"], ["git", "fsck", "--strict"]]
            outs = []
            for step in steps:
                r = subprocess.run(prefix + step if step[0] == "git" else step, cwd=repo, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                outs.append((step, r.returncode, r.stdout, r.stderr.replace(repo.encode(), b"REPO")))
            outputs[variant] = outs
        for a, b in zip(outputs["plain"], outputs["preloaded"]):
            check(a[1] == b[1] and a[2] == b[2] and a[3] == b[3], f"git {a[0]}: differs: {a[1:]} / {b[1:]}")
        check(outputs["plain"][5][1] == 0 and b"first" in outputs["plain"][5][2], "git log")
        rep = consistent(os.path.join(tmp, "report.json"), "git")
        check("git" in names(rep), f"git: rows {sorted(names(rep))}")


CXX_SOURCE = r'''
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>
template <typename T> struct Tree { std::map<std::string, std::vector<T>> kids; };
int main(int argc, char **argv) {
    Tree<std::unique_ptr<int>> t;
    for (int i = 0; i < argc * 100; ++i) t.kids[std::to_string(i)].push_back(std::make_unique<int>(i));
    std::vector<std::string> keys;
    for (auto &[k, v] : t.kids) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys.empty() ? 1 : 0;
}
'''


def case_gxx():
    need("g++")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "prog.cpp")
        with open(src, "w") as f:
            f.write(CXX_SOURCE)
        objs = []
        for variant in ("plain", "preloaded"):
            obj = os.path.join(tmp, variant + ".o")
            argv = ["g++", "-std=c++17", "-O2", "-g0", "-frandom-seed=1", "-c", src, "-o", obj]
            if variant == "preloaded":
                argv = [ARGS.run, "--report", os.path.join(tmp, "report.json"), "--format", "json"] + argv
            r = subprocess.run(argv, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"", f"g++ ({variant}): {r.stderr[-1000:]!r}")
            with open(obj, "rb") as f:
                objs.append(f.read())
        check(objs[0] == objs[1], "g++ wrote another object file under the preload")
        rep = consistent(os.path.join(tmp, "report.json"), "g++")
        check(rep["modules"], "g++: empty report")


def case_xz():
    need("xz")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        with open(data, "wb") as f:
            # compressible but not trivial: words of a small pseudo-random language
            rng = random.Random(12345)
            words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
            for _ in range(ARGS.xz_megabytes):
                f.write(b" ".join(rng.choices(words, k=1024 * 1024 // 6)))
        with open(data, "rb") as f:
            raw = f.read()
        plain, _, rep = run_both(["xz", "-6", "-T2", "-c"], stdin=raw)
        back = subprocess.run([ARGS.run, "xz", "-d", "-c"], input=plain.stdout, stdout=subprocess.PIPE, timeout=600)
        check(back.returncode == 0 and back.stdout == raw, "xz -d under the preload gave other data back")
        lzma = next((n for n in names(rep) if n.startswith("liblzma.so")), None)
        check(lzma is not None, f"xz: rows {sorted(names(rep))}")
        # read while it compresses
        with open(data, "rb") as inp:
            p = subprocess.Popen([ARGS.run, "xz", "-6", "-T2", "-c"], stdin=inp, stdout=subprocess.DEVNULL)
            seen = read_while_running(p, lzma)
        check(p.wait() == 0 and seen, "ymalloc-stat never saw liblzma while xz ran")


def regrtest_outcomes(junit):
    """Each case of a regrtest junit file: passed, skipped, failure or error."""
    out = {}
    for tc in ET.parse(junit).getroot().iter("testcase"):
        status = "passed"
        for child in tc:
            if child.tag in ("skipped", "failure", "error"):
                status = child.tag
        out[tc.get("classname", "") + "." + tc.get("name", "")] = status
    return out


def case_regrtest(name):
    need(PYTHON)
    if not os.path.exists(f"/usr/lib/python3.11/test/{name}.py") and \
            not os.path.isdir(f"/usr/lib/python3.11/test/{name}"):
        raise Skipped(f"Debian's libpython3.11-testsuite does not ship {name}")
    with tempfile.TemporaryDirectory() as tmp:
        results = {}
        for variant in ("plain", "preloaded"):
            junit = os.path.join(tmp, variant + ".xml")
            argv = [PYTHON, "-m", "test", "--junit-xml", junit, name]
            if variant == "preloaded":
                argv = [ARGS.run, "--report", os.path.join(tmp, "report.json"), "--format", "json"] + argv
            r = subprocess.run(argv, cwd=tmp, env=dict(os.environ, TMPDIR=tmp), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=900)
            results[variant] = (r.returncode, regrtest_outcomes(junit) if os.path.exists(junit) else {}, r.stdout)
        (rc0, plain, out0), (rc1, pre, out1) = results["plain"], results["preloaded"]
        check(plain, f"{name}: no cases ran without the preload: {out0[-1000:]!r}")
        check(rc0 == rc1, f"{name}: status {rc0} without the preload, {rc1} with it: {out1[-3000:]!r}")
        differ = sorted(k for k in set(plain) | set(pre) if plain.get(k) != pre.get(k))
        check(not differ, f"{name}: cases that differ: " +
              ", ".join(f"{k} {plain.get(k)} -> {pre.get(k)}" for k in differ[:10]))
        consistent(os.path.join(tmp, "report.json"), name)
        print(f"{name}: {len(plain)} cases, {sum(v == 'passed' for v in plain.values())} passed, "
              f"{sum(v == 'skipped' for v in plain.values())} skipped, the same under the preload")


# armhf programs from Debian and what they need beyond the cross toolchain's C and C++ libraries
ARM_PACKAGES = ["xz-utils", "liblzma5", "sqlite3", "libsqlite3-0", "libreadline8", "libtinfo6", "zlib1g"]


def arm_root():
    """The armhf packages, fetched with apt-get download once into the cache and unpacked."""
    cache = os.path.abspath(ARGS.arm_cache)
    root = os.path.join(cache, "root")
    done = os.path.join(cache, "unpacked")
    if os.path.exists(done):
        return root
    os.makedirs(cache, exist_ok=True)
    r = subprocess.run(["apt-get", "download", "-q"] + [p + ":armhf" for p in ARM_PACKAGES], cwd=cache,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    check(r.returncode == 0, "apt-get download of the armhf packages failed: " + r.stdout[-2000:])
    for deb in sorted(f for f in os.listdir(cache) if f.endswith(".deb")):
        subprocess.run(["dpkg-deb", "-x", os.path.join(cache, deb), root], check=True, timeout=120)
    open(done, "w").close()
    return root


def case_arm():
    """xz and the SQLite shell, armhf builds from Debian, under qemu with the ARM preload: the same
    status and output as without it, possible reports, ymalloc-stat reading them as they run."""
    check(ARGS.emulator and ARGS.arm_preload, "the arm case needs --emulator and --arm-preload")
    root = arm_root()
    emu = shlex.split(ARGS.emulator)
    libpath = ":".join([os.path.join(root, "lib/arm-linux-gnueabihf"), os.path.join(root, "usr/lib/arm-linux-gnueabihf"),
                        emu[emu.index("-L") + 1] + "/lib"])
    base = [emu[0], "-L", emu[emu.index("-L") + 1], "-E", "LD_LIBRARY_PATH=" + libpath]

    def both(program, args, stdin, want_object):
        with tempfile.TemporaryDirectory() as tmp:
            report = os.path.join(tmp, "report.json")
            plain = subprocess.run(base + [program] + args, input=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=600)
            # the shell becomes the emulator, whose pid the emulated program sees as its own
            pre = ["sh", "-c", 'exec "$0" -E "YMALLOC_RUN_PID=$$" "$@"', base[0]] + base[1:] + [
                "-E", "LD_PRELOAD=" + ARGS.arm_preload, "-E", "YMALLOC_RUN_REPORT=" + report,
                "-E", "YMALLOC_RUN_FORMAT=json", program] + args
            p = subprocess.Popen(pre, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            reads = []

            def feed():
                out, err = p.communicate(stdin, timeout=600)
                reads.append((out, err))
            import threading
            t = threading.Thread(target=feed)
            t.start()
            seen = read_while_running(p, want_object)
            t.join()
            out, err = reads[0]
            what = os.path.basename(program)
            check(p.returncode == plain.returncode, f"{what}: status {plain.returncode} / {p.returncode}: {err[-500:]!r}")
            check(out == plain.stdout and err == plain.stderr, f"{what}: output differs under the preload")
            rep = consistent(report, what)
            check(want_object in names(rep), f"{what}: rows {sorted(names(rep))}")
            check(seen, f"{what}: ymalloc-stat never named {want_object} while it ran")
            return plain.stdout

    rng = random.Random(7)
    data = b" ".join(rng.choices([b"red", b"green", b"blue", b"cyan", b"magenta"], k=400000))
    packed = both(os.path.join(root, "usr/bin/xz"), ["-6", "-c"], data, "liblzma.so.5.4.1")
    back = subprocess.run(base + [os.path.join(root, "usr/bin/xz"), "-d", "-c"], input=packed,
                          stdout=subprocess.PIPE, timeout=600)
    check(back.stdout == data, "armhf xz: the data did not come back")
    both(os.path.join(root, "usr/bin/sqlite3"), ["-init", "/dev/null", ":memory:"],
         sqlite_script(ARGS.rows).encode(), "libsqlite3.so.0.8.6")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("case")
    ap.add_argument("--run", required=True)
    ap.add_argument("--stat", required=True)
    ap.add_argument("--rows", type=int, default=60000)
    ap.add_argument("--xz-megabytes", type=int, default=8)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--arm-preload", default="")
    ap.add_argument("--arm-cache", default="armhf-programs")
    ARGS = ap.parse_args()
    ARGS.run, ARGS.stat = os.path.abspath(ARGS.run), os.path.abspath(ARGS.stat)
    if ARGS.emulator:
        # ymalloc-stat is the ARM build too, under the same emulator
        global STAT_PREFIX
        STAT_PREFIX = shlex.split(ARGS.emulator)
    cases = {"python": case_python, "sqlite": case_sqlite, "git": case_git, "gxx": case_gxx, "xz": case_xz,
             "arm": case_arm}
    try:
        if ARGS.case.startswith("regrtest:"):
            case_regrtest(ARGS.case.split(":", 1)[1])
        else:
            cases[ARGS.case]()
    except Skipped as e:
        print("skipped:", e)
        return SKIP
    except Failure as e:
        print("FAILED:", e)
        return 1
    except subprocess.TimeoutExpired as e:
        print("FAILED: timed out:", e.cmd)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

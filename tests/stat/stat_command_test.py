#!/usr/bin/env python3
"""ymalloc-stat against live processes this test starts: the fixture (known counters, printed by
the process itself), the demo, a process without the library, and damaged tables.

    stat_command_test.py CASE --tool PATH --fixture PATH --demo PATH [--emulator "qemu-arm -L ..."]
                         [--man ymalloc-stat.1]

With --emulator (the ARM build) the command, the fixture and the demo all run under it.

Exit status 0 passed, 1 failed, 77 skipped (with the reason on standard output)."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
EMULATOR = []


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Fixture:
    """The fixture process: its own counters, and commands over a pipe."""

    def __init__(self, path, before=(), libdir=None, loader=None):
        """path run under the emulator, itself under the commands of before (unshare ...), through
        the dynamic loader when one is given; libdir comes first in the loader's library path."""
        argv = list(before) + emulator_with(libdir) + ([loader] if loader else []) + [path]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=library_env(libdir))
        self.pid = self.proc.pid
        self.stats = self._read_stats()

    def _read_stats(self):
        stats = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "end":
                return stats
            parts = line.split()
            check(parts[0] == "module", "fixture said: " + line)
            stats[int(parts[1], 16)] = [int(v) for v in parts[2:]]
        raise Failure("fixture ended early")

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        if text == "stats":
            return self._read_stats()
        return self.proc.stdout.readline().strip()

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        if self.alive():
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            check(self.proc.wait(timeout=30) == 0, "fixture ended badly")


def library_env(libdir):
    env = dict(os.environ)
    if libdir:
        env["LD_LIBRARY_PATH"] = libdir + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    return env


def emulator_with(libdir):
    """The emulator's command, its guest's library path led by libdir."""
    if not libdir:
        return list(EMULATOR)
    out = []
    for word in EMULATOR:
        out.append(word.replace("LD_LIBRARY_PATH=", "LD_LIBRARY_PATH=%s:" % libdir))
    return out


def run(args, tool, *argv, user=None):
    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    p = subprocess.run(EMULATOR + [tool] + [str(a) for a in argv], capture_output=True, timeout=60,
                       preexec_fn=drop if user == "nobody" else None)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace")


def parse_json(text):
    # strict: the whole text one document, valid UTF-8 already checked by the decode above
    return json.loads(text)


def json_documents(text):
    """The JSON documents of --interval rounds, one after another."""
    docs, at, dec = [], 0, json.JSONDecoder()
    while at < len(text):
        doc, at = dec.raw_decode(text, at)
        docs.append(doc)
        while at < len(text) and text[at].isspace():
            at += 1
    return docs


def module_counts(m):
    return [m["allocations"], m["releases"], m["failures"], m["live_bytes"], m["requested_bytes"]]


def expect_modules_exact(modules, stats):
    check([m["id"] for m in modules] == sorted(stats), "ids %s, the process has %s"
          % ([hex(m["id"]) for m in modules], [hex(i) for i in sorted(stats)]))
    keys = {"id", "id_hex", "component", "name", "allocations", "releases", "failures", "live_blocks",
            "live_bytes", "requested_bytes", "head_overhead"}
    for m in modules:
        s = stats[m["id"]]
        check(set(m) == keys, "module keys %s" % sorted(m))
        check(module_counts(m) == s, "0x%08x: read %s, the process says %s" % (m["id"], module_counts(m), s))
        check(m["live_blocks"] == s[0] - s[1] and m["head_overhead"] == s[3] - s[4], "derived counts")
        check(m["id_hex"] == "0x%08x" % m["id"], "id_hex")


# --- the Prometheus text exposition grammar -----------------------------------------------------

METRIC = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
LVALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(r"^(%s)(?:\{(%s=%s(?:,%s=%s)*,?)?\})? ([-+]?(?:[0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?"
                    r"|NaN|Inf))(?: -?[0-9]+)?$" % (METRIC, LABEL, LVALUE, LABEL, LVALUE))
HELP = re.compile(r"^# HELP (%s) (?:[^\\\n]|\\[\\n])*$" % METRIC)
TYPE = re.compile(r"^# TYPE (%s) (counter|gauge|histogram|summary|untyped)$" % METRIC)
PAIR = re.compile(r'(%s)="((?:[^"\\\n]|\\[\\"n])*)"' % LABEL)


def unescape(v):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "\\": "\\", '"': '"'}[m.group(1)], v)


def parse_prometheus(text):
    """Checks every line against the grammar, families contiguous with one HELP and TYPE each before
    their samples, counters named _total, no repeated series. Returns {(metric, labels): value}."""
    check(text.endswith("\n"), "exposition ends with a newline")
    samples, types, done, current = {}, {}, set(), None
    for line in text.split("\n")[:-1]:
        if line.startswith("#"):
            h, t = HELP.match(line), TYPE.match(line)
            check(h or t, "bad comment line: %r" % line)
            name = (h or t).group(1)
            if name != current:
                check(name not in done, "family %s is split" % name)
                if current:
                    done.add(current)
                current = name
            if t:
                check(name not in types, "two TYPE lines for " + name)
                types[name] = t.group(2)
            continue
        m = SAMPLE.match(line)
        check(m, "bad sample line: %r" % line)
        name = m.group(1)
        check(name == current and name in types, "sample of %s outside its family" % name)
        if types[name] == "counter":
            check(name.endswith("_total"), "counter %s" % name)
        labels = tuple((k, unescape(v)) for k, v in PAIR.findall(m.group(2) or ""))
        check((name, labels) not in samples, "repeated series %s %s" % (name, labels))
        samples[(name, labels)] = float(m.group(3))
    return samples, types


METRICS = [("ymalloc_allocations_total", "counter", 0), ("ymalloc_releases_total", "counter", 1),
           ("ymalloc_failures_total", "counter", 2), ("ymalloc_live_bytes", "gauge", 3),
           ("ymalloc_requested_bytes", "gauge", 4)]


def start_time(pid):
    """When process pid started, in seconds since the epoch, as /proc tells it."""
    with open("/proc/%d/stat" % pid) as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        boot = int(re.search(r"^btime (\d+)$", f.read(), re.M).group(1))
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def text_rows(text):
    """The module rows of a text report: {id: [counts...]}."""
    rows = {}
    for line in text.splitlines():
        if re.match(r"^0x[0-9a-f]{8}  ", line):
            fields = line.split()
            rows[int(fields[0], 16)] = [int(v) for v in fields[-7:]]
    return rows


def component_of(i):
    """The fixture's component of module id i, from its component table."""
    if i & 0x80000000:
        return "anonymous"
    return {0x003: "ipc", 0x004: "config", 0x008: "netd", 0x7ff: "invalid"}[(i >> 20) & 0x7ff]


def unused_pid():
    for pid in range(os.getpid() + 7919, 4 << 22):
        if not os.path.exists("/proc/%d" % pid):
            return pid
    raise Failure("no free pid")


# --- cases ----------------------------------------------------------------------------------------

def case_fixture_exact(a):
    """Every counter of every module in every format equals the process's own ymalloc_get_stats."""
    f = Fixture(a.fixture)
    try:
        rc, out, err = run(a, a.tool, "--json", f.pid)
        check(rc == 0, "exit %d: %s" % (rc, err))
        doc = parse_json(out)
        check(set(doc) == {"processes", "errors"} and doc["errors"] == [], "document: %s" % sorted(doc))
        (proc,) = doc["processes"]
        check(proc["pid"] == f.pid and a.fixture in proc["command"], "pid and command")
        expect_modules_exact(proc["modules"], f.stats)
        names = {m["id"]: (m["component"], m["name"]) for m in proc["modules"]}
        check(names[0x00300001] == ("ipc", "ipc") and names[0x80000100] == ("anonymous", "annonymous")
              and names[0x7ff00001] == ("invalid", ""), "names %s" % names)
        totals = proc["totals"]
        check(totals["modules"] == len(f.stats) and
              totals["allocations"] == sum(s[0] for s in f.stats.values()) and
              totals["live_bytes"] == sum(s[3] for s in f.stats.values()), "totals %s" % totals)

        rc, out, err = run(a, a.tool, f.pid)
        check(rc == 0, "text exit %d" % rc)
        check(out.startswith("pid %d: " % f.pid), "text starts with the pid: %r" % out[:40])
        rows = text_rows(out)
        for i, s in f.stats.items():
            r = rows[i]
            check([r[0], r[1], r[2], r[4], r[5]] == s, "text row 0x%08x %s vs %s" % (i, r, s))

        rc, out, err = run(a, a.tool, "--format", "prometheus", f.pid)
        check(rc == 0, "prometheus exit %d" % rc)
        samples, types = parse_prometheus(out)
        for name, kind, _ in METRICS + [("ymalloc_live_blocks", "gauge", None)]:
            check(types.get(name) == kind, "%s is a %s" % (name, types.get(name)))
        for i, s in f.stats.items():
            comp = names[i][0]
            labels = (("pid", str(f.pid)), ("component", comp), ("id", "0x%08x" % i))
            for name, _, k in METRICS:
                check(samples.get((name, labels)) == s[k], "%s%s = %s, not %s" % (name, labels,
                                                                                   samples.get((name, labels)), s[k]))
            check(samples[("ymalloc_live_blocks", labels)] == s[0] - s[1], "live blocks")
        check(len(samples) == 6 * len(f.stats) + 2, "one sample per metric and module, two for the process")
        check(samples.get(("ymalloc_process_info", (("pid", str(f.pid)), ("program", "stat_fixture")))) == 1 and
              types["ymalloc_process_info"] == "gauge", "process info %s" % [k for k in samples if "process" in k[0]])
        started = samples.get(("ymalloc_process_start_time_seconds", (("pid", str(f.pid)),)))
        check(started is not None and abs(started - start_time(f.pid)) < 0.02,
              "start time %s, the process started at %.2f" % (started, start_time(f.pid)))
        check(f.command("stats") == f.stats, "the process's counters did not move")
    finally:
        f.close()


def case_by_component(a):
    """--by component sums the modules of each component, per process; JSON and text agree."""
    f = Fixture(a.fixture)
    try:
        rc, out, err = run(a, a.tool, "--by", "component", "--json", f.pid)
        check(rc == 0, "exit %d %s" % (rc, err))
        (proc,) = parse_json(out)["processes"]
        want = {}
        for i, s in f.stats.items():
            w = want.setdefault(component_of(i), [0, 0, 0, 0, 0, 0])
            w[0] += 1
            for k in range(5):
                w[k + 1] += s[k]
        got = {c["component"]: [c["modules"]] + module_counts(c) for c in proc["components"]}
        check(got == want, "components %s, expected %s" % (got, want))
        rc, out, err = run(a, a.tool, "--by", "component", f.pid)
        for line in out.splitlines()[3:-1]:
            fields = line.split()
            w = want[fields[0]]
            check(int(fields[1]) == w[0] and int(fields[2]) == w[1], "text row %s" % line)
    finally:
        f.close()


def case_all(a):
    """--all finds every process using the library (two fixtures, not the command itself) and sums
    components over them; processes that cannot be read go to errors without changing the status."""
    f1, f2 = Fixture(a.fixture), Fixture(a.fixture)
    try:
        rc, out, err = run(a, a.tool, "--all", "--json")
        check(rc == 0, "exit %d %s" % (rc, err))
        doc = parse_json(out)
        check(set(doc) == {"processes", "errors", "not_examined"}, "document: %s" % sorted(doc))
        pids = {p["pid"] for p in doc["processes"]} | {e["pid"] for e in doc["errors"]}
        check({f1.pid, f2.pid} <= pids, "pids %s lack the fixtures %d %d" % (pids, f1.pid, f2.pid))
        for p in doc["processes"]:
            if p["pid"] in (f1.pid, f2.pid):
                expect_modules_exact(p["modules"], f1.stats if p["pid"] == f1.pid else f2.stats)
            check("ymalloc-stat" not in p["command"].split(" ")[0], "the command found itself")

        rc, out, err = run(a, a.tool, "--all", "--by", "component", "--json")
        check(rc == 0, "exit %d" % rc)
        doc = parse_json(out)
        plat = {c["component"]: c for c in doc["platform"]["components"]}
        per = {}
        for p in doc["processes"]:
            for c in p["components"]:
                per.setdefault(c["component"], [0, 0])
                per[c["component"]][0] += c["allocations"]
                per[c["component"]][1] += c["live_bytes"]
        check({k: [v["allocations"], v["live_bytes"]] for k, v in plat.items()} == per, "platform sums")
        check(doc["platform"]["processes"] == len(doc["processes"]), "platform process count")
        check(plat["ipc"]["allocations"] >= 2 * (f1.stats[0x00300001][0] + f1.stats[0x00300005][0]), "ipc sum")

        rc, out, err = run(a, a.tool, "--all", "--by", "component")
        check(rc == 0 and re.search(r"^all \d+ process(es)?: \d+ modules? in \d+ components?$", out, re.M),
              "text platform block:\n" + out)
    finally:
        f1.close()
        f2.close()


def case_formats(a):
    """Hostile component names reach every format escaped: JSON parses back to the bytes (invalid
    UTF-8 shown as '?'), Prometheus labels follow the grammar, text rows stay one line each."""
    f = Fixture(a.fixture)
    try:
        check(f.command("name") == "named", "fixture renamed ipc")
        want = 'ipc "quoted" back\\slash\nline\x01\x7f??-and-then-some-more-to-pass-63-'
        check(len(want.encode()) == 63, "the expected name is the 63-byte cut")
        rc, out, err = run(a, a.tool, "--json", f.pid)
        check(rc == 0, "exit %d" % rc)
        mods = {m["id"]: m for m in parse_json(out)["processes"][0]["modules"]}
        check(mods[0x00300001]["component"] == want and mods[0x00300001]["name"] == want,
              "json name %r" % mods[0x00300001]["component"])
        rc, out, err = run(a, a.tool, "--format", "prometheus", f.pid)
        samples, _ = parse_prometheus(out)
        label = want.replace("\x01", "?").replace("\x7f", "?")
        key = ("ymalloc_allocations_total", (("pid", str(f.pid)), ("component", label), ("id", "0x00300001")))
        check(key in samples, "prometheus label %r not among %s" % (label, [k for k in samples][:3]))
        rc, out, err = run(a, a.tool, f.pid)
        rows = [l for l in out.splitlines() if l.startswith("0x")]
        check(len(rows) == len(f.stats), "text has one line per module: %d" % len(rows))
        check(all(not re.search(r"[\x00-\x1f\x7f]", l) for l in out.splitlines()), "no control bytes in text")
    finally:
        f.close()


def case_demo(a):
    """The demo, running with three threads: read twice, its counters only grow. Its progress to a
    pipe holds no carriage return."""
    demo = subprocess.Popen(EMULATOR + [a.demo, "--seconds", "30", "--threads", "3"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        reads = []
        for _ in range(2):
            rc, out, err = run(a, a.tool, "--json", demo.pid)
            check(rc == 0, "exit %d %s" % (rc, err))
            (proc,) = parse_json(out)["processes"]
            reads.append({m["id"]: m for m in proc["modules"]})
            time.sleep(0.2)
        first, second = reads
        check(len(first) >= 8, "modules %d" % len(first))
        comps = {m["component"] for m in second.values()}
        check({"ipc", "config"} <= comps, "components %s" % comps)
        for i, m in first.items():
            check(second[i]["allocations"] >= m["allocations"] and second[i]["releases"] >= m["releases"],
                  "0x%08x went backwards" % i)
            check(m["allocations"] >= m["releases"], "more releases than allocations")
        rc, out, err = run(a, a.tool, "--format", "prometheus", demo.pid)
        parse_prometheus(out)
        check(demo.poll() is None, "the demo still runs")
    finally:
        demo.terminate()
        demo.wait(timeout=30)
    # to a pipe the progress is a plain line a second and the last, no carriage return
    p = subprocess.run(EMULATOR + [a.demo, "--seconds", "1.2", "--threads", "2"], capture_output=True, timeout=60)
    err = p.stderr.decode("utf-8", "replace")
    lines = err.splitlines()
    check(p.returncode == 0 and "\r" not in err and 2 <= len(lines) <= 3, "demo progress to a pipe: %r" % err)
    check(all(re.match(r"^\[ymalloc demo\] +\d+\.\ds +\d+ operations", l) for l in lines), "progress lines %r" % lines)


def case_unreadable(a):
    """A nonexistent pid and a process without the library: status 1, stderr names the pid and why;
    the processes that could be read are still reported."""
    missing = unused_pid()
    rc, out, err = run(a, a.tool, missing)
    check(rc == 1 and "pid %d: no such process" % missing in err, "exit %d, %r" % (rc, err))
    plain = subprocess.Popen(["sleep", "60"])
    f = Fixture(a.fixture)
    try:
        rc, out, err = run(a, a.tool, "--json", f.pid, missing, plain.pid)
        check(rc == 1, "exit %d" % rc)
        doc = parse_json(out)
        check([p["pid"] for p in doc["processes"]] == [f.pid], "processes")
        errors = {e["pid"]: e["error"] for e in doc["errors"]}
        check(errors[missing] == "no such process", "errors %s" % errors)
        check("does not use the library" in errors[plain.pid], "errors %s" % errors)
        check("pid %d: does not use the library" % plain.pid in err, err)
    finally:
        plain.kill()
        plain.wait()
        f.close()


def case_unprivileged(a):
    """A reader without the kernel's ptrace access to a root process is refused, plainly."""
    if os.getuid() != 0:
        print("skipped: needs root to start a target that an unprivileged reader may not read "
              "(no root-owned process using the library is started otherwise)")
        return SKIP
    # The build tree may sit where the unprivileged user cannot reach (a checkout in a private
    # temporary directory): that user runs a copy of the command from a directory it may enter.
    # The command needs nothing from the build tree.
    place = tempfile.mkdtemp(prefix="ymalloc-stat-")
    os.chmod(place, 0o755)
    tool = os.path.join(place, "ymalloc-stat")
    shutil.copy2(a.tool, tool)
    os.chmod(tool, 0o755)
    f = Fixture(a.fixture)
    try:
        rc, out, err = run(a, tool, f.pid, user="nobody")
        check(rc == 1, "exit %d %r" % (rc, err))
        check("pid %d: permission denied" % f.pid in err and "CAP_SYS_PTRACE" in err, err)
        yama = os.path.exists("/proc/sys/kernel/yama")
        check(("kernel.yama.ptrace_scope" in err) == yama, "yama mention: %r" % err)
        # --all as a user who may read nothing says how many processes it could not examine, and why,
        # in every format; that is no error of a named process
        rc, out, err = run(a, tool, "--all", "--json", user="nobody")
        doc = parse_json(out)
        check(rc == 0 and f.pid not in [p["pid"] for p in doc["processes"]], "--all as nobody")
        (refused,) = doc["not_examined"]
        check(refused["processes"] >= 1 and refused["why"].startswith("permission denied: ") and
              "CAP_SYS_PTRACE" in refused["why"], "not examined: %s" % doc["not_examined"])
        rc, out, err = run(a, tool, "--all", user="nobody")
        lines = out.splitlines()
        check(rc == 0 and len(lines) >= 1 and
              re.fullmatch(r"\d+ process(es)? not examined: permission denied: .*CAP_SYS_PTRACE.*", lines[-1]),
              "text --all as nobody: %d %r" % (rc, out))
        rc, out, err = run(a, tool, "--all", "--format", "prometheus", user="nobody")
        parse_prometheus(out) if out else None
        check(rc == 0 and re.search(r"^ymalloc-stat: \d+ process(es)? not examined: permission denied", err, re.M),
              "prometheus --all as nobody: %d %r" % (rc, err))
        check(f.command("stats") == f.stats, "the target is undisturbed")
    finally:
        f.close()
        shutil.rmtree(place, ignore_errors=True)


def case_damaged(a):
    """A table damaged on purpose is an error for that process, never a hang or crash; the target
    stays alive and undisturbed, and reads exactly again once repaired."""
    f = Fixture(a.fixture)
    try:
        for kind, why in [("cycle", "reached twice"), ("wild", "not in readable memory"), ("unaligned", "not aligned")]:
            check(f.command("damage " + kind) == "damaged", "fixture damaged " + kind)
            rc, out, err = run(a, a.tool, f.pid)
            check(rc == 1 and "pid %d: damaged table" % f.pid in err and why in err, "%s: %d %r" % (kind, rc, err))
            rc, out, err = run(a, a.tool, "--json", "--all")
            doc = parse_json(out)
            errors = {e["pid"]: e["error"] for e in doc["errors"]}
            check(rc == 0 and "damaged table" in errors.get(f.pid, ""), "%s under --all: %d %s" % (kind, rc, errors))
            check(f.alive(), "the target survived " + kind)
            check(f.command("restore") == "restored", "restored")
            rc, out, err = run(a, a.tool, "--json", f.pid)
            check(rc == 0, "repaired: exit %d %s" % (rc, err))
            expect_modules_exact(parse_json(out)["processes"][0]["modules"], f.stats)
        check(f.command("stats") == f.stats and f.command("check") == "ok", "the target works as before")
    finally:
        f.close()


def case_usage(a):
    """Usage errors exit 2 with one line saying what was wrong and a pointer to --help; options
    take their values as --opt=VALUE or --opt VALUE, and -- ends them."""
    bad = [([], "name process ids or --all"), (["--all", "1"], "--all takes no process ids"),
           (["--format", "xml", "1"], "unknown format 'xml'"), (["--format=xml", "1"], "unknown format 'xml'"),
           (["--by", "thread", "1"], "--by takes module or component, not 'thread'"),
           (["--sort", "colour", "1"], "unknown sort field 'colour'"),
           (["--interval", "0", "1"], "--interval takes seconds from 0.01 to 86400, not '0'"),
           (["--interval=x", "1"], "--interval takes seconds from 0.01 to 86400, not 'x'"),
           (["--count", "2", "1"], "--count needs --interval"),
           (["--interval", "1", "--count", "0", "1"], "--count takes a positive number, not '0'"),
           (["--frobnicate", "1"], "unknown option '--frobnicate'"), (["-x", "1"], "unknown option '-x'"),
           (["--all=yes"], "--all takes no value"), (["--l", "1"], "option '--l' is ambiguous: --list, --listen"),
           (["12x"], "'12x' is not a process id"), (["0"], "'0' is not a process id"),
           (["--", "--all"], "'--all' is not a process id"), (["--output"], "--output needs a value"),
           (["--output=", "1"], "--output needs a file name"),
           (["--module", "1", "1"], "--module needs --blocks"), (["--blocks", "--list", "2", "1"], "--list needs --module"),
           (["--blocks", "--format", "prometheus", "1"],
            "--blocks does not take --format prometheus (the census is text or json)"),
           (["--listen", "host:80", "1"], "--listen takes [HOST:]PORT, HOST a numeric IPv4 address or an IPv6 "
            "address in brackets and PORT 0 to 65535, not 'host:80'"),
           (["--listen", "[::1]:65536", "1"], None), (["--listen", "::1:80", "1"], None),
           (["--listen", "127.0.0.1:", "1"], None), (["--listen", "-1", "1"], None),
           (["--listen", "9464", "--json", "1"], "--listen does not take a format other than prometheus"),
           (["--listen", "9464", "--interval", "1", "1"], "--listen does not take --interval"),
           (["--listen", "9464", "--output", "f", "1"], "--listen does not take --output"),
           (["--collect-timeout", "2", "1"], "--collect-timeout needs --listen"),
           (["--max-records", "0", "1"], "--max-records takes a number of modules from 1 to 1508064, not '0'"),
           (["--max-records", "1508065", "1"],
            "--max-records takes a number of modules from 1 to 1508064, not '1508065'"),
           (["--max-records", "+5", "1"], "--max-records takes a number of modules from 1 to 1508064, not '+5'"),
           (["--max-records=", "1"], "--max-records takes a number of modules from 1 to 1508064, not ''"),
           (["--listen", "9464", "--collect-timeout", "0", "1"],
            "--collect-timeout takes seconds from 0.1 to 300, not '0'")]
    # module ids: 0x for hexadecimal, otherwise decimal (a leading 0 too), nothing around them
    for word in [" 1", "1 ", "+1", "-1", "", "0x", "0x-1", "0x 1", "1e3", "0b1", "00x1", "0x1g", "12a", "\t1",
                 "4294967296", "0x100000000", "99999999999999999999"]:
        bad.append((["--blocks", "--module", word, "1"],
                    "--module takes a module id (0x... hexadecimal or decimal), not '%s'" % word))
    for argv, line in bad:
        rc, out, err = run(a, a.tool, *argv)
        lines = err.splitlines()
        check(rc == 2 and out == "" and len(lines) == 2 and lines[1] == "Try 'ymalloc-stat --help'.",
              "%s: exit %d, %r" % (argv, rc, err))
        if line is None:
            line = "--listen takes [HOST:]PORT"
            check(lines[0].startswith("ymalloc-stat: " + line), "%s: %r" % (argv, lines[0]))
        else:
            check(lines[0] == "ymalloc-stat: " + line, "%s: %r" % (argv, lines[0]))
    rc, out, err = run(a, a.tool, "--help")
    check(rc == 0 and out.startswith("usage: ymalloc-stat") and "callbacks cannot run" in out and err == "", "help")
    rc, out, err = run(a, a.tool, "--version")
    check(rc == 0 and re.fullmatch(r"ymalloc-stat \d+\.\d+\.\d+\n", out), "version: %r" % out)
    # the same request written three ways reads the same process
    f = Fixture(a.fixture)
    try:
        for argv in (["--format=json", f.pid], ["--format", "json", f.pid], [f.pid, "--format", "json"],
                     ["--json", "--", f.pid]):
            rc, out, err = run(a, a.tool, *argv)
            check(rc == 0, "%s: exit %d %s" % (argv, rc, err))
            expect_modules_exact(parse_json(out)["processes"][0]["modules"], f.stats)
        # the module a --module word names: "03145729" is decimal (octal would refuse its 9), "010"
        # is ten and "08" eight (neither is the fixture's), upper- and lower-case hexadecimal alike
        for words, want in [(["3145729"], [0x00300001]), (["03145729"], [0x00300001]),
                            (["0x00300001", "0X400002"], [0x00300001, 0x00400002]),
                            (["0x7FF00001"], [0x7ff00001]), (["2147483904"], [0x80000100]),
                            (["010", "08", "4294967295", "0xffffffff"], [])]:
            argv = ["--blocks", "--json"] + sum((["--module", w] for w in words), []) + [f.pid]
            rc, out, err = run(a, a.tool, *argv)
            check(rc == 0, "%s: exit %d %s" % (argv, rc, err))
            got = [m["id"] for m in parse_json(out)["processes"][0]["modules"]]
            check(got == want, "%s: modules %s, not %s" % (words, [hex(i) for i in got], [hex(i) for i in want]))
    finally:
        f.close()


def case_manual(a):
    """The manual page renders with man -l without a warning and holds what the help holds: every
    option and every section heading."""
    if shutil.which("man") is None:
        print("skipped: man is not installed (Debian package man-db; make check installs it)")
        return SKIP
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    p = subprocess.run(["man", "--warnings", "-l", a.man], capture_output=True, timeout=60, env=env)
    check(p.returncode == 0 and p.stderr == b"", "man -l: exit %d %r" % (p.returncode, p.stderr[:500]))
    page = re.sub(r".\x08", "", p.stdout.decode("utf-8"))
    words = " ".join(page.split()).replace("\u2010", "-").replace("\u2212", "-")
    rc, help_text, err = run(a, a.tool, "--help")
    check(rc == 0, "help")
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SECURITY", "EXAMPLES", "SEE ALSO"] + \
            [h[:-1].upper() for h in re.findall(r"^[A-Z][^:\n]*:$", help_text, re.M)]:
        check(re.search(r"^%s$" % heading, page, re.M), "no section %s in the manual" % heading)
    options = set(re.findall(r"^  (-[^ \n]*(?: [^ \n]+)*)", help_text, re.M))
    check(len(options) > 10, "options in the help: %s" % options)
    for o in options:
        check(o in words, "the manual lacks %r" % o)
    check("CAP_SYS_PTRACE" in words and "[Service]" in page, "the manual has the systemd unit")


def case_output_interval(a):
    """--interval/--count repeat with rates from the second round on; --output replaces its file
    atomically, leaving nothing beside it."""
    f = Fixture(a.fixture)
    try:
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "ymalloc.prom")
            rc, out, err = run(a, a.tool, "--format", "prometheus", "--interval", "0.1", "--count", "3",
                               "--output", target, f.pid)
            check(rc == 0 and out == "", "exit %d %r" % (rc, err))
            check(os.listdir(d) == ["ymalloc.prom"], "left beside it: %s" % os.listdir(d))
            check(os.stat(target).st_mode & 0o777 == 0o644, "mode")
            samples, _ = parse_prometheus(open(target, encoding="utf-8").read())
            check(len(samples) == 6 * len(f.stats) + 2, "samples in the file")
            rc, out, err = run(a, a.tool, "--output", os.path.join(d, "missing", "x"), f.pid)
            check(rc == 1 and "cannot" in err, "unwritable output: %d %r" % (rc, err))

        start = time.monotonic()
        rc, out, err = run(a, a.tool, "--json", "--interval", "0.2", "--count", "3", f.pid)
        check(rc == 0 and time.monotonic() - start >= 0.4, "exit %d" % rc)
        docs = json_documents(out)
        check([d["round"] for d in docs] == [1, 2, 3], "rounds")
        first, later = docs[0]["processes"][0]["interval"], docs[2]["processes"][0]["interval"]
        check(all("allocations_per_second" not in r for r in first), "no rates in round 1")
        for r in later:
            check(r["allocations_per_second"] == 0 and r["live_bytes_change"] == 0 and
                  r["peak_live_bytes"] == f.stats[r["id"]][3], "rates of a still process: %s" % r)
        expect_modules_exact(docs[2]["processes"][0]["modules"], f.stats)

        before = time.time()
        rc, out, err = run(a, a.tool, "--interval", "0.1", "--count", "2", "--sort", "live_bytes", f.pid)
        check(rc == 0 and "allocations_per_s" in out and "peak_live_bytes" in out, out)
        # each text round opens with its number and local time, a blank line after the round before
        stamps = re.findall(r"(?:^|\n)(\n?)round (\d+) at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\S+)\n", out)
        check([(gap, n) for gap, n, _, _ in stamps] == [("", "1"), ("\n", "2")] and out.startswith("round 1 at "),
              "round lines %s in %r" % (stamps, out[:200]))
        for _, n, when, zone in stamps:
            t = time.mktime(time.strptime(when, "%Y-%m-%d %H:%M:%S"))
            check(before - 2 <= t <= time.time() + 1 and zone == time.strftime("%Z", time.localtime(t)),
                  "round %s at %s %s" % (n, when, zone))
        check(not any(l.endswith(" ") for l in out.splitlines()), "no line ends in padding")
        rows = [l.split() for l in out.splitlines() if l.startswith("0x")][-len(f.stats):]
        check(all(r[-2] == "+0" and r[-3] == "0.0" for r in rows), "a still process: %s" % rows)
        live = [int(r[-7]) for r in rows]
        check(live == sorted(live, reverse=True), "--sort live_bytes, largest first: %s" % live)
    finally:
        f.close()


# --- unusual and hostile targets ----------------------------------------------------------------

def read_exact(a, f, what):
    """The command reads the fixture f exactly, promptly."""
    start = time.monotonic()
    rc, out, err = run(a, a.tool, "--json", f.pid)
    check(rc == 0, "%s: exit %d %s" % (what, rc, err))
    expect_modules_exact(parse_json(out)["processes"][0]["modules"], f.stats)
    return time.monotonic() - start


def mapped_library(pid):
    """The path of the library file the process has mapped."""
    for line in open("/proc/%d/maps" % pid):
        fields = line.split(None, 5)
        if len(fields) == 6 and re.search(r"/libymalloc\.so[.0-9]*( \(deleted\))?$", fields[5].strip()):
            return fields[5].strip()
    raise Failure("the fixture maps no library")


def library_dirs(pid):
    """The directories of the libraries the process has mapped, as a library path: what a copy of
    a build-tree program or library, whose run path is relative to its own file, needs beside it."""
    dirs = []
    for line in open("/proc/%d/maps" % pid):
        fields = line.split(None, 5)
        if len(fields) == 6 and re.search(r"/lib[^/]*\.so[.0-9]*$", fields[5].strip()):
            d = os.path.dirname(fields[5].strip())
            if d not in dirs:
                dirs.append(d)
    return ":".join(dirs)


def elf_program_headers(data):
    """(class, [(type, offset, vaddr, filesz)]) of an ELF image's bytes."""
    import struct
    cls = data[4]
    if cls == 1:
        phoff, = struct.unpack_from("<I", data, 28)
        phentsize, phnum = struct.unpack_from("<HH", data, 42)
        out = []
        for i in range(phnum):
            t, off, vaddr, _, filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
            out.append((t, off, vaddr, filesz))
        return cls, out
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    out = []
    for i in range(phnum):
        t, _, off, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        out.append((t, off, vaddr, filesz))
    return cls, out


def interpreter_of(path):
    data = open(path, "rb").read()
    for t, off, _, size in elf_program_headers(data)[1]:
        if t == 3:
            return data[off:off + size].rstrip(b"\0").decode()
    raise Failure("%s has no interpreter" % path)


def without_section_headers(src, dst):
    """A copy of the ELF file src with no section headers at all (e_shoff, e_shnum, e_shstrndx 0)."""
    import struct
    data = bytearray(open(src, "rb").read())
    if data[4] == 1:
        struct.pack_into("<I", data, 32, 0)
        struct.pack_into("<HHH", data, 46, 0, 0, 0)
    else:
        struct.pack_into("<Q", data, 40, 0)
        struct.pack_into("<HHH", data, 58, 0, 0, 0)
    open(dst, "wb").write(data)
    os.chmod(dst, 0o755)


def emulator_root():
    """The directory the emulator takes the guest's loader from (-L), or /."""
    for i, word in enumerate(EMULATOR[:-1]):
        if word == "-L":
            return EMULATOR[i + 1]
    return "/"


def case_copy_relocation(a):
    """A program holding the tables itself (through copy relocations: the fixture on x86-64, the
    fixture linked at a fixed address everywhere) is read through its copies when its file was
    deleted, replaced by rename, or when it was started by the loader."""
    for fixture in [a.fixture] + ([a.fixed_fixture] if a.fixed_fixture else []):
        copy_relocation_of(a, fixture)


def copy_relocation_of(a, fixture):
    probe = Fixture(fixture)
    libdirs = library_dirs(probe.pid)
    probe.close()
    with tempfile.TemporaryDirectory() as d:
        prog = os.path.join(d, "prog")
        shutil.copy2(fixture, prog)
        f = Fixture(prog, libdir=libdirs)
        try:
            os.unlink(prog)
            read_exact(a, f, "deleted program")
        finally:
            f.close()
        shutil.copy2(fixture, prog)
        f = Fixture(prog, libdir=libdirs)
        try:
            shutil.copy2(fixture, prog + ".new")
            os.rename(prog + ".new", prog)
            read_exact(a, f, "program replaced by rename")
        finally:
            f.close()
        loader = os.path.join(emulator_root(), interpreter_of(fixture).lstrip("/"))
        f = Fixture(fixture, loader=loader)
        try:
            read_exact(a, f, "program started by the loader")
        finally:
            f.close()


def case_library_files(a):
    """The library renamed over (as a package upgrade does), without section headers, and the
    target chrooted (as root): still read exactly."""
    with tempfile.TemporaryDirectory() as d:
        probe = Fixture(a.fixture)
        lib = mapped_library(probe.pid)
        libdirs = d + ":" + library_dirs(probe.pid)
        probe.close()
        own = os.path.join(d, "libymalloc.so.1")
        shutil.copy2(lib, own)
        f = Fixture(a.fixture, libdir=libdirs)
        try:
            check(mapped_library(f.pid) == own, "the fixture uses the copy")
            shutil.copy2(lib, own + ".new")
            os.rename(own + ".new", own)
            check(mapped_library(f.pid) == own + " (deleted)", "renamed over: " + mapped_library(f.pid))
            read_exact(a, f, "library renamed over")
        finally:
            f.close()
        without_section_headers(lib, own)
        f = Fixture(a.fixture, libdir=libdirs)
        try:
            read_exact(a, f, "library without section headers")
            rc, out, err = run(a, a.tool, "--all", "--json")
            check(rc == 0 and f.pid in [p["pid"] for p in parse_json(out)["processes"]], "--all finds it")
        finally:
            f.close()
    if os.getuid() != 0:
        print("skipped the chrooted target: chroot needs root")
        return SKIP
    with tempfile.TemporaryDirectory() as d:
        f = Fixture(a.fixture)
        try:
            check(f.command("chroot " + d) == "chrooted", "fixture chrooted")
            read_exact(a, f, "chrooted target")
        finally:
            # ended by a signal: a sanitizer's checks at exit need a /proc the new root lacks
            f.proc.kill()
            f.proc.wait(timeout=30)


def fake_guest_library(path):
    """A 32-bit ARM ELF header with program headers, as an emulated library's first page."""
    import struct
    data = bytearray(8192)
    data[0:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<HHIIII", data, 16, 3, 40, 1, 0, 52, 0)
    struct.pack_into("<HHHH", data, 42, 32, 2, 0, 0)
    struct.pack_into("<IIIIIIII", data, 52, 1, 0, 0, 0, 8192, 8192, 5, 4096)
    struct.pack_into("<IIIIIIII", data, 84, 2, 4096, 4096, 4096, 16, 16, 6, 4)
    open(path, "wb").write(data)


def case_mapped_as_data(a):
    """Files that merely look like the library, this build's and a 32-bit ARM one, mapped as data:
    a process using the library is read through the one its loader loaded; one that does not use
    it does not, and says so."""
    with tempfile.TemporaryDirectory() as d:
        probe = Fixture(a.fixture)
        lib = mapped_library(probe.pid)
        probe.close()
        os.mkdir(os.path.join(d, "arm"))
        copies = [os.path.join(d, "libymalloc.so.1"), os.path.join(d, "arm", "libymalloc.so")]
        shutil.copy2(lib, copies[0])
        fake_guest_library(copies[1])
        f = Fixture(a.fixture)
        try:
            for c in copies:
                check(f.command("map " + c) == "mapped", "mapped " + c)
            read_exact(a, f, "library files mapped as data")
        finally:
            f.close()
        script = ("import mmap, os, sys, time\nkeep = [mmap.mmap(os.open(p, os.O_RDONLY), 0, prot=mmap.PROT_READ) "
                  "for p in sys.argv[1:]]\nprint('mapped', flush=True)\ntime.sleep(60)\n")
        plain = subprocess.Popen([sys.executable, "-c", script] + copies, stdout=subprocess.PIPE, text=True)
        try:
            check(plain.stdout.readline().strip() == "mapped", "the plain process mapped them")
            rc, out, err = run(a, a.tool, plain.pid)
            check(rc == 1 and "pid %d: does not use the library" % plain.pid in err, "plain: %d %r" % (rc, err))
        finally:
            plain.kill()
            plain.wait()


def case_fifo_over_library(a):
    """A target in its own user and mount namespace bind-mounts a FIFO over the library's path: the
    command still reads it, and --all still finishes, without ever opening the FIFO."""
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "-Urm", "true"], capture_output=True).returncode != 0:
        print("skipped: no unprivileged user and mount namespaces here")
        return SKIP
    with tempfile.TemporaryDirectory() as d:
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        os.chmod(d, 0o755)
        f = Fixture(a.fixture, before=[unshare, "-Urm"])
        try:
            answer = f.command("bind %s %s" % (fifo, mapped_library(f.pid)))
            if answer != "bound":
                print("skipped: the namespace may not bind-mount (%s)" % answer)
                return SKIP
            read_exact(a, f, "FIFO over the library")
            rc, out, err = run(a, a.tool, "--all", "--json")
            check(rc == 0 and f.pid in [p["pid"] for p in parse_json(out)["processes"]], "--all: %d %s" % (rc, err))
        finally:
            f.close()


def case_lease(a):
    """A write lease on a file the target maps: the command never opens it, so it never waits for
    the lease to be broken (45 s by default)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "leased")
        open(path, "wb").write(b"x" * 4096)
        f = Fixture(a.fixture)
        try:
            check(f.command("lease " + path) == "leased", "the fixture holds a lease")
            took = read_exact(a, f, "leased file")
            check(took < 20, "a read took %.1f s" % took)
        finally:
            f.close()


def max_rss_kb(args):
    """Runs args under a process of its own and returns its peak resident size in KB."""
    probe = ("import resource, subprocess, sys\np = subprocess.run(sys.argv[1:], capture_output=True, timeout=60)\n"
             "print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", probe] + args, capture_output=True, text=True, timeout=90).stdout
    rc, rss = out.split()
    return int(rc), int(rss)


def case_section_headers(a):
    """A 4 MB sparse file whose 400 section headers each claim the whole file as a symbol table,
    mapped by the target: the command's memory stays small (it reads no section header, and no
    file)."""
    import struct
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "libymalloc.so.7")
        with open(path, "wb") as out:
            head = bytearray(64)
            head[0:7] = b"\x7fELF\x02\x01\x01"
            struct.pack_into("<HHIQQQIHHHHHH", head, 16, 3, 62, 1, 0, 0, (4 << 20) - 400 * 64, 0, 64, 56, 0, 64, 400, 1)
            out.write(head)
            out.seek((4 << 20) - 400 * 64)
            for i in range(400):
                # sh_name sh_type(dynsym) sh_flags sh_addr sh_offset sh_size sh_link sh_info sh_align sh_entsize
                out.write(struct.pack("<IIQQQQIIQQ", 0, 11, 2, 0, 64, (4 << 20) - 64, i, 0, 8, 24))
        f = Fixture(a.fixture)
        try:
            check(f.command("map " + path) == "mapped", "mapped the sparse file")
            rc, rss = max_rss_kb(EMULATOR + [a.tool, str(f.pid)])
            check(rc == 0, "exit %d" % rc)
            print("peak resident size of the command: %d KB" % rss)
            check(rss < 200 * 1024, "the command took %d KB" % rss)
        finally:
            f.close()


def case_many_mappings(a):
    """60,000 small mapped files: the command reads the target (in time linear in its mappings)."""
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        for i in range(60000):
            with open(os.path.join(d, "f%05d" % i), "wb") as out:
                out.write(b"x")
        f = Fixture(a.fixture)
        try:
            check(f.command("mapdir " + d) == "mapped 60000", "the fixture mapped them")
            print("one read of 60,000 mapped files: %.2f s" % read_exact(a, f, "60,000 mappings"))
        finally:
            f.close()


MAX_RECORDS = 262144  # the modules one reading holds unless --max-records says otherwise


def too_many(limit):
    return "more than %d modules, more than one reading may hold (--max-records N raises the limit)" % limit


def case_many_modules(a):
    """A healthy process with more modules than one reading holds is said to be that, not
    damaged, by pid and under --all; --max-records at its count reads it exactly. Then the same at
    the default limit, with a process of 262,146 modules."""
    f = Fixture(a.fixture)
    try:
        n = len(f.stats)
        rc, out, err = run(a, a.tool, "--json", "--max-records", n - 1, f.pid)
        check(rc == 1 and parse_json(out)["errors"] == [{"pid": f.pid, "error": too_many(n - 1)}],
              "exit %d: %r" % (rc, err))
        rc, out, err = run(a, a.tool, "--json", "--all", "--max-records", n - 1)
        errors = {e["pid"]: e["error"] for e in parse_json(out)["errors"]}
        check(rc == 0 and errors.get(f.pid) == too_many(n - 1), "--all: %d %s" % (rc, errors.get(f.pid)))
        rc, out, err = run(a, a.tool, "--json", "--max-records", n, f.pid)
        check(rc == 0, "--max-records %d: exit %d %s" % (n, rc, err))
        expect_modules_exact(parse_json(out)["processes"][0]["modules"], f.stats)
        if a.sanitized:
            # a reading of 262,146 modules takes seconds under a sanitizer, against the command's 5
            # seconds for a process: on a loaded machine it would be "not read within 5 seconds"
            print("skipped the default limit's 262,146 modules: too slow under the %s sanitizer" % a.sanitized)
            return
        extra = MAX_RECORDS + 1 - len(f.stats) + 1
        check(f.command("modules %d" % extra) == "made %d" % extra, "the fixture made its modules")
        f.stats = f.command("stats")
        check(len(f.stats) == MAX_RECORDS + 2, "the fixture holds %d modules" % len(f.stats))
        want = too_many(MAX_RECORDS)
        rc, out, err = run(a, a.tool, "--json", f.pid)
        check(rc == 1 and parse_json(out)["errors"] == [{"pid": f.pid, "error": want}], "exit %d: %r" % (rc, err))
        check(err.strip() == "ymalloc-stat: pid %d: %s" % (f.pid, want) and "damaged" not in err, err)
        rc, out, err = run(a, a.tool, "--all", "--json")
        errors = {e["pid"]: e["error"] for e in parse_json(out)["errors"]}
        check(rc == 0 and errors.get(f.pid) == want, "--all: %d %s" % (rc, errors.get(f.pid)))
        for limit in (MAX_RECORDS + 2, 1000000):
            start = time.monotonic()
            rc, out, err = run(a, a.tool, "--json", "--max-records", limit, f.pid)
            check(rc == 0, "--max-records %d: exit %d %s" % (limit, rc, err))
            expect_modules_exact(parse_json(out)["processes"][0]["modules"], f.stats)
            print("--max-records %d: %d modules read exactly in %.2f s" % (limit, len(f.stats),
                                                                        time.monotonic() - start))
        rc, out, err = run(a, a.tool, "--max-records", MAX_RECORDS + 1, f.pid)
        check(rc == 1 and "pid %d: more than %d modules" % (f.pid, MAX_RECORDS + 1) in err, "one below: %r" % err)
    finally:
        f.close()


def case_exec_loop(a):
    """A process replacing its program every 20 ms: 200 reads, each either exact or
    "exec in progress", never a damaged table or another error."""
    again = " ".join([shutil.which(EMULATOR[0])] + EMULATOR[1:] + [a.fixture] if EMULATOR else [a.fixture])
    env = dict(os.environ, STAT_FIXTURE_EXEC=again)
    loop = subprocess.Popen(EMULATOR + [a.fixture], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        f = Fixture(a.fixture)
        want = f.stats
        f.close()
        seen = {"ok": 0, "exec": 0, "whole": 0, "starting": 0}
        for _ in range(200):
            rc, out, err = run(a, a.tool, "--json", loop.pid)
            check(loop.poll() is None, "the looping process ended")
            if rc == 0:
                # a new image may not have left all its blocks yet: never more operations, never
                # another module (live bytes may be above the final ones while a block comes and goes)
                mods = parse_json(out)["processes"][0]["modules"]
                for m in mods:
                    check(m["id"] in want and all(c <= w for c, w in zip(module_counts(m)[:3], want[m["id"]][:3])),
                          "0x%08x: read %s, the program leaves %s" % (m["id"], module_counts(m), want.get(m["id"])))
                    check(m["releases"] <= m["allocations"], "an impossible row")
                seen["ok"] += 1
                seen["whole"] += {m["id"]: module_counts(m) for m in mods} == want
            elif EMULATOR and err.strip() == "ymalloc-stat: pid %d: does not use the library" % loop.pid:
                # an emulator that has not yet mapped its guest cannot be told from a process
                # without the library
                seen["starting"] += 1
            else:
                check(rc == 1 and err.strip() == "ymalloc-stat: pid %d: exec in progress" % loop.pid, "read: %r" % err)
                seen["exec"] += 1
        print("200 reads: %d read (%d with every block left), %d exec in progress, %d emulator starting" %
              (seen["ok"], seen["whole"], seen["exec"], seen["starting"]))
        check(seen["whole"] > 0, "no read came through whole")
    finally:
        loop.kill()
        loop.wait()


# --- hostile and busy targets ---------------------------------------------------------------------

PROCESS_SECONDS = 5  # the command's time limit per process


def run_timed(tool, *argv, timeout=60):
    start = time.monotonic()
    p = subprocess.run(EMULATOR + [tool] + [str(a) for a in argv], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace"), time.monotonic() - start


def hung_pair(a):
    """A fixture whose reading never ends (its component name in a userfaultfd page nobody serves)
    and a normal one; None, the reason printed, where the kernel or the emulator gives none."""
    if EMULATOR:
        print("skipped: the emulator gives its guest no userfaultfd")
        return None
    hung, f = Fixture(a.fixture), Fixture(a.fixture)
    answer = hung.command("hang")
    if answer == "hung":
        return hung, f
    print("skipped: %s (needs root or vm.unprivileged_userfaultfd=1)" % answer)
    hung.close()
    f.close()
    return None


def case_hung(a):
    """A process whose name pointer leads into a userfaultfd page nobody serves, read beside a normal
    one, by pid and under --all: the normal one's figures come out, the hung one is reported as not
    read in time, and the command returns within its limit and a margin."""
    pair = hung_pair(a)
    if pair is None:
        return SKIP
    hung, f = pair
    try:
        limit = PROCESS_SECONDS + 3
        rc, out, err, took = run_timed(a.tool, "--json", hung.pid, f.pid)
        check(took < limit, "took %.1f s" % took)
        doc = parse_json(out)
        check(rc == 1 and [p["pid"] for p in doc["processes"]] == [f.pid], "exit %d, %s" % (rc, err))
        expect_modules_exact(doc["processes"][0]["modules"], f.stats)
        want = "not read within %d seconds" % PROCESS_SECONDS
        check(doc["errors"] == [{"pid": hung.pid, "error": want}], "errors %s" % doc["errors"])
        check("pid %d: %s" % (hung.pid, want) in err, err)

        # --all also reads every other process's mappings first: on a loaded machine (or under a
        # sanitizer) that takes seconds of its own, but never a hang
        rc, out, err, took = run_timed(a.tool, "--json", "--all")
        check(took < 2 * limit + 10 and rc == 0, "--all: exit %d in %.1f s" % (rc, took))
        doc = parse_json(out)
        check({"pid": hung.pid, "error": want} in doc["errors"], "--all errors %s" % doc["errors"])
        (read,) = [p for p in doc["processes"] if p["pid"] == f.pid]
        expect_modules_exact(read["modules"], f.stats)
        check(f.command("stats") == f.stats, "the normal target is undisturbed")
    finally:
        hung.proc.kill()
        hung.proc.wait(timeout=30)
        f.close()


def kernel_thread():
    """The pid of a kernel thread (PF_KTHREAD in its stat flags), or None where none is visible, as
    in a pid namespace of its own."""
    for name in sorted(os.listdir("/proc"), key=lambda n: int(n) if n.isdigit() else 0):
        if not name.isdigit():
            continue
        try:
            flags = int(open("/proc/%s/stat" % name).read().rsplit(")", 1)[1].split()[6])
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
        if flags & 0x00200000:
            return int(name)
    return None


def case_statuses(a):
    """A zombie and a kernel thread are told apart from a refusal; a pid named twice is read once."""
    zombie = subprocess.Popen(["true"])
    deadline = time.monotonic() + 10
    while open("/proc/%d/stat" % zombie.pid).read().rsplit(")", 1)[1].split()[0] != "Z":
        check(time.monotonic() < deadline, "the zombie never became one")
        time.sleep(0.01)
    f = Fixture(a.fixture)
    try:
        pids = [zombie.pid, f.pid, f.pid, zombie.pid]
        kthread = kernel_thread()
        if kthread:
            pids.append(kthread)
        rc, out, err = run(a, a.tool, "--json", *pids)
        doc = parse_json(out)
        check(rc == 1 and [p["pid"] for p in doc["processes"]] == [f.pid], "exit %d, %s" % (rc, doc["processes"]))
        want = [{"pid": zombie.pid, "error": "zombie process"}] + (
            [{"pid": kthread, "error": "kernel thread"}] if kthread else [])
        check(doc["errors"] == want, "errors %s" % doc["errors"])
        check(err.count("pid %d: zombie process" % zombie.pid) == 1, err)

        rc, out, err = run(a, a.tool, "--format", "prometheus", f.pid, f.pid)
        samples, _ = parse_prometheus(out)  # no repeated series
        check(rc == 0 and len(samples) == 6 * len(f.stats) + 2, "one series per module and two for the process: %d"
              % len(samples))
        rc, out, err = run(a, a.tool, f.pid, f.pid)
        check(rc == 0 and out.count("pid %d: " % f.pid) == 1, "text: one report")
        if not kthread:
            print("note: no kernel thread is visible here (a pid namespace of its own); that status was not tried")
    finally:
        zombie.wait()
        f.close()


def case_clash(a):
    """Components whose distinct names read the same once escaped ("x\x01", "x\x02", "x?") stay
    distinct series in every Prometheus view, as promtool checks them."""
    promtool = shutil.which("promtool")
    if promtool is None:
        print("skipped: promtool (Debian package prometheus) is not installed")
        return SKIP
    f = Fixture(a.fixture)
    try:
        check(f.command("clash") == "clashed", "fixture named the rows")
        for view in [["--by", "component"], ["--by", "module"], ["--by", "component", "--all"]]:
            rc, out, err = run(a, a.tool, "--format", "prometheus", *(view + ([] if "--all" in view else [f.pid])))
            check(rc == 0, "%s: exit %d %s" % (view, rc, err))
            samples, _ = parse_prometheus(out)
            lint = subprocess.run([promtool, "check", "metrics"], input=out.encode(), capture_output=True, timeout=60)
            check(lint.returncode == 0, "%s: promtool: %s" % (view, (lint.stdout + lint.stderr).decode()))
            if view[1] == "component":
                rows = {dict(k[1])["component_index"] for k in samples
                        if k[0] == "ymalloc_live_bytes" and dict(k[1])["pid"] == str(f.pid)
                        and dict(k[1])["component"] == "x?"}
                check(rows == {"110", "111", "112"}, "%s: x? rows %s" % (view, rows))
        rc, out, err = run(a, a.tool, "--by", "component", "--json", f.pid)
        comps = [c for c in parse_json(out)["processes"][0]["components"] if c["component"].startswith("x")]
        check(sorted(c["component"] for c in comps) == ["x\x01", "x\x02", "x?"], "json components %s" % comps)
    finally:
        f.close()


def case_utf8_text(a):
    """A command line with bytes that are not UTF-8 (a program started through a link named with
    them) is shown with '?' in text, which stays valid UTF-8."""
    place = tempfile.mkdtemp(prefix="ymalloc-stat-")
    link = os.path.join(place.encode(), b"fixture-\xff\xfe")
    os.symlink(os.path.abspath(a.fixture).encode(), link)
    proc = subprocess.Popen([e.encode() for e in EMULATOR] + [link], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        for line in proc.stdout:
            if line.strip() == b"end":
                break
        p = subprocess.run(EMULATOR + [a.tool, str(proc.pid)], capture_output=True, timeout=60)
        check(p.returncode == 0, "exit %d" % p.returncode)
        text = p.stdout.decode("utf-8")  # strict
        first = text.splitlines()[0]
        check(first.endswith("fixture-??") or "fixture-?? " in first, "command shown as %r" % first)
    finally:
        proc.kill()
        proc.wait(timeout=30)
        shutil.rmtree(place, ignore_errors=True)


HOT = 0x00300077  # the module allocated and released without pause
CHURNED = {0x00100000 + t for t in range(1, 7)}  # 500 blocks live, then none, every 2 ms


def impossible(m):
    """Why a module row could not have been true at any moment, or None. How far apart its
    counters were read (live blocks above what the process ever holds) is measured apart."""
    if m["releases"] > m["allocations"]:
        return "releases above allocations"
    if m["live_blocks"] != m["allocations"] - m["releases"]:
        return "live blocks are not allocations less releases"
    if m["live_blocks"] > (1 << 62):
        return "live blocks wrapped: %d" % m["live_blocks"]
    return None


def live_figures(rows):
    """The live blocks of the busy modules' rows: median and highest, for the hot module (1 block
    live at most), the churned modules (500) and the others (1)."""
    groups = {"hot": [], "churned": [], "others": []}
    for m in rows:
        groups["hot" if m["id"] == HOT else "churned" if m["id"] in CHURNED else "others"].append(m["live_blocks"])
    out = {}
    for k, v in groups.items():
        v.sort()
        out[k] = (v[len(v) // 2], v[-1]) if v else (0, 0)
    return out


def case_busy(a):
    """Threads creating modules while the heap grows and shrinks, and a hot module: every one-shot
    read and every round reads, and no row is impossible."""
    # under a sanitizer each read of the target takes several times as long
    reads, rounds = (300, 200) if not a.sanitized else (100, 60)
    f = Fixture(a.fixture)
    try:
        check(f.command("busy") == "busy", "fixture went busy")
        time.sleep(0.2)
        failed, bad, rows = [], [], []
        for _ in range(reads):
            rc, out, err = run(a, a.tool, "--json", f.pid)
            if rc != 0:
                failed.append(err.strip())
                continue
            for m in parse_json(out)["processes"][0]["modules"]:
                why = impossible(m)
                if why:
                    bad.append((m["id"], why))
                rows.append(m)
        check(not failed, "%d of %d reads failed: %s" % (len(failed), reads, failed[:3]))
        check(not bad, "impossible rows: %s" % bad[:5])

        p = subprocess.run(EMULATOR + [a.tool, "--json", "--interval", "0.05", "--count", str(rounds), str(f.pid)],
                           capture_output=True, timeout=240)
        docs = json_documents(p.stdout.decode("utf-8"))
        check(p.returncode == 0 and len(docs) == rounds, "rounds: exit %d, %d documents, %r"
              % (p.returncode, len(docs), p.stderr.decode("utf-8", "replace")[:300]))
        for d in docs:
            check(d["errors"] == [], "round %d: %s" % (d["round"], d["errors"]))
            for m in d["processes"][0]["modules"]:
                check(impossible(m) is None, "round %d: 0x%08x %s" % (d["round"], m["id"], impossible(m)))
                rows.append(m)
        check(f.alive(), "the target still runs")
        figures = live_figures(rows)
        print("note: live_blocks (median, highest) over %d reads and %d rounds: %s" % (reads, rounds, figures))
        # a row's counters come from one copy of its record, nanoseconds apart: every row is a few
        # operations from the truth at most. The hot module never holds more than one block, a
        # churned module 500, the others one.
        check(figures["hot"][0] <= 1 and figures["churned"][0] <= 500 and figures["others"][0] <= 1,
              "live blocks far off: %s" % figures)
        margin = 8
        check(figures["hot"][1] <= 1 + margin and figures["churned"][1] <= 500 + margin and
              figures["others"][1] <= 1 + margin, "a row far from the truth: %s" % figures)
    finally:
        f.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(cases=CASES):
    """Runs the case named on the command line, from cases (this file's, or another test file's)."""
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(cases))
    p.add_argument("--tool", required=True)
    p.add_argument("--fixture", required=True)
    p.add_argument("--demo", required=True)
    p.add_argument("--emulator", default="")
    p.add_argument("--sanitized", default="", help="the sanitizer the build uses, if any")
    p.add_argument("--man", default="")
    p.add_argument("--fixed-fixture", default="", help="the fixture linked at a fixed address, if built")
    a = p.parse_args()
    EMULATOR.extend(a.emulator.split())
    try:
        r = cases[a.case](a)
    except Failure as e:
        print("FAILED:", e)
        return 1
    if r == SKIP:
        return SKIP
    print("passed:", a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())

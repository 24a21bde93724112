#!/usr/bin/env python3
"""The preload and ymalloc-run: the fixture's cases under ymalloc-run (each checks itself from
inside, through the library's counters), the report it writes at exit, the fixture read from
outside by ymalloc-stat, and ymalloc-run's own command line.

    preload_test.py CASE --run PATH --stat PATH --preload PATH --fixture PATH --static PATH
                    --man PATH [--emulator "qemu-arm -L ..."]

With --emulator (the ARM build) every program runs under it, the preload given to the emulated
loader directly (a program that qemu-user runs cannot exec another emulated one).

Exit status 0 passed, 1 failed, 77 skipped (with the reason on standard output)."""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
ARGS = None


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def emulator():
    return shlex.split(ARGS.emulator) if ARGS.emulator else []


def under_preload(argv, report=None, fmt="json"):
    """argv run on the preload, with the exit report written to report: through ymalloc-run on
    the host; under qemu through the emulator's own environment options, YMALLOC_RUN_PID set to
    the emulator's pid (the emulated program's own) by a shell that then becomes the emulator."""
    if not ARGS.emulator:
        opts = ["--report", report, "--format", fmt] if report else []
        return [ARGS.run] + opts + ["--"] + argv
    emu = emulator()
    settings = ["LD_PRELOAD=" + ARGS.preload]
    if report:
        settings += ["YMALLOC_RUN_REPORT=" + report, "YMALLOC_RUN_FORMAT=" + fmt]
    rest = sum((["-E", s] for s in settings), []) + emu[1:] + argv
    if not report:
        return emu[:1] + rest
    return ["sh", "-c", 'exec "$0" -E "YMALLOC_RUN_PID=$$" "$@"', emu[0]] + rest


def run_preloaded(argv, report=None, fmt="json", timeout=120):
    return subprocess.run(under_preload(argv, report, fmt), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)


def consistent(report_path, what, may_fail=False):
    """The report's rows are possible: releases never above allocations, no failure unless the
    program ran out of memory on purpose (may_fail)."""
    with open(report_path) as f:
        report = json.load(f)
    for m in report["modules"]:
        check(m["releases"] <= m["allocations"], f"{what}: {m['name']} releases above allocations")
        check(may_fail or m["failures"] == 0, f"{what}: {m['name']} counts failures")
        check(m["live_bytes"] >= 0 and m["live_blocks"] >= 0, f"{what}: impossible row {m}")
    return report


def fixture_case(case, extra=()):
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        r = run_preloaded([ARGS.fixture, case] + list(extra), report)
        check(r.returncode == 0, f"{case}: status {r.returncode}: {r.stderr.strip()}")
        check(r.stdout.strip().endswith(case + " ok"), f"{case}: said {r.stdout!r}")
        # the contract case asks for more memory than there is, on purpose
        rep = consistent(report, case, may_fail=case == "contract")
        names = {m["name"] for m in rep["modules"]}
        check("preload_fixture" in names, f"{case}: the report names no fixture: {sorted(names)}")
        check(all(m["component"] == "plugin" for m in rep["modules"]), f"{case}: rows outside the preload's")


def case_signal_exit():
    """A program whose signal handler calls exit while it allocates: it ends with the handler's
    status, never hangs, and its report is written and possible."""
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(6):
            report = os.path.join(tmp, f"report{i}.json")
            r = run_preloaded([ARGS.fixture, "signal_exit"], report, timeout=60)
            check(r.returncode == 3, f"run {i}: status {r.returncode}: {r.stderr.strip()}")
            consistent(report, f"signal_exit run {i}")


def stat_json(pid, *opts):
    r = subprocess.run(emulator() + [ARGS.stat, "--json", *opts, str(pid)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=120)
    check(r.returncode == 0, f"ymalloc-stat: {r.returncode} {r.stderr.strip()}")
    return json.loads(r.stdout)["processes"][0]


def case_outside():
    """The quiet fixture read from outside: its objects by name, their exact figures, a census
    that finds every block, the names in the Prometheus text; then the same in its exit report."""
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        p = subprocess.Popen(under_preload([ARGS.fixture, "wait"], report), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline().split()
            check(line[:1] == ["ready"], f"fixture said {line}")
            self_id, lib_id = int(line[1]), int(line[2])
            got = stat_json(p.pid)
            rows = {m["id"]: m for m in got["modules"]}
            check(lib_id in rows and self_id in rows, f"ids {self_id:#x} {lib_id:#x} not read: {list(rows)}")
            lib = rows[lib_id]
            check(lib["name"] == "libpreload_fixture_lib.so", f"library named {lib['name']!r}")
            check(rows[self_id]["name"] == "preload_fixture", f"fixture named {rows[self_id]['name']!r}")
            check(lib["live_blocks"] == 50 and lib["live_bytes"] == 50 * (2000 + 4 + 12), f"library row {lib}")
            check(rows[self_id]["live_blocks"] >= 100, f"fixture row {rows[self_id]}")
            census = stat_json(p.pid, "--blocks")
            for m in census["modules"]:
                check(m["blocks_found"] == m["live_blocks"] and m["bytes_found"] == m["live_bytes"],
                      f"census of {m['name']}: {m['blocks_found']} blocks {m['bytes_found']} bytes "
                      f"against {m['live_blocks']} {m['live_bytes']}")
            prom = subprocess.run(emulator() + [ARGS.stat, "--format", "prometheus", str(p.pid)],
                                  stdout=subprocess.PIPE, text=True, timeout=120).stdout
            want = f'id="0x{lib_id:08x}",name="libpreload_fixture_lib.so"}} {50 * 2016}'
            check(any(l.startswith("ymalloc_live_bytes{") and l.endswith(want) for l in prom.splitlines()),
                  "no live-bytes sample named after the library")
        finally:
            p.stdin.close()
            status = p.wait(timeout=60)
        check(status == 0, f"fixture ended with {status}")
        rep = consistent(report, "outside")
        rows = {m["id"]: m for m in rep["modules"]}
        check(rows[lib_id]["name"] == "libpreload_fixture_lib.so" and rows[lib_id]["live_blocks"] == 0,
              f"report's library row {rows.get(lib_id)}")


def tool(argv, **kw):
    return subprocess.run(emulator() + [ARGS.run] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=120, **kw)


def case_command():
    """ymalloc-run's command line: usage errors, programs that cannot be run, the program's own
    status and output, the help and the manual page."""
    for argv, want in ([[], "no PROGRAM given"], [["--bogus", "true"], "unknown option '--bogus'"],
                       [["--format", "xml", "true"], "--format must be text, json or prometheus"],
                       [["--report"], "--report needs a value"], [["--help=yes", "true"], "--help takes no value"]):
        r = tool(argv)
        lines = r.stderr.splitlines()
        check(r.returncode == 2 and len(lines) == 2 and want in lines[0] and lines[1] == "Try 'ymalloc-run --help'.",
              f"{argv}: {r.returncode} {r.stderr!r}")
    r = tool(["no-such-program-anywhere"])
    check(r.returncode == 127 and "not found" in r.stderr, f"not found: {r.returncode} {r.stderr!r}")
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain")
        with open(plain, "w") as f:
            f.write("data\n")
        os.chmod(plain, 0o644)
        r = tool([plain])
        check(r.returncode == 127 and "Permission denied" in r.stderr, f"not executable: {r.returncode} {r.stderr!r}")
    r = tool([ARGS.static])
    check(r.returncode == 126 and "statically linked" in r.stderr, f"static: {r.returncode} {r.stderr!r}")
    r = tool(["--help"])
    check(r.returncode == 0 and r.stdout.startswith("usage: ymalloc-run"), "help")
    r = tool(["--version"])
    check(r.returncode == 0 and r.stdout.startswith("ymalloc-run "), "version")
    if not ARGS.emulator:
        # the program's own status, output and arguments, options after PROGRAM its own
        r = tool([ARGS.fixture, "exit", "7"])
        check(r.returncode == 7 and r.stdout == "" and r.stderr == "", f"status: {r.returncode} {r.stderr!r}")
        r = tool(["sh", "-c", 'echo out "$@"; echo err >&2; exit 5', "sh", "--report", "x"])
        check((r.returncode, r.stdout, r.stderr) == (5, "out --report x\n", "err\n"), f"passthrough: {r}")
        r = tool(["--report", "-", "--", ARGS.fixture, "exit", "0"])
        check(r.returncode == 0 and r.stderr.startswith("ymalloc memory report:"), f"report to stderr: {r.stderr!r}")
        # children inherit the preload; each is its own process, and only the program reports
        r = tool(["--report", "-", ARGS.fixture, "fork"])
        check(r.returncode == 0 and r.stderr.count("ymalloc memory report:") == 1,
              f"one report, the program's: {r.stderr.count('ymalloc memory report:')}")
    if shutil.which("man"):
        r = subprocess.run(["man", "-l", ARGS.man], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=dict(os.environ, MANWIDTH="100", LC_ALL="C"), timeout=60)
        check(r.returncode == 0 and "--report FILE" in r.stdout and "EXIT STATUS" in r.stdout, "manual page")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("case")
    for opt in ("--run", "--stat", "--preload", "--fixture", "--static", "--man"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--emulator", default="")
    ARGS = ap.parse_args()
    cases = {"signal_exit": case_signal_exit, "outside": case_outside, "command": case_command,
             "dlclose": lambda: fixture_case("dlclose", [os.path.dirname(ARGS.fixture)]),
             "fork": lambda: fixture_case("fork", ["noexec"] if ARGS.emulator else [])}
    try:
        cases.get(ARGS.case, lambda: fixture_case(ARGS.case))()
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

#!/usr/bin/env python3
"""The exporter's systemd unit as installed: `systemd-analyze verify` finds nothing to say, its
ExecStart names the command that same install put in place, and the command run as the unit runs
it (a user of its own, holding exactly the unit's capabilities, ambient and bounding) reads
another user's process exactly through --listen. Without one of those capabilities the refusal
names the one that is missing.

    service_test.py --build DIR --fixture PATH [--emulator "qemu-arm -L ..."]

Needs root (to start processes as other users). Exit status 0 passed, 1 failed, 77 skipped."""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exporter_test as ex  # noqa: E402  the exporter's clients and waits
import stat_command_test as sc  # noqa: E402  the fixture and the exposition grammar
from stat_command_test import Failure, check  # noqa: E402

SKIP = 77
TARGET_UID = 40001  # the other user, owner of the process read
READER_UID = 40002  # the service's own user (systemd's DynamicUser picks one like it)
CAP_BITS = {"CAP_DAC_READ_SEARCH": 2, "CAP_SYS_PTRACE": 19}


def unit_settings(path):
    """The [Service] settings of a unit file: name -> value (the last one given)."""
    settings, section = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                settings[key] = value
    return settings


def shown_service(path):
    """The settings lines a document shows under "[Service]", up to the next blank line."""
    lines, on = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line == "[Service]":
                on = True
            elif on and (not line or line.startswith("```")):
                break
            elif on:
                lines.append(line)
    return lines


def as_user(uid, caps=()):
    """setpriv's command line: uid and gid, no groups, and caps (names) inheritable, ambient and
    the whole bounding set."""
    argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    names = ",".join("+" + c[4:].lower() for c in caps)
    if caps:
        argv += ["--inh-caps=-all," + names, "--ambient-caps=" + names]
    argv += ["--bounding-set=-all" + ("," + names if caps else "")]
    return argv


def effective_caps(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16)
    raise Failure("no CapEff for %d" % pid)


def reachable_by_others(path):
    """Whether any user may run path: the file and every directory above it open to others."""
    path = os.path.realpath(path)
    if os.stat(path).st_mode & 0o005 != 0o005:
        return False
    while path != "/":
        path = os.path.dirname(path)
        if os.stat(path).st_mode & 0o001 == 0:
            return False
    return True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--fixture", required=True)
    p.add_argument("--emulator", default="")
    a = p.parse_args()
    sc.EMULATOR.extend(a.emulator.split())
    if os.getuid() != 0:
        print("skipped: needs root to run the target and the reader as users of their own")
        return SKIP
    for program in ("setpriv", "systemd-analyze"):
        if shutil.which(program) is None:
            print("skipped: %s not installed (util-linux, systemd; make check installs them)" % program)
            return SKIP
    try:
        run(a)
    except Failure as e:
        print("FAILED:", e)
        return 1
    print("passed: the installed unit verifies and reads another user's process with its capabilities")
    return 0


def run(a):
    scratch = tempfile.mkdtemp(prefix="ymalloc-unit-")
    os.chmod(scratch, 0o755)  # the reader's user runs the installed command from here
    fixture = None
    try:
        prefix = os.path.join(scratch, "prefix")
        p = subprocess.run(["cmake", "--install", a.build, "--prefix", prefix], capture_output=True, timeout=120)
        check(p.returncode == 0, "cmake --install: %r" % p.stderr[-2000:])
        unit = os.path.join(prefix, "lib/systemd/system/ymalloc-stat.service")
        check(os.path.isfile(unit), "no unit installed at " + unit)

        # systemd's own reading of the unit; the manual page it names is the one just installed
        env = dict(os.environ, MANPATH=os.path.join(prefix, "share/man"))
        p = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, timeout=120, env=env)
        check(p.returncode == 0 and p.stdout == b"" and p.stderr == b"",
              "systemd-analyze verify: %d %r %r" % (p.returncode, p.stdout, p.stderr))

        s = unit_settings(unit)
        command = shlex.split(s["ExecStart"])
        check(command[0] == os.path.join(prefix, "bin/ymalloc-stat") and os.access(command[0], os.X_OK),
              "ExecStart %r is not the installed command" % s["ExecStart"])
        check(command[1:] == ["--listen", "127.0.0.1:9464", "--all"], "ExecStart arguments %r" % command[1:])
        caps = s["AmbientCapabilities"].split()
        check(sorted(caps) == sorted(CAP_BITS) and s["CapabilityBoundingSet"].split() == caps
              and s.get("DynamicUser") == "yes" and s.get("NoNewPrivileges") == "yes",
              "the unit's user and capabilities: %r" % s)

        # what the README and the help show of it is what is installed
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        installed = {"%s=%s" % kv for kv in s.items()}
        for doc in ("README.md", "tools/ymalloc_stat/help.txt"):
            shown = shown_service(os.path.join(source, doc))
            check(len(shown) >= 5, "%s shows no [Service] section" % doc)
            for line in shown:
                line = line.replace("/usr/local/bin/ymalloc-stat", command[0])
                check(line in installed, "%s shows %r, which the installed unit does not hold" % (doc, line))

        # the target: another user's process where the build tree lets it, else root's
        before = as_user(TARGET_UID) if reachable_by_others(a.fixture) else []
        fixture = sc.Fixture(a.fixture, before=before)

        # The unit's command, on a free port, for the fixture alone: --all would read every
        # process of a shared machine within one scrape's time limit.
        argv = command[:2] + ["127.0.0.1:0", str(fixture.pid)]
        exporter = ExporterAs(argv, scratch, as_user(READER_UID, caps))
        try:
            want = sum(1 << CAP_BITS[c] for c in caps)
            check(effective_caps(exporter.proc.pid) == want, "the exporter holds %x, the unit gives %x"
                  % (effective_caps(exporter.proc.pid), want))
            samples, _ = exporter.scrape()
            ex.expect_fixture(samples, fixture, exporter=exporter)
            check(samples.get(("ymalloc_stat_processes", (("outcome", "read"),))) == 1 and
                  samples.get(("ymalloc_stat_processes", (("outcome", "failed"),))) == 0, "a failed read")
        finally:
            check(exporter.stop() == 0, "the exporter's exit status")

        # one capability short: refused, and the text names the one missing
        for held, missing in [(["CAP_SYS_PTRACE"], "this command lacks CAP_DAC_READ_SEARCH"),
                              (["CAP_DAC_READ_SEARCH"], "this command lacks CAP_SYS_PTRACE"),
                              ([], "this command lacks both")]:
            p = subprocess.run(as_user(READER_UID, held) + sc.EMULATOR + [command[0], str(fixture.pid)],
                               capture_output=True, timeout=120)
            err = p.stderr.decode("utf-8", "replace")
            check(p.returncode == 1 and "pid %d: permission denied: reading another user's process needs "
                  "CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH; %s" % (fixture.pid, missing) in err,
                  "holding %s: %d %r" % (held, p.returncode, err))
        check(fixture.command("stats") == fixture.stats, "the target is undisturbed")
    finally:
        if fixture is not None:
            fixture.close()
        shutil.rmtree(scratch, ignore_errors=True)


class ExporterAs(ex.Exporter):
    """The exporter started under the commands of before (setpriv ...)."""

    def __init__(self, argv, log_dir, before):
        ex.Background.__init__(self, before + sc.EMULATOR + argv, log_dir, "ymalloc-stat")
        m = ex.wait_until("the exporter to listen", lambda: self.alive() and re.search(
            r"^ymalloc-stat: listening on http://127\.0\.0\.1:(\d+)/metrics$", self.text(), re.M))
        self.port = int(m.group(1))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""ymalloc-stat --blocks against the census fixture, a live process holding known blocks: every
figure of the census compared with the blocks the fixture says it holds and with its counters, the
listed blocks byte for byte, and survivors over rounds while the fixture churns between them.

    census_command_test.py CASE --tool PATH --fixture PATH [--emulator "qemu-arm -L ..."] [--sanitized NAME]

With --emulator (the ARM build) the command and the fixture run under it.

Exit status 0 passed, 1 failed."""

import argparse
import json
import subprocess
import sys
import time

EMULATOR = []
DEADLINE = 120  # seconds for any one step
SKIP = 77


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def hex_text(data_hex):
    raw = bytes.fromhex(data_hex)
    return "".join(chr(b) if 0x20 <= b < 0x7f else "." for b in raw)


class Fixture:
    def __init__(self, path, *argv):
        self.proc = subprocess.Popen(EMULATOR + [path] + [str(v) for v in argv], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.pid = self.proc.pid

    def lines(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        out = []
        for line in self.proc.stdout:
            line = line.strip()
            if line in ("end", "churned"):
                return out
            out.append(line.split())
        raise Failure("the fixture ended early")

    def answer(self, command):
        """The one line the fixture answers command with."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def leaks(self):
        """[(address, size, refcount, data_hex)] of the blocks the fixture has leaked so far."""
        return [(int(p[2], 16), int(p[3]), int(p[4]), p[5]) for p in self.lines("leaks")]

    def blocks(self):
        """{id: [(address, size, refcount, data_hex)]} as the fixture holds them."""
        held = {}
        for parts in self.lines("blocks"):
            check(parts[0] == "block", "fixture said: %s" % parts)
            held.setdefault(int(parts[1], 16), []).append(
                (int(parts[2], 16), int(parts[3]), int(parts[4]), parts[5] if len(parts) > 5 else ""))
        return held

    def stats(self):
        return {int(p[1], 16): [int(v) for v in p[2:]] for p in self.lines("stats")}

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            check(self.proc.wait(timeout=DEADLINE) == 0, "the fixture ended badly")


def run(tool, *argv):
    p = subprocess.run(EMULATOR + [tool] + [str(a) for a in argv], capture_output=True, timeout=DEADLINE)
    check(p.returncode == 0, "ymalloc-stat %s: exit %d: %s" % (argv, p.returncode, p.stderr.decode()))
    return p.stdout.decode("utf-8")


def expected(blocks):
    """The census figures of one module from its blocks."""
    sizes, histogram = {}, {}
    for _, size, _, _ in blocks:
        s = sizes.setdefault(size, [0, 0])
        s[0] += 1
        s[1] += size + 12
        low = 1 << (size.bit_length() - 1)
        h = histogram.setdefault(low, [0, 0])
        h[0] += 1
        h[1] += size + 12
    return {
        "blocks_found": len(blocks),
        "bytes_found": sum(size + 12 for _, size, _, _ in blocks),
        "shared_blocks": sum(1 for b in blocks if b[2] > 1),
        "sizes": [{"size": s, "blocks": c[0], "bytes": c[1]}
                  for s, c in sorted(sizes.items(), key=lambda kv: (-kv[1][1], kv[0]))],
        "histogram": [{"from": f, "to": 2 * f - 1, "blocks": c[0], "bytes": c[1]} for f, c in sorted(histogram.items())],
    }


def case_exact(a):
    f = Fixture(a.fixture)
    try:
        held = f.blocks()
        stats = f.stats()
        doc = json.loads(run(a.tool, "--blocks", "--json", f.pid))
        check(doc["errors"] == [], "errors: %s" % doc["errors"])
        (p,) = doc["processes"]
        check(set(p["scan"]) == {"mappings", "bytes", "seconds", "cut_short", "too_large"}, "scan keys %s" % p["scan"])
        check(p["scan"]["cut_short"] == 0, "scan %s" % p["scan"])
        check(p["scan"]["mappings"] > 0 and p["scan"]["bytes"] > 2 << 20, "scan %s" % p["scan"])
        check(sorted(m["id"] for m in p["modules"]) == sorted(stats), "modules")
        for m in p["modules"]:
            want = expected(held[m["id"]])
            got = {k: m[k] for k in want}
            check(got == want, "0x%08x: census %s, the fixture holds %s" % (m["id"], got, want))
            check(m["live_blocks"] == m["blocks_found"] and m["live_bytes"] == m["bytes_found"],
                  "0x%08x: counters %d/%d, found %d/%d" % (m["id"], m["live_blocks"], m["live_bytes"],
                                                          m["blocks_found"], m["bytes_found"]))
        check(sum(len(b) for b in held.values()) == 2003 + 10 + 1 + 101 + 100, "the fixture's plan")
        # rows of components: the module census beside them, the same as in the module view
        by_component = json.loads(run(a.tool, "--blocks", "--by", "component", "--json", f.pid))["processes"][0]
        check("components" in by_component and by_component["modules"] == p["modules"],
              "--by component: %s" % by_component.get("modules"))

        # --list: every block of the shared module, as the fixture holds them, byte for byte
        shared = 0x00800002
        doc = json.loads(run(a.tool, "--blocks", "--module", hex(shared), "--list", 100, "--json", f.pid))
        (p,) = doc["processes"]
        check([m["id"] for m in p["modules"]] == [shared], "--module limits the output")
        listed = [(int(b["address"], 16), b["size"], b["refcount"], b["data_hex"]) for b in p["modules"][0]["blocks"]]
        check(listed == sorted(held[shared]), "listed %s, held %s" % (listed, sorted(held[shared])))
        for b in p["modules"][0]["blocks"]:
            check(b["data_text"] == hex_text(b["data_hex"]), "data_text %r" % b["data_text"])
            check(set(b) == {"address", "size", "refcount", "data_hex", "data_text"}, "block keys %s" % sorted(b))

        # text: the same figures, the first 32 sizes, no note for a quiescent process
        text = run(a.tool, "--blocks", f.pid)
        check("note:" not in text, "a quiescent process has no note:\n" + text)
        check("module 0x00300001 ipc: blocks_found 2003, bytes_found %d, shared_blocks 0"
              % expected(held[0x00300001])["bytes_found"] in text, text)
        check("(68 more sizes)" in text, "97 + 3 sizes, 32 shown")
        check("block census: " in text, "the scan line")
    finally:
        f.close()


def expect_exact(doc, held, stats, what):
    """Every module of the one process in doc has exactly the blocks held and its counters' figures."""
    check(doc["errors"] == [], "%s: errors %s" % (what, doc["errors"]))
    (p,) = doc["processes"]
    check(sorted(m["id"] for m in p["modules"]) == sorted(stats), "%s: modules" % what)
    for m in p["modules"]:
        want = expected(held[m["id"]])
        got = {k: m[k] for k in want}
        check(got == want, "%s: 0x%08x: census %s, the fixture holds %s" % (what, m["id"], got, want))
        check(m["live_blocks"] == m["blocks_found"], "%s: 0x%08x: counters and census differ" % (what, m["id"]))
    return p


def placed(f, command, want, a):
    """Whether the fixture could place the mappings command asks for: a sanitizer's allocator keeps
    large blocks in memory of its own, with no room beside them (the case is then skipped)."""
    answer = f.answer(command)
    if answer != want and a.sanitized:
        print("skipped: %s under the %s sanitizer's allocator" % (answer, a.sanitized))
        return False
    check(answer == want, "the fixture: %s" % answer)
    return True


def case_faulting(a):
    """A quiet process with a page that faults on read (a private file mapping past the file's end)
    right after [heap] and right below a large block's mapping: the census is exact, says nothing
    was cut short, and has no note."""
    f = Fixture(a.fixture)
    try:
        if not placed(f, "fault", "faulting", a):
            return SKIP
        held, stats = f.blocks(), f.stats()
        started = time.monotonic()
        p = expect_exact(json.loads(run(a.tool, "--blocks", "--json", f.pid)), held, stats, "json")
        took = time.monotonic() - started
        check(p["scan"]["cut_short"] == 0 and p["scan"]["too_large"] == 0, "scan %s" % p["scan"])
        text = run(a.tool, "--blocks", f.pid)
        check("note:" not in text and "unmapped" not in text, "a quiet process:\n" + text)
        print("census beside faulting pages: %d modules exact, %d mappings, %.3f s" %
              (len(p["modules"]), p["scan"]["mappings"], took))
    finally:
        f.close()


def case_remapped(a):
    """While the 64 KiB below four large blocks' mappings is unmapped and mapped again in a loop,
    every census of the quiet process is exact."""
    f = Fixture(a.fixture)
    try:
        if not placed(f, "remap", "remapping", a):
            return SKIP
        held, stats = f.blocks(), f.stats()
        many = 0x00300001
        censuses = 20 if EMULATOR else 60
        cut, started = 0, time.monotonic()
        for i in range(censuses):
            doc = json.loads(run(a.tool, "--blocks", "--module", hex(many), "--json", f.pid))
            p = expect_exact(doc, held, {many: stats[many]}, "census %d" % i)
            cut += p["scan"]["cut_short"] > 0
        print("%d censuses with a neighbour remapped: all exact, %d with a mapping cut short, %.3f s each" %
              (censuses, cut, (time.monotonic() - started) / censuses))
    finally:
        f.close()


def peak_kb(proc):
    """The peak resident memory of a running process, polled until it ends (in kB)."""
    peak = 0
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.005)
    return peak


def case_many_rounds(a):
    """Millions of live blocks followed over rounds: every round reads them all, every block
    survives, and the command's own memory stays far below 30 bytes a block."""
    bulk = 500000 if EMULATOR else 2000000
    runs = {}
    for blocks in (1, bulk):
        f = Fixture(a.fixture, blocks)
        try:
            f.stats()
            argv = ["--blocks", "--module", "0x00400006", "--interval", 0.5, "--count", 2, "--json", f.pid]
            started = time.monotonic()
            tool = subprocess.Popen(EMULATOR + [a.tool] + [str(v) for v in argv], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            peak = peak_kb(tool)
            out, err = tool.communicate(timeout=DEADLINE)
            took = time.monotonic() - started
            check(tool.returncode == 0, "%d blocks: exit %d: %s" % (blocks, tool.returncode, err))
            rounds = [d["processes"][0]["modules"][0] for d in documents(out.splitlines(True))]
            check(len(rounds) == 2 and all(m["blocks_found"] == blocks for m in rounds), "%d blocks: %s" % (blocks, rounds))
            check(rounds[1]["surviving_blocks"] == blocks, "%d blocks: survivors %s" % (blocks, rounds[1]))
            runs[blocks] = (peak, took)
        finally:
            f.close()
    per_block = (runs[bulk][0] - runs[1][0]) * 1024.0 / bulk
    print("%d blocks over 2 rounds: %.2f s, the command's peak %d kB (%d kB with 1 block): %.1f bytes a block"
          % (bulk, runs[bulk][1], runs[bulk][0], runs[1][0], per_block))
    if a.sanitized:
        print("memory not judged: the %s sanitizer's allocator keeps memory of its own" % a.sanitized)
    else:
        check(per_block < 16, "%.1f bytes a block" % per_block)


def case_leak_watch(a):
    """A module that keeps 48-byte blocks for 300 ms, its addresses handed from one to the next,
    while it leaks 3 blocks of 40 bytes a second, followed over rounds 5 s apart: at least 95% of
    surviving_blocks are leaked blocks, every block leaked before the first round is among them,
    and the listing is ordered by age."""
    f = Fixture(a.fixture)
    tool = None
    try:
        check(f.answer("leak") == "leaking", "the fixture leaks")
        time.sleep(2)
        early = {b[0] for b in f.leaks()}  # leaked before the first round
        interval = 5
        argv = ["--blocks", "--module", "0x00800007", "--list", 50, "--interval", interval, "--count", 3, "--json",
                f.pid]
        tool = subprocess.Popen(EMULATOR + [a.tool] + [str(v) for v in argv], stdout=subprocess.PIPE, text=True)
        seen = [d["processes"][0]["modules"][0] for d in documents(tool.stdout)]
        check(tool.wait(timeout=DEADLINE) == 0 and len(seen) == 3, "three rounds")
        leaked = {b[0] for b in f.leaks()}
        figures = []
        for k, m in enumerate(seen[1:], 1):
            ages = [b["seen_for"] for b in m["blocks"]]
            check(ages == sorted(ages, reverse=True), "round %d: listed by age: %s" % (k + 1, ages))
            # survivors were seen in the first round, k intervals ago; every other block later
            survivors = [int(b["address"], 16) for b in m["blocks"] if b["seen_for"] > (k - 0.5) * interval]
            check(a.sanitized or (m["surviving_blocks"] <= 50 and len(survivors) == m["surviving_blocks"]),
                  "round %d: %d survivors, %d listed as such" % (k + 1, m["surviving_blocks"], len(survivors)))
            true = sum(1 for s in survivors if s in leaked)
            # the precision rests on how often the watch looks; a sanitizer's instrumentation makes
            # each look several times slower (the watch's logic is the unit tests' in every build)
            check(a.sanitized or (true >= 0.95 * m["surviving_blocks"] and m["surviving_blocks"] > 0),
                  "round %d: %d of %d survivors leaked" % (k + 1, true, m["surviving_blocks"]))
            missing = early - set(survivors)
            check(not missing or m["surviving_blocks"] > 50,  # more than the listing shows: sanitized only
                  "round %d: leaked before the first round, not surviving: %s" % (k + 1, missing))
            figures.append("round %d: %d of %d survivors leaked (%d found)" % (k + 1, true, m["surviving_blocks"],
                                                                             m["blocks_found"]))
        print("; ".join(figures) + ("" if not a.sanitized else
                                     " (not judged under the %s sanitizer, which slows the watch)" % a.sanitized))
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
        f.close()


def case_gone(a):
    """A target killed at any moment of a census: either the census is whole and exact, or the
    process is an error with a reason; never a short census."""
    import random
    import signal
    rng = random.Random(14)
    outcomes = {"whole": 0, "error": 0}
    bulk = 200000 if EMULATOR else 1000000  # 64-byte blocks: a scan of tens of milliseconds
    for _ in range(12):
        f = Fixture(a.fixture, bulk)
        held = f.blocks()
        held[0x00400006] = [(0, 64, 1, "")] * bulk
        tool = subprocess.Popen(EMULATOR + [a.tool, "--blocks", "--json", str(f.pid)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        time.sleep(rng.uniform(0, 0.1 if not EMULATOR else 1.0))
        f.proc.send_signal(signal.SIGKILL)
        out, err = tool.communicate(timeout=DEADLINE)
        f.proc.wait(timeout=DEADLINE)
        doc = json.loads(out)
        if doc["processes"]:
            check(tool.returncode == 0, "a whole census exits 0")
            for m in doc["processes"][0]["modules"]:
                want = expected(held[m["id"]])
                check({k: m[k] for k in want} == want, "a census cut short: 0x%08x %s" % (m["id"], m))
            outcomes["whole"] += 1
        else:
            (e,) = doc["errors"]
            check(tool.returncode == 1 and e["pid"] == f.pid and e["error"], "an error with a reason: %s" % e)
            outcomes["error"] += 1
            outcomes.setdefault(e["error"], 0)
            outcomes[e["error"]] += 1
    print("outcomes:", outcomes)


def documents(stream):
    """The JSON documents of the command's rounds, as they come."""
    decoder, buf = json.JSONDecoder(), ""
    for line in stream:
        buf += line
        try:
            doc, end = decoder.raw_decode(buf.strip())
        except ValueError:
            continue
        yield doc
        buf = ""


def case_rounds(a):
    f = Fixture(a.fixture)
    tool = None
    try:
        rounds = 0x00800005
        check(len(f.blocks()[rounds]) == 100, "the fixture is ready")
        argv = ["--blocks", "--module", hex(rounds), "--list", 200, "--interval", 1.5, "--count", 3, "--json", f.pid]
        tool = subprocess.Popen(EMULATOR + [a.tool] + [str(v) for v in argv],
                                stdout=subprocess.PIPE, text=True)
        start = time.monotonic()
        seen = []
        for doc in documents(tool.stdout):
            check(time.monotonic() - start < DEADLINE, "rounds take too long")
            (p,) = doc["processes"]
            seen.append(p["modules"][0])
            f.lines("churn")  # between rounds: the short-lived blocks are replaced by larger ones
            if len(seen) == 3:
                break
        check(tool.wait(timeout=DEADLINE) == 0, "ymalloc-stat ended badly")
        check(len(seen) == 3, "three rounds")
        check("surviving_blocks" not in seen[0], "no survivors in the first round")
        for i, m in enumerate(seen):
            check(m["blocks_found"] == 100 and m["bytes_found"] == 50 * 45 + 50 * (52 + i), "round %d: %s" % (i, m))
        for m in seen[1:]:
            check(m["surviving_blocks"] == 50 and m["surviving_bytes"] == 50 * 45, "survivors %s" % m)
            long_lived = [b for b in m["blocks"] if b["size"] == 33]
            short_lived = [b for b in m["blocks"] if b["size"] != 33]
            check(len(long_lived) == 50 and all(b["seen_for"] >= 1.0 for b in long_lived), "long-lived %s" % long_lived)
            check(len(short_lived) == 50 and all(b["seen_for"] == 0 for b in short_lived), "short-lived")
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
        f.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--tool", required=True)
    p.add_argument("--fixture", required=True)
    p.add_argument("--emulator", default="")
    p.add_argument("--sanitized", default="")
    a = p.parse_args()
    EMULATOR.extend(a.emulator.split())
    try:
        if CASES[a.case](a) == SKIP:
            return SKIP
    except Failure as e:
        print("FAILED:", e)
        return 1
    print("passed:", a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())

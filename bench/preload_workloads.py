#!/usr/bin/env python3
"""Real workloads from Debian with and without the preload, run alternately in one go: wall time
and peak RSS of each run (the medians over the repetitions), their ratios, the geometric mean of
the time ratios, and the allocations the preloaded run counted (from its exit report). Writes JSON
on standard output.

    preload_workloads.py YMALLOC_RUN REPETITIONS"""

import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3.11"

PYTHON_THREADS = r'''
import threading
def work(seed):
    d = {}
    for i in range(250000):
        k = "k%d" % ((i * seed) % 100003)
        d[k] = d.get(k, "") + "x" if len(d.get(k, "")) < 8 else str(i)
    return len(d)
ts = [threading.Thread(target=work, args=(s,)) for s in (3, 5, 7, 11)]
for t in ts: t.start()
for t in ts: t.join()
'''

PERL_HASH = r'my %h; for my $i (1 .. 600000) { $h{"key$i"} = "v" x ($i % 17) } my $n = 0; ' \
            r'for my $k (keys %h) { $n += length $h{$k} } delete $h{"key$_"} for 1 .. 300000; print "$n\n";'

CXX = r'''
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>
#include <unordered_map>
template <typename T> struct Node { std::map<std::string, std::vector<T>> kids; std::unordered_map<int, T> more; };
int main(int argc, char **) {
    Node<std::shared_ptr<std::string>> n;
    for (int i = 0; i < argc * 1000; ++i) n.kids[std::to_string(i)].push_back(std::make_shared<std::string>("x"));
    std::vector<std::string> keys;
    for (auto &[k, v] : n.kids) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys.empty();
}
'''


def sqlite_script(rows):
    lines = ["create table item (id integer primary key, name text, grp integer, price real);", "begin;"]
    lines += [f"insert into item (name, grp, price) values ('item{i:06d}{'x' * (i % 40)}', {i % 97}, {i * 0.25});"
              for i in range(rows)]
    lines += ["commit;", "create index item_grp on item (grp);",
              "select grp, count(*), round(sum(price), 2) from item group by grp order by grp;",
              "update item set price = price * 1.5 where grp % 3 = 0;", "delete from item where grp % 5 = 1;",
              "select count(*) from item;"]
    return ("\n".join(lines) + "\n").encode()


def timed(argv, stdin, env, cwd):
    """Wall time and peak RSS (KiB) of one run. The peak comes from GNU time, whose child starts
    from its small image: a child forked from this script would start with the script's RSS, which
    the kernel keeps as the peak across exec."""
    rss = os.path.join(cwd, "rss")
    with open(stdin if stdin is not None else os.devnull, "rb") as inp:
        start = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss] + argv, stdin=inp, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, env=env, cwd=cwd)
        wall = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{argv}: status {r.returncode}: {r.stderr[-1000:]!r}")
    with open(rss) as f:
        return wall, int(f.read().split()[-1])


def main():
    run, reps = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    tmp = tempfile.mkdtemp()
    data = os.path.join(tmp, "data")
    rng = random.Random(3)
    with open(data, "wb") as f:
        for _ in range(3):
            f.write(b" ".join(rng.choices([b"alpha", b"beta", b"gamma", b"delta", b"eps"], k=180000)))
    script = os.path.join(tmp, "script.sql")
    with open(script, "wb") as f:
        f.write(sqlite_script(100000))
    src = os.path.join(tmp, "prog.cpp")
    with open(src, "w") as f:
        f.write(CXX)
    workloads = [
        ("python, 4 threads of dict and str work", [PYTHON, "-c", PYTHON_THREADS], None),
        ("perl, a hash of 600,000 keys", ["perl", "-e", PERL_HASH], None),
        ("sqlite3 shell, 100,000 rows", ["sqlite3", ":memory:"], script),
        ("xz -6 of 3 MB", ["xz", "-6", "-T1", "-c", data], None),
        ("g++ -O2 of a C++ file", ["g++", "-std=c++17", "-O2", "-c", src, "-o", os.path.join(tmp, "o.o")], None),
    ]
    out = []
    for name, argv, stdin in workloads:
        plain, pre = [], []
        report = os.path.join(tmp, "report.json")
        for i in range(reps):
            # alternate, so that a machine growing busier weighs on both alike
            order = [False, True] if i % 2 == 0 else [True, False]
            for preloaded in order:
                cmd = [run, "--report", report, "--format", "json", "--"] + argv if preloaded else argv
                (pre if preloaded else plain).append(timed(cmd, stdin, dict(os.environ), tmp))
        with open(report) as f:
            allocations = sum(m["allocations"] for m in json.load(f)["modules"])
        t0, t1 = statistics.median(w for w, _ in plain), statistics.median(w for w, _ in pre)
        r0, r1 = statistics.median(r for _, r in plain), statistics.median(r for _, r in pre)
        out.append({"name": name, "plain_seconds": t0, "preload_seconds": t1, "time_ratio": t1 / t0,
                    "plain_rss_kib": r0, "preload_rss_kib": r1, "rss_ratio": r1 / r0,
                    "allocations": allocations, "repetitions": reps})
    geo = math.exp(sum(math.log(w["time_ratio"]) for w in out) / len(out))
    json.dump({"workloads": out, "time_ratio_geomean": geo}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()

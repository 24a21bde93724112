#!/usr/bin/python3
"""Turns the benchmark results in one directory into a markdown report on standard output (also
written to report.md there) and a plot of time per pair against threads (pairs.png).

Reads, from the directory given (medians of the repetitions are used):
  ymalloc_bench.json            Google Benchmark's JSON output: every case but the two below
  first_touch.json              the first-touch cases, with their baselines, in a process of their
                                own (they add tens of thousands of modules to the module table)
  cached.json                   the cached cases with many modules, likewise
  callgrind.<kind>.<n>.out      callgrind profiles of ymalloc_pair_ops <kind> <n>, for n = 0 and N
  memory-<target>.json          output of ymalloc_memory for each target it ran on
  stat_all.json                 output of ymalloc_stat_all: ymalloc-stat --all against ps -e, and
                                missing pids
  census.json                   output of ymalloc_census: ymalloc-stat's block census against a plain
                                read of the same memory, over rounds, and the watch between rounds
  census_rounds.json            the same of 10 million blocks, with the command over two rounds
  preload_attribution.json      Google Benchmark's JSON output of ymalloc_preload_attribution
  preload.json                  output of preload_workloads.py: real workloads with and without the
                                preload
"""
import argparse
import glob
import json
import os
import re
import statistics
import sys

TIME_SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
THREADS = [1, 2, 4, 8]
SIZES = [16, 64, 256, 4096]


def parse_name(run_name):
    """BM_x/size:64/threads:2/manual_time -> ("BM_x", {"size": 64, "threads": 2})."""
    parts = run_name.split("/")
    params = {"threads": 1}
    for p in parts[1:]:
        m = re.fullmatch(r"(\w+):(\d+)", p)
        if m and m.group(1) not in ("iterations", "repeats", "min_time"):
            params[m.group(1)] = int(m.group(2))
    return parts[0], params


class Results:
    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        medians, singles = {}, {}
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                continue
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
            else:
                singles.setdefault(name, []).append(b)
        self.entries = {}
        for name in set(medians) | set(singles):
            self.entries[name] = medians.get(name) or singles[name][len(singles[name]) // 2]
        self.by_key = {}
        for name, b in self.entries.items():
            family, params = parse_name(name)
            self.by_key[(family, tuple(sorted(params.items())))] = b

    def get(self, family, **params):
        params.setdefault("threads", 1)
        return self.by_key.get((family, tuple(sorted(params.items()))))

    def ns(self, family, **params):
        """Time of one operation in ns: CPU time per operation of one thread, or for manual-time
        cases the worker's CPU time divided by the operations one iteration holds."""
        b = self.get(family, **params)
        if b is None:
            return None
        scale = TIME_SCALE[b.get("time_unit", "ns")]
        if "manual_time" in b.get("run_name", b["name"]):
            return b["real_time"] * scale / b.get("ops_per_iter", 1.0)
        return b["cpu_time"] * scale

    def counter(self, family, counter, **params):
        b = self.get(family, **params)
        return None if b is None else b.get(counter)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ns(v):
    if v is None:
        return "n/a"
    return f"{v:.1f}" if v < 1000 else f"{v:,.0f}"


def fmt_x(v):
    return "n/a" if v is None else f"{v:.2f}x"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def instructions(directory):
    """Instructions per pair for each kind: (I(N) - I(0)) / N from the callgrind totals."""
    runs = {}
    for path in glob.glob(os.path.join(directory, "callgrind.*.out")):
        m = re.fullmatch(r"callgrind\.(.+)\.(\d+)\.out", os.path.basename(path))
        if not m:
            continue
        total = None
        with open(path) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
                    break
        if total is not None:
            runs.setdefault(m.group(1), {})[int(m.group(2))] = total
    result = {}
    for kind, by_n in runs.items():
        ns = sorted(n for n in by_n if n > 0)
        if 0 in by_n and ns:
            n = ns[-1]
            result[kind] = (by_n[n] - by_n[0]) / n
    return result


PAIR_KINDS = {0: "ymalloc pair, threaded mode, cached", 1: "ymalloc pair, ythread_state = 0",
              2: "design floor", 3: "tracking allocator pair", 4: "system malloc + free", 5: "talloc named pair",
              6: "design floor on the system allocator", 7: "system malloc + free of the named total (76 bytes)"}


def plot(res, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    series = [
        ("system malloc + free", "BM_system_pair", {"size": 64}, "-"),
        ("tracking allocator pair", "BM_russet_pair", {"size": 64}, "-"),
        ("ymalloc, own module per thread", "BM_ymalloc_pair", {"mode": 1, "size": 64}, "-"),
        ("six contended atomics on one line (floor)", "BM_atomic_floor", {}, "--"),
        ("design floor, shared record on 1 line", "BM_design_floor_shared", {"lines": 1}, "--"),
        ("design floor, shared record on 2 lines", "BM_design_floor_shared", {"lines": 2}, "--"),
        ("ymalloc, one shared module", "BM_ymalloc_shared", {"size": 64}, "-"),
    ]
    fig, ax = plt.subplots(figsize=(9, 5.5))
    for label, family, params, style in series:
        xs, ys = [], []
        for t in THREADS:
            v = res.ns(family, threads=t, **params)
            if v is not None:
                xs.append(t)
                ys.append(v)
        if xs:
            ax.plot(xs, ys, style, marker="o", label=label)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(THREADS)
    ax.set_xticklabels([str(t) for t in THREADS])
    ax.set_xlabel("threads")
    ax.set_ylabel("CPU time per pair and thread (ns, log scale)")
    ax.set_title("64-byte allocation pairs in threaded mode")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def load(directory, name):
    path = os.path.join(directory, name)
    return Results(path) if os.path.exists(path) else None


def load_json(directory, name):
    """The object in a plain JSON result file, or None when there is none."""
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def preload_section(d, res, out, judge):
    """The preload: each workload's time and peak RSS against its plain run, the share of the
    extra time the design's floor explains (its pairs at the floor's cost over the system pair),
    and attribution per call."""
    path = os.path.join(d, "preload.json")
    if not os.path.exists(path):
        return
    with open(path) as f:
        wl = json.load(f)
    floor, system = res.ns("BM_design_floor", size=64), res.ns("BM_system_pair", size=64)
    rows = []
    for w in wl["workloads"]:
        extra = w["preload_seconds"] - w["plain_seconds"]
        share = "-"
        if floor and system and extra > 0:
            share = f"{min(1.0, w['allocations'] * (floor - system) * 1e-9 / extra):.0%}"
        rows.append([w["name"], f"{w['plain_seconds']:.3f}", f"{w['preload_seconds']:.3f}", fmt_x(w["time_ratio"]),
                     f"{w['plain_rss_kib'] / 1024:.1f}", f"{w['preload_rss_kib'] / 1024:.1f}", fmt_x(w["rss_ratio"]),
                     f"{w['allocations']:,}", share])
    out.append("## The preload (ymalloc-run) on real workloads\n")
    out.append(f"Each workload without and with the preload, alternately, {wl['workloads'][0]['repetitions']} times "
               "each (medians); peak RSS of the process; allocations counted by the preloaded run's own report "
               "(its main process). Floor share: the workload's allocations at the design floor's cost over a "
               "system pair, against the extra time.\n")
    out.append(table(["workload", "plain s", "preloaded s", "time", "plain MiB", "preloaded MiB", "RSS",
                      "allocations", "floor share"], rows))
    out.append("")
    geo = wl["time_ratio_geomean"]
    judge("preload: geometric mean of the workloads' time ratios", fmt_x(geo), "<= 1.15x", geo <= 1.15)
    att = load(d, "preload_attribution.json")
    if att is not None:
        hit, search = att.ns("BM_preload_attribution_hit"), att.ns("BM_preload_attribution_search")
        call = att.ns("BM_preload_plain_call")
        out.append(f"Attribution per call: {fmt_ns(hit)} ns on a hit (the thread's last range), {fmt_ns(search)} ns "
                   f"searching the table; a plain call {fmt_ns(call)} ns.\n")
        if hit is not None:
            judge("preload: attribution of a call, on a hit", fmt_ns(hit) + " ns", "<= 5 ns", hit <= 5.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("directory")
    args = ap.parse_args()
    d = args.directory
    res = load(d, "ymalloc_bench.json")
    if res is None:
        sys.exit(f"no ymalloc_bench.json in {d}")
    ft = load(d, "first_touch.json") or res
    ca = load(d, "cached.json") or res
    out, verdicts = [], []

    paired_runs = [res] + [Results(p) for p in sorted(glob.glob(os.path.join(d, "paired-*.json")))]

    def paired_all(case, base, threads=1):
        """(ratio, case ns, base ns) of each process that ran the pair, its median over repetitions."""
        found = []
        for r in paired_runs:
            b = r.get("BM_paired", case=case, base=base, threads=threads)
            if b is not None and "ratio" in b:
                found.append((b["ratio"], b.get("case_ns"), b.get("base_ns"), b.get("false_sharing", 0)))
        return found

    def paired(case, base, threads=1):
        found = paired_all(case, base, threads)
        if not found:
            return None, None, None
        return tuple(statistics.median(x[i] for x in found) for i in range(3))

    ctx = res.context
    out.append("# ymalloc benchmarks\n")
    out.append(f"Host: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, load average "
               f"{', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))}; {ctx.get('date', '')}. Figures are "
               "medians of the repetitions (interleaved at random), in CPU time per operation of one thread; "
               "every ratio is against a baseline measured in the same process. Paired ratios come from the "
               "case and its baseline run in alternating chunks on the same threads, which keeps them steady "
               "on a noisy machine; the targets are judged on them where they exist.\n")

    # Paired ratios.
    rows = []
    combos = [(0, 6, [1]), (1, 6, [1]), (3, 7, [1]), (0, 4, THREADS), (0, 3, THREADS), (3, 4, THREADS),
              (2, 4, THREADS), (0, 5, [1]), (1, 4, [1]), (1, 5, [1]), (2, 5, [1]), (0, 2, [1]), (6, 4, [1]),
              (6, 5, [1])]
    for case, base, threads in combos:
        for t in threads:
            found = paired_all(case, base, t)
            if found:
                r, c, b = paired(case, base, t)
                spread = f"{min(x[0] for x in found):.2f} to {max(x[0] for x in found):.2f}"
                shared = max(x[3] for x in found)
                rows.append([PAIR_KINDS[case], PAIR_KINDS[base], t, fmt_ns(c), fmt_ns(b), fmt_x(r),
                             f"{len(found)}: {spread}", f"{shared:.0f}"])
    out.append("## Paired ratios (64 bytes; each thread charges its own module)\n")
    out.append("The design floor is the tracking allocator's pair for the same total, the head written, the six "
               "counter updates and the reference count's check and decrement, with no lookup: what any pair "
               "of this design executes. On the system allocator: the same with malloc and free in place of "
               "the tracking allocator's pair, as if tracking cost nothing.\n")
    out.append("Medians over the processes that ran each pair (ratio range shown). False sharing: the most "
               "threads, in any process, whose block shared a cache line with another module's counters "
               "(placement by the system allocator).\n")
    out.append(table(["case", "baseline", "threads", "case ns", "baseline ns", "ratio", "processes: range",
                      "false sharing"], rows))
    out.append("")

    def across_all(family, **params):
        found = []
        for r in paired_runs:
            b = r.get(family, **params)
            if b is not None and "ratio" in b:
                found.append((b["ratio"], b.get("case_ns"), b.get("base_ns")))
        return found

    def across(family, **params):
        found = across_all(family, **params)
        if not found:
            return None, None, None
        return tuple(statistics.median(x[i] for x in found) for i in range(3))

    rows = []
    for label, family, params, base in (
            ("realistic ids, threaded mode: hot id at the tail of its chain among 1,920 modules met",
             "BM_paired_realistic", {"mode": 1}, "a thread that has met one module"),
            ("realistic ids, ythread_state = 0: hot id at the tail of its 120-record module-table chain",
             "BM_paired_realistic", {"mode": 0}, "a module alone in its bucket"),
            ("one module shared by 2 threads", "BM_paired_shared", {"threads": 2},
             "six seq_cst RMWs on one line shared by all"),
            ("one module shared by 4 threads", "BM_paired_shared", {"threads": 4},
             "six seq_cst RMWs on one line shared by all"),
            ("one module shared by 8 threads", "BM_paired_shared", {"threads": 8},
             "six seq_cst RMWs on one line shared by all"),
            ("fresh generation of 2 threads reusing earlier generations' modules", "BM_paired_generations",
             {"threads": 2}, "a generation of one thread"),
            ("fresh generation of 4 threads reusing earlier generations' modules", "BM_paired_generations",
             {"threads": 4}, "a generation of one thread"),
            ("fresh generation of 8 threads reusing earlier generations' modules", "BM_paired_generations",
             {"threads": 8}, "a generation of one thread")):
        found = across_all(family, **params)
        if found:
            r, c, b = across(family, **params)
            spread = f"{min(x[0] for x in found):.2f} to {max(x[0] for x in found):.2f}"
            rows.append([label, base, fmt_ns(c), fmt_ns(b), fmt_x(r), f"{len(found)}: {spread}"])
    if rows:
        out.append("## Paired cases across threads (64 bytes; CPU time per pair and thread)\n")
        out.append("Case and baseline alternate iteration by iteration, each on fresh threads (or, outside "
                   "threaded mode, on the benchmark's thread), timed over the pairs alone.\n")
        out.append(table(["case", "baseline", "case ns", "baseline ns", "ratio", "processes: range"], rows))
        out.append("")

    # Single thread, by size.
    rows = []
    for size in SIZES:
        sysv = res.ns("BM_system_pair", size=size)
        rus = res.ns("BM_russet_pair", size=size)
        tal = res.ns("BM_talloc_pair", size=size)
        flo = res.ns("BM_design_floor", size=size)
        cases = [
            ("system malloc(n) + free", sysv),
            ("tracking allocator pair (n + 12)", rus),
            ("talloc_named_const + talloc_free", tal),
            ("design floor", flo),
            ("ymalloc pair, ythread_state = 0", res.ns("BM_ymalloc_pair", mode=0, size=size)),
            ("ymalloc pair, threaded mode, cached", res.ns("BM_ymalloc_pair", mode=1, size=size)),
        ]
        for label, v in cases:
            rows.append([label, size, fmt_ns(v), fmt_x(ratio(v, sysv)), fmt_x(ratio(v, rus)),
                         fmt_x(ratio(v, tal)), fmt_x(ratio(v, flo))])
    out.append("## One thread, by size (separate runs)\n")
    out.append(table(["case", "bytes", "ns/pair", "x system", "x tracking", "x talloc", "x design floor"], rows))
    out.append("")

    # Threads.
    rows = []
    for t in THREADS:
        sysv = res.ns("BM_system_pair", size=64, threads=t)
        rus = res.ns("BM_russet_pair", size=64, threads=t)
        flo = res.ns("BM_atomic_floor", threads=t)
        cases = [("system malloc + free", sysv), ("tracking allocator pair", rus),
                 ("six seq_cst fetch_add, thread's own line", res.ns("BM_atomic_private", threads=t)),
                 ("six seq_cst fetch_add, one line shared by all (floor)", flo),
                 ("design floor, shared record on 1 line", res.ns("BM_design_floor_shared", lines=1, threads=t)),
                 ("design floor, shared record on 2 lines", res.ns("BM_design_floor_shared", lines=2, threads=t)),
                 ("ymalloc, own module per thread", res.ns("BM_ymalloc_pair", mode=1, size=64, threads=t)),
                 ("ymalloc, one shared module", res.ns("BM_ymalloc_shared", size=64, threads=t))]
        for label, v in cases:
            rows.append([label, t, fmt_ns(v), fmt_x(ratio(v, sysv)), fmt_x(ratio(v, rus)), fmt_x(ratio(v, flo))])
    out.append("## Threads (64 bytes, threaded mode; separate runs)\n")
    out.append(table(["case", "threads", "ns/pair/thread", "x system", "x tracking", "x six shared atomics"], rows))
    lines = res.counter("BM_ymalloc_shared", "record_lines", size=64, threads=1)
    if lines is not None:
        out.append(f"\nThe shared module's counters span {lines:.0f} cache line(s) in this run (where the record "
                   "lands is up to the system allocator). Each lookup also reads the record's id, on the same line.")
    out.append("")

    # Other cases.
    sys64 = res.ns("BM_system_pair", size=64)
    y64 = res.ns("BM_ymalloc_pair", mode=1, size=64)
    rows = []
    v = res.ns("BM_ymalloc_sharing", size=64)
    rows.append(["sharing cycle: alloc, ymem_lock, 2 x yfree_named", "cycle", fmt_ns(v),
                 "ymalloc pair", fmt_x(ratio(v, y64)), fmt_x(ratio(v, sys64))])
    grow_sys = res.ns("BM_system_realloc_growth")
    v = res.ns("BM_ymalloc_realloc_growth")
    rows.append(["system malloc 16, realloc 64, 256, 4096, free", "sequence", fmt_ns(grow_sys),
                 "-", "-", fmt_x(ratio(grow_sys, sys64))])
    rows.append(["ymalloc_named 16, yrealloc_named 64, 256, 4096, free", "sequence", fmt_ns(v),
                 "system realloc growth", fmt_x(ratio(v, grow_sys)), fmt_x(ratio(v, sys64))])
    ft_sys, ft_y = ft.ns("BM_system_pair", size=64), ft.ns("BM_ymalloc_pair", mode=1, size=64)
    for mode in (0, 1):
        v = ft.ns("BM_ymalloc_first_touch", mode=mode)
        before = ft.counter("BM_ymalloc_first_touch", "modules_before", mode=mode)
        label = f"first touch of 10,000 new modules, {'threaded mode' if mode else 'ythread_state = 0'}"
        if before is not None:
            label += f" (module table before: {before:,.0f} records, median)"
        rows.append([label, "module", fmt_ns(v), "ymalloc pair", fmt_x(ratio(v, ft_y)), fmt_x(ratio(v, ft_sys))])
    ca_sys, ca_y = ca.ns("BM_system_pair", size=64), ca.ns("BM_ymalloc_pair", mode=1, size=64)
    chains = []
    for pattern, pname in ((0, "spread"), (1, "realistic")):
        for modules in (1, 100, 10000):
            v = ca.ns("BM_ymalloc_cached", pattern=pattern, modules=modules)
            rows.append([f"cached, {modules:,} module(s) known, {pname} ids", "pair", fmt_ns(v), "ymalloc pair",
                         fmt_x(ratio(v, ca_y)), fmt_x(ratio(v, ca_sys))])
            c = [ca.counter("BM_ymalloc_cached", k, pattern=pattern, modules=modules)
                 for k in ("local_chain", "table_chain", "table_chain_all")]
            chains.append([pname, f"{modules:,}"] + ["n/a" if x is None else f"{x:.0f}" for x in c])
    out.append("## Other cases (one thread, 64 bytes, threaded mode unless said)\n")
    out.append("First touch and the cached cases run in processes of their own, each with its own baselines.\n")
    out.append(table(["case", "per", "ns", "baseline", "x baseline", "x system pair"], rows))
    out.append("\nLongest bucket chains (bucket = (id * 1103515245) & 1023) in the cached cases. Spread ids: own "
               "ids evenly spaced over the 20 own bits, odd step. Realistic ids: module i is component 1 + i % 120 "
               "with own id i / 120, so the first 1,920 are 120 components with own ids 0 to 15; the bucket "
               "depends on the low 10 bits of the id only, that is, on the own id alone. The thread's table holds "
               "exactly the case's ids; the module table holds every record the process has made (all cases "
               "and the fixed ids), so its chains also count the other cases' ids.\n")
    out.append(table(["ids", "modules", "thread's table", "module table, buckets of these ids",
                      "whole module table"], chains))
    out.append("")

    # Instructions.
    ins = instructions(d)
    if ins:
        rows = []
        labels = [("ymalloc", "ymalloc pair, threaded mode, cached"),
                  ("ymalloc-unthreaded", "ymalloc pair, ythread_state = 0"),
                  ("design-floor", "design floor (no lookup)"),
                  ("bare-floor", "design floor on the system allocator"),
                  ("russet", "tracking allocator pair (76 bytes)"),
                  ("system", "system malloc + free (64 bytes)"), ("talloc", "talloc_named_const + talloc_free")]
        for kind, label in labels:
            if kind in ins:
                rows.append([label, f"{ins[kind]:.0f}", fmt_x(ratio(ins[kind], ins.get("system")))])
        out.append("## Instructions per pair (callgrind, 64 bytes, one thread)\n")
        out.append("(instructions of N pairs minus those of 0 pairs, divided by N)\n")
        out.append(table(["case", "instructions", "x system"], rows))
        out.append("")

    # Memory.
    mem_rows, mems = [], {}
    for path in sorted(glob.glob(os.path.join(d, "memory-*.json"))):
        target = os.path.basename(path)[len("memory-"):-len(".json")]
        with open(path) as f:
            m = json.load(f)
        mems[target] = m
        n = m["modules_per_thread"]
        a, l = m["alloc_thread"], m["lookup_thread"]
        head = m["head_bytes_min"] if m["head_bytes_min"] == m["head_bytes_max"] else \
            f"{m['head_bytes_min']} to {m['head_bytes_max']}"
        mem_rows.append([target, m["pointer_bytes"] * 8, head, f"{a['table_bytes'] / max(a['table_calls'], 1):.0f}",
                         f"{a['node_bytes'] / n:.0f}", f"{l['node_bytes'] / n:.0f}", f"{m['record_bytes']:.0f}",
                         f"{a['released_at_exit']} / {l['released_at_exit']}"])
    if mem_rows:
        out.append("## Memory (bytes asked of the tracking allocator, from russet_get_tag_stats)\n")
        out.append(table(["target", "bits", "head per block (0xb007d803/04)", "table per thread (0xb007d807)",
                          "per module met, allocation (0xb007d802)", "per module met, lookup (0xb007d805)",
                          "record + index header (0xb007d801)", "released at thread exit (of 101)"], mem_rows))
        out.append("")

    census = load_json(d, "census.json")
    if census:
        out.append("## Block census (ymalloc-stat --blocks)\n")
        out.append(f"A process holding {census['blocks']} blocks of {census['block_size']} bytes; its private writable "
                   f"mappings ({census['plain_bytes'] / 2**20:.0f} MiB) read in 1 MiB chunks through the census's own "
                   f"view of process memory, and a census of them, alternately, {census['repetitions']} times each "
                   "(medians).\n")
        out.append(table(["case", "seconds", "MB/s"], [
            ["plain read", f"{census['plain_seconds']:.3f}", f"{census['plain_mb_per_s']:.0f}"],
            ["census", f"{census['census_seconds']:.3f}", f"{census['census_mb_per_s']:.0f}"]]))
        out.append("")
        if "watch_seconds" in census:
            out.append("Over rounds (`--interval`): a second round's census, following every block from the first "
                       f"round's track ({census['track_bytes_per_block']:.2f} bytes a block), and one pass of the watch "
                       "between rounds, which reads the heads of the blocks followed again (medians):\n")
            out.append(table(["case", "seconds", "against the census"], [
                ["census over rounds, every block followed", f"{census['rounds_seconds']:.3f}",
                 fmt_x(census["rounds_ratio"])],
                [f"watch pass over all {census['blocks']:,} blocks", f"{census['watch_seconds']:.3f}",
                 fmt_x(census["watch_ratio"])],
                [f"watch pass over the {census['small_blocks']} blocks of a 64 KiB stretch",
                 f"{census['small_watch_seconds'] * 1e6:.1f} us",
                 f"{census['small_watch_core_share'] * 100:.1f}% of a core at a pass a millisecond"]]))
            out.append("")
    rounds = load_json(d, "census_rounds.json")
    if rounds:
        out.append(f"`ymalloc-stat --blocks --module ID --interval 1 --count 2` of a process holding "
                   f"{rounds['blocks']:,} blocks: {rounds['command_seconds']:.2f} s, the command's own peak resident "
                   f"memory {rounds['command_peak_kb'] / 1024:.0f} MiB ({rounds['command_bytes_per_block']:.1f} bytes a "
                   "block).\n")

    stat_all = load_json(d, "stat_all.json")
    if stat_all:
        out.append("## ymalloc-stat --all (wall time of the whole command)\n")
        where = ("in a pid namespace of their own" if stat_all.get("own_pid_namespace")
                 else "beside the machine's own")
        out.append(f"{stat_all['children']:,} processes without the library, {where} "
                   f"({stat_all['processes']:,} in all); `ps -e` and `ymalloc-stat --all --json` alternately, "
                   f"{stat_all['repetitions']} times each (medians), output to /dev/null; then the command given "
                   f"{stat_all['missing']:,} pids that name no process.\n")
        out.append(table(["case", "seconds"], [
            ["ps -e", f"{stat_all['ps_seconds']:.3f}"],
            ["ymalloc-stat --all", f"{stat_all['all_seconds']:.3f}"],
            [f"ymalloc-stat, {stat_all['missing']:,} missing pids", f"{stat_all['missing_seconds']:.3f}"]]))
        out.append("")

    # Targets, each with the design's own floor for the same figure.
    def judge(what, shown, limit, ok, floor=""):
        verdicts.append([what, shown, limit, floor, "n/a" if ok is None else ("met" if ok else "MISSED")])

    # ymalloc-stat's reader: wall time per module of one reading of a live process.
    stat = load(d, "stat_read.json")
    if stat is not None:
        stat_rows = []
        for n in (1000, 10000, 100000):
            b = stat.get("BM_stat_read", modules=n)
            if b is None or "ns_per_module" not in b:
                continue
            per = b["ns_per_module"] * 1e9
            ms = b["real_time"] * TIME_SCALE[b.get("time_unit", "ns")] / 1e6
            stat_rows.append([f"{n:,}", f"{ms:.1f}", f"{per:.0f}", f"{1e9 / per:,.0f}"])
            if n >= 10000:
                judge(f"ymalloc-stat reading a process of {n:,} modules, per module", f"{per:.0f} ns", "<= 1000 ns",
                      per <= 1000)
        if stat_rows:
            out.append("## ymalloc-stat's reader (one reading of a live process, wall time)\n")
            out.append(table(["modules", "ms per reading", "ns per module", "modules per second"], stat_rows))
            out.append("")
        map_rows = []
        for n in (6000, 60000):
            b = stat.get("BM_stat_read_mappings", mappings=n)
            if b is not None and "ns_per_mapping" in b:
                ms = b["real_time"] * TIME_SCALE[b.get("time_unit", "ns")] / 1e6
                map_rows.append([f"{n:,}", f"{ms:.1f}", f"{b['ns_per_mapping'] * 1e9:.0f}"])
        if map_rows:
            out.append("## ymalloc-stat's reader against a process of many mapped files (100 modules)\n")
            out.append(table(["mappings", "ms per reading", "ns per mapping"], map_rows))
            out.append("")

    r, c, b = paired(0, 6)
    judge("threaded cached 64 B pair vs the design floor (malloc+free of the total, head, seven seq_cst RMWs)",
          fmt_x(r), "<= 1.15x", None if r is None else r <= 1.15, f"{fmt_ns(b)} ns")
    r, _, _ = paired(3, 7)
    judge("tracking allocator pair vs malloc+free of the same 76 bytes", fmt_x(r), "<= 1.30x",
          None if r is None else r <= 1.3)
    for mode, limit in ((1, 1.2), (0, 1.3)):
        r, _, _ = across("BM_paired_realistic", mode=mode)
        judge(f"realistic ids, hot id at a chain's tail, {'threaded mode' if mode else 'ythread_state = 0'}, "
              "vs a one-module thread", fmt_x(r), f"<= {limit:.2f}x", None if r is None else r <= limit)
    r, _, _ = across("BM_paired_generations", threads=8)
    judge("fresh thread generations, 8 threads vs 1, per-thread pair time", fmt_x(r), "about 1x (<= 1.10x)",
          None if r is None else r <= 1.1)
    for base, name, limit in ((4, "system pair", 1.9), (5, "talloc named pair", 0.85)):
        r, _, _ = paired(0, base)
        f, _, _ = paired(2, base)
        bare, _, _ = paired(6, base)
        judge(f"threaded cached 64 B vs {name}", fmt_x(r), f"<= {limit:.2f}x", None if r is None else r <= limit,
              f"{fmt_x(f)}; on the system allocator {fmt_x(bare)}")
    if "ymalloc" in ins:
        judge("instructions per pair (threaded, cached, 64 B)", f"{ins['ymalloc']:.0f}", "<= 230",
              ins["ymalloc"] <= 230, f"{ins['design-floor']:.0f}" if "design-floor" in ins else "")
    r1, _, _ = paired(0, 4, 1)
    r8, _, _ = paired(0, 4, 8)
    f1, _, _ = paired(3, 4, 1)
    f8, _, _ = paired(3, 4, 8)
    if r1 is not None and r8 is not None:
        judge("own modules: ratio to system at 8 threads minus at 1", f"{r8:.2f}x - {r1:.2f}x = {r8 - r1:+.2f}",
              "<= +0.30", r8 - r1 <= 0.3,
              "" if f1 is None or f8 is None else f"tracking pair alone: {f8 - f1:+.2f}")
    lines = int(lines) if lines else 1
    for t in THREADS[1:]:
        floor6 = res.ns("BM_atomic_floor", threads=t)
        f = ratio(res.ns("BM_design_floor_shared", lines=lines, threads=t), floor6)
        # The paired run (chunks of both kinds started together on every thread) where there is one.
        r, _, _ = across("BM_paired_shared", threads=t)
        how = "paired"
        if r is None:
            r, how = ratio(res.ns("BM_ymalloc_shared", size=64, threads=t), floor6), "separate runs"
        judge(f"shared module vs six-atomics floor, {t} threads ({how})", fmt_x(r), "<= 1.20x",
              None if r is None else r <= 1.2, f"{fmt_x(f)} ({lines} line{'s' if lines > 1 else ''})")
    preload_section(d, res, out, judge)
    if census:
        judge("block census of 512 MiB of 64-byte blocks vs a plain read of the same mappings",
              fmt_x(census["ratio"]), "<= 2.00x", census["ratio"] <= 2.0,
              f"{census['census_mb_per_s']:.0f} MB/s")
    if census and "watch_seconds" in census:
        judge("a watch pass over every block followed vs the census", fmt_x(census["watch_ratio"]), "reported", None,
              f"{census['watch_seconds']:.3f} s for {census['blocks']:,} blocks")
    if rounds:
        judge(f"the command's peak memory over rounds of {rounds['blocks']:,} blocks",
              f"{rounds['command_bytes_per_block']:.1f} bytes a block", "< 30", rounds["command_bytes_per_block"] < 30,
              f"{rounds['command_seconds']:.2f} s for two rounds")
    if stat_all:
        judge(f"ymalloc-stat --all over {stat_all['processes']:,} processes vs ps -e", fmt_x(stat_all["ratio"]),
              "<= 2.00x", stat_all["ratio"] <= 2.0, f"{stat_all['all_seconds']:.3f} s")
        judge(f"ymalloc-stat over {stat_all['missing']:,} missing pids", f"{stat_all['missing_seconds']:.3f} s",
              "< 1 s", stat_all["missing_seconds"] < 1.0)
    arm = mems.get("arm")
    if arm:
        n = arm["modules_per_thread"]
        a, l = arm["alloc_thread"], arm["lookup_thread"]
        judge("ARM: head per block", f"{arm['head_bytes_max']} bytes", "12 bytes",
              arm["head_bytes_min"] == arm["head_bytes_max"] == 12)
        judge("ARM: table per thread", f"{a['table_bytes']} bytes", "4096 bytes",
              a["table_calls"] == 1 and a["table_bytes"] == 4096 and l["table_bytes"] == 4096)
        judge("ARM: per module met (allocation / lookup path)", f"{a['node_bytes'] / n:.0f} / {l['node_bytes'] / n:.0f} bytes",
              "8 bytes", a["node_bytes"] == 8 * n and l["node_bytes"] == 8 * n)
    out.append("## Targets\n")
    out.append("The floor column gives the same figure for the design floor (no lookup at all), or for a loop "
               "with the shared case's memory traffic and no lookup code.\n")
    out.append(table(["target", "measured", "limit", "design floor", "verdict"], verdicts))
    out.append("")

    png = os.path.join(d, "pairs.png")
    out.append(f"Plot of time per pair against threads: {png}" if plot(res, png)
               else "(matplotlib is not available: no plot)")
    text = "\n".join(out) + "\n"
    with open(os.path.join(d, "report.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""ymalloc-stat --listen against the fixture: a real Prometheus server scraping the exporter and node
exporter's textfile collector fed by --output; promtool on every view; requests a server must
survive; the signals that stop it.

    exporter_test.py CASE --tool PATH --fixture PATH [--emulator "qemu-arm -L ..."]

With --emulator (the ARM build) the command and the fixture run under it; Prometheus, promtool and
the HTTP clients are the host's. Every wait has a deadline. Exit status 0 passed, 1 failed, 77
skipped (with the reason on standard output)."""

import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stat_command_test as sc  # noqa: E402  the fixture, the exposition grammar and the metrics
from stat_command_test import Failure, Fixture, check  # noqa: E402

SKIP = 77
PROMETHEUS = "/usr/bin/prometheus"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMTOOL = "/usr/bin/promtool"
EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8"
WAIT = 60  # seconds any one wait may take, qemu included


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, fn, seconds=WAIT, every=0.1):
    """fn() until it returns a true value, or a Failure naming what after seconds."""
    until = time.monotonic() + seconds
    last = None
    while time.monotonic() < until:
        try:
            got = fn()
            if got:
                return got
        except (OSError, urllib.error.URLError, ValueError, KeyError) as e:
            last = e
        time.sleep(every)
    raise Failure("waited %d s for %s (last: %s)" % (seconds, what, last))


STARTED = []  # every process a case started


@atexit.register
def stop_started():
    """Whatever a case did, no process it started outlives the test."""
    for p in reversed(STARTED):
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


class Background:
    """A process started for the test, its standard error in a file; stopped at the end."""

    def __init__(self, argv, log_dir, name):
        self.log = os.path.join(log_dir, name + ".log")
        self.name = name
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        STARTED.append(self)

    def text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("%s did not stop on signal %d" % (self.name, sig))


class Exporter(Background):
    """ymalloc-stat --listen on a free port of 127.0.0.1, which it names on standard error."""

    def __init__(self, a, log_dir, *argv, name="ymalloc-stat"):
        super().__init__(sc.EMULATOR + [a.tool, "--listen", "127.0.0.1:0"] + [str(v) for v in argv], log_dir, name)
        m = wait_until("the exporter to listen", lambda: self.alive() and re.search(
            r"^ymalloc-stat: listening on http://127\.0\.0\.1:(\d+)/metrics$", self.text(), re.M))
        self.port = int(m.group(1))

    def alive(self):
        if self.proc.poll() is not None:
            raise Failure("the exporter ended with %d: %s" % (self.proc.returncode, self.text()))
        return True

    def get(self, path, method="GET"):
        """(status, headers, body) of one request through urllib."""
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method)
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def raw(self, data, shut=False, timeout=WAIT):
        """What the server answers to bytes sent as they are ("" when it closes without a word)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
                if shut:
                    s.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed while we were still sending: an answer of its own
            got = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except ConnectionResetError:
                pass
            return got

    def scrape(self):
        status, headers, body = self.get("/metrics")
        check(status == 200 and headers["Content-Type"] == EXPOSITION_TYPE,
              "/metrics: %d %s" % (status, headers["Content-Type"]))
        return sc.parse_prometheus(body.decode("utf-8"))


def expect_fixture(samples, f, extra=(), exporter=None):
    """The module samples of a scrape equal the fixture's own counters, every metric and module;
    a mismatch shows what the exporter wrote to standard error."""
    for i, s in f.stats.items():
        labels = (("pid", str(f.pid)), ("component", sc.component_of(i)), ("id", "0x%08x" % i)) + extra
        for name, _, k in sc.METRICS:
            check(samples.get((name, labels)) == s[k], "%s%s = %s, the process says %s%s"
                  % (name, labels, samples.get((name, labels)), s[k],
                     "" if exporter is None else "; the exporter said: " + exporter.text()[-2000:]))


def promtool(text, what):
    p = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode("utf-8"), capture_output=True,
                       timeout=WAIT)
    check(p.returncode == 0 and p.stdout == b"" and p.stderr == b"",
          "promtool check metrics on %s: %d %r %r" % (what, p.returncode, p.stdout[:300], p.stderr[:300]))


def need(*programs):
    missing = [p for p in programs if not os.access(p, os.X_OK)]
    if missing:
        print("skipped: %s not installed (Debian packages prometheus and prometheus-node-exporter; "
              "make check installs them)" % " ".join(missing))
        return False
    return True


# --- cases ----------------------------------------------------------------------------------------

def case_prometheus(a):
    """A real Prometheus server scrapes the exporter and node exporter's textfile collector fed by
    --output, every second; its query API answers the fixture's exact counters and sums by component
    through both; the exporter's figures follow the process at each scrape, and a stopped exporter
    shows as a failed scrape."""
    if not need(PROMETHEUS, NODE_EXPORTER):
        return SKIP
    f = Fixture(a.fixture)
    started = []
    try:
        with tempfile.TemporaryDirectory(prefix="ymalloc-prometheus-") as d:
            textfile = os.path.join(d, "textfile")
            os.mkdir(textfile)
            rc, out, err = sc.run(a, a.tool, "--format", "prometheus", "--output",
                                  os.path.join(textfile, "ymalloc.prom"), f.pid)
            check(rc == 0, "--output: %d %s" % (rc, err))
            exporter = Exporter(a, d, f.pid)
            started.append(exporter)
            node_port, prom_port = free_port(), free_port()
            started.append(Background([NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % node_port,
                                       "--collector.disable-defaults", "--collector.textfile",
                                       "--collector.textfile.directory=" + textfile], d, "node-exporter"))
            config = os.path.join(d, "prometheus.yml")
            with open(config, "w") as c:
                c.write("global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}\n"
                        "scrape_configs:\n"
                        "  - job_name: ymalloc\n"
                        "    static_configs: [{targets: ['127.0.0.1:%d']}]\n"
                        "  - job_name: node\n"
                        "    static_configs: [{targets: ['127.0.0.1:%d']}]\n" % (exporter.port, node_port))
            prom = Background([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(d, "data"),
                               "--web.listen-address=127.0.0.1:%d" % prom_port], d, "prometheus")
            started.append(prom)

            def query(q):
                url = "http://127.0.0.1:%d/api/v1/query?%s" % (prom_port, urllib.parse.urlencode({"query": q}))
                with urllib.request.urlopen(url, timeout=WAIT) as r:
                    doc = sc.parse_json(r.read().decode("utf-8"))
                check(doc["status"] == "success", "query %s: %s" % (q, doc))
                return {tuple(sorted((k, v) for k, v in s["metric"].items() if k not in ("__name__", "job", "instance"))):
                        float(s["value"][1]) for s in doc["data"]["result"]}

            try:
                for job in ("ymalloc", "node"):
                    wait_until("target %s up" % job, lambda: query('up{job="%s"}' % job) == {(): 1.0})
            except Failure:
                raise Failure("targets not up; prometheus said:\n" + prom.text()[-2000:])

            def exact(job, stats):
                for name, _, k in sc.METRICS:
                    got = query('%s{job="%s",pid="%d"}' % (name, job, f.pid))
                    want = {(("component", sc.component_of(i)), ("id", "0x%08x" % i), ("pid", str(f.pid))): float(s[k])
                            for i, s in stats.items()}
                    if got != want:
                        return False
                sums = query('sum by (component) (ymalloc_live_bytes{job="%s",pid="%d"})' % (job, f.pid))
                want = {}
                for i, s in stats.items():
                    want[(("component", sc.component_of(i)),)] = want.get((("component", sc.component_of(i)),), 0) + s[3]
                return sums == want

            first = dict(f.stats)
            for job in ("ymalloc", "node"):
                wait_until("the fixture's exact counters through job %s" % job, lambda: exact(job, first))
            check(query('ymalloc_stat_processes{job="ymalloc"}') == {(("outcome", "failed"),): 0.0,
                                                                      (("outcome", "read"),): 1.0}, "processes")
            check(query('ymalloc_stat_read_errors_total{job="ymalloc"}') == {(): 0.0}, "read errors")

            # by program, through the join on pid, and when the process started
            by_program = ('ymalloc_live_bytes{job="ymalloc"} * on(pid) group_left(program) '
                          'ymalloc_process_info{job="ymalloc",program="stat_fixture"}')
            want = {(("component", sc.component_of(i)), ("id", "0x%08x" % i), ("pid", str(f.pid)),
                     ("program", "stat_fixture")): float(s[3]) for i, s in first.items()}
            check(query(by_program) == want, "live bytes by program: %s" % query(by_program))
            began = query('ymalloc_process_start_time_seconds{job="ymalloc"}')
            check(list(began) == [(("pid", str(f.pid)),)] and
                  abs(began[(("pid", str(f.pid)),)] - sc.start_time(f.pid)) < 0.02, "start time %s" % began)

            # the fixture allocates and releases once more in every module: the exporter's next
            # scrape has it, the file written once does not
            check(f.command("check") == "ok", "fixture check")
            now = f.command("stats")
            check(now != first, "the counters moved")
            wait_until("the exporter to follow the process", lambda: exact("ymalloc", now))
            check(exact("node", first), "the textfile still holds the first figures")

            check(exporter.stop() == 0, "exporter status on SIGTERM")
            wait_until("the stopped exporter as a failed scrape", lambda: query('up{job="ymalloc"}') == {(): 0.0})
            check(prom.proc.poll() is None, "prometheus still runs")
    finally:
        for p in reversed(started):
            try:
                p.stop()
            except Failure:
                pass
        f.close()


def case_promtool(a):
    """promtool check metrics passes every view's exposition: modules and components, from the
    command, from its --output file and from the exporter, hostile names included."""
    if not need(PROMTOOL):
        return SKIP
    f = Fixture(a.fixture)
    demo = subprocess.Popen(sc.EMULATOR + [a.demo, "--seconds", "60", "--threads", "3"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        with tempfile.TemporaryDirectory(prefix="ymalloc-promtool-") as d:
            time.sleep(0.5)
            for named in (False, True):
                if named:
                    check(f.command("name") == "named", "fixture renamed ipc")
                for by in ("module", "component"):
                    what = "--by %s%s" % (by, " (hostile names)" if named else "")
                    rc, out, err = sc.run(a, a.tool, "--format", "prometheus", "--by", by, f.pid, demo.pid)
                    check(rc == 0, "%s: exit %d %s" % (what, rc, err))
                    promtool(out, what)
                    target = os.path.join(d, "ymalloc.prom")
                    rc, out, err = sc.run(a, a.tool, "--format=prometheus", "--by=" + by, "--output", target, f.pid)
                    check(rc == 0, "%s --output: exit %d %s" % (what, rc, err))
                    promtool(open(target, encoding="utf-8").read(), what + " --output")
                    exporter = Exporter(a, d, "--by", by, f.pid, demo.pid)
                    try:
                        status, headers, body = exporter.get("/metrics")
                        check(status == 200, "exporter %s: %d" % (what, status))
                        promtool(body.decode("utf-8"), "the exporter " + what)
                    finally:
                        check(exporter.stop() == 0, "exporter status")
    finally:
        demo.terminate()
        demo.wait(timeout=WAIT)
        f.close()


BAD_REQUESTS = [
    # (what, bytes, close the sending side, statuses accepted; None: a closed connection also)
    ("a malformed request line", b"GARBAGE\r\n\r\n", False, (400, None)),
    ("a request line without a version", b"GET /metrics\r\n\r\n", False, (400, None)),
    ("binary bytes (closed when idle for 10 s)", b"\x00\xff\xfe\x10\x7f\r\n\r\n", False, (400, None)),
    ("an oversized header", b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n", False,
     (413, 414, 431, None)),
    ("an oversized request line", b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", False,
     (413, 414, 431, None)),
    ("thousands of headers", b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-A: b\r\n" * 5000 + b"\r\n", False,
     (413, 414, 431, None)),
    ("a request cut short", b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: te", True, (400, None)),
    ("a body cut short", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab", True, (405, None)),
    ("POST", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", False, (405,)),
    ("PUT on /", b"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", False, (405,)),
    ("DELETE", b"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", False, (405,)),
    ("a climb to /etc/passwd", b"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", False, (400, 404)),
    ("a climb out of /metrics", b"GET /metrics/../.. HTTP/1.1\r\nHost: x\r\n\r\n", False, (400, 404)),
    ("an encoded climb", b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", False, (400, 404)),
    ("a file's path", b"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", False, (404,)),
    ("a path under /metrics", b"GET /metrics/1 HTTP/1.1\r\nHost: x\r\n\r\n", False, (404,)),
]


def case_requests(a):
    """Malformed, oversized and cut-short requests, other methods and paths that climb get an error
    answer or a closed connection, and the exporter keeps serving the exact figures; / links to
    /metrics; the query string names no process; connections are bounded; a process that cannot be
    read is counted; SIGTERM and SIGINT end it with status 0."""
    f = Fixture(a.fixture)
    try:
        with tempfile.TemporaryDirectory(prefix="ymalloc-requests-") as d:
            ex = Exporter(a, d, f.pid)
            samples, _ = ex.scrape()
            expect_fixture(samples, f, exporter=ex)
            check(samples[("ymalloc_stat_processes", (("outcome", "read"),))] == 1 and
                  samples[("ymalloc_stat_processes", (("outcome", "failed"),))] == 0 and
                  samples[("ymalloc_stat_read_errors_total", ())] == 0, "the exporter's own metrics")
            check(samples[("ymalloc_stat_scrape_duration_seconds", ())] > 0, "scrape duration")

            status, headers, body = ex.get("/")
            check(status == 200 and headers["Content-Type"].startswith("text/html") and b'href="/metrics"' in body,
                  "/: %d %r" % (status, body[:200]))
            status, headers, body = ex.get("/metrics", method="HEAD")
            check(status == 200 and body == b"" and headers["Content-Type"] == EXPOSITION_TYPE, "HEAD")
            status, headers, body = ex.get("/nowhere")
            check(status == 404, "/nowhere: %d" % status)
            status, _, body = ex.get("/metrics?pid=1&file=/etc/passwd")
            check(status == 200 and b'pid="1"' not in body and b"root:" not in body, "the query string is ignored")

            for what, data, shut, accepted in BAD_REQUESTS:
                got = ex.raw(data, shut=shut)
                status = None
                if got:
                    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", got)
                    check(m, "%s: answered %r" % (what, got[:100]))
                    status = int(m.group(1))
                check(status in accepted, "%s: answered %s, expected one of %s" % (what, status, accepted))
                check(b"root:" not in got, "%s: a file was served" % what)
                if status == 405:
                    check(re.search(rb"\r\nAllow: GET, HEAD\r\n", got), "%s: 405 without Allow" % what)
                expect_fixture(ex.scrape()[0], f, exporter=ex)

            # scrapes at once all get whole, exact answers (before the idle connections below, which
            # a loaded server may still count for a moment after they are closed)
            results, errors = [], []

            def one():
                try:
                    results.append(ex.scrape()[0])
                except Exception as e:  # reported below
                    errors.append(e)

            threads = [threading.Thread(target=one) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(WAIT)
            check(not errors and len(results) == 6, "concurrent scrapes: %s" % errors)
            for s in results:
                expect_fixture(s, f, exporter=ex)

            # connections are bounded: with eight idle ones open from this address a ninth is
            # closed unanswered; an idle connection does not hold up the others
            idle = [socket.create_connection(("127.0.0.1", ex.port), timeout=WAIT) for _ in range(8)]
            try:
                time.sleep(0.5)
                check(ex.raw(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") == b"", "a ninth connection was served")
            finally:
                for s in idle[1:]:
                    s.close()
            try:
                wait_until("a scrape beside an idle connection", lambda: ex.scrape())
            finally:
                idle[0].close()

            # a process that cannot be read is a failed process in a good scrape, and is counted
            check(f.command("damage cycle") == "damaged", "damaged")
            samples, _ = ex.scrape()
            check(samples[("ymalloc_stat_processes", (("outcome", "failed"),))] == 1 and
                  samples[("ymalloc_stat_processes", (("outcome", "read"),))] == 0 and
                  samples[("ymalloc_stat_read_errors_total", ())] == 1, "a damaged table counted")
            check(f.command("restore") == "restored", "restored")
            samples, _ = ex.scrape()
            expect_fixture(samples, f, exporter=ex)
            check(samples[("ymalloc_stat_read_errors_total", ())] == 1, "the counter keeps its count")

            check(ex.stop(signal.SIGTERM) == 0 and "stopped by SIGTERM" in ex.text(), "SIGTERM: %s" % ex.text())
            ex2 = Exporter(a, d, "--by", "component", f.pid)
            ex2.scrape()
            check(ex2.stop(signal.SIGINT) == 0 and "stopped by SIGINT" in ex2.text(), "SIGINT: %s" % ex2.text())

            # it binds only where told: an address in use is an error, not another port
            with socket.socket() as busy:
                busy.bind(("127.0.0.1", 0))
                busy.listen(1)
                rc, out, err = sc.run(a, a.tool, "--listen", "127.0.0.1:%d" % busy.getsockname()[1], f.pid)
                check(rc == 1 and "cannot listen on 127.0.0.1:%d" % busy.getsockname()[1] in err, "busy: %d %r"
                      % (rc, err))
    finally:
        f.close()


def head_of(line, unit, size):
    """A request head of exactly size bytes (request line and header lines, as "Name:value\r\n"):
    line, headers of unit until the next would pass size, and one header that fills the rest."""
    head = line + b"Host:x\r\n"
    while unit and len(head) + len(unit) + len(b"Pad:\r\n") <= size:
        head += unit
    pad = size - len(head) - len(b"Pad:\r\n")
    check(pad >= 0, "head_of(%d)" % size)
    return head + b"Pad:" + b"p" * pad + b"\r\n" + b"\r\n"


GET = b"GET /metrics HTTP/1.1\r\n"
HEAD_SIZES = [
    # (what, request, the status it must get)
    ("60 headers, 13,114 bytes in all", head_of(GET, b"X-Header:" + b"v" * 200 + b"\r\n", 13114), 200),
    ("250 tiny headers", head_of(GET, b"X:y\r\n", 2500), 200),
    ("one header of 15 KB", head_of(GET, b"", 15000), 200),
    ("16 KiB of the shortest headers", head_of(GET, b"a:\r\n", 16384), 200),
    ("16 KiB of headers, one long request line", head_of(b"GET /metrics?" + b"q" * 8000 + b" HTTP/1.1\r\n",
                                                          b"X:y\r\n", 16384), 200),
    ("16 KiB of cookies", head_of(GET, b"Cookie:" + b"a;" * 100 + b"\r\n", 16384), 200),
    ("16 KiB and a byte, in short headers", head_of(GET, b"a:\r\n", 16385), 431),
    ("16 KiB and a byte, in one header", head_of(GET, b"", 16385), 431),
    ("a request line of 16 KiB and a byte", b"GET /" + b"a" * (16385 - 16) + b" HTTP/1.1\r\nHost:x\r\n\r\n", 414),
]

ABSOLUTE_FORMS = [
    # (what, target, status, whose body has)
    ("/metrics", b"http://127.0.0.1/metrics", 200, b"ymalloc_live_bytes{"),
    ("/metrics with a port and a query", b"http://127.0.0.1:9/metrics?x=1", 200, b"ymalloc_live_bytes{"),
    ("the scheme in capitals", b"HTTP://localhost/metrics", 200, b"ymalloc_live_bytes{"),
    ("no path", b"http://127.0.0.1", 200, b'href="/metrics"'),
    ("/", b"http://127.0.0.1/", 200, b'href="/metrics"'),
    ("another path", b"http://127.0.0.1/nowhere", 404, b""),
    ("a climb", b"http://127.0.0.1/../etc/passwd", (400, 404), b""),
    ("the host's own path", b"http://127.0.0.1/metrics/../..", (400, 404), b""),
]


def status_of(got, what):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", got)
    check(m, "%s: answered %r" % (what, got[:100]))
    return int(m.group(1))


def connection_from(ex, source):
    """A connection to the exporter from source (an address of 127/8)."""
    s = socket.socket()
    s.settimeout(WAIT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", ex.port))
    return s


def threads_of(proc):
    return len(os.listdir("/proc/%d/task" % proc.pid))


def case_hostile(a):
    """Requests a client may send: the bound on a request's head is its 16 KiB whatever the number
    of headers; absolute-form targets are served; a burst of connections, once closed, leaves
    room for the next at once; connections that trickle their request in are cut off when it has
    not arrived whole within its time, so that they cannot keep others out."""
    f = Fixture(a.fixture)
    try:
        with tempfile.TemporaryDirectory(prefix="ymalloc-hostile-") as d:
            ex = Exporter(a, d, f.pid)
            for what, data, want in HEAD_SIZES:
                got = ex.raw(data)
                status = status_of(got, what)
                check(status == want, "%s (%d bytes): %d, not %d" % (what, len(data) - 2, status, want))
                if want == 200:
                    expect_fixture(sc.parse_prometheus(got.split(b"\r\n\r\n", 1)[1].decode("utf-8"))[0], f,
                                   exporter=ex)

            for what, target, want, body in ABSOLUTE_FORMS:
                got = ex.raw(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                status = status_of(got, what)
                check(status in (want if isinstance(want, tuple) else (want,)), "%s: %d" % (what, status))
                check(body in got.split(b"\r\n\r\n", 1)[1] and b"root:" not in got, "%s: %r" % (what, got[-200:]))

            # a burst: 8 connections from each of two addresses, all open at once, each answered,
            # then closed; once their threads have ended, the very next connection is served
            before = threads_of(ex.proc)
            burst = [connection_from(ex, "127.0.0.%d" % (1 + k // 8)) for k in range(16)]
            for s in burst:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            for s in burst:
                check(s.recv(15).startswith(b"HTTP/1.1 200"), "an answer in the burst")
                s.close()
            wait_until("the burst's threads to end", lambda: threads_of(ex.proc) <= before)
            time.sleep(1)
            got = ex.raw(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            check(got.startswith(b"HTTP/1.1 200"), "the first connection after a burst: %r" % got[:60])

            # slow clients: 16 connections (8 from each of two addresses) that send their request a
            # byte a second take every place, and are cut off 10 s after they opened
            request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: y\r\n" * 20 + b"\r\n"
            slow = [connection_from(ex, "127.0.0.%d" % (2 + k // 8)) for k in range(16)]
            opened = time.monotonic()
            for s in slow:
                s.setblocking(False)
            cut, sent = set(), 0
            refused_while_full = None
            while len(cut) < len(slow) and time.monotonic() - opened < 10 + WAIT:
                for k, s in enumerate(slow):
                    if k in cut:
                        continue
                    try:
                        s.send(request[sent:sent + 1])
                        if s.recv(100) == b"":
                            cut.add(k)
                    except BlockingIOError:
                        pass
                    except OSError:
                        cut.add(k)
                sent += 1
                check(sent < len(request), "a slow request arrived whole")
                if sent == 3:
                    refused_while_full = ex.raw(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5) == b""
                time.sleep(1)
            took = time.monotonic() - opened
            check(len(cut) == len(slow), "slow connections left open after %.1f s: %d" % (took, len(slow) - len(cut)))
            check(took >= 9.5, "slow connections cut after %.1f s, before their 10 s" % took)
            check(refused_while_full, "the slow connections did not take every place")
            for s in slow:
                s.close()
            expect_fixture(ex.scrape()[0], f, exporter=ex)
            check(ex.stop() == 0, "exporter status")
    finally:
        f.close()


def case_deadline(a):
    """--collect-timeout bounds the readings that run, not only those that have not started: a
    process whose reading hangs costs a scrape the collection's limit, not the process's own."""
    pair = sc.hung_pair(a)
    if pair is None:
        return SKIP
    hung, f = pair
    try:
        with tempfile.TemporaryDirectory(prefix="ymalloc-deadline-") as d:
            ex = Exporter(a, d, "--collect-timeout", "1", hung.pid, f.pid)
            for _ in range(2):  # the second with the first one's worker perhaps not reaped yet
                start = time.monotonic()
                samples, _ = ex.scrape()
                took = time.monotonic() - start
                check(took < 1 + 2.5, "a scrape with a hung process took %.2f s for a limit of 1 s" % took)
                expect_fixture(samples, f, exporter=ex)
                check(samples[("ymalloc_stat_processes", (("outcome", "failed"),))] == 1 and
                      samples[("ymalloc_stat_processes", (("outcome", "read"),))] == 1, "the hung one failed")
            check("pid %d: not read: the round reached its time limit" % hung.pid in ex.text(), ex.text())
            check(ex.stop() == 0, "exporter status")
    finally:
        hung.proc.kill()
        hung.proc.wait(timeout=WAIT)
        f.close()


def peak_mb(proc):
    with open("/proc/%d/status" % proc.pid) as s:
        return int(re.search(r"^VmHWM:\s+(\d+) kB$", s.read(), re.M).group(1)) / 1024


def case_shared(a):
    """Readers of one collection share its answer: 16 slow readers of a large exposition take the
    exporter's peak memory little above one reader's, and each gets the whole exposition."""
    if a.sanitized:
        # the sanitizer's quarantine keeps what was released resident, so the peak is its own
        print("skipped: peak memory under a sanitizer is the sanitizer's")
        return SKIP
    f = Fixture(a.fixture)
    try:
        modules = 20000
        check(f.command("modules %d" % modules) == "made %d" % modules, "fixture modules")
        with tempfile.TemporaryDirectory(prefix="ymalloc-shared-") as d:
            peaks, size = [], None
            for readers in (1, 16):
                ex = Exporter(a, d, f.pid, name="exporter-%d" % readers)
                conns = [connection_from(ex, "127.0.0.%d" % (1 + k // 8)) for k in range(readers)]
                for s in conns:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                for s in conns:  # every answer started, none read: slow readers
                    check(s.recv(12) == b"HTTP/1.1 200", "an answer")
                time.sleep(0.5)
                peaks.append(peak_mb(ex.proc))
                bodies = [None] * readers

                def drain(k):
                    got = b""
                    while True:
                        chunk = conns[k].recv(1 << 20)
                        if not chunk:
                            break
                        got += chunk
                    bodies[k] = got.split(b"\r\n\r\n", 1)[1]

                threads = [threading.Thread(target=drain, args=(k,)) for k in range(readers)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(WAIT)
                sc.parse_prometheus(bodies[0].decode("utf-8"))
                for body in bodies:
                    check(body is not None and body.endswith(b"ymalloc_stat_read_errors_total 0\n") and
                          body.count(b"\nymalloc_live_bytes{") == modules + len(f.stats), "a whole exposition")
                size = len(bodies[0]) / (1 << 20)
                for s in conns:
                    s.close()
                check(ex.stop() == 0, "exporter status")
            print("exposition %.1f MB: peak %.0f MB with one reader, %.0f MB with 16" % (size, peaks[0], peaks[1]))
            check(peaks[1] < peaks[0] + 2 * size, "16 readers took the exporter to %.0f MB, one to %.0f MB, for an "
                  "exposition of %.1f MB" % (peaks[1], peaks[0], size))
    finally:
        f.close()


HOSTILE_PROGRAM = b'stat fix"ture\\\x01\xff\xc3\xa9'  # a quote, a backslash, a control byte, not UTF-8, UTF-8
SHOWN_PROGRAM = 'stat fix"ture\\??\u00e9'
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_rules():
    """The alerting rules the README shows."""
    with open(README, encoding="utf-8") as r:
        m = re.search(r"```yaml\n(groups:\n.*?)```", r.read(), re.S)
    check(m, "the README shows no rule group")
    return m.group(1)


def label_value(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def case_programs(a):
    """Each process's program and start time beside its modules, from the command and from the
    exporter, a hostile file name escaped; the README's join and leak alert hold under promtool
    test rules against series with the labels of a real scrape."""
    if not need(PROMTOOL):
        return SKIP
    with tempfile.TemporaryDirectory(prefix="ymalloc-programs-") as d:
        # beside the fixture, whose libraries are found from its own directory
        program = os.path.join(os.fsencode(os.path.dirname(os.path.abspath(a.fixture))), HOSTILE_PROGRAM)
        shutil.copy(a.fixture, program)
        try:
            f = Fixture(os.fsdecode(program))
        finally:
            os.unlink(program)  # a program removed since it started keeps its name
        try:
            rc, out, err = sc.run(a, a.tool, "--format", "prometheus", f.pid)
            check(rc == 0, "--format prometheus: %d %s" % (rc, err))
            ex = Exporter(a, d, f.pid)
            status, _, served = ex.get("/metrics")
            check(status == 200 and ex.stop() == 0, "the exporter: %d" % status)
            for what, text in (("--format prometheus", out), ("the exporter", served.decode("utf-8"))):
                promtool(text, what)
                samples, types = sc.parse_prometheus(text)
                info = {k: v for k, v in samples.items() if k[0] == "ymalloc_process_info"}
                check(info == {("ymalloc_process_info", (("pid", str(f.pid)), ("program", SHOWN_PROGRAM))): 1} and
                      types["ymalloc_process_info"] == "gauge", "%s: %s" % (what, info))
                started = samples.get(("ymalloc_process_start_time_seconds", (("pid", str(f.pid)),)))
                check(started is not None and abs(started - sc.start_time(f.pid)) < 0.02,
                      "%s: started %s, not %.2f" % (what, started, sc.start_time(f.pid)))

            # the rules over an afternoon: the labels of the scrape, live bytes as a leak would make them
            leaking, slow = sorted(i for i in f.stats if not i & 0x80000000)[:2]
            series = lambda pid, i: ("ymalloc_live_bytes{pid=%s,component=%s,id=%s}" % (
                label_value(str(pid)), label_value(sc.component_of(i)), label_value("0x%08x" % i)))
            other = f.pid + 1
            rules = os.path.join(d, "rules.yml")
            with open(rules, "w", encoding="utf-8") as r:
                r.write(readme_rules())
            leak = {"severity": "warning", "pid": str(f.pid), "component": sc.component_of(leaking),
                    "id": "0x%08x" % leaking, "program": SHOWN_PROGRAM}
            test = {
                "rule_files": [rules],
                "evaluation_interval": "1m",
                "tests": [{
                    "interval": "1m",
                    "input_series": [
                        {"series": series(f.pid, leaking), "values": "1000+900x240"},  # 15 bytes a second
                        {"series": series(f.pid, slow), "values": "5000+300x240"},     # 5 bytes a second
                        {"series": series(other, leaking), "values": "7000x240"},      # flat
                        {"series": "ymalloc_process_info{pid=%s,program=%s}" % (label_value(str(f.pid)),
                                                                                label_value(SHOWN_PROGRAM)),
                         "values": "1x240"},
                        {"series": 'ymalloc_process_info{pid="%d",program="netd"}' % other, "values": "1x240"},
                    ],
                    "alert_rule_test": [
                        {"eval_time": "90m", "alertname": "YmallocModuleGrowing", "exp_alerts": []},
                        {"eval_time": "3h", "alertname": "YmallocModuleGrowing", "exp_alerts": [{
                            "exp_labels": leak,
                            "exp_annotations": {"summary": "%s (pid %d): module 0x%08x grows by 15B/s"
                                                           % (SHOWN_PROGRAM, f.pid, leaking)}}]},
                    ],
                    "promql_expr_test": [{
                        "expr": "sum by (program, component) (ymalloc_live_bytes * on(pid) group_left(program) "
                                "ymalloc_process_info)",
                        "eval_time": "1h",
                        "exp_samples": sorted([
                            {"labels": "{component=%s,program=%s}" % (label_value(sc.component_of(leaking)),
                                                                      label_value(SHOWN_PROGRAM)),
                             "value": 1000 + 900 * 60 + (5000 + 300 * 60 if sc.component_of(slow) ==
                                                         sc.component_of(leaking) else 0)},
                            {"labels": "{component=%s,program=\"netd\"}" % label_value(sc.component_of(leaking)),
                             "value": 7000},
                        ] + ([] if sc.component_of(slow) == sc.component_of(leaking) else [
                            {"labels": "{component=%s,program=%s}" % (label_value(sc.component_of(slow)),
                                                                      label_value(SHOWN_PROGRAM)),
                             "value": 5000 + 300 * 60}]), key=lambda x: x["labels"]),
                    }],
                }],
            }
            tests = os.path.join(d, "rules_test.yml")
            with open(tests, "w", encoding="utf-8") as t:
                json.dump(test, t)  # JSON is YAML, and needs no escaping of its own here
            p = subprocess.run([PROMTOOL, "test", "rules", tests], capture_output=True, timeout=WAIT)
            check(p.returncode == 0, "promtool test rules: %s" % (p.stdout + p.stderr).decode("utf-8", "replace"))
        finally:
            f.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(sc.main(CASES))

#!/usr/bin/env python3
"""ymalloc-stat --listen against the fixture: a real Prometheus server scraping the exporter and node
exporter's textfile collector fed by --output; promtool on every view; requests a server must
survive; the signals that stop it.

    exporter_test.py CASE --tool PATH --fixture PATH [--emulator "qemu-arm -L ..."]

With --emulator (the ARM build) the command and the fixture run under it; Prometheus, promtool and
the HTTP clients are the host's. Every wait has a deadline. Exit status 0 passed, 1 failed, 77
skipped (with the reason on standard output)."""

import os
import re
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


class Background:
    """A process started for the test, its standard error in a file; stopped at the end."""

    def __init__(self, argv, log_dir, name):
        self.log = os.path.join(log_dir, name + ".log")
        self.name = name
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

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


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(sc.main(CASES))

"""Bounded load on one kivosh-exec: 64 concurrent clients of mixed traffic for a set time, then
a check that the service is back where it started (descriptors, threads, children, memory)
and that every request either succeeded or failed by design. See README.md."""

import argparse
import collections
import hashlib
import http.client
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVICE_PATH = "/usr/bin:/bin"  # real interpreters, not a version manager's shims
CLIENTS = 64
MiB = 1024 * 1024
# Memory may stay above idle after load by what the allocator keeps of freed buffers: one
# arena per busy thread, holding at most what 64 connections in flight needed at once. More
# than this, or steady growth during the run, is a leak.
RSS_SLACK_KIB = 24 * 1024
RSS_GROWTH_KIB = 8 * 1024

LANGS = ["python", "bash", "sh", "javascript"]


# ---------------------------------------------------------------------------------------------
# the workspace and the programs


def seed_workspace(ws):
    """Files of several sizes and depths; returns {path: sha256}."""
    rng = random.Random(7)
    files = {f"small/{i:02d}.txt": rng.randbytes(rng.randint(0, 4096)) for i in range(24)}
    files["deep/a/b/c/d/note.md"] = b"# note\n" * 100
    files["data/one-mib.bin"] = rng.randbytes(MiB)
    files["data/eight-mib.bin"] = rng.randbytes(8 * MiB)
    files["empty"] = b""
    for rel, data in files.items():
        p = os.path.join(ws, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    return {rel: hashlib.sha256(data).hexdigest() for rel, data in files.items()}


def program(lang, worker, n):
    """A short program, what it must print, exit with, and the file it must leave."""
    name = f"out/w{worker:02d}.txt"
    content = f"worker {worker} run {n}\n"
    code_exit = n % 3  # some runs end with a non-zero status, which is not a failure
    lines = n % 7 + 1
    stdout = "".join(f"{lang} {worker} {n} {i}\n" for i in range(lines))
    if lang == "python":
        code = (f"import os\nos.makedirs('out', exist_ok=True)\n"
                f"open({name!r}, 'w').write({content!r})\n"
                f"for i in range({lines}): print('python {worker} {n}', i)\n"
                f"raise SystemExit({code_exit})\n")
    elif lang == "javascript":
        code = (f"const fs = require('fs');\nfs.mkdirSync('out', {{recursive: true}});\n"
                f"fs.writeFileSync({json.dumps(name)}, {json.dumps(content)});\n"
                f"for (let i = 0; i < {lines}; i++) console.log('javascript {worker} {n}', i);\n"
                f"process.exitCode = {code_exit};\n")
    else:
        code = (f"mkdir -p out; printf '%s' '{content}' > {name}\n"
                f"i=0; while [ $i -lt {lines} ]; do echo {lang} {worker} {n} $i; i=$((i+1)); done\n"
                f"exit {code_exit}\n")
    return code, stdout, code_exit, name, hashlib.sha256(content.encode()).hexdigest()


# ---------------------------------------------------------------------------------------------
# the service and its resources


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.split()
    return out


def children_of(pid):
    kids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            kids += [int(k) for k in f.read().split()]
    return kids


def sample(pid):
    st = proc_status(pid)
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": int(st["Threads"][0]),
            "children": len(children_of(pid)), "rss_kib": int(st["VmRSS"][0]),
            "hwm_kib": int(st["VmHWM"][0])}


class Service:
    def __init__(self, binary, base):
        self.ws = os.path.join(base, "ws")
        self.scripts = os.path.join(base, "scripts")
        os.mkdir(self.ws)
        os.mkdir(self.scripts)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        env = {"PATH": SERVICE_PATH, "TZ": "UTC", "TMPDIR": self.scripts,
               "KIVOSH_EXEC_LISTEN": f"127.0.0.1:{self.port}", "KIVOSH_EXEC_WORKDIR": self.ws,
               "KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": "30"}
        self.log = open(os.path.join(base, "service.log"), "wb+")
        self.proc = subprocess.Popen([binary], env=env, cwd=base, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"the service did not start: {self.log_lines()}")
                time.sleep(0.05)

    def log_lines(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


# ---------------------------------------------------------------------------------------------
# the clients


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.defaultdict(collections.Counter)
        self.latency = collections.defaultdict(list)
        self.failures = collections.Counter()

    def add(self, kind, outcome, seconds, detail=None):
        with self.lock:
            self.counts[kind][outcome] += 1
            if outcome in ("ok", "by design"):
                self.latency[kind].append(seconds)
            if outcome == "FAILED":
                self.failures[f"{kind}: {detail}"] += 1


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def parse_events(raw):
    events = []
    check(raw.endswith(b"\n\n"), f"stream does not end with a frame: {raw[-100:]!r}")
    for frame in raw.split(b"\n\n")[:-1]:
        lines = frame.split(b"\n")
        check(len(lines) == 2 and lines[0].startswith(b"event: ")
              and lines[1].startswith(b"data: "), f"bad frame {frame[:100]!r}")
        events.append((lines[0][7:].decode(), json.loads(lines[1][6:])))
    return events


class Client(threading.Thread):
    # kind: weight. Runs wait for one another (one program at a time), so their weight is kept
    # low enough that the other endpoints see traffic while runs queue.
    MIX = {"exec": 12, "list": 10, "download": 18, "health": 35, "version": 5,
           "bad request": 15, "abandoned exec": 2}

    def __init__(self, n, svc, digests, stats, stop_at):
        super().__init__(daemon=True)
        self.n, self.svc, self.digests, self.stats, self.stop_at = n, svc, digests, stats, stop_at
        self.rng = random.Random(1000 + n)
        self.keep_alive = n % 2 == 0  # half reuse one connection, half connect per request
        self.conn = None
        self.runs = 0
        self.kinds = list(self.MIX)
        self.weights = [self.MIX[k] for k in self.kinds]

    def connection(self):
        if self.conn is None or not self.keep_alive:
            if self.conn is not None:
                self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=300)
        return self.conn

    def request(self, method, path, body=None, headers=None):
        c = self.connection()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            if r.will_close or not self.keep_alive:
                c.close()
                self.conn = None
            return r.status, r.headers, data
        except BaseException:
            c.close()
            self.conn = None
            raise

    def run(self):
        while time.monotonic() < self.stop_at:
            kind = self.rng.choices(self.kinds, self.weights)[0]
            t0 = time.monotonic()
            try:
                outcome = getattr(self, "do_" + kind.replace(" ", "_"))()
                self.stats.add(kind, outcome, time.monotonic() - t0)
            except Failure as e:
                self.stats.add(kind, "FAILED", 0, str(e))
            except (OSError, http.client.HTTPException, ValueError) as e:
                self.stats.add(kind, "FAILED", 0, f"{type(e).__name__}: {e}")
        if self.conn is not None:
            self.conn.close()

    def do_exec(self):
        lang = self.rng.choice(LANGS)
        self.runs += 1
        code, stdout, exit_code, name, digest = program(lang, self.n, self.runs)
        body = json.dumps({"code": code, "language": lang, "timeoutSeconds": 20}).encode()
        status, hdrs, raw = self.request("POST", "/exec", body,
                                         {"Content-Type": "application/json"})
        check(status == 200, f"status {status}: {raw[:200]!r}")
        check(hdrs["Content-Type"] == "text/event-stream", hdrs["Content-Type"])
        events = parse_events(raw)
        check(events and events[-1][0] == "result", f"no result event: {events[-2:]}")
        res = events[-1][1]
        out = "".join(p["text"] for e, p in events if e == "stdout")
        check(out == stdout, f"{lang} stdout {out!r} != {stdout!r}")
        check((res["exitCode"], res["timedOut"], res["truncated"]) == (exit_code, False, False),
              f"{lang} result {res}")
        mine = [a for a in res["artefacts"] if a["path"] == name]
        check(len(mine) == 1 and mine[0]["sha256"] == digest, f"{lang} artefacts {res}")
        return "ok"

    def do_list(self):
        status, _, raw = self.request("GET", "/files")
        check(status == 200, f"status {status}")
        files = {f["path"]: f["sha256"] for f in json.loads(raw)["files"]}
        for path, digest in self.digests.items():
            check(files.get(path) == digest, f"{path} listed as {files.get(path)}")
        return "ok"

    def do_download(self):
        path = self.rng.choice(sorted(self.digests))
        status, hdrs, raw = self.request("GET", "/files/" + path)
        check(status == 200, f"{path}: status {status}")
        check(hashlib.sha256(raw).hexdigest() == self.digests[path], f"{path}: wrong content")
        check(int(hdrs["Content-Length"]) == len(raw), f"{path}: length")
        return "ok"

    def do_health(self):
        status, _, raw = self.request("GET", "/healthz")
        check((status, json.loads(raw)) ==
              (200, {"languages": ["bash", "javascript", "python", "sh"], "status": "ok"}),
              f"{status} {raw!r}")
        return "ok"

    def do_version(self):
        status, _, raw = self.request("GET", "/version")
        check(status == 200 and isinstance(json.loads(raw), dict), f"{status} {raw!r}")
        return "ok"

    BAD = [
        ("POST", "/exec", b'{"code": "  ", "language": "sh"}', 400,
         b'{"error":"code is required"}\n'),
        ("POST", "/exec", b'{"code": "x", "language": "cobol"}', 400, None),
        ("POST", "/exec", b'{"code": "x", "language": "sh", "timeoutSeconds": -1}', 400,
         b'{"error":"timeoutSeconds must be \\u003e= 0"}\n'),
        ("POST", "/exec", b"{", 400, b'{"error":"invalid request: unexpected EOF"}\n'),
        ("GET", "/files/no/such/file", None, 404, b'{"error":"not found"}\n'),
        ("GET", "/files/%2E%2E/etc/passwd", None, 400, b'{"error":"invalid path"}\n'),
        ("GET", "/exec", None, 405, None),
        ("GET", "/nothing", None, 404, None),
    ]

    def do_bad_request(self):
        method, path, body, want, reply = self.rng.choice(self.BAD)
        status, _, raw = self.request(method, path, body,
                                      {"Content-Type": "application/json"} if body else {})
        check(status == want, f"{method} {path}: {status} {raw[:100]!r}")
        check(reply is None or raw == reply, f"{method} {path}: {raw[:100]!r}")
        return "by design"

    def do_abandoned_exec(self):
        """A client that gives up on a run (mostly while it waits for the lock)."""
        body = json.dumps({"code": "sleep 0.2; echo late", "language": "sh"}).encode()
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(b"POST /exec HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
            time.sleep(self.rng.uniform(0.05, 0.4))
        return "abandoned"


# ---------------------------------------------------------------------------------------------
# the run


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def settle(pid, idle, within=15):
    """Waits for the counts to come back to idle; returns the last sample."""
    deadline = time.monotonic() + within
    while True:
        now = sample(pid)
        back = all(now[k] == idle[k] for k in ("fds", "threads", "children"))
        if back or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("seconds", nargs="?", type=int, default=600)
    args = ap.parse_args()
    binary = os.environ.get("KIVOSH_EXEC_BIN") or str(ROOT / "build" / "release" / "kivosh-exec")
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"no service binary at {binary} (set KIVOSH_EXEC_BIN)")

    base = tempfile.mkdtemp(prefix="kivosh-load-")
    svc = None
    try:
        svc = Service(binary, base)
        digests = seed_workspace(svc.ws)
        pid = svc.proc.pid

        # Warm up every path once per client slot so lazily made threads and buffers exist.
        stats = Stats()
        warm = [Client(n, svc, digests, Stats(), time.monotonic() + 5) for n in range(CLIENTS)]
        for c in warm:
            c.start()
        for c in warm:
            c.join()
        # The service notices the warm-up clients' departures a moment later.
        time.sleep(1)
        quiet = []
        for _ in range(20):
            quiet.append(sample(pid))
            time.sleep(0.05)
        idle = min(quiet, key=lambda s: (s["fds"], s["children"]))
        print(f"service pid {pid}, binary {binary}")
        print(f"idle after warm-up: {idle}")

        stop_at = time.monotonic() + args.seconds
        clients = [Client(n, svc, digests, stats, stop_at) for n in range(CLIENTS)]
        t_start = time.monotonic()
        for c in clients:
            c.start()
        samples = []
        early_rss = None
        while any(c.is_alive() for c in clients):
            time.sleep(5)
            s = sample(pid)
            s["t"] = time.monotonic() - t_start
            samples.append(s)
            if early_rss is None and s["t"] >= max(30, args.seconds * 0.1):
                early_rss = s["rss_kib"]
            if svc.proc.poll() is not None:
                raise SystemExit(f"the service died: {svc.log_lines()[-5:]}")
        elapsed = time.monotonic() - t_start
        for c in clients:
            c.join(timeout=600)

        after = settle(pid, idle)
        # an empty workspace of scripts: every run removed its script file
        leftover_scripts = os.listdir(svc.scripts)
        logs = collections.Counter()
        for line in svc.log_lines():
            try:
                rec = json.loads(line)
                logs[(rec["level"], rec["msg"], rec.get("err", ""))] += 1
            except ValueError:
                logs[("TEXT", line.decode(errors="replace")[:80], "")] += 1
    finally:
        if svc:
            svc.stop()
        shutil.rmtree(base, ignore_errors=True)

    # -- the report
    total = collections.Counter()
    print(f"\n{CLIENTS} clients for {elapsed:.0f} s\n")
    head = (f"{'kind':<16}{'requests':>9}{'ok':>9}{'by design':>10}{'abandoned':>10}"
            f"{'FAILED':>8}{'p50 ms':>9}{'p99 ms':>9}{'max ms':>9}")
    print(head)
    print("-" * len(head))
    for kind in Client.MIX:
        c = stats.counts[kind]
        lat = stats.latency[kind]
        n = sum(c.values())
        total.update(c)
        times = (f"{percentile(lat, 50) * 1000:>9.1f}{percentile(lat, 99) * 1000:>9.1f}"
                 f"{max(lat) * 1000:>9.1f}" if lat else f"{'-':>9}{'-':>9}{'-':>9}")
        print(f"{kind:<16}{n:>9}{c['ok']:>9}{c['by design']:>10}{c['abandoned']:>10}"
              f"{c['FAILED']:>8}{times}")
    print("-" * len(head))
    print(f"{'all':<16}{sum(total.values()):>9}{total['ok']:>9}{total['by design']:>10}"
          f"{total['abandoned']:>10}{total['FAILED']:>8}")
    for f, n in stats.failures.most_common(20):
        print(f"  failure x{n}: {f}")

    print("\nservice resources")
    rows = [("descriptors", "fds"), ("threads", "threads"), ("children", "children"),
            ("RSS KiB", "rss_kib")]
    print(f"{'':<14}{'idle':>10}{'min':>10}{'max':>10}{'after':>10}")
    for label, key in rows:
        vals = [s[key] for s in samples] or [0]
        print(f"{label:<14}{idle[key]:>10}{min(vals):>10}{max(vals):>10}{after[key]:>10}")
    print(f"peak RSS (VmHWM) {after['hwm_kib']} KiB; RSS at {max(30, args.seconds * 0.1):.0f} s:"
          f" {early_rss} KiB")
    print("\nservice log lines")
    for (level, msg, err), n in sorted(logs.items()):
        print(f"  {n:>7}  {level} {msg} {err}")

    problems = []
    if total["FAILED"]:
        problems.append(f"{total['FAILED']} requests failed")
    for key in ("fds", "threads", "children"):
        if after[key] != idle[key]:
            problems.append(f"{key}: {after[key]} after, {idle[key]} idle")
    if after["rss_kib"] > idle["rss_kib"] + RSS_SLACK_KIB:
        problems.append(f"RSS {after['rss_kib']} KiB after, {idle['rss_kib']} KiB idle")
    if early_rss is not None and after["rss_kib"] > early_rss + RSS_GROWTH_KIB:
        problems.append(f"RSS grew from {early_rss} KiB to {after['rss_kib']} KiB during the run")
    if leftover_scripts:
        problems.append(f"script files left: {leftover_scripts[:5]}")
    # Runs that end by a client's departure are not logged; no run here fails.
    unexpected_logs = [k for k in logs if k[1] != "kivosh-exec listening"]
    if unexpected_logs:
        problems.append(f"unexpected log lines: {unexpected_logs[:5]}")
    print("\nverdict:", "PASS" if not problems else "FAIL")
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

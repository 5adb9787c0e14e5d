"""Drives the real kivosh-exec binary over loopback sockets with a real temp workspace."""

import http.client
import json
import os
import pathlib
import re
import socket
import subprocess
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("KIVOSH_EXEC_BIN") or str(ROOT / "build" / "release" / "kivosh-exec")
# Real interpreters only: a version-manager shim earlier on PATH costs hundreds of ms a start.
REAL_PATH = "/usr/bin:/bin"
# Time bounds are multiplied by this for slower builds (a sanitized binary runs several times
# slower); they remain bounds, never expected durations.
SLOWDOWN = float(os.environ.get("KIVOSH_TEST_SLOWDOWN") or 1)
# A sanitized binary's settings, handed on to every service started (and to its children).
SANITIZER_ENV = {k: v for k, v in os.environ.items()
                 if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")}
# What a sanitizer writes to standard error when it finds a fault.
SANITIZER_REPORT = re.compile(rb"(Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:")
# Every service started, checked after each test for crashes and sanitizer reports.
_started = []


def scaled(seconds):
    """A time bound for the build under test."""
    return seconds * SLOWDOWN


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One running service; its stderr lines are collected as they arrive."""

    def __init__(self, workdir=None, env=None, args=(), user=None, path=REAL_PATH, cwd=None,
                 wrap=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="kivosh-e2e-")
        self.workdir = workdir if workdir is not None else os.path.join(self.tmp.name, "ws")
        self.port = free_port()
        full_env = {"PATH": path, "TZ": "UTC", **SANITIZER_ENV,
                    "KIVOSH_EXEC_LISTEN": f"127.0.0.1:{self.port}",
                    "KIVOSH_EXEC_WORKDIR": self.workdir}
        if path is None:
            del full_env["PATH"]
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        # wrap: a command the service is started through (for instance prlimit), before any
        # change of user
        prefix = list(wrap)
        if user is not None:
            prefix += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
        self.proc = subprocess.Popen(prefix + [BIN, *args], env=full_env, cwd=cwd or self.tmp.name,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.reported = False
        self.killed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        _started.append(self)

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def wait_ready(self, timeout=scaled(10)):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"service exited {self.proc.returncode}: {self.lines}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("service did not start")

    def fault_report(self):
        """The service's standard error if it crashed (died by a signal that stop() did not
        send) or a sanitizer reported a fault in it, else None."""
        rc = self.proc.poll()
        if rc is not None:
            self._reader.join(timeout=5)  # the whole report, not its first lines
        lines = list(self.lines)
        crashed = rc is not None and rc < 0 and not self.killed
        if crashed or any(SANITIZER_REPORT.search(l) for l in lines if not l.startswith(b"{")):
            return (f"died by signal {-rc}\n" if crashed else "") + \
                b"".join(lines[-200:]).decode(errors="replace")
        return None

    def logs(self):
        return [json.loads(l) for l in self.lines if l.startswith(b"{")]

    def stop(self):
        if self.proc.poll() is None:
            self.killed = True
            self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=5)
        self.tmp.cleanup()

    # -- clients

    def conn(self, timeout=scaled(30)):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        c = self.conn()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()

    def get_json(self, path, headers=None):
        status, hdrs, body = self.request("GET", path, headers=headers)
        return status, json.loads(body)

    def raw(self, data, timeout=5, until_close=True):
        """Sends raw bytes and returns everything read until the server closes (or timeout)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                out += chunk
                if not until_close and b"\r\n\r\n" in out:
                    break
            return out
        finally:
            s.close()

    def exec(self, code, language="sh", timeout=None, headers=None, **extra):
        body = {"code": code, "language": language, **extra}
        if timeout is not None:
            body["timeoutSeconds"] = timeout
        status, hdrs, raw = self.request("POST", "/exec", json.dumps(body).encode(),
                                         {"Content-Type": "application/json", **(headers or {})})
        return status, hdrs, raw


def parse_events(raw):
    """Splits an event stream into (name, payload) pairs, checking the exact frame shape."""
    events = []
    assert raw.endswith(b"\n\n") or raw == b"", raw[-200:]
    for frame in raw.split(b"\n\n")[:-1]:
        lines = frame.split(b"\n")
        assert len(lines) == 2, frame
        assert lines[0].startswith(b"event: ") and lines[1].startswith(b"data: "), frame
        events.append((lines[0][7:].decode(), json.loads(lines[1][6:])))
    return events


def parse_response(raw):
    """Parses one raw HTTP/1.x reply: (status, headers as list of (name, value), body)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    headers = []
    for l in lines[1:]:
        k, _, v = l.partition(b":")
        headers.append((k.decode(), v.strip().decode("latin-1")))
    return status, headers, body


def header(headers, name):
    vals = [v for k, v in headers if k.lower() == name.lower()]
    return vals[0] if vals else None


def unreported_faults():
    """Reports of services not yet told of, each once."""
    found = []
    for s in _started:
        if not s.reported and (report := s.fault_report()) is not None:
            s.reported = True
            found.append(f"service on port {s.port} (pid {s.proc.pid}):\n{report}")
    return found


@pytest.fixture(autouse=True)
def no_service_faults():
    """Fails the test during which a service crashed or a sanitizer reported a fault in it (a
    sanitized build stops at the first)."""
    yield
    if found := unreported_faults():
        pytest.fail("service fault:\n" + "\n".join(found), pytrace=False)


def pytest_configure(config):
    config.addinivalue_line("markers", "concurrency: exercises the service on several threads "
                            "at once; also run against a ThreadSanitizer build")


def pytest_sessionfinish(session, exitstatus):
    # Services that outlive a test (module fixtures) are stopped after its last check.
    if found := unreported_faults():
        print("\nservice fault:\n" + "\n".join(found))
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="module")
def svc():
    s = Service().wait_ready()
    yield s
    s.stop()


@pytest.fixture
def service():
    """Starts services with custom settings; stops them all after the test."""
    started = []

    def start(**kw):
        s = Service(**kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()

"""Shared helpers of the benchmark scripts: statistics, a small HTTP/1.1 client, /proc reads.

Standard library only; run with /usr/bin/python3.
"""

import json
import math
import os
import socket
import statistics
import time


def summary(values):
    """Median, min and max of a list of numbers."""
    v = sorted(values)
    return {"median": statistics.median(v), "min": v[0], "max": v[-1], "n": len(v)}


def percentile(values, p):
    """Nearest-rank percentile (p in 0..100)."""
    v = sorted(values)
    k = max(0, min(len(v) - 1, math.ceil(p / 100.0 * len(v)) - 1))
    return v[k]


def dump(obj, path=None):
    text = json.dumps(obj, indent=1)
    if path:
        with open(path, "w") as f:
            f.write(text + "\n")
    else:
        print(text)


def proc_status(pid):
    """VmRSS and VmHWM of a process in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, val = line.split(":", 1)
                out[key] = int(val.split()[0])
    return out


class HttpError(Exception):
    pass


class Client:
    """One keep-alive HTTP/1.1 connection to 127.0.0.1:port.

    request() returns (status, headers, body, marks) where marks holds perf_counter stamps:
    "sent" (request written), "first" (first body byte that contains `first_marker`, if given)
    and "end" (body complete). With keep_body=False only the last 64 KiB of the body is kept,
    and the total body length is still counted (marks["body_bytes"]).
    """

    def __init__(self, port, host="127.0.0.1"):
        self.addr = (host, port)
        self.sock = None
        self.buf = bytearray()
        self.pos = 0
        self.rview = memoryview(bytearray(1 << 20))

    def connect(self):
        self.close()
        s = socket.create_connection(self.addr)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock = s
        self.buf = bytearray()
        self.pos = 0

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    # -- buffered reading -------------------------------------------------------------
    def _fill(self):
        if self.pos > (1 << 20):
            del self.buf[: self.pos]
            self.pos = 0
        # Into a buffer kept for the connection: recv(n) would allocate n bytes on every call,
        # a cost of the client's that would be counted as the service's.
        n = self.sock.recv_into(self.rview)
        if not n:
            raise HttpError("connection closed early")
        self.buf += self.rview[:n]

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n", self.pos)
            if i >= 0:
                line = bytes(self.buf[self.pos : i])
                self.pos = i + 2
                return line
            self._fill()

    def _take(self, n):
        while len(self.buf) - self.pos < n:
            self._fill()
        data = self.buf[self.pos : self.pos + n]
        self.pos += n
        return data

    # -- one exchange -----------------------------------------------------------------
    def request(self, method, path, body=b"", headers=None, first_marker=None, keep_body=True):
        if self.sock is None:
            self.connect()
        head = [f"{method} {path} HTTP/1.1", "Host: bench"]
        if body or method == "POST":
            head.append(f"Content-Length: {len(body)}")
            head.append("Content-Type: application/json")
        for k, v in (headers or {}).items():
            head.append(f"{k}: {v}")
        msg = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        marks = {}
        marks["sent"] = time.perf_counter()
        self.sock.sendall(msg)

        status_line = self._line()
        status = int(status_line.split()[1])
        hdrs = {}
        while True:
            line = self._line()
            if not line:
                break
            k, v = line.decode("latin-1").split(":", 1)
            hdrs[k.strip().lower()] = v.strip()

        kept = bytearray()
        total = 0
        seen_first = first_marker is None

        def got(piece):
            nonlocal total, seen_first, kept
            if not seen_first and first_marker in piece:
                marks["first"] = time.perf_counter()
                seen_first = True
            total += len(piece)
            kept += piece
            if not keep_body and len(kept) > (1 << 17):
                del kept[: len(kept) - (1 << 16)]

        if hdrs.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():  # trailers
                        pass
                    break
                got(self._take(size))
                self._take(2)
        elif "content-length" in hdrs:
            left = int(hdrs["content-length"])
            while left > 0:
                have = len(self.buf) - self.pos
                if have == 0:
                    self._fill()
                    continue
                n = min(have, left)
                got(self.buf[self.pos : self.pos + n])
                self.pos += n
                left -= n
        else:
            while True:
                have = len(self.buf) - self.pos
                if have:
                    got(self.buf[self.pos :])
                    self.pos = len(self.buf)
                try:
                    self._fill()
                except HttpError:
                    break
            self.close()
        marks["end"] = time.perf_counter()
        marks["body_bytes"] = total
        if hdrs.get("connection", "").lower() == "close":
            self.close()
        return status, hdrs, bytes(kept), marks


def last_event(body):
    """(name, payload) of the last event of an event stream text."""
    frames = [f for f in body.split(b"\n\n") if f.strip()]
    if not frames:
        return None, None
    name = data = None
    for line in frames[-1].split(b"\n"):
        if line.startswith(b"event: "):
            name = line[7:].decode()
        elif line.startswith(b"data: "):
            data = json.loads(line[6:])
    return name, data


def exec_body(language, code, timeout=None):
    body = {"code": code, "language": language}
    if timeout:
        body["timeoutSeconds"] = timeout
    return json.dumps(body).encode()


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_line():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return model, os.cpu_count()

"""Peers that try to make the service hold memory, burn CPU or keep the run: oversized chunk
lines and trailers, headers of a million tiny fields, headers sent a few bytes at a time,
clients that stop reading, large refused uploads, many queued runs; and workspaces that are
deep or that a left-behind process keeps growing. Each case bounds what it costs the service
(resident memory, CPU time, wall time) with generous limits, and checks that the service then
still answers."""

import contextlib
import hashlib
import json
import os
import pathlib
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import SANITIZER_ENV, scaled
from wire import Conn

MiB = 1024 * 1024
GiB = 1024 * MiB
# A sanitizer's allocator keeps freed memory in quarantine and pads every block: resident
# memory then measures the sanitizer, and the bounds on it are left to the plain build (the
# behaviour around them is still checked).
MEASURES_MEMORY = not SANITIZER_ENV
HEALTH = b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"


def rss(pid):
    """Resident memory of pid in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def cpu(pid):
    """CPU seconds pid has used (user and system, all threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send_quietly(sock, data, piece=65536):
    """Writes as much of data as the server takes, until it stops taking or closes."""
    with contextlib.suppress(OSError):
        for i in range(0, len(data), piece):
            sock.sendall(data[i:i + piece])


def stream_quietly(sock, head, filler, total):
    """Writes head, then `total` bytes of filler, as long as the server takes them."""
    with contextlib.suppress(OSError):
        sock.sendall(head)
        block = filler * (MiB // len(filler))
        sent = 0
        while sent < total:
            sock.sendall(block)
            sent += len(block)


@pytest.fixture
def keyed(service, tmp_path):
    (tmp_path / "key").write_text("secret")
    return service(env={"KIVOSH_EXEC_KEY_FILE": str(tmp_path / "key")}).wait_ready()


def still_answers(s):
    c = Conn(s.port)
    try:
        c.send(HEALTH)
        assert c.reply().status == 200
    finally:
        c.close()


# ---------------------------------------------------------------------------------------------
# memory and CPU per connection


CHUNKED_POST = (b"POST /exec HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                b"Content-Type: application/json\r\n\r\n")


@pytest.mark.parametrize("keyed_service", [True, False], ids=["refused", "read"])
@pytest.mark.parametrize("flood", ["chunk extension", "trailers"])
def test_endless_chunk_framing_costs_bounded_memory(service, keyed, keyed_service, flood):
    s = keyed if keyed_service else service().wait_ready()
    base = rss(s.proc.pid)
    head = CHUNKED_POST + (b"1;x=" if flood == "chunk extension" else b"0\r\n")
    filler = b"a" if flood == "chunk extension" else b"a: b\r\n"
    c = Conn(s.port)
    sender = threading.Thread(target=stream_quietly, args=(c.sock, head, filler, 256 * MiB))
    sender.start()
    try:
        r = c.reply()
        if keyed_service:
            # the rest of a chunked body is dropped only within a bound; here it ends the
            # connection after the reply
            assert r.status == 401
        else:
            assert r.status == 400
            assert r.json() == {"error": "invalid request: chunked encoding: line too long"}
            assert r.header("connection") == "close"
        peak = rss(s.proc.pid)
        assert c.closed(scaled(10))
    finally:
        c.close()
        sender.join()
    # A line is held up to the header limit (1 MiB and a little), never more.
    if MEASURES_MEMORY:
        assert peak - base < 8 * MiB, (base, peak)
    still_answers(s)


def test_a_million_tiny_fields_are_stored_compactly_and_released(svc):
    pid = svc.proc.pid
    block = b"a:\r\n" * ((MiB - 100) // 4)
    request = b"GET /healthz HTTP/1.1\r\nHost: t\r\n" + block + b"\r\n"
    conns = []
    try:
        base = rss(pid)
        for _ in range(20):
            c = Conn(svc.port)
            c.send(request)
            assert c.reply().status == 200
            conns.append(c)
        # Twenty connections idle after such a request hold next to nothing.
        idle = rss(pid)
        if MEASURES_MEMORY:
            assert idle - base < 12 * MiB, (base, idle)
        for c in conns:
            c.send(HEALTH)
            assert c.reply().status == 200
    finally:
        for c in conns:
            c.close()


def test_header_cpu_is_linear_in_the_bytes(svc):
    pid = svc.proc.pid
    request = b"GET /healthz HTTP/1.1\r\nHost: t\r\nX-Big: " + b"b" * (MiB - 200) + b"\r\n\r\n"
    c = Conn(svc.port)
    try:
        before = cpu(pid)
        c.send(request, piece=256)
        assert c.reply().status == 200
        spent = cpu(pid) - before
    finally:
        c.close()
    # 4096 reads of 256 bytes: a fraction of a second even if each read is slow; rescanning the
    # block on every read took seconds.
    assert spent < scaled(0.5), spent


def test_refused_large_upload_reaches_a_client_that_writes_before_reading(keyed):
    # Such clients (wget, Go's net/http) send the whole body, then read: the reply must be
    # there, not a reset.
    body = json.dumps({"code": "x" * (3 * MiB), "language": "sh"}).encode()
    c = Conn(keyed.port)
    try:
        c.send(b"POST /exec HTTP/1.1\r\nHost: t\r\nX-Kivosh-Exec-Key: wrong\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body) + body)
        r = c.reply()
        assert (r.status, r.json()) == (401, {"error": "missing or invalid X-Kivosh-Exec-Key"})
        assert r.header("connection") == "close"
    finally:
        c.close()
    still_answers(keyed)


def test_queued_runs_hold_their_decoded_request_only(svc):
    pid = svc.proc.pid
    holder = Conn(svc.port)
    waiters = []
    try:
        holder.send(exec_request({"code": "sleep 30", "language": "sh"}))
        time.sleep(0.3)
        base = rss(pid)
        body = json.dumps({"code": "true #" + "x" * (4 * MiB - 100), "language": "sh"}).encode()
        assert len(body) <= 4 * MiB
        for _ in range(20):
            w = Conn(svc.port)
            w.send(b"POST /exec HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body)
                   + body)
            waiters.append(w)
        time.sleep(1)
        held = rss(pid) - base
        if MEASURES_MEMORY:
            assert held < 1.2 * 20 * len(body), held / (20 * len(body))
    finally:
        for w in waiters + [holder]:
            w.close()


# ---------------------------------------------------------------------------------------------
# clients that stop reading


def exec_request(body):
    body = json.dumps(body).encode()
    return b"POST /exec HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def test_a_client_that_stops_reading_does_not_keep_the_run(svc):
    flood = Conn(svc.port, rcvbuf=4096)
    try:
        flood.send(exec_request({"code": "yes flood", "language": "sh", "timeoutSeconds": 3}))
        time.sleep(0.5)  # the run has the lock, and the client reads nothing
        start = time.monotonic()
        c = Conn(svc.port, timeout=60)
        try:
            c.send(exec_request({"code": "echo next", "language": "sh"}))
            r = c.reply()
            waited = time.monotonic() - start
            assert r.events()[0] == ("stdout", {"text": "next\n"}), r
        finally:
            c.close()
        # the program's deadline, the wait delay, and the client's stall: a few seconds more
        assert waited < scaled(3 + 2 + 4), waited
        assert flood.closed(scaled(5))
    finally:
        flood.close()


# ---------------------------------------------------------------------------------------------
# workspaces that are deep or growing


def make_chain(ws, depth, with_files):
    """depth levels of d/, each beside a leaf directory e/ (and a file f)."""
    fd = os.open(ws, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            os.mkdir("e", dir_fd=fd)
            if with_files:
                with open(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd), "w") as f:
                    f.write("x")
            nxt = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nxt
    finally:
        os.close(fd)


@pytest.fixture
def deep_dir():
    """A directory for a deep tree, removed by rm (Python's own removal recurses per level)."""
    d = tempfile.mkdtemp(prefix="kivosh-deep-")
    yield pathlib.Path(d)
    subprocess.run(["rm", "-rf", d], check=False)


@pytest.mark.parametrize("with_files", [False, True], ids=["directories", "a file per level"])
def test_deep_trees_cost_linear_time(service, deep_dir, with_files):
    ws = deep_dir / "ws"
    ws.mkdir()
    make_chain(str(ws), 4000, with_files)
    s = service(workdir=str(ws)).wait_ready()
    t0 = time.monotonic()
    status, listing = s.get_json("/files")
    listed = time.monotonic() - t0
    assert status == 200 and len(listing["files"]) == (4000 if with_files else 0)
    t0 = time.monotonic()
    status, _, raw = s.exec("echo x > new.txt")
    ran = time.monotonic() - t0
    assert status == 200 and b'"path":"new.txt"' in raw
    # Reopening every level from the top took over 30 s for each.
    assert listed < scaled(8) and ran < scaled(8), (listed, ran)


def test_a_run_that_makes_a_deep_tree_gets_its_artefacts_promptly(service, deep_dir):
    ws = deep_dir / "ws"
    ws.mkdir()
    s = service(workdir=str(ws)).wait_ready()
    code = ("import os\nfd = os.open('.', os.O_RDONLY)\nfor i in range(3000):\n"
            "    os.mkdir('d', dir_fd=fd)\n"
            "    os.close(os.open('f', os.O_WRONLY | os.O_CREAT, dir_fd=fd))\n"
            "    nxt = os.open('d', os.O_RDONLY, dir_fd=fd)\n    os.close(fd)\n    fd = nxt\n")
    t0 = time.monotonic()
    status, _, raw = s.exec(code, language="python")
    took = time.monotonic() - t0
    assert status == 200
    result = [json.loads(l[6:]) for l in raw.split(b"\n") if l.startswith(b"data: ")][-1]
    assert len(result["artefacts"]) == 3000, result.get("message")
    # Digesting each new file by a walk from the top took minutes for such a tree.
    assert took < scaled(20), took


def grow(path, how, stop):
    # Growth stops at a bound so that what one digest costs does not depend on how fast this
    # machine hashes: the file still grows under the first digests, which is what is tested.
    with open(path, "wb") as f:
        while not stop.is_set() and f.seek(0, os.SEEK_END) < 2 * GiB:
            if how == "sparse":
                f.truncate(f.tell() + 64 * MiB)
            else:
                f.write(bytes(range(256)) * 4096)
                f.flush()
            time.sleep(0.05 if how == "sparse" else 0.005)


def prefix_digest(path, size):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        left = size
        while left:
            block = f.read(min(left, 8 * MiB))
            assert block
            h.update(block)
            left -= len(block)
    return h.hexdigest()


@pytest.mark.parametrize("how", ["sparse", "appending"])
def test_growing_file_is_digested_as_large_as_reported(service, tmp_path, how):
    ws = tmp_path / "ws"
    ws.mkdir()
    s = service(workdir=str(ws)).wait_ready()
    path = ws / "growing.bin"
    stop = threading.Event()
    grower = threading.Thread(target=grow, args=(path, how, stop))
    grower.start()
    try:
        time.sleep(0.5)
        t0 = time.monotonic()
        status, listing = s.get_json("/files")
        listed = time.monotonic() - t0
        status2, _, raw = s.exec("echo x > other.txt")
        assert status == 200 and status2 == 200
    finally:
        stop.set()
        grower.join()
    [entry] = [f for f in listing["files"] if f["path"] == "growing.bin"]
    # size and digest describe the same bytes: the file as it was when it was opened
    assert entry["sha256"] == prefix_digest(path, entry["size"])
    assert listed < scaled(20), listed

"""GET /files (the workspace listing) and GET /files/{path...} (one file as an attachment)."""

import hashlib
import json
import os
import pathlib
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import Service, header, parse_response

NOT_FOUND = b'{"error":"not found"}\n'
INVALID = b'{"error":"invalid path"}\n'
EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
NS = 10**9
NOBODY = 65534


# -- helpers


def sha(data):
    return hashlib.sha256(data).hexdigest()


def fetch(s, target, method=b"GET", extra=b""):
    """One request on a fresh connection, target sent byte for byte; (status, headers, body)."""
    raw = s.raw(method + b" " + target + b" HTTP/1.1\r\nHost: x\r\n" + extra +
                b"Connection: close\r\n\r\n", timeout=10)
    assert raw, f"no reply to {target!r}"
    return parse_response(raw)


def dechunk(body):
    out = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            assert body == b"\r\n", body
            return out
        out += body[:size]
        assert body[size:size + 2] == b"\r\n"
        body = body[size + 2:]


def listing(s):
    status, hdrs, body = fetch(s, b"/files")
    assert status == 200, body
    if header(hdrs, "Transfer-Encoding") == "chunked":
        body = dechunk(body)
    return json.loads(body)["files"]


def listed_paths(s):
    return [f["path"] for f in listing(s)]


def first_log(s):
    """The service's first log line; the reader thread may still be on its way to it."""
    deadline = time.monotonic() + 10
    while not s.logs():
        assert time.monotonic() < deadline, "no log line"
        time.sleep(0.01)
    return s.logs()[0]


def clear(path):
    for child in path.iterdir():
        if child.is_dir() and not child.is_symlink():
            shutil.rmtree(child)
        else:
            child.unlink()


def make_socket_file(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()  # the socket file stays behind


def make_zero_device(path):
    # A character device that reads forever: anything that opened and read it would never end.
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 5))


def read_head(sock):
    """Reads one reply's status line and headers; returns (status, headers, bytes after them)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        assert chunk, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    status, hdrs, _ = parse_response(head + b"\r\n\r\n")
    return status, hdrs, rest


def read_exactly(sock, n, got=b""):
    while len(got) < n:
        chunk = sock.recv(min(1 << 20, n - len(got)))
        assert chunk, f"connection ended after {len(got)} of {n} bytes"
        got += chunk
    return got


def read_to_eof(sock, got=b""):
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return got
        got += chunk


def slow_client(port):
    """A client with a small receive window, so a large reply stays in flight until read."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    sock.settimeout(20)
    sock.connect(("127.0.0.1", port))
    return sock


@pytest.fixture
def ws(svc):
    """The shared service's workspace, emptied for each test."""
    root = pathlib.Path(svc.workdir)
    clear(root)
    yield root
    clear(root)


@pytest.fixture
def shared_dir():
    """A temporary directory that an unprivileged service can enter."""
    d = tempfile.mkdtemp(prefix="kivosh-e2e-files-")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


# -- listing


def test_empty_workspace(svc, ws):
    status, hdrs, body = fetch(svc, b"/files")
    assert (status, body) == (200, b'{"files":[]}\n')
    assert header(hdrs, "Content-Type") == "application/json"
    assert header(hdrs, "Content-Length") == str(len(body))


def test_entry_bytes_and_order(svc, ws):
    files = {"B.txt": b"B", "a.txt": b"alpha\n", "a/b.txt": b"", "a-c": b"dash",
             "_u": b"under", "\u00e9": b"e", "data/out.csv": b"1,2\n"}
    for name, data in files.items():
        p = ws / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.utime(p, ns=(1700000000123456789, 1700000000123456789))
    (ws / "sub" / "dir").mkdir(parents=True)  # directories alone list nothing
    order = ["B.txt", "_u", "a-c", "a.txt", "a/b.txt", "data/out.csv", "\u00e9"]
    entries = b",".join(
        b'{"path":"%s","size":%d,"modTime":"2023-11-14T22:13:20.123456789Z","sha256":"%s"}'
        % (p.encode(), len(files[p]), sha(files[p]).encode()) for p in order)
    status, _, body = fetch(svc, b"/files")
    assert (status, body) == (200, b'{"files":[' + entries + b']}\n')
    assert EMPTY_SHA.encode() in body


# Modification times (nanoseconds since the epoch) and how the listing writes them.
MOD_TIMES = [
    (0, "1970-01-01T00:00:00Z"),
    (1_500_000_000, "1970-01-01T00:00:01.5Z"),
    (1_000_000_001, "1970-01-01T00:00:01.000000001Z"),
    (1_234_567_890_120_000_000, "2009-02-13T23:31:30.12Z"),
    (951_782_400 * NS + 999_999_999, "2000-02-29T00:00:00.999999999Z"),
    (-1_500_000_000, "1969-12-31T23:59:58.5Z"),
    (1_784_000_000 * NS, "2026-07-14T03:33:20Z"),  # summer time where the zone has one
]


@pytest.mark.parametrize("tz", ["UTC", "Asia/Tokyo", "America/New_York", "XST-9:30"])
def test_mod_times_are_utc(service, tmp_path, tz):
    wd = tmp_path / "ws"
    wd.mkdir()
    for i, (ns, _) in enumerate(MOD_TIMES):
        (wd / f"t{i}").write_bytes(b"x")
        os.utime(wd / f"t{i}", ns=(ns, ns))
    s = service(workdir=str(wd), env={"TZ": tz}).wait_ready()
    # The zone really is in effect: the start-up line's local time carries its offset.
    assert first_log(s)["time"].endswith("Z") == (tz == "UTC")
    got = {f["path"]: f["modTime"] for f in listing(s)}
    assert got == {f"t{i}": text for i, (_, text) in enumerate(MOD_TIMES)}


# Years outside 0..9999 in the extended form: a sign and at least six digits.
EXTENDED_TIMES = [
    (253_402_300_799 * NS + 999_999_999, "9999-12-31T23:59:59.999999999Z"),
    (253_402_300_800 * NS, "+010000-01-01T00:00:00Z"),
    (31_494_784_780_800 * NS, "+1000000-01-01T00:00:00Z"),
    (-62_135_596_801 * NS, "0000-12-31T23:59:59Z"),
    (-62_167_219_200 * NS, "0000-01-01T00:00:00Z"),
    (-62_167_219_201 * NS, "-000001-12-31T23:59:59Z"),
    (-62_198_755_200 * NS + 250_000_000, "-000001-01-01T00:00:00.25Z"),
]


def test_mod_times_beyond_four_digit_years(service):
    # ext4 clamps times to 1901..2446; tmpfs keeps any 64-bit second count.
    base = pathlib.Path("/dev/shm")
    if not base.is_dir():
        pytest.skip("no tmpfs at /dev/shm to hold times beyond year 9999")
    with tempfile.TemporaryDirectory(dir=base) as d:
        wd = pathlib.Path(d)
        for i, (ns, _) in enumerate(EXTENDED_TIMES):
            p = wd / f"t{i}"
            p.write_bytes(b"x")
            os.utime(p, ns=(ns, ns))
            if os.stat(p).st_mtime_ns != ns:
                pytest.skip(f"{base} does not keep the time {ns} ns")
        s = service(workdir=str(wd)).wait_ready()
        status, _, body = fetch(s, b"/files")
        assert status == 200 and body.endswith(b"]}\n"), body
        got = {f["path"]: f["modTime"] for f in json.loads(body)["files"]}
        assert got == {f"t{i}": text for i, (_, text) in enumerate(EXTENDED_TIMES)}


def test_only_regular_files_are_listed(svc, ws):
    outside = ws.parent / "outside-list"
    outside.mkdir(exist_ok=True)
    (outside / "o.txt").write_bytes(b"outside")
    (ws / "real").mkdir()
    (ws / "real" / "f.txt").write_bytes(b"f")
    (ws / "empty-dir").mkdir()
    (ws / "file-link").symlink_to("real/f.txt")
    (ws / "dir-link").symlink_to("real")
    (ws / "out-link").symlink_to(outside)
    (ws / "dangling").symlink_to("nowhere")
    os.mkfifo(ws / "fifo")  # opening it would block the walk: it must not be opened
    make_socket_file(ws / "sock")
    make_zero_device(ws / "zero")
    (ws / "hard").write_bytes(b"h")
    os.link(ws / "hard", ws / "real" / "hard2")  # a second name of a regular file is a file
    assert listed_paths(svc) == ["hard", "real/f.txt", "real/hard2"]


@pytest.mark.concurrency
def test_deep_tree_is_walked_completely(svc, ws):
    # Every level keeps a sibling to come back to, so the walk holds one level per depth and
    # must give some up and find them again.
    expected, d = [], ws
    for i in range(48):
        (d / "y").mkdir(parents=True)
        (d / "y" / "f").write_bytes(b"%d" % i)
        (d / f"g{i}").write_bytes(b"g")
        rel = d.relative_to(ws).as_posix()
        prefix = "" if rel == "." else rel + "/"
        expected += [f"{prefix}g{i}", f"{prefix}y/f"]
        d = d / "x"
    d.mkdir()
    (d / "bottom").write_bytes(b"b")
    expected.append(d.relative_to(ws).as_posix() + "/bottom")
    assert listed_paths(svc) == sorted(expected, key=lambda p: p.encode())


@pytest.mark.parametrize("slash", ["", "/"])
def test_linked_workspace_lists_nothing_but_serves_downloads(service, tmp_path, slash):
    # The walk follows no link, the one at the workspace path itself included; a trailing
    # slash makes the path the directory it leads to. Downloads go through the link either way.
    real = tmp_path / "real"
    (real / "sub").mkdir(parents=True)
    (real / "a.txt").write_bytes(b"through the link")
    (real / "sub" / "b.txt").write_bytes(b"b")
    (tmp_path / "ws").symlink_to(real)
    s = service(workdir=str(tmp_path / "ws") + slash).wait_ready()
    files = listing(s)
    expected = [("a.txt", 16, sha(b"through the link")), ("sub/b.txt", 1, sha(b"b"))]
    assert [(f["path"], f["size"], f["sha256"]) for f in files] == (expected if slash else [])
    status, _, body = fetch(s, b"/files/sub/b.txt")
    assert (status, body) == (200, b"b")


@pytest.mark.parametrize("target", ["file", "nowhere"])
def test_workspace_linked_to_no_directory(service, tmp_path, target):
    # Started on a real directory, then the workspace path becomes a link that leads to no
    # directory: no files to list, and nothing to download from.
    s = service(workdir=str(tmp_path / "ws")).wait_ready()
    (tmp_path / "file").write_bytes(b"a file, not a workspace")
    (tmp_path / "ws").rmdir()
    (tmp_path / "ws").symlink_to(tmp_path / target)
    assert fetch(s, b"/files")[::2] == (200, b'{"files":[]}\n')
    status, _, body = fetch(s, b"/files/file")
    assert status == 500 and str(tmp_path / "ws") in json.loads(body)["error"]


@pytest.mark.parametrize("name,listed", [
    (b"bad\xff\xfe.txt", rb"bad\ufffd\ufffd.txt"),
    (b"cut\xe2\x82", rb"cut\ufffd\ufffd"),
    (b"over\xc0\x80", rb"over\ufffd\ufffd"),
    (b"back\\slash", rb"back\\slash"),
    (b"<b> & \xc3\xa9", rb"\u003cb\u003e \u0026 " + "\u00e9".encode()),
    (b"line\nfeed\x1b", rb"line\nfeed\u001b"),
    (b"sep\xe2\x80\xa8", rb"sep\u2028"),
])
def test_unusual_names_are_listed_escaped(svc, ws, name, listed):
    p = os.path.join(bytes(ws), name)
    with open(p, "wb") as f:
        f.write(b"n")
    os.utime(p, ns=(0, 0))
    status, _, body = fetch(svc, b"/files")
    assert (status, body) == (200, b'{"files":[{"path":"' + listed +
                              b'","size":1,"modTime":"1970-01-01T00:00:00Z","sha256":"' +
                              sha(b"n").encode() + b'"}]}\n')


def test_head_of_short_listing(svc, ws):
    (ws / "a.txt").write_bytes(b"a")
    status, get_hdrs, body = fetch(svc, b"/files")
    assert status == 200 and len(body) <= 2048
    assert header(get_hdrs, "Content-Length") == str(len(body))
    # HEAD then GET on one connection: a HEAD reply that carried a body would corrupt the next.
    raw = svc.raw(b"HEAD /files HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head_reply, _, get_reply = raw.partition(b"\r\n\r\n")
    status, hdrs, _ = parse_response(head_reply + b"\r\n\r\n")
    assert status == 200
    strip = lambda h: sorted((k, v) for k, v in h if k.lower() not in ("date", "connection"))
    assert strip(hdrs) == strip(get_hdrs)
    assert parse_response(get_reply)[::2] == (200, body)


@pytest.mark.concurrency
def test_long_listing_is_chunked_and_its_head_has_no_length(svc, ws):
    for i in range(40):
        (ws / f"file-{i:02}.txt").write_bytes(b"%d" % i)
    status, hdrs, body = fetch(svc, b"/files")
    assert status == 200
    assert header(hdrs, "Transfer-Encoding") == "chunked"
    assert header(hdrs, "Content-Length") is None
    files = json.loads(dechunk(body))["files"]
    assert [f["path"] for f in files] == [f"file-{i:02}.txt" for i in range(40)]
    assert files[7]["sha256"] == sha(b"7")
    status, hdrs, body = fetch(svc, b"/files", method=b"HEAD")
    assert (status, body) == (200, b"")
    assert header(hdrs, "Content-Type") == "application/json"
    assert header(hdrs, "Content-Length") is None
    assert header(hdrs, "Transfer-Encoding") is None


def test_listings_at_once_and_read_slowly_are_complete(svc, ws):
    """More listings at once than the service walks at a time (the rest wait their turn), one
    of them read slowly through a small window: every one is the whole listing, in path order,
    the same bytes as a listing alone."""
    names = []
    for d in ("a", "a-b", "a0", "b/c", "b/c/d"):
        (ws / d).mkdir(parents=True, exist_ok=True)
        for i in range(300):
            (ws / d / f"f{i:03}").write_bytes(b"x" * (i % 7))
            names.append(f"{d}/f{i:03}")
    (ws / "a.txt").write_bytes(b"top")
    names.append("a.txt")
    alone = fetch(svc, b"/files")
    assert alone[0] == 200
    want = json.loads(dechunk(alone[2]))["files"]
    assert [f["path"] for f in want] == sorted(names)

    bodies, errors = {}, []

    def one(k):
        try:
            if k == 0:
                sock = slow_client(svc.port)
                sock.sendall(b"GET /files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                got = b""
                while True:
                    time.sleep(0.002)
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                sock.close()
                bodies[k] = parse_response(got)
            else:
                bodies[k] = fetch(svc, b"/files")
        except Exception as e:  # reported below, with the others
            errors.append(repr(e))

    threads = [threading.Thread(target=one, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    for k in range(6):
        status, _, body = bodies[k]
        assert status == 200
        assert dechunk(body) == dechunk(alone[2]), k


@pytest.mark.parametrize("replace_with", ["nothing", "file"])
def test_workspace_gone_after_start(service, replace_with):
    s = service().wait_ready()
    shutil.rmtree(s.workdir)
    if replace_with == "file":
        pathlib.Path(s.workdir).write_bytes(b"not a directory")
    status, hdrs, body = fetch(s, b"/files")
    assert header(hdrs, "Content-Type") == "application/json"
    if replace_with == "nothing":
        assert status == 500
        assert s.workdir in json.loads(body)["error"]
    else:
        assert (status, body) == (200, b'{"files":[]}\n')
    status, hdrs, body = fetch(s, b"/files/a.txt")
    assert status == 500 and header(hdrs, "Content-Type") == "application/json"
    err = json.loads(body)
    assert list(err) == ["error"] and s.workdir in err["error"]


def test_unreadable_files_as_unprivileged_user(service, shared_dir):
    wd = shared_dir / "ws"
    (wd / "locked").mkdir(parents=True)
    (wd / "unsearchable").mkdir()
    (wd / "ok.txt").write_bytes(b"readable")
    (wd / "secret.txt").write_bytes(b"no read permission")
    (wd / "locked" / "inner.txt").write_bytes(b"in a closed directory")
    (wd / "unsearchable" / "inner.txt").write_bytes(b"names visible, metadata not")
    for p in [wd, *wd.rglob("*")]:
        os.chown(p, NOBODY, NOBODY)
    os.chmod(wd / "secret.txt", 0o200)
    os.chmod(wd / "locked", 0o000)
    os.chmod(wd / "unsearchable", 0o644)
    s = service(workdir=str(wd), user=NOBODY).wait_ready()
    assert [(f["path"], f["size"], f["sha256"]) for f in listing(s)] == [
        ("ok.txt", 8, sha(b"readable"))]
    assert fetch(s, b"/files/ok.txt")[::2] == (200, b"readable")
    for target in [b"/files/secret.txt", b"/files/locked/inner.txt",
                   b"/files/unsearchable/inner.txt"]:
        assert fetch(s, target)[::2] == (404, NOT_FOUND), target


# -- download

QUOTED_NAMES = {
    'say "hi"': r'"say \"hi\""',
    "line\nfeed": r'"line\nfeed"',
    "caf\u00e9.txt": '"caf\u00e9.txt"',
    "no\u00a0break": r'"no\u00a0break"',
    "ctl\x01": r'"ctl\x01"',
    "del\x7f": r'"del\x7f"',
    "tab\tcr\rvt\x0b": r'"tab\tcr\rvt\v"',
    "smile\U0001F600": '"smile\U0001F600"',
    "private\ue000": r'"private\ue000"',
    "soft\u00adhyphen": r'"soft\u00adhyphen"',
    "tag\U000E0001": r'"tag\U000e0001"',
    "nel\x85": r'"nel\u0085"',
    "x+y z:1": '"x+y z:1"',
}


@pytest.fixture(scope="module")
def dl():
    """A service over a workspace with files, links, pipes, sockets and devices."""
    s = Service().wait_ready()
    wd = pathlib.Path(s.workdir)
    outside = wd.parent / "outside"
    (outside / "a").mkdir(parents=True)
    (outside / "a" / "b.txt").write_bytes(b"OUTSIDE")
    (wd.parent / "x").write_bytes(b"OUTSIDE")
    (wd / "a" / "b").mkdir(parents=True)
    (wd / "deep").mkdir()
    (wd / "a.txt").write_bytes(b"alpha\n")
    (wd / "a" / "b.txt").write_bytes(b"a-b\n")
    (wd / "a" / "b" / "report.csv").write_bytes(b"r,1\n")
    (wd / "empty").write_bytes(b"")
    (wd / "a\\b").write_bytes(b"backslash")
    (wd / "lnk").symlink_to("a.txt")
    (wd / "dirlink").symlink_to("a")
    (wd / "dirlink-slash").symlink_to("a/")
    (wd / "dotlink").symlink_to(".//a/./")
    (wd / "self").symlink_to(".")
    (wd / "deep" / "up").symlink_to("../a")
    (wd / "abslink").symlink_to(wd / "a")
    (wd / "outlink").symlink_to("../outside/a")
    (wd / "climb").symlink_to("../ws/a")
    (wd / "loop").symlink_to("loop")
    os.mkfifo(wd / "fifo")
    make_socket_file(wd / "sock")
    make_zero_device(wd / "zero")
    # c1 -> c2 -> ... -> c8 -> a: eight links on the way; d1 .. d9: nine.
    for prefix, n in [("c", 8), ("d", 9)]:
        for i in range(1, n + 1):
            (wd / f"{prefix}{i}").symlink_to(f"{prefix}{i + 1}" if i < n else "a")
    for name in QUOTED_NAMES:
        (wd / name).write_bytes(name.encode())
    s.big = os.urandom(3 << 20) + bytes(range(256))
    (wd / "big.bin").write_bytes(s.big)
    yield s
    s.stop()


@pytest.mark.parametrize("target", [
    b"/files/",
    b"/files/%5C",
    b"/files/a%5Cb",  # exists in the workspace
    b"/files/a/%5C",
    b"/files/%2E%2E/x",
    b"/files/%2e%2e",
    b"/files/a/%2E%2E/a.txt",
    b"/files/%2E/a.txt",
    b"/files/a/%2E",
    b"/files/%FF",
    b"/files/a%C3",
    b"/files/%ED%A0%80",
    b"/files/%C0%AE%C0%AE/x",
    b"/files/%2Fetc/passwd",
    b"/files/a%2F%2Fb.txt",
    b"/files/a%2F",
])
def test_invalid_path_values(dl, target):
    status, hdrs, body = fetch(dl, target)
    assert (status, body) == (400, INVALID)
    assert header(hdrs, "Content-Type") == "application/json"


@pytest.mark.parametrize("target,location", [
    (b"/files/./a.txt", "/files/a.txt"),
    (b"/files/a/../a.txt?q=1", "/files/a.txt?q=1"),
    (b"/files//a.txt", "/files/a.txt"),
    (b"/files/a/b/..", "/files/a"),
    (b"/files/../x", "/x"),
])
def test_literal_dot_segments_are_redirected(dl, target, location):
    status, hdrs, _ = fetch(dl, target)
    assert (status, header(hdrs, "Location")) == (307, location)


@pytest.mark.parametrize("target", [
    b"/files/%2E",  # the workspace itself
    b"/files/a",
    b"/files/a/b",
    b"/files/nothing",
    b"/files/a/nothing",
    b"/files/a.txt/x",
    b"/files/lnk",  # a link named directly, though its target is a file inside
    b"/files/dirlink",
    b"/files/abslink/b.txt",  # absolute target, pointing inside
    b"/files/outlink/b.txt",
    b"/files/climb/b.txt",  # leaves the workspace and comes back
    b"/files/loop/x",
    b"/files/d1/b.txt",  # nine links
    b"/files/fifo",
    b"/files/sock",
    b"/files/zero",
    b"/files/a.txt%00junk",
    b"/files/a%00junk/b.txt",
    b"/files/A.TXT",
])
def test_not_found(dl, target):
    status, hdrs, body = fetch(dl, target)
    assert (status, body) == (404, NOT_FOUND)
    assert header(hdrs, "Content-Type") == "application/json"


@pytest.mark.parametrize("target,content", [
    (b"/files/a.txt", b"alpha\n"),
    (b"/files/a/b.txt", b"a-b\n"),
    (b"/files/a%2Fb.txt", b"a-b\n"),
    (b"/files/%61%2fb.txt", b"a-b\n"),
    (b"/files/dirlink/b.txt", b"a-b\n"),
    (b"/files/dirlink-slash/b.txt", b"a-b\n"),
    (b"/files/dotlink/b.txt", b"a-b\n"),
    (b"/files/self/self/a.txt", b"alpha\n"),
    (b"/files/deep/up/b/report.csv", b"r,1\n"),
    (b"/files/c1/b.txt", b"a-b\n"),  # eight links
    (b"/files/a.txt?x=1&y", b"alpha\n"),
    (b"/files/x+y%20z:1", b"x+y z:1"),
    (b"/files/empty", b""),
])
def test_served(dl, target, content):
    status, hdrs, body = fetch(dl, target)
    assert (status, body) == (200, content)
    assert header(hdrs, "Content-Length") == str(len(content))


def test_reply_headers_exactly(dl):
    status, hdrs, body = fetch(dl, b"/files/a/b/report.csv")
    assert (status, body) == (200, b"r,1\n")
    handler_set = {k.lower(): v for k, v in hdrs if k.lower() not in ("date", "connection")}
    assert handler_set == {
        "content-type": "application/octet-stream",
        "content-length": "4",
        "content-disposition": 'attachment; filename="report.csv"',
        "x-content-type-options": "nosniff",
    }
    assert len(hdrs) == len({k.lower() for k, _ in hdrs})  # each exactly once


@pytest.mark.parametrize("name", list(QUOTED_NAMES))
def test_attachment_name_is_quoted(dl, name):
    target = b"/files/" + "".join(
        c if c.isalnum() and c.isascii() else "".join(f"%{b:02X}" for b in c.encode())
        for c in name).encode()
    raw = dl.raw(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert body == name.encode()
    # Raw header bytes: the value is UTF-8 and never holds a raw control character.
    lines = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-disposition:")]
    assert lines == [b"Content-Disposition: attachment; filename=" +
                     QUOTED_NAMES[name].encode()]


def test_head_then_get_on_one_connection(dl):
    raw = dl.raw(b"HEAD /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                 b"GET /files/empty HTTP/1.1\r\nHost: x\r\n\r\n"
                 b"GET /files/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    replies = re.split(rb"(?=HTTP/1\.1 )", raw)[1:]
    assert len(replies) == 3, raw
    head, empty, get = map(parse_response, replies)
    assert head[0] == 200 and head[2] == b""
    assert empty[::2] == (200, b"")
    assert get[::2] == (200, b"alpha\n")
    strip = lambda h: [(k, v) for k, v in h if k.lower() not in ("date", "connection")]
    assert strip(head[1]) == strip(get[1])


@pytest.mark.parametrize("extra", [
    b"Range: bytes=0-1\r\n",
    b"Range: bytes=-1\r\nIf-Range: x\r\n",
    b"If-None-Match: *\r\n",
    b"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
])
def test_range_and_conditional_headers_are_ignored(dl, extra):
    status, hdrs, body = fetch(dl, b"/files/a.txt", extra=extra)
    assert (status, body) == (200, b"alpha\n")
    assert header(hdrs, "Content-Range") is None and header(hdrs, "Accept-Ranges") is None


def test_large_binary_file_byte_exact(dl):
    status, hdrs, body = dl.request("GET", "/files/big.bin")
    assert status == 200 and body == dl.big
    assert hdrs["Content-Length"] == str(len(dl.big))
    # HEAD declares the length of a long file too, as the download sets it itself.
    status, hdrs, body = fetch(dl, b"/files/big.bin", method=b"HEAD")
    assert (status, body, header(hdrs, "Content-Length")) == (200, b"", str(len(dl.big)))


def test_every_listed_file_downloads_under_its_path(dl):
    files = listing(dl)
    assert len(files) == 6 + len(QUOTED_NAMES)  # links, pipes, sockets and devices left out
    for f in files:
        target = b"/files/" + b"".join(
            bytes([c]) if chr(c).isalnum() and c < 128 or c == ord("/") else b"%%%02X" % c
            for c in f["path"].encode())
        status, _, body = fetch(dl, target)
        if "\\" in f["path"]:
            assert (status, body) == (400, INVALID)  # listed, but no valid download path
        else:
            assert (status, len(body), sha(body)) == (200, f["size"], f["sha256"]), f


# -- concurrency with a running program


@pytest.mark.concurrency
def test_file_endpoints_do_not_wait_for_a_running_program(svc, ws):
    (ws / "f.txt").write_bytes(b"content")
    code = ("echo started; i=0; while [ ! -e release ] && [ $i -lt 400 ]; do sleep 0.05; "
            "i=$((i+1)); done; echo done")
    body = json.dumps({"code": code, "language": "sh", "timeoutSeconds": 60}).encode()
    prog = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
    try:
        prog.sendall(b"POST /exec HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        seen = b""
        while b"started" not in seen:
            chunk = prog.recv(65536)
            assert chunk, seen
            seen += chunk
        # The program holds the run lock until it finds the release file.
        assert [f["path"] for f in listing(svc)] == ["f.txt"]
        assert fetch(svc, b"/files/f.txt")[::2] == (200, b"content")
        (ws / "release").touch()
        seen = read_to_eof(prog, seen)
    finally:
        prog.close()
    assert b"done" in seen and b"event: result" in seen


# -- files that change while they are sent


def test_growing_file_is_cut_at_declared_length(svc, ws):
    data = os.urandom(8 << 20)
    (ws / "grow.bin").write_bytes(data)
    (ws / "next.txt").write_bytes(b"next")
    sock = slow_client(svc.port)
    try:
        sock.sendall(b"GET /files/grow.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        status, hdrs, got = read_head(sock)
        assert (status, header(hdrs, "Content-Length")) == (200, str(len(data)))
        with open(ws / "grow.bin", "ab") as f:
            f.write(b"G" * (4 << 20))
        got = read_exactly(sock, len(data), got)
        assert got == data
        # The connection is still framed: the next reply starts right after the declared length.
        sock.sendall(b"GET /files/next.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert parse_response(read_to_eof(sock))[::2] == (200, b"next")
    finally:
        sock.close()


def test_shrinking_file_ends_the_connection(svc, ws):
    data = os.urandom(32 << 20)
    (ws / "shrink.bin").write_bytes(data)
    (ws / "next.txt").write_bytes(b"next")
    sock = slow_client(svc.port)
    try:
        sock.sendall(b"GET /files/shrink.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        status, hdrs, got = read_head(sock)
        assert (status, header(hdrs, "Content-Length")) == (200, str(len(data)))
        got = read_exactly(sock, 65536, got)
        os.truncate(ws / "shrink.bin", 1 << 20)
        got = read_to_eof(sock, got)
        assert 65536 <= len(got) < len(data)
        # Bytes sent from the page cache that were still in flight past the new end may arrive
        # zeroed by the truncation; those before it are the file's.
        kept = min(len(got), 1 << 20)
        assert got[:kept] == data[:kept]
    finally:
        sock.close()
    assert fetch(svc, b"/files/next.txt")[::2] == (200, b"next")


# -- links swapped while files are listed and downloaded

SWAPPER = r"""
import ctypes, json, os, sys
ws, stop, plan = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                           ctypes.c_uint]
def exchange(a, b):  # both names stay present, their objects trade places atomically
    if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:
        raise OSError(ctypes.get_errno(), a)
def relink(name, target):  # ln -sfn, atomically
    os.symlink(target, name + ".new")
    os.rename(name + ".new", name)
os.chdir(ws)
n = 0
while not os.path.exists(stop):
    for a, b in plan.get("exchange", []):
        exchange(a, b)
    for i, (name, targets) in enumerate(plan.get("relink", [])):
        relink(name, targets[(n // (i + 1)) % len(targets)])
    n += 1
print(n)
"""


class Swapper:
    """Another process that keeps changing the workspace tree until the block ends.

    plan: "exchange" lists pairs of names whose objects trade places atomically; "relink"
    lists (link name, targets) whose link is replaced atomically, cycling through targets.
    """

    def __init__(self, ws, plan):
        self.stop = ws.parent / f"stop-{os.getpid()}-{id(self)}"
        self.proc = subprocess.Popen([sys.executable, "-c", SWAPPER, str(ws), str(self.stop),
                                      json.dumps(plan)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.count = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.touch()
        out, err = self.proc.communicate(timeout=30)
        self.stop.unlink()
        assert self.proc.returncode == 0, err
        self.count = int(out)
        assert self.count >= 500, "the tree barely changed during the test"


def loop_for(seconds, *bodies):
    """Runs each body repeatedly, each on a thread of its own, for about `seconds`."""
    until = time.monotonic() + seconds
    errors = []

    def run(body):
        try:
            while time.monotonic() < until:
                body()
        except BaseException as e:  # reported by the calling thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(b,), daemon=True) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


@pytest.mark.concurrency
def test_swapped_links_never_expose_outside_files(svc, ws):
    outside = ws.parent / "outside"
    outside.mkdir(exist_ok=True)
    secret = b"OUTSIDE-" + os.urandom(16).hex().encode()
    for name in ["secret.txt", "f.txt", "x.txt"]:
        (outside / name).write_bytes(secret)
    secret_digest = sha(secret).encode()
    inside = b"inside content"
    (ws / "inside.txt").write_bytes(inside)
    for d in ["real", "d"]:
        (ws / d).mkdir()
        (ws / d / "f.txt").write_bytes(inside)
    (ws / "x.txt").write_bytes(inside)
    (ws / "d-alt").symlink_to("../outside")
    (ws / "x-alt").symlink_to("../outside/x.txt")
    (ws / "flip").symlink_to("inside.txt")
    (ws / "dflip").symlink_to("real")
    (ws / "real" / "inner").symlink_to(".")
    plan = {
        # A real directory and a real file trade places with links to the outside.
        "exchange": [["d", "d-alt"], ["x.txt", "x-alt"]],
        "relink": [
            ["flip", ["inside.txt", "../outside/secret.txt", str(outside / "secret.txt")]],
            ["dflip", ["real", "../outside", str(outside)]],
            # An element in the middle of the path.
            ["real/inner", [".", "../../outside", str(outside)]],
        ],
    }
    targets = [b"/files/d/f.txt", b"/files/x.txt", b"/files/flip", b"/files/dflip/f.txt",
               b"/files/real/inner/f.txt", b"/files/dflip/inner/f.txt", b"/files/x-alt",
               b"/files/d-alt/f.txt"]
    served, statuses, listed = [], [], []

    def download():
        for t in targets:
            status, _, body = fetch(svc, t)
            statuses.append(status)
            assert status in (200, 404), (t, status, body)
            assert secret not in body, t
            if status == 200:
                assert body == inside, (t, body)
                served.append(t)

    def list_files():
        status, hdrs, body = fetch(svc, b"/files")
        assert status == 200
        assert secret_digest not in body
        if header(hdrs, "Transfer-Encoding") == "chunked":
            body = dechunk(body)
        listed.extend(json.loads(body)["files"])

    with Swapper(ws, plan):
        loop_for(3, download, list_files)
    assert listed and all(f["sha256"] == sha(inside) for f in listed), listed
    # The race was real: the same names were served at times and refused at others.
    assert {b"/files/d/f.txt", b"/files/x.txt", b"/files/dflip/f.txt",
            b"/files/real/inner/f.txt"} <= set(served)
    assert 404 in statuses


@pytest.mark.concurrency
def test_files_swapped_for_pipes_and_devices_after_the_walk(svc, ws):
    # The walk sees regular files; by the time they are digested or opened for download they
    # may be a named pipe without a writer or an endless device. Neither may hang the reply
    # nor be read as content (the pipe would read as empty).
    content = b"regular content"
    for name in ["p", "z"]:
        (ws / name).write_bytes(content)
    os.mkfifo(ws / "p-alt")
    make_zero_device(ws / "z-alt")
    seen = {200: 0, 404: 0}

    def list_files():
        for f in listing(svc):
            assert (f["size"], f["sha256"]) == (len(content), sha(content)), f

    def download():
        for name in [b"p", b"z", b"p-alt", b"z-alt"]:
            status, _, body = fetch(svc, b"/files/" + name)
            assert (status, body) in ((200, content), (404, NOT_FOUND)), (name, status, body)
            seen[status] += 1

    with Swapper(ws, {"exchange": [["p", "p-alt"], ["z", "z-alt"]]}):
        loop_for(2, list_files, download)
    assert seen[200] and seen[404], seen


def test_listing_never_shortened_by_running_out_of_descriptors(service):
    # With a few descriptors to spare or many, a listing is whole or an error: a folder or a
    # file the service had no descriptor for is never left out of a complete-looking reply.
    s = service().wait_ready()
    for d in "abcde":
        for f in "123":
            os.makedirs(os.path.join(s.workdir, d), exist_ok=True)
            with open(os.path.join(s.workdir, d, f), "w") as fh:
                fh.write("x")
    status, _, whole = s.request("GET", "/files")
    assert status == 200 and len(json.loads(whole)["files"]) == 15
    pid = s.proc.pid
    idle = len(os.listdir(f"/proc/{pid}/fd"))
    hard = subprocess.run(["prlimit", f"--pid={pid}", "--nofile", "-o", "HARD", "--noheadings"],
                          check=True, capture_output=True, text=True).stdout.strip()
    seen = set()
    try:
        for spare in range(1, 16):
            subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={idle + spare}:{hard}"],
                           check=True)
            status, _, body = s.request("GET", "/files")
            assert (status, body) == (200, whole) or status == 500, (spare, status, body[:200])
            seen.add(status)
    finally:
        subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={hard}:{hard}"], check=True)
    assert seen == {200, 500}
    assert s.request("GET", "/files")[2] == whole

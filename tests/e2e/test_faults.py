"""Faults around the service: clients that vanish or misbehave, a workspace or temp directory
that breaks under a run, interpreters that disappear, programs that fork, close their output or
flood it. Each case checks that nothing is lost (the final event, the artefacts and the output
up to the budget all arrive) and that nothing is left behind (no processes, no script files,
no descriptors; the service still answers and runs the next program)."""

import contextlib
import hashlib
import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import REAL_PATH
# The raw-socket client and stream parsers of the exec tests serve here as well.
from test_exec import (RawClient, body_of, children_of, last, reply_events, request_bytes,
                       run_events, run_logs, scripts_in, split_reply, status_field, text,
                       wait_log)

NOBODY = 65534
MiB = 1024 * 1024


# ---------------------------------------------------------------------------------------------
# helpers


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pids_where(file, keep):
    """The processes whose /proc/PID/<file> text `keep` accepts; one gone meanwhile is left out."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/{file}") as f:
                text = f.read()
        except OSError:
            continue
        if keep(text):
            found.append(int(name))
    return found


def group_members(pgid):
    """Live processes whose process group is pgid (zombies awaiting a reaper count as gone)."""
    def keep(stat):
        fields = stat.rsplit(")", 1)[1].split()
        return int(fields[2]) == pgid and fields[0] not in ("Z", "X")
    return pids_where("stat", keep)


def wait_for(check, within, step=0.02):
    deadline = time.monotonic() + within
    while True:
        value = check()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


def open_files_limit(pid):
    """The soft and hard limits of open files of a process."""
    with open(f"/proc/{pid}/limits") as f:
        fields = next(line for line in f if line.startswith("Max open files")).split()
    return int(fields[3]), int(fields[4])


def read_pgid(ws, name="pgid"):
    path = os.path.join(ws, name)
    assert wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 5), name
    with open(path) as f:
        return int(f.read().split()[0])


class World:
    """A service with its own temp directory for scripts, and its idle descriptor count."""

    def __init__(self, service, base, user=None, path=REAL_PATH, tmpdir=None, env=None, wrap=()):
        self.base = base
        self.ws = os.path.join(base, "ws")
        os.mkdir(self.ws)
        self.tmp = tmpdir or os.path.join(base, "tmp")
        if tmpdir is None:
            os.mkdir(self.tmp)
        if user is not None:
            os.chown(self.ws, user, user)
            if tmpdir is None:
                os.chown(self.tmp, user, user)
        with open(os.path.join(self.ws, "seed.txt"), "wb") as f:
            f.write(b"seed\n")
        if user is not None:
            os.chown(os.path.join(self.ws, "seed.txt"), user, user)
        self.s = service(workdir=self.ws, env={"TMPDIR": self.tmp, **(env or {})}, user=user,
                         path=path, wrap=wrap).wait_ready()
        self.pid = self.s.proc.pid
        # Let lazily made threads, pools and buffers come into being before counting. (A
        # sanitizer's first check of a type needs a descriptor too: not when they run out.)
        final_event(run_events(self.s, "true"))
        for _ in range(3):
            assert self.s.get_json("/healthz")[0] == 200
            assert self.s.request("GET", "/files")[0] == 200
            assert self.s.request("GET", "/files/seed.txt")[0] == 200
        # The server notices the warm-up clients' departures a moment later.
        counts = []
        for _ in range(25):
            counts.append(fd_count(self.pid))
            time.sleep(0.02)
        self.idle_fds = min(counts)

    def settle_fds(self, within=5):
        """Descriptor count once closing connections have been noticed: back to idle."""
        wait_for(lambda: fd_count(self.pid) == self.idle_fds, within)
        return fd_count(self.pid)

    def assert_nothing_left(self, pgids=()):
        assert self.s.proc.poll() is None, self.s.lines[-5:]
        assert wait_for(lambda: not children_of(self.pid), 3), children_of(self.pid)
        for pgid in pgids:
            assert wait_for(lambda: not group_members(pgid), 3), group_members(pgid)
        assert scripts_in(self.tmp) == []
        assert self.settle_fds() == self.idle_fds
        status, health = self.s.get_json("/healthz")
        assert (status, health["status"]) == (200, "ok")
        events = run_events(self.s, "echo next")
        assert (last(events)["exitCode"], text(events, "stdout")) == (0, "next\n")
        assert self.settle_fds() == self.idle_fds
        assert scripts_in(self.tmp) == []


@pytest.fixture
def base():
    """A directory that an unprivileged service can reach (pytest's temp tree is root's)."""
    d = tempfile.mkdtemp(prefix="kivosh-faults-")
    os.chmod(d, 0o755)
    yield d
    for root, dirs, _ in os.walk(d):
        for name in dirs:
            with contextlib.suppress(OSError):
                os.chmod(os.path.join(root, name), 0o755)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def world(service, base):
    return World(service, base)


def final_event(events):
    assert events and events[-1][0] in ("result", "error"), events[-3:]
    assert all(e in ("stdout", "stderr") for e, _ in events[:-1]), events
    return events[-1]


# ---------------------------------------------------------------------------------------------
# clients that leave


@pytest.mark.parametrize("waiting", [1, 200])
def test_clients_gone_while_queued_for_the_run_lock(world, waiting):
    s, ws = world.s, world.ws
    holder = RawClient(s, request_bytes(body_of("echo $$ > pgid; echo started; sleep 1.5")))
    queued = []
    third = None
    try:
        holder.read_until(b"started")
        queued = [RawClient(s, request_bytes(body_of(f"sleep 1; : > queued-{i}")))
                  for i in range(waiting)]
        # their requests are in and they wait for the lock
        assert wait_for(lambda: fd_count(world.pid) >= world.idle_fds + 1 + waiting, 5)
        time.sleep(0.3)
        for q in queued:
            q.close()
        third = RawClient(s, request_bytes(body_of("echo third")))
        holder.read_all()
        third.read_all(timeout=30)
    finally:
        holder.close()
        for q in queued:
            q.close()
        if third:
            third.close()
    assert s.proc.poll() is None, s.lines
    assert text(holder.events(), "stdout") == "started\n"
    assert last(holder.events())["exitCode"] == 0
    # the lock passed on through the abandoned requests
    res = last(third.events())
    assert (res["exitCode"], text(third.events(), "stdout")) == (0, "third\n")
    world.assert_nothing_left([read_pgid(ws)])
    # each abandoned request had its program killed the moment it started, and nothing of
    # it was logged
    assert [n for n in os.listdir(ws) if n.startswith("queued-")] == []
    assert run_logs(s) == []


STREAMERS = {
    "sh": ("echo $$ > pgid; for i in 1 2 3 4 5; do sleep 100 & done; i=0;"
           " while :; do i=$((i+1)); echo tick $i; sleep 0.01; done"),
    # one write a line, so that the marker the test waits for is never split between events
    "python": ("import os, subprocess, sys, time\n"
               "open('pgid', 'w').write(str(os.getpgrp()))\n"
               "kids = [subprocess.Popen(['sleep', '100']) for _ in range(5)]\n"
               "i = 0\n"
               "while True:\n"
               "    i += 1\n"
               "    sys.stdout.write(f'tick {i}\\n')\n"
               "    sys.stdout.flush()\n"
               "    time.sleep(0.01)\n"),
    "javascript": ("const fs = require('fs'), cp = require('child_process');\n"
                   "fs.writeFileSync('pgid', String(process.pid));\n"
                   "for (let k = 0; k < 5; k++) cp.spawn('sleep', ['100']);\n"
                   "let i = 0;\n"
                   "setInterval(() => { i++; process.stdout.write('tick ' + i + '\\n'); }, 10);\n"),
}


@pytest.mark.parametrize("language", sorted(STREAMERS))
def test_client_gone_while_streaming_kills_the_group(world, language):
    s, ws = world.s, world.ws
    c = RawClient(s, request_bytes(body_of(STREAMERS[language], language)))
    try:
        c.read_until(b"tick 20\\n")
        pgid = read_pgid(ws)
        assert len(group_members(pgid)) >= 6, group_members(pgid)
    finally:
        c.close()
    assert wait_for(lambda: not group_members(pgid), 3), group_members(pgid)
    # what did arrive came whole and in order
    got = ""
    for line in c.buf.partition(b"\r\n\r\n")[2].split(b"\n"):
        if line.startswith(b"data: "):
            with contextlib.suppress(ValueError):  # the last one may be cut short
                got += json.loads(line[6:])["text"]
    lines = got.split("\n")[:-1]
    assert lines[:20] == [f"tick {i}" for i in range(1, 21)]
    world.assert_nothing_left([pgid])


@pytest.mark.parametrize("how", ["close", "reset", "stall"])
def test_client_gone_while_downloading(world, how):
    s, ws = world.s, world.ws
    big = os.path.join(ws, "big.bin")
    with open(big, "wb") as f:
        f.truncate(512 * MiB)
    c = RawClient(s, b"GET /files/big.bin HTTP/1.1\r\nHost: t\r\n\r\n", rcvbuf=16384)
    try:
        c.read_until(b"\r\n\r\n")
        got = len(c.buf)
        deadline = time.monotonic() + 10
        while got < MiB and time.monotonic() < deadline:
            got += len(c.recv_for(1))
        assert got >= MiB
        assert split_reply(c.buf[:c.buf.index(b"\r\n\r\n") + 4])[1]["content-length"] == \
            [str(512 * MiB)]
        if how == "stall":
            # a reader that stops reading holds only its own connection
            time.sleep(0.5)
            assert s.get_json("/healthz")[0] == 200
            status, _, body = s.request("GET", "/files/seed.txt")
            assert (status, body) == (200, b"seed\n")
            assert last(run_events(s, "echo meanwhile"))["exitCode"] == 0
        if how == "reset":
            # a zero linger time: the close resets the connection
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        c.close()
    assert world.settle_fds() == world.idle_fds
    # a whole download after the broken one is complete and right
    with open(os.path.join(ws, "mid.bin"), "wb") as f:
        f.write(os.urandom(3 * MiB + 7))
    status, hdrs, body = s.request("GET", "/files/mid.bin")
    assert status == 200 and len(body) == 3 * MiB + 7
    assert hashlib.sha256(body).hexdigest() == sha256_file(os.path.join(ws, "mid.bin"))
    world.assert_nothing_left()


@pytest.mark.parametrize("change", ["shrinks", "grows"])
def test_file_changing_while_downloaded(world, change):
    s, ws = world.s, world.ws
    block = os.urandom(MiB)
    path = os.path.join(ws, "moving.bin")
    with open(path, "wb") as f:
        for _ in range(64):
            f.write(block)
    c = RawClient(s, b"GET /files/moving.bin HTTP/1.1\r\nHost: t\r\n\r\n", rcvbuf=16384)
    try:
        c.read_until(b"\r\n\r\n")
        head, _, body = c.buf.partition(b"\r\n\r\n")
        assert split_reply(head + b"\r\n\r\n")[1]["content-length"] == [str(64 * MiB)]
        if change == "shrinks":
            os.truncate(path, 0)
        else:
            with open(path, "ab") as f:
                for _ in range(64):
                    f.write(b"z" * MiB)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * MiB)
        if change == "shrinks":
            # the body ends short of its length, and the connection with it
            body = body + _read_up_to(c.sock, 64 * MiB - len(body))
            assert len(body) < 64 * MiB
            assert body == (block * 64)[:len(body)]
            assert c.sock.recv(1) == b""
        else:
            # never more than the length announced; the connection carries on
            body = body + _read_up_to(c.sock, 64 * MiB - len(body))
            assert body == block * 64
            c.buf = b""
            c.sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
            c.read_until(b"\n", timeout=10)
            assert c.buf.startswith(b"HTTP/1.1 200 "), c.buf[:200]
    finally:
        c.close()
    world.assert_nothing_left()


def _read_up_to(sock, count, timeout=30):
    """At most count bytes, fewer when the peer closes first."""
    sock.settimeout(timeout)
    parts, got = [], 0
    while got < count:
        chunk = sock.recv(min(count - got, MiB))
        if not chunk:
            break
        parts.append(chunk)
        got += len(chunk)
    return b"".join(parts)


def test_program_leaving_many_artefacts(world):
    s, ws = world.s, world.ws
    code = ("import os\nfor d in range(50):\n    os.makedirs(f'many/{d:02d}', exist_ok=True)\n"
            "    for i in range(100):\n"
            "        open(f'many/{d:02d}/{i:03d}.txt', 'w').write(str(d * i) * (i + 1))\n")
    events = run_events(s, code, "python", timeout=60)
    res = last(events)
    assert res["exitCode"] == 0
    paths = [a["path"] for a in res["artefacts"]]
    assert paths == [f"many/{d:02d}/{i:03d}.txt" for d in range(50) for i in range(100)]
    for a in res["artefacts"]:
        full = os.path.join(ws, a["path"])
        assert (a["size"], a["sha256"]) == (os.path.getsize(full), sha256_file(full)), a
    world.assert_nothing_left()


# ---------------------------------------------------------------------------------------------
# the workspace breaking under a run


def _remove(ws):
    shutil.rmtree(ws)


def _unreadable(ws):
    os.chmod(ws, 0o300)


def _sub_unreadable(ws):
    os.chmod(os.path.join(ws, "sub"), 0o300)


@pytest.mark.parametrize("case, user, damage, cause", [
    ("removed", None, _remove, "no such file or directory"),
    ("unreadable", NOBODY, _unreadable, "permission denied"),
    ("subdirectory unreadable", NOBODY, _sub_unreadable, None),
], ids=["removed", "unreadable", "subdirectory unreadable"])
def test_workspace_breaks_mid_run(service, base, case, user, damage, cause):
    w = World(service, base, user=user)
    s, ws = w.s, w.ws
    code = ("mkdir -p sub; echo in > sub/in.txt; echo top > top.txt; echo started;"
            " while [ ! -e \"$GO\" ]; do sleep 0.02; done; echo after; echo late > late.txt")
    go = os.path.join(base, "go")
    # the program learns from a file outside the workspace when the damage is done
    c = RawClient(s, request_bytes(body_of(code.replace("$GO", go))))
    try:
        c.read_until(b"started")
        damage(ws)
        open(go, "w").close()
        c.read_all(timeout=15)
    finally:
        c.close()
    events = reply_events(c.buf)
    name, payload = final_event(events)
    assert text(events, "stdout") == "started\nafter\n"
    if cause is None:
        # the unreadable subdirectory drops out; the rest is reported with right digests
        assert name == "result", payload
        assert [a["path"] for a in payload["artefacts"]] == ["late.txt", "top.txt"]
        for a in payload["artefacts"]:
            assert a["sha256"] == sha256_file(os.path.join(ws, a["path"]))
            assert a["size"] == os.path.getsize(os.path.join(ws, a["path"]))
        status, listing = s.get_json("/files")
        assert status == 200
        assert [f["path"] for f in listing["files"]] == ["late.txt", "seed.txt", "top.txt"]
        os.chmod(os.path.join(ws, "sub"), 0o755)
    else:
        assert name == "error", payload
        message = payload["message"]
        assert message.startswith("workspace: ") and ws in message and message.endswith(cause)
        line = wait_log(s, 0)
        assert (line["level"], line["msg"], line["err"]) == ("WARN", "exec failed", message)
        status, reply = s.get_json("/files")
        assert status == 500 and ws in reply["error"] and reply["error"].endswith(cause)
        status, reply = s.get_json("/files/seed.txt")
        assert status == 500 and ws in reply["error"] and reply["error"].endswith(cause)
        # a run while the workspace is broken fails at its first snapshot, nothing runs
        fail = run_events(s, "echo never > never.txt")
        assert len(fail) == 1 and fail[0][0] == "error"
        assert fail[0][1]["message"].startswith("workspace: ")
        if case == "removed":
            os.mkdir(ws)
            assert not os.path.exists(os.path.join(ws, "never.txt"))
        else:
            os.chmod(ws, 0o750)
            assert not os.path.exists(os.path.join(ws, "never.txt"))
    w.assert_nothing_left()


# ---------------------------------------------------------------------------------------------
# the temp directory for scripts


@contextlib.contextmanager
def tiny_tmpfs(path, options):
    os.mkdir(path)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                          capture_output=True)
    if done.returncode != 0:
        os.rmdir(path)
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=False)
        os.rmdir(path)


def _fill(path):
    """Fills a file system with one file until it has no room left; returns that file."""
    filler = os.path.join(path, "filler")
    with open(filler, "wb", buffering=0) as f:
        with contextlib.suppress(OSError):
            while True:
                f.write(b"\0" * 4096)
    return filler


def _fill_inodes(path):
    made = []
    with contextlib.suppress(OSError):
        for i in range(100000):
            name = os.path.join(path, f"f{i}")
            open(name, "w").close()
            made.append(name)
    return made


@pytest.mark.parametrize("case, op, cause", [
    ("no room for the code", "write", "no space left on device"),
    ("no inode for the file", "createtemp", "no space left on device"),
    ("not writable for the service", "createtemp", "permission denied"),
])
def test_temp_directory_unusable(service, base, case, op, cause):
    tmpdir = os.path.join(base, "scripts")
    with contextlib.ExitStack() as stack:
        if case == "no room for the code":
            stack.enter_context(tiny_tmpfs(tmpdir, "size=4k,mode=1777"))
            fix = [_fill(tmpdir)]
            user = None
        elif case == "no inode for the file":
            stack.enter_context(tiny_tmpfs(tmpdir, "size=1m,nr_inodes=16,mode=1777"))
            fix = _fill_inodes(tmpdir)
            user = None
        else:
            os.mkdir(tmpdir, 0o755)  # root's
            fix = []
            user = NOBODY
        w = World(service, base, user=user, tmpdir=tmpdir)
        s = w.s
        seen = len(run_logs(s))
        events = run_events(s, "echo never > never.txt")
        assert len(events) == 1 and events[0][0] == "error", events
        message = events[0][1]["message"]
        assert message.startswith(op + " " + tmpdir + "/kivosh-exec-"), message
        assert message.endswith(".sh: " + cause), message
        line = wait_log(s, seen)
        assert (line["level"], line["msg"], line["err"]) == ("WARN", "exec failed", message)
        assert not os.path.exists(os.path.join(w.ws, "never.txt"))
        assert scripts_in(tmpdir) == []
        # the same again: the service keeps going and says the same thing
        again = run_events(s, "echo never")
        assert again[0][0] == "error" and again[0][1]["message"].startswith(op + " " + tmpdir)
        # fixed: the next run works and leaves nothing
        for f in fix:
            os.unlink(f)
        if user is not None:
            os.chmod(tmpdir, 0o1777)
        w.assert_nothing_left()


# ---------------------------------------------------------------------------------------------
# the interpreter going away


@pytest.mark.parametrize("case, cause", [
    ("copy removed", "no such file or directory"),
    ("link removed", "no such file or directory"),
    ("link target removed", "no such file or directory"),
    ("execute permission taken", "permission denied"),
])
def test_interpreter_gone_after_start(service, base, case, cause):
    bindir = os.path.join(base, "bin")
    os.mkdir(bindir)
    sh = os.path.join(bindir, "sh")
    target = os.path.join(base, "real-sh")
    if case.startswith("link"):
        shutil.copy("/bin/sh", target)
        os.symlink(target, sh)
    else:
        shutil.copy("/bin/sh", sh)
    w = World(service, base, path=f"{bindir}:{REAL_PATH}")
    s = w.s
    assert "sh" in s.get_json("/healthz")[1]["languages"]
    if case == "link target removed":
        os.unlink(target)
    elif case == "execute permission taken":
        os.chmod(sh, 0o644)
    else:
        os.unlink(sh)
    seen = len(run_logs(s))
    events = run_events(s, "echo never > never.txt")
    assert events == [("error", {"message": f"fork/exec {sh}: {cause}"})]
    line = wait_log(s, seen)
    assert (line["level"], line["msg"], line["err"]) == ("WARN", "exec failed",
                                                         f"fork/exec {sh}: {cause}")
    # still listed: the set of languages is fixed at start-up
    assert "sh" in s.get_json("/healthz")[1]["languages"]
    assert not os.path.exists(os.path.join(w.ws, "never.txt"))
    # another language is unaffected, and the service leaves nothing behind
    res = last(run_events(s, "print('py ok')", "python"))
    assert res["exitCode"] == 0
    with contextlib.suppress(FileNotFoundError):
        os.unlink(sh)
    shutil.copy("/bin/sh", sh)
    w.assert_nothing_left()


# ---------------------------------------------------------------------------------------------
# programs that misbehave


FORKER = ("echo $$ > pgid; i=0; while [ $i -lt 200 ]; do sleep 100 & i=$((i+1)); done;"
          " echo spawned; wait")


@pytest.mark.parametrize("ending", ["time-out", "client gone"])
def test_two_hundred_processes_all_killed(world, ending):
    s, ws = world.s, world.ws
    timeout = 4 if ending == "time-out" else None
    body = body_of(FORKER, **({"timeoutSeconds": timeout} if timeout else {}))
    c = RawClient(s, request_bytes(body))
    try:
        c.read_until(b"spawned")
        pgid = read_pgid(ws)
        assert len(group_members(pgid)) == 201
        if ending == "time-out":
            c.read_all(timeout=15)
            res = last(c.events())
            assert (res["exitCode"], res["timedOut"]) == (-1, True)
            assert [a["path"] for a in res["artefacts"]] == ["pgid"]
    finally:
        c.close()
    assert wait_for(lambda: not group_members(pgid), 5), len(group_members(pgid))
    world.assert_nothing_left([pgid])


@pytest.mark.parametrize("code, stdout, stderr, exit_code", [
    ("echo out1; exec 1>&-; echo err1 >&2; sleep 0.3; echo err2 >&2; echo done > f.txt; exit 4",
     "out1\n", "err1\nerr2\n", 4),
    ("echo err1 >&2; exec 2>&-; echo out1; sleep 0.3; echo out2; echo done > f.txt",
     "out1\nout2\n", "err1\n", 0),
    ("echo out1; echo err1 >&2; exec 1>&- 2>&-; sleep 0.5; echo done > f.txt; exit 7",
     "out1\n", "err1\n", 7),
], ids=["stdout closed", "stderr closed", "both closed"])
def test_program_closing_its_output_early(world, code, stdout, stderr, exit_code):
    events = run_events(world.s, code)
    res = last(events)
    assert (text(events, "stdout"), text(events, "stderr")) == (stdout, stderr)
    assert (res["exitCode"], res["timedOut"], res["truncated"]) == (exit_code, False, False)
    # the run waited for the program itself, not just for its pipes
    f = os.path.join(world.ws, "f.txt")
    assert res["artefacts"] == [{"path": "f.txt", "size": 5, "sha256": sha256_file(f)}]
    world.assert_nothing_left()


GIGABYTE_WRITER = """
import sys
streams = [(tag, getattr(sys, name).buffer) for tag, name in %r]
# sixteen distinct MiB blocks of numbered 16-byte lines per stream, then one block over and
# over, a GiB in all, the streams taking turns
for k in range(16):
    for tag, out in streams:
        out.write(b"".join(b"%%s%%05d:%%08d\\n" %% (tag, k, i) for i in range(65536)))
rest = b"x" * 1048575 + b"\\n"
for _ in range(1024 // len(streams) - 16):
    for tag, out in streams:
        out.write(rest)
for tag, out in streams:
    out.flush()
open("done.txt", "w").write("done\\n")
"""


def numbered_blocks(tag, count):
    return b"".join(b"%s%05d:%08d\n" % (tag, k, i) for k in range(count) for i in range(65536))


@pytest.mark.parametrize("streams", [[(b"o", "stdout")], [(b"o", "stdout"), (b"e", "stderr")]],
                         ids=["stdout", "stdout and stderr"])
def test_gigabyte_writer_is_cut_at_the_budget(world, streams):
    s = world.s
    events = run_events(s, GIGABYTE_WRITER % (streams,), "python")
    res = last(events)
    got = {name: text(events, name).encode() for name in ("stdout", "stderr")}
    # the budget holds both streams together, and each stream arrives whole and in order
    assert len(got["stdout"]) + len(got["stderr"]) == 10 * MiB
    for tag, name in streams:
        assert got[name] and got[name] == numbered_blocks(tag, 10)[:len(got[name])], name
    if len(streams) == 1:
        assert got["stderr"] == b""
    assert (res["exitCode"], res["timedOut"], res["truncated"]) == (0, False, True)
    assert [a["path"] for a in res["artefacts"]] == ["done.txt"]
    # a robustness bound, not a speed figure: the flood went through, not into memory
    assert status_field(world.pid, "VmHWM") < 64 * 1024, status_field(world.pid, "VmHWM")
    world.assert_nothing_left()


# ---------------------------------------------------------------------------------------------
# misbehaving HTTP clients


def test_slow_headers_are_cut_at_ten_seconds(world):
    s = world.s
    silent = socket.create_connection(("127.0.0.1", s.port))
    dribbler = socket.create_connection(("127.0.0.1", s.port))
    kept = socket.create_connection(("127.0.0.1", s.port))
    socks = [silent, dribbler, kept]
    try:
        kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
        first = kept.recv(65536)
        assert first.startswith(b"HTTP/1.1 200 ")
        slow = b"GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"a" * 1000
        t0 = time.monotonic()
        closed = {}
        served = 0
        i = 0
        while len(closed) < 2 and time.monotonic() - t0 < 14:
            if "dribbler" not in closed:
                with contextlib.suppress(OSError):
                    dribbler.send(slow[i:i + 1])
                i += 1
            for name, sock in (("silent", silent), ("dribbler", dribbler)):
                if name in closed:
                    continue
                sock.setblocking(False)
                try:
                    got = sock.recv(65536)
                    closed[name] = (time.monotonic() - t0, got)
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed[name] = (time.monotonic() - t0, b"")
                sock.setblocking(True)
            if i % 8 == 0:
                # other clients are served meanwhile
                assert s.get_json("/healthz")[0] == 200
                served += 1
            if i == 20:
                assert last(run_events(s, "echo meanwhile"))["exitCode"] == 0
            time.sleep(0.25)
        assert set(closed) == {"silent", "dribbler"}, closed
        for name, (at, got) in closed.items():
            assert got == b"", f"{name} got a reply: {got[:100]!r}"
            # not before the header time-out, and not long after it
            assert 9 <= at < 13, (name, at)
        assert served >= 4
        # a kept-alive connection idle for longer than that is still served
        kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
        again = kept.recv(65536)
        assert again.startswith(b"HTTP/1.1 200 ")
    finally:
        for sock in socks:
            sock.close()
    world.assert_nothing_left()


def _send_all_quietly(sock, data):
    with contextlib.suppress(OSError):
        sock.sendall(data)


def _read_until_closed(sock, timeout=10):
    sock.settimeout(timeout)
    out = b""
    with contextlib.suppress(ConnectionResetError):
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            out += chunk
    return out


@pytest.mark.parametrize("header_block, accepted", [
    (b"X-Big: " + b"a" * 70000 + b"\r\n", True),
    (b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 1000) for i in range(70)), True),
    (b"X-Big: " + b"a" * (2 * MiB) + b"\r\n", False),
    (b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 1000) for i in range(2100)), False),
], ids=["one 70000-byte field", "70 fields of 1 KB", "one 2 MiB field", "2100 fields of 1 KB"])
def test_large_request_headers(world, header_block, accepted):
    s = world.s
    request = b"GET /healthz HTTP/1.1\r\nHost: t\r\n" + header_block + b"\r\n"
    sock = socket.create_connection(("127.0.0.1", s.port))
    try:
        sender = threading.Thread(target=_send_all_quietly, args=(sock, request))
        sender.start()
        if accepted:
            sender.join()
            status, hdrs, body = split_reply(_read_reply(sock))
            assert (status, json.loads(body)["status"]) == (200, "ok")
            # the connection carries on
            sock.sendall(b"GET /version HTTP/1.1\r\nHost: t\r\n\r\n")
            assert _read_reply(sock).startswith(b"HTTP/1.1 200 ")
        else:
            raw = _read_until_closed(sock)
            sender.join()
            status, hdrs, body = split_reply(raw)
            assert status == 431
            assert hdrs["content-type"] == ["text/plain; charset=utf-8"]
            assert hdrs["connection"] == ["close"]
            assert body == b"431 Request Header Fields Too Large"
    finally:
        sock.close()
    world.assert_nothing_left()


def test_descriptors_running_out(world):
    s = world.s
    soft, hard = open_files_limit(world.pid)
    # the service's own soft limit, a few above what it holds at idle
    subprocess.run(["prlimit", f"--pid={world.pid}", f"--nofile={world.idle_fds + 16}:{hard}"],
                   check=True)
    socks = []
    try:
        for _ in range(40):
            socks.append(socket.create_connection(("127.0.0.1", s.port)))
        assert wait_for(lambda: fd_count(world.pid) == world.idle_fds + 16, 5)
        # an accepted connection asks for a run that has no descriptor left to work with
        body = body_of("echo never > never.txt")
        socks[0].sendall(request_bytes(body))
        events = reply_events(_read_until_closed(socks[0]))
        assert len(events) == 1 and events[0][0] == "error", events
        message = events[0][1]["message"]
        # the reason once, after the step that failed
        assert message.endswith("too many open files"), events
        assert message.count("too many open files") == 1, events
        assert not os.path.exists(os.path.join(world.ws, "never.txt"))
    finally:
        for sock in socks:
            sock.close()
    # the clients that waited in the backlog are let in as descriptors come free
    assert world.settle_fds() == world.idle_fds
    subprocess.run(["prlimit", f"--pid={world.pid}", f"--nofile={soft}:{hard}"], check=True)
    world.assert_nothing_left()


def _read_reply(sock, timeout=10):
    """One reply with a Content-Length body."""
    sock.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        assert chunk, buf
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = int(split_reply(head + b"\r\n\r\n")[1]["content-length"][0])
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk
        body += chunk
    return head + b"\r\n\r\n" + body


def test_five_hundred_connections_while_a_run_streams(world):
    s = world.s
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2048:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    limit = open_files_limit(world.pid)[0]
    assert limit >= 600, f"the service may open only {limit} files"
    half_sent = [b"", b"GET /healthz HTTP/1.1\r\nHost: t\r\n",
                 b"POST /exec HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"code\": \"ec"]
    socks = []
    try:
        for i in range(500):
            sock = socket.create_connection(("127.0.0.1", s.port))
            if half_sent[i % 3]:
                sock.sendall(half_sent[i % 3])
            socks.append(sock)
        assert wait_for(lambda: fd_count(world.pid) >= world.idle_fds + 500, 5)
        code = ("import time\nfor i in range(1500):\n"
                "    print('line %05d' % i)\n    if i % 100 == 0: time.sleep(0.05)\n"
                "open('out.txt', 'w').write('x' * 1234)")
        c = RawClient(s, request_bytes(body_of(code, "python")))
        probes = 0
        deadline = time.monotonic() + 60
        try:
            # health probes answer while the stream runs
            while b"event: result" not in c.buf and time.monotonic() < deadline:
                assert s.get_json("/healthz")[0] == 200
                probes += 1
                c.recv_for(0.05)
            c.read_all()
        finally:
            c.close()
        events = c.events()
        res = last(events)
        assert text(events, "stdout") == "".join("line %05d\n" % i for i in range(1500))
        assert res["exitCode"] == 0 and res["artefacts"][0]["size"] == 1234
        assert probes >= 1
    finally:
        for sock in socks:
            sock.close()
    world.assert_nothing_left()

"""The program as the adversary: it spends the process limit, reaches for its parent's
descriptors, memory and environment, pipelines a byte and leaves, or, with a run user, signals
the service and exhausts its own limits. Whatever it does, the service answers every other
request, the group is killed when it must be, and the worst outcome is that one run failing."""

import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN, REAL_PATH, SANITIZER_ENV, free_port, scaled
from test_exec import (RawClient, body_of, last, proc_state, reply_events, request_bytes,
                       run_events, text)
from test_faults import (World, _read_until_closed, base, group_members, pids_where, read_pgid,  # noqa: F401
                         wait_for, world)

NOBODY = 65534
# Users of their own for the cases that spend a user's process limit: the limit counts every
# process of the user on the machine (zombies too, until something collects them), so a shared
# one would starve other tests' services and programs.
BOMB_USER = 60123
RUN_USER = 60124


def processes_of(uid, zombies=False):
    """Live processes whose real user is uid (and those not yet collected, with zombies)."""
    def keep(status):
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        return int(fields["Uid"].split()[0]) == uid and (zombies or fields["State"].split()[0] not in "ZX")
    return pids_where("status", keep)


def kill_all_of(uid):
    subprocess.run(["pkill", "-KILL", "-U", str(uid)], check=False)
    assert wait_for(lambda: not processes_of(uid), scaled(10)), processes_of(uid)


class Prober:
    """Health probes and listings sent over and over from another thread while a run goes on;
    every one must get its complete reply."""

    def __init__(self, s, expect_files):
        self.s, self.expect = s, expect_files
        self.replies, self.failures = 0, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                status, health = self.s.get_json("/healthz")
                assert (status, health["status"]) == (200, "ok"), health
                status, listing = self.s.get_json("/files")
                assert status == 200, listing
                assert len(listing["files"]) >= self.expect, len(listing["files"])
                self.replies += 2
            except Exception as e:  # pylint: disable=broad-except
                self.failures.append(repr(e))
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(scaled(30))


# A program that forks until the process limit says no, and keeps its children.
FORK_UNTIL_REFUSED = """
import os, sys, time
print(os.getpgrp(), file=open("pgid", "w"), flush=True)
n = 0
while True:
    try:
        pid = os.fork()
    except OSError:
        break
    if pid == 0:
        time.sleep(30)
        os._exit(0)
    n += 1
print("forked", n, flush=True)
time.sleep(30)
"""


def test_program_spending_the_process_limit_leaves_listings_and_probes_answered(service, base):
    # the service and the program share an unprivileged user whose process limit the program
    # spends, as a fork bomb does; the listing's helpers then cannot start
    w = World(service, base, user=BOMB_USER, wrap=["prlimit", "--nproc=300:300", "--"])
    s, ws = w.s, w.ws
    for i in range(3000):
        with open(os.path.join(ws, f"f{i:04}.bin"), "wb") as f:
            f.write(os.urandom(4096))
    pgid = None
    try:
        c = RawClient(s, request_bytes(body_of(FORK_UNTIL_REFUSED, "python", timeoutSeconds=6)))
        c.read_until(b"forked", timeout=scaled(30))
        pgid = read_pgid(ws)
        with Prober(s, 3000) as p:
            time.sleep(2)
        assert not p.failures and p.replies > 0, p.failures
        c.read_all(timeout=scaled(30))
        c.close()
        res = last(c.events())
        assert (res["exitCode"], res["timedOut"]) == (-1, True)
        # the deadline killed the whole group
        assert wait_for(lambda: not group_members(pgid), scaled(5)), group_members(pgid)
        assert s.proc.poll() is None
    finally:
        if pgid is not None and group_members(pgid):
            os.killpg(pgid, 9)
    # The killed processes count against the user's limit until their new parent collects
    # them; only then can the next run start.
    assert wait_for(lambda: processes_of(BOMB_USER, zombies=True) == [w.pid], scaled(60))
    w.assert_nothing_left([pgid])


PARENT_PROBE = """
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
ppid = os.getppid()
def refused(what, call):
    try:
        call()
    except PermissionError:
        print(what, "refused")
    else:
        print(what, "ALLOWED")
def pidfd_getfd():
    pidfd = os.pidfd_open(ppid)
    for fd in range(64):
        got = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
        if got >= 0:
            return
        if ctypes.get_errno() != 9:  # EBADF: no such descriptor, try the next
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
def ptrace_attach():
    if libc.ptrace(16, ppid, None, None) != 0:  # PTRACE_ATTACH
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
refused("pidfd_getfd", pidfd_getfd)
refused("environ", lambda: open(f"/proc/{ppid}/environ", "rb").read())
refused("mem", lambda: open(f"/proc/{ppid}/mem", "rb"))
refused("ptrace", ptrace_attach)
"""


def test_program_cannot_take_the_services_descriptors_memory_or_environment(service, base):
    w = World(service, base, user=NOBODY)
    events = run_events(w.s, PARENT_PROBE, "python")
    assert last(events)["exitCode"] == 0, events
    assert text(events, "stdout") == ("pidfd_getfd refused\nenviron refused\nmem refused\n"
                                      "ptrace refused\n"), events
    w.assert_nothing_left()


def test_group_number_is_kept_until_the_watcher_stands_down(world):
    # the leader exits at once while a process of another group holds its output; its number
    # (the group's) must stay taken while the deadline may still strike the group
    s, ws = world.s, world.ws
    code = "echo $$ > leader; setsid sleep 3 & echo started; exit 0"
    c = RawClient(s, request_bytes(body_of(code, timeoutSeconds=2)))
    try:
        c.read_until(b"started")
        leader = read_pgid(ws, "leader")
        time.sleep(0.5)
        # ended, not collected: nobody else can have the number yet
        assert proc_state(leader) == "Z"
        assert b"event: result" not in c.buf and b"event: error" not in c.buf
        c.read_all(timeout=scaled(15))
    finally:
        c.close()
    final = reply_events(c.buf)[-1][0]
    assert final in ("result", "error")
    assert proc_state(leader) is None
    world.assert_nothing_left()


@pytest.mark.parametrize("when", ["with the request", "after it"])
def test_client_that_pipelines_a_byte_and_leaves_is_seen_leaving(world, when):
    s, ws = world.s, world.ws
    code = "echo $$ > pgid; echo started; sleep 20"
    request = request_bytes(body_of(code, timeoutSeconds=30)).replace(b"Connection: close\r\n", b"")
    sock = socket.create_connection(("127.0.0.1", s.port))
    if when == "with the request":
        sock.sendall(request + b"G")
    else:
        sock.sendall(request)
    got = b""
    while b"started" not in got:
        chunk = sock.recv(65536)
        assert chunk, got
        got += chunk
    if when == "after it":
        sock.sendall(b"G")
        time.sleep(0.2)
    pgid = read_pgid(ws)
    sock.close()
    assert wait_for(lambda: not group_members(pgid), scaled(3)), group_members(pgid)
    world.assert_nothing_left([pgid])


def test_request_pipelined_during_a_run_is_answered_after_it(world):
    s = world.s
    run = request_bytes(body_of("sleep 0.5; echo ran")).replace(b"Connection: close\r\n", b"")
    health = b"GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    sock = socket.create_connection(("127.0.0.1", s.port))
    sock.sendall(run + health[:10])
    time.sleep(0.2)
    sock.sendall(health[10:])
    got = _read_until_closed(sock, scaled(15))
    sock.close()
    first, sep, second = got.partition(b"0\r\n\r\nHTTP/1.1 ")
    assert sep, got
    events = reply_events(first + b"0\r\n\r\n")
    assert (text(events, "stdout"), last(events)["exitCode"]) == ("ran\n", 0)
    assert second.startswith(b"200 OK\r\n") and b'"status":"ok"' in second, second
    world.assert_nothing_left()


# ---------------------------------------------------------------------------------------------
# a run user of the programs' own


@pytest.fixture
def run_user_world(service, base):
    """Starts services run by root whose programs run as a user of their own, who owns the
    workspace; the access key is readable by root alone."""
    key = os.path.join(base, "key")
    with open(key, "w") as f:
        f.write("sekrit-key\n")
    os.chmod(key, 0o600)
    users = []

    def start(limits, uid=RUN_USER):
        ws = os.path.join(base, f"ws{len(users)}")
        os.mkdir(ws)
        os.chown(ws, uid, uid)
        users.append(uid)
        env = {"KIVOSH_EXEC_RUN_AS": f"{uid}:{uid}", "KIVOSH_EXEC_RUN_LIMITS": limits,
               "KIVOSH_EXEC_KEY_FILE": key}
        s = service(workdir=ws, env=env).wait_ready()
        s.run_user = uid
        return s
    yield start, key
    for uid in users:
        kill_all_of(uid)


def keyed_exec(s, code, language="sh", timeout=None):
    status, _, raw = s.exec(code, language, timeout=timeout,
                            headers={"X-Kivosh-Exec-Key": "sekrit-key"})
    assert status == 200, raw
    return reply_events(b"HTTP/1.1 200 OK\r\n\r\n" + raw)


def still_serving(s):
    hdr = {"X-Kivosh-Exec-Key": "sekrit-key"}
    assert s.get_json("/healthz")[0] == 200
    assert s.get_json("/files", headers=hdr)[0] == 200
    # the program itself is the interpreter: the run user may have no process to spare
    events = keyed_exec(s, "import os\nprint('next', os.getuid())", "python")
    assert text(events, "stdout") == f"next {s.run_user}\n", events
    assert s.proc.poll() is None


def test_run_user_cannot_signal_trace_or_read_the_service(run_user_world):
    start, key = run_user_world
    s = start("procs=64,memory=256M,fsize=1M,nofile=64")
    code = (f"id -u; id -g; id -G; kill -STOP $PPID || echo stop refused; "
            f"kill -9 $PPID || echo kill refused; cat {key} || echo key refused; "
            "cat /proc/$PPID/environ || echo environ refused; "
            "grep CapEff /proc/self/status; cat /proc/self/oom_score_adj")
    events = keyed_exec(s, code)
    out = text(events, "stdout").splitlines()
    assert out == [str(RUN_USER), str(RUN_USER), str(RUN_USER), "stop refused", "kill refused",
                   "key refused", "environ refused", "CapEff:\t0000000000000000", "1000"], events
    assert proc_state(s.proc.pid) not in (None, "T", "Z")
    still_serving(s)


@pytest.mark.parametrize("uid, limit, code, language, check", [
    (60125, "procs=20",
     "import os, time\nwhile True:\n    if os.fork() == 0:\n        time.sleep(1); os._exit(0)",
     "python", lambda res, err: res["exitCode"] == 1 and "BlockingIOError" in err),
    (60126, "memory=256M", "x = bytearray(1 << 30)", "python",
     lambda res, err: res["exitCode"] == 1 and "MemoryError" in err),
    (60127, "fsize=1M", "head -c 2000000 /dev/zero > big.bin; echo $? >&2", "sh",
     lambda res, err: res["exitCode"] == 0 and err.strip().endswith("153")),
    (60128, "nofile=64", "fs = [open('/dev/null') for _ in range(100)]", "python",
     lambda res, err: res["exitCode"] == 1 and "Too many open files" in err),
], ids=["procs", "memory", "fsize", "nofile"])
def test_each_limit_ends_the_program_not_the_service(run_user_world, uid, limit, code, language,
                                                      check):
    start, _ = run_user_world
    s = start(limit, uid)
    events = keyed_exec(s, code, language, timeout=20)
    res, err = last(events), text(events, "stderr")
    assert check(res, err), (res, err)
    if limit.startswith("fsize"):
        assert os.path.getsize(os.path.join(s.workdir, "big.bin")) == 1024 * 1024
    # what the program left behind ends by itself
    assert wait_for(lambda: not processes_of(uid), scaled(5)), processes_of(uid)
    still_serving(s)


def test_run_user_fork_bomb_ends_at_the_deadline(run_user_world):
    start, _ = run_user_world
    s = start("procs=100", 60129)
    hdr = {"X-Kivosh-Exec-Key": "sekrit-key"}
    # the leader stays: the deadline, not its exit, ends the run
    bomb = "echo $$ > pgid; echo go; b() { b | b & }; b; sleep 30"
    c = RawClient(s, request_bytes(body_of(bomb, "bash", timeoutSeconds=3),
                                   headers=b"X-Kivosh-Exec-Key: sekrit-key\r\n"))
    try:
        c.read_until(b"go")
        for _ in range(5):
            assert s.get_json("/healthz")[0] == 200
            assert s.get_json("/files", headers=hdr)[0] == 200
        c.read_all(timeout=scaled(20))
    finally:
        c.close()
    res = last(c.events())
    assert (res["exitCode"], res["timedOut"]) == (-1, True)
    pgid = read_pgid(s.workdir)
    assert wait_for(lambda: not group_members(pgid), scaled(5)), group_members(pgid)
    kill_all_of(60129)
    still_serving(s)


def start_and_wait(env, user=None, workdir=None, tmp=None):
    """Runs the service to its exit (or kills it once it listens); its status and log lines."""
    port = free_port()
    full = {"PATH": REAL_PATH, **SANITIZER_ENV, "KIVOSH_EXEC_LISTEN": f"127.0.0.1:{port}",
            "KIVOSH_EXEC_WORKDIR": workdir, **env}
    prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user else []
    p = subprocess.Popen(prefix + [BIN], env=full, stderr=subprocess.PIPE, cwd=tmp)
    try:
        _, err = p.communicate(timeout=scaled(10))
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return p.returncode, [json.loads(l) for l in err.splitlines() if l.startswith(b"{")]


@pytest.mark.parametrize("case, user, env, prepare, cause", [
    ("no privilege to change user", NOBODY, {"KIVOSH_EXEC_RUN_AS": str(RUN_USER)}, None,
     f"KIVOSH_EXEC_RUN_AS: running programs as {RUN_USER}:{RUN_USER} needs CAP_SETUID, "
     "CAP_SETGID and CAP_KILL (or root)"),
    ("workspace not the run user's", None, {"KIVOSH_EXEC_RUN_AS": f"{RUN_USER}:{RUN_USER}"},
     lambda ws: os.chmod(ws, 0o755), f"KIVOSH_EXEC_RUN_AS: {RUN_USER}:{RUN_USER} cannot write"),
    ("limit above the service's", None, {"KIVOSH_EXEC_RUN_LIMITS": "nofile=2000000000"}, None,
     "KIVOSH_EXEC_RUN_LIMITS: nofile=2000000000 is above the service's own hard limit"),
    ("unknown limit", None, {"KIVOSH_EXEC_RUN_LIMITS": "cpu=5"}, None,
     'KIVOSH_EXEC_RUN_LIMITS: unknown limit "cpu=5" (known: procs, memory, fsize, nofile)'),
])
def test_run_user_set_ups_that_cannot_work_refuse_to_start(base, case, user, env, prepare, cause):
    ws = os.path.join(base, "ws")
    os.mkdir(ws)
    if user:
        os.chown(ws, user, user)
    if prepare:
        prepare(ws)
    status, lines = start_and_wait(env, user=user, workdir=ws, tmp=base)
    assert status == 2, lines
    assert [(l["level"], l["msg"]) for l in lines] == [("ERROR", "config")]
    assert lines[0]["err"].startswith(cause), lines

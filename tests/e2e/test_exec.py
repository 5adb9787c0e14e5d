"""POST /exec as its callers meet it: request checks, the event stream, the program's world,
artefacts, failed runs, the run lock and what a run leaves behind."""

import glob
import hashlib
import json
import os
import pathlib
import re
import shutil
import socket
import tempfile
import threading
import time

import pytest

from conftest import REAL_PATH, SANITIZER_ENV, Service, parse_events, scaled

BODY_LIMIT = 4 * 1024 * 1024
SCRIPT_RE = r"kivosh-exec-(\d+)"


# ---------------------------------------------------------------------------------------------
# helpers


def body_of(code, language="sh", **extra):
    return json.dumps({"code": code, "language": language, **extra}).encode()


def request_bytes(body, headers=b"", version=b"1.1", chunk=None):
    """One POST /exec as raw bytes; chunk=n sends the body in chunks of n bytes."""
    head = b"POST /exec " + b"HTTP/" + version + b"\r\nHost: t\r\nConnection: close\r\n" + headers
    if chunk is None:
        return head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    out = head + b"Transfer-Encoding: chunked\r\n\r\n"
    for i in range(0, len(body), chunk):
        part = body[i:i + chunk]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def dechunk(data):
    out = b""
    while True:
        size_line, sep, rest = data.partition(b"\r\n")
        assert sep, "chunk size line cut short"
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            assert rest == b"\r\n", rest[:100]
            return out
        assert rest[size:size + 2] == b"\r\n", "chunk not followed by CRLF"
        out += rest[:size]
        data = rest[size + 2:]


def split_reply(raw):
    """(status, {lower-case name: [values]}, body with any chunked framing removed)."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, raw[:300]
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    if headers.get("transfer-encoding") == ["chunked"]:
        body = dechunk(body)
    return status, headers, body


def stream_events(status, body):
    assert status == 200, body[:300]
    return parse_events(body)


def reply_events(raw):
    """The events of a whole raw reply, which must be a 200 stream."""
    status, _, body = split_reply(raw)
    return stream_events(status, body)


def run_events(svc, code, language="sh", timeout=None):
    status, _, raw = svc.exec(code, language, timeout=timeout)
    return stream_events(status, raw)


def last(events, name="result"):
    assert events, "empty stream"
    assert [e for e, _ in events].count(name) == 1 and events[-1][0] == name, events
    assert all(e in ("stdout", "stderr") for e, _ in events[:-1]), events
    return events[-1][1]


def text(events, stream):
    return "".join(p["text"] for e, p in events if e == stream)


def result_of_raw(svc, body):
    events = reply_events(svc.raw(request_bytes(body)))
    return last(events), events


def result_of(svc, code, language="sh", timeout=None):
    events = run_events(svc, code, language, timeout)
    return last(events), events


class RawClient:
    """A client on a raw socket, for watching exactly when bytes arrive."""

    def __init__(self, svc, data, rcvbuf=None, timeout=15):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", svc.port))
        if data:
            self.sock.sendall(data)
        self.buf = b""

    def recv_for(self, seconds):
        """Whatever arrives within seconds (b"" when nothing does)."""
        self.sock.settimeout(seconds)
        got = b""
        try:
            chunk = self.sock.recv(65536)
            got = chunk
        except socket.timeout:
            pass
        self.buf += got
        return got

    def read_until(self, marker, timeout=15):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            assert left > 0, f"{marker!r} not seen in {self.buf[-300:]!r}"
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            assert chunk, f"closed before {marker!r}: {self.buf[-300:]!r}"
            self.buf += chunk
        return self.buf

    def read_all(self, timeout=15):
        self.sock.settimeout(timeout)
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return self.buf
            self.buf += chunk

    def events(self):
        return reply_events(self.buf)

    def close(self):
        self.sock.close()


def proc_state(pid):
    """The /proc state letter of pid, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    # Orphans end up under an init that may reap late: a zombie counts as dead.
    return proc_state(pid) not in (None, "Z", "X")


def wait_dead(pids, within):
    deadline = time.monotonic() + scaled(within)
    while time.monotonic() < deadline:
        if not any(alive(p) for p in pids):
            return True
        time.sleep(0.02)
    return False


def children_of(pid):
    kids = []
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        with open(path) as f:
            kids += [int(k) for k in f.read().split()]
    return kids


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def scripts_in(tmpdir):
    return [n for n in os.listdir(tmpdir) if n.startswith("kivosh-exec-")]


def printf_bytes(data):
    return "printf '" + "".join("\\%03o" % b for b in data) + "'"


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture(scope="module")
def langs(svc):
    return svc.get_json("/healthz")[1]["languages"]


# ---------------------------------------------------------------------------------------------
# request checks: answered at once with a 400 JSON reply

EOF_REPLY = b'{"error":"invalid request: EOF"}\n'
CUT_REPLY = b'{"error":"invalid request: unexpected EOF"}\n'
CODE_REPLY = b'{"error":"code is required"}\n'
NEG_REPLY = b'{"error":"timeoutSeconds must be \\u003e= 0"}\n'
UNSUPPORTED = b'{"error":"unsupported language %s","languages":%s}\n'


def unsupported(quoted, languages=b"%L"):
    """The exact reply; %L stands for the languages the service found."""
    return UNSUPPORTED % (quoted, languages)


@pytest.mark.parametrize("body, reply", [
    (b"", EOF_REPLY),
    (b" \r\n\t ", EOF_REPLY),
    (b'{"code":"echo hi"', CUT_REPLY),
    (b'{"code":"echo', CUT_REPLY),
    (b'{"code":"echo \\u00', CUT_REPLY),
    (b'{"code":" \\t\\n  ","language":"sh"}', CODE_REPLY),
    (b'{"code":"\\u00a0\\u3000\\u2028\\u0085\\r","language":"sh"}', CODE_REPLY),
    (b'{"language":"sh"}', CODE_REPLY),
    (b'{"code":null,"language":"sh"}', CODE_REPLY),
    (b'{"code":"echo a","code":" ","language":"sh"}', CODE_REPLY),
    # the first failing check decides: code, then language, then timeout
    (b'{"code":" \\t\\n","language":"ruby","timeoutSeconds":-1}', CODE_REPLY),
    (b'{"code":"echo","language":"Ruby","timeoutSeconds":-1}', unsupported(b'\\"Ruby\\"')),
    (b'{"code":"echo","language":"js"}', unsupported(b'\\"js\\"')),
    (b'{"code":"echo"}', unsupported(b'\\"\\"')),
    (b'{"code":"echo","language":null}', unsupported(b'\\"\\"')),
    (b'{"code":"echo","language":"sh "}', unsupported(b'\\"sh \\"')),
    (b'{"code":"echo","language":"py\xc3"}', unsupported(b'\\"py\\\\xc3\\"')),
    (b'{"code":"echo","language":"s\\th"}', unsupported(b'\\"s\\\\th\\"')),
    (b'{"code":"echo","language":"<\\"\\\\\\u0000>"}',
     unsupported(b'\\"\\u003c\\\\\\"\\\\\\\\\\\\x00\\u003e\\"')),
    (b'{"code":"echo","language":"\xc3\xa9\\u200b"}', unsupported(b'\\"\xc3\xa9\\\\u200b\\"')),
    (b'{"code":"echo","language":"sh","timeoutSeconds":-1}', NEG_REPLY),
    (b'{"code":"echo","language":"sh","timeoutSeconds":-9223372036854775808}', NEG_REPLY),
], ids=lambda v: None)
def test_rejected_requests_get_exact_replies(svc, langs, body, reply):
    reply = reply.replace(b"%L", json.dumps(langs, separators=(",", ":")).encode())
    status, headers, raw = split_reply(svc.raw(request_bytes(body)))
    assert status == 400
    assert headers["content-type"] == ["application/json"]
    assert raw == reply


def test_language_whose_interpreter_was_not_found(service, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    shutil.copy("/bin/sh", bindir / "sh")
    s = service(path=str(bindir)).wait_ready()
    status, headers, raw = split_reply(s.raw(request_bytes(body_of("print(1)", "Python"))))
    assert (status, raw) == (400, unsupported(b'\\"Python\\"', b'["sh"]'))
    res, events = result_of(s, "echo still runs")
    assert text(events, "stdout") == "still runs\n"


@pytest.mark.parametrize("body, subject", [
    (b'{"code":"echo","language":"sh","timeout":5}', '"timeout"'),
    (b'{"code":"echo","language":"sh","Timeout_Seconds":5}', '"Timeout_Seconds"'),
    (b'{"code":"echo","language":"sh","timeoutSeconds":1.0}', None),
    (b'{"code":"echo","language":"sh","timeoutSeconds":1e2}', None),
    (b'{"code":"echo","language":"sh","timeoutSeconds":"5"}', None),
    (b'{"code":"echo","language":"sh","timeoutSeconds":9223372036854775808}', None),
    (b'{"code":"echo","language":"sh","timeoutSeconds":-9223372036854775809}', None),
    (b'{"code":"echo","language":"sh","timeoutSeconds":true}', None),
    (b'{"code":5,"language":"sh"}', None),
    (b'{"code":["echo"],"language":"sh"}', None),
    (b'["echo"]', None),
    (b'"echo"', None),
    (b'{"code":"echo" "language":"sh"}', None),
    (b"{'code':'echo'}", None),
], ids=lambda v: None)
def test_bodies_that_do_not_decode(svc, body, subject):
    status, headers, raw = split_reply(svc.raw(request_bytes(body)))
    assert status == 400 and headers["content-type"] == ["application/json"]
    assert raw.endswith(b"}\n") and raw.count(b"\n") == 1
    reply = json.loads(raw)
    assert list(reply) == ["error"]
    assert reply["error"].startswith("invalid request: ")
    assert reply["error"] not in ("invalid request: EOF", "invalid request: unexpected EOF")
    if subject:
        assert subject in reply["error"]


@pytest.mark.parametrize("body, stdout", [
    (b'{"CODE":"echo upper","language":"sh"}', "upper\n"),
    (b'{"Code":"echo first","code":"echo exact","language":"sh"}', "exact\n"),
    (b'{"code":"echo exact","CoDe":"echo later","language":"sh"}', "later\n"),
    (b'{"code":"echo a","language":"js","LANGUAGE":"sh"}', "a\n"),
    (b'{"code":"echo n","language":"sh","timeoutSeconds":null}', "n\n"),
    (b'{"code":"echo z","language":"sh","timeoutSeconds":0}', "z\n"),
    (b'{"code":"echo big","language":"sh","timeoutSeconds":9223372036854775807}', "big\n"),
    (b'\r\n {"code":"echo g","language":"sh"} trailing {"code": garbage', "g\n"),
    (b'{"code":"import sys; print(sys.version_info[0])","language":"PYTHON3"}', "3\n"),
    (b'{"code":"console.log(6*7)","language":"Node"}', "42\n"),
    (b'{"code":"echo ${BASH_VERSION:+bash}","language":"BaSh"}', "bash\n"),
], ids=lambda v: None)
def test_accepted_request_forms(svc, body, stdout):
    events = reply_events(svc.raw(request_bytes(body)))
    res = last(events)
    assert text(events, "stdout") == stdout and res["exitCode"] == 0


def test_body_limit(svc):
    prefix, suffix = b'{"language":"sh","code":"echo fits #', b'"}'
    pad = BODY_LIMIT - len(prefix) - len(suffix)
    exact = prefix + b"a" * pad + suffix
    assert len(exact) == BODY_LIMIT
    events = reply_events(svc.raw(request_bytes(exact), timeout=30))
    assert last(events)["exitCode"] == 0 and text(events, "stdout") == "fits\n"

    over = prefix + b"a" * (pad + 1) + suffix
    status, _, raw = split_reply(svc.raw(request_bytes(over), timeout=30))
    assert (status, raw) == (400, CUT_REPLY)


def test_complete_value_then_garbage_past_the_limit(svc):
    body = body_of("echo first value") + b"x" * (BODY_LIMIT + 1024 * 1024)
    c = RawClient(svc, None)
    sender = threading.Thread(target=_send_quietly, args=(c.sock, request_bytes(body)))
    sender.start()
    try:
        c.read_until(b"\r\n0\r\n\r\n", timeout=30)
    finally:
        c.close()
        sender.join(10)
    events = c.events()
    assert text(events, "stdout") == "first value\n" and last(events)["exitCode"] == 0


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # the service may stop reading once it has what it needs


@pytest.mark.parametrize("chunk, expect", [(7, False), (None, True), (5, True)])
def test_chunked_body_and_expect_continue(svc, chunk, expect):
    body = body_of("read -r x; echo \"in=${x:-eof} <ok>\"")
    whole = request_bytes(body, headers=b"Expect: 100-continue\r\n" if expect else b"",
                          chunk=chunk)
    head, _, rest = whole.partition(b"\r\n\r\n")
    c = RawClient(svc, head + b"\r\n\r\n")
    try:
        if expect:
            assert c.read_until(b"\r\n\r\n", timeout=5) == b"HTTP/1.1 100 Continue\r\n\r\n"
            c.buf = b""
        else:
            assert c.recv_for(0.3) == b""  # nothing before the body
        c.sock.sendall(rest)
        c.read_all()
    finally:
        c.close()
    events = c.events()
    assert text(events, "stdout") == "in=eof <ok>\n" and last(events)["exitCode"] == 0


# ---------------------------------------------------------------------------------------------
# the event stream


def test_stream_headers_framing_and_result_layout(svc):
    raw = svc.raw(request_bytes(body_of("printf 'one\\ntwo'; printf 'e\\n' >&2; exit 3")))
    head = raw.partition(b"\r\n\r\n")[0]
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    status, headers, body = split_reply(raw)
    assert headers["content-type"] == ["text/event-stream"]
    assert headers["cache-control"] == ["no-store"]
    assert headers["transfer-encoding"] == ["chunked"] and "content-length" not in headers
    frames = body.split(b"\n\n")
    assert frames[-1] == b""
    assert all(re.fullmatch(rb"event: (stdout|stderr|result)\ndata: \{[^\n]*\}", f)
               for f in frames[:-1]), frames
    # the record's fields in their fixed order
    assert re.fullmatch(rb'event: result\ndata: \{"exitCode":3,"durationMs":\d+,'
                        rb'"timedOut":false,"truncated":false,"artefacts":\[\]\}', frames[-2])
    events = parse_events(body)
    assert text(events, "stdout") == "one\ntwo" and text(events, "stderr") == "e\n"


def test_http10_client_gets_the_stream_until_close(svc):
    raw = svc.raw(request_bytes(body_of("echo old client"), version=b"1.0"))
    status, headers, body = split_reply(raw)
    assert "transfer-encoding" not in headers and "content-length" not in headers
    events = stream_events(status, body)
    assert text(events, "stdout") == "old client\n" and last(events)["exitCode"] == 0


@pytest.mark.parametrize("language, code, stdout, stderr, exit_code", [
    ("sh", "echo out; echo err >&2; exit 3", "out\n", "err\n", 3),
    ("sh", "exit 255", "", "", 255),
    ("sh", "echo before; kill -TERM $$; echo after", "before\n", "", -1),
    ("bash", "kill -KILL $$", "", "", -1),
    ("python", "import sys; print('p'); sys.exit(7)", "p\n", "", 7),
    ("python", "raise SystemExit('boom')", "", "boom\n", 1),
    ("javascript", "console.log('j'); console.error('e'); process.exit(5)", "j\n", "e\n", 5),
    # standard input is the null device: end of input at once
    ("sh", "cat; echo \"rc=$?\"; readlink /proc/$$/fd/0", "rc=0\n/dev/null\n", "", 0),
    ("python", "import sys; print(repr(sys.stdin.read()))", "''\n", "", 0),
    # default signal dispositions: a pipe reader that leaves ends the writer quietly
    ("sh", "yes | head -c 4", "y\ny\n", "", 0),
    # read by the shell itself: a forked reader would race the shell's own masking around it
    ("sh", "while IFS= read -r l; do case $l in Sig[BI]*) echo \"$l\";; esac; done"
           " < /proc/$$/status", "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", "", 0),
], ids=lambda v: None)
def test_program_outcomes(svc, language, code, stdout, stderr, exit_code):
    res, events = result_of(svc, code, language)
    assert (text(events, "stdout"), text(events, "stderr")) == (stdout, stderr)
    assert res["exitCode"] == exit_code
    assert res["timedOut"] is False and res["truncated"] is False and res["artefacts"] == []


def test_output_streams_while_the_program_runs(svc):
    # Python's own buffering would merge both lines into one chunk at exit.
    code = "import sys, time\nsys.stdout.write('a\\n')\ntime.sleep(0.4)\nsys.stdout.write('b\\n')"
    c = RawClient(svc, request_bytes(body_of(code, "python")))
    try:
        c.read_until(b'"text":"a\\n"')
        assert b'"text":"b\\n"' not in c.buf and b"event: result" not in c.buf
        c.read_all()
    finally:
        c.close()
    events = c.events()
    assert events[:2] == [("stdout", {"text": "a\n"}), ("stdout", {"text": "b\n"})]


def test_timeout_kills_the_whole_group(svc):
    code = "echo before; sleep 30 & echo \"bg $!\"; sleep 30; echo never"
    t0 = time.monotonic()
    res, events = result_of(svc, code, timeout=1)
    elapsed = time.monotonic() - t0
    out = text(events, "stdout")
    assert out.startswith("before\nbg ") and "never" not in out
    assert res["timedOut"] is True and res["exitCode"] == -1
    # The deadline is set before the child is prepared, the start time just before it starts.
    assert 1000 - scaled(50) <= res["durationMs"] < 1000 + scaled(1500) and elapsed < scaled(5)
    bg = int(out.split()[-1])
    assert wait_dead([bg], 2), "background process in the group outlived the kill"


@pytest.mark.parametrize("timeout", [None, 0, 9223372036854775807, 5])
def test_timeout_is_clamped_to_the_maximum(service, timeout):
    s = service(env={"KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": "1"}).wait_ready()
    res, _ = result_of(s, "sleep 8", timeout=timeout)
    assert res["timedOut"] is True and res["exitCode"] == -1
    assert 1000 - scaled(50) <= res["durationMs"] < 1000 + scaled(1500)


def test_silent_program_gets_one_event_and_headers_with_it(svc):
    c = RawClient(svc, request_bytes(body_of("sleep 0.8")))
    try:
        assert c.recv_for(0.4) == b"", "status line sent before the first event"
        c.read_all()
    finally:
        c.close()
    events = c.events()
    assert [e for e, _ in events] == ["result"] and events[0][1]["exitCode"] == 0


def test_html_and_control_characters_are_escaped_in_the_raw_stream(svc):
    code = "printf '<a href=\"x\">&amp;</a>\\n\\342\\200\\250\\t\\001\\010\\014\\r\\033\\177\\\\'"
    raw = split_reply(svc.raw(request_bytes(body_of(code))))[2]
    assert (b'event: stdout\ndata: {"text":"\\u003ca href=\\"x\\"\\u003e\\u0026amp;\\u003c/a\\u003e'
            b'\\n\\u2028\\t\\u0001\\b\\f\\r\\u001b\x7f\\\\"}\n\n') in raw


@pytest.mark.parametrize("data, expected", [
    (b"\xff", "\ufffd"),
    (b"a\x80b", "a\ufffdb"),
    (b"\xc0\x80", "\ufffd\ufffd"),
    (b"\xed\xa0\x80", "\ufffd" * 3),
    (b"\xf4\x90\x80\x80", "\ufffd" * 4),
    (b"\xe2\x82", "\ufffd\ufffd"),
    (b"\xc3\xa9\xf0\x9f\x98\x80", "\u00e9\U0001f600"),
], ids=lambda v: None)
def test_invalid_utf8_output_is_replaced_per_byte(svc, data, expected):
    raw = split_reply(svc.raw(request_bytes(body_of(printf_bytes(data)))))[2]
    events = parse_events(raw)
    assert text(events, "stdout") == expected
    if "\ufffd" in expected:
        assert raw.count(b"\\ufffd") == expected.count("\ufffd")
    else:
        assert data in raw  # valid text travels unescaped


def test_character_split_across_writes(svc):
    code = ("import sys, time\nout = sys.stdout.buffer\n"
            "out.write(b'a\\xc3'); out.flush(); time.sleep(0.4)\n"
            "out.write(b'\\xa9b'); out.flush()")
    res, events = result_of(svc, code, "python")
    assert [p["text"] for e, p in events if e == "stdout"] == ["a\ufffd", "\ufffdb"]


# ---------------------------------------------------------------------------------------------
# output budget


@pytest.fixture(scope="module")
def budget10():
    s = Service(env={"KIVOSH_EXEC_MAX_OUTPUT_BYTES": "10"}).wait_ready()
    yield s
    s.stop()


@pytest.mark.parametrize("code, events, truncated", [
    ("printf 0123456789", [("stdout", "0123456789")], False),
    ("printf 0123456789A", [("stdout", "0123456789")], True),
    ("printf 0123456789; sleep 0.2; printf A", [("stdout", "0123456789")], True),
    ("printf 012345; sleep 0.2; printf 6789AB", [("stdout", "012345"), ("stdout", "6789")], True),
    ("printf 01234567; sleep 0.2; printf 89AB >&2", [("stdout", "01234567"), ("stderr", "89")],
     True),
    ("printf 0123456789 >&2; sleep 0.2; echo more", [("stderr", "0123456789")], True),
    ("printf '<<<<<&&&&&'", [("stdout", "<<<<<&&&&&")], False),
    ("printf '12345678\\303\\251'", [("stdout", "12345678\u00e9")], False),
    ("printf '123456789\\303\\251'", [("stdout", "123456789\ufffd")], True),
    # output past the budget is still drained: the program runs to its end
    ("head -c 3000000 /dev/zero | tr '\\0' x; echo done >&2",
     [("stdout", "xxxxxxxxxx")], True),
], ids=lambda v: None)
def test_output_budget(budget10, code, events, truncated):
    res, got = result_of(budget10, code, timeout=20)
    assert [(e, p["text"]) for e, p in got[:-1]] == events
    assert res["truncated"] is truncated
    assert res["exitCode"] == 0 and res["timedOut"] is False


def test_default_budget_is_delivered_to_the_byte(svc):
    res, events = result_of(svc, "head -c 12000000 /dev/zero | tr '\\0' a; echo end >&2",
                            timeout=60)
    chunks = [p["text"] for e, p in events if e == "stdout"]
    assert sum(map(len, chunks)) == 10485760 and set("".join(chunks)) == {"a"}
    assert max(map(len, chunks)) <= 32768  # one pipe read per event
    assert res["truncated"] is True and res["exitCode"] == 0


# ---------------------------------------------------------------------------------------------
# what the program sees

PROBE = r"""
import json, os, stat, sys
st = os.stat(sys.argv[0])
fds = sorted(int(n) for n in os.listdir('/proc/self/fd'))
print(json.dumps({
    "cmdline": open('/proc/self/cmdline', 'rb').read().decode().split('\0')[:-1],
    "environ": open('/proc/self/environ', 'rb').read().decode().split('\0')[:-1],
    "cwd": os.getcwd(), "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0),
    "ppid": os.getppid(), "fds": fds, "stdin": os.readlink('/proc/self/fd/0'),
    "mode": stat.S_IMODE(st.st_mode), "uid": st.st_uid,
    "script": open(sys.argv[0], 'rb').read().decode(),
}))
"""


@pytest.fixture(scope="module")
def probe_world():
    tmp = tempfile.mkdtemp(prefix="kivosh-e2e-scripts-")
    env = {"HOME": "/home/elsewhere", "FOO": "bar", "KIVOSH_EXEC_SECRET": "s3cret",
           "KIVOSH_EXEC_": "bare", "KIVOSH_EXECX": "kept", "KIVOSH_EXEC": "kept too",
           "PYTHONUNBUFFERED": "0", "PWD": "/pwd/of/the/service", "TMPDIR": tmp}
    s = Service(env=env).wait_ready()
    code = "\n\n" + PROBE + "\n  \t\n"
    res, events = result_of(s, code, "python")
    assert res["exitCode"] == 0, events
    yield s, env, tmp, json.loads(text(events, "stdout")), code
    s.stop()
    shutil.rmtree(tmp)


def test_child_environment(probe_world):
    s, env, tmp, info, _ = probe_world
    # the service's own order, its KIVOSH_EXEC_ variables gone, HOME and PYTHONUNBUFFERED last
    sanitizer = [f"{k}={v}" for k, v in SANITIZER_ENV.items()]
    assert info["environ"] == ["PATH=" + REAL_PATH, "TZ=UTC", *sanitizer, "FOO=bar",
                               "KIVOSH_EXECX=kept", "KIVOSH_EXEC=kept too",
                               "PWD=/pwd/of/the/service", "TMPDIR=" + tmp, "HOME=" + s.workdir,
                               "PYTHONUNBUFFERED=1"]


def test_child_arguments_script_and_place(probe_world):
    s, env, tmp, info, code = probe_world
    interp, script = info["cmdline"]
    assert interp == shutil.which("python3", path=REAL_PATH)
    m = re.fullmatch(re.escape(tmp) + "/" + SCRIPT_RE + r"\.py", script)
    assert m and int(m.group(1)) < 2 ** 32
    assert info["mode"] == 0o600 and info["uid"] == os.getuid()
    assert info["script"] == code  # leading and trailing blank lines kept
    assert info["cwd"] == s.workdir
    assert scripts_in(tmp) == []  # removed after the run


def test_child_process_group_and_descriptors(probe_world):
    s, env, tmp, info, _ = probe_world
    assert info["pgid"] == info["pid"] and info["ppid"] == s.proc.pid
    assert info["sid"] == os.getsid(s.proc.pid)  # a group of its own, not a session
    assert info["fds"] == [0, 1, 2, 3]  # 3 is the listing's own directory handle
    assert info["stdin"] == "/dev/null"


@pytest.mark.parametrize("language, code, ext", [
    ("sh", 'tr "\\0" "\\n" < /proc/$$/cmdline', ".sh"),
    ("bash", 'tr "\\0" "\\n" < /proc/$$/cmdline', ".sh"),
    ("javascript", "process.stdout.write(require('fs').readFileSync('/proc/self/cmdline',"
                   " 'latin1').split('\\0').join('\\n'))", ".js"),
])
def test_interpreter_and_script_per_language(svc, language, code, ext):
    bin_name = {"sh": "sh", "bash": "bash", "javascript": "node"}[language]
    res, events = result_of(svc, code, language)
    lines = text(events, "stdout").strip("\n").split("\n")
    assert lines[0] == shutil.which(bin_name, path=REAL_PATH)
    assert re.fullmatch(r"/tmp/" + SCRIPT_RE + re.escape(ext), lines[1])
    assert len(lines) == 2


def test_script_holds_the_code_byte_for_byte(svc):
    # White space around the code, a NUL and bytes that are not UTF-8 reach the file unchanged.
    left, right = '\n \t od -An -tx1 -v "$0" | tr -d " \\n"; echo # ', '\0 end \t\n\n'
    body = (b'{"language":"sh","code":' + json.dumps(left).encode()[:-1] + b"\xff\xc3" +
            json.dumps(right).encode()[1:] + b"}")
    res, events = result_of_raw(svc, body)
    expected = left.encode() + b"\xff\xc3" + right.encode()
    assert text(events, "stdout") == expected.hex() + "\n"


@pytest.mark.parametrize("workdir", ["ws", "./nested/../rel/ws"])
def test_relative_workspace_gives_an_absolute_home(service, workdir):
    s = service(workdir=workdir).wait_ready()
    expected = os.path.normpath(os.path.join(s.tmp.name, workdir))
    res, events = result_of(s, 'printf "%s\\n" "$HOME"; pwd -P; printf x > made.txt')
    assert text(events, "stdout") == f"{expected}\n{os.path.realpath(expected)}\n"
    assert [a["path"] for a in res["artefacts"]] == ["made.txt"]


# ---------------------------------------------------------------------------------------------
# artefacts


def test_artefacts_new_changed_and_ignored(service):
    s = service().wait_ready()
    ws = s.workdir
    for name, content in [("keep.txt", b"old"), ("same.txt", b"abc"), ("gone.txt", b"bye"),
                          ("touched.txt", b"t"), ("untouched.txt", b"u")]:
        with open(os.path.join(ws, name), "wb") as f:
            f.write(content)
    code = (
        "mkdir -p new/sub emptydir && printf hello > new/sub/f.txt\n"
        "printf longer-content > keep.txt\n"
        "rm gone.txt\n"
        "touch -d 2001-02-03T04:05:06 touched.txt\n"
        # same size and same modification time: not seen as a change
        "ref=$(mktemp); touch -r same.txt \"$ref\"; printf xyz > same.txt;"
        " touch -r \"$ref\" same.txt; rm \"$ref\"\n"
        "ln -s keep.txt link.txt; ln -s new linkdir; mkfifo fifo\n"
        "printf 1 > .hidden; printf z > \"$(printf 'b\\377.txt')\"; printf '<&>' > 'B&<>.txt'\n"
    )
    res, events = result_of(s, code)
    assert text(events, "stderr") == "" and res["exitCode"] == 0
    shown = {".hidden": b".hidden", "B&<>.txt": b"B&<>.txt", "b\ufffd.txt": b"b\xff.txt",
             "keep.txt": b"keep.txt", "new/sub/f.txt": b"new/sub/f.txt",
             "touched.txt": b"touched.txt"}
    expected = []
    for name, on_disk in shown.items():  # already in byte order of the names on disk
        path = os.path.join(ws.encode(), on_disk)
        expected.append({"path": name, "size": os.path.getsize(path), "sha256": sha256_of(path)})
    assert res["artefacts"] == expected
    assert [a["size"] for a in expected] == [1, 3, 1, 14, 5, 1]


def test_script_in_a_temp_directory_inside_the_workspace(service, tmp_path):
    ws = tmp_path / "ws"
    (ws / "tmp").mkdir(parents=True)
    s = service(workdir=str(ws), env={"TMPDIR": str(ws / "tmp")}).wait_ready()
    code = "echo hi  # the script itself is new in the workspace"
    res, _ = result_of(s, code)
    # the script still exists while the run's changes are digested, and is gone afterwards
    assert len(res["artefacts"]) == 1
    art = res["artefacts"][0]
    assert re.fullmatch(r"tmp/" + SCRIPT_RE + r"\.sh", art["path"])
    assert (art["size"], art["sha256"]) == (len(code), hashlib.sha256(code.encode()).hexdigest())
    assert os.listdir(ws / "tmp") == []


def test_no_artefacts_through_a_symlinked_workspace(service, tmp_path):
    # Neither snapshot follows the link at the workspace path, so nothing counts as made.
    real = tmp_path / "real"
    real.mkdir()
    link = tmp_path / "ws-link"
    link.symlink_to(real)
    s = service(workdir=str(link)).wait_ready()
    res, events = result_of(s, 'printf "%s\\n" "$HOME"; printf data > a.txt')
    assert text(events, "stdout") == f"{link}\n"
    assert (real / "a.txt").read_bytes() == b"data"
    assert (res["exitCode"], res["artefacts"]) == (0, [])


# ---------------------------------------------------------------------------------------------
# failed runs: an "error" event and a WARN line


def run_logs(s):
    """Log lines after start-up (the start-up line itself may still be on its way)."""
    return [l for l in s.logs() if l["msg"] != "kivosh-exec listening"]


def wait_log(s, seen):
    """The next run log line after the first seen ones (stderr is read by another thread)."""
    deadline = time.monotonic() + scaled(2)
    while len(run_logs(s)) <= seen and time.monotonic() < deadline:
        time.sleep(0.01)
    return run_logs(s)[seen]


def assert_failed_run(s, code, language="sh"):
    n_logs = len(run_logs(s))
    events = run_events(s, code, language)
    assert len(events) == 1 and events[0][0] == "error", events
    message = events[0][1]["message"]
    assert list(events[0][1]) == ["message"]
    line = wait_log(s, n_logs)
    assert list(line) == ["time", "level", "msg", "err"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", line["time"])
    assert (line["level"], line["msg"], line["err"]) == ("WARN", "exec failed", message)
    assert s.get_json("/healthz")[0] == 200
    return message


def test_interpreter_removed_after_start(service, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    shutil.copy("/bin/sh", bindir / "sh")
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    s = service(path=f"{bindir}:{REAL_PATH}", env={"TMPDIR": str(scripts)}).wait_ready()
    (bindir / "sh").unlink()
    message = assert_failed_run(s, "echo never")
    # the start failure names the interpreter and the cause
    assert str(bindir / "sh") in message and message.endswith("no such file or directory")
    assert scripts_in(scripts) == []
    assert children_of(s.proc.pid) == []

    # A failed run is logged even when its client has given up waiting for the lock.
    seen = len(run_logs(s))
    holder = RawClient(s, request_bytes(body_of("print('started', flush=True)\n"
                                                "import time; time.sleep(1)", "python")))
    try:
        holder.read_until(b"started")
        queued = RawClient(s, request_bytes(body_of("echo never")))
        time.sleep(0.3)
        queued.close()
        holder.read_all()
    finally:
        holder.close()
    line = wait_log(s, seen)
    assert (line["level"], line["msg"], line["err"]) == ("WARN", "exec failed", message)


@pytest.fixture
def open_dir():
    """A directory that uid 65534 can reach (pytest's own temp tree is private to root)."""
    d = tempfile.mkdtemp(prefix="kivosh-e2e-open-")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


def _unprivileged_tree(base):
    ws = base / "ws"
    ws.mkdir()
    os.chown(ws, 65534, 65534)
    return base, ws


@pytest.mark.parametrize("case", ["missing", "unwritable"])
def test_unusable_temp_directory(service, open_dir, case):
    base, ws = _unprivileged_tree(open_dir)
    if case == "missing":
        tmpdir = base / "no" / "such"
        s = service(workdir=str(ws), env={"TMPDIR": str(tmpdir)}).wait_ready()
    else:
        tmpdir = base / "root-only"
        tmpdir.mkdir(mode=0o755)
        s = service(workdir=str(ws), env={"TMPDIR": str(tmpdir)}, user=65534).wait_ready()
    message = assert_failed_run(s, "echo never")
    assert str(tmpdir) in message
    # a second request meets the same failure, the service stays up
    assert assert_failed_run(s, "echo never") == message


@pytest.mark.parametrize("case, user, cause", [
    ("removed", None, "no such file or directory"),
    ("unreadable", 65534, "permission denied"),
    # the snapshots manage; starting the child in there does not
    ("replaced by a file", None, "not a directory"),
    ("not searchable", 65534, "permission denied"),
])
def test_unusable_workspace(service, open_dir, case, user, cause):
    base, ws = _unprivileged_tree(open_dir)
    s = service(workdir=str(ws), user=user).wait_ready()
    if case == "removed":
        ws.rmdir()
    elif case == "unreadable":
        os.chmod(ws, 0o300)
    elif case == "not searchable":
        os.chmod(ws, 0o600)
    else:
        ws.rmdir()
        ws.write_bytes(b"not a directory")
    message = assert_failed_run(s, "echo never > ran.txt")
    assert str(ws) in message and message.endswith(cause)
    if case in ("removed", "unreadable"):
        assert message.startswith("workspace: ")
    else:
        assert shutil.which("sh", path=REAL_PATH) in message
    assert not os.path.exists(ws / "ran.txt")


# ---------------------------------------------------------------------------------------------
# the run lock


@pytest.mark.concurrency
def test_run_lock_holds_back_only_other_runs(service):
    s = service().wait_ready()
    # The other requests' bound is well below the run's length, whatever the build's speed.
    code = f"echo started; sleep {scaled(2.5)}; echo finished"
    first = RawClient(s, request_bytes(body_of(code)))
    second = None
    try:
        first.read_until(b"started")
        second = RawClient(s, request_bytes(body_of("echo second")))
        assert second.recv_for(0.5) == b"", "a waiting run got a reply"
        t0 = time.monotonic()
        bad = split_reply(s.raw(request_bytes(body_of(" ")), timeout=scaled(2)))
        assert bad[0] == 400 and bad[2] == CODE_REPLY
        assert s.get_json("/healthz")[0] == 200
        assert s.request("GET", "/files")[0] == 200
        assert time.monotonic() - t0 < scaled(1.5)
        assert b"finished" not in first.buf
        assert second.buf == b""
        second.read_all()
        first.read_all()
    finally:
        first.close()
        if second:
            second.close()
    assert text(first.events(), "stdout") == "started\nfinished\n"
    assert text(second.events(), "stdout") == "second\n"


@pytest.mark.concurrency
def test_many_clients_at_once(service):
    # Keep-alive clients on threads of their own, all in flight together: runs queue on the
    # lock while listings, downloads and probes are served beside them on the service's threads.
    s = service().wait_ready()
    clients, rounds = 8, 4
    for i in range(clients):
        with open(os.path.join(s.workdir, f"f{i}.txt"), "w") as f:
            f.write(f"file {i}\n")
    names = sorted(f"f{i}.txt" for i in range(clients))
    start = threading.Barrier(clients)
    errors = []

    def client(i):
        c = s.conn(timeout=scaled(30))
        try:
            start.wait()
            for n in range(rounds):
                c.request("POST", "/exec", body=body_of(f"echo run {i} {n}"),
                          headers={"Content-Type": "application/json"})
                r = c.getresponse()
                events = stream_events(r.status, r.read())
                assert last(events)["exitCode"] == 0 and text(events, "stdout") == f"run {i} {n}\n"
                c.request("GET", "/files")
                r = c.getresponse()
                assert r.status == 200
                assert [f["path"] for f in json.loads(r.read())["files"]] == names
                c.request("GET", f"/files/f{(i + n) % clients}.txt")
                r = c.getresponse()
                assert (r.status, r.read()) == (200, f"file {(i + n) % clients}\n".encode())
                c.request("GET", "/healthz")
                r = c.getresponse()
                assert (r.status, json.loads(r.read())["status"]) == (200, "ok")
        except BaseException as e:  # reported by the calling thread
            errors.append(e)
        finally:
            c.close()

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_client_leaving_mid_run_kills_the_group(service, tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    s = service(env={"TMPDIR": str(scripts)}).wait_ready()
    code = ("echo $$ > pids; sleep 100 & echo $! >> pids; (sleep 100; :) & echo $! >> pids;"
            " sh -c 'echo $$ >> pids; exec sleep 100' & sleep 0.3; echo started; wait")
    c = RawClient(s, request_bytes(body_of(code)))
    c.read_until(b"started")
    with open(os.path.join(s.workdir, "pids")) as f:
        pids = [int(p) for p in f.read().split()]
    assert len(pids) == 4 and all(alive(p) for p in pids)
    c.close()
    assert wait_dead(pids, 2.5), [p for p in pids if alive(p)]
    deadline = time.monotonic() + scaled(2)
    while (children_of(s.proc.pid) or scripts_in(scripts)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert children_of(s.proc.pid) == [] and scripts_in(scripts) == []
    t0 = time.monotonic()
    res, events = result_of(s, "echo next")
    assert text(events, "stdout") == "next\n" and time.monotonic() - t0 < scaled(2)
    assert run_logs(s) == []


@pytest.mark.concurrency
def test_client_leaving_while_queued(service):
    s = service().wait_ready()
    marker = "987.125"  # a sleep nobody else runs
    holder = RawClient(s, request_bytes(body_of("echo started; sleep 1.5")))
    holder.read_until(b"started")
    queued = RawClient(s, request_bytes(body_of(f"sleep {marker}")))
    time.sleep(0.3)
    queued.close()
    after = RawClient(s, request_bytes(body_of("echo after")))
    try:
        t0 = time.monotonic()
        holder.read_all()
        after.read_all()
        assert time.monotonic() - t0 < scaled(5)
        # the lock passed on through the abandoned request: one more run completes
        res, events = result_of(s, "echo last")
        assert text(events, "stdout") == "last\n"
    finally:
        holder.close()
        after.close()
    assert text(after.events(), "stdout") == "after\n"
    lingering = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as f:
                if f.read() == b"sleep\0" + marker.encode() + b"\0":
                    lingering.append(int(path.split("/")[2]))
        except OSError:
            pass
    assert not [p for p in lingering if alive(p)]


def test_slow_client_blocks_the_program_not_memory(service):
    s = service().wait_ready()
    rss0 = status_field(s.proc.pid, "VmRSS")
    code = ("import sys\nblock = b'x' * 65536\nfor i in range(3200):\n"
            "    sys.stdout.buffer.write(block)\nopen('done', 'w').close()")
    c = RawClient(s, request_bytes(body_of(code, "python")), rcvbuf=4096)
    received = 0
    try:
        for _ in range(30):
            received += len(c.recv_for(1))
            time.sleep(0.1)
        grown = status_field(s.proc.pid, "VmRSS") - rss0
        assert grown < 64 * 1024, f"service grew by {grown} KiB"
        assert received < 50 * 1024 * 1024
        assert not os.path.exists(os.path.join(s.workdir, "done")), "output was not held up"
        kids = children_of(s.proc.pid)
        assert len(kids) == 1 and alive(kids[0])
    finally:
        c.close()
    assert wait_dead(kids, 2.5)
    res, events = result_of(s, "echo fine")
    assert text(events, "stdout") == "fine\n"


def test_output_after_the_exit_arrives_within_the_wait_delay(svc):
    # The program is gone before its background process writes and ends: that output still
    # belongs to the run, in order, before the result.
    t0 = time.monotonic()
    res, events = result_of(svc, "(sleep 0.5; echo late; echo gone >&2) & echo early; exit 3")
    elapsed = time.monotonic() - t0
    assert text(events, "stdout") == "early\nlate\n" and text(events, "stderr") == "gone\n"
    assert res["exitCode"] == 3 and not res["timedOut"]
    assert 0.4 < elapsed < scaled(2), elapsed


@pytest.mark.parametrize("start, end, timeout, outcome, seconds", [
    ("sleep 6 &", "exit 0", None, "error", 2),
    ("sleep 6 &", "exit 1", None, {"exitCode": 1, "timedOut": False}, 2),
    # a process that left the group outlives the time-out's kill and still holds the pipes
    ("setsid sleep 6 &", "sleep 30", 1, {"exitCode": -1, "timedOut": True}, 3),
])
def test_background_process_holding_the_pipes(service, start, end, timeout, outcome, seconds):
    s = service().wait_ready()
    bg = None
    try:
        t0 = time.monotonic()
        events = run_events(s, f"echo early; {start} echo $! > bg.pid; {end}", timeout=timeout)
        elapsed = time.monotonic() - t0
        with open(os.path.join(s.workdir, "bg.pid")) as f:
            bg = int(f.read())
        assert events[0] == ("stdout", {"text": "early\n"})
        assert seconds - 0.1 < elapsed < seconds + scaled(2.5)
        if outcome == "error":
            assert len(events) == 2 and events[1][0] == "error"
            assert "wait delay" in events[1][1]["message"]
            line = wait_log(s, 0)
            assert (line["msg"], line["err"]) == ("exec failed", events[1][1]["message"])
        else:
            res = last(events)
            assert {k: res[k] for k in outcome} == outcome
            assert seconds * 1000 - 100 <= res["durationMs"] < (seconds + scaled(2.5)) * 1000
            assert [a["path"] for a in res["artefacts"]] == ["bg.pid"]
        assert alive(bg), "the background process was killed"
    finally:
        if bg:
            try:
                os.kill(bg, 9)
            except ProcessLookupError:
                pass


def test_thousand_runs_leave_nothing_behind(service, tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    s = service(env={"TMPDIR": str(scripts)}).wait_ready()
    pid = s.proc.pid
    conn = s.conn()
    body = body_of("true")

    def one():
        conn.request("POST", "/exec", body=body, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        raw = r.read()
        assert r.status == 200 and raw.startswith(b'event: result\ndata: {"exitCode":0,'), raw

    try:
        for _ in range(20):  # let lazily made threads and buffers settle first
            one()
        fds0 = sorted(os.listdir(f"/proc/{pid}/fd"))
        threads0 = status_field(pid, "Threads")
        for _ in range(1000):
            one()
        assert sorted(os.listdir(f"/proc/{pid}/fd")) == fds0
        assert status_field(pid, "Threads") == threads0
    finally:
        conn.close()
    assert children_of(pid) == [] and scripts_in(scripts) == []
    assert os.listdir(s.workdir) == []


# ---- decoding stops at the first value; the deadline never overflows


def test_first_value_is_decoded_without_waiting_for_the_rest(svc):
    # The declared body is longer than what is sent: the run must start on the first value.
    body = body_of("echo early")
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    try:
        s.sendall(b"POST /exec HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (len(body) + 100)
                  + body)
        data = b""
        while b"event: result" not in data:
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        assert b'{"text":"early\\n"}' in data
    finally:
        s.close()


@pytest.mark.parametrize("sent,expect", [
    (b"Content-Length: 10\r\n\r\n", "invalid request: unexpected EOF"),
    (b"Content-Length: 10\r\n\r\n  ", "invalid request: unexpected EOF"),
    (b"Content-Length: 10\r\n\r\n{\"co", "invalid request: unexpected EOF"),
])
def test_body_cut_short_by_the_client(svc, sent, expect):
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    try:
        s.sendall(b"POST /exec HTTP/1.1\r\nHost: t\r\n" + sent)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    status, _, reply = split_reply(data)
    assert status == 400 and json.loads(reply) == {"error": expect}


def test_largest_time_limit_is_not_a_time_out(service):
    s = service(env={"KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": "9223372036"}).wait_ready()
    for timeout in (None, 9223372035):
        res, _ = result_of(s, "echo hi", timeout=timeout)
        assert res["timedOut"] is False and res["exitCode"] == 0



@pytest.mark.parametrize("files", [0, 400], ids=["small-workspace", "large-workspace"])
@pytest.mark.parametrize("size", [10, 300 * 1024], ids=["small-file", "large-file"])
def test_artefacts_whatever_the_workspace_and_file_size(service, files, size):
    # Small workspaces and small artefacts are handled on the connection's own thread, larger
    # ones on the file pool: the result must not depend on which.
    s = service().wait_ready()
    for i in range(files):
        with open(os.path.join(s.workdir, f"old{i:03}.txt"), "w") as f:
            f.write("x")
    res, _ = result_of(s, f"head -c {size} /dev/zero > new.bin; echo y > old000.txt")
    want = [{"path": "new.bin", "size": size, "sha256": hashlib.sha256(b"\0" * size).hexdigest()},
            {"path": "old000.txt", "size": 2, "sha256": hashlib.sha256(b"y\n").hexdigest()}]
    assert res["exitCode"] == 0 and res["artefacts"] == want


def test_artefacts_below_more_folders_than_descriptors(service):
    # A large workspace's walk is shared out folder by folder: one with more folders than the
    # service may hold descriptors is still compared whole.
    s = service(wrap=["prlimit", "--nofile=256:256", "--"]).wait_ready()
    for i in range(400):
        os.makedirs(os.path.join(s.workdir, f"d{i:03}"))
        with open(os.path.join(s.workdir, f"d{i:03}", "old.txt"), "w") as f:
            f.write("x")
    res, _ = result_of(s, "echo y > d000/new.txt; echo y > d399/old.txt")
    assert res["exitCode"] == 0
    assert [a["path"] for a in res["artefacts"]] == ["d000/new.txt", "d399/old.txt"]

"""curl against the real service: streaming with -N, large bodies with Expect: 100-continue,
HEAD, redirects it follows; every reply is checked against docs/openapi.yaml."""

import hashlib
import json
import os
import subprocess

import pytest

from conftest import KEY, parse_events

KEY_HEADER = f"X-Kivosh-Exec-Key: {KEY}"


def split_dump(dump):
    """Header blocks of one curl -D dump: [(status, [(name, value)])], interim replies included."""
    blocks = []
    for block in dump.decode("latin-1").split("\r\n\r\n"):
        lines = [l for l in block.split("\r\n") if l]
        if not lines:
            continue
        status = int(lines[0].split(" ")[1])
        blocks.append((status, [(k, v.strip()) for k, _, v in (l.partition(":") for l in lines[1:])]))
    return blocks


def curl(tmp_path, url, *args, timeout=60):
    """Runs curl and returns (exit status, header blocks, body, verbose log)."""
    dump = tmp_path / "headers"
    body = tmp_path / "body"
    for f in (dump, body):
        f.unlink(missing_ok=True)
    p = subprocess.run(["curl", "-sSv", "-D", str(dump), "-o", str(body), *args, url],
                       capture_output=True, timeout=timeout)
    # With -I curl writes the header block where the body would go: a HEAD reply has none.
    got = body.read_bytes() if body.exists() and "-I" not in args else b""
    return (p.returncode, split_dump(dump.read_bytes()) if dump.exists() else [],
            got, p.stderr.decode("latin-1"))


def header(headers, name):
    vals = [v for k, v in headers if k.lower() == name.lower()]
    return vals[0] if vals else None


def test_streaming_with_no_buffer_shows_each_event_while_the_program_runs(keyed, contract, tmp_path):
    # The program waits for a file that the test creates only after curl has shown the
    # first event: without real streaming (service or curl) this would hang.
    code = ("echo first; while [ ! -e go ]; do sleep 0.01; done; echo second >&2; "
            "printf 'abc' > made.txt")
    req = tmp_path / "req.json"
    req.write_text(json.dumps({"code": code, "language": "bash", "timeoutSeconds": 50}))
    dump = tmp_path / "dump"
    proc = subprocess.Popen(["curl", "-sSN", "-D", str(dump), "-H", KEY_HEADER,
                             "--data-binary", f"@{req}", f"http://127.0.0.1:{keyed.port}/exec"],
                            stdout=subprocess.PIPE)
    try:
        seen = b""
        while b'data: {"text":"first\\n"}\n\n' not in seen:
            line = proc.stdout.readline()
            assert line, seen
            seen += line
        open(os.path.join(keyed.workdir, "go"), "w").close()
        seen += proc.stdout.read()
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    (status, headers), = split_dump(dump.read_bytes())
    contract.conforms(status, headers, seen, op="POST /exec")
    assert header(headers, "Transfer-Encoding") == "chunked"
    events = parse_events(seen)
    assert [e for e in events if e[0] != "result"] == [("stdout", {"text": "first\n"}), ("stderr", {"text": "second\n"})]
    result = events[-1][1]
    assert [(a["path"], a["size"]) for a in result["artefacts"]] == [("go", 0), ("made.txt", 3)]
    assert result["artefacts"][1]["sha256"] == hashlib.sha256(b"abc").hexdigest()


def big_code(pad):
    return "#" + "x" * pad + "\nprint(6 * 7)"


@pytest.mark.parametrize("case, body, key, interim, status", [
    # A body curl announces with Expect: 100-continue: the service asks for it by reading it.
    ("runs", {"code": big_code(3_000_000), "language": "python"}, True, True, 200),
    # Refused by the key before the body is read: no 100 Continue, the connection is closed.
    ("no key", {"code": big_code(3_000_000), "language": "python"}, False, False, 401),
    # Read in full, then refused.
    ("unknown key", {"code": big_code(3_000_000), "language": "python", "bogus": 1}, True, True, 400),
    # Cut at 4 MiB inside the value.
    ("over the limit", {"code": big_code(4_300_000), "language": "python"}, True, True, 400),
])
def test_large_bodies_with_expect_continue(keyed, contract, tmp_path, case, body, key, interim, status):
    req = tmp_path / "req.json"
    req.write_text(json.dumps(body))
    args = ["-N", "--data-binary", f"@{req}"] + (["-H", KEY_HEADER] if key else [])
    rc, blocks, got, log = curl(tmp_path, f"http://127.0.0.1:{keyed.port}/exec", *args)
    assert rc == 0, log[-2000:]
    assert "> Expect: 100-continue" in log
    assert [s for s, _ in blocks] == ([100, status] if interim else [status]), log[-2000:]
    final_status, headers = blocks[-1]
    contract.conforms(final_status, headers, got, op="POST /exec")
    if case == "runs":
        events = parse_events(got)
        assert "".join(e[1]["text"] for e in events[:-1]) == "42\n"
        assert events[-1][0] == "result" and events[-1][1]["exitCode"] == 0
    elif case == "no key":
        assert header(headers, "Connection") == "close"
        assert got == b'{"error":"missing or invalid X-Kivosh-Exec-Key"}\n'
    elif case == "unknown key":
        assert json.loads(got)["error"].startswith("invalid request: ")
    else:
        assert got == b'{"error":"invalid request: unexpected EOF"}\n'


def test_head_matches_get(keyed, contract, tmp_path):
    ws = keyed.workdir
    os.makedirs(os.path.join(ws, "many"), exist_ok=True)
    for i in range(40):  # enough entries for a listing longer than 2048 bytes
        with open(os.path.join(ws, "many", f"file-{i:02}.txt"), "w") as f:
            f.write(f"{i}\n")
    with open(os.path.join(ws, "big.bin"), "wb") as f:
        f.write(os.urandom(5000))
    cases = [
        ("/healthz", "/healthz", False),
        ("/version", "/version", False),
        ("/files", "/files", True),
        ("/files/many/file-07.txt", "/files/{path}", True),
        ("/files/big.bin", "/files/{path}", True),
        ("/files/nothing", "/files/{path}", True),
        ("/files/", "/files/{path}", True),
    ]
    for path, template, needs_key in cases:
        url = f"http://127.0.0.1:{keyed.port}{path}"
        key = ["-H", KEY_HEADER] if needs_key else []
        rc, get_blocks, get_body, _ = curl(tmp_path, url, *key)
        assert rc == 0
        rc, head_blocks, head_body, log = curl(tmp_path, url, "-I", *key)
        assert rc == 0, log
        (gs, gh), = get_blocks
        (hs, hh), = head_blocks
        contract.conforms(gs, gh, get_body, op=f"GET {template}")
        contract.conforms(hs, hh, head_body, op=f"HEAD {template}")
        assert hs == gs and head_body == b""
        strip = lambda hs: [(k, v) for k, v in hs if k.lower() not in ("date", "transfer-encoding")]
        if path == "/files":
            # A long computed reply: GET is chunked, HEAD carries neither a length nor chunks.
            assert len(get_body) > 2048 and header(gh, "Transfer-Encoding") == "chunked"
            assert header(hh, "Content-Length") is None and header(hh, "Transfer-Encoding") is None
            assert strip(hh) == strip(gh)
        else:
            assert header(gh, "Content-Length") == str(len(get_body))
            assert strip(hh) == strip(gh), path


@pytest.mark.parametrize("method, path, status, location, where", [
    ("GET", "/files/a/../b?x=1", 307, "/files/b?x=1", {"op": "GET /files"}),
    ("GET", "//healthz", 307, "/healthz", {"op": "GET /healthz"}),
    ("HEAD", "/files/./x", 307, "/files/x", {"op": "HEAD /files/{path}"}),
    ("POST", "/exec/.", 307, "/exec", {"op": "POST /exec"}),
    ("GET", "/exec", 405, None, {"response": "MethodNotAllowed"}),
    ("DELETE", "/files/a", 405, None, {"response": "MethodNotAllowed", "method": "DELETE"}),
    ("get", "/healthz", 405, None, {"response": "MethodNotAllowed", "method": "get"}),
    ("GET", "/exec/", 404, None, {"response": "NotFound"}),
    ("GET", "/", 404, None, {"response": "NotFound"}),
])
def test_router_replies_as_sent_by_curl(open_svc, contract, tmp_path, method, path, status, location, where):
    args = ["--path-as-is", "-X", method] if method != "HEAD" else ["--path-as-is", "-I"]
    if method == "POST":
        args += ["-d", "{}"]
    rc, blocks, body, log = curl(tmp_path, f"http://127.0.0.1:{open_svc.port}{path}", *args)
    assert rc == 0, log
    (got, headers), = blocks
    assert got == status
    contract.conforms(got, headers, body, **where)
    assert header(headers, "Location") == location
    if method == "POST":
        assert header(headers, "Content-Type") is None and body == b""


def test_curl_follows_a_redirect_with_the_same_method_and_body(open_svc, contract, tmp_path):
    rc, blocks, body, log = curl(tmp_path, f"http://127.0.0.1:{open_svc.port}/exec/.", "--path-as-is", "-L",
                                 "--data-binary", '{"code":"echo moved","language":"sh"}')
    assert rc == 0, log
    assert [s for s, _ in blocks] == [307, 200]
    contract.conforms(200, blocks[-1][1], body, op="POST /exec")
    assert parse_events(body)[0] == ("stdout", {"text": "moved\n"})


def test_a_malformed_target(open_svc, contract, tmp_path):
    url = f"http://127.0.0.1:{open_svc.port}"
    rc, blocks, body, log = curl(tmp_path, url + "/files/%zz", "--path-as-is")
    assert rc == 0, log
    (status, headers), = blocks
    assert status == 400 and body == b"400 Bad Request"
    contract.conforms(status, headers, body, op="GET /files/{path}")


def test_an_unknown_expectation(open_svc, contract, tmp_path):
    rc, blocks, body, log = curl(tmp_path, f"http://127.0.0.1:{open_svc.port}/exec", "-H", "Expect: teapot",
                                 "--data-binary", '{"code":"echo never","language":"sh"}')
    assert rc == 0, log
    (status, headers), = blocks
    assert (status, body) == (417, b"")
    contract.conforms(status, headers, body, op="POST /exec")
    assert header(headers, "Connection") == "close"

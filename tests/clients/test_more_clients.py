"""Python's requests and httpx, Go's net/http and wget against the real service, with request
bodies shaped as programs send them: pretty-printed or compact JSON, with a final line feed,
CR LF or blank lines inside; with a length, or streamed a line per chunk. And a large upload
that the service refuses, from clients that write the whole body before they read."""

import json
import os
import shutil
import subprocess

import httpx
import pytest
import requests

from conftest import KEY, parse_events

HERE = os.path.dirname(os.path.abspath(__file__))
COMPACT = b'{"code":"echo hi","language":"sh"}'
PRETTY = json.dumps({"code": "echo hi", "language": "sh"}, indent=2).encode()
SHAPES = {
    "compact": COMPACT,
    "final line feed": COMPACT + b"\n",
    "pretty, final line feed": PRETTY + b"\n",
    "CR LF inside": b'{\r\n  "code": "echo hi",\r\n  "language": "sh"\r\n}\r\n',
    "blank lines inside": b'\n{\n\n  "code": "echo hi",\n\n  "language": "sh"\n}\n\n',
}


@pytest.fixture(scope="session")
def go_post(tmp_path_factory):
    """The Go client, built from source with the machine's Go toolchain."""
    if not shutil.which("go"):
        pytest.fail("go is missing: scripts/deps installs golang-go", pytrace=False)
    out = tmp_path_factory.mktemp("go")
    env = {**os.environ, "GOCACHE": str(out / "cache"), "GOPATH": str(out / "path"),
           "GOFLAGS": "-mod=mod", "GO111MODULE": "off", "CGO_ENABLED": "0"}
    subprocess.run(["go", "build", "-o", str(out / "post"), os.path.join(HERE, "go", "post.go")],
                   check=True, env=env, timeout=300)
    return str(out / "post")


def lines(body):
    yield from body.splitlines(keepends=True)


def run_client(client, url, body, tmp_path, go_post, key=None):
    """(status, body) of one POST of body to url by the named client."""
    headers = {"Content-Type": "application/json"}
    if key:
        headers["X-Kivosh-Exec-Key"] = key
    if client.startswith(("requests", "httpx")):
        data = lines(body) if client.endswith("streamed") else body
        if client.startswith("requests"):
            r = requests.post(url, data=data, headers=headers, timeout=30)
        else:
            r = httpx.post(url, content=data, headers=headers, timeout=30)
        return r.status_code, r.content
    path = tmp_path / "body"
    path.write_bytes(body)
    if client.startswith("go"):
        args = [go_post] + (["-chunked"] if "streamed" in client else [])
        args += (["-key", key] if key else []) + [url, str(path)]
        p = subprocess.run(args, capture_output=True, timeout=60)
        out = p.stdout
        assert out.startswith(b"STATUS "), (out[:300], p.stderr[:300])
        head, _, rest = out.partition(b"\n")
        assert b"ERROR" not in rest[-300:], rest[-300:]
        return int(head.split()[1]), rest
    if client == "wget":
        args = ["wget", "-q", "-S", "-O", "-", "--content-on-error", "--tries=1",
                f"--post-file={path}", "--header=Content-Type: application/json"]
        if key:
            args.append(f"--header=X-Kivosh-Exec-Key: {key}")
        p = subprocess.run(args + [url], capture_output=True, timeout=60)
        status = [int(l.split()[1]) for l in p.stderr.decode().splitlines()
                  if l.strip().startswith("HTTP/1.")]
        assert status, p.stderr[-500:]
        return status[-1], p.stdout
    raise AssertionError(client)


CLIENTS = ["requests", "requests, streamed", "httpx", "httpx, streamed", "go", "go, streamed",
           "wget"]


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("client", CLIENTS)
def test_exec_bodies_from_real_clients(open_svc, tmp_path, go_post, client, shape):
    status, body = run_client(client, f"http://127.0.0.1:{open_svc.port}/exec", SHAPES[shape],
                              tmp_path, go_post)
    assert status == 200, body[:300]
    events = parse_events(body)
    assert events[0] == ("stdout", {"text": "hi\n"}), events
    assert events[-1][0] == "result" and events[-1][1]["exitCode"] == 0, events


@pytest.mark.parametrize("client", ["requests", "go", "wget"])
def test_refused_large_upload_is_answered(keyed, tmp_path, go_post, client):
    body = json.dumps({"code": "x" * (3 * 1024 * 1024), "language": "sh"}).encode()
    status, reply = run_client(client, f"http://127.0.0.1:{keyed.port}/exec", body, tmp_path,
                               go_post, key="wrong " + KEY)
    assert status == 401
    if client != "wget":  # wget shows no body of a 401
        assert json.loads(reply) == {"error": "missing or invalid X-Kivosh-Exec-Key"}

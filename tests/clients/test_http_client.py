"""Python's http.client against the real service: one kept-alive connection for a whole
session, streamed events read as they come, downloads with awkward names; every reply is
checked against docs/openapi.yaml."""

import hashlib
import http.client
import json
import os

import pytest

from conftest import KEY, parse_events


def reply(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.getheaders(), r.read()


def test_one_kept_alive_connection_serves_a_whole_session(keyed, contract):
    conn = keyed.conn()
    auth = {"X-Kivosh-Exec-Key": KEY}
    try:
        status, headers, body = reply(conn, "GET", "/healthz")
        contract.conforms(status, headers, body, op="GET /healthz")
        sock = conn.sock

        code = ("import os, time\n"
                "os.write(1, b'ready\\n')\n"
                "while not os.path.exists('go'): time.sleep(0.01)\n"
                "os.makedirs('sub', exist_ok=True)\n"
                "open('sub/r\u00e9sum\u00e9.txt', 'w').write('x' * 70000)\n")
        conn.request("POST", "/exec", body=json.dumps({"code": code, "language": "Python3"}),
                     headers={**auth, "Content-Type": "application/json"})
        r = conn.getresponse()
        assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream"
        raw = b""
        while b'data: {"text":"ready\\n"}\n\n' not in raw:
            line = r.readline()
            assert line, raw
            raw += line
        open(os.path.join(keyed.workdir, "go"), "w").close()
        raw += r.read()
        contract.conforms(r.status, r.getheaders(), raw, op="POST /exec")
        name, result = parse_events(raw)[-1]
        assert name == "result"
        arts = {a["path"]: a for a in result["artefacts"]}
        assert set(arts) == {"go", "sub/r\u00e9sum\u00e9.txt"}

        status, headers, body = reply(conn, "GET", "/files", headers=auth)
        contract.conforms(status, headers, body, op="GET /files")
        listed = {f["path"]: f for f in json.loads(body)["files"]}
        for path, art in arts.items():
            assert (listed[path]["size"], listed[path]["sha256"]) == (art["size"], art["sha256"])
            quoted = "/files/" + "/".join(
                "".join(c if c.isascii() and (c.isalnum() or c in "-._") else
                        "".join(f"%{b:02X}" for b in c.encode()) for c in part)
                for part in path.split("/"))
            status, headers, body = reply(conn, "GET", quoted, headers=auth)
            contract.conforms(status, headers, body, op="GET /files/{path}")
            assert hashlib.sha256(body).hexdigest() == art["sha256"] and len(body) == art["size"]
            status, headers, body = reply(conn, "HEAD", quoted, headers=auth)
            contract.conforms(status, headers, body, op="HEAD /files/{path}")
            assert dict(headers)["Content-Length"] == str(art["size"])

        status, headers, body = reply(conn, "GET", "/files/%2E%2E/x", headers=auth)
        assert (status, body) == (400, b'{"error":"invalid path"}\n')
        contract.conforms(status, headers, body, op="GET /files/{path}")

        status, headers, body = reply(conn, "GET", "/files", headers={"x-kivosh-exec-key": "nope"})
        assert status == 401
        contract.conforms(status, headers, body, op="GET /files")
        assert conn.sock is sock, "the connection was not kept alive"
    finally:
        conn.close()


@pytest.mark.parametrize("name, disposition", [
    ('q"uote.txt', r'attachment; filename="q\"uote.txt"'),
    ("line\nfeed", r'attachment; filename="line\nfeed"'),
    ("tab\there", r'attachment; filename="tab\there"'),
    ("caf\u00e9.csv", 'attachment; filename="caf\u00e9.csv"'),
    ("no\u00a0break", r'attachment; filename="no\u00a0break"'),
    ("esc\x1b", r'attachment; filename="esc\x1b"'),
    ("del\x7f", r'attachment; filename="del\x7f"'),
    ("a/b/report.csv", 'attachment; filename="report.csv"'),
])
def test_download_names(open_svc, contract, name, disposition):
    path = os.path.join(open_svc.workdir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("content")
    target = "/files/" + "".join(c if c.isascii() and (c.isalnum() or c in "/.-") else
                                 "".join(f"%{b:02X}" for b in c.encode()) for c in name)
    status, headers, body = open_svc.request("GET", target)
    assert (status, body) == (200, b"content")
    contract.conforms(status, headers, body, op="GET /files/{path}")
    # http.client hands header bytes over as Latin-1 characters; the value is UTF-8.
    got = dict(headers)["Content-Disposition"].encode("latin-1").decode()
    assert got == disposition


def test_key_header_rules(keyed, contract):
    cases = [
        # header pairs sent, expected status
        ([("x-kivosh-exec-key", KEY)], 200),
        ([("X-Kivosh-Exec-Key", KEY), ("X-Kivosh-Exec-Key", "wrong")], 200),
        ([("X-Kivosh-Exec-Key", "wrong"), ("X-Kivosh-Exec-Key", KEY)], 401),
        ([("X-Kivosh-Exec-Key", KEY + " x")], 401),
        ([("X-Kivosh-Exec-Key", "")], 401),
        ([], 401),
    ]
    for pairs, expected in cases:
        conn = keyed.conn()
        try:
            conn.putrequest("GET", "/files")
            for k, v in pairs:
                conn.putheader(k, v)
            conn.endheaders()
            r = conn.getresponse()
            body = r.read()
            assert r.status == expected, pairs
            contract.conforms(r.status, r.getheaders(), body, op="GET /files")
        finally:
            conn.close()


def test_oversized_header_block(open_svc, contract):
    conn = open_svc.conn()
    try:
        conn.putrequest("GET", "/healthz")
        conn.putheader("X-Big", "a" * 1_100_000)
        try:
            conn.endheaders()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the service may answer and close before the whole block is sent
        r = conn.getresponse()
        body = r.read()
        assert r.status == 431
        contract.conforms(r.status, r.getheaders(), body, op="GET /healthz")
    finally:
        conn.close()


def test_payload_schemas_reject_what_the_service_must_never_send(contract):
    # The checks above are only as strong as the schemas: they must refuse wrong payloads.
    good = {"exitCode": 0, "durationMs": 3, "timedOut": False, "truncated": False, "artefacts": []}
    assert contract.schema("ExecResult", good) == []
    for bad in [{**good, "artefacts": None}, {**good, "exitCode": 256}, {**good, "extra": 1},
                {**good, "artefacts": [{"path": "a", "size": 1, "sha256": "ABC"}]}]:
        assert contract.schema("ExecResult", bad) != [], bad
    assert contract.schema("FileView", {"path": "a", "size": 1, "modTime": "2026-01-01T00:00:00.5Z",
                                        "sha256": "0" * 64}) == []
    for mod in ["2026-01-01T00:00:00.500Z", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.000Z"]:
        assert contract.schema("FileView", {"path": "a", "size": 1, "modTime": mod, "sha256": "0" * 64}) != [], mod

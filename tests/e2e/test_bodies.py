"""Request bodies as real clients shape them: pretty-printed JSON, final line feeds, CR LF and
blank lines inside, chunked uploads sent a line at a time; each written whole and one byte per
write. Every complete request gets exactly one complete reply, and body bytes are never taken
for a request of their own."""

import json

import pytest

from wire import Conn, chunked, lines_of

HEALTH = b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
COMPACT = b'{"code":"echo hi","language":"sh"}'
PRETTY = json.dumps({"code": "echo hi", "language": "sh"}, indent=2).encode()
SHAPES = {
    "compact": COMPACT,
    "final line feed": COMPACT + b"\n",
    "pretty": PRETTY,
    "pretty, final line feed": PRETTY + b"\n",
    "CR LF inside": b'{\r\n  "code": "echo hi",\r\n  "language": "sh"\r\n}\r\n',
    "blank lines inside": b'\n\n{\n\n  "code": "echo hi",\n\n\n  "language": "sh"\n}\n\n\n',
}


def post(body, framing):
    head = b"POST /exec HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
    te = head + b"Transfer-Encoding: chunked\r\n\r\n"
    if framing == "length":
        return head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    if framing == "chunked, a line per chunk":
        return te + chunked(body, lines_of(body))
    if framing == "chunked, bare LF framing":
        return te + chunked(body, lines_of(body), framing_end=b"\n")
    if framing == "chunked, extensions and trailers":
        pieces = lines_of(body)
        data = b"".join(b"%x;n=v;q=\"a b\"\r\n" % len(p) + p + b"\r\n" for p in pieces)
        return te + data + b"0;last\r\nX-Sum: 1\r\nX-Other: 2\n\r\n"
    raise AssertionError(framing)


FRAMINGS = ["length", "chunked, a line per chunk", "chunked, bare LF framing",
            "chunked, extensions and trailers"]


@pytest.mark.parametrize("piece", [None, 1], ids=["whole", "byte by byte"])
@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_exec_bodies_as_clients_send_them(svc, shape, framing, piece):
    c = Conn(svc.port)
    try:
        # A request pipelined right behind the body: it must be read where the body ends.
        c.send(post(SHAPES[shape], framing) + HEALTH, piece)
        run = c.reply()
        assert run.status == 200, run
        events = run.events()
        assert [n for n, _ in events] == ["stdout", "result"], events
        assert events[0][1] == {"text": "hi\n"} and events[1][1]["exitCode"] == 0
        health = c.reply()
        assert (health.status, health.json()["status"]) == (200, "ok")
        assert c.nothing_more()
        # the connection carries on
        c.send(HEALTH)
        assert c.reply().status == 200
    finally:
        c.close()


SMUGGLED = b"a\n" * 50 + b"\n" + b"GET /files HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("keyed", [False, True], ids=["open", "keyed"])
@pytest.mark.parametrize("framing", ["length", "chunked, a line per chunk"])
def test_a_body_is_never_read_as_a_request(service, tmp_path, keyed, framing):
    env = {}
    if keyed:
        (tmp_path / "key").write_text("secret")
        env["KIVOSH_EXEC_KEY_FILE"] = str(tmp_path / "key")
    s = service(env=env).wait_ready()
    c = Conn(s.port)
    try:
        c.send(post(SMUGGLED, framing) + HEALTH)
        first = c.reply()
        if keyed:
            assert first.status == 401
        else:
            assert first.status == 400
            assert first.json()["error"].startswith("invalid request: ")
        second = c.reply()
        assert (second.status, second.json()["status"]) == (200, "ok")
        assert c.nothing_more()
    finally:
        c.close()


@pytest.mark.parametrize("body", [b"\n", b" ", b"\r\n", b"\n\n\n"])
def test_blank_body_is_eof(svc, body):
    c = Conn(svc.port)
    try:
        c.send(b"POST /exec HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        r = c.reply()
        assert (r.status, r.json()) == (400, {"error": "invalid request: EOF"})
        c.send(HEALTH)
        assert c.reply().status == 200
    finally:
        c.close()


@pytest.mark.parametrize("data, error", [
    (b"zz\r\n" + COMPACT, "malformed chunked encoding"),
    (b"5 x\r\n{\"cod\r\n", "malformed chunked encoding"),
    (b"3\r\n{\"co\r\n", "malformed chunked encoding"),  # data longer than its size
    (b"3\r\n{\"cXX", "malformed chunked encoding"),  # no line end after the data
    (b"1" * 17 + b"\r\n", "malformed chunked encoding"),  # beyond 64 bits
    (b"\r\n" + COMPACT, "malformed chunked encoding"),  # no size at all
    (b"4\r\n{\"co", "unexpected EOF"),  # the client stops sending
])
def test_broken_chunked_bodies(svc, data, error):
    c = Conn(svc.port)
    try:
        c.send(b"POST /exec HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + data)
        if error == "unexpected EOF":
            c.sock.shutdown(1)  # SHUT_WR
        r = c.reply()
        assert (r.status, r.json()) == (400, {"error": "invalid request: " + error})
        assert r.header("connection") == "close"
        assert c.closed()
    finally:
        c.close()

"""The HTTP layer as raw bytes: framing, limits, time-outs, keep-alive, bad input."""

import re
import socket
import time

import pytest

from conftest import header, parse_response, scaled


def test_short_reply_has_length_and_date(svc):
    raw = svc.raw(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    status, hdrs, body = parse_response(raw)
    assert status == 200
    assert header(hdrs, "Content-Length") == str(len(body))
    assert header(hdrs, "Content-Type") == "application/json"
    assert header(hdrs, "Transfer-Encoding") is None
    assert re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                        r"Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT", header(hdrs, "Date"))
    assert body.endswith(b"}\n")


def test_keep_alive_and_pipelining(svc):
    one = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    raw = svc.raw(one * 3 + b"GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert raw.count(b"HTTP/1.1 200 OK\r\n") == 4


def test_http10(svc):
    raw = svc.raw(b"GET /healthz HTTP/1.0\r\n\r\n")
    status, hdrs, body = parse_response(raw)
    assert status == 200 and raw.startswith(b"HTTP/1.0 200 OK\r\n")
    raw = svc.raw(b"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" * 2, timeout=1)
    assert raw.count(b"200 OK") == 2 and b"Connection: keep-alive" in raw


def test_options_star(svc):
    raw = svc.raw(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    status, hdrs, body = parse_response(raw)
    assert status == 200 and header(hdrs, "Content-Length") == "0" and body == b""


def test_star_target_with_other_method(svc):
    raw = svc.raw(b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")
    status, hdrs, body = parse_response(raw)
    assert status == 400 and header(hdrs, "Connection") == "close" and body == b""


@pytest.mark.parametrize("req", [
    b"GET /files/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /files/%4 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\n\r\n",                       # no Host
    b"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  # two Hosts
    b"GET healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GARBAGE\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n",
    # A body whose length cannot be told must not be read as the next request.
    b"POST /files HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
    b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
])
def test_unparseable_requests_get_400_and_close(svc, req):
    raw = svc.raw(req)
    status, hdrs, body = parse_response(raw)
    assert status == 400
    assert header(hdrs, "Connection") == "close"
    assert header(hdrs, "Content-Type") == "text/plain; charset=utf-8"
    assert body.startswith(b"400 Bad Request")


def test_http2_is_not_offered(svc):
    raw = svc.raw(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 505") or raw.startswith(b"HTTP/1.1 400")
    raw = svc.raw(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                  b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n", timeout=1)
    assert raw.startswith(b"HTTP/1.1 200 OK") and b"101" not in raw.split(b"\r\n")[0]


@pytest.mark.parametrize("size,expect", [(70_000, 200), (1_000_000, 200), (2 * 1024 * 1024, 431)])
def test_header_sizes(svc, size, expect):
    # A single value of 64 KiB or more must neither crash nor be refused under the limit.
    req = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * size + b"\r\nConnection: close\r\n\r\n"
    raw = svc.raw(req, timeout=10)
    status, hdrs, body = parse_response(raw)
    assert status == expect
    if expect == 431:
        assert header(hdrs, "Connection") == "close"
    assert svc.get_json("/healthz")[0] == 200  # still alive


def test_many_small_headers_count_as_one_block(svc):
    line = b"X-Filler: " + b"v" * 90 + b"\r\n"
    req = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + line * 10600 + b"\r\n"
    assert parse_response(svc.raw(req, timeout=10))[0] == 431
    req = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + line * 10000 + b"\r\n"
    assert parse_response(svc.raw(req, timeout=10))[0] == 200


@pytest.mark.parametrize("req,status", [
    (b"GET /healthz HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", 200),
    (b"GET /healthz HTTP/1.1\r\nHost: x\r\nExpect:\r\nConnection: close\r\n\r\n", 200),
    (b"GET /healthz HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", 417),
    (b"POST /exec HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501),
])
def test_expectations_and_codings(svc, req, status):
    assert parse_response(svc.raw(req, timeout=3))[0] == status


def test_bare_line_feeds_end_header_lines(svc):
    raw = svc.raw(b"GET /healthz HTTP/1.1\nHost: x\n\n"
                  b"GET /version HTTP/1.1\r\nHost: x\nConnection: close\n\n")
    assert raw.count(b"HTTP/1.1 200 OK\r\n") == 2


def test_blank_lines_before_request_line(svc):
    raw = svc.raw(b"\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 200 OK")


def test_header_read_timeout_closes_without_reply(svc):
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=15)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    start = time.monotonic()
    for _ in range(8):  # dribble, as a slow client would
        time.sleep(0.5)
        try:
            s.sendall(b"X-A: b\r\n")
        except OSError:
            break
    data = s.recv(100)
    elapsed = time.monotonic() - start
    s.close()
    assert data == b"" and 8 < elapsed < 10 + scaled(3)


def test_idle_keep_alive_is_not_timed_out(svc):
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=20)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 200")
    time.sleep(11)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 200")
    s.close()


def test_head_of_short_reply(svc):
    get = svc.raw(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head = svc.raw(b"HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    gs, gh, gb = parse_response(get)
    hs, hh, hb = parse_response(head)
    assert hs == 200 and hb == b""
    assert header(hh, "Content-Length") == str(len(gb))
    assert header(hh, "Content-Type") == "application/json"


def test_garbage_never_kills_the_service(svc):
    import random
    rnd = random.Random(7)
    for i in range(200):
        junk = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 300)))
        if i % 3 == 0:
            junk = b"GET /" + junk + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        svc.raw(junk, timeout=0.3)
    assert svc.get_json("/healthz")[0] == 200

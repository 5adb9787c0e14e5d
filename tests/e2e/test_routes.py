"""The access-key gate, the router's own replies, the health probe and the version endpoint."""

import json

import pytest

from conftest import Service, header, parse_response

KEY = "s3cret key"
UNAUTH = b'{"error":"missing or invalid X-Kivosh-Exec-Key"}\n'


@pytest.fixture(scope="module")
def keyed(tmp_path_factory):
    kf = tmp_path_factory.mktemp("key") / "key"
    kf.write_text(f"  {KEY}\n")
    s = Service(env={"KIVOSH_EXEC_KEY_FILE": str(kf)}).wait_ready()
    yield s
    s.stop()


def raw_get(s, target, extra=b"", method=b"GET"):
    raw = s.raw(method + b" " + target + b" HTTP/1.1\r\nHost: x\r\n" + extra +
                b"Connection: close\r\n\r\n")
    return parse_response(raw)


@pytest.mark.parametrize("extra", [
    b"",
    b"X-Kivosh-Exec-Key: \r\n",
    b"X-Kivosh-Exec-Key: s3cret ke\r\n",
    b"X-Kivosh-Exec-Key: s3cret keyy\r\n",
    b"X-Kivosh-Exec-Key: s3cret kez\r\n",
    b"X-Kivosh-Exec-Key: wrong\r\nX-Kivosh-Exec-Key: s3cret key\r\n",
])
def test_gate_refuses(keyed, extra):
    status, hdrs, body = raw_get(keyed, b"/files", extra)
    assert (status, body) == (401, UNAUTH)
    assert header(hdrs, "Content-Type") == "application/json"
    assert header(hdrs, "WWW-Authenticate") is None


def test_gate_accepts_first_header_any_case(keyed):
    status, _, _ = raw_get(keyed, b"/files",
                           b"x-kivosh-exec-key:   s3cret key  \r\nX-Kivosh-Exec-Key: wrong\r\n")
    assert status == 200


@pytest.mark.parametrize("target,method,without,with_key", [
    (b"/healthz", b"GET", 200, 200),
    (b"/healthz?x=1", b"GET", 200, 200),
    (b"/version", b"GET", 200, 200),
    (b"/%68ealthz", b"GET", 200, 200),
    (b"/healthz", b"POST", 405, 405),
    (b"/healthz/", b"GET", 401, 404),
    (b"//healthz", b"GET", 401, 307),
    (b"/HEALTHZ", b"GET", 401, 404),
    (b"/nothing", b"GET", 401, 404),
    (b"/exec", b"GET", 401, 405),
    (b"*", b"GET", 401, 400),
])
def test_gate_before_router(keyed, target, method, without, with_key):
    assert raw_get(keyed, target, method=method)[0] == without
    assert raw_get(keyed, target, b"X-Kivosh-Exec-Key: s3cret key\r\n", method)[0] == with_key


def test_options_star_needs_no_key(keyed):
    assert raw_get(keyed, b"*", method=b"OPTIONS")[0] == 200


@pytest.mark.parametrize("method,target,status,allow", [
    (b"GET", b"/exec", 405, "POST"),
    (b"DELETE", b"/files/a", 405, "GET, HEAD"),
    (b"POST", b"/files", 405, "GET, HEAD"),
    (b"POST", b"/version", 405, "GET, HEAD"),
    (b"get", b"/healthz", 405, "GET, HEAD"),
    (b"GET", b"/exec/", 404, None),
    (b"GET", b"/", 404, None),
    (b"GET", b"/filesx", 404, None),
])
def test_router_replies(svc, method, target, status, allow):
    st, hdrs, body = raw_get(svc, target, method=method)
    assert st == status
    assert header(hdrs, "Allow") == allow
    assert header(hdrs, "Content-Type") == "text/plain; charset=utf-8"
    assert header(hdrs, "X-Content-Type-Options") == "nosniff"
    assert body == (b"Method Not Allowed\n" if status == 405 else b"404 page not found\n")


@pytest.mark.parametrize("method,target,location", [
    (b"GET", b"/files/a/../b?x=1", "/files/b?x=1"),
    (b"POST", b"/exec/.", "/exec"),
    (b"GET", b"/a/.", "/a"),
    (b"GET", b"/../healthz", "/healthz"),
    (b"GET", b"/x//y/", "/x/y/"),
    (b"GET", b"/a/b/..?", "/a"),
    (b"HEAD", b"/./healthz", "/healthz"),
])
def test_redirects(svc, method, target, location):
    st, hdrs, body = raw_get(svc, target, method=method)
    assert st == 307 and header(hdrs, "Location") == location
    if method == b"GET":
        assert header(hdrs, "Content-Type") == "text/html; charset=utf-8"
        loc = location.replace("&", "&amp;")
        assert body == f'<a href="{loc}">Temporary Redirect</a>.\n\n'.encode()
    elif method == b"HEAD":
        assert header(hdrs, "Content-Type") == "text/html; charset=utf-8" and body == b""
    else:
        assert header(hdrs, "Content-Type") is None and body == b""


def test_health(svc):
    st, hdrs, body = svc.request("GET", "/healthz")
    assert st == 200 and hdrs["Content-Type"] == "application/json"
    langs = json.loads(body)["languages"]
    assert body == json.dumps({"languages": langs, "status": "ok"},
                              separators=(",", ":")).encode() + b"\n"
    assert langs == sorted(langs) and {"bash", "sh", "python"} <= set(langs)


def test_version(svc):
    st, hdrs, body = svc.request("GET", "/version")
    assert st == 200 and hdrs["Content-Type"] == "application/json"
    assert hdrs["Cache-Control"] == "no-store"
    info = json.loads(body)
    keys = list(info)
    assert keys[:2] == ["component", "version"] and info["component"] == "exec"
    assert {"goVersion", "platform"} <= set(keys) and info["platform"] == "linux/amd64"
    order = ["component", "version", "commit", "buildDate", "goVersion", "platform", "tags"]
    assert keys == [k for k in order if k in keys]
    st, hdrs, head = svc.request("HEAD", "/version")
    assert st == 200 and head == b"" and hdrs["Content-Length"] == str(len(body))

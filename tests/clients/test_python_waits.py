"""The Python client library's waits and ways out, the blocking and the asyncio client alike,
against the real service and loopback peers that misbehave: asyncio cancellation and
cancel() from another thread end the program, a queued run gives up at its wait deadline, the
client time-out against a peer that accepts and never answers, refused connections retried
and a sent run never re-sent, environment defaults, headers, an internal CA's TLS context, the
logger and the command line."""

import asyncio
import http.server
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import warnings

import pytest

from conftest import KEY, Service, e2e

PROGRAM = "echo $$; exec sleep 300"  # the program's process keeps the pid it prints


class Peer:
    """A loopback peer that accepts every connection and records what arrives. ``silent``
    never answers and keeps each connection open; ``hangup`` closes each one as soon as a
    whole request (head and body) has arrived, without a reply."""

    def __init__(self, mode):
        self.mode = mode
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.1)
        self.port = self.server.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.requests = []  # the bytes received on each connection
        self._open = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.server.accept()
            except TimeoutError:
                continue
            self.requests.append(b"")
            self._open.append(conn)
            threading.Thread(target=self._read, args=(conn, len(self.requests) - 1), daemon=True).start()

    def _read(self, conn, i):
        conn.settimeout(0.1)
        while not self._stop.is_set():
            try:
                data = conn.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                return
            if not data:
                return
            self.requests[i] += data
            head, sep, body = self.requests[i].partition(b"\r\n\r\n")
            length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n")
                           if l.lower().startswith(b"content-length:")), 0)
            if self.mode == "hangup" and sep and len(body) >= length:
                conn.close()
                return

    def headers(self, i=0):
        head = self.requests[i].split(b"\r\n\r\n")[0].decode()
        return dict(line.split(": ", 1) for line in head.split("\r\n")[1:])

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for c in self._open:
            c.close()
        self.server.close()


@pytest.fixture
def silent():
    p = Peer("silent")
    yield p
    p.close()


@pytest.fixture
def hangup():
    p = Peer("hangup")
    yield p
    p.close()


def gone(pid):
    return not os.path.exists(f"/proc/{pid}")


def wait_until(condition, what):
    deadline = time.monotonic() + e2e.scaled(30)
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def touch(svc, name):
    open(os.path.join(svc.workdir, name), "w").close()


@pytest.mark.parametrize("how", ["wait_for", "task.cancel", "break", "async with", "cancel from a thread"])
def test_asyncio_cancellation_ends_the_program(kx, fresh, how):
    client = kx.AsyncClient(f"http://127.0.0.1:{fresh.port}", KEY)
    pids = []

    def on_event(event):
        pids.append(int(event.text))

    async def main():
        if how == "wait_for":
            run = client.run(PROGRAM, "sh", on_event=on_event)
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(run, timeout=1)
        elif how == "task.cancel":
            task = asyncio.create_task(client.run(PROGRAM, "sh", on_event=on_event))
            while not pids:
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        elif how == "break":
            async for event in client.exec(PROGRAM, "sh"):
                on_event(event)
                break
        elif how == "async with":
            async with client.exec(PROGRAM, "sh") as events:
                on_event(await anext(events))
        else:
            stream = client.exec(PROGRAM, "sh")
            on_event(await anext(stream))
            threading.Timer(0.2, stream.cancel).start()
            with pytest.raises(kx.RunCancelledError):
                await anext(stream)

    started = time.monotonic()
    asyncio.run(main())
    # Returns long before the program's own end (it sleeps 300 s), and the program is gone.
    assert time.monotonic() - started < e2e.scaled(30), how
    (pid,) = pids
    wait_until(lambda: gone(pid), f"program {pid} still running after {how}")
    assert asyncio.run(client.run("echo next", "sh")).stdout == "next\n"


@pytest.mark.parametrize("how", ["cancel", "close"])
def test_cancel_from_another_thread_ends_the_program(kx, fresh, how):
    client = kx.Client(f"http://127.0.0.1:{fresh.port}", KEY)
    stream = client.exec(PROGRAM, "sh")
    pid = int(next(stream).text)
    # The reading thread is blocked in a read of the silent program's stream when this fires.
    threading.Timer(0.2, getattr(stream, how)).start()
    with pytest.raises(kx.RunCancelledError):
        next(stream)
    wait_until(lambda: gone(pid), f"program {pid} still running after {how}() from another thread")
    assert client.run("echo next", "sh").stdout == "next\n"


def test_a_run_cancelled_before_it_starts_is_never_sent(kx, hangup):
    for client in (kx.Client(hangup.url), kx.AsyncClient(hangup.url)):
        stream = client.exec("echo hi", "sh")
        stream.cancel()
        with pytest.raises(kx.RunCancelledError):
            if isinstance(client, kx.AsyncClient):
                asyncio.run(anext(stream))
            else:
                next(stream)
    assert hangup.requests == []


@pytest.mark.parametrize("flavour", ["blocking", "asyncio"])
def test_a_queued_run_gives_up_at_its_wait_deadline(kx, fresh, flavour):
    url = f"http://127.0.0.1:{fresh.port}"
    holder = kx.Client(url, KEY)
    first = holder.exec("echo started; while [ ! -e go ]; do sleep 0.01; done", "sh")
    assert next(first).text == "started\n"
    started = time.monotonic()
    with pytest.raises(kx.ClientTimeoutError, match="no turn within 0.5 s") as caught:
        if flavour == "blocking":
            holder.run("echo second", "sh", wait_timeout=0.5)
        else:
            asyncio.run(kx.AsyncClient(url, KEY).run("echo second", "sh", wait_timeout=0.5))
    assert time.monotonic() - started < e2e.scaled(10)
    assert isinstance(caught.value, TimeoutError) and isinstance(caught.value, kx.TransportError)
    # The first run was not disturbed.
    touch(fresh, "go")
    assert isinstance(list(first)[-1], kx.ExecResult)


CALLS = {
    "health": lambda c: c.health(),
    "version": lambda c: c.version(),
    "files": lambda c: c.files(),
    "download": lambda c: c.download("any", "/nonexistent/dest"),
    "download_bytes": lambda c: c.download_bytes("any"),
    "a run's wait deadline": lambda c: c.run("echo hi", "sh", wait_timeout=0.5),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("flavour", ["blocking", "asyncio"])
def test_the_client_time_out_against_a_peer_that_never_answers(kx, silent, flavour, call):
    started = time.monotonic()
    with pytest.raises(kx.ClientTimeoutError):
        if flavour == "blocking":
            CALLS[call](kx.Client(silent.url, timeout=0.5))
        else:
            async def main():
                result = CALLS[call](kx.AsyncClient(silent.url, timeout=0.5))
                return await result
            asyncio.run(main())
    assert time.monotonic() - started < e2e.scaled(10), (flavour, call)


def test_a_call_may_give_its_own_time_out(kx, silent):
    client = kx.Client(silent.url, timeout=None)
    with pytest.raises(kx.ClientTimeoutError):
        client.health(timeout=0.3)


@pytest.mark.parametrize("flavour", ["blocking", "asyncio"])
def test_refused_connections_are_retried_until_the_service_listens(kx, flavour):
    port = e2e.free_port()
    url = f"http://127.0.0.1:{port}"
    # Nothing listens: with no retries that is an error at once, and not a time-out.
    with pytest.raises(kx.TransportError) as caught:
        kx.Client(url, max_retries=0).health()
    assert not isinstance(caught.value, kx.ClientTimeoutError)

    services = []
    later = threading.Timer(0.5, lambda: services.append(
        Service(env={"KIVOSH_EXEC_LISTEN": f"127.0.0.1:{port}"})))
    later.start()
    try:
        if flavour == "blocking":
            result = kx.Client(url, max_retries=20).run("echo ran", "sh")
        else:
            async def main():
                client = kx.AsyncClient(url, max_retries=0)
                health = await client.wait_until_ready(e2e.scaled(30))
                return health, await client.run("echo ran", "sh")
            health, result = asyncio.run(main())
            assert health.status == "ok"
        assert result.stdout == "ran\n"
    finally:
        later.join()
        for s in services:
            s.stop()


def test_wait_until_ready_gives_up_at_its_deadline(kx):
    started = time.monotonic()
    with pytest.raises(kx.ClientTimeoutError, match="not ready within 0.5 s"):
        kx.Client(f"http://127.0.0.1:{e2e.free_port()}").wait_until_ready(0.5)
    assert time.monotonic() - started < e2e.scaled(10)


@pytest.mark.parametrize("flavour", ["blocking", "asyncio"])
def test_a_run_whose_request_was_sent_is_never_sent_again(kx, hangup, flavour):
    with pytest.raises(kx.TransportError):
        if flavour == "blocking":
            kx.Client(hangup.url, max_retries=5).run("echo once", "sh")
        else:
            asyncio.run(kx.AsyncClient(hangup.url, max_retries=5).run("echo once", "sh"))
    time.sleep(0.3)  # room for a retry that must not come
    assert len(hangup.requests) == 1
    assert hangup.requests[0].startswith(b"POST /exec HTTP/1.1\r\n")


@pytest.mark.parametrize("flavour", ["blocking", "asyncio"])
def test_environment_defaults_headers_and_user_agent(kx, silent, monkeypatch, flavour):
    monkeypatch.setenv("KIVOSH_EXEC_URL", silent.url + "/")
    monkeypatch.setenv("KIVOSH_EXEC_KEY", "from the environment")
    cls = kx.Client if flavour == "blocking" else kx.AsyncClient
    client = cls(headers={"X-Gateway-Route": "sandbox-7", "X-Both": "client"})
    assert client.url == silent.url
    with pytest.raises(kx.ClientTimeoutError):
        call = client.health(timeout=0.3, headers={"X-Both": "call"})
        if flavour == "asyncio":
            asyncio.run(call)
    wait_until(lambda: silent.requests and b"\r\n\r\n" in silent.requests[0], "no request arrived")
    got = silent.headers()
    assert got["X-Kivosh-Exec-Key"] == "from the environment"
    assert (got["X-Gateway-Route"], got["X-Both"]) == ("sandbox-7", "call")
    assert got["User-Agent"].startswith(f"kivosh-exec-client-python/{kx.__version__} ")


def test_the_key_from_the_environment_opens_a_keyed_service(kx, fresh, monkeypatch, tmp_path):
    monkeypatch.setenv("KIVOSH_EXEC_URL", f"http://127.0.0.1:{fresh.port}")
    monkeypatch.setenv("KIVOSH_EXEC_KEY", KEY)
    result = kx.Client().run("printf 'some bytes' > b.bin", "sh")
    (artefact,) = result.artefacts
    assert kx.Client().download_bytes(artefact) == b"some bytes"
    assert asyncio.run(kx.AsyncClient().download_bytes("b.bin")) == b"some bytes"
    assert asyncio.run(kx.AsyncClient().download("b.bin", tmp_path / "b.bin")).read_bytes() == b"some bytes"
    with pytest.raises(kx.NotListedError, match="^missing: not in the workspace listing$"):
        kx.Client().download_bytes("missing")
    # An empty key sends none.
    with pytest.raises(kx.APIError, match="HTTP 401"):
        kx.Client(key="").files()


def test_the_old_timeout_keyword_is_the_run_limit_with_a_warning(kx, fresh):
    client = kx.Client(f"http://127.0.0.1:{fresh.port}", KEY)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = client.run("echo begun; sleep 30", "sh", timeout=1)
    assert result.timed_out and result.stdout == "begun\n"
    assert [w.category for w in caught] == [DeprecationWarning]


def test_the_logger_follows_a_run_when_the_environment_asks(client_venv, fresh):
    script = ("import kivosh_exec, os\n"
              "c = kivosh_exec.Client(os.environ['URL'], os.environ['KEY'])\n"
              "for e in c.exec('echo $$; exec sleep 300', 'sh'):\n"
              "    break\n")
    env = {"PATH": "/usr/bin:/bin", "URL": f"http://127.0.0.1:{fresh.port}", "KEY": KEY, "KIVOSH_EXEC_LOG": "debug"}
    p = subprocess.run([str(client_venv), "-c", script], env=env, capture_output=True, text=True,
                       timeout=e2e.scaled(60))
    assert p.returncode == 0, p.stderr
    for line in ("kivosh_exec DEBUG POST /exec sent", "kivosh_exec DEBUG POST /exec: first event (Stdout)",
                 "kivosh_exec INFO POST /exec closed before its final event"):
        assert line in p.stderr, (line, p.stderr)


def test_the_command_line_names_itself_and_warns_of_abandoned_runs(client_venv, fresh):
    env = {"PATH": "/usr/bin:/bin", "KIVOSH_EXEC_URL": f"http://127.0.0.1:{fresh.port}", "KIVOSH_EXEC_KEY": KEY}
    script = client_venv.parent / "kivosh-exec-client"
    for command, name in (([str(script)], "kivosh-exec-client"),
                          ([str(client_venv), "-m", "kivosh_exec"], "python3 -m kivosh_exec")):
        p = subprocess.run(command + ["run", "--help"], env=env, capture_output=True, text=True)
        assert p.returncode == 0 and p.stdout.startswith(f"usage: {name} run "), p.stdout
        assert "kills it at once" in " ".join(p.stdout.split()), p.stdout
    # A path missing from the listing is said to be so.
    p = subprocess.run([str(script), "download", "missing.txt"], env=env, capture_output=True, text=True)
    assert (p.returncode, p.stderr) == (70, "kivosh-exec: missing.txt: not in the workspace listing\n")


@pytest.fixture
def tls_peer(tmp_path):
    """An https health probe on loopback whose certificate only its own CA file vouches for."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=internal",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    seen = []

    class Health(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.path)
            body = json.dumps({"status": "ok", "languages": ["sh"]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Health)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"https://127.0.0.1:{server.server_address[1]}/prefix", cert, seen
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("flavour", ["blocking", "asyncio"])
def test_an_https_service_of_an_internal_ca_with_its_ssl_context(kx, tls_peer, flavour):
    url, cafile, seen = tls_peer

    def health(client):
        return client.health() if flavour == "blocking" else asyncio.run(client.health())

    cls = kx.Client if flavour == "blocking" else kx.AsyncClient
    with pytest.raises(kx.TransportError, match="CERTIFICATE_VERIFY_FAILED"):
        health(cls(url, max_retries=0))
    assert health(cls(url, ssl_context=ssl.create_default_context(cafile=str(cafile)))) == kx.Health("ok", ("sh",))
    assert seen == ["/prefix/healthz"]

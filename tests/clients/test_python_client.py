"""The Python client library (clients/python), installed into a venv as a user installs it,
against the real service: every operation and the command line, the key, time-outs,
truncation, output that is not UTF-8, a second caller waiting its turn, callers that stop
early, and downloads that do not match."""

import os
import re
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import KEY, PROGRAM, ROOT, Service, e2e

AWKWARD = "out/sub/50% r\u00e9sultat ?#1.txt"


@pytest.fixture
def client(kx, fresh):
    return kx.Client(f"http://127.0.0.1:{fresh.port}", KEY)


@pytest.fixture(scope="module")
def budget(tmp_path_factory):
    """A keyed service whose runs may print 65536 bytes."""
    key_file = tmp_path_factory.mktemp("key") / "key"
    key_file.write_text(KEY)
    s = Service(env={"KIVOSH_EXEC_KEY_FILE": str(key_file), "KIVOSH_EXEC_MAX_OUTPUT_BYTES": "65536"}).wait_ready()
    yield s
    s.stop()


def touch(svc, name):
    open(os.path.join(svc.workdir, name), "w").close()


def wait_until(condition, what):
    deadline = time.monotonic() + e2e.scaled(30)
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def test_a_run_streams_live_and_its_files_list_and_download(kx, fresh, client, tmp_path):
    seen = []

    def on_event(event):
        seen.append(event)
        # The program waits for "go": it only appears because "started" came through while
        # the program was still running.
        if event == kx.Stdout("started\n"):
            touch(fresh, "go")

    result = client.run(PROGRAM, "python", 60, on_event=on_event)
    assert seen[0] == kx.Stdout("started\n")
    assert isinstance(seen[-1], kx.ExecResult) and seen[-1].artefacts == result.artefacts
    assert (result.stdout, result.stderr, result.exit_code) == ("started\ndone\n", "to stderr\n", 3)
    # The two streams' last writes follow each other closely: either may arrive first.
    assert result.output in ("started\nto stderr\ndone\n", "started\ndone\nto stderr\n")
    assert [a.path for a in result.artefacts] == ["go", "out/data.bin", AWKWARD]

    listing = client.files()
    assert [(f.path, f.size, f.sha256) for f in listing] == [(a.path, a.size, a.sha256) for a in result.artefacts]
    assert all(f.mod_time.tzinfo is not None for f in listing)
    for artefact in result.artefacts:
        with open(os.path.join(fresh.workdir, artefact.path), "rb") as f:
            content = f.read()
        # By the run's artefact, and by path (checked against a fresh listing).
        assert client.download(artefact, tmp_path / "a" / artefact.path).read_bytes() == content
        assert client.download(artefact.path, tmp_path / "b" / artefact.path).read_bytes() == content

    keyless = kx.Client(f"http://127.0.0.1:{fresh.port}/")
    assert keyless.health() == kx.Health("ok", ("bash", "javascript", "python", "sh"))
    assert keyless.version().component == "exec"


@pytest.mark.parametrize("case, language, code, timeout, expected", [
    ("exit status", "sh", "echo out; echo err >&2; exit 7", None,
     {"exit_code": 7, "stdout": "out\n", "stderr": "err\n", "timed_out": False, "truncated": False}),
    ("time-out", "sh", "echo begun; sleep 30", 1, {"exit_code": -1, "timed_out": True, "stdout": "begun\n"}),
    ("truncation", "python", "import sys; sys.stdout.write('x' * 200000); sys.stderr.write('e')", None,
     {"truncated": True, "stdout": "x" * 65536, "stderr": ""}),
    ("not UTF-8", "sh", r"printf 'a\377b\n'; printf '\303' >&2", None, {"stdout": "a\ufffdb\n", "stderr": "\ufffd"}),
])
def test_run_outcomes(kx, budget, case, language, code, timeout, expected):
    result = kx.Client(f"http://127.0.0.1:{budget.port}", KEY).run(code, language, timeout)
    assert {k: getattr(result, k) for k in expected} == expected, case


def test_a_failed_run_ends_with_its_error(kx, client):
    events = list(client.exec("sleep 5 &", "sh"))
    assert events == [kx.ErrorEvent("exec: wait delay expired before output was complete")]
    with pytest.raises(kx.RunError, match="^exec: wait delay expired before output was complete$"):
        client.run("echo partial; sleep 5 &", "sh")


@pytest.mark.parametrize("case, call, error, status, message", [
    ("run without the key", lambda kx, url, d: kx.Client(url).run("echo hi", "sh"),
     "APIError", 401, "missing or invalid X-Kivosh-Exec-Key"),
    ("listing with a wrong key", lambda kx, url, d: kx.Client(url, "wrong").files(),
     "APIError", 401, "missing or invalid X-Kivosh-Exec-Key"),
    ("download without the key", lambda kx, url, d: kx.Client(url).download("go", d),
     "APIError", 401, "missing or invalid X-Kivosh-Exec-Key"),
    ("unsupported language", lambda kx, url, d: kx.Client(url, KEY).run("x", "cobol"),
     "APIError", 400, 'unsupported language "cobol"'),
    ("blank code", lambda kx, url, d: list(kx.Client(url, KEY).exec(" \n", "sh")),
     "APIError", 400, "code is required"),
    ("download of a path not listed", lambda kx, url, d: kx.Client(url, KEY).download("missing.txt", d),
     "NotListedError", None, None),
    ("nothing listening", lambda kx, url, d: kx.Client(f"http://127.0.0.1:{e2e.free_port()}").health(),
     "TransportError", None, None),
])
def test_refusals_carry_the_services_status_and_message(kx, fresh, tmp_path, case, call, error, status, message):
    with pytest.raises(kx.KivoshExecError) as caught:
        call(kx, f"http://127.0.0.1:{fresh.port}", tmp_path / "dest")
    assert type(caught.value).__name__ == error, case
    if status is not None:
        assert (caught.value.status, caught.value.message) == (status, message), case
    assert not (tmp_path / "dest").exists()


def test_a_second_caller_waits_its_turn(client, fresh):
    first_running = threading.Event()
    with ThreadPoolExecutor(2) as pool:
        first = pool.submit(client.run, "echo started; while [ ! -e go ]; do sleep 0.01; done; touch first-done",
                            "sh", on_event=lambda event: first_running.set())
        assert first_running.wait(e2e.scaled(30))
        second = pool.submit(client.run, "[ -e first-done ] && echo after || echo during", "sh")
        # Give the second request time to be sent; whatever it waits for, it cannot complete
        # while the first run is held.
        time.sleep(0.3)
        assert not second.done()
        touch(fresh, "go")
        assert first.result(timeout=e2e.scaled(60)).exit_code == 0
        assert second.result(timeout=e2e.scaled(60)).stdout == "after\n"


@pytest.mark.parametrize("how", ["break", "with", "close"])
def test_a_caller_that_stops_early_ends_the_run(client, how):
    code = "echo $$; exec sleep 300"  # the program's process keeps the pid it prints
    if how == "break":
        for event in client.exec(code, "sh"):
            pid = int(event.text)
            break
    elif how == "with":
        with client.exec(code, "sh") as events:
            pid = int(next(events).text)
    else:
        events = client.exec(code, "sh")
        pid = int(next(events).text)
        events.close()
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), f"program {pid} still running after {how}")
    assert client.run("echo next", "sh").stdout == "next\n"


@pytest.mark.parametrize("case, now, earlier, message", [
    ("other bytes", b"ORIGINAL CONTENT", b"an earlier download", r"^data\.txt: sha256 [0-9a-f]{64}, expected "),
    ("grown", b"original content, and more", None, r"^data\.txt: \d+ bytes or more, expected 16$"),
    ("shrunk", b"original", b"an earlier download", r"^data\.txt: 8 bytes, expected 16$"),
], ids=["other bytes", "grown", "shrunk"])
def test_a_download_that_does_not_match_leaves_nothing_behind(kx, fresh, client, tmp_path, case, now, earlier, message):
    (artefact,) = client.run("printf 'original content' > data.txt", "sh").artefacts
    with open(os.path.join(fresh.workdir, "data.txt"), "wb") as f:
        f.write(now)
    dest = tmp_path / "downloads" / "data.txt"
    if earlier is not None:
        dest.parent.mkdir()
        dest.write_bytes(earlier)
    with pytest.raises(kx.IntegrityError, match=message) as caught:
        client.download(artefact, dest)
    assert (caught.value.expected_size, caught.value.expected_sha256) == (16, artefact.sha256), case
    # No temporary file, and whatever was at the destination is as it was.
    assert os.listdir(dest.parent) == (["data.txt"] if earlier is not None else [])
    if earlier is not None:
        assert dest.read_bytes() == earlier


def test_the_command_line_streams_live_and_exits_with_the_programs_status(client_venv, fresh, tmp_path):
    src = tmp_path / "prog.py"
    src.write_text(PROGRAM)
    env = {"PATH": "/usr/bin:/bin", "KIVOSH_EXEC_URL": f"http://127.0.0.1:{fresh.port}", "KIVOSH_EXEC_KEY": KEY}
    cli = [str(client_venv), "-m", "kivosh_exec"]
    proc = subprocess.Popen(cli + ["run", str(src), "--language", "python", "-o", str(tmp_path / "out")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"started\n"
        touch(fresh, "go")
        stdout, stderr = proc.communicate(timeout=e2e.scaled(60))
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 3, stderr
    assert stdout == b"done\n"
    assert stderr.decode().startswith("to stderr\nkivosh-exec: saved "), stderr
    with open(os.path.join(fresh.workdir, AWKWARD), "rb") as f:
        assert (tmp_path / "out" / AWKWARD).read_bytes() == f.read()

    listing = subprocess.run(cli + ["files"], env=env, capture_output=True, text=True)
    assert listing.returncode == 0 and listing.stdout.splitlines()[-1].endswith(f"  {AWKWARD}"), listing
    got = subprocess.run(cli + ["download", "out/data.bin", str(tmp_path / "data.bin")], env=env,
                         capture_output=True, text=True)
    assert got.returncode == 0, got.stderr
    assert (tmp_path / "data.bin").read_bytes() == bytes(range(256)) * 400


@pytest.mark.parametrize("case, args, key, status, message", [
    ("time-out", ["run", "-l", "sh", "-t", "1", "-c", "sleep 30"], KEY, 124, r"^kivosh-exec: timed out after \d+ ms\n$"),
    ("no key", ["run", "-l", "sh", "-c", "echo hi"], None, 70,
     r"^kivosh-exec: HTTP 401: missing or invalid X-Kivosh-Exec-Key\n$"),
    ("run failed", ["run", "-l", "sh", "-c", "sleep 5 &"], KEY, 70,
     r"^kivosh-exec: run failed: exec: wait delay expired before output was complete\n$"),
    ("usage", ["run", "--no-such-option"], KEY, 2, r"error: unrecognized arguments: --no-such-option\n$"),
    ("not listed", ["download", "missing.txt"], KEY, 70, r"^kivosh-exec: missing.txt: not in the workspace listing\n$"),
])
def test_command_line_exit_statuses(client_venv, fresh, case, args, key, status, message):
    env = {"PATH": "/usr/bin:/bin", "KIVOSH_EXEC_URL": f"http://127.0.0.1:{fresh.port}"}
    if key is not None:
        env["KIVOSH_EXEC_KEY"] = key
    p = subprocess.run([str(client_venv), "-m", "kivosh_exec"] + args, env=env, capture_output=True, text=True,
                       timeout=e2e.scaled(60))
    assert p.returncode == status, (case, p.stderr)
    assert re.search(message, p.stderr), (case, p.stderr)


def test_released_together_with_the_service(kx):
    """Both libraries carry the version of the API document they speak."""
    api = re.search(r"^  version: v(\S+)$", (ROOT / "docs" / "openapi.yaml").read_text(), re.M).group(1)
    ts = re.search(r'"version": "([^"]+)"', (ROOT / "clients" / "typescript" / "package.json").read_text()).group(1)
    assert kx.__version__ == ts == api

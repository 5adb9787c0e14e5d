"""The client examples, run as a user would run them, against the real service: the Python
one with the client library installed in a venv, the TypeScript one compiled against the packed
library (tests/clients/setup)."""

import hashlib
import os
import subprocess

import pytest

from conftest import KEY, PROGRAM, ROOT, require_npm

PY_EXAMPLE = ROOT / "examples" / "python" / "kivosh_exec_client.py"
TS_DIR = ROOT / "examples" / "typescript"
TS_EXAMPLE = ["node", str(TS_DIR / "dist" / "client.js")]


@pytest.fixture(params=["python", "typescript"])
def example(request):
    if request.param == "typescript":
        require_npm(TS_DIR)
        if not (TS_DIR / "dist" / "client.js").exists():
            pytest.fail("examples/typescript is not built: run tests/clients/setup first", pytrace=False)
        return TS_EXAMPLE
    return [str(request.getfixturevalue("client_venv")), str(PY_EXAMPLE)]


def run(example, args, env=None, tmp_path=None, timeout=60):
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **(env or {})}
    return subprocess.run(example + args, env=full_env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=timeout)


def test_streams_downloads_and_verifies(example, fresh, tmp_path):
    keyed = fresh
    src = tmp_path / "prog.py"
    src.write_text(PROGRAM)
    out = tmp_path / "saved"
    # The URL and key from the environment; the program waits until the example has printed
    # its first output, which proves that events are shown as they arrive.
    proc = subprocess.Popen(example + ["-o", str(out), str(src)], cwd=tmp_path, bufsize=0,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                 "KIVOSH_EXEC_URL": f"http://127.0.0.1:{keyed.port}/",
                                 "KIVOSH_EXEC_KEY": KEY})
    try:
        assert proc.stdout.readline() == b"started\n"
        open(os.path.join(keyed.workdir, "go"), "w").close()
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    stdout, stderr = stdout.decode(), stderr.decode()
    assert proc.returncode == 3, stderr
    assert stdout == "done\n"
    assert stderr.startswith("to stderr\n[kivosh-exec] exit code 3 after "), stderr
    for rel in ["go", "out/data.bin", "out/sub/50% r\u00e9sultat ?#1.txt"]:
        served = (keyed.workdir + "/" + rel).encode()
        with open(served, "rb") as f:
            content = f.read()
        assert (out / rel).read_bytes() == content, rel
        digest = hashlib.sha256(content).hexdigest()
        assert f"[kivosh-exec] artefact {rel} ({len(content)} bytes) sha256 {digest} ok\n" in stderr


@pytest.mark.parametrize("case, args, status, message", [
    ("no key", ["-l", "sh", "-c", "echo hi"], 70,
     '[kivosh-exec] HTTP 401: {"error":"missing or invalid X-Kivosh-Exec-Key"}\n'),
    ("bad language", ["--key", KEY, "-l", "cobol", "-c", "x"], 70,
     '[kivosh-exec] HTTP 400: {"error":"unsupported language \\"cobol\\"","languages":["bash","javascript","python","sh"]}\n'),
    ("timed out", ["--key", KEY, "-l", "sh", "-t", "1", "-c", "sleep 30"], 124, ", timed out\n"),
    ("error event", ["--key", KEY, "-l", "sh", "-c", "sleep 5 &"], 70,
     "[kivosh-exec] run failed: exec: wait delay expired before output was complete\n"),
    ("usage", ["--no-such-option"], 2, ""),
])
def test_failures_and_exit_statuses(example, keyed, tmp_path, case, args, status, message):
    p = run(example, ["--url", f"http://127.0.0.1:{keyed.port}", "-o", str(tmp_path / "o")] + args,
            tmp_path=tmp_path)
    assert p.returncode == status, (case, p.stdout, p.stderr)
    assert p.stderr.endswith(message), (case, p.stderr)


def test_unreachable_service(example, tmp_path):
    p = run(example, ["--url", "http://127.0.0.1:9", "-c", "print(1)"], tmp_path=tmp_path)
    assert p.returncode == 70
    assert p.stderr.startswith("[kivosh-exec] cannot reach http://127.0.0.1:9"), p.stderr

"""Shared fixtures of the real-client tests: the service helper of the end-to-end tests and a
checker that holds every received reply against docs/openapi.yaml (through the node side,
which parses the document and validates with its JSON schemas)."""

import base64
import importlib.util
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]

_found = importlib.util.spec_from_file_location("e2e_support", HERE.parent / "e2e" / "conftest.py")
e2e = importlib.util.module_from_spec(_found)
_found.loader.exec_module(e2e)
Service = e2e.Service
parse_events = e2e.parse_events
parse_response = e2e.parse_response

KEY = "client key"
PYTHON_CLIENT = ROOT / "clients" / "python"

# A program for clients that show output live: it waits, after its first line, for a file
# "go" that the test creates only once that line has come through; then it writes to stderr,
# leaves files with awkward names and exits 3.
PROGRAM = r"""
import os, sys, time
sys.stdout.write("started\n")
while not os.path.exists("go"):
    time.sleep(0.01)
sys.stderr.write("to stderr\n")
os.makedirs("out/sub", exist_ok=True)
open("out/sub/50% r\u00e9sultat ?#1.txt", "w").write("r\u00e9sultat\n")
open("out/data.bin", "wb").write(bytes(range(256)) * 400)
sys.stdout.write("done\n")
sys.exit(3)
"""


def require_npm(folder):
    if not (folder / "node_modules" / ".package-lock.json").exists():
        pytest.fail(f"npm packages missing in {folder}: run tests/clients/setup first", pytrace=False)


class Contract:
    """A long-lived node process that answers one check per line."""

    def __init__(self):
        require_npm(HERE)
        self.proc = subprocess.Popen(["node", str(HERE / "lib" / "contract-cli.mjs"), "check"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def _ask(self, req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("contract checker died")
        return json.loads(line)

    def problems(self, status, headers, body, op=None, response=None, method=None):
        """headers: list of (name, value) pairs or a mapping; repeated names are joined."""
        pairs = headers.items() if hasattr(headers, "items") else headers
        merged = {}
        for k, v in pairs:
            k = k.lower()
            merged[k] = f"{merged[k]}, {v}" if k in merged else v
        req = {"status": status, "headers": merged, "body_b64": base64.b64encode(body).decode()}
        for k, v in (("op", op), ("response", response), ("method", method)):
            if v is not None:
                req[k] = v
        return self._ask(req)

    def conforms(self, status, headers, body, **where):
        problems = self.problems(status, headers, body, **where)
        assert problems == [], (where, status, body[:300])

    def schema(self, name, value):
        return self._ask({"schema": name, "value": value})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="session")
def contract():
    c = Contract()
    yield c
    c.close()


@pytest.fixture(scope="module")
def keyed(tmp_path_factory):
    """A service that requires the access key KEY."""
    key_file = tmp_path_factory.mktemp("key") / "key"
    key_file.write_text(f"  {KEY}\n")
    s = Service(env={"KIVOSH_EXEC_KEY_FILE": str(key_file)}).wait_ready()
    yield s
    s.stop()


@pytest.fixture
def fresh(tmp_path):
    """A keyed service with an empty workspace of its own."""
    key_file = tmp_path / "key"
    key_file.write_text(KEY + "\n")
    s = Service(env={"KIVOSH_EXEC_KEY_FILE": str(key_file)}).wait_ready()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def open_svc():
    """A service without an access key."""
    s = Service().wait_ready()
    yield s
    s.stop()


@pytest.fixture(scope="session")
def client_venv(tmp_path_factory):
    """The interpreter of a throwaway venv with the Python client installed as its README says:
    offline, building with Debian's setuptools. From a copy of the source, so that the build's
    files stay out of the checkout (and two test runs at once do not share them)."""
    base = tmp_path_factory.mktemp("client-venv")
    source = base / "source"
    shutil.copytree(PYTHON_CLIENT, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = base / "venv"
    for step in (["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                 [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(source)]):
        p = subprocess.run(step, capture_output=True, text=True)
        if p.returncode != 0:
            pytest.fail(f"{' '.join(step)} failed:\n{p.stdout}{p.stderr}", pytrace=False)
    return venv / "bin" / "python3"


@pytest.fixture(scope="session")
def kx(client_venv):
    """The kivosh_exec package as the venv has it installed (not the source tree)."""
    site = subprocess.check_output(
        [str(client_venv), "-c", "import kivosh_exec, pathlib; print(pathlib.Path(kivosh_exec.__file__).parents[1])"],
        text=True).strip()
    sys.path.insert(0, site)
    import kivosh_exec
    assert kivosh_exec.__file__.startswith(site)
    return kivosh_exec

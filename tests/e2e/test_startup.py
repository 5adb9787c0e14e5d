"""Command line, configuration and start-up as an operator meets them."""

import json
import time
import os
import re
import socket
import stat
import subprocess

import pytest

from conftest import BIN, REAL_PATH, SANITIZER_ENV, Service

HELP_LEN = 721


def run(args, env=None, timeout=10):
    return subprocess.run([BIN, *args], env={"PATH": REAL_PATH, **SANITIZER_ENV, **(env or {})},
                          capture_output=True, timeout=timeout)


@pytest.mark.parametrize("word", ["--help", "-help", "-h", "help"])
def test_help_words(word):
    r = run([word], env={"KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": "abc"})
    assert r.returncode == 0 and r.stderr == b""
    assert len(r.stdout) == HELP_LEN
    lines = r.stdout.split(b"\n")
    assert len(lines) == 16 and lines[-1] == b""
    assert lines[0].startswith(b"kivosh-exec - code-interpreter exec sidecar")
    assert lines[3].index(b"serve") == 27 and lines[8].index(b"listen address") == 35


@pytest.mark.parametrize("word", ["--version", "-version", "version"])
def test_version_words_ignore_a_broken_environment(word, tmp_path):
    ws = tmp_path / "never"
    r = run([word], env={"KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": "letters",
                         "KIVOSH_EXEC_WORKDIR": str(ws)})
    assert r.returncode == 0 and r.stderr == b""
    assert re.fullmatch(rb"(v\d+\.\d+\.\d+)?\n", r.stdout), r.stdout
    assert not ws.exists()


@pytest.mark.parametrize("args", [["--version", "x"], ["--HELP"], ["Version"], ["serve"]])
def test_other_arguments_start_the_service(service, args):
    s = service(args=args).wait_ready()
    assert s.get_json("/healthz")[0] == 200


def config_error(env, tmp_path):
    r = run([], env={"KIVOSH_EXEC_LISTEN": "127.0.0.1:0",
                     "KIVOSH_EXEC_WORKDIR": str(tmp_path / "ws"), **env})
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    return r.returncode, json.loads(lines[0])


@pytest.mark.parametrize("value", ["0", "-5", " 5", "5 ", "1_000", "1e3", "0x10", "abc",
                                   "9223372036854775808", "9223372037"])
def test_bad_timeout_is_a_config_error(value, tmp_path):
    code, line = config_error({"KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": value}, tmp_path)
    assert code == 2
    assert list(line) == ["time", "level", "msg", "err"]
    assert line["level"] == "ERROR" and line["msg"] == "config"
    assert line["err"] == "KIVOSH_EXEC_MAX_TIMEOUT_SECONDS must be a positive integer"
    assert not (tmp_path / "ws").exists()


def test_first_config_error_wins(tmp_path):
    code, line = config_error({"KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": "x",
                               "KIVOSH_EXEC_MAX_OUTPUT_BYTES": "y",
                               "KIVOSH_EXEC_KEY_FILE": "/nonexistent"}, tmp_path)
    assert code == 2 and line["err"].startswith("KIVOSH_EXEC_MAX_TIMEOUT_SECONDS")
    code, line = config_error({"KIVOSH_EXEC_MAX_OUTPUT_BYTES": "-1",
                               "KIVOSH_EXEC_KEY_FILE": "/nonexistent"}, tmp_path)
    assert line["err"] == "KIVOSH_EXEC_MAX_OUTPUT_BYTES must be a positive integer"


def test_key_file_errors(tmp_path):
    code, line = config_error({"KIVOSH_EXEC_KEY_FILE": str(tmp_path / "missing")}, tmp_path)
    assert code == 2 and line["err"].startswith("KIVOSH_EXEC_KEY_FILE: ")
    assert str(tmp_path / "missing") in line["err"]
    blank = tmp_path / "blank"
    blank.write_bytes(b"  \n\t\r\n \xc2\xa0")
    code, line = config_error({"KIVOSH_EXEC_KEY_FILE": str(blank)}, tmp_path)
    assert code == 2 and line["err"] == "KIVOSH_EXEC_KEY_FILE is empty"


def test_startup_line_and_workspace_creation(service, tmp_path):
    ws = tmp_path / "a" / "b" / "ws"
    s = service(workdir=str(ws), env={"KIVOSH_EXEC_MAX_TIMEOUT_SECONDS": "+30",
                                      "KIVOSH_EXEC_KEY_FILE": ""}).wait_ready()
    assert stat.S_IMODE(ws.stat().st_mode) == 0o750 & ~0o022
    (line,) = s.logs()
    assert list(line) == ["time", "level", "msg", "addr", "workdir", "languages", "version"]
    assert line["level"] == "INFO" and line["msg"] == "kivosh-exec listening"
    assert line["addr"] == f"127.0.0.1:{s.port}" and line["workdir"] == str(ws)
    assert line["languages"] == sorted(line["languages"])
    assert set(line["languages"]) >= {"bash", "sh", "python"}
    assert re.fullmatch(r"(v\d+\.\d+\.\d+|dev)( \([0-9a-f-]{1,12}[^)]*\))?", line["version"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",
                        line["time"])


def test_existing_workspace_keeps_its_mode(service, tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir(mode=0o705)
    os.chmod(ws, 0o705)
    service(workdir=str(ws)).wait_ready()
    assert stat.S_IMODE(ws.stat().st_mode) == 0o705


def test_workspace_that_is_a_file(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    for ws in (f, f / "sub"):
        r = run([], env={"KIVOSH_EXEC_LISTEN": "127.0.0.1:0", "KIVOSH_EXEC_WORKDIR": str(ws)})
        (line,) = [json.loads(l) for l in r.stderr.decode().splitlines()]
        assert r.returncode == 1 and line["msg"] == "workdir" and line["level"] == "ERROR"
        assert str(f) in line["err"]


def test_port_in_use(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        r = run([], env={"KIVOSH_EXEC_LISTEN": f"127.0.0.1:{port}",
                         "KIVOSH_EXEC_WORKDIR": str(tmp_path)})
    lines = [json.loads(l) for l in r.stderr.decode().splitlines()]
    assert r.returncode == 1
    assert [l["msg"] for l in lines] == ["kivosh-exec listening", "serve"]
    assert lines[1]["level"] == "ERROR" and str(port) in lines[1]["err"]


@pytest.mark.parametrize("addr", ["127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1: 80",
                                  "nonsense"])
def test_bad_listen_address(tmp_path, addr):
    r = run([], env={"KIVOSH_EXEC_LISTEN": addr, "KIVOSH_EXEC_WORKDIR": str(tmp_path)})
    lines = [json.loads(l) for l in r.stderr.decode().splitlines()]
    assert r.returncode == 1
    assert [l["msg"] for l in lines] == ["kivosh-exec listening", "serve"]


def test_no_interpreters(service, tmp_path):
    s = service(path=None).wait_ready()
    # the line is written before the port opens, and read by another thread of ours
    deadline = time.monotonic() + 5
    while not s.logs() and time.monotonic() < deadline:
        time.sleep(0.01)
    (line,) = s.logs()
    assert line["languages"] == []
    assert s.get_json("/healthz") == (200, {"languages": [], "status": "ok"})


def test_relative_path_entry_hides_python(service, tmp_path):
    fake = tmp_path / "cwd"
    fake.mkdir()
    (fake / "python3").write_text("#!/bin/sh\n")
    (fake / "python3").chmod(0o755)
    s = service(path=".:/usr/bin:/bin", cwd=str(fake)).wait_ready()
    assert "python" not in s.logs()[0]["languages"]
    assert "sh" in s.logs()[0]["languages"]  # not in ".", so the search went on

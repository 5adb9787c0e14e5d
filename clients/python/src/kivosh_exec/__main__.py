"""The command line: ``kivosh-exec-client run FILE --language python`` (or ``python3 -m
kivosh_exec ...``) and friends.

``run`` prints the program's standard output and standard error to this process's own, live,
and exits with the program's exit status: 124 when it was killed at its time limit, 137 when
it was killed otherwise, 70 when the service refused the request, could not be reached, the run
failed or a download did not match, 2 for a wrong command line. The client's own messages go
to standard error, prefixed with ``kivosh-exec:``.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import BinaryIO

from . import __version__
from ._client import Client
from ._common import WAIT_NOTE
from ._types import ErrorEvent, ExecResult, KivoshExecError, Stderr, Stdout

EXIT_FAILED = 70
EXIT_TIMED_OUT = 124
EXIT_KILLED = 137


def _note(message: str) -> None:
    print(f"kivosh-exec: {message}", file=sys.stderr, flush=True)


def _write(stream: BinaryIO, text: str) -> None:
    stream.write(text.encode("utf-8", "replace"))
    stream.flush()


def _local_path(root: Path, path: str) -> Path:
    """Where a workspace path goes below ``root``; refuses anything that would lead outside."""
    parts = path.split("/")
    if any(p in ("", ".", "..") for p in parts):
        raise KivoshExecError(f"{path!r}: not a clean relative path")
    return root.joinpath(*parts)


def _run(client: Client, args: argparse.Namespace) -> int:
    if args.code is not None:
        code = args.code
    elif args.file == "-":
        code = sys.stdin.read()
    else:
        code = Path(args.file).read_text(encoding="utf-8")
    result: ExecResult | None = None
    with client.exec(code, args.language, args.timeout_seconds, wait_timeout=args.wait) as events:
        for event in events:
            if isinstance(event, Stdout):
                _write(sys.stdout.buffer, event.text)
            elif isinstance(event, Stderr):
                _write(sys.stderr.buffer, event.text)
            elif isinstance(event, ErrorEvent):
                _note(f"run failed: {event.message}")
                return EXIT_FAILED
            else:
                result = event
    assert result is not None
    if result.timed_out:
        _note(f"timed out after {result.duration_ms} ms")
    if result.truncated:
        _note("output truncated: the service's output budget was spent")
    if args.out is not None:
        for artefact in result.artefacts:
            saved = client.download(artefact, _local_path(Path(args.out), artefact.path))
            _note(f"saved {saved} ({artefact.size} bytes, sha256 {artefact.sha256})")
    if result.exit_code >= 0:
        return result.exit_code
    return EXIT_TIMED_OUT if result.timed_out else EXIT_KILLED


def _files(client: Client, args: argparse.Namespace) -> int:
    for f in client.files():
        print(f"{f.size:>12}  {f.mod_time:%Y-%m-%d %H:%M:%S}  {f.sha256}  {f.path}")
    return 0


def _download(client: Client, args: argparse.Namespace) -> int:
    dest = args.dest if args.dest is not None else args.path.rsplit("/", 1)[-1]
    saved = client.download(args.path, dest)
    _note(f"saved {saved} ({saved.stat().st_size} bytes, sha256 checked)")
    return 0


def _program_name() -> str:
    """What the user typed: the installed command, or the module run by python3 -m."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "python3 -m kivosh_exec" if name in ("", "__main__.py", "-c") else name


def main(argv: list[str] | None = None) -> int:
    """Runs the command line with ``argv`` (default: ``sys.argv[1:]``); returns the exit status."""
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--url", help="the service (default $KIVOSH_EXEC_URL, else http://localhost:8888)")
    common.add_argument("--key", help="access key sent as X-Kivosh-Exec-Key (default $KIVOSH_EXEC_KEY)")
    common.add_argument("--client-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="give up connecting, or waiting for a reply to files and download, "
                             "after SECONDS (default 30; a run's output is awaited as long as it runs)")

    parser = argparse.ArgumentParser(prog=_program_name(),
                                     description="Client of a kivosh-exec service.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser("run", parents=[common], help="run a program, print its output live",
                              description="Runs a program and prints its output as it arrives; "
                                          "exits with the program's exit status.",
                              epilog="The service runs one program at a time; a further run waits "
                                     "for its turn. Interrupting this command (Ctrl-C) or --wait "
                                     f"running out does not withdraw the run: {WAIT_NOTE}.")
    run.add_argument("file", nargs="?", default="-", metavar="FILE",
                     help="the program's source; - (default) reads standard input")
    run.add_argument("-c", "--code", help="the program's source, given inline instead of FILE")
    run.add_argument("-l", "--language", default="python",
                     help="python (default), bash, sh or javascript")
    run.add_argument("-t", "--timeout-seconds", "--timeout", type=int, metavar="SECONDS",
                     help="the run's time limit (default and upper bound: the service's maximum)")
    run.add_argument("-w", "--wait", type=float, metavar="SECONDS",
                     help="give up when the run's turn has not come within SECONDS (default: wait)")
    run.add_argument("-o", "--out", metavar="DIR",
                     help="download the run's artefacts below DIR, checking their digests")
    run.set_defaults(handler=_run)

    files = commands.add_parser("files", parents=[common], help="list the workspace's files",
                                description="Lists the workspace's files: size, modification "
                                            "time (UTC), SHA-256, path.")
    files.set_defaults(handler=_files)

    download = commands.add_parser("download", parents=[common], help="download one file",
                                   description="Downloads a workspace file and checks its size and "
                                               "SHA-256 against the listing.")
    download.add_argument("path", metavar="PATH", help="the file's workspace path")
    download.add_argument("dest", nargs="?", metavar="DEST",
                          help="where to save it (default: its name, in this folder)")
    download.set_defaults(handler=_download)

    args = parser.parse_args(argv)
    try:
        return args.handler(Client(args.url, args.key, timeout=args.client_timeout), args)
    except (KivoshExecError, OSError, ValueError) as e:
        _note(str(e))
        return EXIT_FAILED
    except KeyboardInterrupt:  # the connection closes with the process: the run is ended
        return 130


if __name__ == "__main__":
    sys.exit(main())

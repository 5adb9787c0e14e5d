#!/usr/bin/env python3
"""Runs a program on a kivosh-exec service and fetches what it produced.

Prints the program's output as the events arrive (its standard output to this standard
output, its standard error to this standard error), then downloads every artefact listed in
the result, checking its size and SHA-256 digest. Built on the client library in
clients/python (package kivosh_exec).
"""

import argparse
import os
import sys
from pathlib import Path

from kivosh_exec import APIError, Client, KivoshExecError, RunError, Stderr, Stdout

EXIT_FAILED = 70  # the request or the run failed, or an artefact did not match


def note(message):
    print(f"[kivosh-exec] {message}", file=sys.stderr, flush=True)


def show(event):
    """Passes the program's output on as it arrives."""
    if isinstance(event, (Stdout, Stderr)):
        stream = sys.stdout if isinstance(event, Stdout) else sys.stderr
        stream.write(event.text)
        stream.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("file", nargs="?", default="-", help="program source; - (default) reads standard input")
    p.add_argument("-c", "--code", help="program source given inline instead of a file")
    p.add_argument("-l", "--language", default="python", help="python, bash, sh or javascript (default python)")
    p.add_argument("-t", "--timeout", type=int, default=0, help="time limit in seconds (0: the service's maximum)")
    p.add_argument("--url", default=os.environ.get("KIVOSH_EXEC_URL", "http://localhost:8888"),
                   help="service URL (default $KIVOSH_EXEC_URL or http://localhost:8888)")
    p.add_argument("--key", default=os.environ.get("KIVOSH_EXEC_KEY"),
                   help="access key (default $KIVOSH_EXEC_KEY)")
    p.add_argument("-o", "--out", default="artefacts", help="where artefacts are saved (default ./artefacts)")
    args = p.parse_args()

    if args.code is not None:
        code = args.code
    elif args.file == "-":
        code = sys.stdin.read()
    else:
        code = Path(args.file).read_text(encoding="utf-8")

    client = Client(args.url, args.key)
    try:
        result = client.run(code, args.language, args.timeout, on_event=show)
    except RunError as e:
        note(f"run failed: {e.message}")
        return EXIT_FAILED
    except APIError as e:
        note(f"HTTP {e.status}: {e.body}")
        return EXIT_FAILED
    except KivoshExecError as e:
        note(str(e))
        return EXIT_FAILED

    note(f"exit code {result.exit_code} after {result.duration_ms} ms"
         + (", timed out" if result.timed_out else "") + (", output truncated" if result.truncated else ""))
    failed = False
    for artefact in result.artefacts:
        parts = artefact.path.split("/")
        try:
            if any(part in ("", ".", "..") for part in parts):
                raise KivoshExecError("unsafe path")
            client.download(artefact, Path(args.out, *parts))
            note(f"artefact {artefact.path} ({artefact.size} bytes) sha256 {artefact.sha256} ok")
        except (KivoshExecError, OSError) as e:
            failed = True
            note(f"artefact {artefact.path}: FAILED: {e}")
    if failed:
        return EXIT_FAILED
    if result.exit_code >= 0:
        return result.exit_code
    return 124 if result.timed_out else 137


if __name__ == "__main__":
    sys.exit(main())

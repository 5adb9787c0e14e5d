#!/usr/bin/env python3
"""Runs a program on a kivosh-exec service and fetches what it produced.

Posts the code to POST /exec, prints the program's output as the events arrive (its standard
output to this standard output, its standard error to this standard error), then downloads
every artefact listed in the result and checks its size and SHA-256 digest.
Standard library only.
"""

import argparse
import hashlib
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

EXIT_FAILED = 70  # the request or the run failed, or an artefact did not match


def note(message):
    print(f"[kivosh-exec] {message}", file=sys.stderr, flush=True)


def events(response):
    """Yields (name, payload) for each server-sent event as soon as its frame is complete."""
    name, data = "message", []
    for raw in response:
        line = raw.decode("utf-8").rstrip("\r\n")
        if not line:
            if data:
                yield name, json.loads("\n".join(data))
            name, data = "message", []
        elif line.startswith(":"):
            continue
        else:
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)


def request(url, key, data=None, method=None):
    headers = {"Content-Type": "application/json"} if data is not None else {}
    if key:
        headers["X-Kivosh-Exec-Key"] = key
    return urllib.request.urlopen(urllib.request.Request(url, data=data, headers=headers, method=method))


def download(base, key, artefact, out_dir):
    """Saves one artefact below out_dir; returns None when it matches, else a reason."""
    path = artefact["path"]
    parts = path.split("/")
    if path.startswith("/") or any(p in ("", ".", "..") for p in parts):
        return "unsafe path"
    target = os.path.join(out_dir, *parts)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    digest, size = hashlib.sha256(), 0
    with request(f"{base}/files/{urllib.parse.quote(path, safe='/')}", key) as resp, open(target, "wb") as f:
        while chunk := resp.read(65536):
            digest.update(chunk)
            size += len(chunk)
            f.write(chunk)
    if size != artefact["size"]:
        return f"size {size}, expected {artefact['size']}"
    if digest.hexdigest() != artefact["sha256"]:
        return f"sha256 {digest.hexdigest()}, expected {artefact['sha256']}"
    return None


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
        with open(args.file, encoding="utf-8") as f:
            code = f.read()
    base = args.url.rstrip("/")
    body = json.dumps({"code": code, "language": args.language, "timeoutSeconds": args.timeout}).encode()

    result = None
    try:
        with request(f"{base}/exec", args.key, data=body, method="POST") as resp:
            for name, payload in events(resp):
                if name == "stdout":
                    sys.stdout.write(payload["text"])
                    sys.stdout.flush()
                elif name == "stderr":
                    sys.stderr.write(payload["text"])
                    sys.stderr.flush()
                elif name == "result":
                    result = payload
                elif name == "error":
                    note(f"run failed: {payload['message']}")
                    return EXIT_FAILED
    except urllib.error.HTTPError as e:
        note(f"HTTP {e.code}: {e.read().decode('utf-8', 'replace').strip()}")
        return EXIT_FAILED
    except (urllib.error.URLError, OSError) as e:
        note(f"cannot reach {base}: {e}")
        return EXIT_FAILED
    if result is None:
        note("the stream ended without a result")
        return EXIT_FAILED

    note(f"exit code {result['exitCode']} after {result['durationMs']} ms"
         + (", timed out" if result["timedOut"] else "") + (", output truncated" if result["truncated"] else ""))
    failed = False
    for artefact in result["artefacts"]:
        try:
            problem = download(base, args.key, artefact, args.out)
        except (urllib.error.URLError, OSError) as e:
            problem = str(e)
        if problem:
            failed = True
            note(f"artefact {artefact['path']}: FAILED: {problem}")
        else:
            note(f"artefact {artefact['path']} ({artefact['size']} bytes) sha256 {artefact['sha256']} ok")
    if failed:
        return EXIT_FAILED
    if result["exitCode"] >= 0:
        return result["exitCode"]
    return 124 if result["timedOut"] else 137


if __name__ == "__main__":
    sys.exit(main())

"""Client-side measurements against a running service (127.0.0.1:PORT).

  latency PORT LANG CODE N [W]   POST /exec N times on one keep-alive connection, after W
                                 warm-up runs (default 5): ms per run
  paired PORT LANG CODE INTERP SCRIPT N [W]
                                 the same, each run beside one direct start of INTERP on
                                 SCRIPT (posix_spawn, then wait), the two alternating which
                                 goes first: ms per run of each side
  ttfe PORT N                    time from sending to the first "event:" bytes, and to the end
  stream PORT FILE               POST /exec of `cat FILE`: seconds to read the whole stream

Each prints one JSON object on stdout.
"""

import os
import socket
import sys
import time

from common import Client, HttpError, dump, exec_body, last_event


def check_result(status, body, what):
    name, data = last_event(body)
    if status != 200 or name != "result" or data.get("exitCode") != 0:
        raise HttpError(f"{what}: status {status}, last event {name} {data}")
    return data


def latency(port, lang, code, n, warmup=5):
    c = Client(port)
    body = exec_body(lang, code)
    samples = []
    for i in range(warmup + n):
        status, _, resp, m = c.request("POST", "/exec", body)
        check_result(status, resp, f"{lang} {code!r}")
        if i >= warmup:
            samples.append((m["end"] - m["sent"]) * 1000.0)
    c.close()
    return {"ms": samples}


def paired(port, lang, code, interp, script, n, warmup=5):
    """Pairs every run with a direct start, so that both sides of a pair meet the machine in
    the same state: a shared machine's load drifts over seconds, more than the difference being
    measured."""
    c = Client(port)
    body = exec_body(lang, code)

    def service():
        status, _, resp, m = c.request("POST", "/exec", body)
        check_result(status, resp, f"{lang} {code!r}")
        return (m["end"] - m["sent"]) * 1000.0

    def direct():
        t0 = time.perf_counter()
        pid = os.posix_spawn(interp, [interp, script], os.environ,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)])
        _, st = os.waitpid(pid, 0)
        t1 = time.perf_counter()
        if os.waitstatus_to_exitcode(st) != 0:
            raise HttpError(f"{interp} {script}: exit status {st}")
        return (t1 - t0) * 1000.0

    svc, dir_ = [], []
    for i in range(warmup + n):
        if i % 2:
            d, s = direct(), service()
        else:
            s, d = service(), direct()
        if i >= warmup:
            svc.append(s)
            dir_.append(d)
    c.close()
    return {"service": {"ms": svc}, "direct": {"ms": dir_}}


def ttfe(port, n):
    c = Client(port)
    body = exec_body("sh", "echo first\nsleep 1\n")
    first, total = [], []
    for _ in range(n):
        status, _, resp, m = c.request("POST", "/exec", body, first_marker=b"event:")
        check_result(status, resp, "ttfe")
        first.append((m["first"] - m["sent"]) * 1000.0)
        total.append((m["end"] - m["sent"]) * 1000.0)
    c.close()
    return {"first_ms": first, "total_ms": total}


def stream(port, path):
    """Reads the reply to its end as fast as the socket gives it: one connection, closed by
    the service after the reply, read into one buffer; only the tail is kept to check the
    result event."""
    body = exec_body("sh", f"cat {path}\n")
    req = (
        "POST /exec HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    tail = b""
    total = 0
    t0 = time.perf_counter()
    s.sendall(req)
    while True:
        n = s.recv_into(buf)
        if n == 0:
            break
        total += n
        tail = (tail + bytes(view[:n]))[-4096:] if n < 4096 else bytes(view[n - 4096 : n])
    t1 = time.perf_counter()
    s.close()
    # The tail ends with the result event inside the last chunk, then the final empty chunk.
    i = tail.rfind(b"event: ")
    frame = tail[i:].split(b"\r\n")[0]
    data = check_result(200, frame + b"\n\n", "stream")
    if data.get("truncated"):
        raise HttpError("stream: output was truncated; raise KIVOSH_EXEC_MAX_OUTPUT_BYTES")
    return {"seconds": t1 - t0, "stream_bytes": total}


def main(argv):
    cmd = argv[1]
    if cmd == "latency":
        warm = int(argv[6]) if len(argv) > 6 else 5
        dump(latency(int(argv[2]), argv[3], argv[4], int(argv[5]), warm))
    elif cmd == "paired":
        warm = int(argv[8]) if len(argv) > 8 else 5
        dump(paired(int(argv[2]), argv[3], argv[4], argv[5], argv[6], int(argv[7]), warm))
    elif cmd == "ttfe":
        dump(ttfe(int(argv[2]), int(argv[3])))
    elif cmd == "stream":
        dump(stream(int(argv[2]), argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

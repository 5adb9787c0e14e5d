"""The baselines of the exec figures: the same interpreter started directly on a script file.

  ttfe INTERP SCRIPT N     posix_spawn, time to the first byte on the stdout pipe and to exit
  stream INTERP SCRIPT     posix_spawn with stdout on a pipe read to its end: seconds

Each prints one JSON object on stdout.
"""

import os
import sys
import time

from common import dump


def spawn(interp, script):
    r, w = os.pipe()
    pid = os.posix_spawn(
        interp,
        [interp, script],
        os.environ,
        file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_DUP2, w, 1),
            (os.POSIX_SPAWN_CLOSE, r),
        ],
    )
    os.close(w)
    return pid, r


def ttfe(interp, script, n):
    first, total = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        pid, r = spawn(interp, script)
        os.read(r, 65536)
        t1 = time.perf_counter()
        while os.read(r, 65536):
            pass
        os.close(r)
        os.waitpid(pid, 0)
        t2 = time.perf_counter()
        first.append((t1 - t0) * 1000.0)
        total.append((t2 - t0) * 1000.0)
    return {"first_ms": first, "total_ms": total}


def stream(interp, script):
    t0 = time.perf_counter()
    pid, r = spawn(interp, script)
    total = 0
    buf = bytearray(1 << 20)  # read into one buffer: no allocation per read
    while True:
        n = os.readv(r, [buf])
        if n == 0:
            break
        total += n
    os.close(r)
    _, st = os.waitpid(pid, 0)
    t1 = time.perf_counter()
    if st != 0:
        raise SystemExit(f"{script}: exit status {st}")
    return {"seconds": t1 - t0, "bytes": total}


def main(argv):
    cmd = argv[1]
    if cmd == "ttfe":
        dump(ttfe(argv[2], argv[3], int(argv[4])))
    elif cmd == "stream":
        dump(stream(argv[2], argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

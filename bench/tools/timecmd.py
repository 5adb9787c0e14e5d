"""Wall time of a shell command run N times (after W warm-up runs): timecmd.py N W CMD [PID].

The command runs with /bin/sh -c; a non-zero exit status fails the measurement. Prints
{"seconds": [...], "child_cpu": [...]} where child_cpu is the user + system time of the command
and its children; with PID, also "pid_cpu": the CPU time that process (every thread, finished
ones included) used meanwhile.

  timecmd.py N W -- PROG ARG...

runs the program itself, without a shell, its stdout on /dev/null: a baseline of a millisecond
or two is not padded by a shell's own start.
"""

import os
import resource
import subprocess
import sys
import time

from common import dump


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def pid_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main(argv):
    n, warm = int(argv[1]), int(argv[2])
    if argv[3] == "--":
        args, out_to, pid = argv[4:], subprocess.DEVNULL, None
    else:
        args, out_to = ["/bin/sh", "-c", argv[3]], None
        pid = int(argv[4]) if len(argv) > 4 else None
    out = {"seconds": [], "child_cpu": []}
    if pid:
        out["pid_cpu"] = []
    for i in range(warm + n):
        c0 = children_cpu()
        p0 = pid_cpu(pid) if pid else 0
        t0 = time.perf_counter()
        subprocess.run(args, check=True, stdout=out_to)
        t1 = time.perf_counter()
        if i >= warm:
            out["seconds"].append(t1 - t0)
            out["child_cpu"].append(children_cpu() - c0)
            if pid:
                out["pid_cpu"].append(pid_cpu(pid) - p0)
    dump(out)


if __name__ == "__main__":
    main(sys.argv)

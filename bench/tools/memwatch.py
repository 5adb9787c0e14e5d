"""Resident memory of a process while a shell command runs: memwatch.py PID CMD.

Samples VmRSS every millisecond from a thread while CMD runs (with /bin/sh -c), and reads
VmHWM (the kernel's own high-water mark) before and after. Prints KiB values as JSON.
"""

import subprocess
import sys
import threading
import time

from common import dump, proc_status


def main(argv):
    pid, cmd = int(argv[1]), argv[2]
    before = proc_status(pid)
    peak = [before["VmRSS"]]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                peak[0] = max(peak[0], proc_status(pid)["VmRSS"])
            except OSError:
                return
            time.sleep(0.001)

    t = threading.Thread(target=sample)
    t.start()
    subprocess.run(["/bin/sh", "-c", cmd], check=True, stdout=subprocess.DEVNULL)
    time.sleep(0.05)
    stop.set()
    t.join()
    after = proc_status(pid)
    dump(
        {
            "rss_before": before["VmRSS"],
            "hwm_before": before["VmHWM"],
            "rss_peak_sampled": peak[0],
            "rss_after": after["VmRSS"],
            "hwm_after": after["VmHWM"],
        }
    )


if __name__ == "__main__":
    main(sys.argv)

"""Turns the raw numbers of one run (OUT/raw.jsonl, OUT/micro.json) into BENCH/RESULTS.md and
the plots under BENCH/plots/: report.py OUT BENCH.

Every figure is a ratio of the service to its baseline measured in the same round; the table
gives the median ratio over the rounds with its min and max, and the median (min-max) of each
side. A target is met (PASS) when the median ratio is on the right side of it.
"""

import datetime
import json
import os
import platform
import subprocess
import sys
from collections import defaultdict

from common import cpu_line, percentile, summary

MIB = 1048576

# Targets. "required" ones are the project's requirements; "set here" ones are this suite's own
# reading of what the design promises (see RESULTS.md for the reasoning).
HIGHER, LOWER = ">=", "<="


def load_raw(out):
    raw = defaultdict(lambda: defaultdict(dict))  # figure -> side -> round -> data
    with open(os.path.join(out, "raw.jsonl")) as f:
        for line in f:
            rec = json.loads(line)
            raw[rec["figure"]][rec["side"]][rec["round"]] = rec["data"]
    return raw


def rounds_of(raw, fig, *sides):
    common = None
    for s in sides:
        keys = set(raw[fig][s])
        common = keys if common is None else common & keys
    return sorted(common or [])


def fmt(x, digits=3):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.{digits}g}" if abs(x) < 1 else f"{x:.2f}"


def spread(s, unit=""):
    u = f" {unit}" if unit else ""
    return f"{fmt(s['median'])}{u} ({fmt(s['min'])}-{fmt(s['max'])})"


class Row:
    """One line of the results table."""

    def __init__(self, key, name, svc, base, base_name, ratios, unit, target, direction, origin,
                 note=""):
        self.key, self.name = key, name
        self.svc, self.base, self.base_name = svc, base, base_name
        self.ratio = summary(ratios) if ratios else None
        self.ratios = ratios
        self.unit, self.target, self.direction, self.origin = unit, target, direction, origin
        self.note = note

    @property
    def verdict(self):
        if self.target is None or self.ratio is None:
            return "info"
        m = self.ratio["median"]
        ok = m >= self.target if self.direction == HIGHER else m <= self.target
        return "PASS" if ok else "MISS"


def build_rows(raw):
    rows = []

    # 1. Health probe.
    rs = rounds_of(raw, "health", "service", "nginx")
    if rs:
        svc = [raw["health"]["service"][r]["rps"] for r in rs]
        ngx = [raw["health"]["nginx"][r]["rps"] for r in rs]
        secs = raw["health"]["service"][rs[0]].get("seconds", 10)
        rows.append(Row("health", f"GET /healthz requests/s (wrk -t2 -c64 -d{secs}s)",
                        summary(svc), summary(ngx), "nginx `return 200`, 2 workers",
                        [a / b for a, b in zip(svc, ngx)], "req/s", 0.8, HIGHER, "required"))

    # 2. Exec latency, median and p99 per round: (target, origin) of each.
    # The medians' bounds and sh's p99 bound are the project's; python's p99 bound is this
    # suite's own.
    targets = {"sh": ((1.15, "required"), (1.3, "required")),
               "python": ((1.05, "required"), (1.5, "set here"))}
    for lang, code in (("sh", "true"), ("python", "pass")):
        fig = f"exec_{lang}"
        rs = rounds_of(raw, fig, "service", "direct")
        if not rs:
            continue
        for stat, pick, tgt in (("median", lambda v: summary(v)["median"], targets[lang][0]),
                                ("p99", lambda v: percentile(v, 99), targets[lang][1])):
            svc = [pick(raw[fig]["service"][r]["ms"]) for r in rs]
            dir_ = [pick(raw[fig]["direct"][r]["ms"]) for r in rs]
            # What the service adds in absolute terms: the same statistic of the paired
            # differences (service minus the direct start beside it), in µs.
            added = [pick([(s - d) * 1000 for s, d in zip(raw[fig]["service"][r]["ms"],
                                                          raw[fig]["direct"][r]["ms"])])
                     for r in rs]
            rows.append(Row(f"{fig}_{stat}", f"POST /exec {lang} `{code}`: {stat} latency",
                            summary(svc), summary(dir_),
                            f"/usr/bin/{'sh' if lang == 'sh' else 'python3'} on the script, started directly beside each run",
                            [a / b for a, b in zip(svc, dir_)], "ms", tgt[0], LOWER, tgt[1],
                            f"the service adds {fmt(summary(added)['median'])} µs "
                            f"({fmt(summary(added)['min'])} to {fmt(summary(added)['max'])}), "
                            f"the {stat} of the paired differences"))

    # 3. Time to first event.
    rs = rounds_of(raw, "ttfe", "service", "direct")
    if rs:
        svc = [raw["ttfe"]["service"][r]["first_ms"][0] for r in rs]
        first = [raw["ttfe"]["direct"][r]["first_ms"][0] for r in rs]
        total = [raw["ttfe"]["direct"][r]["total_ms"][0] for r in rs]
        rows.append(Row("ttfe_vs_run", "time to first event (`echo first; sleep 1`), vs the program's run time",
                        summary(svc), summary(total), "the program's whole run, started directly",
                        [a / b for a, b in zip(svc, total)], "ms", 0.05, LOWER, "set here",
                        "the line must arrive while the program still runs"))
        rows.append(Row("ttfe_vs_first", "time to first event, vs first byte on a direct pipe",
                        summary(svc), summary(first), "first byte of the program on a pipe",
                        [a / b for a, b in zip(svc, first)], "ms", None, LOWER, "info"))

    # 4. Stream throughput (MiB of program output per second).
    for kind, tgt, origin in (("printable", 0.7, "required"), ("escapes", 0.25, "set here")):
        fig = f"stream_{kind}"
        rs = rounds_of(raw, fig, "service", "direct")
        if not rs:
            continue
        svc = [10 / raw[fig]["service"][r]["seconds"] for r in rs]
        dir_ = [10 / raw[fig]["direct"][r]["seconds"] for r in rs]
        wire = raw[fig]["service"][rs[0]]["stream_bytes"] / MIB
        rows.append(Row(fig, f"10 MiB stream, {kind} output ({wire:.1f} MiB on the wire)",
                        summary(svc), summary(dir_), "the same `sh` script on a pipe, read to its end",
                        [a / b for a, b in zip(svc, dir_)], "MiB/s", tgt, HIGHER, origin))

    # 5. Listings.
    rs = rounds_of(raw, "list_big", "service", "openssl", "openssl_cpu0")
    if rs:
        svc = [1000 / raw["list_big"]["service"][r]["seconds"][0] for r in rs]
        for side, label in (("openssl", "`openssl dgst -sha256` (one process)"),
                            ("openssl_cpu0", "`taskset -c 0 openssl dgst -sha256`")):
            base = [1000 / raw["list_big"][side][r]["seconds"][0] for r in rs]
            rows.append(Row(f"list_big_{side}", "GET /files, 1000 files of 1 MiB: MiB/s digested",
                            summary(svc), summary(base), label,
                            [a / b for a, b in zip(svc, base)], "MiB/s", 1.6, HIGHER, "required"))
        # Where the cores went: the service's CPU time per listing beside openssl's, and how
        # many cores the service kept busy. A shared machine that leaves the service one core
        # shows here rather than as a slower digest.
        if "pid_cpu" in raw["list_big"]["service"][rs[0]]:
            scpu = [raw["list_big"]["service"][r]["pid_cpu"][0] for r in rs]
            ocpu = [raw["list_big"]["openssl"][r]["child_cpu"][0] for r in rs]
            wall = [raw["list_big"]["service"][r]["seconds"][0] for r in rs]
            rows.append(Row("list_big_cpu", "GET /files, 1000 files of 1 MiB: CPU seconds per listing",
                            summary(scpu), summary(ocpu), "openssl's CPU seconds (user + system)",
                            [o / s for s, o in zip(scpu, ocpu)], "s", None, HIGHER, "info",
                            "ratio = openssl CPU / service CPU (> 1: the service spends less per byte)"))
            rows.append(Row("list_big_cores", "GET /files, 1000 files of 1 MiB: cores kept busy",
                            summary([c / w for c, w in zip(scpu, wall)]), summary([2.0] * len(rs)),
                            "cores of the machine", [c / w / 2.0 for c, w in zip(scpu, wall)],
                            "cores", None, HIGHER, "info"))
    rs = rounds_of(raw, "list_small", "service", "find_cat")
    if rs:
        svc = [raw["list_small"]["service"][r]["seconds"][0] * 1000 for r in rs]
        base = [raw["list_small"]["find_cat"][r]["seconds"][0] * 1000 for r in rs]
        rows.append(Row("list_small", "GET /files, 20000 files of 1 KiB in 100 folders: time",
                        summary(svc), summary(base), "`find -type f -print0 | xargs -0 cat`",
                        [b / a for a, b in zip(svc, base)], "ms", 1.0, HIGHER, "required",
                        "ratio = baseline time / service time (>= 1: no slower)"))

    # 6. Download.
    rs = rounds_of(raw, "download", "service", "nginx")
    if rs:
        svc = [1024 / raw["download"]["service"][r]["seconds"][0] for r in rs]
        base = [1024 / raw["download"]["nginx"][r]["seconds"][0] for r in rs]
        rows.append(Row("download", "GET /files/big.bin, 1 GiB to /dev/null with curl",
                        summary(svc), summary(base), "nginx, sendfile on",
                        [a / b for a, b in zip(svc, base)], "MiB/s", 0.95, HIGHER, "required"))

    # 9. Exec latency on a workspace of 20000 files (every size is in its own section).
    ws = workspace_rows(raw)
    for files, svc, base, ratios in ws:
        if files == WS_TARGET_FILES:
            rows.append(Row("exec_ws_20000", "POST /exec sh `true` on 20000 files of 1 KiB in 100 folders: median latency",
                            summary(svc), summary(base), WS_BASELINE,
                            ratios, "ms", WS_TARGET, LOWER, "required", f"aim {WS_AIM}"))
    return rows


# Exec latency against workspace size: the targets are on 20000 and 100000 files.
WS_TARGET_FILES, WS_TARGET, WS_AIM = 20000, 1.1, 0.6
WS_LARGE_FILES, WS_LARGE_TARGET = 100000, 0.5
WS_BASELINE = "one walk by `find DIR -type f -printf '%s %T@\\n'`"


def workspace_rows(raw):
    """(files, service p50 per round, find p50 per round, ratio per round), by size, in ms."""
    out = []
    sizes = sorted(int(f[3:]) for f in raw if f.startswith("ws_"))
    for files in sizes:
        fig = f"ws_{files}"
        rs = rounds_of(raw, fig, "service", "find")
        if not rs:
            continue
        svc = [summary(raw[fig]["service"][r]["ms"])["median"] for r in rs]
        base = [summary(raw[fig]["find"][r]["seconds"])["median"] * 1000 for r in rs]
        out.append((files, svc, base, [a / b for a, b in zip(svc, base)]))
    return out


# Workspaces up to 1,000,000 files: targets on the largest (time as a ratio to one find walk,
# memory as the rise above the idle process, in KiB).
SCALE_LARGEST = 1000000
SCALE_RUN_TARGET, SCALE_LIST_TARGET = 0.6, 2.0
SCALE_PEAK_TARGET, SCALE_AFTER_TARGET = 64 * 1024, 4 * 1024


def scale_rows(raw):
    """(files, {side: {"ms", "ratio", "peak", "after"}: lists over rounds}) by size: time in
    ms, its ratio to the find walk of the same round, the peak rise above the resident memory
    before the workload and what is still held 2 s after (KiB, above the process's idle)."""
    out = []
    sizes = sorted(int(f[6:]) for f in raw if f.startswith("scale_"))
    for files in sizes:
        fig = f"scale_{files}"
        rs = rounds_of(raw, fig, "find", "run", "list")
        if not rs:
            continue
        per = {}
        for side in ("run", "list"):
            d = [raw[fig][side][r] for r in rs]
            find = [raw[fig]["find"][r]["seconds"][0] * 1000 for r in rs]
            idle = [raw[fig]["run"][r]["mem"]["rss_before"] for r in rs]
            peak = [x["mem"]["rss_peak_sampled"] - x["mem"]["rss_before"] for x in d]
            if side == "run":  # a fresh process: its high-water mark is the run's
                peak = [max(p, x["mem"]["hwm_after"] - x["mem"]["rss_before"])
                        for p, x in zip(peak, d)]
            per[side] = {"ms": [x["ms"] for x in d], "find": find,
                         "ratio": [x["ms"] / f for x, f in zip(d, find)],
                         "peak": peak,
                         "after": [x["rss_2s_after"] - i for x, i in zip(d, idle)]}
        out.append((files, per))
    return out


def plot_scale(scale, plots):
    with open(os.path.join(plots, "scale.dat"), "w") as f:
        for files, per in scale:
            vals = []
            for side in ("run", "list"):
                s = summary(per[side]["peak"])
                vals += [s["median"] / 1024, s["min"] / 1024, s["max"] / 1024]
            f.write(f"{files or 100} " + " ".join(f"{v:.3f}" for v in vals) + "\n")
    gnuplot(
        f"""
set terminal pngcairo noenhanced size 1000,600 font ",10"
set output "memory_scale.png"
set title "Peak resident memory above idle against workspace size\\n(points: median over rounds; whiskers: min-max)"
set logscale x
set xrange [60:2000000]
set xtics ("empty" 100, "1,000" 1000, "20,000" 20000, "100,000" 100000, "1,000,000" 1000000)
set xlabel "files in the workspace (log scale)"
set ylabel "MiB above idle"
set yrange [0:{SCALE_PEAK_TARGET / 1024 * 1.15:.0f}]
set grid
set key top left
plot "scale.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#cc3311" title "POST /exec sh 'true' (both snapshots)", \\
     "" using 1:2:3:4 with yerrorbars lc rgb "#cc3311" pt 0 notitle, \\
     "" using 1:5 with linespoints lw 2 pt 5 lc rgb "#0077bb" title "GET /files (streamed)", \\
     "" using 1:5:6:7 with yerrorbars lc rgb "#0077bb" pt 0 notitle, \\
     {SCALE_PEAK_TARGET / 1024:.0f} with lines dt 2 lc rgb "gray" title "target on 1,000,000 files"
""",
        plots,
    )


PHASES = ("request", "lock", "snapshot_before", "script", "spawn", "exit", "drain",
          "snapshot_after", "digests", "result")


def phase_table(raw):
    """{workspace: ({phase: summary of µs}, summary of the per-run sums, client summary µs, n)}."""
    out = {}
    for ws in ("empty", "small"):
        fig = f"phases_{ws}"
        if 1 not in raw[fig]["service"] or 1 not in raw[fig]["client"]:
            continue
        runs = raw[fig]["service"][1]["phases_us"]
        per = {p: summary([run[p] for run in runs]) for p in PHASES}
        sums = summary([sum(run[p] for p in PHASES) for run in runs])
        client = summary([v * 1000 for v in raw[fig]["client"][1]["ms"]])
        out[ws] = (per, sums, client, len(runs))
    return out


def memory_rows(raw):
    """(name, value summary KiB, reference summary, ratio list, target KiB, verdict, note)."""
    out = []
    rs = sorted(raw["mem_idle"]["service"])
    if not rs:
        return out
    idle = [raw["mem_idle"]["service"][r]["VmRSS"] for r in rs]
    out.append(("idle VmRSS (0.5 s after start)", summary(idle), 4096, "< 4 MiB",
                [v / 4096 for v in idle], "required"))
    probe = [raw["mem_after_probe"]["service"][r]["VmRSS"] for r in rs]
    out.append(("VmRSS after one health probe", summary(probe), None, "info", None, "info"))
    for kind in ("printable", "escapes"):
        fig = f"mem_stream_{kind}"
        peak = [max(raw[fig]["service"][r]["hwm_after"], raw[fig]["service"][r]["rss_peak_sampled"])
                for r in rs]
        deltas = [p - i for p, i in zip(peak, idle)]
        out.append((f"peak of a 10 MiB {kind} stream (VmHWM), minus idle", summary(deltas), 2048,
                    "< idle + 2 MiB", [d / 2048 for d in deltas], "required"))
    peak = [raw["mem_list_small"]["service"][r]["hwm_after"] for r in rs]
    out.append(("peak of a 20000-file listing (VmHWM)", summary(peak), 32768, "< 32 MiB",
                [p / 32768 for p in peak], "required"))
    # One `sh true` run over 100000 files: its two snapshots held at once, at the peak. The
    # idle figure is the same fresh process's, just before the run.
    rs = sorted(raw["mem_exec_100k"]["service"])
    if rs:
        d = [raw["mem_exec_100k"]["service"][r] for r in rs]
        rise = [max(x["hwm_after"], x["rss_peak_sampled"]) - x["rss_before"] for x in d]
        out.append(("peak of one `sh true` run over 100000 files (VmHWM), minus idle VmRSS",
                    summary(rise), None, "info", None, "info"))
    return out


def micro_rows(out):
    path = os.path.join(out, "micro.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        data = json.load(f)
    per = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration":
            per[b["run_name"]].append(b["bytes_per_second"] / 1e6)
    copy = summary(per.get("copy/ascii/32768", [1.0]))
    rows = []
    for name in sorted(per):
        s = summary(per[name])
        rows.append((name, s, [v / copy["median"] for v in per[name]]))
    return rows, copy


# --- plots ----------------------------------------------------------------------------------
def gnuplot(script, cwd):
    subprocess.run(["gnuplot"], input=script.encode(), cwd=cwd, check=True)


def plot_ratios(rows, plots):
    with open(os.path.join(plots, "ratios.dat"), "w") as f:
        for i, r in enumerate(r for r in rows if r.target is not None):
            if r.ratio is None:
                continue
            tgt = r.target if r.target is not None else "NaN"
            label = r.key.replace("_", "-") + (" (>=)" if r.direction == HIGHER else " (<=)")
            f.write(f'{i} "{label}" {r.ratio["median"]} {r.ratio["min"]} {r.ratio["max"]} {tgt}\n')
    gnuplot(
        """
set terminal pngcairo size 1200,600 font ",10"
set output "ratios.png"
set title "Service / baseline ratio per figure (bars: median, whiskers: min-max over rounds; triangles: target)"
set logscale y
set ylabel "ratio (log scale)"
set grid ytics
set style fill solid 0.6
set boxwidth 0.6
set xtics rotate by -35 left
set rmargin 10
set bmargin 7
set key top left
plot "ratios.dat" using 1:3:xtic(2) with boxes lc rgb "#4477aa" title "median ratio", \\
     "" using 1:3:4:5 with yerrorbars lc rgb "black" pt 0 title "min-max", \\
     "" using 1:6 with points pt 9 ps 1.8 lc rgb "#cc3311" title "target", \\
     1 with lines dt 2 lc rgb "gray" title "1 = baseline"
""",
        plots,
    )


def plot_latency(raw, plots):
    series = []
    for fig, lang in (("exec_sh", "sh"), ("exec_python", "python")):
        for side in ("service", "direct"):
            samples = sorted(v for r in raw[fig][side].values() for v in r["ms"])
            if not samples:
                continue
            name = f"{lang}_{side}"
            with open(os.path.join(plots, f"lat_{name}.dat"), "w") as f:
                for i, v in enumerate(samples):
                    f.write(f"{v} {(i + 1) / len(samples)}\n")
            series.append(name)
    if not series:
        return
    colors = {"sh_service": "#cc3311", "sh_direct": "#ee7733",
              "python_service": "#0077bb", "python_direct": "#33bbee"}
    plot = ", ".join(
        f'"lat_{n}.dat" using 1:2 with lines lw 2 lc rgb "{colors[n]}" '
        f'title "{n.replace("_", " ")}{" (POST /exec)" if "service" in n else " (started directly)"}"'
        for n in series)
    gnuplot(
        f"""
set terminal pngcairo size 1000,600 font ",10"
set output "exec_latency.png"
set title "Exec latency distribution, all rounds pooled (CDF)"
set logscale x
set xlabel "latency, ms (log scale)"
set ylabel "fraction of runs"
set grid
set key bottom right
plot {plot}
""",
        plots,
    )


def plot_memory(mem, plots):
    with open(os.path.join(plots, "memory.dat"), "w") as f:
        i = 0
        for name, s, tgt, _, ratios, _ in mem:
            if ratios is None:
                continue
            short = ("idle" if name.startswith("idle") else
                     "listing, 20000 files" if "listing" in name else
                     "stream rise, " + ("printable" if "printable" in name else "escapes"))
            f.write(f'{i} "{short}" {s["median"]/1024} {s["min"]/1024} {s["max"]/1024} {tgt/1024}\n')
            i += 1
    gnuplot(
        """
set terminal pngcairo size 1000,500 font ",10"
set output "memory.png"
set title "Resident memory (MiB; stream rows are the rise above idle)"
set ylabel "MiB"
set grid ytics
set style fill solid 0.6
set boxwidth 0.6
set yrange [0:40]
set key top left
plot "memory.dat" using 1:3:xtic(2) with boxes lc rgb "#117733" title "median", \\
     "" using 1:3:4:5 with yerrorbars lc rgb "black" pt 0 title "min-max", \\
     "" using 1:6 with points pt 9 ps 1.8 lc rgb "#cc3311" title "target (below)"
""",
        plots,
    )


def plot_workspace(ws, plots):
    # A log axis has no 0: the empty workspace is drawn at 100 and labelled as such.
    with open(os.path.join(plots, "workspace.dat"), "w") as f:
        for files, svc, base, _ in ws:
            a, b = summary(svc), summary(base)
            f.write(f"{files or 100} {a['median']} {a['min']} {a['max']} "
                    f"{b['median']} {b['min']} {b['max']}\n")
    gnuplot(
        """
set terminal pngcairo noenhanced size 1000,600 font ",10"
set output "workspace_size.png"
set title "POST /exec sh 'true' against workspace size, beside one find walk of the same tree\\n(points: median over rounds of each round's p50; whiskers: min-max)"
set logscale xy
set xrange [60:170000]
set xtics ("empty" 100, "1,000" 1000, "20,000" 20000, "100,000" 100000)
set xlabel "files in the workspace (1 KiB each; log scale)"
set ylabel "latency, ms (log scale)"
set grid
set key top left
plot "workspace.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#cc3311" title "service: POST /exec, p50", \\
     "" using 1:2:3:4 with yerrorbars lc rgb "#cc3311" pt 0 notitle, \\
     "" using 1:5 with linespoints lw 2 pt 5 lc rgb "#0077bb" title "find -type f -printf '%s %T@', p50", \\
     "" using 1:5:6:7 with yerrorbars lc rgb "#0077bb" pt 0 notitle
""",
        plots,
    )


METHOD = """## Method and targets

- **Health probe**: `wrk -t2 -c64` against the service and against nginx (`return 200` with the
  service's own health body, `default_type application/json`, 2 workers, keep-alive), the two
  alternating which goes first. wrk shares the 2 cores with the server in both cases. Target
  (required): at least 0.8x nginx's rate.
- **Exec latency**: one keep-alive connection posts the program again and again (5 warm-up runs,
  then 200 for `sh`, 60 for `python`), from sending the request to the end of the reply. The
  baseline is the same interpreter started directly on a script file holding the same code
  (`posix_spawn`, standard input from /dev/null, then a wait for its exit), by the same client
  process, once beside every run, the two alternating which goes first. This machine's speed
  drifts by 10-20% over seconds (it is shared): a block of one side's runs and then a block of
  the other's would measure the drift as much as the service.
  Targets (required): the service's median at most 1.15x the direct start for `sh` and 1.05x for
  `python`, and `sh`'s p99 at most 1.3x (a run costs two workspace snapshots, a script file, a
  spawn and the event stream on top of a 1-4 ms start). Target set here: `python`'s p99 at most
  1.5x.
- **Exec latency against workspace size**: one service per workspace of 0, 1000 (10 folders of
  100), 20000 (100 folders of 200) and 100000 files (500 folders of 200), all of 1 KiB, every
  tree walked once beforehand so the page cache holds it. Per round, `sh true` is posted 100
  times (0 and 1000 files, after 5 warm-up runs) or 20 and 15 times (20000 and 100000, after 2),
  and beside it, alternating which goes first, `find DIR -type f -printf '%s %T@\\n' >/dev/null`
  walks the same tree (started without a shell, 21 or 7 or 5 times after one warm-up walk): one
  walk that reads every file's size and time, where a run takes two snapshots. The figure is
  each side's p50 in the round; the ratio is taken per round. Target (required): at most 1.1x
  find on 20000 files; the aim is 0.6x. The other sizes are for information.
- **Phases of a run**: the same service built with `-DKIVOSH_PHASE_TRACE=ON` (its own build
  directory; every other figure measures the release binary) writes each request's wall time by
  phase to its stderr. `sh true` is posted 200 times on an empty workspace and 20 times on the
  20000 files, the warm-up runs' lines dropped. No target: it says where the time of the figures
  above goes.
- **Time to first event**: `echo first; sleep 1`, from sending the request to the first `event:`
  bytes. Target set here: at most 5% of the program's run time (the line is streamed while the
  program runs, not delivered at its end); the ratio to the first byte on a direct pipe is shown
  for information.
- **Stream throughput**: the program is `cat` of a 10 MiB file (the same `sh` script in both
  sides), once printable text lines, once bytes that all need escaping (`< > & " \\` and control
  bytes; about 4x larger once escaped). The client reads the reply into one buffer until the
  service closes the connection and checks the result event (exit 0, not truncated). The baseline
  reads the same program's stdout pipe to its end. Target (required): 0.7x the raw pipe's rate
  for printable output; set here: a quarter for escape-heavy output (four bytes on the wire for
  every byte of output).
- **Listings**: `curl` of `GET /files` (page cache warm for every side, nothing dropped) against
  `openssl dgst -sha256` over the same 1000 files in one process, also pinned to one core, and
  against `find -type f -print0 | xargs -0 cat` for the 20000 small files.
- **Download**: `curl -o /dev/null` of the same 1 GiB file from the service and from nginx
  (`sendfile on`, `tcp_nopush on`, nginx's default 2 MiB `sendfile_max_chunk`), alternating
  which goes first.
- **Workspaces up to 1,000,000 files**: trees of 0, 1000, 20000 and 100000 files of 1 KiB (as
  above) and 1,000,000 empty files in 1000 folders, each walked once beforehand. Per round and
  size: one find walk, then a fresh service, 0.5 s idle, one `sh true` run, 2 s, one listing,
  2 s. Targets (required): on 1,000,000 files a run at most 0.6x and a listing at most 2x one
  find walk, the peak of either at most 64 MiB above idle, and after either the process back
  within 4 MiB of idle. On 100,000 files (the workspace-size table, more runs) a run at most 0.5x
  one find walk.
- **Memory of a 100000-file run**: a fresh service on the 100000-file workspace, 0.5 s idle, then
  one `sh true` run; VmHWM after it (or the sampled peak, if higher) minus the VmRSS just before.
  No target.
- **Micro benchmarks**: Google Benchmark, 5 repetitions of at least 0.2 s each; MB/s of input.
- **Why a figure is what it is**: `bench/profile health|exec_sh|stream_printable|stream_escapes|list_big|idle_memory`
  samples the service with perf under that workload (or attributes an idle process's resident
  pages) and writes `bench/out/profile-WORKLOAD.txt`.
- Each side of a figure is measured in the same round, one after the other; rounds repeat the
  pair, and the ratio is computed per round. The table's PASS/MISS judges the median ratio.
"""


# --- RESULTS.md -----------------------------------------------------------------------------
def main(out, bench):
    raw = load_raw(out)
    rows = build_rows(raw)
    mem = memory_rows(raw)
    micro = micro_rows(out)
    plots = os.path.join(bench, "plots")
    os.makedirs(plots, exist_ok=True)
    plot_ratios(rows, plots)
    plot_latency(raw, plots)
    if mem:
        plot_memory(mem, plots)
    ws = workspace_rows(raw)
    if ws:
        plot_workspace(ws, plots)
    scale = scale_rows(raw)
    if scale:
        plot_scale(scale, plots)
    phases = phase_table(raw)
    for f in os.listdir(plots):
        if f.endswith(".dat"):
            os.remove(os.path.join(plots, f))

    model, cores = cpu_line()
    read = lambda name: open(os.path.join(out, name)).read().strip() if os.path.exists(os.path.join(out, name)) else "?"
    # The run's start (when its first file was written), not the time of this report.
    started = os.path.getmtime(os.path.join(out, "load_start.txt"))
    now = datetime.datetime.fromtimestamp(started, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    md = []
    md.append("# kivosh-exec benchmarks\n")
    md.append(f"Machine: {model}, {cores} cores, Linux {platform.release()}, {now}. "
              f"Load average at start {read('load_start.txt').split()[0]}, at end "
              f"{read('load_end.txt').split()[0]} (the machine is shared; compare ratios, not times). "
              f"Binary: `{read('version.txt').splitlines()[0] if read('version.txt') != '?' else '?'}`. "
              f"Run took {read('elapsed.txt')} s.\n")
    md.append("Produced by `bench/run`. Every figure is measured beside its baseline in the same "
              "round; the ratio is taken per round and the table shows its median with the min and "
              "max over the rounds, and each side as median (min-max). Targets marked *required* are "
              "the project's; *set here* targets are this suite's reading of the design's "
              "performance promises (see Method and targets below). PASS/MISS judges the median ratio.\n")
    md.append("| figure | service | baseline | ratio median (min-max) | target | |")
    md.append("|---|---|---|---|---|---|")
    for r in rows:
        tgt = f"{r.direction} {r.target} ({r.origin})" if r.target is not None else "-"
        name = f"{r.name} (*{r.note}*)" if r.note else r.name
        md.append(f"| {name} | {spread(r.svc, r.unit)} | {spread(r.base, r.unit)}: {r.base_name} | "
                  f"**{fmt(r.ratio['median'])}** ({fmt(r.ratio['min'])}-{fmt(r.ratio['max'])}) | {tgt} | {r.verdict} |")
    md.append("")
    if mem:
        md.append("## Resident memory\n")
        md.append("From /proc/PID/status of a fresh service process per round (3 rounds): VmRSS at "
                  "idle, and VmHWM (the kernel's high-water mark, cross-checked by sampling VmRSS "
                  "every millisecond) after each workload. The ratio is value / target (< 1 meets it).\n")
        md.append("| figure | KiB, median (min-max) | target | ratio to target | |")
        md.append("|---|---|---|---|---|")
        for name, s, tgt, tgt_text, ratios, origin in mem:
            if ratios is None:
                md.append(f"| {name} | {spread(s)} | - | - | info |")
                continue
            rs = summary(ratios)
            verdict = "PASS" if s["median"] < tgt else "MISS"
            md.append(f"| {name} | {spread(s)} | {tgt_text} ({origin}) | {fmt(rs['median'])} "
                      f"({fmt(rs['min'])}-{fmt(rs['max'])}) | {verdict} |")
        md.append("")
    if ws:
        md.append("## Exec latency against workspace size\n")
        md.append("`sh true` posted to a service whose workspace holds this many files of 1 KiB, "
                  "beside one walk of the same tree by `find DIR -type f -printf '%s %T@\\n'` "
                  "(a run walks it twice: before and after). Each side's p50 per round, as median "
                  "(min-max) over the rounds; the ratio service / find is taken per round. The "
                  "20000-file row is also in the table above.\n")
        md.append("| files | service p50, ms | find p50, ms | ratio median (min-max) | target | |")
        md.append("|---|---|---|---|---|---|")
        for files, svc, base, ratios in ws:
            rs = summary(ratios)
            if files == WS_TARGET_FILES:
                tgt = f"{LOWER} {WS_TARGET} (required; aim {WS_AIM})"
                verdict = "PASS" if rs["median"] <= WS_TARGET else "MISS"
            elif files == WS_LARGE_FILES:
                tgt = f"{LOWER} {WS_LARGE_TARGET} (required)"
                verdict = "PASS" if rs["median"] <= WS_LARGE_TARGET else "MISS"
            else:
                tgt, verdict = "-", "info"
            md.append(f"| {files:,} | {spread(summary(svc))} | {spread(summary(base))} | "
                      f"**{fmt(rs['median'])}** ({fmt(rs['min'])}-{fmt(rs['max'])}) | {tgt} | {verdict} |")
        md.append("")
        md.append("![workspace size](plots/workspace_size.png)\n")
    if scale:
        md.append("## Workspaces up to 1,000,000 files\n")
        md.append("For each size a fresh service: one `sh true` run, then one `GET /files` (read "
                  "to its end by curl), each beside one walk of the same tree by "
                  "`find DIR -type f -printf '%s %T@\\n'` in the same round; VmRSS sampled every "
                  "millisecond meanwhile (and the fresh process's VmHWM for the run). *peak* is the "
                  "rise above the resident memory just before the workload, *after* what is still "
                  "held 2 s after it, above the idle process. 3 rounds: median (min-max). The "
                  "100,000 and 1,000,000-file trees hold 1 KiB and empty files respectively.\n")
        md.append("| files | run, ms | listing, ms | find, ms | run / find | listing / find "
                  "| run peak, MiB | listing peak, MiB | after run, MiB | after listing, MiB |")
        md.append("|---|---|---|---|---|---|---|---|---|---|")
        mib = lambda v: [x / 1024 for x in v]
        for files, per in scale:
            md.append(f"| {files:,} | {spread(summary(per['run']['ms']))} | "
                      f"{spread(summary(per['list']['ms']))} | {spread(summary(per['run']['find']))} | "
                      f"**{spread(summary(per['run']['ratio']))}** | **{spread(summary(per['list']['ratio']))}** | "
                      f"{spread(summary(mib(per['run']['peak'])))} | {spread(summary(mib(per['list']['peak'])))} | "
                      f"{spread(summary(mib(per['run']['after'])))} | {spread(summary(mib(per['list']['after'])))} |")
        md.append("")
        largest = [per for files, per in scale if files == SCALE_LARGEST]
        if largest:
            per = largest[0]
            md.append("Targets (required) on 1,000,000 files:\n")
            md.append("| figure | value, median (min-max) | target | |")
            md.append("|---|---|---|---|")
            checks = [
                ("run / one find walk", per["run"]["ratio"], SCALE_RUN_TARGET, "x", 1),
                ("listing / one find walk", per["list"]["ratio"], SCALE_LIST_TARGET, "x", 1),
                ("run: peak above idle, MiB", per["run"]["peak"], SCALE_PEAK_TARGET, " MiB", 1024),
                ("listing: peak above idle, MiB", per["list"]["peak"], SCALE_PEAK_TARGET, " MiB", 1024),
                ("held 2 s after the run, MiB", per["run"]["after"], SCALE_AFTER_TARGET, " MiB", 1024),
                ("held 2 s after the listing, MiB", per["list"]["after"], SCALE_AFTER_TARGET, " MiB", 1024),
            ]
            for name, vals, tgt, unit, div in checks:
                s_ = summary([v / div for v in vals])
                verdict = "PASS" if s_["median"] <= tgt / div else "MISS"
                md.append(f"| {name} | {spread(s_)} | {LOWER} {fmt(tgt / div)}{unit} | {verdict} |")
            md.append("")
        md.append("![peak memory against workspace size](plots/memory_scale.png)\n")
    if phases:
        md.append("## Phases of one run of `sh true`\n")
        md.append("From the phase-traced build (`-DKIVOSH_PHASE_TRACE=ON`; only this table): wall "
                  "time of each phase of a request in µs, median (min-max) over the runs, warm-up "
                  "runs dropped. *request* reads and decodes the body, *lock* waits for the run "
                  "lock, *snapshot_before* and *snapshot_after* walk the workspace, *script* writes "
                  "the script file, *spawn* starts the child, *exit* lasts until its exit is seen "
                  "(mostly the interpreter's own run), *drain* until its output has ended, "
                  "*digests* compares the snapshots and digests what changed, *result* writes the "
                  "result event. The client's latency of the same runs adds the loopback HTTP "
                  "exchange and the client's own parsing to the sum.\n")
        names = {"empty": "empty workspace", "small": "20000 files"}
        cols = [ws_ for ws_ in ("empty", "small") if ws_ in phases]
        md.append("| phase | " + " | ".join(
            f"{names[c]} ({phases[c][3]} runs), µs" for c in cols) + " |")
        md.append("|---|" + "---|" * len(cols))
        for p in PHASES:
            md.append(f"| {p} | " + " | ".join(spread(phases[c][0][p]) for c in cols) + " |")
        md.append("| **sum of the phases** | " + " | ".join(
            f"**{spread(phases[c][1])}**" for c in cols) + " |")
        md.append("| client-measured latency (p50 and range, same runs) | " + " | ".join(
            spread(phases[c][2]) for c in cols) + " |")
        md.append("")
    if micro:
        mrows, copy = micro
        md.append("## Micro benchmarks (Google Benchmark, 5 repetitions)\n")
        md.append("`kivosh::json::append_escaped` on 32 KiB inputs and "
                  "`kivosh::sseWriter::output_frame` of a 32 KiB chunk, in MB/s of input. The "
                  "baseline is a plain `std::string::append` of the same 32 KiB "
                  f"({fmt(copy['median'])} MB/s): the ratio says what the pass costs against a copy. "
                  "No target was given for these; they explain the stream figures.\n")
        md.append("| benchmark | MB/s median (min-max) | ratio to copy |")
        md.append("|---|---|---|")
        for name, s, ratios in mrows:
            rs = summary(ratios)
            md.append(f"| {name} | {spread(s)} | {rs['median']:.4f} |")
        md.append("")
    md.append("## Plots\n")
    md.append("![ratios](plots/ratios.png)\n")
    md.append("![exec latency](plots/exec_latency.png)\n")
    if mem:
        md.append("![memory](plots/memory.png)\n")
    md.append(METHOD)
    with open(os.path.join(bench, "RESULTS.md"), "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

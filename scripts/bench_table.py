#!/usr/bin/env python3
"""Prints every figure of Google Benchmark JSON outputs as one line: core, bare, ratio.

A figure is a pair of counters of one benchmark, `<name>` (the core) and `<name>_bare` (the bare
side), or a benchmark `BM_<X>` and its `BM_Baseline_<X>` (their wall times, and any counter both
have). A name ending in `_per_s` (or Google Benchmark's own `_per_second`) is a rate (higher is better); every other figure is a cost
(lower is better). The ratio says how many times the bare side's cost the core's is: core / bare
for costs, bare / core for rates; above 1 the core is slower.

When the output holds the repetitions themselves, each value is their median and the spread is
the lowest and highest ratio of one repetition; when it holds only aggregates
(--benchmark_report_aggregates_only), the medians are used and the spread is left out.

Usage: bench_table.py OUT.json [OUT.json ...]
"""

import json
import statistics
import sys

BARE = "_bare"
BASELINE = "BM_Baseline_"
# Keys of a benchmark entry that are not counters.
NOT_COUNTERS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
    "time_unit", "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
    "label", "skipped", "big_o", "rms",
}
# What Google Benchmark or this script adds to every benchmark.
OWN_FIGURES = {"time_ms", "items_per_second", "bytes_per_second"}
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def is_rate(name):
    return name.endswith(("_per_s", "_per_second"))


def runs_by_name(entries):
    """{run_name: [entry per repetition]}, the medians standing in when only aggregates exist."""
    reps, medians = {}, {}
    for e in entries:
        if e.get("error_occurred") or e.get("skipped"):
            continue
        name = e.get("run_name", e["name"])
        if e.get("run_type") == "aggregate":
            if e.get("aggregate_name") == "median":
                medians[name] = [e]
        else:
            reps.setdefault(name, []).append(e)
    for name, m in medians.items():
        reps.setdefault(name, m)
    return reps


def values(entries):
    """{figure: [value per repetition]} of one benchmark: its counters and its time in ms."""
    out = {}
    for e in entries:
        for k, v in e.items():
            if k not in NOT_COUNTERS and isinstance(v, (int, float)):
                out.setdefault(k, []).append(float(v))
        out.setdefault("time_ms", []).append(e["real_time"] * TO_MS[e.get("time_unit", "ns")])
    return out


def ratio(name, core, bare):
    if is_rate(name):
        return bare / core if core else float("inf")
    return core / bare if bare else float("inf")


def row(bench, name, core, bare):
    """One line's cells; `core` and `bare` list one value per repetition, in the same order."""
    r = ratio(name, statistics.median(core), statistics.median(bare))
    spread = ""
    if len(core) > 1 and len(core) == len(bare):
        per_rep = [ratio(name, c, b) for c, b in zip(core, bare)]
        r = statistics.median(per_rep)
        spread = f"{min(per_rep):.2f}-{max(per_rep):.2f}"
    return [f"{short_name(bench)} {name}", fmt(statistics.median(core)), fmt(statistics.median(bare)),
            f"{r:.2f}x", spread]


def fmt(v):
    if v == 0 or 0.01 <= abs(v) < 1e6:
        return f"{v:.3f}".rstrip("0").rstrip(".") if abs(v) < 100 else f"{v:.0f}"
    return f"{v:.3g}"


def short_name(run_name):
    """The run's name without the parts every run of it shares (iterations, time kind)."""
    keep = [p for p in run_name.split("/")
            if not p.startswith(("iterations:", "min_time:", "repeats:"))
            and p not in ("manual_time", "real_time")]
    return "/".join(keep)


def rows_of(runs):
    lines = []
    for bench, entries in runs.items():
        figures = values(entries)
        paired = False
        for name, core in figures.items():
            if name.endswith(BARE) or name + BARE not in figures:
                continue
            lines.append(row(bench, name, core, figures[name + BARE]))
            paired = True
        short = bench.split("/", 1)
        base = BASELINE + short[0][3:] if short[0].startswith("BM_") else None
        if base is not None:
            base_name = base + ("/" + short[1] if len(short) > 1 else "")
            if base_name in runs:
                bare = values(runs[base_name])
                # The benchmark's own counters when both have any; else their wall times.
                common = [n for n in figures if n in bare and not n.endswith(BARE)
                          and n not in OWN_FIGURES]
                for name in common or ["time_ms"]:
                    lines.append(row(bench, name, figures[name], bare[name]))
                paired = True
        if not paired and not bench.split("/")[0].startswith(BASELINE):
            lines.append([f"{short_name(bench)} time_ms", fmt(statistics.median(figures["time_ms"])),
                          "-", "-", ""])
    return lines


def main(paths):
    table = [["figure", "core", "bare", "core's cost (x bare)", "spread"]]
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"bench_table: {path} skipped: {e}", file=sys.stderr)
            continue
        table.extend(rows_of(runs_by_name(data.get("benchmarks", []))))
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    print("Ratio: how many times the bare side's cost the core's is (core/bare for times and")
    print("other costs, bare/core for rates, named *_per_s); medians of the repetitions.")
    for r in table:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])

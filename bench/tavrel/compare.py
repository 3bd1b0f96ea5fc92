"""Runs the tavrel benchmark program and numpy_bench.py one after the other in
one run and prints t_tavrel / t_numpy per case.

usage: compare.py BENCH_BINARY [--python PYTHON] [--only PREFIX ...] [--runs N]

With --runs N the two sides run alternately N times (ABAB...) and each case
prints the median ratio over the runs with its range. Matrix products also
print both sides' GFLOP/s."""
import statistics
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def tavrel_times(binary, prefixes):
    selection = ["--benchmark_filter=^(" + "|".join(prefixes) + ")"] if prefixes else []
    output = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"] + selection,
        check=True, capture_output=True, text=True).stdout
    times = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
        times[entry["run_name"]] = entry["real_time"] * unit
    return times


def numpy_times(python, prefixes):
    output = subprocess.run([python, os.path.join(HERE, "numpy_bench.py")] + prefixes,
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--only", nargs="*", default=[])
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    if args.runs > 1:
        return interleaved(args)
    ours = tavrel_times(args.binary, args.only)
    theirs = numpy_times(args.python, args.only)
    print(f"| {'case':<28} | {'tavrel':>10} | {'numpy':>10} | {'ratio':>6} |")
    print(f"|{'-' * 30}|{'-' * 12}|{'-' * 12}|{'-' * 8}|")
    for name, seconds in ours.items():
        if name not in theirs:
            continue
        print(f"| {name:<28} | {seconds * 1e6:>8.1f}us | {theirs[name] * 1e6:>8.1f}us | "
              f"{seconds / theirs[name]:>6.2f} |")
    for name, seconds in ours.items():
        if name.startswith("Matmul/") and name in theirs:
            m, k, n = (int(part) for part in name.split("/")[1:4])
            flops = 2.0 * m * n * k
            print(f"{name}: tavrel {flops / seconds * 1e-9:.1f} GFLOP/s, "
                  f"numpy {flops / theirs[name] * 1e-9:.1f} GFLOP/s")


def interleaved(args):
    ratios = {}
    ours_all, theirs_all = {}, {}
    for _ in range(args.runs):
        ours = tavrel_times(args.binary, args.only)
        theirs = numpy_times(args.python, args.only)
        for name, seconds in ours.items():
            if name in theirs:
                ratios.setdefault(name, []).append(seconds / theirs[name])
                ours_all.setdefault(name, []).append(seconds)
                theirs_all.setdefault(name, []).append(theirs[name])
    print(f"| {'case':<28} | {'tavrel':>10} | {'numpy':>10} | {'ratio (median, range)':>22} |")
    print(f"|{'-' * 30}|{'-' * 12}|{'-' * 12}|{'-' * 24}|")
    for name, values in ratios.items():
        print(f"| {name:<28} | {statistics.median(ours_all[name]) * 1e6:>8.1f}us | "
              f"{statistics.median(theirs_all[name]) * 1e6:>8.1f}us | "
              f"{statistics.median(values):>6.2f} ({min(values):.2f}-{max(values):.2f}){'':>6} |")


if __name__ == "__main__":
    main()

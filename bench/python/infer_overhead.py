"""Python overhead of Model inference against the exported C++ API, in one run.

Runs python_infer_bench (the C++ calls the module makes, timed one by one) on
the identity model of the tests, then the same calls through the vyruntime
module of the same build, and prints both with the overhead added by Python.

usage: taskset -c CPU PYTHON bench/python/infer_overhead.py BUILD_DIR [--rounds N] [--repeat N]
(PYTHON: the CPython 3.10 the module is built for, after scripts/setup.sh
/root/.pyenv/versions/3.10.13/bin/python3; BUILD_DIR: a Release build with
VY_BUILD_BENCH=ON, e.g. build/bench). On a busy
machine the wake-ups between the caller and the runtime's threads on other CPUs
swamp the figures; pinned to one CPU both sides pay the same hand-offs.
A BUILD_DIR that is not such a build (no folder, a file, a folder without the
benchmark program or the module) is named in one line, exit status 1."""
import argparse
import collections
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

BUILD_HINT = "a Release build with -DVY_BUILD_BENCH=ON (README, \"Tests and how long they take\")"


def percentiles(ns):
    ns = sorted(ns)
    at = lambda p: ns[int(p * (len(ns) - 1))]  # noqa: E731
    return {"median_ns": at(0.5), "p10_ns": at(0.1), "p90_ns": at(0.9)}


def time_each(rounds, call):
    ns = []
    clock = time.perf_counter_ns
    for _ in range(rounds):
        start = clock()
        call()
        ns.append(clock() - start)
    return percentiles(ns)


WINDOW = 8  # jobs in flight, as the C++ side


def async_throughput(model, x, rounds):
    """Jobs per second through infer_async and get, WINDOW of them in flight."""
    pending = collections.deque()
    start = time.perf_counter()
    for i in range(rounds):
        pending.append(model.infer_async([x]))
        while pending and (len(pending) == WINDOW or i + 1 == rounds):
            pending.popleft().get()
    return rounds / (time.perf_counter() - start)


def python_figures(path, rounds):
    import numpy as np
    import vyruntime as vy

    vy.set_log_level(vy.LogLevel.Warn)
    card = vy.Accelerator()
    model = vy.Model(path)
    model.launch(card)
    x = ((np.arange(48).reshape(1, 4, 4, 3) * 53) % 256 - 128).astype(np.float32)
    out = np.zeros_like(x)
    for _ in range(100):
        model.infer([x])
    figures = {
        "infer": time_each(rounds, lambda: model.infer([x])),
        "infer_into": time_each(rounds, lambda: model.infer([x], [out])),
    }
    model.dispose()
    config = vy.ModelConfig()
    config.set_async_pipeline_enabled(True)
    pipelined = vy.Model(path, config)
    pipelined.launch(card)
    async_throughput(pipelined, x, 100)
    figures["async_jobs_per_s"] = async_throughput(pipelined, x, rounds)
    pipelined.dispose()
    return figures


def count(text):
    """A whole number from 1, as --rounds and --repeat take."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number from 1, got {text!r}")
    return value


def checked_build(build):
    """The build's benchmark program, once the folder is found to hold it and
    the module; else one line and exit status 1."""
    if not os.path.isdir(build):
        what = "is not a folder" if os.path.exists(build) else "does not exist"
        sys.exit(f"infer_overhead: build folder {build} {what}; give {BUILD_HINT}")
    bench = os.path.join(build, "bench", "python", "python_infer_bench")
    if not (os.path.isfile(bench) and os.access(bench, os.X_OK)):
        sys.exit(f"infer_overhead: {build} has no benchmark program bench/python/python_infer_bench; "
                 f"give {BUILD_HINT}, or build its target python_infer_bench there")
    if not glob.glob(os.path.join(glob.escape(build), "python", "vyruntime.cpython-310*.so")):
        sys.exit(f"infer_overhead: no vyruntime module under {os.path.join(build, 'python')}; "
                 "build the target vyruntime_python")
    return bench


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=count, default=5000)
    parser.add_argument("--repeat", type=count, default=5, help="alternations of the C++ and the Python run")
    args = parser.parse_args()
    bench = checked_build(args.build)
    sys.path.insert(0, os.path.join(args.build, "python"))
    try:
        import vyruntime  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
    except ImportError as error:
        sys.exit(f"infer_overhead: cannot import vyruntime from {os.path.join(args.build, 'python')}: {error}")
    # The two sides alternate, so that a busy machine weighs on both alike;
    # each figure is the median of the runs' medians.
    cpp_runs, py_runs = [], []
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(args.repeat):
            done = subprocess.run([bench, directory, str(args.rounds)], capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit(f"{bench} failed with exit status {done.returncode}:\n{done.stderr}{done.stdout}")
            out = done.stdout
            # The card's connection report comes first on the same stream.
            cpp_runs.append(json.loads(out[out.index("\n{\n") + 1:]))
            py_runs.append(python_figures(cpp_runs[-1]["path"], args.rounds))
    print(f"{'call':<12} {'figure':<16} {'C++':>10} {'Python':>10} {'added':>10} {'ratio':>7}")
    for name in ("infer", "infer_into"):
        for figure, pick in (("median of runs", lambda v: percentiles(v)["median_ns"]), ("best run", min)):
            c = pick([r[name]["median_ns"] for r in cpp_runs])
            p = pick([r[name]["median_ns"] for r in py_runs])
            print(f"{name:<12} {figure:<16} {c / 1000:>8.1f}us {p / 1000:>8.1f}us {(p - c) / 1000:>8.1f}us "
                  f"{p / c:>7.2f}")
    c = percentiles([r["async_jobs_per_s"] for r in cpp_runs])["median_ns"]
    p = percentiles([r["async_jobs_per_s"] for r in py_runs])["median_ns"]
    print(f"infer_async + get, {WINDOW} in flight: C++ {c:.0f} jobs/s, Python {p:.0f} jobs/s, "
          f"Python/C++ {p / c:.2f} (median of runs)")
    print(json.dumps({"cpp": cpp_runs, "python": py_runs}))


if __name__ == "__main__":
    main()

"""Runs the host-layer benchmarks of vyruntime_bench and the same computations
with numpy in one run and prints t_runCPU / t_numpy per case.

usage: run_cpu_compare.py BENCH_BINARY [--python PYTHON]"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tavrel"))
from compare import tavrel_times  # noqa: E402

CASES = ["RunCPUReluOneElement", "DirectReluOneElement", "RunCPUOutputPassThrough", "RunCPUClipOneElement",
         "DirectClipOneElement", "Softmax1x1000", "Nms1000x80", "TopK50Of151936"]

NUMPY = r'''
import json, timeit
import numpy as np

rng = np.random.default_rng(0)
def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number

x = rng.uniform(-5, 5, (1, 1000)).astype(np.float32)
def softmax():
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)

xy = rng.uniform(0, 600, (1000, 2))
wh = rng.uniform(2, 50, (1000, 2))
boxes = np.concatenate([xy, xy + wh], axis=1).astype(np.float32)
scores = rng.uniform(0, 1, (80, 1000)).astype(np.float32)
x1, y1, x2, y2 = boxes.T
area = np.abs(x2 - x1) * np.abs(y2 - y1)
def nms():
    rows = []
    for c in range(80):
        order = np.argsort(-scores[c], kind="stable")
        while order.size:
            i = order[0]
            if scores[c, i] <= 0:
                break
            rows.append((0, c, i))
            rest = order[1:]
            w = np.maximum(np.minimum(x2[rest], x2[i]) - np.maximum(x1[rest], x1[i]), 0)
            h = np.maximum(np.minimum(y2[rest], y2[i]) - np.maximum(y1[rest], y1[i]), 0)
            inter = w * h
            order = rest[inter / (area[i] + area[rest] - inter) < 0.5]
    return rows

logits = rng.uniform(-10, 10, (1, 151936)).astype(np.float32)
def topk():
    part = np.argpartition(-logits, 50, axis=1)[:, :50]
    vals = np.take_along_axis(logits, part, axis=1)
    order = np.argsort(-vals, axis=1)
    return np.take_along_axis(vals, order, axis=1)

print(json.dumps({"Softmax1x1000": best(softmax, 2000), "Nms1000x80": best(nms, 3),
                  "TopK50Of151936": best(topk, 100)}))
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    # Layers the description refuses (NonMaxSuppression) log when built; the
    # timings are read from standard output.
    os.environ["VYRUNTIME_LOG_LEVEL"] = "OFF"
    ours = tavrel_times(args.binary, CASES)
    theirs = json.loads(subprocess.run([args.python, "-c", NUMPY], check=True, capture_output=True,
                                       text=True).stdout)
    print(f"| {'case':<24} | {'runCPU':>11} | {'numpy':>11} | {'ratio':>6} |")
    print(f"|{'-' * 26}|{'-' * 13}|{'-' * 13}|{'-' * 8}|")
    for name, seconds in ours.items():
        reference = theirs.get(name)
        numpy_text = f"{reference * 1e6:>9.2f}us" if reference else f"{'-':>11}"
        ratio = f"{seconds / reference:>6.2f}" if reference else f"{'-':>6}"
        print(f"| {name:<24} | {seconds * 1e6:>9.3f}us | {numpy_text} | {ratio} |")


if __name__ == "__main__":
    main()

"""Ratio tables of the conversion-kernel benchmarks against memcpy.

Usage: vyruntime_bench --benchmark_filter='^(Memcpy|Quantize|Dequantize|FloatToHalf|HalfToFloat|Uint8|Transpose)' \
           --benchmark_format=json > out.json
       python3 convert_ratios.py out.json

Two ratios per cell: against memcpy of the same source size, and against memcpy
of the same traffic (a copy of (source + destination) / 2 bytes).
"""
import json
import sys

# Destination bytes per source byte.
WIDEN = {"Quantize": 0.25, "Dequantize": 4.0, "FloatToHalf": 0.5, "HalfToFloat": 2.0}


def widen(name):
    for prefix, factor in WIDEN.items():
        if name.startswith(prefix):
            return factor
    return 1.0


def main(path):
    rows = json.load(open(path))["benchmarks"]
    speed = {}
    for row in rows:
        if row.get("run_type") == "aggregate" and row.get("aggregate_name") != "median":
            continue
        parts = row["name"].split("/")
        size = next(int(p) for p in parts[1:] if p.isdigit())
        speed.setdefault((parts[0], size), row["bytes_per_second"])
    sizes = [64 << 10, 1 << 20, 16 << 20]
    names = [n for n in dict.fromkeys(name for name, _ in speed) if n != "Memcpy"]
    label = lambda s: f"{s >> 20} MiB" if s >= 1 << 20 else f"{s >> 10} KiB"
    print("GB/s (x memcpy of the same source, x memcpy of the same traffic)")
    print("| kernel | " + " | ".join(label(s) for s in sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    print("| memcpy | " + " | ".join(f"{speed[('Memcpy', s)] / 1e9:.1f}" for s in sizes) + " |")
    for name in names:
        cells = []
        for s in sizes:
            v = speed.get((name, s))
            same = speed.get(("Memcpy", int(s * (1 + widen(name)) / 2)))
            if v is None:
                cells.append("-")
                continue
            cell = f"{v / 1e9:.1f} ({v / speed[('Memcpy', s)]:.2f}x"
            cell += f", {v / same:.2f}x)" if same else ")"
            cells.append(cell)
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1])

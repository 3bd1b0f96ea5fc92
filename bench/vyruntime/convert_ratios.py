"""Ratio table of the conversion-kernel benchmarks against memcpy of the same source.

Usage: vyruntime_bench --benchmark_filter='^(Memcpy|Quantize|Dequantize|FloatToHalf|HalfToFloat|Uint8|Transpose)' \
           --benchmark_format=json > out.json
       python3 convert_ratios.py out.json
"""
import json
import sys


def main(path):
    rows = json.load(open(path))["benchmarks"]
    speed = {}
    for row in rows:
        parts = row["name"].split("/")
        size = next(int(p) for p in parts[1:] if p.isdigit())
        speed[(parts[0], size)] = row["bytes_per_second"]
    sizes = sorted({size for _, size in speed})
    names = [n for n in dict.fromkeys(name for name, _ in speed) if n != "Memcpy"]
    label = lambda s: f"{s >> 20} MiB" if s >= 1 << 20 else f"{s >> 10} KiB"
    print("| kernel | " + " | ".join(f"{label(s)} GB/s (x memcpy)" for s in sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    print("| memcpy | " + " | ".join(f"{speed[('Memcpy', s)] / 1e9:.1f}" for s in sizes) + " |")
    for name in names:
        cells = []
        for s in sizes:
            v = speed.get((name, s))
            cells.append("-" if v is None else f"{v / 1e9:.1f} ({v / speed[('Memcpy', s)]:.2f}x)")
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1])

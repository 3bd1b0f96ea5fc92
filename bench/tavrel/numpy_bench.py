"""numpy timings of the operations in tensor_bench.cc, on the same shapes and
element types, single-threaded. Prints a JSON object: case name -> seconds per
call (median of several repeats)."""
import json
import os
import statistics
import sys
import timeit

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import numpy as np  # noqa: E402  (after the thread settings)


def filled(shape, dtype):
    values = (np.arange(int(np.prod(shape)), dtype=np.int32) % 200) - 100
    return values.reshape(shape).astype(dtype)


def seconds_per_call(call, repeats=5):
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    return statistics.median(t / number for t in timer.repeat(repeats, number))


def cases():
    sizes = (1 << 10, 1 << 18, 1 << 24)
    conversions = {
        "u8_f32": (np.uint8, np.float32),
        "i8_f32": (np.int8, np.float32),
        "f32_i8": (np.float32, np.int8),
        "f32_i32": (np.float32, np.int32),
        "i64_f32": (np.int64, np.float32),
    }
    for name, (source_type, target_type) in conversions.items():
        for size in sizes:
            source = filled((size,), source_type)
            yield f"Convert/{name}/{size}", lambda s=source, t=target_type: s.astype(t)
    square = filled((4096, 4096), np.float32)
    yield "TransposeContiguous", lambda: np.ascontiguousarray(square.T)
    nchw = filled((1, 64, 160, 160), np.float32)
    yield "PermuteNCHWToNHWC", lambda: np.ascontiguousarray(nchw.transpose(0, 2, 3, 1))
    for size in sizes:
        source = filled((size,), np.float32)
        yield f"Flip/{size}", lambda s=source: np.flip(s, 0).copy()


def main():
    selected = sys.argv[1:]
    results = {}
    for name, call in cases():
        if selected and not any(name.startswith(prefix) for prefix in selected):
            continue
        results[name] = seconds_per_call(call)
    json.dump(results, sys.stdout, indent=1)


if __name__ == "__main__":
    main()

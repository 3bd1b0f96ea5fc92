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
    yield from elementwise_cases()
    yield from indexing_cases()
    yield from reduction_cases()


def small(shape):
    return filled(shape, np.float32) * np.float32(0.02)


def positive(shape):
    return np.abs(small(shape)) + np.float32(0.02)


def elementwise_cases():
    binary = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide,
              "Less": np.less, "Equal": np.equal}
    for name, op in binary.items():
        for size in ((1 << 10, 1 << 18, 1 << 24) if name == "Add" else (1 << 18, 1 << 24)):
            a, b = filled((size,), np.float32), positive((size,))
            yield f"Binary/{name}/{size}", lambda a=a, b=b, op=op: op(a, b)
    nchw, channels = filled((1, 64, 80, 80), np.float32), filled((1, 64, 1, 1), np.float32)
    yield "AddChannel", lambda: nchw + channels
    rows, row = filled((4096, 768), np.float32), filled((768,), np.float32)
    yield "MulRow", lambda: rows * row
    for size in (1 << 18, 1 << 24):
        a = filled((size,), np.float32)
        yield f"MulScalar/{size}", lambda a=a: a * 2.0
        # numpy gives float64 here; the library float32. The same work is asked.
        i, f = filled((size,), np.int32), filled((size,), np.float32)
        yield f"AddI32F32/{size}", lambda i=i, f=f: i + f
    zero = np.float32(0)
    unary = {
        "Relu": (small, lambda x: np.maximum(x, zero)),
        "Abs": (small, np.abs),
        "Exp": (small, np.exp),
        "Log": (positive, np.log),
        "Tanh": (small, np.tanh),
        "Sqrt": (positive, np.sqrt),
        "Sigmoid": (small, lambda x: 1 / (1 + np.exp(-x))),
    }
    for name, (make, op) in unary.items():
        for size in (1 << 18, 1 << 24):
            x = make((size,))
            yield f"Unary/{name}/{size}", lambda x=x, op=op: op(x)


def random_positions(shape, bound):
    return np.random.default_rng(42).integers(0, bound, size=shape, dtype=np.int64)


def indexing_cases():
    table = filled((50000, 64), np.float32)
    rows = random_positions((1000,), 50000)
    yield "IndexSelectRows", lambda: np.take(table, rows, axis=0)
    source, index = filled((4096, 256), np.float32), random_positions((4096, 64), 256)
    yield "GatherLastDim", lambda: np.take_along_axis(source, index, axis=1)
    parts = [filled((1, 64, 80, 80), np.float32) for _ in range(4)]
    yield "CatChannels", lambda: np.concatenate(parts, axis=1)
    x = filled((1, 64, 80, 80), np.float32)
    yield "ConstantPad", lambda: np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    yield "Tile", lambda: np.tile(x, (1, 1, 2, 2))


def reduction_cases():
    ints = filled((1 << 24,), np.int32)
    # The library sums int32 into int32; numpy would widen to int64 unless asked.
    yield "SumAllI32", lambda: ints.sum(dtype=np.int32)
    x = small((4096, 1024))
    yield "SumLastDim", lambda: x.sum(axis=-1)
    yield "SumFirstDim", lambda: x.sum(axis=0)
    yield "MaxLastDim", lambda: (x.argmax(axis=-1), x.max(axis=-1))
    yield "ArgmaxLastDim", lambda: x.argmax(axis=-1)
    yield "MeanLastDim", lambda: x.mean(axis=-1)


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

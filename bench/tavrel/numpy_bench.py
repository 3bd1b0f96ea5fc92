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
    yield from selection_cases()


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
    tiles = {
        "one_x2p27": ((1,), (1 << 27,)),
        "3x4_x2p20_1": ((3, 4), (1 << 20, 1)),
        "1024x1024_x2_3": ((1024, 1024), (2, 3)),
        "1024x1x64_x1_8_1": ((1024, 1, 64), (1, 8, 1)),
        "65536x1_x1_16": ((65536, 1), (1, 16)),
    }
    for name, (shape, reps) in tiles.items():
        block = filled(shape, np.float32)
        yield f"TileBy/{name}", lambda b=block, r=reps: np.tile(b, r)


def reduction_cases():
    ints = filled((1 << 24,), np.int32)
    # The library sums int32 into int32; numpy would widen to int64 unless asked.
    yield "SumAllI32", lambda: ints.sum(dtype=np.int32)
    x = small((4096, 1024))
    yield "SumLastDim", lambda: x.sum(axis=-1)
    yield "SumFirstDim", lambda: x.sum(axis=0)
    for size in (1 << 10, 1 << 16, 1 << 20):
        rows = small((size // 1024, 1024))
        yield f"SumLastDimRows/{size}", lambda r=rows: r.sum(axis=-1)
    yield "MaxLastDim", lambda: (x.argmax(axis=-1), x.max(axis=-1))
    yield "ArgmaxLastDim", lambda: x.argmax(axis=-1)
    yield "MeanLastDim", lambda: x.mean(axis=-1)


def scattered(shape):
    i = np.arange(int(np.prod(shape)), dtype=np.uint64)
    h = (i * np.uint64(2654435761)) % np.uint64(1 << 32)
    return (h.astype(np.float64) * 2.0 ** -32 - 0.5).astype(np.float32).reshape(shape)


def topk(x, k):
    part = np.argpartition(-x, k, axis=-1)[..., :k]
    values = np.take_along_axis(x, part, -1)
    order = np.argsort(-values, axis=-1, kind="stable")
    return np.take_along_axis(part, order, -1), np.take_along_axis(values, order, -1)


def sort_with_positions(x):
    order = np.argsort(x)
    return order, np.take(x, order)


def resize_nearest(x, out_h, out_w):
    h, w = x.shape[-2:]
    ys = np.clip(((np.arange(out_h, dtype=np.float32) + 0.5) * np.float32(h / out_h) - 0.5)
                 .astype(np.int64), 0, h - 1)
    xs = np.clip(((np.arange(out_w, dtype=np.float32) + 0.5) * np.float32(w / out_w) - 0.5)
                 .astype(np.int64), 0, w - 1)
    return x[..., ys[:, None], xs[None, :]]


def resize_bilinear(x, out_h, out_w):
    h, w = x.shape[-2:]

    def table(n, m):
        c = (np.arange(m, dtype=np.float32) + 0.5) * np.float32(n / m) - np.float32(0.5)
        lo = np.floor(c).astype(np.int64)
        lo_c, hi_c = np.clip(lo, 0, n - 1), np.clip(lo + 1, 0, n - 1)
        return lo_c, hi_c, (c - lo_c.astype(np.float32))

    y0, y1, wy = table(h, out_h)
    x0, x1, wx = table(w, out_w)
    r0, r1 = x[..., y0, :], x[..., y1, :]
    top = (r0[..., x1] - r0[..., x0]) * wx + r0[..., x0]
    bottom = (r1[..., x1] - r1[..., x0]) * wx + r1[..., x0]
    return (bottom - top) * wy[:, None] + top


def group_norm(x, groups, weight, bias, eps=1e-5):
    n, c = x.shape[:2]
    g = x.reshape(n * groups, -1)
    mean = g.mean(1, keepdims=True)
    diff = g - mean
    var = np.square(diff).sum(1, keepdims=True) / np.float32(g.shape[1])
    y = (diff / np.sqrt(var + np.float32(eps))).reshape(x.shape)
    shape = (1, c) + (1,) * (x.ndim - 2)
    return y * weight.reshape(shape) + bias.reshape(shape)


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def layer_norm(x, weight, bias, eps=1e-5):
    diff = x - x.mean(-1, keepdims=True)
    var = np.square(diff).sum(-1, keepdims=True) / np.float32(x.shape[-1])
    return diff / np.sqrt(var + np.float32(eps)) * weight + bias


def selection_cases():
    for size in (1 << 18, 1 << 24):
        x, y = scattered((size,)), positive((size,))
        cond = x > 0
        yield f"Where/{size}", lambda c=cond, x=x, y=y: np.where(c, x, y)
        z = scattered((size,)) * np.float32(16)
        yield f"Clamp/{size}", lambda z=z: np.clip(z, np.float32(0), np.float32(6))
    line = scattered((1 << 20,))
    yield "SortWithPositions", lambda: sort_with_positions(line)
    vocab = scattered((1, 151936))
    yield "TopK50", lambda: topk(vocab, 50)
    for m, k, n in ((512, 512, 512), (1024, 1024, 1024), (128, 768, 3072)):
        a, b = scattered((m, k)), scattered((k, n))
        yield f"Matmul/{m}/{k}/{n}", lambda a=a, b=b: a @ b
    image = scattered((1, 64, 128, 128))
    yield "Interpolate/Nearest", lambda: resize_nearest(image, 256, 256)
    yield "Interpolate/Bilinear", lambda: resize_bilinear(image, 256, 256)
    features = scattered((8, 64, 56, 56))
    weight, bias = positive((64,)), small((64,))
    yield "GroupNorm", lambda: group_norm(features, 32, weight, bias)
    logits = scattered((1024, 1000)) * np.float32(8)
    yield "Softmax", lambda: softmax(logits)
    tokens = scattered((4096, 768))
    gamma, beta = positive((768,)), small((768,))
    yield "LayerNorm", lambda: layer_norm(tokens, gamma, beta)
    yield "AvgPool2d", lambda: image.reshape(1, 64, 64, 2, 64, 2).mean((3, 5))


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

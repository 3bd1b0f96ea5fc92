"""The numpy form of the end-to-end repositioning benchmark: a float32 HWC item
of 56 x 56 x 64 quantised to int8 and laid out in channel groups of 16
(group-major planes, 16 channels per position). Prints microseconds per item
(median of repeats) and GB/s counting source plus destination bytes."""
import statistics
import timeit

import numpy as np

H, W, C, A = 56, 56, 64, 16
rng = np.random.default_rng(5)
x = rng.uniform(-4.0, 4.0, size=(H, W, C)).astype(np.float32)
scale = np.float32(20.0)


def reposition():
    q = np.clip(np.floor(x * scale + np.float32(0.5)), -128, 127).astype(np.int8)
    return np.ascontiguousarray(q.reshape(H, W, C // A, A).transpose(2, 0, 1, 3))


reposition()
times = timeit.repeat(reposition, number=50, repeat=15)
per_item = statistics.median(times) / 50
print(f"numpy reposition: {per_item * 1e6:.1f} us per item, "
      f"{H * W * C * 5 / per_item / 1e9:.2f} GB/s")

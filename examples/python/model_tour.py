"""A tour of the vyruntime module: open the card, create and launch a model
from a ZRB file, look at its variants, run it once on zeros, borrow its host
buffers, and save and restore its KV cache when it has one.

    PYTHONPATH=build/release/python /root/.pyenv/versions/3.10.13/bin/python3 \
      examples/python/model_tour.py MODEL.zrb

scripts/demo.sh leaves one model file, build/release/demo/demo_model.zrb (one
layer that adds 1). The test writer, zrb_write, makes more small ones with
--inference-models DIR (identity.zrb copies its input to its output,
kv_cache.zrb has a KV cache): the README, "Start here", and tests/README.md,
"From other languages: zrb_write", say how to build it and write them.
"""
import argparse
import sys
import tempfile

import numpy as np

try:
    import vyruntime as vy
except ImportError as error:  # said after the arguments are read: --help works without it
    vy, NOT_IMPORTED = None, error


def main(path):
    print(vy.get_model_summary(path))
    card = vy.Accelerator()
    model = vy.Model(path)
    model.launch(card)
    print("core mode", model.get_core_mode(), "on", [(c.cluster, c.core) for c in model.target_cores])

    for index in range(model.get_num_model_variants()):
        variant = model.get_model_variant_handle(index)
        print(f"variant {index}: inputs {variant.get_model_input_shape()} -> outputs {variant.get_model_output_shape()}")

    # One inference on zeros, results as numpy arrays without copies. Failures
    # of the runtime arrive as VyRuntimeError, its text led by the status name.
    # A negative dimension is a sequence axis, which takes a multiple of its
    # magnitude up to the model's limit: one step of it here.
    inputs = [np.zeros([abs(d) for d in shape], dtype=np.float32) for shape in model.get_model_input_shape()]
    try:
        outputs = [np.asarray(result) for result in model.infer(inputs)]
        print("outputs", [(o.shape, o.dtype) for o in outputs])
    except vy.VyRuntimeError as error:
        print("inference failed:", str(error).splitlines()[0])

    # Host buffers the card reads from: borrowed, filled, given back.
    buffers = model.acquire_input_buffer([])
    for buffer in buffers:
        buffer.set_buffer(np.zeros(buffer.size, dtype=np.int8))
    model.release_buffer(buffers)

    caches = model.get_cache_infos()
    if caches:
        saved = model.dump_cache_memory(0)
        print("caches", [(c.name, c.size) for c in caches])
        with tempfile.TemporaryDirectory() as directory:
            model.dump_cache_memory(directory, 0)
            model.load_cache_memory(directory, 0)
        model.load_cache_memory(saved, 0)

    model.dispose()


if __name__ == "__main__":
    # The file is optional to argparse, so that an unknown option is named
    # before a missing file is; the usage says it is required.
    parser = argparse.ArgumentParser(description="A tour of the vyruntime module on one model file.",
                                     usage="%(prog)s [-h] MODEL.zrb",
                                     epilog="scripts/demo.sh leaves one: build/release/demo/demo_model.zrb.")
    parser.add_argument("model", metavar="MODEL.zrb", nargs="?", help="a model file to create, launch and run once")
    arguments, unknown = parser.parse_known_args()
    if unknown:
        parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    if arguments.model is None:
        parser.error("the following arguments are required: MODEL.zrb")
    path = arguments.model
    # A file name that is not UTF-8 comes as a str with surrogate escapes: the
    # module takes it as such, and both streams write its bytes back as they
    # were, as the runtime's own lines do, whatever the locale.
    sys.stdout.reconfigure(errors="surrogateescape")
    sys.stderr.reconfigure(errors="surrogateescape")
    if vy is None:
        sys.exit(f"cannot import vyruntime ({NOT_IMPORTED}): put the build's python folder on PYTHONPATH")
    # One line, not a traceback, for a file that cannot be read or run.
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        sys.exit(f"cannot run {path}: cannot read it: {error.strerror}")
    try:
        main(path)
    except vy.VyRuntimeError as error:
        sys.exit(f"cannot run {path}: {str(error).splitlines()[0]}")

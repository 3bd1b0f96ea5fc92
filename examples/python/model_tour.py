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
import errno
import os
import stat
import sys
import tempfile

import numpy as np

try:
    import vyruntime as vy
except ImportError as error:  # said after the arguments are read: --help works without it
    vy, NOT_IMPORTED = None, error


def first_line(error):
    """The first line of an exception's text (VyRuntimeError's is the status
    name and " occurred."), or its type's name when it has none."""
    lines = str(error).splitlines()
    return lines[0] if lines else type(error).__name__


class CannotRun(Exception):
    """Why the model file cannot be run, in one line."""


def check_readable(path):
    """A file that cannot be opened, a folder and what is not a regular file (a
    named pipe, a device) are refused before the module is asked; the file is
    opened without waiting, as a named pipe would wait there for a writer."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            mode = os.fstat(fd).st_mode
        finally:
            os.close(fd)
    except OSError as error:
        raise CannotRun(f"cannot read it: {error.strerror}") from None
    if stat.S_ISDIR(mode):
        raise CannotRun(f"cannot read it: {os.strerror(errno.EISDIR)}")
    if not stat.S_ISREG(mode):
        raise CannotRun("cannot read it: not a regular file")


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
    # A shape too large for this host: numpy raises MemoryError for more bytes
    # than it can have, ValueError for more elements than an array may hold
    # (the step 2^63 of a dimension -2^63).
    try:
        inputs = [np.zeros([abs(d) for d in shape], dtype=np.float32) for shape in model.get_model_input_shape()]
    except (MemoryError, ValueError) as error:
        raise CannotRun(f"allocating the input failed: {error}") from None
    try:
        outputs = [np.asarray(result) for result in model.infer(inputs)]
    except vy.VyRuntimeError as error:
        raise CannotRun(f"inference failed: {first_line(error)}") from None
    print("outputs", [(o.shape, o.dtype) for o in outputs])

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
    # One line, not a traceback, for a file that cannot be read or run: the
    # runtime's statuses arrive as VyRuntimeError, its other failures (a
    # description it cannot decode, memory it cannot have) as the exceptions
    # the module turns them into.
    try:
        check_readable(path)
        main(path)
    except CannotRun as error:
        sys.exit(f"cannot run {path}: {error}")
    except vy.VyRuntimeError as error:
        sys.exit(f"cannot run {path}: {first_line(error)}")
    except Exception as error:  # pylint: disable=broad-except
        sys.exit(f"cannot run {path}: {type(error).__name__}: {first_line(error)}")

"""Fixtures shared by the module's tests: the model files of the project's
writer, written once per test module."""
import gc
import os
import subprocess

import pytest

import vyruntime as vy

BUILD_DIR = os.environ.get("VY_BUILD_DIR", "build/asan")


def written(tmp_path_factory, option, name):
    """A folder of the model files `zrb_write option` writes."""
    writer = os.path.join(BUILD_DIR, "tests", "zrb_write")
    if not os.access(writer, os.X_OK):
        pytest.skip(f"{writer} not built")
    directory = tmp_path_factory.mktemp(name)
    subprocess.run([writer, option, str(directory)], check=True)
    return directory


@pytest.fixture(scope="module")
def seeds(tmp_path_factory):
    """The writer's creation fixtures: seed0 is one float32 bundle in Single
    mode on Cluster0 Core0 and Core1, input 4 x 4 x 3, output 1 x 1 x 8, its
    buffers in card memory (a model that is not relocatable owns its cores'
    memory: two such models launch on separate cores);
    seed1 has two variants (the second runs on to an output of 2 x 2 x 4); seed4 is seed0
    with a KV cache "kv" of 0x400 bytes in two batch slots; seed6 runs on the
    emulated card (Cluster0 Core0) with two caches ("key", "value") of 1024
    positions of 4 bytes in two slots and a program that moves and filters them
    (cache block 64); its inference on 4 x 4 x 3 int8 items (laid out in
    4 x 4 x 64 bytes on the card, unit scales) outputs the first cache's slot 0
    from byte cache_size on and then writes its input there."""
    return written(tmp_path_factory, "--create-seeds", "seeds")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """identity.zrb copies 4 x 4 x 3 int8 items from input to output on the
    card (unit scales: float inputs of whole values in -128..127 come back as
    they are, uint8 inputs less 128); host_relu.zrb runs a host Relu first;
    slow_identity.zrb keeps its core busy 300 ms per run; identity_4x5x3.zrb
    is the identity of 4 x 5 x 3 items; kv_cache.zrb is seed6 of `seeds`."""
    return written(tmp_path_factory, "--inference-models", "inference")


def open_card():
    """The emulated card opens once per process: cards that reference cycles of
    earlier tests still hold (a raised exception's frames) are collected first."""
    gc.collect()
    return vy.Accelerator()


@pytest.fixture
def card():
    yield open_card()
    gc.collect()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's frames outlive its report (pytest keeps its traceback
    entries), with their locals, a card among them; the emulated card opens
    once per process, so every later test's card would be refused. Once the
    report is written, the frames let their locals go, the copies pytest read
    into f_locals too."""
    yield
    if call.excinfo is None:
        return
    tb = call.excinfo.tb
    while tb is not None:
        try:
            tb.tb_frame.clear()
            tb.tb_frame.f_locals.clear()
        except RuntimeError:  # a frame still running
            pass
        tb = tb.tb_next

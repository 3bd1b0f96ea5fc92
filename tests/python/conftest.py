"""Fixtures shared by the module's tests: the model files of the project's
writer, written once per test module."""
import gc
import os
import subprocess

import pytest

import vyruntime as vy

BUILD_DIR = os.environ.get("VY_BUILD_DIR", "build/asan")


@pytest.fixture(scope="module")
def seeds(tmp_path_factory):
    """The writer's creation fixtures: seed0 is one float32 bundle in Single
    mode on Cluster0 Core0 and Core1, input 4 x 4 x 3, output 1 x 1 x 8;
    seed1 has two variants (the second runs on to an output of 2 x 2 x 4); seed4 is seed0
    with a KV cache "kv" of 0x400 bytes in two batch slots; seed6 runs on the
    emulated card with two caches ("key", "value") of 1024 positions of 4 bytes
    in two slots and a program that moves and filters them (cache block 64)."""
    writer = os.path.join(BUILD_DIR, "tests", "zrb_write")
    if not os.access(writer, os.X_OK):
        pytest.skip(f"{writer} not built")
    directory = tmp_path_factory.mktemp("seeds")
    subprocess.run([writer, "--create-seeds", str(directory)], check=True)
    return directory


def open_card():
    """The emulated card opens once per process: cards that reference cycles of
    earlier tests still hold (a raised exception's frames) are collected first."""
    gc.collect()
    return vy.Accelerator()


@pytest.fixture
def card():
    yield open_card()
    gc.collect()

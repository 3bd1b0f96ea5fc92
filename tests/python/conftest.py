"""Fixtures shared by the module's tests: the model files of the project's
writer, written once per test module."""
import gc
import json
import os
import struct
import subprocess

import pytest

import vyruntime as vy

BUILD_DIR = os.environ.get("VY_BUILD_DIR", "build/asan")


def writer():
    """The project's model-file writer; the test is skipped where it is not built."""
    path = os.path.join(BUILD_DIR, "tests", "zrb_write")
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} not built")
    return path


def written(tmp_path_factory, option, name):
    """A folder of the model files `zrb_write option` writes."""
    directory = tmp_path_factory.mktemp(name)
    subprocess.run([writer(), option, str(directory)], check=True)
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
    from position cache_size (byte 4 * cache_size) on and then writes its input
    there, 256 positions (cache_size at most 768)."""
    return written(tmp_path_factory, "--create-seeds", "seeds")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """identity.zrb copies 4 x 4 x 3 int8 items from input to output on the
    card (unit scales: float inputs of whole values in -128..127 come back as
    they are, uint8 inputs less 128); host_relu.zrb runs a host Relu first;
    slow_identity.zrb keeps its core busy 300 ms per run; identity_4x5x3.zrb
    is the identity of 4 x 5 x 3 items; kv_cache.zrb is seed6 of `seeds`."""
    return written(tmp_path_factory, "--inference-models", "inference")


def item_tensor(name, address, types, core=65537):
    """A tensor of the writer's JSON description: 4 x 4 x 3 int8 items laid out
    in 4 x 4 x 64 bytes at address on the core (65537: Cluster0 Core0), unit
    scale, of the data types whose mask bits types holds."""
    return {"name": name, "originalHeight": 4, "originalWidth": 4, "originalChannel": 3,
            "reshapedHeight": 4, "reshapedWidth": 4, "reshapedChannel": 3,
            "height": 4, "width": 4, "channel": 64, "scales": [1.0], "npuDataType": 2, "dataTypeMask": types,
            "designations": [{"coreId": core, "flag": True, "address": address}]}


def msgpack(value):
    """The MessagePack bytes of a description made of maps, lists, short
    strings, booleans and non-negative integers."""
    def head(small, wide, size):
        return bytes([small | size]) if size < 16 else bytes([wide]) + struct.pack(">H", size)
    if isinstance(value, bool):
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        return bytes([value]) if value < 128 else b"\xcf" + struct.pack(">Q", value)
    if isinstance(value, str):
        assert len(value) < 32
        return bytes([0xa0 | len(value)]) + value.encode()
    if isinstance(value, list):
        return head(0x90, 0xdc, len(value)) + b"".join(msgpack(v) for v in value)
    return head(0x80, 0xde, len(value)) + b"".join(msgpack(k) + msgpack(v) for k, v in value.items())


# identity.zrb's input on Cluster1 Core0 (that core's area of card memory in
# the writer's models and the input's place in it): its first byte, the first
# element of the item, is the flag on which held_identity.zrb's runs hold.
HOLD_FLAG = 0x801101000


def held_identity():
    """The JSON description (tests/README.md, "From other languages:
    zrb_write") of held_identity.zrb: identity.zrb on Cluster0 Core0 alone
    (core id 65537), whose program first holds the core while the byte at
    HOLD_FLAG is set (op code 9, tests/README.md, "Programs of the emulated
    cores in model files") and then copies its input block to its output
    block."""
    core, x, y, imem = 65537, 0x800901000, 0x800930000, 0x100800000

    def op(code, src, dst, size):
        return struct.pack("<4BIQQQ", code, 0, 0, 0, 0, src, dst, size)

    program = struct.pack("<II", 0x50435956, 2) + op(9, 0, HOLD_FLAG, 0) + op(1, x, y, 0x8000)
    return {"target": 3,
            "bundles": [{"index": 0, "cores": [{"coreId": core, "config": 0}],
                         "inputs": [item_tensor("x", x, 13)], "outputs": [item_tensor("y", y, 5)],
                         "binaries": [{"sectionType": 0,
                                       "designations": [{"coreId": core, "flag": True, "address": imem}],
                                       "bytes": {"hex": program.hex()}}]}]}


@pytest.fixture(scope="module")
def held_path(tmp_path_factory):
    """held_identity.zrb (held_identity above), written by the writer."""
    path = tmp_path_factory.mktemp("held") / "held_identity.zrb"
    subprocess.run([writer(), "-", str(path)], input=json.dumps(held_identity()), text=True, check=True)
    return path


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

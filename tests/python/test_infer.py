"""Model inference from Python on the emulated card: every synchronous family
against numpy references, argument matching, the refusals of bad arrays and
buffers, the in-place `out` rule, result arrays through the buffer protocol,
and inference from several threads."""
import json
import re
import subprocess
import threading
import time

import numpy as np
import pytest

import vyruntime as vy

from conftest import item_tensor, msgpack, writer


def cores_of(cluster):
    made = []
    for core in (vy.Core.Core0, vy.Core.Core1, vy.Core.Core2, vy.Core.Core3):
        core_id = vy.CoreId()
        core_id.cluster, core_id.core = cluster, core
        made.append(core_id)
    return made


def launched(card, path, pipeline=False, cluster=None):
    """The model launched on every core of its file, or on one cluster's: the
    models here are not relocatable, so two at once take a cluster each."""
    config = vy.ModelConfig()
    config.set_async_pipeline_enabled(pipeline)
    if cluster is not None:
        assert config.set_single_core_mode(cores_of(cluster))
    model = vy.Model(str(path), config)
    model.launch(card)
    return model


@pytest.fixture
def identity(models, card):
    model = launched(card, models / "identity.zrb", cluster=vy.Cluster.Cluster0)
    yield model
    model.dispose()


def status_of_text(text):
    return text.split(" occurred.")[0]


def status_of(error):
    return status_of_text(str(error.value))


def items(batch, dtype=np.float32, seed=0):
    """batch x 4 x 4 x 3 distinct whole values of the dtype's range on the card."""
    values = (np.arange(batch * 48).reshape(batch, 4, 4, 3) * 53 + seed) % 256
    if dtype == np.uint8:
        return values.astype(np.uint8)
    return (values - 128).astype(dtype)


def expected_of(x):
    """What the identity gives back for x, as float32."""
    return x.astype(np.float32) - 128 if x.dtype == np.uint8 else x.astype(np.float32)


def chw(x):
    return np.ascontiguousarray(x.transpose(0, 3, 1, 2))


# (method, input dtype, layout, result class)
RETURNING = [
    ("infer", np.float32, "hwc", vy.NDArrayFloat),
    ("infer_chw", np.float32, "chw", vy.NDArrayFloat),
    ("infer", np.int8, "hwc", vy.NDArrayInt8),
    ("infer_chw", np.int8, "chw", vy.NDArrayInt8),
    ("infer_to_float", np.int8, "hwc", vy.NDArrayFloat),
    ("infer_chw_to_float", np.int8, "chw", vy.NDArrayFloat),
    ("infer", np.uint8, "hwc", vy.NDArrayFloat),
    ("infer_chw", np.uint8, "chw", vy.NDArrayFloat),
]


@pytest.mark.parametrize("method, dtype, layout, result_class", RETURNING)
@pytest.mark.parametrize("batch", [1, 2])
def test_returning_families(identity, method, dtype, layout, result_class, batch):
    x = items(batch, dtype)
    given = chw(x) if layout == "chw" else x
    reference = expected_of(given)
    for extra in ({}, {"cache_size": 0}):
        results = getattr(identity, method)([given], **extra)
        assert isinstance(results, list) and len(results) == 1
        assert type(results[0]) is result_class
        got = np.asarray(results[0])
        assert got.shape == given.shape
        np.testing.assert_array_equal(got.astype(np.float32), reference)
    # The keyword form names the same overload.
    got = getattr(identity, method)(arr=[given])[0]
    np.testing.assert_array_equal(np.asarray(got).astype(np.float32), reference)


# (method, input dtype, output dtype, layout)
IN_PLACE = [
    ("infer", np.float32, np.float32, "hwc"),
    ("infer_chw", np.float32, np.float32, "chw"),
    ("infer", np.int8, np.int8, "hwc"),
    ("infer_chw", np.int8, np.int8, "chw"),
    ("infer", np.uint8, np.float32, "hwc"),
    ("infer_chw", np.uint8, np.float32, "chw"),
]


@pytest.mark.parametrize("method, dtype, out_dtype, layout", IN_PLACE)
def test_in_place_families(identity, method, dtype, out_dtype, layout):
    x = items(2, dtype, seed=7)
    given = chw(x) if layout == "chw" else x
    out = np.full(given.shape, 99, dtype=out_dtype)
    assert getattr(identity, method)([given], [out]) is None
    np.testing.assert_array_equal(out.astype(np.float32), expected_of(given))
    out[...] = 99
    assert getattr(identity, method)(**{"in": [given], "out": [out], "cache_size": 0}) is None
    np.testing.assert_array_equal(out.astype(np.float32), expected_of(given))


def test_cache_size_and_batch_parameter_overloads(identity):
    x = items(1)
    # A second positional int is the returning form's cache size.
    np.testing.assert_array_equal(np.asarray(identity.infer([x], 3)[0]), x)
    out = np.zeros_like(x)
    assert identity.infer([x], [out], [vy.BatchParam()]) is None
    np.testing.assert_array_equal(out, x)
    # infer(arr=x, param=[]) is the returning form with an empty list.
    result = identity.infer(arr=[x], param=[])
    np.testing.assert_array_equal(np.asarray(result[0]), x)
    result = identity.infer([x], param=[vy.BatchParam()])
    np.testing.assert_array_equal(np.asarray(result[0]), x)


def test_out_rule(identity, models, card):
    x = items(1, seed=3)
    # An empty out matches the in-place form: it runs and delivers nothing.
    assert identity.infer([x], []) is None
    # An out array the output cannot go into raises, and keeps its contents.
    for wrong in (np.full((1, 4, 4, 2), 5, dtype=np.float32), np.full((4, 4, 3), 5, dtype=np.float32)):
        with pytest.raises(ValueError, match=r"out\[0\] has shape"):
            identity.infer([x], [wrong])
        assert (wrong == 5).all()
    # Arrays beyond the model's outputs are not touched.
    right, extra = np.zeros_like(x), np.full_like(x, 5)
    identity.infer([x], [right, extra])
    np.testing.assert_array_equal(right, x)
    assert (extra == 5).all()
    # A model with a host layer fills out like any other (Relu, then the identity).
    relu = launched(card, models / "host_relu.zrb", cluster=vy.Cluster.Cluster1)
    try:
        out = np.full_like(x, 5)
        assert relu.infer([x], [out]) is None
        np.testing.assert_array_equal(out, np.maximum(x, 0))
        np.testing.assert_array_equal(np.asarray(relu.infer([x])[0]), np.maximum(x, 0))
        with pytest.raises(ValueError, match=r"out\[0\] has shape"):
            relu.infer([x], [np.zeros((1, 4, 4, 2), np.float32)])
    finally:
        relu.dispose()


def misaligned(x):
    """A copy of x whose data starts one byte past an aligned address."""
    raw = np.frombuffer(bytearray(x.nbytes + 1), np.uint8)[1:]
    y = raw.view(x.dtype).reshape(x.shape)
    y[...] = x
    assert y.ctypes.data % x.dtype.alignment != 0 and y.flags.writeable and y.flags.c_contiguous
    return y


def test_misaligned_arrays_are_never_read_in_place(identity, models, card):
    """float32 arrays at odd addresses, as inputs and as out arrays, on both
    roads and in repositioning: the runtime works on aligned copies."""
    x = items(1, seed=5)
    np.testing.assert_array_equal(np.asarray(identity.infer([misaligned(x)])[0]), x)
    np.testing.assert_array_equal(np.asarray(identity.infer_chw([misaligned(chw(x))])[0]), chw(x))
    out = misaligned(np.zeros_like(x))
    identity.infer([misaligned(x)], [out])
    np.testing.assert_array_equal(out, x)
    relu = launched(card, models / "host_relu.zrb", cluster=vy.Cluster.Cluster1)
    try:
        np.testing.assert_array_equal(np.asarray(relu.infer([misaligned(x)])[0]), np.maximum(x, 0))
        out = misaligned(np.zeros_like(x))
        relu.infer([misaligned(x)], [out])
        np.testing.assert_array_equal(out, np.maximum(x, 0))
    finally:
        relu.dispose()

    inputs, outputs = identity.acquire_input_buffer([]), identity.acquire_output_buffer([])
    identity.reposition_inputs([misaligned(x.ravel())], inputs)
    identity.infer_buffer(inputs, outputs, [[1, 4, 4, 3]], 0)
    y = misaligned(np.full(48, 7, np.float32))
    identity.reposition_outputs(outputs, [y])
    np.testing.assert_array_equal(y, x.ravel())
    identity.release_buffer(inputs)
    identity.release_buffer(outputs)


def test_matching_refuses_without_converting(identity):
    x = items(1)
    for args in (
        ([x.astype(np.float64)],),                 # float64 is never cast
        ([x, x.astype(np.int8)],),                 # mixed element types
        ([x.tolist()],),                           # nested lists of numbers
        ([x], 2**31),                              # cache_size past 32 bits
        ([x], 1.0),                                # a float for cache_size
        ("abc",),                                  # str is not a list
        ([x], [np.zeros_like(x, dtype=np.float64)]),
    ):
        with pytest.raises(TypeError):
            identity.infer(*args)
    with pytest.raises(TypeError):
        identity.infer(x=[x])                      # undeclared keyword
    with pytest.raises(TypeError):
        identity.infer_to_float([x])               # int8 only
    with pytest.raises(TypeError):
        identity.infer_chw([x], param=[])          # no param form for CHW


def test_one_array_for_a_list_says_a_list_is_expected(identity):
    """A numpy array is a sequence of its rows: given for a list of arrays, it
    is refused as one array, whatever the dtype or the family."""
    x = items(1)
    x8 = x.astype(np.int8)
    buffers = identity.acquire_input_buffer([])
    for call in (lambda: identity.infer(x),
                 lambda: identity.infer(x, [np.zeros_like(x)]),
                 lambda: identity.infer([x], np.zeros_like(x)),
                 lambda: identity.infer(x, param=[]),
                 lambda: identity.infer(x.astype(np.float64)),
                 lambda: identity.infer_chw(chw(x)),
                 lambda: identity.infer_to_float(x8),
                 lambda: identity.infer_async(x),
                 lambda: identity.infer_async_to_float(x8),
                 lambda: identity.reposition_inputs(x.ravel(), buffers)):
        with pytest.raises(TypeError, match=r"^a list of arrays is expected, one per model input or output, not "
                                            r"one array \(of shape \((1, )?(4, 4, 3|3, 4, 4|48,)\)\): put a single "
                                            r"array in a list, \[x\]$"):
            call()
    identity.release_buffer(buffers)


def test_cache_size_minus_one_reaches_the_runtime_unsigned(identity, capfd):
    x = items(1)
    for call in (lambda: identity.infer([x], -1),
                 lambda: identity.infer([x], [np.zeros_like(x)], -1),
                 lambda: identity.infer_chw([chw(x)], cache_size=-1),
                 lambda: identity.infer_to_float([x.astype(np.int8)], -1)):
        capfd.readouterr()
        with pytest.raises(vy.VyRuntimeError) as error:
            call()
        assert status_of(error) == "Model_CacheOverflow"
        # The line names the value given, and what the runtime took it for.
        assert "Cache size -1 is out of range (negative; 4294967295 as unsigned)." in capfd.readouterr().out


def test_a_batch_param_list_kv_cache_does_not_read_is_said_once(models, card, capfd):
    """kv_cache.zrb is one layer on the card: it reads a cache size, never a
    BatchParam list. A list (here one past the cache, which the cache size
    would overflow) runs as no list does, at cache size 0, and the model's
    first call given one says so in one warning."""
    model = vy.Model(str(models / "kv_cache.zrb"))
    model.launch(card)
    sizes = [info.size for info in model.get_cache_infos()]
    param = vy.BatchParam()
    param.sequence_length, param.cache_size, param.cache_id = 4, 5000, 0
    x = items(1)
    capfd.readouterr()
    for call in (lambda: model.infer([x], [param]), lambda: model.infer([x], [np.zeros_like(x)], [param]),
                 lambda: model.infer([x], 0)):
        model.load_cache_memory([np.zeros(size, np.int8) for size in sizes], 0)
        call()
        first = np.asarray(model.dump_cache_memory(0)[0]).view(np.int8)
        # The input lies in the first cache from byte 0 on (channels padded to 64).
        assert (first[:16 * 64].reshape(16, 64)[:, :3].ravel() == x.astype(np.int8).ravel()).all()
    warnings = [line for line in capfd.readouterr().out.splitlines()
                if line.startswith("W") and "does not read the `BatchParam` list it was given" in line]
    assert len(warnings) == 1, warnings
    assert warnings[0].endswith("its variant is one layer on the card, which reads a cache size and no list. "
                                "The list is ignored and the call runs with cache size 0 (said once per model).")
    model.dispose()


def test_bad_arrays_are_refused_before_anything_runs(identity):
    x = items(1)
    read_only = x.copy()
    read_only.flags.writeable = False
    transposed = np.ascontiguousarray(x.transpose(0, 2, 1, 3)).transpose(0, 2, 1, 3)
    assert not transposed.flags.c_contiguous
    out = np.full_like(x, 5)
    cases = [
        (lambda: identity.infer([read_only]), "array is not writeable"),
        (lambda: identity.infer([x], [read_only]), "array is not writeable"),
        (lambda: identity.infer([read_only], [out]), "array is not writeable"),
        (lambda: identity.infer([transposed]), "contiguous"),
        (lambda: identity.infer([x], [out, transposed]), "contiguous"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert text in str(error.value)
        assert (out == 5).all()
    # A strided int8 view is refused as well.
    view = x.astype(np.int8)[:, ::2]
    with pytest.raises(ValueError):
        identity.infer_to_float([view])


def test_wrong_shapes_and_states_raise_runtime_errors(identity, models):
    cases = [
        (lambda: identity.infer([np.zeros((1, 4, 5, 3), np.float32)]), "Model_ShapeMismatched"),
        (lambda: identity.infer([np.zeros((2, 2), np.float32)]), "Model_ShapeMismatched"),
        (lambda: identity.infer([]), "Model_ShapeMismatched"),
    ]
    for call, expected in cases:
        with pytest.raises(vy.VyRuntimeError) as error:
            call()
        assert status_of(error) == expected
    unlaunched = vy.Model(str(models / "identity.zrb"))
    with pytest.raises(vy.VyRuntimeError) as error:
        unlaunched.infer([items(1)])
    assert status_of(error) == "Model_NotLaunched"


def test_result_arrays_through_the_buffer_protocol(identity, models, card):
    x = items(1, np.int8)
    result = identity.infer_chw([chw(x)])[0]
    view = memoryview(result)
    assert (view.format, view.itemsize, view.ndim) == ("b", 1, 4)
    assert view.shape == (1, 3, 4, 4) and view.strides == (48, 16, 4, 1)
    assert not view.readonly
    # numpy shares the runtime's memory: a write shows through the object.
    array = np.asarray(result)
    array[0, 0, 0, 0] = -1
    assert result[0] == -1 and len(result) == 48
    assert result[47] == int(array.reshape(-1)[47])
    with pytest.raises(IndexError):
        result[48]
    with pytest.raises(TypeError):
        result[-1]
    floats = identity.infer([items(1)])[0]
    view = memoryview(floats)
    assert (view.format, view.shape, view.strides) == ("f", (1, 4, 4, 3), (192, 48, 12, 4))
    assert isinstance(floats[1], float)
    wide = launched(card, models / "identity_4x5x3.zrb", cluster=vy.Cluster.Cluster1)
    x = np.arange(60, dtype=np.float32).reshape(1, 3, 4, 5)
    view = memoryview(wide.infer_chw([x])[0])
    assert (view.shape, view.strides, view.readonly) == ((1, 3, 4, 5), (240, 80, 20, 4), False)
    np.testing.assert_array_equal(np.asarray(view), x)
    wide.dispose()
    # The result outlives the model that made it.
    identity.dispose()
    np.testing.assert_array_equal(np.asarray(floats), items(1))


def run_in_threads(target, count):
    """Runs target(i) on count threads, i from 0, and waits for them."""
    threads = [threading.Thread(target=target, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def test_inference_from_several_threads(identity):
    errors, rounds = [], 20

    def run(seed):
        try:
            x = items(2, seed=seed)
            for _ in range(rounds):
                np.testing.assert_array_equal(np.asarray(identity.infer([x])[0]), x)
                out = np.zeros_like(x)
                identity.infer([x], [out])
                np.testing.assert_array_equal(out, x)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    run_in_threads(run, 4)
    assert errors == []


def test_reposition_refuses_bad_arrays_and_buffers(identity):
    info = identity.get_input_buffer_info()[0]
    count = info.original_height * info.original_width * info.original_channel
    x = np.zeros(count, np.float32)
    made = vy.Buffer()                     # no memory
    sized = vy.Buffer()
    sized.size = 4096                      # a size without memory
    short = np.zeros(count - 1, np.float32)
    read_only = x.copy()
    read_only.flags.writeable = False
    value_errors = [
        (lambda: identity.reposition_inputs([short], [made]), "elements"),
        (lambda: identity.reposition_inputs([x], [made], [[2, 1, 1]]), "elements"),
        (lambda: identity.reposition_inputs([read_only], [made]), "array is not writeable"),
        (lambda: identity.reposition_inputs([x.reshape(2, -1)[:, ::2]], [made]), "contiguous"),
        (lambda: identity.reposition_outputs([made], [short]), "elements"),
        (lambda: identity.reposition_outputs(output_buf=[made], output=[read_only]), "array is not writeable"),
    ]
    for call, text in value_errors:
        with pytest.raises(ValueError) as error:
            call()
        assert text in str(error.value)
    for call in (lambda: identity.reposition_inputs([x.astype(np.float64)], [made]),
                 lambda: identity.reposition_inputs([x], [made], seqlens=[[1.5, 1, 1]]),
                 lambda: identity.reposition_outputs([x], [made]),
                 lambda: identity.reposition_inputs([x], [1])):
        with pytest.raises(TypeError):
            call()
    # A buffer without memory passes the binding; the runtime refuses it with a
    # status, and malformed sequence lengths too.
    for call in (lambda: identity.reposition_inputs([x], [made]),
                 lambda: identity.reposition_inputs([x], [sized]),
                 lambda: identity.reposition_outputs([sized], [x]),
                 lambda: identity.reposition_inputs(input=[x], input_buf=[made], seqlens=[[1, 1]]),
                 lambda: identity.reposition_inputs([x.astype(np.uint8)], [made])):
        with pytest.raises(vy.VyRuntimeError):
            call()


def overloads(method):
    """Parameter names with their element or class names, per overload in
    matching order, from pybind11's signature lines."""
    found = []
    lines = method.__doc__.splitlines()
    for line in [line for line in lines if line[:1].isdigit()] or lines[:1]:
        params = line.split("(", 1)[1].rsplit(") ->", 1)[0].split(", ")[1:]
        found.append(tuple(name + "".join(re.findall(r"(?:numpy|vyruntime)\.(\w+)\]", kind))
                           for name, kind in (p.split(": ", 1) for p in params)))
    return found


def test_overloads_match_in_their_order():
    f, i, u = "float32", "int8", "uint8"
    expected = {
        "infer": [("in" + f, "out" + f, "cache_size"), ("arr" + f, "cache_size"),
                  ("in" + f, "out" + f, "paramBatchParam"), ("arr" + f, "paramBatchParam"),
                  ("in" + i, "out" + i, "cache_size"), ("arr" + i, "cache_size"),
                  ("in" + u, "out" + f, "cache_size"), ("arr" + u, "cache_size")],
        "infer_chw": [("in" + f, "out" + f, "cache_size"), ("arr" + f, "cache_size"),
                      ("in" + i, "out" + i, "cache_size"), ("arr" + i, "cache_size"),
                      ("in" + u, "out" + f, "cache_size"), ("arr" + u, "cache_size")],
        "infer_buffer": [("arg0Buffer", "arg1Buffer", "arg2", "arg3")] * 2,
        "infer_speedrun": [()],
        "infer_async": [("arg0" + f,), ("arg0" + i,), ("arg0" + u,)],
        "infer_async_chw": [("arg0" + f,), ("arg0" + i,), ("arg0" + u,)],
        "infer_async_to_float": [("arg0" + i,)],
        "infer_async_chw_to_float": [("arg0" + i,)],
        "reposition_inputs": [("input" + f, "input_bufBuffer", "seqlens"), ("input" + u, "input_bufBuffer", "seqlens")],
        "reposition_outputs": [("output_bufBuffer", "output" + f, "seqlens")],
    }
    for name, signatures in expected.items():
        assert overloads(getattr(vy.Model, name)) == signatures, name
    names = [n for n in vy.Model.__dict__ if n.startswith(("infer", "reposition"))]
    assert names == ["infer", "infer_chw", "infer_to_float", "infer_chw_to_float", "infer_buffer",
                     "infer_speedrun", "infer_async", "infer_async_chw", "infer_async_to_float",
                     "infer_async_chw_to_float", "reposition_inputs", "reposition_outputs"]
    public = [n for n in vy.Model.__dict__ if not n.startswith("_")]
    assert public.index("target_cores") + 1 == public.index("infer")
    assert public.index("reposition_outputs") + 1 == public.index("get_num_model_variants")


def wait_until(done, what):
    """Polls done() until it holds; fails naming what after 20 s."""
    deadline = time.monotonic() + 20
    while not done():
        assert time.monotonic() < deadline, f"{what}: not after 20 s"
        time.sleep(0.001)


def launched_on(card, path, cluster, core, pipeline=False, finish_latencies=None):
    config = vy.ModelConfig()
    config.set_async_pipeline_enabled(pipeline)
    if finish_latencies is not None:
        config.finish_latencies = finish_latencies
    core_id = vy.CoreId()
    core_id.cluster, core_id.core = cluster, core
    assert config.set_single_core_mode([core_id])
    model = vy.Model(str(path), config)
    model.launch(card)
    return model


class Held:
    """held_identity.zrb (conftest) on Cluster0 Core0 as `model`, and
    identity.zrb on Cluster1 Core0, whose input's first byte is the flag the
    first one's runs hold on: after hold() a run of `model` waits on the card,
    its core busy, until let_go() (or until the run's time-out, 10 s, or 1 s
    with a finish latency of 1 ms). A test keeps the card busy so, never by a
    run long enough for another thread (a busy machine can outlast any)."""

    def __init__(self, card, models, held_path, pipeline=False, finish_latencies=None):
        self.model = launched_on(card, held_path, vy.Cluster.Cluster0, vy.Core.Core0, pipeline, finish_latencies)
        self.flag = launched_on(card, models / "identity.zrb", vy.Cluster.Cluster1, vy.Core.Core0)

    def set_flag(self, value):
        self.flag.infer([np.full((1, 4, 4, 3), value, np.float32)])

    def hold(self):
        self.set_flag(1)

    def let_go(self):
        self.set_flag(0)

    def dispose(self):
        self.model.dispose()
        self.flag.dispose()


class Ticker:
    """A Python thread counting while it gets the interpreter lock; once it has
    counted `after` ticks it calls then()."""

    def __init__(self, after=None, then=None):
        self.ticks, self.running = 0, True
        self.after, self.then = after, then
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            time.sleep(0.001)
            self.ticks += 1
            if self.ticks == self.after:
                self.then()

    def stop(self):
        self.running = False
        self.thread.join()


def test_the_interpreter_lock_is_released_while_the_card_works(models, held_path, card):
    """The call's run waits on the card until the ticker, a Python thread, has
    ticked 20 times and lets it go: the call ends only because the card's work
    left the interpreter lock to other threads (else the run outlasts its
    time-out and the call fails)."""
    held = Held(card, models, held_path)
    x = items(1)
    held.hold()
    ticker = Ticker(after=20, then=held.let_go)
    try:
        out = np.zeros_like(x)
        held.model.infer([x], [out])
        during = ticker.ticks
    finally:
        ticker.stop()
        held.dispose()
    np.testing.assert_array_equal(out, x)
    assert during >= 20


def test_buffer_inference_and_the_speed_run(identity, models):
    assert identity.infer_speedrun() is None
    # No inputs: the outputs-only test run, shapes and cache size ignored.
    assert identity.infer_buffer([], [], [[9]], 5) is None
    for call in (lambda: identity.infer_speedrun(0),
                 lambda: identity.infer_buffer([], [], []),
                 lambda: identity.infer_buffer(inputs=[], outputs=[], shapes=[], cache_size=0),
                 lambda: identity.infer_buffer([], [], [[1, 4, 4, 3]], 2**31),
                 lambda: identity.infer_buffer([1], [], [], 0)):
        with pytest.raises(TypeError):
            call()
    # Buffers made in Python have no memory: the runtime refuses them, flat or
    # nested, before any transfer.
    made = vy.Buffer()
    for args in (([made], [made], [[1, 4, 4, 3]], 0), ([[made]], [[made]], [[1, 4, 4, 3]], 0),
                 ([], [made], [], 0)):
        with pytest.raises(vy.VyRuntimeError) as error:
            identity.infer_buffer(*args)
        assert status_of(error) == "Model_BufferSizeMismatched"
    unlaunched = vy.Model(str(models / "identity.zrb"))
    with pytest.raises(vy.VyRuntimeError) as error:
        unlaunched.infer_speedrun()
    assert status_of(error) == "Model_NotLaunched"


def race_dispose(card, model, calls, relaunches=50):
    """Runs each call in a loop on its own thread while the main thread disposes
    and relaunches model; returns the outcomes (status names, "ok") seen."""
    outcomes, stop = {}, threading.Event()

    def run(call):
        while not stop.is_set():
            try:
                call()
                key = "ok"
            except vy.VyRuntimeError as error:
                key = status_of_text(str(error))
            outcomes[key] = outcomes.get(key, 0) + 1

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for _ in range(relaunches):
        model.dispose()
        model.launch(card)
    stop.set()
    for thread in threads:
        thread.join()
    model.dispose()
    return outcomes


def test_dispose_racing_inference_from_other_threads(models, card):
    model = launched(card, models / "identity.zrb")
    x = items(1)

    def returning():
        np.testing.assert_array_equal(np.asarray(model.infer([x])[0]), x)

    def in_place():
        out = np.zeros_like(x)
        model.infer_chw([chw(x)], [out.reshape(1, 3, 4, 4)])

    outcomes = race_dispose(card, model, [returning, in_place])
    assert set(outcomes) <= {"ok", "Model_NotLaunched", "Model_NotAlive"}, outcomes


def test_lent_buffers_round_trip(identity):
    x = items(1)[0]
    inputs, outputs = identity.acquire_input_buffer([]), identity.acquire_output_buffer([])
    shapes = [[1, 4, 4, 3]]
    for given, expected in ((x, x), (items(1, np.uint8)[0], expected_of(items(1, np.uint8)[0]))):
        y = np.zeros(48, np.float32)
        identity.reposition_inputs([given], inputs)
        identity.infer_buffer(inputs, outputs, shapes, 0)
        identity.reposition_outputs(outputs, [y])
        np.testing.assert_array_equal(y.reshape(4, 4, 3), expected)
    # The nested form and sequence triples of ones name the same buffers.
    y = np.zeros(48, np.float32)
    identity.reposition_inputs(input=[x], input_buf=inputs, seqlens=[[1, 1, 1]])
    identity.infer_buffer([inputs], [outputs], shapes, 0)
    identity.reposition_outputs(outputs, [y], [[1, 1, 1]])
    np.testing.assert_array_equal(y.reshape(4, 4, 3), x)
    # Too short for what the buffer holds: refused, the array untouched.
    short = np.full(47, 5, np.float32)
    with pytest.raises(ValueError, match="elements"):
        identity.reposition_outputs(outputs, [short])
    assert (short == 5).all()
    # A size raised past the block, and buffers given back, are refused.
    grown = identity.acquire_input_buffer([])
    grown[0].size += 1
    released = identity.acquire_output_buffer([])
    identity.release_buffer(released)
    for call in (lambda: identity.reposition_inputs([x], grown),
                 lambda: identity.reposition_outputs(released, [y]),
                 lambda: identity.infer_buffer(inputs, released, shapes, 0)):
        with pytest.raises(ValueError):
            call()
    identity.release_buffer(inputs)
    identity.release_buffer(outputs)


def test_buffers_of_an_earlier_lending_are_refused(identity):
    """The pool lends a returned block again for a request of its size: Buffer
    objects of the earlier lending are refused everywhere and never reach the
    later lending's memory."""
    x = items(1)[0]
    shapes = [[1, 4, 4, 3]]
    old_in, old_out = identity.acquire_input_buffer([]), identity.acquire_output_buffer([])
    identity.release_buffer(old_in)
    identity.release_buffer(old_out)
    new_in, new_out = identity.acquire_input_buffer([]), identity.acquire_output_buffer([])
    identity.reposition_inputs([x], new_in)
    handle = identity.get_model_variant_handle(0)
    zeros, y = np.zeros_like(x), np.zeros(48, np.float32)
    for call in (lambda: old_in[0].set_buffer(np.zeros(old_in[0].size, np.int8)),
                 lambda: identity.reposition_inputs([zeros], old_in),
                 lambda: handle.reposition_inputs(input=[zeros], input_buf=old_in),
                 lambda: identity.infer_buffer(old_in, new_out, shapes, 0),
                 lambda: identity.infer_buffer([new_in], [old_out], shapes, 0),
                 lambda: identity.reposition_outputs(old_out, [y]),
                 lambda: handle.reposition_outputs(old_out, [y]),
                 lambda: identity.release_buffer(old_in),
                 lambda: handle.release_buffer(old_out)):
        with pytest.raises(ValueError, match="lent|lends"):
            call()
    assert (y == 0).all()
    identity.infer_buffer(new_in, new_out, shapes, 0)
    identity.reposition_outputs(new_out, [y])
    np.testing.assert_array_equal(y.reshape(4, 4, 3), x)
    identity.release_buffer(new_in)
    identity.release_buffer(new_out)


def in_use(model, buffers):
    """Whether a running call holds the buffers: a release naming them twice is
    refused before it gives anything back, for the one cause or the other."""
    with pytest.raises(ValueError, match="in use|named twice") as error:
        model.release_buffer(buffers + buffers)
    return "in use" in str(error.value)


def test_buffers_in_use_by_a_running_call_are_not_released(models, held_path, card):
    held = Held(card, models, held_path)
    slow = held.model
    inputs, outputs = slow.acquire_input_buffer([]), slow.acquire_output_buffer([])
    slow.reposition_inputs([items(1)[0]], inputs)
    held.hold()
    runner = threading.Thread(target=lambda: slow.infer_buffer(inputs, outputs, [[1, 4, 4, 3]], 0))
    runner.start()
    try:
        wait_until(lambda: in_use(slow, outputs), "the call holds its buffers")
        with pytest.raises(ValueError, match="in use"):
            slow.release_buffer(outputs)
    finally:
        held.let_go()
        runner.join()
    y = np.zeros(48, np.float32)
    slow.reposition_outputs(outputs, [y])
    np.testing.assert_array_equal(y.reshape(1, 4, 4, 3), items(1))
    slow.release_buffer(inputs)
    slow.release_buffer(outputs)
    held.dispose()


@pytest.mark.parametrize("end", ["dispose", "dispose and launch again", "dispose during a call"])
def test_buffers_of_a_disposed_model_say_so(models, held_path, card, end):
    """A Buffer whose model was disposed since it lent it is refused saying so,
    also once the model is launched again and when the dispose came while a
    call ran on the buffer; one released in the model's launch under way keeps
    the other cause."""
    # A run's time-out of 1 s (a finish latency of 1 ms): the held call below
    # ends by it, as dispose, which keeps the interpreter lock, lets nobody
    # clear the flag meanwhile.
    held = Held(card, models, held_path, finish_latencies=[1_000_000])
    slow = held.model
    inputs, outputs = slow.acquire_input_buffer([]), slow.acquire_output_buffer([])
    shapes, y = [[1, 4, 4, 3]], np.zeros(48, np.float32)
    if end == "dispose during a call":
        # The dispose comes while the call's run is held on the card; the call
        # ends, failed, at the run's time-out, and the dispose after it.
        held.hold()
        failures = []

        def call():
            try:
                slow.infer_buffer(inputs, outputs, shapes, 0)
            except (vy.VyRuntimeError, ValueError) as error:
                failures.append(str(error))

        runner = threading.Thread(target=call)
        runner.start()
        wait_until(lambda: in_use(slow, outputs), "the call holds its buffers")
        slow.dispose()
        runner.join(timeout=30)
        assert not runner.is_alive()
        assert len(failures) == 1, "the held call came back without its run"
        held.let_go()
    else:
        slow.dispose()
    if end == "dispose and launch again":
        slow.launch(card)
    for call in (lambda: slow.reposition_inputs([items(1)[0]], inputs),
                 lambda: slow.infer_buffer(inputs, outputs, shapes, 0),
                 lambda: slow.reposition_outputs(outputs, [y]),
                 lambda: outputs[0].set_buffer(np.zeros(outputs[0].size, np.int8))):
        with pytest.raises(ValueError, match=r"\(its model was disposed\)$"):
            call()
    if end == "dispose and launch again":
        with pytest.raises(ValueError, match=r"\(its model was disposed\)$"):
            slow.release_buffer(inputs)
        released = slow.acquire_output_buffer([])
        slow.release_buffer(released)
        with pytest.raises(ValueError, match=r"\(released, or its size raised\)$"):
            slow.reposition_outputs(released, [y])
        slow.dispose()
    held.flag.dispose()


def host(name, kind, inputs, **keys):
    """A host layer of the writer's description, its recorded shape [1]."""
    return dict({"layerName": name, "layerType": kind, "inputList": inputs, "outputList": [name],
                 "isUnsupported": True, "srcShape": [1], "removeActList": []}, **keys)


def host_tail_model(path, tail):
    """The writer's add_one model (tests/README.md: the card adds 1 to 4 x 4 x 3
    int8 items) after a host Relu, and after it the host layers of tail, whose
    last layer's result is the model's only output."""
    layers = [host("pre", "Relu", ["x"]),
              {"layerName": "core", "layerType": "DeepLearning", "inputList": ["pre"], "outputList": ["y"],
               "isUnsupported": False, "removeActList": [], "bundleIndex": 0}] + tail
    output = tail[-1]["layerName"]
    info = {"modelInputList": ["x"], "modelOutputList": [output], "layerOrder": [l["layerName"] for l in layers],
            "srcShapeMap": {"x": [1, 4, 4, 3], "pre": [1, 4, 4, 3], "y": [1, 4, 4, 3], output: [1]}}
    document = dict({l["layerName"]: l for l in layers}, info=info)
    program = "56594350010000000200000001000000001090000800000000009300080000000080000000000000"
    description = {
        "target": 3, "metadata": [{"payload": {"hex": msgpack(document).hex()}}],
        "bundles": [{"index": 0, "cores": [{"coreId": 65537, "config": 0}],
                     "inputs": [item_tensor("pre", 0x800901000, 13)], "outputs": [item_tensor("y", 0x800930000, 5)],
                     "binaries": [{"sectionType": 0, "bytes": {"hex": program},
                                   "designations": [{"coreId": 65537, "flag": True, "address": 0x100800000}]}]}]}
    subprocess.run([writer(), "-", str(path)], input=json.dumps(description), text=True, check=True, timeout=60)


def constant_tail_model(path, rank):
    """host_tail_model of two host layers: rank ones (InputConstant "ones") and
    ConstantOfShape "big" of them, an array of rank dimensions of size 1
    holding 2."""
    host_tail_model(path, [host("ones", "InputConstant", [], constant=[1] * rank),
                           host("big", "ConstantOfShape", ["ones"], value=2)])


def tail_launched(card, path, pipeline=False):
    config = vy.ModelConfig()
    config.set_async_pipeline_enabled(pipeline)
    assert config.set_single_core_mode(cores_of(vy.Cluster.Cluster0)[:1])
    model = vy.Model(str(path), config)
    model.launch(card)
    return model


@pytest.mark.parametrize("rank", [32, 33, 65])
def test_outputs_reach_python_in_their_own_shape(card, tmp_path, rank):
    """A host layer's output of 32 dimensions reaches numpy as it is; one of
    more is refused by the layer (Model_PredictError) instead of reaching
    Python in another shape (numpy holds 64 dimensions at most and would read
    one beyond as a flat sequence of its one element)."""
    constant_tail_model(tmp_path / "tail.zrb", rank)
    model = tail_launched(card, tmp_path / "tail.zrb")
    try:
        x = np.zeros((1, 4, 4, 3), np.float32)
        if rank <= 32:
            y = np.asarray(model.infer([x])[0])
            assert y.shape == (1,) * rank
            assert y.ravel().tolist() == [2.0]
        else:
            with pytest.raises(vy.VyRuntimeError, match="^Model_PredictError occurred"):
                model.infer([x])
    finally:
        model.dispose()


@pytest.mark.parametrize("shape", [[2**61], [2**62, 4]])
def test_an_output_that_cannot_be_made_dense_fails_the_call(card, tmp_path, capfd, shape):
    """The model's output is a host Expand of one value 7, a view that needs
    no memory of its own: 2^61 float32 elements (2^63 bytes, past what 64
    bits count), or 2^62 x 4 (past what they count of elements too). Every
    layer runs; the call then fails, with BadAlloc and a line naming the
    output, instead of handing back an empty array whose buffer numpy read as
    a 0-d array and memoryview copied from a null pointer. A view refused
    where it is made (the 2^64 elements) fails the call too."""
    host_tail_model(tmp_path / "tail.zrb", [host("seven", "InputConstant", [], constant=[7]),
                                            host("big", "Expand", ["seven"], constant=shape)])
    model = tail_launched(card, tmp_path / "tail.zrb")
    try:
        x = np.zeros((1, 4, 4, 3), np.float32)
        calls = [lambda: model.infer([x]), lambda: model.infer([x], 0), lambda: model.infer([x], [vy.BatchParam()]),
                 lambda: model.infer([x], [np.zeros((1,), np.float32)])]
        for call in calls:
            capfd.readouterr()
            with pytest.raises(vy.VyRuntimeError) as error:
                result = call()
                if result:
                    bytes(memoryview(result[0]))  # the interpreter ended here before
            if len(shape) == 1:
                assert status_of(error) == "BadAlloc"
                assert (f'Output 0 ("big") of shape ({shape[0]}) cannot be held in host memory: its size in bytes '
                        "does not fit 64 bits.") in capfd.readouterr().out
    finally:
        model.dispose()


def test_a_result_numpy_cannot_hold_is_refused(card, tmp_path):
    """A host ConstantOfShape of [0, 2^62, 4] holds no element, so the runtime
    hands it back, but its strides in bytes do not fit 64 bits: infer raises
    instead of handing Python a buffer with a wrapped stride. No future ever
    carries such a result: a model with host layers is refused the
    asynchronous pipeline when it is made."""
    host_tail_model(tmp_path / "tail.zrb", [host("dims", "InputConstant", [], constant=[0, 2**62, 4]),
                                            host("big", "ConstantOfShape", ["dims"], value=2)])
    with pytest.raises(vy.VyRuntimeError) as error:
        tail_launched(card, tmp_path / "tail.zrb", pipeline=True)
    assert status_of(error) == "NotImplemented"
    model = tail_launched(card, tmp_path / "tail.zrb")
    try:
        x = np.zeros((1, 4, 4, 3), np.float32)
        for call in (lambda: model.infer([x]), lambda: model.infer([x], 0)):
            with pytest.raises(vy.VyRuntimeError, match=r"^Output 0 cannot reach Python in its own shape: its size "
                                                        r"in bytes does not fit 64 bits\. No output of the call is "
                                                        r"returned\.$"):
                call()
    finally:
        model.dispose()

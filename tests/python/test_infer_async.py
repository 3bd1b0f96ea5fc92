"""Asynchronous inference from Python: every family against numpy references,
the conversions its arguments allow, owning input copies, futures used from
several threads (the in-use mark), futures outliving their model, waited for
after it stopped and dropped while pending, and dispose racing inference from
another thread."""
import gc
import threading

import numpy as np
import pytest

import vyruntime as vy
from conftest import open_card
from test_infer import (Held, Ticker, chw, expected_of, items, launched, race_dispose, run_in_threads, status_of,
                        status_of_text, wait_until)


def pipelined(card, path):
    return launched(card, path, pipeline=True)


@pytest.fixture
def identity(models, card):
    model = pipelined(card, models / "identity.zrb")
    yield model
    model.dispose()


def results_of(future):
    return [np.asarray(array) for array in future.get()]


# (method, input dtype, layout, future class, result dtype)
FAMILIES = [
    ("infer_async", np.float32, "hwc", vy.FutureFloat, np.float32),
    ("infer_async_chw", np.float32, "chw", vy.FutureFloat, np.float32),
    ("infer_async", np.int8, "hwc", vy.FutureInt8, np.int8),
    ("infer_async_chw", np.int8, "chw", vy.FutureInt8, np.int8),
    ("infer_async_to_float", np.int8, "hwc", vy.FutureFloat, np.float32),
    ("infer_async_chw_to_float", np.int8, "chw", vy.FutureFloat, np.float32),
    ("infer_async", np.uint8, "hwc", vy.FutureFloat, np.float32),
    ("infer_async_chw", np.uint8, "chw", vy.FutureFloat, np.float32),
]


@pytest.mark.parametrize("method, dtype, layout, future_class, result_dtype", FAMILIES)
def test_asynchronous_families(identity, method, dtype, layout, future_class, result_dtype):
    x = items(1, dtype, seed=11)
    given = chw(x) if layout == "chw" else x
    future = getattr(identity, method)([given])
    assert type(future) is future_class
    assert future.wait_for(5000) is True
    (got,) = results_of(future)
    assert got.dtype == result_dtype and got.shape == given.shape
    np.testing.assert_array_equal(got.astype(np.float32), expected_of(given))
    with pytest.raises(vy.VyRuntimeError) as error:
        future.get()
    assert status_of(error) == "Future_NotValid"


def test_arguments_are_converted_and_copied(identity):
    x = items(1, seed=5)
    transposed = np.ascontiguousarray(x.transpose(0, 2, 1, 3)).transpose(0, 2, 1, 3)
    cases = [
        (identity.infer_async, [x.astype(np.float64)], vy.FutureFloat, x),
        (identity.infer_async, [x.tolist()], vy.FutureFloat, x),
        (identity.infer_async, [transposed], vy.FutureFloat, x),
        (identity.infer_async, [x.astype(np.int8)], vy.FutureInt8, x),
        # float32 to int8 by numpy's own cast: the fraction goes.
        (identity.infer_async_to_float, [x + np.float32(0.25)], vy.FutureFloat, (x + np.float32(0.25)).astype(np.int8)),
        (identity.infer_async_chw_to_float, [chw(x).astype(np.float64)], vy.FutureFloat, chw(x)),
    ]
    for method, arrays, future_class, expected in cases:
        future = method(arrays)
        assert type(future) is future_class
        np.testing.assert_array_equal(results_of(future)[0].astype(np.float32), expected)
    # One float32 and one int8 array: both become float32 (the model has one
    # input, so the runtime refuses the second, after the conversion).
    with pytest.raises(vy.VyRuntimeError):
        identity.infer_async([x, x.astype(np.int8)])
    # The job reads its own copy: the caller may change its arrays at once.
    mine = x.copy()
    future = identity.infer_async([mine])
    mine[...] = 0
    del mine
    np.testing.assert_array_equal(results_of(future)[0], x)


def test_refusals(identity, models, card):
    x = items(1)
    read_only = x.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        identity.infer_async([read_only])
    for call in (lambda: identity.infer_async([x], 0),
                 lambda: identity.infer_async(arrays=[x]), lambda: identity.infer_async_to_float([["a"]])):
        with pytest.raises((TypeError, ValueError)):
            call()
    with pytest.raises(vy.VyRuntimeError) as error:
        identity.infer_async([items(2)])              # a batch of two
    assert status_of(error) == "NotImplemented"
    plain = vy.Model(str(models / "identity.zrb"))  # no pipeline configured
    identity.dispose()  # both are not relocatable: one at a time on the cores
    plain.launch(card)
    with pytest.raises(vy.VyRuntimeError) as error:
        plain.infer_async([x])
    assert status_of(error) == "Model_AsyncPipelineNotAlive"
    plain.dispose()


def test_futures_from_several_threads(identity):
    errors, rounds = [], 10

    def run(seed):
        try:
            x = items(1, seed=seed)
            futures = [identity.infer_async([x]) for _ in range(rounds)]
            for future in reversed(futures):
                np.testing.assert_array_equal(results_of(future)[0], x)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    run_in_threads(run, 4)
    assert errors == []


def test_a_future_in_use_refuses_a_second_caller(models, held_path, card):
    """Two readers get one future whose run is held on the card: whichever
    comes first waits in get, without the interpreter lock, and the other is
    refused; only then is the run let go."""
    held = Held(card, models, held_path, pipeline=True)
    x = items(1)
    held.hold()
    future = held.model.infer_async([x])
    outcomes, in_use_answers = [], []

    def get():
        try:
            outcomes.append(results_of(future)[0])
        except vy.VyRuntimeError as error:
            outcomes.append(status_of_text(str(error)))

    def let_go_once_refused():
        try:
            wait_until(lambda: "Future_NotValid" in outcomes, "a second reader refused")
            # Marked in use: wait_for answers False at once.
            in_use_answers.append(future.wait_for(1000))
        finally:
            held.let_go()

    readers = [threading.Thread(target=get) for _ in range(2)]
    letting_go = threading.Thread(target=let_go_once_refused)
    for thread in readers + [letting_go]:
        thread.start()
    for thread in readers + [letting_go]:
        thread.join()
    held.dispose()
    assert in_use_answers == [False]
    assert sorted(map(type, outcomes), key=str) == sorted([np.ndarray, str], key=str)
    assert "Future_NotValid" in outcomes
    np.testing.assert_array_equal(next(o for o in outcomes if not isinstance(o, str)), x)


def test_a_future_outlives_its_model(models, card):
    model = pipelined(card, models / "identity.zrb")
    x = items(1)
    done = model.infer_async([x])
    assert done.wait_for(5000)
    del model
    gc.collect()
    np.testing.assert_array_equal(results_of(done)[0], x)

    slow = pipelined(card, models / "slow_identity.zrb")
    pending = slow.infer_async([x])
    slow.dispose()
    try:
        np.testing.assert_array_equal(results_of(pending)[0], x)
    except vy.VyRuntimeError as error:
        assert str(error).startswith("Model_AsyncPipelineNotAlive")


@pytest.mark.parametrize("stop", ["dispose", "delete model", "delete card"])
@pytest.mark.parametrize("waits", [(0,), (100,), (0, 100, 5000)])
def test_wait_for_after_the_stop_leaves_a_completed_result_readable(models, stop, waits):
    card = open_card()
    model = pipelined(card, models / "identity.zrb")
    x = items(1, seed=3)
    future = model.infer_async([x])   # completes while the pipeline stops
    if stop == "dispose":
        model.dispose()
    elif stop == "delete model":
        del model
    else:
        del card
    gc.collect()
    assert [future.wait_for(ms) for ms in waits] == [True] * len(waits)
    np.testing.assert_array_equal(results_of(future)[0], x)


def test_dropping_a_pending_future_lets_other_threads_run(models, held_path, card):
    """Dropping a pending future waits for the four runs, the first held on the
    card until the ticker, a Python thread, has ticked 20 times and lets it go:
    the drop ends only because its wait left the interpreter lock to others."""
    held = Held(card, models, held_path, pipeline=True)
    x = items(1)
    held.hold()
    futures = [held.model.infer_async([x]) for _ in range(4)]
    ticker = Ticker(after=20, then=held.let_go)
    try:
        del futures[-1]   # waits for the four runs
        during = ticker.ticks
    finally:
        ticker.stop()
        held.dispose()
    for future in futures:
        np.testing.assert_array_equal(results_of(future)[0], x)
    assert during >= 20


def test_dispose_racing_asynchronous_inference(models, card):
    model = pipelined(card, models / "identity.zrb")
    x = items(1)

    def queued():
        np.testing.assert_array_equal(results_of(model.infer_async([x]))[0], x)

    def synchronous():
        np.testing.assert_array_equal(np.asarray(model.infer([x])[0]), x)

    outcomes = race_dispose(card, model, [queued, queued, synchronous])
    assert set(outcomes) <= {"ok", "Model_NotLaunched", "Model_NotAlive", "Model_AsyncPipelineNotAlive"}, outcomes

"""The buffers a model lends to Python, its scales and cache infos, and its KV
cache: round trips, and the refusals that keep Python from touching memory no
longer lent."""
import array

import numpy as np
import pytest

import vyruntime as vy
from conftest import open_card


def status_of(error):
    return str(error.value).split(" occurred.")[0]


def launched(path, card, config=None):
    model = vy.Model(str(path)) if config is None else vy.Model(str(path), config)
    model.launch(card)
    return model


def test_scales_and_cache_infos(seeds):
    model = vy.Model(str(seeds / "seed0.zrb"))
    for scales in (model.get_input_scale(), model.get_output_scale()):
        assert [(s.is_uniform, s.scale, s.scale_list) for s in scales] == [(True, 1.0, [])]
    # Copies: changing one changes nothing in the model.
    model.get_input_scale()[0].scale = 7.0
    assert model.get_input_scale()[0].scale == 1.0
    assert model.get_cache_infos() == []

    infos = vy.Model(str(seeds / "seed4.zrb")).get_cache_infos()
    assert [(i.cache_type, i.name, i.size, i.num_batches) for i in infos] == [(vy.CacheType.Default, "kv", 0x400, 2)]
    assert len(infos[0].layer_hash) == 16 and int(infos[0].layer_hash, 16) >= 0


def test_buffers_round_trip(seeds, card):
    model = launched(seeds / "seed0.zrb", card)
    with pytest.raises(TypeError):
        model.acquire_input_buffer()
    inputs = model.acquire_input_buffer([])
    outputs = model.acquire_output_buffer([])
    # HWC int8 on the card: 4 x 4 x 3 in, 1 x 1 x 8 out (at least).
    assert [b.size >= 48 for b in inputs] == [True] and [b.size >= 8 for b in outputs] == [True]
    size = inputs[0].size
    inputs[0].set_buffer(np.arange(size, dtype=np.int8))
    inputs[0].set_buffer(list(range(size + 4)))  # longer arrays give their first bytes
    with pytest.raises(ValueError):
        inputs[0].set_buffer(np.zeros(size - 1, dtype=np.int8))
    # The forced cast keeps the element count: as many bytes as float32 elements.
    quarter = size // 4
    with pytest.raises(ValueError, match=f"^array of {quarter} elements holds {quarter} bytes once cast to int8, "
                                         f"the buffer {size}$"):
        inputs[0].set_buffer(np.zeros(quarter, dtype=np.float32))

    model.release_buffer(inputs + outputs)
    # Released: the Python objects are as they were, and refused from now on.
    assert inputs[0].size == size
    with pytest.raises(ValueError):
        inputs[0].set_buffer(np.zeros(size, dtype=np.int8))
    with pytest.raises(ValueError):
        model.release_buffer(inputs)

    # Lent again (the pool reuses the block), the new objects work.
    again = model.acquire_input_buffer([])
    again[0].set_buffer(np.ones(size, dtype=np.int8))
    model.release_buffer(again)


def test_buffers_refused(seeds, card):
    # Two models of one file that is not relocatable: each on a core of its own.
    configs = [vy.ModelConfig(), vy.ModelConfig()]
    for config, core in zip(configs, (vy.Core.Core0, vy.Core.Core1)):
        core_id = vy.CoreId()
        core_id.cluster, core_id.core = vy.Cluster.Cluster0, core
        assert config.set_single_core_mode([core_id])
    model = launched(seeds / "seed0.zrb", card, configs[0])
    other = launched(seeds / "seed0.zrb", card, configs[1])
    lent = model.acquire_input_buffer([])
    grown = model.acquire_input_buffer([])
    grown[0].size += 1
    with pytest.raises(ValueError):
        grown[0].set_buffer(np.zeros(grown[0].size, dtype=np.int8))
    for refused in ([lent[0], lent[0]],  # named twice
                    other.acquire_input_buffer([])):  # lent by another model
        with pytest.raises(ValueError):
            model.release_buffer(refused)
    # A Buffer made in Python has no memory: nothing to give back, nothing written.
    made = vy.Buffer()
    model.release_buffer([made])
    made.size = 16
    with pytest.raises(ValueError):
        made.set_buffer(np.zeros(16, dtype=np.int8))
    model.release_buffer(lent)
    grown[0].size -= 1
    model.release_buffer(grown)


@pytest.mark.parametrize("end", ["dispose", "delete model", "delete card"])
def test_buffers_end_with_their_model(seeds, end):
    card = open_card()
    model = launched(seeds / "seed0.zrb", card)
    lent = model.acquire_input_buffer([])
    if end == "dispose":
        model.dispose()
        assert model.acquire_input_buffer([]) == []
        with pytest.raises(vy.VyRuntimeError) as error:
            model.release_buffer(lent)
        assert status_of(error) == "Model_NotLaunched"
    elif end == "delete model":
        del model
    else:
        del card
    with pytest.raises(ValueError):
        lent[0].set_buffer(np.zeros(lent[0].size, dtype=np.int8))


SLOT = 4096  # bytes of one cache copy of seed6


def test_cache_round_trips(seeds, card, tmp_path):
    model = launched(seeds / "seed6.zrb", card)
    dumped = model.dump_cache_memory(0)
    assert [(d.dtype, d.shape) for d in dumped] == [(np.int8, (SLOT,))] * 2

    rng = np.random.default_rng(4)
    contents = [rng.integers(-128, 128, SLOT, dtype=np.int8) for _ in range(2)]
    model.load_cache_memory(contents, 0)
    assert all(np.array_equal(a, b) for a, b in zip(model.dump_cache_memory(0), contents))
    model.load_cache_memory(model.dump_cache_memory(0), 1)
    assert all(np.array_equal(a, b) for a, b in zip(model.dump_cache_memory(1), contents))
    # Any objects of one-byte items with a buffer: bytes, bytearray, uint8 arrays.
    model.load_cache_memory([bytes(SLOT), bytearray(b"\x07" * SLOT)], 1)
    assert [bytes(d) for d in model.dump_cache_memory(1)] == [bytes(SLOT), b"\x07" * SLOT]
    model.load_cache_memory([np.full(SLOT, 200, dtype=np.uint8), array.array("b", bytes(SLOT))], 1)
    assert [bytes(d) for d in model.dump_cache_memory(1)] == [b"\xc8" * SLOT, bytes(SLOT)]

    directory = tmp_path / "caches"
    model.dump_cache_memory(str(directory), 0)
    files = {f"cache_{info.layer_hash}.bin": c for info, c in zip(model.get_cache_infos(), contents)}
    assert sorted(p.name for p in directory.iterdir()) == sorted(files)
    for name, cache in files.items():
        assert (directory / name).read_bytes() == cache.tobytes()
        (directory / name).write_bytes(bytes(range(256)) * (SLOT // 256))
    model.load_cache_memory(str(directory), 1)
    assert [bytes(d) for d in model.dump_cache_memory(1)] == [bytes(range(256)) * (SLOT // 256)] * 2


def test_inference_with_cache_size(seeds, card, tmp_path):
    """The cache size reaches the card: seed6 outputs its first cache from
    position cache_size (4 bytes each) on and writes its input there; the cache
    survives a dump and a load. A run moves 256 positions, so 768 is the largest
    cache size an inference takes."""
    model = launched(seeds / "seed6.zrb", card)
    item = (np.arange(48, dtype=np.int16) * 5 - 100).astype(np.int8).reshape(1, 4, 4, 3)
    # Byte offsets on the card of the item's elements: channels padded to 64.
    offsets = (np.arange(16)[:, None] * 64 + np.arange(3)[None, :]).reshape(1, 4, 4, 3)
    for cache_size in (0, 7, 768):
        at = cache_size * 4
        before = [(np.arange(SLOT) * 7 + cache_size + k).astype(np.uint8).view(np.int8) for k in range(2)]
        model.load_cache_memory(before, 0)
        result = np.asarray(model.infer([item], cache_size)[0])
        np.testing.assert_array_equal(result.reshape(item.shape), before[0][at + offsets])
        after = model.dump_cache_memory(0)
        np.testing.assert_array_equal(after[0][at + offsets], item)
        written = np.zeros(SLOT, bool)
        written[at:at + 1024] = True
        np.testing.assert_array_equal(after[0][~written], before[0][~written])
        np.testing.assert_array_equal(after[1], before[1])

        directory = tmp_path / f"caches{cache_size}"
        model.dump_cache_memory(str(directory), 0)
        model.load_cache_memory([bytes(SLOT)] * 2, 0)
        model.load_cache_memory(str(directory), 0)
        assert all(np.array_equal(a, b) for a, b in zip(model.dump_cache_memory(0), after))
        # The next request at the same size reads back the item the last one wrote.
        np.testing.assert_array_equal(np.asarray(model.infer([item], cache_size)[0]).reshape(item.shape), item)
    for cache_size in (769, 1024):
        with pytest.raises(vy.VyRuntimeError) as error:
            model.infer([item], cache_size)
        assert status_of(error) == "Model_CacheOverflow"


@pytest.mark.parametrize("caches, cache_id, expected", [
    ([np.zeros(SLOT - 1, dtype=np.int8)] * 2, 0, "Model_BufferSizeMismatched"),
    # Items wider than a byte: neither their first raw bytes nor a cut of each
    # element is loaded, whatever their count.
    ([np.zeros(SLOT, dtype=np.float32)] * 2, 0,
     (TypeError, r"cache 0 \(numpy\.ndarray of float32\) has 4-byte items")),
    ([np.zeros(SLOT // 4, dtype=np.float32)] * 2, 0, (TypeError, r"numpy\.ndarray of float32")),
    ([np.zeros(SLOT, dtype=np.int8), np.zeros(SLOT, dtype=np.int16)], 0,
     (TypeError, r"cache 1 \(numpy\.ndarray of int16\) has 2-byte")),
    ([bytes(SLOT), array.array("f", bytes(SLOT))], 0, (TypeError, r"cache 1 \(array\.array of 'f'\)")),
    ([np.zeros(SLOT, dtype=np.int8)], 0, "Model_NumCacheMismatched"),
    ([np.zeros(SLOT, dtype=np.int8)] * 2, 2, "Model_NumCacheMismatched"),
    ([np.zeros(SLOT, dtype=np.int8)] * 2, -1, "Model_NumCacheMismatched"),
    # Not row-major: the array's buffer interface refuses it before anything is loaded.
    ([np.zeros(SLOT, dtype=np.int8), np.zeros((64, 64), dtype=np.int8).T], 0, ValueError),
    ([[0] * SLOT] * 2, 0, TypeError),
    ("missing", 0, "Model_FailedToFindDirectory"),
    # One object of bytes where the list of them belongs: an array was taken
    # as the list of its elements (4096 caches), or of its rows (two).
    (np.zeros(SLOT, dtype=np.int8), 0,
     (TypeError, r"^load_cache_memory: a list of caches is expected, one per cache area \(get_cache_infos\), not "
                 r"one numpy\.ndarray \(of shape \(4096,\)\): put each area's bytes in a list")),
    (np.zeros((2, SLOT), dtype=np.int8), 0, (TypeError, r"a list of caches is expected.* \(of shape \(2, 4096\)\)")),
    (np.zeros((2, SLOT), dtype=np.int8).T, 0, (TypeError, r"a list of caches is expected.* \(of shape \(4096, 2\)\)")),
    (bytearray(SLOT), 0, (TypeError, r"a list of caches is expected.* not one bytearray: ")),
    (array.array("b", bytes(SLOT)), 0, (TypeError, r"a list of caches is expected.* not one array\.array: ")),
    (memoryview(bytes(SLOT)), 0, (TypeError, r"a list of caches is expected.* not one memoryview \(of shape")),
])
def test_cache_loads_refused(seeds, card, caches, cache_id, expected):
    model = launched(seeds / "seed6.zrb", card)
    contents = [np.full(SLOT, 5, dtype=np.int8)] * 2
    model.load_cache_memory(contents, 0)
    if isinstance(expected, str):
        with pytest.raises(vy.VyRuntimeError) as error:
            model.load_cache_memory(caches, cache_id)
        assert status_of(error) == expected
    else:
        exception, text = expected if isinstance(expected, tuple) else (expected, None)
        with pytest.raises(exception, match=text):
            model.load_cache_memory(caches, cache_id)
    assert all(np.array_equal(a, b) for a, b in zip(model.dump_cache_memory(0), contents))


def test_cache_operations_need_a_launched_model_with_a_cache(seeds, card):
    unlaunched = vy.Model(str(seeds / "seed6.zrb"))
    no_cache = launched(seeds / "seed0.zrb", card)
    for model, expected in ((unlaunched, "Model_NotLaunched"), (no_cache, "Model_NoCache")):
        with pytest.raises(vy.VyRuntimeError) as error:
            model.dump_cache_memory(0)
        assert status_of(error) == expected
    for call, args in (("move_cache_tail", (0, 0, 0)), ("filter_cache_tail", (0, 0, []))):
        with pytest.raises(vy.VyRuntimeError) as error:
            getattr(unlaunched, call)(*args)
        assert status_of(error) == "Model_NotLaunched"


def test_cache_tails_on_the_card(seeds, card):
    """Positions hold their own index; the card's program moves and filters them."""
    model = launched(seeds / "seed6.zrb", card)
    positions = np.arange(SLOT // 4, dtype=np.uint32)
    model.load_cache_memory([positions.view(np.int8)] * 2, 0)
    # Head 10 (to 64), tail 100 of 1000 (from 896, 128 positions): 168 remain.
    assert model.move_cache_tail(10, 100, 1000) == 168
    moved = model.dump_cache_memory(0)[0].view(np.uint32)
    assert np.array_equal(moved[64:192], positions[896:1024])
    assert model.move_cache_tail(10, 90, 100) == 100  # nothing to do
    # Keep 2 of the last 4 of 200 positions.
    assert model.filter_cache_tail(200, 4, [True, False, 1, None]) == 198


@pytest.mark.parametrize("call, args, expected", [
    ("move_cache_tail", (-1, 0, 0), "Model_InvalidSupplementary"),
    ("move_cache_tail", (2, 2, 3), "Model_InvalidSupplementary"),
    ("move_cache_tail", (100, 10, 120), "Model_InvalidSupplementary"),
    ("move_cache_tail", (0, 0, 1025), "Model_CacheOverflow"),
    ("filter_cache_tail", (0, -1, []), "Model_InvalidSupplementary"),
    ("filter_cache_tail", (40, 33, [True] * 33), "Model_InvalidSupplementary"),
    ("filter_cache_tail", (4, 2, [True]), "Model_InvalidSupplementary"),
    ("filter_cache_tail", (1025, 1, [True]), "Model_CacheOverflow"),
    ("move_cache_tail", (1.0, 0, 0), TypeError),
    ("filter_cache_tail", (4, 2, "ab"), TypeError),
])
def test_cache_tail_refusals(seeds, card, call, args, expected):
    model = launched(seeds / "seed6.zrb", card)
    positions = np.arange(SLOT // 4, dtype=np.uint32).view(np.int8)
    model.load_cache_memory([positions] * 2, 0)
    if expected is TypeError:
        with pytest.raises(TypeError):
            getattr(model, call)(*args)
    else:
        with pytest.raises(vy.VyRuntimeError) as error:
            getattr(model, call)(*args)
        assert status_of(error) == expected
    assert all(np.array_equal(d, positions) for d in model.dump_cache_memory(0))

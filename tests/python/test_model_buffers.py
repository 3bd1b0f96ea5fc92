"""The buffers a model lends to Python, its scales and cache infos: round
trips, and the refusals that keep Python from touching memory no longer lent."""
import numpy as np
import pytest

import vyruntime as vy
from conftest import open_card


def status_of(error):
    return str(error.value).split(" occurred.")[0]


def launched(path, card):
    model = vy.Model(str(path))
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
    model = launched(seeds / "seed0.zrb", card)
    other = launched(seeds / "seed0.zrb", card)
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

"""ModelVariantHandle: one model variant's getters and buffers, and the Model
it keeps alive."""
import gc
import weakref

import numpy as np
import pytest

import vyruntime as vy
from conftest import open_card


def status_of(error):
    return str(error.value).split(" occurred.")[0]


GETTERS = ["get_model_input_shape", "get_model_output_shape", "get_input_scale", "get_output_scale",
           "get_input_buffer_info", "get_output_buffer_info", "get_model_input_data_type",
           "get_model_output_data_type"]


def values(result):
    """Comparable values of a getter's result."""
    if isinstance(result, list) and result and isinstance(result[0], vy.Scale):
        return [(s.is_uniform, s.scale, s.scale_list) for s in result]
    if isinstance(result, list) and result and isinstance(result[0], vy.BufferInfo):
        return [(b.original_shape(), b.reshaped_shape(), b.shape(), b.max_cache_size) for b in result]
    return result


def test_handles_of_each_variant(seeds):
    model = vy.Model(str(seeds / "seed1.zrb"))
    first, second = model.get_model_variant_handle(0), model.get_model_variant_handle(1)
    assert (first.get_variant_idx(), second.get_variant_idx()) == (0, 1)
    for getter in GETTERS:
        assert values(getattr(first, getter)()) == values(getattr(model, getter)()), getter
    assert second.get_model_input_shape() == [(4, 4, 3)]
    assert second.get_model_output_shape() == [(2, 2, 4)]
    assert [b.shape() for b in second.get_output_buffer_info()] == [(2, 2, 4)]
    # New lists every call.
    shapes = first.get_model_input_shape()
    shapes.append((9,))
    assert first.get_model_input_shape() == [(4, 4, 3)]

    for index in (-1, 2):
        with pytest.raises(vy.VyRuntimeError) as error:
            model.get_model_variant_handle(index)
        assert status_of(error) == "Model_InvalidVariantIdx"
    with pytest.raises(TypeError):
        vy.ModelVariantHandle()
    with pytest.raises(TypeError):
        model.get_model_variant_handle(index=0)


def test_handle_keeps_its_model_alive(seeds):
    card = open_card()
    model = vy.Model(str(seeds / "seed1.zrb"))
    model.launch(card)
    handle = model.get_model_variant_handle(1)
    alive = weakref.ref(model)
    del model
    gc.collect()
    assert alive() is not None
    assert handle.get_model_output_shape() == [(2, 2, 4)]
    buffers = handle.acquire_output_buffer([])
    assert len(buffers) == 1 and buffers[0].size >= 16
    buffers[0].set_buffer(np.zeros(buffers[0].size, dtype=np.int8))
    handle.release_buffer(buffers)
    with pytest.raises(ValueError):
        handle.release_buffer(buffers)
    del handle
    gc.collect()
    assert alive() is None


def test_handle_buffers_belong_to_the_model(seeds):
    card = open_card()
    model = vy.Model(str(seeds / "seed1.zrb"))
    model.launch(card)
    handle = model.get_model_variant_handle(1)
    inputs = handle.acquire_input_buffer([])
    # Given back to the model's pool, whichever object gives it back.
    model.release_buffer(inputs)
    with pytest.raises(ValueError):
        inputs[0].set_buffer(np.zeros(inputs[0].size, dtype=np.int8))
    lent = handle.acquire_input_buffer([])
    model.dispose()
    assert handle.acquire_input_buffer([]) == []
    with pytest.raises(vy.VyRuntimeError) as error:
        handle.release_buffer(lent)
    assert status_of(error) == "Model_NotLaunched"
    with pytest.raises(ValueError):
        lent[0].set_buffer(np.zeros(lent[0].size, dtype=np.int8))


def test_handle_methods_in_their_order():
    names = [n for n in vy.ModelVariantHandle.__dict__ if not n.startswith("_")]
    assert names == ["get_variant_idx", "get_model_input_shape", "get_model_output_shape", "get_input_buffer_info",
                     "get_output_buffer_info", "get_input_scale", "get_output_scale", "get_model_input_data_type",
                     "get_model_output_data_type", "acquire_input_buffer", "acquire_output_buffer", "release_buffer",
                     "reposition_inputs", "reposition_outputs"]
    signatures = [line for line in vy.ModelVariantHandle.reposition_inputs.__doc__.splitlines() if line[:1].isdigit()]
    assert ["float32" in signatures[0], "uint8" in signatures[1]] == [True, True]


@pytest.fixture
def identity(models, card):
    """identity.zrb launched; its card copies each 4 x 4 x 3 input to its output."""
    model = vy.Model(str(models / "identity.zrb"))
    model.launch(card)
    yield model
    model.dispose()


def test_handle_repositions_through_lent_buffers(identity):
    handle = identity.get_model_variant_handle(0)
    x = ((np.arange(48) * 53) % 256 - 128).astype(np.float32).reshape(1, 4, 4, 3)
    ins, outs = handle.acquire_input_buffer([]), handle.acquire_output_buffer([])
    handle.reposition_inputs(input=[x], input_buf=ins)
    identity.infer_buffer(ins, outs, [], 0)
    y = np.zeros_like(x)
    handle.reposition_outputs(outs, [y])
    np.testing.assert_array_equal(y, x)
    # uint8 arrays select the uint8 overload (the card sees them less 128).
    handle.reposition_inputs([(x + 128).astype(np.uint8)], ins)
    identity.infer_buffer(ins, outs, [], 0)
    handle.reposition_outputs(output_buf=outs, output=[y], seqlens=[])
    np.testing.assert_array_equal(y, x)

    # set_buffer writes the first size bytes of its array into the buffer.
    outs[0].set_buffer(np.full(outs[0].size + 5, 3, dtype=np.int8))
    handle.reposition_outputs(outs, [y])
    assert (y == 3).all()
    with pytest.raises(ValueError):
        outs[0].set_buffer(np.zeros(10, dtype=np.int8))

    read_only = x.copy()
    read_only.flags.writeable = False
    for call, error in ((lambda: handle.reposition_inputs([read_only], ins), "array is not writeable"),
                        (lambda: handle.reposition_inputs([x.reshape(-1)[:40]], ins), "elements"),
                        (lambda: handle.reposition_outputs(outs, [x.transpose(0, 2, 1, 3)]), "contiguous")):
        with pytest.raises(ValueError) as raised:
            call()
        assert error in str(raised.value)
    with pytest.raises(TypeError):
        handle.reposition_inputs([x.astype(np.float64)], ins)
    handle.release_buffer(ins)
    with pytest.raises(ValueError):
        handle.reposition_inputs([x], ins)  # released
    identity.release_buffer(outs)

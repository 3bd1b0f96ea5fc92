"""The card, result arrays, futures and models: construction, refusals, launch and
dispose, getters, and the model summary."""
import json
import os
import pathlib
import subprocess

import pytest

import vyruntime as vy
from conftest import item_tensor, writer


def core_id(cluster, core):
    made = vy.CoreId()
    made.cluster, made.core = cluster, core
    return made


def status_of(error):
    return str(error.value).split(" occurred.")[0]


def test_model_summary(seeds):
    path = str(seeds / "seed0.zrb")
    summary = vy.get_model_summary(path)
    assert isinstance(summary, str) and path in summary and "Float32" in summary
    assert vy.get_model_summary(str(seeds / "missing.zrb")) == ""
    assert "Model Variant #0" in vy.get_model_summary(str(seeds / "seed7.zrb"))  # nested 64 deep
    assert vy.get_model_summary(str(seeds / "seed8.zrb")) == ""  # 65 deep
    with pytest.raises(TypeError):
        vy.get_model_summary(path=path)


@pytest.mark.parametrize("args, expected", [
    ((), None),
    ((0,), None),
    ((3,), "Driver_NotInitialized"),
    ((-1,), "Driver_NotInitialized"),
    ((0.0,), TypeError),
    (("0",), TypeError),
    ((2**31,), TypeError),
])
def test_accelerator_constructors(args, expected):
    if expected is None:
        assert isinstance(vy.Accelerator(*args), vy.Accelerator)
    elif expected is TypeError:
        with pytest.raises(TypeError):
            vy.Accelerator(*args)
    else:
        with pytest.raises(vy.VyRuntimeError) as error:
            vy.Accelerator(*args)
        assert status_of(error) == expected
    with pytest.raises(TypeError):
        vy.Accelerator(dev_no=0)


@pytest.mark.parametrize("array_class", [vy.NDArrayFloat, vy.NDArrayInt8, vy.NDArrayUint8])
def test_arrays_cannot_be_constructed(array_class):
    with pytest.raises(TypeError):
        array_class()
    assert hasattr(array_class, "__getitem__") and hasattr(array_class, "__len__")


def other_cores():
    config = vy.ModelConfig()
    assert config.set_single_core_mode([core_id(vy.Cluster.Cluster1, vy.Core.Core3)])
    return config


@pytest.mark.parametrize("future_class", [vy.FutureFloat, vy.FutureInt8])
def test_invalid_futures(future_class):
    future = future_class()
    for timeout in (100, 0, -1):
        assert future.wait_for(timeout) is False
    for _ in range(2):
        with pytest.raises(vy.VyRuntimeError) as error:
            future.get()
        assert status_of(error) == "Future_NotValid"
    with pytest.raises(TypeError):
        future.wait_for(1.5)
    with pytest.raises(TypeError):
        future.wait_for(timeout_ms=1)


def test_paths_holding_a_nul_are_refused(seeds, card, tmp_path):
    """A NUL would cut the path short, naming another file that exists here."""
    cut = str(seeds / "seed6.zrb") + "\0junk"
    for create in (lambda: vy.Model(cut), lambda: vy.Model(cut, vy.ModelConfig())):
        with pytest.raises(ValueError, match="NUL"):
            create()
    assert vy.get_model_summary(cut) == ""
    model = vy.Model(str(seeds / "seed6.zrb"))
    model.launch(card)
    caches = tmp_path / "caches"
    for call in (model.dump_cache_memory, model.load_cache_memory):
        with pytest.raises(ValueError, match="NUL"):
            call(str(caches) + "\0junk", 0)
    assert not caches.exists()
    model.dispose()


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_paths_as_the_os_module_takes_them(seeds, card, tmp_path, form):
    """Every function taking a path takes what os.fsencode does, a name that is
    not UTF-8 among them (a str with surrogate escapes, as sys.argv gives it),
    and names that file; paths come back as os.fsdecode gives them."""
    folder = tmp_path / os.fsdecode(b"\xff")
    folder.mkdir()
    model_file = folder / os.fsdecode(b"latin\xff.zrb")
    model_file.write_bytes((seeds / "seed6.zrb").read_bytes())
    path = form(str(model_file))
    assert f"| ZRB File Path   | {model_file} " in vy.get_model_summary(path)
    assert vy.Model(path, vy.ModelConfig()).get_model_path() == str(model_file)
    model = vy.Model(path)
    assert model.get_model_path() == str(model_file)
    model.launch(card)
    model.dump_cache_memory(form(str(folder / "caches")), 0)
    assert len(list((folder / "caches").iterdir())) == 2
    model.load_cache_memory(form(str(folder / "caches")), 1)
    model.dispose()
    assert vy.start_tracing_events(form(str(folder / "trace.json"))) is True
    vy.stop_tracing_events()
    assert (folder / "trace.json").exists()


class FailingPath:
    """An os.PathLike whose __fspath__ fails."""
    def __fspath__(self):
        raise KeyError("no path here")


class IntPath:
    """An os.PathLike whose __fspath__ gives neither str nor bytes."""
    def __fspath__(self):
        return 3


@pytest.mark.parametrize("path, error, match", [
    (FailingPath(), KeyError, "no path here"),
    (IntPath(), TypeError, r"expected IntPath.__fspath__\(\) to return str or bytes, not int"),
], ids=["raises", "int"])
def test_path_like_failures_come_through(seeds, card, path, error, match):
    """What os.fspath raises for an os.PathLike reaches the caller as it is,
    from every function taking a path, not as a mismatch of the arguments."""
    model = vy.Model(str(seeds / "seed6.zrb"))
    model.launch(card)
    calls = [lambda: vy.Model(path), lambda: vy.Model(path, vy.ModelConfig()), lambda: vy.get_model_summary(path),
             lambda: vy.start_tracing_events(path), lambda: model.dump_cache_memory(path, 0),
             lambda: model.load_cache_memory(path, 0)]
    for call in calls:
        with pytest.raises(error, match=match):
            call()
    model.dispose()


@pytest.mark.parametrize("name, config, expected", [
    ("missing.zrb", None, "Model_FailedToLoadZRB"),
    ("not_a_model.zrb", None, "Model_FailedToLoadZRB"),
    ("seed0.zrb", other_cores, "Model_ZRBAndModelConfigNotMatch"),
    ("seed8.zrb", None, "Model_BrokenZRB"),  # a description nested 65 deep
])
def test_model_creation_refusals(seeds, name, config, expected):
    path = seeds / name
    if name == "not_a_model.zrb":
        path.write_bytes(b"not a model file at all")
    with pytest.raises(vy.VyRuntimeError) as error:
        vy.Model(str(path)) if config is None else vy.Model(str(path), config())
    assert status_of(error) == expected
    with pytest.raises(TypeError):
        vy.Model(1)


def test_descriptions_nested_200000_deep_are_refused(tmp_path):
    """200,000 nested lists or maps in a description overflowed the decoder's
    stack in every process that read it; now the model and its summary are
    refused like any damaged file."""
    zrb_write = writer()
    for name, level in [("arrays", b"\x91"), ("maps", b"\x81\xa1k")]:
        payload = tmp_path / f"{name}.msgpack"
        payload.write_bytes(level * 200000 + b"\xc0")
        description = {"target": 3, "metadata": [{"payload": {"file": str(payload)}}],
                       "bundles": [{"index": 0, "cores": [{"coreId": 65537, "config": 0}],
                                    "inputs": [item_tensor("x", 0x800901000, 13)],
                                    "outputs": [item_tensor("y", 0x800901000, 13)],
                                    "binaries": [{"sectionType": 0, "bytes": {"hex": "00"}, "designations": [
                                        {"coreId": 65537, "flag": True, "address": 4303355904}]}]}]}
        path = str(tmp_path / f"{name}.zrb")
        subprocess.run([zrb_write, "-", path], input=json.dumps(description).encode(), check=True)
        assert vy.get_model_summary(path) == ""
        with pytest.raises(vy.VyRuntimeError) as error:
            vy.Model(path)
        assert status_of(error) == "Model_BrokenZRB"


def test_getters_of_a_created_model(seeds):
    path = str(seeds / "seed0.zrb")
    config = vy.ModelConfig()
    assert config.set_single_core_mode([core_id(vy.Cluster.Cluster0, vy.Core.Core1)])
    model = vy.Model(path, config)
    # The model keeps its own copy of the configuration.
    assert config.set_single_core_mode([core_id(vy.Cluster.Cluster0, vy.Core.Core0)])

    assert model.get_model_path() == path
    assert model.get_core_mode() == vy.CoreMode.Single
    targets = model.target_cores
    assert [(c.cluster, c.core) for c in targets] == [(vy.Cluster.Cluster0, vy.Core.Core1)]
    assert model.is_target(core_id(vy.Cluster.Cluster0, vy.Core.Core1))
    assert not model.is_target(core_id(vy.Cluster.Cluster0, vy.Core.Core0))
    assert model.target_cores is not targets
    with pytest.raises(AttributeError):
        model.target_cores = []
    with pytest.raises(AttributeError):
        model.extra = 1
    assert model.get_num_model_variants() == 1
    assert model.get_model_input_shape() == [(4, 4, 3)]
    assert model.get_model_output_shape() == [(1, 1, 8)]
    assert len(model.get_input_buffer_info()) == 1 and len(model.get_output_buffer_info()) == 1
    assert isinstance(model.get_input_buffer_info()[0], vy.BufferInfo)
    assert model.get_model_input_data_type() == vy.DataType.Float32
    assert model.get_model_output_data_type() == vy.DataType.Float32
    # Indices outside the bundles are refused by the runtime and read nothing.
    assert [model.get_latency_consumed(i) for i in (0, 1, -1)] == [0, 0, 0]
    assert [model.get_latency_finished(i) for i in (0, 1, -1)] == [0, 0, 0]

    plain = vy.Model(path)
    assert plain.get_identifier() == model.get_identifier() + 1
    assert vy.Model(str(seeds / "seed1.zrb")).get_num_model_variants() == 2


def test_launch_and_dispose(seeds):
    model = vy.Model(str(seeds / "seed0.zrb"))
    accelerator = vy.Accelerator()
    model.launch(accelerator)
    with pytest.raises(vy.VyRuntimeError) as error:
        model.launch(accelerator)
    assert status_of(error) == "Model_AlreadyLaunched"
    model.dispose()
    model.launch(accelerator)
    model.dispose()
    with pytest.raises(TypeError):
        model.launch(None)

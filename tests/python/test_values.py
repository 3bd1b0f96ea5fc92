"""Value types, enumerations, ModelConfig and the module functions."""
import pytest

import numpy as np

import vyruntime as vy

ENUMERATIONS = [
    (vy.Cluster, [("Cluster0", 0x10000), ("Cluster1", 0x20000), ("Error", 0x7FFF0000)]),
    (vy.Core, [("Core0", 1), ("Core1", 2), ("Core2", 3), ("Core3", 4), ("All", 0xFFFC),
               ("GlobalCore", 0xFFFE), ("Error", 0xFFFF)]),
    (vy.CoreAllocationPolicy, [("Auto", 0), ("Manual", 1)]),
    (vy.CoreMode, [("Single", 0), ("Multi", 1), ("Global", 2), ("Global4", 3), ("Global8", 4),
                   ("Auto", 14), ("Error", 15)]),
    (vy.LogLevel, [("Debug", 1), ("Info", 2), ("Warn", 3), ("Err", 4), ("Fatal", 5), ("Off", 6)]),
    (vy.CacheType, [("Default", 0), ("Batch", 1), ("Error", 15)]),
    (vy.DataType, [("Float32", 0), ("Float16", 1), ("Int8", 2), ("Uint8", 3), ("Error", 15)]),
]


@pytest.mark.parametrize("enum,members", ENUMERATIONS, ids=lambda e: getattr(e, "__name__", ""))
def test_enumeration_members_and_scoping(enum, members):
    assert [(name, int(member)) for name, member in enum.__members__.items()] == members
    for name, number in members:
        member = getattr(enum, name)
        assert member.name == name and member.value == number and member.__index__() == number
        assert enum(number) == member and hash(member) == hash(enum(number))
        assert member != number and not (member == number)
    first, second = getattr(enum, members[0][0]), getattr(enum, members[1][0])
    for operation in (lambda: first < second, lambda: first | second, lambda: first + 1):
        with pytest.raises(TypeError):
            operation()


def test_enumerations_compare_only_within_their_type():
    assert vy.CacheType.Default != vy.DataType.Float32          # both 0
    assert vy.CoreAllocationPolicy.Auto != vy.CacheType.Default
    assert vy.Core(0xFFFC) == vy.Core.All and vy.Core.All != 0xFFFC
    unlisted = vy.Core(7)
    assert int(unlisted) == 7 and unlisted not in vy.Core.__members__.values()
    assert len({vy.Core.Core0, vy.Core(1), vy.Core.Core1}) == 2


@pytest.mark.parametrize("make,expected", [
    (vy.Scale, {"scale_list": [], "scale": 0.0, "is_uniform": False}),
    (vy.CoreId, {"cluster": vy.Cluster.Error, "core": vy.Core.Error}),
    (vy.Buffer, {"size": 0}),
    (vy.BufferInfo, dict.fromkeys([
        "original_height", "original_width", "original_channel", "reshaped_height",
        "reshaped_width", "reshaped_channel", "height", "width", "channel", "max_height",
        "max_width", "max_channel", "max_cache_size"], 0)),
    (vy.CacheInfo, {"cache_type": vy.CacheType.Error, "name": "", "layer_hash": "", "size": 0,
                    "num_batches": 0}),
    (vy.BatchParam, {"sequence_length": 0, "cache_size": 0, "cache_id": 0}),
], ids=lambda v: getattr(v, "__name__", ""))
def test_defaults_and_round_trips(make, expected):
    obj = make()
    for name, value in expected.items():
        assert getattr(obj, name) == value and type(getattr(obj, name)) is type(value), name
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1

    class Derived(make):
        pass
    assert isinstance(Derived(), make)


# Values each attribute refuses with TypeError: out of the field's range,
# negative for unsigned fields, floats for integers, ints or other members for
# enumerations.
BAD_VALUES = [
    (vy.BufferInfo, "height", [-1, 2**32, 1.5, None]),
    (vy.BufferInfo, "max_cache_size", [-1, 2**32]),
    (vy.Buffer, "size", [-1, 2**64, 4.0]),
    (vy.CacheInfo, "size", [-1, 2**64]),
    (vy.CacheInfo, "cache_type", [1, vy.DataType.Int8]),
    (vy.CacheInfo, "name", [3]),
    (vy.BatchParam, "cache_size", [2**31, -2**31 - 1, 0.0]),
    (vy.CoreId, "cluster", [0x10000, vy.Core.Core0]),
    (vy.CoreId, "core", [1, vy.Cluster.Cluster0]),
    (vy.Scale, "scale_list", [[1.0, "x"], 1.0]),
]


@pytest.mark.parametrize("make,name,values", BAD_VALUES)
def test_attributes_refuse_values_out_of_type(make, name, values):
    obj = make()
    before = getattr(obj, name)
    for value in values:
        with pytest.raises(TypeError):
            setattr(obj, name, value)
        assert getattr(obj, name) == before


def test_integer_fields_take_their_whole_range():
    info, param, buffer = vy.BufferInfo(), vy.BatchParam(), vy.Buffer()
    info.height = 2**32 - 1
    param.cache_size, param.cache_id = -2**31, 2**31 - 1
    buffer.size = 2**64 - 1
    assert (info.height, param.cache_size, param.cache_id, buffer.size) == (
        2**32 - 1, -2**31, 2**31 - 1, 2**64 - 1)


def test_list_attributes_are_copies():
    scale = vy.Scale()
    scale.scale_list = [0.5, 0.25]
    scale.scale_list.append(1.0)
    assert scale.scale_list == [0.5, 0.25]
    config = vy.ModelConfig()
    config.early_latencies.append(5)
    assert config.early_latencies == []
    config.finish_latencies = [1, 2**64 - 1]
    assert config.finish_latencies == [1, 2**64 - 1]
    with pytest.raises(TypeError):
        config.early_latencies = [-1]


@pytest.mark.parametrize("uniform,scale,scales,index,expected", [
    (False, 0.0, [], 0, IndexError),
    (False, 0.0, [0.5, 2.0], 1, 2.0),
    (False, 0.0, [0.5, 2.0], 2, IndexError),
    (False, 0.0, [0.5, 2.0], -1, IndexError),
    (True, 0.5, [], 7, 0.5),
    (True, 0.5, [], -1, 0.5),
    (True, 0.5, [9.0], 0, 0.5),
])
def test_scale_index(uniform, scale, scales, index, expected):
    s = vy.Scale()
    s.is_uniform, s.scale, s.scale_list = uniform, scale, scales
    if expected is IndexError:
        with pytest.raises(IndexError):
            s[index]
    else:
        assert s[index] == expected
    with pytest.raises(TypeError):
        s[2**31]


@pytest.mark.parametrize("uniform", [True, False])
def test_scale_is_not_iterable(uniform):
    # A uniform scale answers every index: iteration through __getitem__ would never end.
    s = vy.Scale()
    s.is_uniform, s.scale, s.scale_list = uniform, 0.5, [0.5, 0.25]
    for operation in (lambda: iter(s), lambda: list(s), lambda: 0.75 in s):
        with pytest.raises(TypeError):
            operation()


def core_id(cluster, core):
    c = vy.CoreId()
    c.cluster, c.core = cluster, core
    return c


def test_core_id_comparisons():
    a = core_id(vy.Cluster.Cluster0, vy.Core.Core1)
    b = core_id(vy.Cluster.Cluster0, vy.Core.Core1)
    c = core_id(vy.Cluster.Cluster1, vy.Core.Core0)
    assert a == b and not (a == c) and a < c and c > a and not (c < a)
    assert not (a == 1) and a != "x"
    for operation in (lambda: a < 1, lambda: a <= b, lambda: a >= b):
        with pytest.raises(TypeError):
            operation()
    with pytest.raises(TypeError):
        {a}
    ids = [core_id(vy.Cluster.Cluster1, vy.Core.Core0), core_id(vy.Cluster.Cluster0, vy.Core.Core3),
           core_id(vy.Cluster.Cluster0, vy.Core.Core0), core_id(vy.Cluster.Cluster1, vy.Core.All)]
    assert [(i.cluster, i.core) for i in sorted(ids)] == [
        (vy.Cluster.Cluster0, vy.Core.Core0), (vy.Cluster.Cluster0, vy.Core.Core3),
        (vy.Cluster.Cluster1, vy.Core.Core0), (vy.Cluster.Cluster1, vy.Core.All)]


def test_buffer_info_sizes_and_shapes():
    info = vy.BufferInfo()
    info.height, info.width, info.channel = 2, 3, 4
    info.original_height, info.original_width, info.original_channel = 5, 6, 7
    info.reshaped_height, info.reshaped_width, info.reshaped_channel = 8, 9, 10
    assert (info.shape(), info.shape_chw(), info.size()) == ((2, 3, 4), (4, 2, 3), 24)
    assert (info.original_shape(), info.original_shape_chw(), info.original_size()) == (
        (5, 6, 7), (7, 5, 6), 210)
    assert (info.reshaped_shape(), info.reshaped_shape_chw(), info.reshaped_size()) == (
        (8, 9, 10), (10, 8, 9), 720)
    info.height, info.width, info.channel = 2**16, 2**16, 3     # wraps modulo 2**32
    assert info.size() == 0
    info.height, info.width, info.channel = 2**32 - 1, 2, 1
    assert info.size() == 2**32 - 2


def test_set_buffer_without_lent_memory():
    buffer = vy.Buffer()
    for array in (np.zeros(4, np.int8), np.arange(3), [1, 2], np.zeros((0,), np.int8)):
        assert buffer.set_buffer(array) is None               # size 0: nothing to copy
    buffer.size = 4
    for array in (np.zeros(16, np.int8), np.zeros(2, np.int8)):
        with pytest.raises(ValueError):
            buffer.set_buffer(array)
    with pytest.raises(TypeError):
        buffer.set_buffer(object())
    with pytest.raises(TypeError):
        buffer.set_buffer(None)


def test_model_config_defaults_and_getters():
    config = vy.ModelConfig()
    assert config.get_core_mode() == vy.CoreMode.Auto
    assert config.get_core_allocation_policy() == vy.CoreAllocationPolicy.Manual
    assert (config.get_num_cores(), config.get_forced_npu_bundle_index()) == (0, -1)
    assert (config.get_async_pipeline_enabled(), config.get_activation_slots()) == (False, 1)
    assert (config.core_ids, config.early_latencies, config.finish_latencies) == ([], [], [])


def test_model_config_setters():
    config = vy.ModelConfig()
    assert config.set_multi_core_mode([]) is False
    assert config.get_core_mode() == vy.CoreMode.Auto
    assert config.set_single_core_mode([vy.CoreId()]) is False
    assert config.set_multi_core_mode([vy.Cluster.Cluster1]) is True
    assert config.get_core_mode() == vy.CoreMode.Multi
    assert config.set_global4_core_mode([vy.Cluster.Cluster0]) is True
    assert config.get_core_mode() == vy.CoreMode.Global4
    assert config.set_global8_core_mode() is True
    assert config.get_core_mode() == vy.CoreMode.Global8
    assert config.force_single_npu_bundle(-2) is False and config.get_forced_npu_bundle_index() == -1
    assert config.force_single_npu_bundle(3) is True and config.get_forced_npu_bundle_index() == 3
    slots = config.get_activation_slots()
    assert config.set_activation_slots(0) is None and config.get_activation_slots() == slots
    config.set_activation_slots(3)
    assert config.get_activation_slots() == 3
    config.set_async_pipeline_enabled(True)
    assert config.get_async_pipeline_enabled() is True
    for bad in (lambda: config.set_multi_core_mode([0x10000]), lambda: config.set_activation_slots(1.0),
                lambda: config.force_single_npu_bundle(2**31), lambda: config.set_single_core_mode("ab")):
        with pytest.raises(TypeError):
            bad()


def test_single_core_mode_overloads_and_core_id_copies():
    config = vy.ModelConfig()
    chosen = [core_id(vy.Cluster.Cluster0, vy.Core.Core2), core_id(vy.Cluster.Cluster1, vy.Core.Core0)]
    assert config.set_single_core_mode(chosen) is True
    assert config.get_core_mode() == vy.CoreMode.Single
    ids = config.core_ids
    assert ids == chosen and ids[0] is not chosen[0]
    ids[0].core = vy.Core.Core3
    assert config.core_ids[0].core == vy.Core.Core2      # the read list is a copy
    assert config.set_auto_core_mode() is True
    assert [(i.cluster, i.core) for i in ids][1] == (vy.Cluster.Cluster1, vy.Core.Core0)
    assert config.core_ids == []
    # An int selects the deprecated count overload.
    assert config.set_single_core_mode(2) is True and config.get_num_cores() == 2
    assert vy.ModelConfig(2).get_num_cores() == 2
    assert vy.ModelConfig(-5).get_core_mode() == vy.CoreMode.Auto


def test_log_level_filters_warnings(capfd):
    with pytest.raises(TypeError):
        vy.set_log_level(2)
    try:
        vy.set_log_level(vy.LogLevel.Err)
        vy.ModelConfig(1)
        assert "deprecated" not in "".join(capfd.readouterr())
        vy.set_log_level(vy.LogLevel.Warn)
        vy.ModelConfig(1)
        assert "`ModelConfig(int num_cores)` is deprecated" in "".join(capfd.readouterr())
    finally:
        vy.set_log_level(vy.LogLevel.Info)


def test_tracing_events(tmp_path):
    vy.stop_tracing_events()                       # no trace: nothing happens
    with pytest.raises(TypeError):
        vy.start_tracing_events(None)
    assert vy.start_tracing_events(str(tmp_path / "missing" / "t.json")) is False
    assert vy.start_tracing_events(str(tmp_path / "t\0.json")) is False
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    try:
        assert vy.start_tracing_events(str(first)) is True
        assert vy.start_tracing_events(str(second)) is True
    finally:
        vy.stop_tracing_events()
    assert first.read_text().startswith("[\n") and not second.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["first.json"]


@pytest.mark.parametrize("visible,expected", [
    (None, [0]), ("0", [0]), ("7", []), ("7,0", [1]), ("0,0", []),  # a repeated card refuses the whole list
])
def test_available_device_numbers(monkeypatch, visible, expected):
    """The emulated platform has card 0; VYRUNTIME_VISIBLE_DEVICES maps positions to cards."""
    if visible is None:
        monkeypatch.delenv("VYRUNTIME_VISIBLE_DEVICES", raising=False)
    else:
        monkeypatch.setenv("VYRUNTIME_VISIBLE_DEVICES", visible)
    numbers = vy.get_available_device_numbers()
    assert numbers == expected and all(type(n) is int for n in numbers)
    assert numbers is not vy.get_available_device_numbers()

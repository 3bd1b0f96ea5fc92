"""The module frame: import, version submodule, contents and their order,
the interpreter check, the error class and positional-only arguments."""
import ctypes
import os
import re
import shutil
import subprocess
import sys

import pytest

import vyruntime

# Creation order of the module's attributes.
CONTENTS = [
    "version", "Cluster", "Core", "CoreAllocationPolicy", "Scale", "CoreId", "Buffer",
    "CoreMode", "BufferInfo", "ModelConfig", "LogLevel", "set_log_level", "CacheType",
    "CacheInfo", "DataType", "BatchParam", "start_tracing_events", "stop_tracing_events",
    "get_model_summary", "get_available_device_numbers", "Accelerator", "NDArrayFloat",
    "NDArrayInt8", "NDArrayUint8", "FutureFloat", "FutureInt8", "Model", "ModelVariantHandle",
    "VyRuntimeError",
]


def test_version_submodule():
    version = vyruntime.version
    assert version.__name__ == "vyruntime.version"
    assert version.__version__ == "v1.2.0"
    assert re.fullmatch(r"[0-9a-f]{8}", version.__git_version__)
    for text in (version.__vendor__, version.__product__):
        assert isinstance(text, str) and text
    import vyruntime.version as by_full_name
    assert by_full_name is version and sys.modules["vyruntime.version"] is version


def test_contents_in_creation_order():
    names = [name for name in vars(vyruntime) if not name.startswith("__")]
    assert names == CONTENTS
    assert vyruntime.__doc__ is None
    assert not hasattr(vyruntime, "Core0") and not hasattr(vyruntime, "Multi")
    assert vyruntime.Core.Core0 is not None


def test_signatures_name_python_classes():
    """Every signature line names the module's classes by their Python names,
    never by the C++ types behind them."""
    assert vyruntime.Model.get_model_variant_handle.__doc__.startswith(
        "get_model_variant_handle(self: vyruntime.Model, arg0: int) -> vyruntime.ModelVariantHandle")
    for name in CONTENTS:
        owner = getattr(vyruntime, name)
        for attribute in [owner] + [getattr(owner, a) for a in dir(owner) if not a.startswith("__")]:
            doc = getattr(attribute, "__doc__", None) or ""
            assert "::" not in doc and "ketrovan" not in doc, (name, doc)


def test_error_class():
    error = vyruntime.VyRuntimeError
    assert error.__bases__ == (RuntimeError,)
    assert error.__module__ == "vyruntime" and error.__name__ == "VyRuntimeError"
    with pytest.raises(RuntimeError):
        raise error("x")


def _call_init(interpreter, before=""):
    """Runs PyInit_vyruntime in a fresh interpreter; returns (message, version)."""
    script = (
        "import ctypes, sys\n" + before +
        f"f = ctypes.PyDLL({vyruntime.__file__!r}).PyInit_vyruntime\n"
        "f.restype = ctypes.py_object\n"
        "try:\n"
        "    f()\n"
        "except ImportError as e:\n"
        "    print(e); print(sys.version)\n"
    )
    result = subprocess.run([interpreter, "-c", script], capture_output=True, text=True, timeout=60)
    # The interpreter must also shut down cleanly afterwards.
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()[:2]


def test_second_initialisation_fails_with_import_error():
    message, _ = _call_init(sys.executable, before="import vyruntime\n")
    assert message == 'generic_type: type "Cluster" is already registered!'


def _other_interpreter():
    """A working CPython 3.x interpreter other than 3.10, or None."""
    versions = os.path.expanduser("~/.pyenv/versions")
    candidates = [shutil.which(name) for name in ("python3.11", "python3.12", "python3.9")]
    if os.path.isdir(versions):
        candidates += [os.path.join(versions, v, "bin", "python3") for v in sorted(os.listdir(versions))]
    for path in filter(None, candidates):
        try:
            probe = subprocess.run([path, "-c", "import sys, ctypes; print(sys.version_info[:2])"],
                                   capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        if probe.returncode == 0 and probe.stdout.strip() not in ("(3, 10)", "") and \
                probe.stdout.startswith("(3,"):
            return path
    return None


def test_other_interpreter_is_refused():
    interpreter = _other_interpreter()
    if interpreter is None:
        pytest.skip("no CPython other than 3.10 on this machine")
    message, version = _call_init(interpreter)
    assert not version.startswith("3.10")
    assert message == ("Python version mismatch: module was compiled for Python 3.10, but the "
                       f"interpreter version is incompatible: {version}.")


@pytest.mark.parametrize("call", [
    lambda: vyruntime.set_log_level(level=vyruntime.LogLevel.Warn),
    lambda: vyruntime.start_tracing_events(path="x.json"),
    lambda: vyruntime.ModelConfig(num_cores=2),
    lambda: vyruntime.ModelConfig().set_activation_slots(count=2),
    lambda: vyruntime.ModelConfig().set_single_core_mode(num_cores=1),
    lambda: vyruntime.Scale().__getitem__(index=0),
    lambda: vyruntime.Buffer().set_buffer(arr=b""),
])
def test_keyword_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_enumeration_value_is_the_one_keyword():
    assert vyruntime.Core(value=2) == vyruntime.Core.Core1


def test_a_test_failing_with_a_card_fails_alone(tmp_path):
    """A test that fails holding a card (its own or the fixture's) fails alone:
    the tests after it open the card again."""
    shutil.copy(os.path.join(os.path.dirname(__file__), "conftest.py"), tmp_path)
    (tmp_path / "test_cards.py").write_text(
        "import vyruntime\n"
        "from conftest import open_card\n\n\n"
        "def test_fails_holding_a_card():\n    card = open_card()\n    assert card is None\n\n\n"
        "def test_fails_with_the_fixture(card):\n    assert card is None\n\n\n"
        "def test_opens_the_card():\n    assert vyruntime.Accelerator() is not None\n\n\n"
        "def test_opens_it_again(card):\n    assert card is not None\n")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                         capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert "2 failed, 2 passed" in run.stdout, run.stdout[-3000:]

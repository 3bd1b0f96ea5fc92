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

# Creation order of the module's attributes; the classes that wrap the
# accelerator, arrays, futures and models are not bound yet.
CONTENTS = [
    "version", "Cluster", "Core", "CoreAllocationPolicy", "Scale", "CoreId", "Buffer",
    "CoreMode", "BufferInfo", "ModelConfig", "LogLevel", "set_log_level", "CacheType",
    "CacheInfo", "DataType", "BatchParam", "start_tracing_events", "stop_tracing_events",
    "get_available_device_numbers", "VyRuntimeError",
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


def test_error_class():
    error = vyruntime.VyRuntimeError
    assert error.__bases__ == (RuntimeError,)
    assert error.__module__ == "vyruntime" and error.__name__ == "VyRuntimeError"
    with pytest.raises(RuntimeError):
        raise error("x")


def _init_function():
    function = ctypes.PyDLL(vyruntime.__file__).PyInit_vyruntime
    function.restype = ctypes.py_object
    return function


def test_second_initialisation_fails_with_import_error():
    with pytest.raises(ImportError, match="already registered"):
        _init_function()()
    assert sys.modules["vyruntime"] is vyruntime


def _other_interpreter():
    for candidate in ("python3.11", "python3.12", "python3.9"):
        path = shutil.which(candidate)
        if path:
            return path
    for version in sorted(os.listdir(os.path.expanduser("~/.pyenv/versions")) if os.path.isdir(
            os.path.expanduser("~/.pyenv/versions")) else []):
        if not version.startswith("3.10"):
            path = os.path.expanduser(f"~/.pyenv/versions/{version}/bin/python3")
            if os.path.exists(path):
                return path
    return None


def test_other_interpreter_is_refused():
    interpreter = _other_interpreter()
    if interpreter is None:
        pytest.skip("no CPython other than 3.10 on this machine")
    script = (
        "import ctypes, sys\n"
        f"f = ctypes.PyDLL({vyruntime.__file__!r}).PyInit_vyruntime\n"
        "f.restype = ctypes.py_object\n"
        "try:\n"
        "    f()\n"
        "except ImportError as e:\n"
        "    print(e); print(sys.version)\n"
    )
    result = subprocess.run([interpreter, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    message, version = result.stdout.splitlines()[:2]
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

"""The Python example runs as its documentation says."""
import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python", "model_tour.py")


@pytest.mark.parametrize("folder, name, expected", [
    ("models", "identity.zrb", ["variant 0: inputs [(4, 4, 3)]", "outputs [((4, 4, 3), dtype('float32'))]"]),
    # The KV-cache model's height is its sequence axis.
    ("models", "kv_cache.zrb", ["variant 0: inputs [(-4, 4, 3)]", "outputs [((4, 4, 3), dtype('float32'))]",
                                "caches [('key', 4096), ('value', 4096)]"]),
])
def test_model_tour(request, folder, name, expected):
    path = request.getfixturevalue(folder) / name
    done = subprocess.run([sys.executable, EXAMPLE, str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "inference failed" not in done.stdout
    for line in expected:
        assert line in done.stdout

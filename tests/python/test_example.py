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


# stream "stderr-line": standard error is that line alone; else the stream holds it.
@pytest.mark.parametrize("arguments, status, stream, expected", [
    (["--help"], 0, "stdout", "usage: model_tour.py [-h] MODEL.zrb"),
    ([], 2, "stderr", "the following arguments are required: MODEL.zrb"),
    (["{tmp}/missing.zrb"], 1, "stderr-line",
     "cannot run {tmp}/missing.zrb: cannot read it: No such file or directory\n"),
    (["{tmp}"], 1, "stderr-line", "cannot run {tmp}: cannot read it: Is a directory\n"),
    # The model-file library's own refusal comes first on standard error.
    (["{tmp}/notes.txt"], 1, "stderr", "\ncannot run {tmp}/notes.txt: Model_FailedToLoadZRB occurred.\n"),
])
def test_model_tour_arguments(tmp_path, arguments, status, stream, expected):
    """Usage for --help and for no file; one line, no traceback, for a file it
    cannot read or run."""
    (tmp_path / "notes.txt").write_text("my notes\n")
    arguments = [a.format(tmp=tmp_path) for a in arguments]
    expected = expected.format(tmp=tmp_path)
    done = subprocess.run([sys.executable, EXAMPLE] + arguments, capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr
    if stream == "stderr-line":
        assert done.stderr == expected
    else:
        assert expected in getattr(done, stream)
    assert "Traceback" not in done.stderr
    assert (tmp_path / "notes.txt").read_text() == "my notes\n"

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


def damaged_description(model):
    """The model file with one bit of its description flipped, in the first
    letter of a layer's "inputList" key, and its byte-sum checksum (the 4 bytes
    at offset 20, summing every other byte) made valid again."""
    data = bytearray(model.read_bytes())
    data[data.index(b"inputList")] ^= 1
    data[20:24] = (sum(data[:20]) + sum(data[24:])).to_bytes(4, "little")
    return bytes(data)


# A file name that is not UTF-8, as sys.argv gives it.
LATIN = os.fsdecode(b"latin\xff.zrb")


# stream "stderr-line": standard error is that line alone; else the stream holds it.
@pytest.mark.parametrize("arguments, status, stream, expected", [
    (["--help"], 0, "stdout", "usage: model_tour.py [-h] MODEL.zrb"),
    ([], 2, "stderr", "the following arguments are required: MODEL.zrb"),
    (["--bogus"], 2, "stderr", "usage: model_tour.py [-h] MODEL.zrb\n"
                               "model_tour.py: error: unrecognized arguments: --bogus\n"),
    (["{tmp}/missing.zrb"], 1, "stderr-line",
     "cannot run {tmp}/missing.zrb: cannot read it: No such file or directory\n"),
    (["{tmp}"], 1, "stderr-line", "cannot run {tmp}: cannot read it: Is a directory\n"),
    # The model-file library's own refusal comes first on standard error.
    (["{tmp}/notes.txt"], 1, "stderr", "\ncannot run {tmp}/notes.txt: Model_FailedToLoadZRB occurred.\n"),
    (["{tmp}/damaged.zrb"], 1, "stderr-line", "cannot run {tmp}/damaged.zrb: Model_BrokenZRB occurred.\n"),
    (["{tmp}/" + LATIN], 0, "stdout", "| ZRB File Path   | {tmp}/" + LATIN),
    (["{tmp}/" + LATIN], 0, "stdout", "outputs [((4, 4, 3), dtype('float32'))]"),
])
def test_model_tour_arguments(models, tmp_path, arguments, status, stream, expected):
    """Usage for --help and for no file, the unknown option named; one line, no
    traceback, for a file it cannot read or run; the tour of a file whose name
    is not UTF-8, whatever the locale's error handler."""
    (tmp_path / "notes.txt").write_text("my notes\n")
    (tmp_path / "damaged.zrb").write_bytes(damaged_description(models / "host_relu.zrb"))
    (tmp_path / LATIN).write_bytes((models / "identity.zrb").read_bytes())
    arguments = [a.format(tmp=tmp_path) for a in arguments]
    expected = expected.format(tmp=tmp_path)
    done = subprocess.run([sys.executable, EXAMPLE] + arguments, capture_output=True, text=True,
                          errors="surrogateescape", env=dict(os.environ, PYTHONIOENCODING="utf-8:strict"),
                          timeout=120)
    assert done.returncode == status, done.stderr
    if stream == "stderr-line":
        assert done.stderr == expected
    else:
        assert expected in getattr(done, stream)
    assert "Traceback" not in done.stderr
    assert (tmp_path / "notes.txt").read_text() == "my notes\n"

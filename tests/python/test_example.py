"""The Python example runs as its documentation says."""
import json
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, item_tensor, msgpack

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


def host_relu_of_height(path, height):
    """A model file of a host Relu before the card's identity layer whose
    description gives the model's input the shape (1, height, 4, 3); its card
    layer takes 4 x 4 x 3 int8 items (the writer's add_one.json of
    tests/README.md, which adds 1)."""
    relu = {"layerName": "pre", "layerType": "Relu", "inputList": ["x"], "outputList": ["pre"],
            "isUnsupported": True, "srcShape": [1, 4, 4, 3], "removeActList": []}
    core = {"layerName": "core", "layerType": "DeepLearning", "inputList": ["pre"], "outputList": ["y"],
            "isUnsupported": False, "removeActList": [], "bundleIndex": 0}
    info = {"modelInputList": ["x"], "modelOutputList": ["y"], "layerOrder": ["pre", "core"],
            "srcShapeMap": {"x": [1, height, 4, 3], "pre": [1, 4, 4, 3], "y": [1, 4, 4, 3]}}
    program = "56594350010000000200000001000000001090000800000000009300080000000080000000000000"
    description = {
        "target": 3, "metadata": [{"payload": {"hex": msgpack({"pre": relu, "core": core, "info": info}).hex()}}],
        "bundles": [{"index": 0, "cores": [{"coreId": 65537, "config": 0}],
                     "inputs": [item_tensor("pre", 0x800901000, 13)], "outputs": [item_tensor("y", 0x800930000, 5)],
                     "binaries": [{"sectionType": 0, "bytes": {"hex": program},
                                   "designations": [{"coreId": 65537, "flag": True, "address": 0x100800000}]}]}]}
    writer = os.path.join(BUILD_DIR, "tests", "zrb_write")
    subprocess.run([writer, "-", str(path)], input=json.dumps(description), text=True, check=True, timeout=60)


# A file name that is not UTF-8, as sys.argv gives it.
LATIN = os.fsdecode(b"latin\xff.zrb")


# stream "stderr-line": standard error is that line alone; "stderr-last": the
# last line of standard error (after the runtime's own lines) begins so; else
# the stream holds it.
@pytest.mark.parametrize("arguments, status, stream, expected", [
    (["--help"], 0, "stdout", "usage: model_tour.py [-h] MODEL.zrb"),
    ([], 2, "stderr", "the following arguments are required: MODEL.zrb"),
    (["--bogus"], 2, "stderr", "usage: model_tour.py [-h] MODEL.zrb\n"
                               "model_tour.py: error: unrecognized arguments: --bogus\n"),
    (["{tmp}/missing.zrb"], 1, "stderr-line",
     "cannot run {tmp}/missing.zrb: cannot read it: No such file or directory\n"),
    (["{tmp}"], 1, "stderr-line", "cannot run {tmp}: cannot read it: Is a directory\n"),
    # Not waited on for a writer, nor read for ever.
    (["{tmp}/pipe.zrb"], 1, "stderr-line", "cannot run {tmp}/pipe.zrb: cannot read it: not a regular file\n"),
    (["/dev/zero"], 1, "stderr-line", "cannot run /dev/zero: cannot read it: not a regular file\n"),
    # Created and launched, but refused at inference.
    (["{seeds}/seed0.zrb"], 1, "stderr-last", "cannot run {seeds}/seed0.zrb: inference failed: Model_NotAlive occurred."),
    (["{seeds}/seed5.zrb"], 1, "stderr-last",
     "cannot run {seeds}/seed5.zrb: inference failed: Model_DtypeMismatched occurred."),
    # An input larger than the host's memory: numpy's refusal ("Unable to
    # allocate 48.0 TiB for an array with shape ...") in the line.
    (["{tmp}/huge.zrb"], 1, "stderr-last", "cannot run {tmp}/huge.zrb: allocating the input failed: Unable to allocate"),
    # A sequence axis of step 2^63: more elements than any array may have.
    (["{seeds}/seed10.zrb"], 1, "stderr-last",
     "cannot run {seeds}/seed10.zrb: allocating the input failed: Maximum allowed dimension exceeded"),
    # The model-file library's own refusal comes first on standard error.
    (["{tmp}/notes.txt"], 1, "stderr", "\ncannot run {tmp}/notes.txt: Model_FailedToLoadZRB occurred.\n"),
    (["{tmp}/damaged.zrb"], 1, "stderr-line", "cannot run {tmp}/damaged.zrb: Model_BrokenZRB occurred.\n"),
    (["{tmp}/" + LATIN], 0, "stdout", "| ZRB File Path   | {tmp}/" + LATIN),
    (["{tmp}/" + LATIN], 0, "stdout", "outputs [((4, 4, 3), dtype('float32'))]"),
])
def test_model_tour_arguments(models, seeds, tmp_path, arguments, status, stream, expected):
    """Usage for --help and for no file, the unknown option named; one line on
    standard error and exit status 1, no traceback, for a file it cannot read
    or run; the tour of a file whose name is not UTF-8, whatever the locale's
    error handler."""
    (tmp_path / "notes.txt").write_text("my notes\n")
    (tmp_path / "damaged.zrb").write_bytes(damaged_description(models / "host_relu.zrb"))
    (tmp_path / LATIN).write_bytes((models / "identity.zrb").read_bytes())
    os.mkfifo(tmp_path / "pipe.zrb")
    host_relu_of_height(tmp_path / "huge.zrb", 2**40)
    arguments = [a.format(tmp=tmp_path, seeds=seeds) for a in arguments]
    expected = expected.format(tmp=tmp_path, seeds=seeds)
    # Under AddressSanitizer numpy's allocation too large for the host is
    # refused as without it, not ended with a report.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, PYTHONIOENCODING="utf-8:strict",
               ASAN_OPTIONS=asan + (":" if asan else "") + "allocator_may_return_null=1")
    done = subprocess.run([sys.executable, EXAMPLE] + arguments, capture_output=True, text=True,
                          errors="surrogateescape", env=env, timeout=120)
    assert done.returncode == status, done.stderr
    if stream == "stderr-line":
        assert done.stderr == expected
    elif stream == "stderr-last":
        assert done.stderr.endswith("\n") and done.stderr.splitlines()[-1].startswith(expected), done.stderr
    else:
        assert expected in getattr(done, stream)
    assert "Traceback" not in done.stderr
    assert (tmp_path / "notes.txt").read_text() == "my notes\n"

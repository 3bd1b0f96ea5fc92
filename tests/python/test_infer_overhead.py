"""bench/python/infer_overhead.py given what is not a benchmark build: one line
on standard error naming what is missing, not a traceback."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "python", "infer_overhead.py")


def bench_only(folder):
    """A folder holding the benchmark program (a stub) but no module."""
    program = folder / "bench" / "python" / "python_infer_bench"
    program.parent.mkdir(parents=True)
    program.write_text("#!/bin/sh\nexit 0\n")
    program.chmod(0o755)


@pytest.mark.parametrize("build, make, status, expected", [
    ("missing", None, 1, "infer_overhead: build folder {build} does not exist; give a Release build"),
    ("notes.txt", lambda path: path.write_text("my notes\n"), 1,
     "infer_overhead: build folder {build} is not a folder; give a Release build"),
    # A build without the benchmarks (a sanitizer build, say).
    ("asan", lambda path: (path / "python").mkdir(parents=True), 1,
     "infer_overhead: {build} has no benchmark program bench/python/python_infer_bench; give"),
    ("bench", bench_only, 1, "infer_overhead: no vyruntime module under {build}/python; build the target"),
])
def test_wrong_build_folder(tmp_path, build, make, status, expected):
    path = tmp_path / build
    if make:
        make(path)
    done = subprocess.run([sys.executable, SCRIPT, str(path), "--rounds", "1", "--repeat", "1"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith(expected.format(build=path)), done.stderr
    assert done.stdout == ""
    if build == "notes.txt":
        assert path.read_text() == "my notes\n"


@pytest.mark.parametrize("option", ["--rounds", "--repeat"])
@pytest.mark.parametrize("value", ["0", "-3", "many"])
def test_counts_from_one(tmp_path, option, value):
    """A count that is no whole number from 1 is refused with the usage, before
    the folder is looked at (an empty round list had no median to take)."""
    done = subprocess.run([sys.executable, SCRIPT, str(tmp_path), option, value],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert f"argument {option}: expected a whole number from 1, got '{value}'" in done.stderr
    assert "Traceback" not in done.stderr

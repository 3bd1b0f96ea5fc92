"""Several threads making the process's first numpy-taking call at once, each
case in a fresh interpreter (the module is imported but no array has crossed
it yet), bounded by a time-out: a hang fails the test instead of stalling it."""
import os
import subprocess
import sys

import pytest

THREADS = 4
RUNS = 3

# The child imports the module and numpy, lines its threads up on a barrier
# and lets each make its first call; it prints "done" when all have returned.
CHILD = """
import sys, threading
import numpy as np
import vyruntime as vy

threads = int(sys.argv[1])
barrier = threading.Barrier(threads)
errors = []

def first_set_buffer():
    vy.Buffer().set_buffer(np.zeros(4, np.int8))

def first_infer():
    assert (np.asarray(model.infer([x])[0]) == x).all()

if sys.argv[2] == "set_buffer":
    call = first_set_buffer
else:
    card = vy.Accelerator()
    model = vy.Model(sys.argv[3])
    model.launch(card)
    x = np.ones((1, 4, 4, 3), np.float32)
    call = first_infer

def run():
    try:
        barrier.wait()
        call()
    except Exception as error:
        errors.append(repr(error))

workers = [threading.Thread(target=run) for _ in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
print("errors", errors)
print("done")
"""


@pytest.mark.parametrize("case", ["set_buffer", "infer"])
def test_first_numpy_calls_from_several_threads(models, case):
    arguments = [] if case == "set_buffer" else [str(models / "identity.zrb")]
    for run in range(RUNS):
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, str(THREADS), case, *arguments],
                                  capture_output=True, text=True, timeout=60, env=dict(os.environ))
        except subprocess.TimeoutExpired:
            pytest.fail(f"run {run}: {THREADS} threads making their first {case} call hung")
        assert done.returncode == 0, done.stderr
        assert "errors []\ndone" in done.stdout, done.stdout + done.stderr

"""A spread ansatz when one rank falls out of step (spread_refusals.py), under mpirun with 2 and 3
ranks (a power of two spreads the state, 3 ranks hold it whole, and both meet on every call): a
refusal that one rank makes before the ranks meet (Python's argument checks, the constructor, the
allocation of state()'s result) is raised on every rank and the next call runs with one process's
bits; after MPI.Finalize() every call raises the RuntimeError that a new ansatz gets; a forked
child of a rank gets one process's results from the parent's ansatz, and the ranks' next calls are
unharmed. Every run has a timeout, so that a hang fails the test instead of stalling the suite.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCENARIOS = HERE / "spread_refusals.py"
MPI_PYTHON = os.environ["ZELT_MPI_PYTHON"]
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
TIMEOUT = 120


def run(name, tmp_path, ranks=None):
    out = tmp_path / (f"ranks{ranks}" if ranks else "plain")
    out.mkdir()
    if ranks is None:
        # One process of the default build: the reference.
        subprocess.run([sys.executable, str(SCENARIOS), name, str(out)], check=True,
                       timeout=TIMEOUT, capture_output=True)
        return json.loads((out / "rank0.json").read_text())
    flags = ["--oversubscribe", "--bind-to", "none"] if "mpirun" in MPIEXEC else []
    proc = subprocess.run([MPIEXEC, "-n", str(ranks), *flags, MPI_PYTHON, str(SCENARIOS), name,
                           str(out)], capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    return [json.loads((out / f"rank{r}.json").read_text()) for r in range(ranks)]


# The refusals of spread_refusals.lone_refusals, in order.
REFUSED = [("ValueError", "not finite"), ("ValueError", "3 angles"), ("ValueError", "qubit 13"),
           ("ValueError", "W1"), ("TypeError", "complex"), ("TypeError", "NoneType"),
           ("ValueError", "qubit 12"), ("ValueError", "3 angles"), ("ValueError", "qubit 12"),
           ("TypeError", "num_qubits must be an int"), ("ValueError", "sse9")]


@pytest.mark.parametrize("ranks", [2, 3])
def test_a_refusal_on_one_rank_is_raised_on_every_rank_and_the_next_call_runs(ranks, tmp_path):
    plain = run("lone_refusals", tmp_path)
    outcomes = run("lone_refusals", tmp_path, ranks)
    assert "error" not in json.dumps(plain)
    for k, (kind, text) in enumerate(REFUSED):
        refused = [o[2 * k] for o in outcomes]
        assert refused == [refused[1]] * ranks, k
        assert refused[1]["error"] == kind and text in refused[1]["message"], refused[1]
        assert [o[2 * k + 1] for o in outcomes] == [plain[2 * k + 1]] * ranks, k
    for outcome in outcomes:
        assert outcome[2 * len(REFUSED):] == plain[2 * len(REFUSED):]


@pytest.mark.parametrize("ranks", [2, 3])
def test_a_state_that_one_rank_cannot_allocate_is_a_memory_error_on_every_rank(ranks, tmp_path):
    plain = run("lone_state_allocation", tmp_path)
    outcomes = run("lone_state_allocation", tmp_path, ranks)
    for outcome in outcomes:
        assert outcome[0] == outcome[2] == plain[0]
        assert outcome[1] == outcomes[1][1]
    assert outcomes[1][1]["error"] == "MemoryError"


@pytest.mark.parametrize("ranks", [2, 3])
def test_calls_after_mpi_finalize_raise_the_error_a_new_ansatz_gets(ranks, tmp_path):
    plain = run("finalized", tmp_path)
    assert plain[1] == plain[0]  # alone nothing is finalised
    for outcome in run("finalized", tmp_path, ranks):
        assert outcome[0] == plain[0]
        new = outcome[4]
        assert new["error"] == "RuntimeError" and "MPI was finalised" in new["message"]
        assert outcome[1] == outcome[2] == new
        # Bad input is still refused as such.
        assert outcome[3]["error"] == "ValueError" and "not finite" in outcome[3]["message"]


@pytest.mark.parametrize("ranks", [2, 3])
def test_a_forked_child_gets_one_process_results_and_the_ranks_are_unharmed(ranks, tmp_path):
    plain = run("forked_child", tmp_path)
    outcomes = run("forked_child", tmp_path, ranks)
    for rank, outcome in enumerate(outcomes):
        if rank == 1:
            assert outcome[1:5] == [plain[1:], 0, plain[1:], 0]
            outcome = outcome[:1] + outcome[5:]
        assert outcome == plain

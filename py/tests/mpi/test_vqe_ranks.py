"""zelt_vqe's adaptive search under mpirun (vqe_scenarios.py): the same bits on every rank as in
one process of the default build, one rank's lines, and ranks that disagree or fail alone. Every
run has a timeout, so that a hang fails the test instead of stalling the suite.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
import vqe_reference  # noqa: E402

SCENARIOS = HERE / "vqe_scenarios.py"
MPI_PYTHON = os.environ["ZELT_MPI_PYTHON"]
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
TIMEOUT = 300


@pytest.fixture(scope="module")
def lih(tmp_path_factory):
    """LiH (12 qubits) from OpenFermion's data file, as the scenarios read it."""
    terms, n, electrons, *_ = vqe_reference.molecule("LiH")
    path = tmp_path_factory.mktemp("lih") / "lih.json"
    path.write_text(json.dumps({"terms": terms, "num_qubits": n, "num_electrons": electrons}))
    return path


@pytest.fixture(scope="module")
def plain(lih):
    """The search in one process of the default build (this interpreter's zelt_vqe)."""
    out = lih.parent / "plain"
    out.mkdir()
    subprocess.run([sys.executable, str(SCENARIOS), "same", str(lih), str(out)], check=True,
                   timeout=TIMEOUT, capture_output=True)
    return json.loads((out / "rank0.json").read_text())[0]


def launch(ranks, name, lih, tmp_path):
    flags = ["--oversubscribe", "--bind-to", "none"] if "mpirun" in MPIEXEC else []
    proc = subprocess.run([MPIEXEC, "-n", str(ranks), *flags, MPI_PYTHON, str(SCENARIOS), name,
                           str(lih), str(tmp_path)], capture_output=True, text=True,
                          timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    outcomes = {int(p.stem[4:]): json.loads(p.read_text()) for p in tmp_path.glob("rank*.json")}
    assert sorted(outcomes) == list(range(ranks)), proc.stderr
    return proc, outcomes


# 3 ranks share the pool out in slices of unequal length.
@pytest.mark.parametrize("ranks", [1, 2, 3, 4, 8])
def test_every_rank_reaches_the_bits_of_one_process_and_rank_0_alone_prints(ranks, lih, plain,
                                                                            tmp_path):
    assert "error" not in plain
    proc, outcomes = launch(ranks, "same", lih, tmp_path)
    assert all(o == [plain] for o in outcomes.values())
    assert proc.stdout.count("adapt step 0:") == 1


@pytest.mark.parametrize("name, kind, message", [
    ("shuffled", "RuntimeError", "the MPI ranks were given different adaptive searches"),
    ("refused_on_one_rank", "ValueError", "num_electrons (13) must be between 0 and num_qubits"),
    ("failed_during_search", "MemoryError", "rank 1 ran out of memory at step 2"),
    ("interrupted", "KeyboardInterrupt", ""),
])
def test_a_rank_that_differs_or_fails_ends_the_search_on_every_rank(name, kind, message, lih,
                                                                   plain, tmp_path):
    _, outcomes = launch(4, name, lih, tmp_path)
    for outcome in outcomes.values():
        assert outcome[0]["error"] == kind and message in outcome[0]["message"]
        # The ranks are fine afterwards: the next search gives one process's bits.
        assert outcome[1] == plain


@pytest.mark.parametrize("ranks", [2, 3])
@pytest.mark.parametrize("failing", [0, 1])
def test_a_callback_that_fails_on_one_rank_while_the_others_make_a_spread_call(ranks, failing,
                                                                              lih, plain,
                                                                              tmp_path):
    # The failing rank meets the others' spread call: every rank raises its error, none hangs.
    _, outcomes = launch(ranks, f"callback_fails_on_rank_{failing}", lih, tmp_path)
    for outcome in outcomes.values():
        assert outcome[0] == {"error": "ValueError",
                              "message": f"rank {failing}'s callback failed at step 1"}
        # The spread ansatz and the next search are fine afterwards.
        assert outcome[1] == outcomes[0][1]
        assert outcome[2] == plain


def test_threads_of_a_rank_search_one_at_a_time_or_are_told(lih, plain, tmp_path):
    _, outcomes = launch(2, "threads", lih, tmp_path)
    for outcome in outcomes.values():
        assert plain in outcome
        for other in outcome:
            assert other == plain or (other["error"] == "RuntimeError" and
                                      "already running an adaptive search" in other["message"])


def test_a_forked_child_of_a_rank_searches_alone(lih, plain, tmp_path):
    _, outcomes = launch(2, "forked_child", lih, tmp_path)
    assert outcomes[0] == [plain]
    assert outcomes[1] == [plain, plain]

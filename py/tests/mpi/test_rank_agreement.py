"""Spread searches that go wrong on purpose (scenarios.py): ranks given different searches, a rank
that fails alone, several threads, forked children and a finalised MPI. Every run has a timeout, so
that a hang fails the test instead of stalling the suite.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCENARIOS = HERE / "scenarios.py"
MPI_PYTHON = os.environ["ZELT_MPI_PYTHON"]
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
TIMEOUT = 180

MISMATCH = "the MPI ranks were given different searches"


def launch(command, name, out_dir, env=None):
    out_dir.mkdir()
    proc = subprocess.run([*command, str(SCENARIOS), name, str(out_dir)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=TIMEOUT, stdin=subprocess.DEVNULL,
                          env=env)
    outcomes = {int(p.stem[4:]): json.loads(p.read_text()) for p in out_dir.glob("rank*.json")}
    return proc, outcomes


def mpirun(ranks):
    flags = ["--oversubscribe", "--bind-to", "none"] if "mpirun" in MPIEXEC else []
    return [MPIEXEC, "-n", str(ranks), *flags, MPI_PYTHON]


def plain_search(n, reverse=False):
    """The energy (float.hex) of scenarios.search(n, chain(n)) in one process of the default
    build."""
    code = (f"import sys; sys.path.insert(0, {str(HERE)!r}); import scenarios; "
            f"t = scenarios.chain({n}); print(scenarios.search({n}, t[::-1] if {reverse} else t)"
            f"['final_energy'])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=TIMEOUT, check=True)
    return out.stdout.splitlines()[-1]


@pytest.fixture(scope="module")
def energy16():
    return plain_search(16)


@pytest.mark.parametrize("ranks", [2, 4])
@pytest.mark.parametrize("name", ["term_order", "coefficient", "qubit_count", "max_iters",
                                  "target", "start", "bad_start_on_one_rank"])
def test_ranks_given_different_searches_all_refuse_before_any_output(name, ranks, energy16,
                                                                     tmp_path):
    proc, outcomes = launch(mpirun(ranks), name, tmp_path / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    assert sorted(outcomes) == list(range(ranks))
    for rank, (refused, agreed) in outcomes.items():
        assert refused["error"] == "InternalError", (rank, refused)
        assert refused["message"].startswith(MISMATCH), (rank, refused)
        assert "same inputs in the same order" in refused["message"]
        # The job goes on: the next search, the same on every rank, runs.
        assert agreed["final_energy"] == energy16, rank
    # Nothing of the refused search was printed: rank 0's lines are those of the second one.
    assert proc.stdout.decode().startswith("Starting Brask Loop.")
    assert proc.stdout.decode().count("Starting Brask Loop.") == 1


@pytest.mark.parametrize("ranks", [2, 4])
def test_threads_of_one_rank_search_or_refuse_but_never_hang(ranks, tmp_path):
    expected = [plain_search(16), plain_search(16, reverse=True)]
    proc, outcomes = launch(mpirun(ranks), "threads", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    assert sorted(outcomes) == list(range(ranks))
    for rank, results in outcomes.items():
        for k, outcome in enumerate(results):
            if "error" in outcome:
                assert outcome["error"] == "InternalError" and outcome["message"].startswith(
                    MISMATCH), (rank, outcome)
            else:
                assert outcome["final_energy"] == expected[k], (rank, k)


def test_a_rank_out_of_memory_for_a_large_sum_ends_the_search_on_every_rank(tmp_path):
    proc, outcomes = launch(mpirun(2), "many_terms_tight_memory", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    assert sorted(outcomes) == [0, 1]
    for rank in (0, 1):
        assert outcomes[rank][0]["error"] == "MemoryError", outcomes[rank]
    assert outcomes[0] == outcomes[1]
    assert proc.stdout == b""


# A child that leaves through sys.exit runs the process's exit handlers, one that leaves through
# os._exit (as the pool's workers do) does not.
@pytest.mark.parametrize("name, child_exit", [("forked_child", "sys.exit"),
                                              ("forked_child", "_exit"),
                                              ("process_pool", "_exit")])
def test_a_forked_child_of_a_rank_searches_alone(name, child_exit, tmp_path):
    env = dict(os.environ, ZELT_CHILD_EXIT=child_exit)
    expected = plain_search(14)
    proc, outcomes = launch(mpirun(2), name, tmp_path / "out", env=env)
    assert proc.returncode == 0, proc.stderr.decode()
    assert sorted(outcomes) == [0, 1]
    for rank, results in outcomes.items():
        energies = [r.get("final_energy") or r.get("child", {}).get("final_energy")
                    for r in results]
        assert energies == [expected] * len(results), (rank, results)
    if name == "forked_child":
        assert outcomes[1][1]["status"] == 0


def test_a_search_after_the_program_finalised_mpi(tmp_path):
    # Under the launcher: a clear internal error on every rank, no abort.
    proc, outcomes = launch(mpirun(2), "finalised", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    for rank in (0, 1):
        assert "final_energy" in outcomes[rank][0]
        assert outcomes[rank][1]["error"] == "InternalError"
        assert outcomes[rank][1]["message"].startswith("MPI was finalised before this search")
    # Without a launcher: the search runs as in the default build.
    expected = plain_search(14)
    proc, outcomes = launch([MPI_PYTHON], "finalised", tmp_path / "alone")
    assert proc.returncode == 0, proc.stderr.decode()
    assert [o["final_energy"] for o in outcomes[0]] == [expected] * 2


# A hang would wait for the launch timeout; the job must end well before it.
FAILED_RANK_TIMEOUT = 60


def launcher_is_open_mpi():
    out = subprocess.run([MPIEXEC, "--version"], capture_output=True, text=True, timeout=60)
    return "Open MPI" in out.stdout + out.stderr or "OpenRTE" in out.stdout + out.stderr


# Before its first search a rank has not initialised MPI, so zelt has nothing to end the job with:
# Open MPI ends a job when such a process exits, MPICH's Hydra waits for it, and the ranks that
# entered a search wait in MPI_Init_thread (docs/distributed.md).
FAILING_RANKS = (["fails_before_the_first_search"] if launcher_is_open_mpi() else []) + [
    "fails_before_the_second_search"]


@pytest.mark.parametrize("name", FAILING_RANKS)
def test_a_rank_whose_program_fails_before_a_search_ends_the_job(name, tmp_path):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    proc = subprocess.run([*mpirun(2), str(SCENARIOS), name, str(out_dir)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=FAILED_RANK_TIMEOUT)
    stderr = proc.stderr.decode()
    assert proc.returncode != 0, stderr
    assert "RuntimeError: rank 1 gives up before its search" in stderr
    # Rank 0 never finished its search.
    assert not (out_dir / "rank0.json").exists()
    if name == "fails_before_the_second_search":
        # Rank 1 had initialised MPI; it ends the job at its exit instead of finalising with rank
        # 0, which waits for it inside the search.
        assert "zelt: rank 1 of 2 is exiting with status 1, so the job ends here" in stderr

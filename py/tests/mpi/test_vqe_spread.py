"""zelt_vqe's entry points on states spread over MPI ranks (spread_cases.py): every rank returns
the bits of one process of the default build, for circuits in a particle-number sector and on the
whole state, generators and Hamiltonian terms on the global qubits, and a string too wide for
families; bad input is refused on every rank alike; arguments that differ between ranks, and
blocks that one rank cannot allocate, are refused on every rank instead of hanging the job.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CASES = HERE / "spread_cases.py"
MPI_PYTHON = os.environ["ZELT_MPI_PYTHON"]
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
TIMEOUT = 300


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    out = tmp_path_factory.mktemp("plain")
    subprocess.run([sys.executable, str(CASES), str(out)], check=True, timeout=TIMEOUT,
                   capture_output=True)
    return json.loads((out / "rank0.json").read_text())


@pytest.mark.parametrize("ranks", [1, 2, 4, 8])
def test_every_rank_has_the_bits_of_one_process(ranks, plain, tmp_path):
    flags = ["--oversubscribe", "--bind-to", "none"] if "mpirun" in MPIEXEC else []
    proc = subprocess.run([MPIEXEC, "-n", str(ranks), *flags, MPI_PYTHON, str(CASES),
                           str(tmp_path)], capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    outcomes = [json.loads((tmp_path / f"rank{r}.json").read_text()) for r in range(ranks)]
    *evaluations, differing, capped = plain
    assert [case["case"] for case in evaluations[:4]] == [
        "12/fermionic", "12/qubit", "14/fermionic", "14/qubit"]
    for outcome in outcomes:
        assert outcome[:-2] == evaluations
        if ranks == 1:
            assert outcome[-2:] == [differing, capped]
        else:
            assert outcome[-2]["error"] == "RuntimeError"
            assert "different arguments" in outcome[-2]["message"]
            assert outcome[-1] == outcomes[1][-1]
            assert outcome[-1]["error"] == "MemoryError"

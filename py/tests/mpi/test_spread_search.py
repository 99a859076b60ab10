"""Searches under mpirun against one plain process: rank 0's standard output byte for byte, every
rank's result bit for bit, and the errors, raised alike on every rank.

ZELT_MPI_PYTHON names an interpreter with the MPI build of zelt installed; the plain process is this
interpreter (the default build). MPIEXEC names the launcher (mpirun by default).
"""

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
RUNNER = HERE / "run_cases.py"
MPI_PYTHON = os.environ["ZELT_MPI_PYTHON"]
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
TIMEOUT = 240


def random_terms(n, count, rng):
    """Terms whose factors fall on every qubit, so flip masks reach the global qubits."""
    terms = []
    for _ in range(count):
        qubits = rng.sample(range(n), rng.randrange(1, 4))
        terms.append([rng.uniform(-1.0, 1.0), " ".join(f"{rng.choice('XYZ')}{q}" for q in qubits)])
    terms.append([0.25, ""])
    return terms


def search_cases():
    rng = random.Random(13)
    cases = [
        # Blocks below one leaf on 8 ranks (the gathered road), above it on fewer.
        {"n": 15, "terms": random_terms(15, 30, rng), "target": -100.0, "max_iters": 60},
        # Blocks of exactly one leaf on 8 ranks, with flips on every global qubit.
        {"n": 17, "terms": random_terms(17, 24, rng), "target": -100.0, "max_iters": 12},
        # A target reached at once: the converged line and flag.
        {"n": 16, "terms": [[1.0, "Z0"], [0.5, "X15 X14"]], "target": 10.0, "max_iters": 5},
    ]
    # A basis start state inside the block of each of 8 ranks, the last index among them.
    n = 18
    terms = random_terms(n, 16, rng)
    for r in range(8):
        index = (1 << n) - 1 if r == 7 else (r << (n - 3)) + 5 * r
        cases.append({"n": n, "terms": terms, "target": -100.0, "max_iters": 4, "hf": index})
    # Input errors, found on every rank before any exchange.
    cases.append({"n": 17, "terms": terms[:3], "target": 0.0, "max_iters": 3, "hf": 1 << 17})
    cases.append({"n": 17, "terms": [[1.0, "Z3"], [0.5, "X18"]], "target": 0.0, "max_iters": 3})
    # Rank 0 cannot write its first line: every rank ends with its error. Last, as it closes
    # standard output for good.
    cases.append({"n": 16, "terms": terms[:2], "target": -100.0, "max_iters": 3,
                  "close_stdout_on_rank_0": True})
    return cases


def run(command, cases, out_dir):
    out_dir.mkdir()
    case_file = out_dir / "cases.json"
    case_file.write_text(json.dumps(cases))
    proc = subprocess.run(
        [*command, str(RUNNER), str(case_file), str(out_dir)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=TIMEOUT,
        stdin=subprocess.DEVNULL,
    )
    outcomes = {int(p.stem[4:]): json.loads(p.read_text()) for p in out_dir.glob("rank*.json")}
    return proc, outcomes


def mpirun(ranks):
    env_flags = ["--oversubscribe", "--bind-to", "none"] if "mpirun" in MPIEXEC else []
    return [MPIEXEC, "-n", str(ranks), *env_flags, MPI_PYTHON]


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    proc, outcomes = run([sys.executable], search_cases(), tmp_path_factory.mktemp("plain") / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout, outcomes[0]


def without_time(outcome):
    return {k: v for k, v in outcome.items() if k != "execution_time_ms"}


@pytest.mark.parametrize("ranks", [1, 2, 4, 8])
def test_every_rank_gives_the_bits_and_bytes_of_one_process(ranks, plain, tmp_path):
    plain_stdout, plain_outcomes = plain
    proc, outcomes = run(mpirun(ranks), search_cases(), tmp_path / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    assert sorted(outcomes) == list(range(ranks))
    assert proc.stdout == plain_stdout
    for rank, rank_outcomes in outcomes.items():
        assert [without_time(o) for o in rank_outcomes] == [without_time(o) for o in plain_outcomes]
        # Rank 0's clock is every rank's.
        assert rank_outcomes == outcomes[0], f"rank {rank}"
    errors = [o for o in plain_outcomes if "error" in o]
    assert [e["message"] for e in errors] == [
        "Index out of bounds for state vector",
        "index out of bounds: the len is 131072 but the index is 262144",
        "failed printing to stdout: Bad file descriptor",
    ]


@pytest.mark.parametrize(
    "ranks, n, message",
    [
        (3, 4, "zelt needs a power-of-two number of MPI ranks, not 3"),
        (6, 4, "zelt needs a power-of-two number of MPI ranks, not 6"),
        (8, 2, "a state of 2 qubits cannot be split over 8 MPI ranks (at most 4)"),
        # No state of this size exists on any number of ranks: one process's error, found first.
        (2, 59, "Invalid layout"),
        (3, 2**40, "Invalid layout"),
    ],
)
def test_rank_counts_that_cannot_split_the_state_fail_on_every_rank_before_any_output(
    ranks, n, message, tmp_path
):
    case = {"n": n, "terms": [[1.0, "Z0"]], "target": -1.0, "max_iters": 3}
    proc, outcomes = run(mpirun(ranks), [case], tmp_path / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b""
    assert outcomes == {r: [{"error": "InternalError", "message": message}] for r in range(ranks)}


def test_a_rank_that_cannot_hold_its_share_makes_every_rank_refuse_before_any_output(tmp_path):
    # 28 qubits on 2 ranks: 2 GiB per block, two blocks per rank; rank 1 may map 1 GiB more.
    case = {"n": 28, "terms": [[1.0, "Z0"], [0.5, "X27"]], "target": -1.0, "max_iters": 3,
            "tight_memory_on_rank_1": True}
    proc, outcomes = run(mpirun(2), [case], tmp_path / "out")
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b""
    share = ("a search on 28 qubits over 2 MPI ranks (this rank's share of the start state and of "
             "one evaluation copy, and one exchange buffer)")
    assert outcomes[1][0]["error"] == "MemoryError"
    assert outcomes[1][0]["message"].startswith(share + " needs 4.0")
    assert outcomes[0][0]["error"] == "MemoryError"
    assert outcomes[0][0]["message"].startswith(share)


SEARCH = """
import zelt
h = zelt.PauliSum()
for i in range(15):
    h.add_term(0.5, f"X{i} X{i+1}")
    h.add_term(0.25, f"Z{i}")
result = zelt.QuantumBrask(16).run(h, -100.0, 5)
"""

# mpi4py initialises MPI before zelt sees it; after the search MPI is still the program's: zelt
# neither finalised it nor used its world communicator.
OWN_MPI = "from mpi4py import MPI\n" + SEARCH + """
energies = MPI.COMM_WORLD.allgather(result["final_energy"].hex())
if MPI.COMM_WORLD.rank == 0:
    print(" ".join(energies))
"""


def test_a_program_that_initialised_mpi_keeps_it(tmp_path):
    script = tmp_path / "own_mpi.py"
    script.write_text(OWN_MPI)
    proc = subprocess.run([*mpirun(2), str(script)], capture_output=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr.decode()
    plain = subprocess.run([sys.executable, "-c", SEARCH + "print(result['final_energy'].hex())"],
                           capture_output=True, timeout=TIMEOUT, check=True)
    lines = proc.stdout.decode().splitlines()
    plain_lines = plain.stdout.decode().splitlines()
    assert lines[:-1] == plain_lines[:-1]  # rank 0's progress lines
    assert lines[-1].split() == [plain_lines[-1]] * 2


def launcher_is_open_mpi():
    out = subprocess.run([MPIEXEC, "--version"], capture_output=True, text=True, timeout=60)
    return "Open MPI" in out.stdout + out.stderr or "OpenRTE" in out.stdout + out.stderr


# The flags that bind each rank to one core, and those that bind nothing: Open MPI binds to a core
# by default when a job has at most two ranks, MPICH's Hydra binds only when asked.
OPEN_MPI = launcher_is_open_mpi()
BIND_TO_CORE, NO_BINDING = ([], ["--bind-to", "none"]) if OPEN_MPI else (
    ["-bind-to", "core"], [])
PROCESSORS = len(os.sched_getaffinity(0))


@pytest.mark.parametrize("ranks, flags, warns", [
    (1, BIND_TO_CORE, PROCESSORS >= 2),
    # One core a rank is less than the share of two ranks where there are four processors or more.
    (2, BIND_TO_CORE, PROCESSORS >= 4),
    (2, NO_BINDING, False),
])
def test_a_rank_bound_below_its_share_of_the_node_is_told_once(ranks, flags, warns, tmp_path):
    script = tmp_path / "two_searches.py"
    script.write_text(SEARCH + "result = zelt.QuantumBrask(16).run(h, -100.0, 5)\n")
    proc = subprocess.run([MPIEXEC, "-n", str(ranks), *flags, MPI_PYTHON, str(script)],
                          capture_output=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr.decode()
    warnings = [line for line in proc.stderr.decode().splitlines() if line.startswith("zelt:")]
    if not warns:
        assert warnings == []
        return
    # Once for the job and its two searches, from rank 0, with the remedy.
    assert len(warnings) == 1, warnings
    if OPEN_MPI and not set(range(ranks)) <= os.sched_getaffinity(0):
        # Open MPI binds the ranks to the node's first cores whatever mask it was started with
        # (taskset -c 2-6): rank 0 then runs outside the launcher's processors, which is told
        # instead.
        assert warnings[0].startswith(
            f"zelt: MPI rank 0 may run on 1 processor (1 outside the {PROCESSORS} that its "
            "launcher may use on this node)"), warnings
        assert "`mpirun --bind-to none`" in warnings[0]
        return
    share = PROCESSORS // ranks
    assert warnings[0].startswith(f"zelt: MPI rank 0 may run on 1 of the {PROCESSORS} processors"), \
        warnings
    assert "`mpirun --bind-to none`" in warnings[0]
    assert f"`mpirun --map-by slot:PE={share}`" in warnings[0]


EXAMPLES = HERE.parents[2] / "examples"


@pytest.mark.parametrize("example", ["h2.py", "lih.py", "custom_hamiltonian.py"])
def test_examples_print_once(example, tmp_path):
    # Every rank runs the script; its summary comes from rank 0 alone, as the progress lines do, so
    # the job prints what one process prints (the loop's time in milliseconds aside).
    def lines(command):
        proc = subprocess.run([*command, str(EXAMPLES / example)], cwd=tmp_path,
                              capture_output=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        assert proc.returncode == 0, proc.stderr.decode()
        return [line for line in proc.stdout.decode().splitlines()
                if not line.startswith(("time ", "execution_time_ms "))]

    assert lines(mpirun(2)) == lines([sys.executable])

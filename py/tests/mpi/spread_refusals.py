"""One spread ansatz's calls under mpirun when one rank falls out of step, one scenario per run:
python spread_refusals.py NAME OUT_DIR runs scenario NAME on this rank and writes
OUT_DIR/rank<r>.json, the list of its calls' outcomes (floats as float.hex, a state as the SHA-256
of its bytes, or the exception's type and message). Run without a launcher it is one process of the
default engine, whose results the ranks' good calls must match.
"""

import hashlib
import json
import os
import resource
import sys

import numpy as np

import zelt_vqe

RANK = next((int(os.environ[name]) for name in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK")
             if name in os.environ), 0)

N = 12
H = [(0.5, "Z0 Z1"), (0.2, "X2"), (-0.1, "Y1 Y11"), (0.3, "X10 X11"), (0.05, "Z11")]
GENERATORS = [[(0.5, "X0 Y1"), (-0.5, "Y0 X1")], [(1.0, "Y11")], [(0.3, "Z0 Z10")]]
THETA = [0.3, -0.2, 0.7]


def outcome(fn):
    try:
        value = fn()
    except BaseException as error:  # noqa: BLE001 - the outcome is what the test reads
        return {"error": type(error).__name__, "message": str(error)}
    if isinstance(value, zelt_vqe.Ansatz):
        return "made"
    if isinstance(value, tuple):
        return [float(value[0]).hex(), [float(g).hex() for g in value[1]]]
    if isinstance(value, np.ndarray) and value.dtype == complex:
        return hashlib.sha256(np.ascontiguousarray(value)).hexdigest()  # no copy
    if isinstance(value, np.ndarray):
        return [float(v).hex() for v in value]
    return float(value).hex()


def good_calls(ansatz):
    """A call of every kind, whose outcomes every rank must share with one process."""
    pool = [g for _, g in zelt_vqe.pool("qubit-excitation", N, 4)][:6]
    return [outcome(lambda: ansatz.energy(H, THETA)),
            outcome(lambda: ansatz.energy_and_gradient(H, THETA)),
            outcome(lambda: zelt_vqe.pool_gradients(H, ansatz, THETA, pool)),
            outcome(lambda: ansatz.state(THETA))]


def on_rank_1(bad, good):
    return bad if RANK == 1 else good


def lone_refusals():
    """Rank 1 alone passes what is refused before the ranks meet; the others' call is good."""
    ansatz = zelt_vqe.Ansatz(N, 15, GENERATORS)
    pool = [g for _, g in zelt_vqe.pool("qubit-excitation", N, 4)][:6]
    calls = [
        lambda: ansatz.energy(H, on_rank_1([0.3, float("nan"), 0.7], THETA)),
        lambda: ansatz.energy_and_gradient(H, on_rank_1(THETA[:2], THETA)),
        lambda: ansatz.energy(on_rank_1([(1.0, "Z13")], H), THETA),
        lambda: ansatz.energy(on_rank_1([(1.0, "Z0 W1")], H), THETA),
        lambda: ansatz.state(on_rank_1(np.array(THETA) + 1j, THETA)),
        lambda: ansatz.state(on_rank_1(None, THETA)),
        lambda: zelt_vqe.pool_gradients(H, ansatz, THETA,
                                        on_rank_1([[(1.0, "Y0 X12")]], pool)),
        lambda: zelt_vqe.pool_gradients(H, ansatz, on_rank_1([0.1], THETA), pool),
        lambda: zelt_vqe.Ansatz(N, 15, on_rank_1([[(1.0, "X0 Y12")]], GENERATORS)),
        lambda: zelt_vqe.Ansatz(on_rank_1("12", N), 15, GENERATORS),
        lambda: zelt_vqe.Ansatz(N, 15, GENERATORS, isa=on_rank_1("sse9", None)),
    ]
    results = []
    for call in calls:
        results.append(outcome(call))
        # The next calls run, with one process's bits, on the same ansatz and on a new one.
        results.append(outcome(lambda: ansatz.energy(H, THETA)))
    results.extend(good_calls(zelt_vqe.Ansatz(N, 15, GENERATORS)))
    return results


def lone_state_allocation():
    """Rank 1 alone cannot allocate the whole state that state() returns (its address space is
    capped at half the state above what it maps); then the cap is lifted and the next calls run."""
    n = 21
    ansatz = zelt_vqe.Ansatz(n, 15, [[(1.0, "X0 Y20")]])
    results = [outcome(lambda: ansatz.energy([(1.0, "Z20")], [0.4]))]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if RANK == 1:
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status
                          if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (16 << 20), hard))
    results.append(outcome(lambda: ansatz.state([0.4])))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    results.append(outcome(lambda: ansatz.energy([(1.0, "Z20")], [0.4])))
    return results


def finalized():
    """An ansatz made before MPI.Finalize() (mpi4py), called after it, and a new one."""
    launched = any(name in os.environ for name in ("OMPI_COMM_WORLD_RANK", "PMI_RANK"))
    if launched:
        from mpi4py import MPI  # the program initialises MPI itself
    ansatz = zelt_vqe.Ansatz(N, 15, GENERATORS)
    results = [outcome(lambda: ansatz.energy(H, THETA))]
    if launched:
        MPI.Finalize()
    results.append(outcome(lambda: ansatz.energy(H, THETA)))
    results.append(outcome(lambda: ansatz.state(THETA)))
    results.append(outcome(lambda: ansatz.energy(H, [float("nan")] * 3)))
    results.append(outcome(lambda: zelt_vqe.Ansatz(N, 15, GENERATORS)))
    return results


def forked_child():
    """Rank 1 forks a child that uses the parent's spread ansatz (leaving by os._exit, and by
    sys.exit in a second child); then every rank calls it again."""
    ansatz = zelt_vqe.Ansatz(N, 15, GENERATORS)
    results = [outcome(lambda: ansatz.energy(H, THETA))]
    if RANK == 1:
        for leave in (os._exit, sys.exit):
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                os.write(write_end, json.dumps(good_calls(ansatz)).encode())
                os.close(write_end)
                leave(0)
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                results.append(json.loads(pipe.read() or "null"))
            _, status = os.waitpid(pid, 0)
            results.append(os.waitstatus_to_exitcode(status))
    results.extend(good_calls(ansatz))
    return results


def main():
    name, out_dir = sys.argv[1:3]
    results = globals()[name]()
    with open(os.path.join(out_dir, f"rank{RANK}.json"), "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()

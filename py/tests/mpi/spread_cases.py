"""zelt_vqe's entry points on one ansatz under mpirun: python spread_cases.py OUT_DIR evaluates a
fixed set of circuits and Hamiltonians on this rank and writes OUT_DIR/rank<r>.json (every float as
float.hex, each state as the SHA-256 of its bytes, or the exception's type and message). Run without
a launcher it is one process of the default engine, the reference the ranks must match.
"""

import hashlib
import json
import os
import random
import resource
import sys

import numpy as np

import zelt_vqe

RANK = next((int(os.environ[name]) for name in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK")
             if name in os.environ), 0)


def random_hamiltonian(n, count, rng):
    """Hermitian Pauli terms on every qubit, the top ones (a spread state's global qubits) included;
    a Z on the top qubits and a flip of them come often."""
    terms = [(rng.uniform(-1, 1), "")]
    for _ in range(count):
        qubits = rng.sample(range(n), rng.randint(1, 4))
        if rng.random() < 0.5:
            qubits.append(n - 1 - rng.randrange(3))
        text = " ".join(f"{rng.choice('XYZ')}{q}" for q in sorted(set(qubits)))
        terms.append((rng.uniform(-1, 1), text))
    return terms


def circuits(n, electrons, rng):
    """(name, generators): the fermionic pool (one particle-number sector), the qubit pool's
    strings (the whole state), and generators of every other shape on the top qubits: a diagonal
    one, a string too wide for families that flips them, and a sum of commuting strings."""
    fermionic = [g for _, g in zelt_vqe.pool("fermionic", n, electrons)]
    qubit = [g for _, g in zelt_vqe.pool("qubit", n, electrons)]
    wide = " ".join(f"X{q}" for q in range(n))
    shapes = [
        [(0.7, f"Z{n - 1}"), (-0.3, f"Z{n - 2} Z0")],
        [(0.5, wide)],
        [(0.4, f"X{n - 1} Y{n - 2}"), (0.4, f"Y{n - 1} X{n - 2}")],
        [(0.9, f"X0 Y{n - 1} Z3")],
        [(0.6, "Y1 X2")],
    ]
    return [("fermionic", rng.sample(fermionic, 10)), ("qubit", rng.sample(qubit, 8) + shapes)]


def outcome(fn):
    try:
        return fn()
    except BaseException as error:  # noqa: BLE001 - the outcome is what the test reads
        return {"error": type(error).__name__, "message": str(error)}


def hexes(values):
    return [float(v).hex() for v in np.asarray(values, dtype=float)]


def main(out_dir):
    rng = random.Random(7)
    results = []
    for n, electrons in ((12, 4), (14, 6)):
        h = zelt_vqe.Hamiltonian(random_hamiltonian(n, 60, rng))
        for name, generators in circuits(n, electrons, rng):
            # States spread over ranks are whole: the whole layout of one process is what they
            # reproduce bit for bit.
            ansatz = zelt_vqe.Ansatz(n, 2 ** electrons - 1, generators, layout="whole")
            theta = np.array([rng.uniform(-1, 1) for _ in generators])
            pool = [g for _, g in zelt_vqe.pool("qubit-excitation", n, electrons)][:12]
            energy, gradient = ansatz.energy_and_gradient(h, theta)
            results.append({
                "case": f"{n}/{name}",
                "energy": float(ansatz.energy(h, theta)).hex(),
                "with_gradient": [float(energy).hex(), hexes(gradient)],
                "pool": hexes(zelt_vqe.pool_gradients(h, ansatz, theta, pool)),
                "state": hashlib.sha256(ansatz.state(theta).tobytes()).hexdigest(),
                "variance": hexes(ansatz.energy_variance(h, theta)),
            })
    # Bad input, the same on every rank: refused everywhere with the same message.
    ansatz = zelt_vqe.Ansatz(12, 15, [[(1.0, "X0 Y1")]])
    results.append(outcome(lambda: ansatz.energy(zelt_vqe.Hamiltonian([(1.0, "Z13")]), [0.1])))
    results.append(outcome(lambda: ansatz.energy_and_gradient(
        zelt_vqe.Hamiltonian([(1.0, "Z3")]), [0.1, 0.2])))
    # Arguments that differ between ranks: every rank refuses the call, none hangs.
    results.append(outcome(lambda: ansatz.energy(zelt_vqe.Hamiltonian([(1.0, "Z3")]),
                                                 [0.1 * (1 + RANK)])))
    # Rank 1 alone cannot allocate its blocks (its address space is capped a little above what
    # it maps): every rank raises its MemoryError. Last, since the cap stays.
    big = zelt_vqe.Ansatz(24, 3, [[(1.0, "X0 Y23")]])
    if RANK == 1:
        # The pool's workers first, each with its stack and thread-local data: started after the
        # cap, on a machine of many CPUs they did not fit the headroom, and glibc aborted the
        # rank ("cannot allocate memory for thread-local data") instead of the blocks' refusal.
        # An ansatz of this process alone (a spread call or a zelt search here would be
        # collective, and the other ranks are not making it).
        alone = zelt_vqe.Ansatz._alone(20, 3, [[(1.0, "X0 Y19")]])
        alone.energy(zelt_vqe.Hamiltonian([(1.0, "Z0"), (0.5, "X0 X19")]), [0.3])
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status
                          if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (64 << 20), resource.RLIM_INFINITY))
    results.append(outcome(lambda: float(big.energy(zelt_vqe.Hamiltonian([(1.0, "Z0")]),
                                                    [0.3])).hex()))
    with open(os.path.join(out_dir, f"rank{RANK}.json"), "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main(sys.argv[1])

"""zelt_vqe on states spread over MPI ranks: the energy and gradient of one ansatz at 20 and 22
qubits in one process of the default build and under mpirun with 1, 2, 4 and 8 ranks of the MPI
build (threads divided among the ranks), with each rank's peak resident size, and a check that
every rank returned the bits of the one process. Writes docs/vqe-spread.json and prints the table
of docs/distributed.md.

    python bench/vqe_spread.py --plain-python P --mpi-python Q

P has the default build of zelt installed, Q the MPI build. The Hamiltonian keeps the particle
number (hopping XX + YY and ZZ between neighbours, Z on every qubit), so the pairs at the top of the
register flip global qubits; the ansatz is the first 40 excitations of the fermionic pool at half
filling, from the Hartree-Fock state, so the engine walks one particle-number sector.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]

CASE = r"""
import json, os, resource, sys, time
import numpy as np
import zelt_vqe
n, repeats, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
terms = []
for i in range(n - 1):
    terms += [(0.5, f"X{i} X{i+1}"), (0.5, f"Y{i} Y{i+1}"), (1.0, f"Z{i} Z{i+1}")]
terms += [(0.3, f"Z{i}") for i in range(n)]
h = zelt_vqe.Hamiltonian(terms)
electrons = n // 2
generators = [g for _, g in zelt_vqe.pool("fermionic", n, electrons)][:40]
ansatz = zelt_vqe.Ansatz(n, 2 ** electrons - 1, generators)
theta = np.linspace(-0.4, 0.4, len(generators))
times = []
for _ in range(repeats):
    start = time.perf_counter()
    energy, gradient = ansatz.energy_and_gradient(h, theta)
    times.append(time.perf_counter() - start)
rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0")))
with open(os.path.join(out, f"rank{rank}.json"), "w") as f:
    json.dump({"seconds": times, "energy": float(energy).hex(),
               "gradient": [float(g).hex() for g in gradient],
               "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}, f)
"""


def run(python, n, repeats, ranks=None):
    """Every rank's record of one run (ranks None: one process, no launcher)."""
    with tempfile.TemporaryDirectory() as out:
        command = [python, "-c", CASE, str(n), str(repeats), out]
        env = dict(os.environ)
        if ranks is not None:
            threads = max(1, len(os.sched_getaffinity(0)) // ranks)
            command = ["mpirun", "-n", str(ranks), "--oversubscribe", "--bind-to", "none",
                       "-x", "OMP_NUM_THREADS", *command]
            env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                       OMP_NUM_THREADS=str(threads))
        subprocess.run(command, check=True, env=env, stdin=subprocess.DEVNULL)
        return [json.loads(p.read_text()) for p in sorted(pathlib.Path(out).glob("rank*.json"))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plain-python", required=True)
    parser.add_argument("--mpi-python", required=True)
    parser.add_argument("--qubits", type=int, nargs="+", default=[20, 22])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rows = []
    for n in args.qubits:
        plain = run(args.plain_python, n, args.repeats)[0]
        for ranks in (None, 1, 2, 4, 8):
            records = plain if ranks is None else run(args.mpi_python, n, args.repeats, ranks)
            records = records if isinstance(records, list) else [records]
            same = all(r["energy"] == plain["energy"] and r["gradient"] == plain["gradient"]
                       for r in records)
            rows.append({
                "qubits": n, "ranks": ranks,
                "seconds": statistics.median(max(r["seconds"][k] for r in records)
                                             for k in range(args.repeats)),
                "peak_rss_mib": max(r["peak_rss_mib"] for r in records),
                "same_bits_as_one_process": same,
            })
            print(json.dumps(rows[-1]), flush=True)
    (ROOT / "docs" / "vqe-spread.json").write_text(json.dumps(rows, indent=1) + "\n")
    print("\n| qubits | run | energy and gradient | peak RSS per rank (MiB) | bits of one process |")
    print("|---|---|---|---|---|")
    for r in rows:
        run_name = "default build" if r["ranks"] is None else f"mpirun -n {r['ranks']}"
        print(f"| {r['qubits']} | {run_name} | {r['seconds'] * 1e3:.0f} ms | "
              f"{r['peak_rss_mib']:.0f} | {'yes' if r['same_bits_as_one_process'] else 'NO'} |")


if __name__ == "__main__":
    main()

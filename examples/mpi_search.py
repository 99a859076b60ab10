"""A search that runs the same with or without an MPI launcher: a transverse-field Ising ring of
N qubits (20 unless given, `python3 examples/mpi_search.py 24`), searched from basis state 0.

With the MPI build of zelt (docs/distributed.md), launch it on a power-of-two number of ranks:

    mpirun -n 4 --bind-to none python3 examples/mpi_search.py

Every rank runs this script and gets the same result with the same bits; zelt prints its lines on
rank 0 alone, and so does the script (Open MPI names the rank in OMPI_COMM_WORLD_RANK, MPICH and
Slurm in PMI_RANK). As root, Open MPI starts only with OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 set. Without `--bind-to none`, Open MPI binds each of one or two
ranks to a single core, and binds to the node's cores whatever CPU mask it was started with
(`taskset`); zelt warns on standard error when a rank is confined so.
"""
import os
import sys

import zelt

num_qubits = int(sys.argv[1]) if len(sys.argv) > 1 else 20
rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0")))

h = zelt.PauliSum()
for qubit in range(num_qubits):
    h.add_term(-1.0, f"Z{qubit} Z{(qubit + 1) % num_qubits}")
    h.add_term(-0.5, f"X{qubit}")
result = zelt.QuantumBrask(num_qubits).run(h, target_energy=-1.25 * num_qubits, max_iters=3,
                                           hf_state_idx=0)
if rank == 0:
    print("final energy", result["final_energy"], "converged", result["converged"])

"""Build a Hamiltonian term by term in the text notation and run a search on it.

A three-qubit transverse-field Ising chain, -J sum Z_i Z_{i+1} - h sum X_i with J = 1, h = 0.5.
From basis state 0 the Z Z terms give -2 and the X terms 0: the run meets the target -2.0 at once.
The chain's exact ground energy, -2.403212, lies between basis states and needs rotations, which
only a C++ strategy adds (see the C++ SDK).
"""
import os
import sys

import zelt

# Under an MPI launcher every rank runs this script and gets the same result; zelt prints its
# lines on rank 0 alone, and so does the script (Open MPI and MPICH name the rank in the
# environment).
if int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0"))) != 0:
    sys.stdout = open(os.devnull, "w")

hamiltonian = zelt.PauliSum()
for i in range(2):
    hamiltonian.add_term(-1.0, f"Z{i} Z{i + 1}")
for i in range(3):
    hamiltonian.add_term(-0.5, f"X{i}")

result = zelt.QuantumBrask(3).run(hamiltonian, target_energy=-2.0, max_iters=100, hf_state_idx=0)
print()
print(f"final energy : {result['final_energy']:.6f}")
print(f"converged    : {result['converged']}")

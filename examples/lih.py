"""Search on the built-in four-qubit LiH model from basis state 15 (binary 1111, all qubits set).

hf_state_idx=15 starts from that basis state with an empty circuit. Its energy, -7.8 (printed as
-7.799999999999999, the sum of the terms in floating point), is the lowest of the model's basis
states, so the target -7.79 is met at once; the model's exact ground energy,
-7.808276, needs rotations (see the C++ SDK). The built-in model is illustrative: for LiH's real
Hamiltonian see examples/molecules.py.
"""
import os
import sys

import zelt

# Under an MPI launcher every rank runs this script and gets the same result; zelt prints its
# lines on rank 0 alone, and so does the script (Open MPI and MPICH name the rank in the
# environment).
if int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0"))) != 0:
    sys.stdout = open(os.devnull, "w")

hamiltonian = zelt.PauliSum.lih()
result = zelt.QuantumBrask(4).run(hamiltonian, target_energy=-7.79, max_iters=100, hf_state_idx=15)

print()
for key, value in result.items():
    if key != "qasm":
        print(f"{key:18}: {value}")
print(result["qasm"], end="")

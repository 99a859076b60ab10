"""Search on the built-in two-qubit H2 model from basis state 1 (qubit 0 set).

From Python the search tunes nothing: an empty start circuit on a basis state, and a strategy that
only appends CX gates on qubits 0 and 1. Basis state 1 has the lowest energy of the model's basis
states, -1.836968, so a target just above it is met at once. The model's exact ground energy,
-1.915371, needs rotations: see the C++ SDK and examples/cpp/. Progress lines go to standard
output; the result is a dictionary.
"""
import os
import sys

import zelt

# Under an MPI launcher every rank runs this script and gets the same result; zelt prints its
# lines on rank 0 alone, and so does the script (Open MPI and MPICH name the rank in the
# environment).
if int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0"))) != 0:
    sys.stdout = open(os.devnull, "w")

hamiltonian = zelt.PauliSum.h2()
result = zelt.QuantumBrask(2).run(hamiltonian, target_energy=-1.83, max_iters=60, hf_state_idx=1)

print()
print(f"final energy : {result['final_energy']:.6f}")
print(f"gates        : {result['gate_count']}")
print(f"converged    : {result['converged']}")
print(f"time         : {result['execution_time_ms']} ms")
print(result["qasm"], end="")

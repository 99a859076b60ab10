"""Search on the built-in two-qubit H2 model from basis state 1 (qubit 0 set).

From Python the search tunes nothing: an empty start circuit on a basis state, and a strategy that
only appends CX gates on qubits 0 and 1. Basis state 1 has the lowest energy of the model's basis
states, -1.836968, so a target just above it is met at once. The model's exact ground energy,
-1.915371, needs rotations: see the C++ SDK and examples/cpp/. Progress lines go to standard
output; the result is a dictionary.
"""
import zelt

hamiltonian = zelt.PauliSum.h2()
result = zelt.QuantumBrask(2).run(hamiltonian, target_energy=-1.83, max_iters=60, hf_state_idx=1)

print()
print(f"final energy : {result['final_energy']:.6f}")
print(f"gates        : {result['gate_count']}")
print(f"converged    : {result['converged']}")
print(f"time         : {result['execution_time_ms']} ms")
print(result["qasm"], end="")

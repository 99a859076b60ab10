"""Search for the ground-state energy of the built-in two-qubit H2 model.

The run starts from a Hadamard on each qubit; the strategy adds an entangling CX when the energy
stalls. Progress lines go to standard output; the result is a dictionary.
"""
import zelt

hamiltonian = zelt.PauliSum.h2()
result = zelt.QuantumBrask(2).run(hamiltonian, target_energy=-1.13, max_iters=60)

print()
print(f"final energy : {result['final_energy']:.6f}")
print(f"gates        : {result['gate_count']}")
print(f"converged    : {result['converged']}")
print(f"time         : {result['execution_time_ms']} ms")
print(result["qasm"], end="")

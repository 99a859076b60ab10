"""Search on the built-in four-qubit LiH model from basis state 15 (binary 1111, all qubits set).

hf_state_idx=15 starts from that basis state with an empty circuit. Its energy, -7.8 (printed as
-7.799999999999999, the sum of the terms in floating point), is the lowest of the model's basis
states, so the target -7.79 is met at once; the model's exact ground energy,
-7.808276, needs rotations (see the C++ SDK). The built-in model is illustrative: for LiH's real
Hamiltonian see examples/molecules.py.
"""
import zelt

hamiltonian = zelt.PauliSum.lih()
result = zelt.QuantumBrask(4).run(hamiltonian, target_energy=-7.79, max_iters=100, hf_state_idx=15)

print()
for key, value in result.items():
    if key != "qasm":
        print(f"{key:18}: {value}")
print(result["qasm"], end="")

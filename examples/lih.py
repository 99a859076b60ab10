"""Search on the built-in four-qubit LiH model from a Hartree-Fock-style basis state.

hf_state_idx=12 (binary 1100) sets qubits 2 and 3: the run starts from that basis state with an
empty circuit.
"""
import zelt

hamiltonian = zelt.PauliSum.lih()
result = zelt.QuantumBrask(4).run(hamiltonian, target_energy=-7.5, max_iters=100, hf_state_idx=12)

print()
for key, value in result.items():
    if key != "qasm":
        print(f"{key:18}: {value}")
print(result["qasm"], end="")

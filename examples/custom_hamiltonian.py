"""Build a Hamiltonian term by term in the text notation and run a search on it."""
import zelt

# A three-qubit transverse-field Ising chain: -J sum Z_i Z_{i+1} - h sum X_i.
hamiltonian = zelt.PauliSum()
for i in range(2):
    hamiltonian.add_term(-1.0, f"Z{i} Z{i + 1}")
for i in range(3):
    hamiltonian.add_term(-0.5, f"X{i}")

result = zelt.QuantumBrask(3).run(hamiltonian, target_energy=-2.5, max_iters=100)
print(result["final_energy"], result["converged"])

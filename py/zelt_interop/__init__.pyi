from contextlib import AbstractContextManager
from typing import Optional, SupportsIndex

import zelt

__all__ = [
    "from_openfermion",
    "from_qiskit",
    "from_pennylane",
    "ground_energy",
    "quiet",
    "with_start_state",
]

__version__: str

# The toolkits are optional, so their operator types are not named here; each function checks
# its argument's type when called.
def from_openfermion(qubit_operator: object) -> zelt.PauliSum: ...
def from_qiskit(sparse_pauli_op: object) -> zelt.PauliSum: ...
def from_pennylane(hamiltonian: object) -> zelt.PauliSum: ...
def ground_energy(operator: object, num_qubits: Optional[int] = None,
                  num_electrons: Optional[int] = None) -> float: ...
def quiet() -> AbstractContextManager[None]: ...
def with_start_state(qasm: str, hf_state_idx: SupportsIndex) -> str: ...

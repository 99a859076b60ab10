"""Python module for Talvenor"""

from typing import SupportsFloat, SupportsIndex, TypedDict, final

__all__ = ["QuantumBrask", "PauliSum"]

# The classes accept what the interpreter's own float() and int conversions accept: floats, ints,
# bools and objects with __float__ or __index__.
_Float = SupportsFloat | SupportsIndex

class RunResult(TypedDict):
    """The dictionary returned by QuantumBrask.run, keys in this order.

    For annotations only: the module has no attribute of this name, so import it under
    `if typing.TYPE_CHECKING:`.
    """

    final_energy: float
    gate_count: int
    execution_time_ms: int
    converged: bool
    qasm: str

@final
class PauliSum:
    """Wrapper for PauliSum to be exposed to Python"""

    def __init__(self) -> None: ...
    def add_term(self, coefficient: _Float, ops_str: str) -> None:
        """Adds a term to the Hamiltonian.
        ops_str format: "Z0 X1 Y2"
        """
    @staticmethod
    def h2() -> PauliSum:
        """Factory for H2 Hamiltonian (convenience)"""
    @staticmethod
    def lih() -> PauliSum:
        """Factory for LiH Hamiltonian (convenience)"""

@final
class QuantumBrask:
    # The extension type takes its argument in __new__; __init__ accepts whatever __new__ did.
    def __new__(cls, num_qubits: SupportsIndex) -> QuantumBrask: ...
    def run(
        self,
        hamiltonian: PauliSum,
        target_energy: _Float,
        max_iters: SupportsIndex,
        hf_state_idx: SupportsIndex | None = None,
    ) -> RunResult:
        """Runs a simulation with a custom Hamiltonian.
        hf_state_idx: Optional basis-state index to start from; bit q of it is qubit q. For a
        Jordan-Wigner Hamiltonian in OpenFermion's orbital ordering the Hartree-Fock state is
        2**num_electrons - 1 (3 for H2, 15 for LiH).
        """

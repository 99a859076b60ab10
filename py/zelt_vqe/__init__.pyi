import os
from typing import (Any, Callable, List, Literal, Mapping, Optional, Protocol, Sequence, Tuple,
                    Union)

import numpy as np
import numpy.typing as npt

import zelt

__version__: str

# A generator or a Hamiltonian as (coefficient, "X0 Y1 Z2") pairs.
Terms = Sequence[Tuple[float, str]]

# The toolkits' operators by what zelt_vqe reads of them, so that the stub needs none of the
# toolkits: an openfermion.QubitOperator (its terms), a qiskit SparsePauliOp (to_list) and a
# PennyLane operator (terms and pauli_rep).
class _OpenFermionOperator(Protocol):
    @property
    def terms(self) -> Mapping[Any, Any]: ...

class _QiskitOperator(Protocol):
    def to_list(self) -> List[Tuple[str, Any]]: ...

class _PennyLaneOperator(Protocol):
    def terms(self) -> Tuple[Any, Any]: ...
    @property
    def pauli_rep(self) -> Any: ...

# A zelt.PauliSum, a compiled Hamiltonian, (coefficient, text) pairs, or an OpenFermion, Qiskit or
# PennyLane operator.
HamiltonianLike = Union[zelt.PauliSum, "Hamiltonian", Terms, _OpenFermionOperator,
                        _QiskitOperator, _PennyLaneOperator]
# The kinds of zelt_vqe.pool.
PoolKind = Literal["fermionic", "qubit-excitation", "qubit"]
# Why adapt stopped (AdaptResult.reason).
StopReason = Literal["gradient_tolerance", "gradient_norm_tolerance", "variance_tolerance",
                     "energy_tolerance", "zero_gradient", "stalled", "max_operators"]
# adapt's optimisers.
Optimizer = Literal["bfgs", "l-bfgs-b"]

class Hamiltonian:
    def __init__(self, operator: HamiltonianLike) -> None: ...
    @property
    def num_terms(self) -> int: ...
    @property
    def max_qubit(self) -> int: ...
    def terms(self) -> List[Tuple[float, str]]: ...

class Ansatz:
    def __init__(self, num_qubits: int, hf_state_idx: int, generators: Sequence[Terms], *,
                 isa: Optional[str] = None, layout: Optional[str] = None) -> None: ...
    @property
    def num_qubits(self) -> int: ...
    @property
    def hf_state_idx(self) -> int: ...
    @property
    def num_parameters(self) -> int: ...
    @property
    def layout(self) -> str: ...
    @property
    def stored_amplitudes(self) -> int: ...
    @property
    def generators(self) -> List[List[Tuple[float, str]]]: ...
    def energy(self, hamiltonian: HamiltonianLike, theta: npt.ArrayLike) -> float: ...
    def energy_and_gradient(self, hamiltonian: HamiltonianLike,
                            theta: npt.ArrayLike) -> Tuple[float, npt.NDArray[np.float64]]: ...
    def energy_variance(self, hamiltonian: HamiltonianLike,
                        theta: npt.ArrayLike) -> Tuple[float, float]: ...
    def state(self, theta: npt.ArrayLike) -> npt.NDArray[np.complex128]: ...
    def packed_state(self, theta: npt.ArrayLike) -> npt.NDArray[np.complex128]: ...
    def qasm(self, theta: npt.ArrayLike) -> str: ...
    def cnot_count(self) -> int: ...

def pool(kind: PoolKind, num_qubits: int, num_electrons: int) -> List[Tuple[str, List[Tuple[float, str]]]]: ...
def pool_gradients(hamiltonian: HamiltonianLike, ansatz: Ansatz, theta: npt.ArrayLike,
                   generators: Sequence[Terms]) -> npt.NDArray[np.float64]: ...
def ground_energy(hamiltonian: HamiltonianLike, num_qubits: int,
                  num_electrons: Union[int, Tuple[int, int], None] = None) -> float: ...

DEFAULT_GRADIENT_NORM_TOLERANCE: float
DEFAULT_VARIANCE_TOLERANCE: float

class AdaptWarning(UserWarning): ...

class AdaptCheckpoint:
    search: int
    chosen: Tuple[int, ...]
    labels: Tuple[str, ...]
    parameters: npt.NDArray[np.float64]
    inverse_hessian: Optional[npt.NDArray[np.float64]]
    step: int
    energy_evaluations: int
    gradient_evaluations: int
    seconds: float
    history: Tuple[AdaptStep, ...]

class AdaptStep:
    step: int
    num_operators: int
    operator: Optional[str]
    energy: float
    max_gradient: float
    optimizer_iterations: int
    energy_evaluations: int
    gradient_evaluations: int
    seconds: float
    gradient_norm: float
    variance: float
    optimizer_success: bool
    optimizer_message: str
    checkpoint: Optional[AdaptCheckpoint]

class AdaptResult:
    energy: float
    parameters: npt.NDArray[np.float64]
    operators: List[str]
    generators: List[List[Tuple[float, str]]]
    qasm: str
    converged: bool
    reason: StopReason
    history: List[AdaptStep]
    energy_evaluations: int
    gradient_evaluations: int
    cnot_count: int
    seconds: float
    num_qubits: int
    num_electrons: int
    hf_state_idx: int
    max_gradient: float
    gradient_norm: float
    variance: float
    optimizer: Optimizer
    optimizer_failures: List[int]
    checkpoint: Optional[AdaptCheckpoint]
    @property
    def error_estimate(self) -> float: ...
    @property
    def eigenvalue_distance(self) -> float: ...
    def save(self, path: Union[str, "os.PathLike[str]"]) -> None: ...
    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> AdaptResult: ...

def adapt(hamiltonian: HamiltonianLike, num_qubits: int, num_electrons: int, *,
          pool: Union[PoolKind, Sequence[Tuple[str, Terms]]] = "fermionic",
          gradient_tolerance: Optional[float] = None,
          gradient_norm_tolerance: Optional[float] = None,
          variance_tolerance: Optional[float] = None, max_operators: Optional[int] = None,
          energy_tolerance: Optional[float] = None, reference_energy: Optional[float] = None,
          optimizer: Optimizer = "bfgs", optimizer_options: Optional[Mapping[str, Any]] = None,
          verbose: bool = True, callback: Optional[Callable[[AdaptStep], object]] = None,
          progress: bool = False,
          resume: Union[AdaptResult, AdaptStep, AdaptCheckpoint, None] = None) -> AdaptResult: ...

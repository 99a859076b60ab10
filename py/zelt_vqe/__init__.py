"""zelt_vqe: variational ground-state searches on zelt's state-vector engine.

Excitation gates exp(-i theta G) with commuting Pauli generators, exact energies and gradients
(adjoint differentiation), pool gradients, operator pools for molecules, exact reference energies
in a particle-number sector, and the adaptive search ``adapt``. Hamiltonians are ``zelt.PauliSum``
objects, lists of ``(coefficient, "X0 Y1")`` pairs, or any operator ``zelt_interop`` converts.
Compiled work releases the interpreter lock, and results are the same bits on every core count
and instruction-set variant.
"""

from ._adapt import (DEFAULT_GRADIENT_NORM_TOLERANCE, DEFAULT_VARIANCE_TOLERANCE, AdaptCheckpoint,
                     AdaptResult, AdaptStep,
                     AdaptWarning, adapt)
from ._ansatz import Ansatz, pool_gradients
from ._operators import Hamiltonian
from ._pools import pool
from ._reference import ground_energy

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    try:
        __version__ = _version("zelt-quantum")
    except PackageNotFoundError:
        __version__ = "0.0.0"
except ImportError:  # pragma: no cover
    __version__ = "0.0.0"

__all__ = ["Ansatz", "Hamiltonian", "pool", "pool_gradients", "ground_energy", "adapt",
           "AdaptResult", "AdaptStep", "AdaptCheckpoint", "AdaptWarning",
           "DEFAULT_GRADIENT_NORM_TOLERANCE", "DEFAULT_VARIANCE_TOLERANCE"]

"""The checks that several entry points of zelt_vqe make of their arguments, written once."""

from __future__ import annotations

from operator import index as _index

# The largest register zelt_vqe takes: a basis index, its spin strings and the engine's row
# arithmetic stay within 64-bit words with room for the pair and sector tables' offsets.
MAX_QUBITS = 58


def count(value, name, low=None):
    """``value`` as an int (anything with ``__index__`` but bool), else TypeError naming ``name``;
    with ``low``, ValueError below it."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        value = _index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if low is not None and value < low:
        raise ValueError(f"{name} must be at least {low}, got {value}")
    return value


def qubit_count(value, limit=MAX_QUBITS):
    """The register size: an int from 1 to ``limit``."""
    value = count(value, "num_qubits")
    if value < 1 or value > limit:
        raise ValueError(f"num_qubits must be between 1 and {limit}, got {value}")
    return value

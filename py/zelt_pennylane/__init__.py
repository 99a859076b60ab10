"""zelt_pennylane: the PennyLane device ``zelt.qubit`` on zelt's engine.

Installed with ``pip install "zelt-quantum[pennylane]"``; ``qml.device("zelt.qubit", wires=n)``
finds it through the ``pennylane.plugins`` entry point.
"""

from ._device import ZeltQubit

__all__ = ["ZeltQubit"]

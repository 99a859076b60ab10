"""zelt_pennylane: the PennyLane device ``zelt.qubit`` on zelt's engine.

Installed with ``pip install "zelt-quantum[pennylane]"``; ``qml.device("zelt.qubit", wires=n)``
finds it through the ``pennylane.plugins`` entry point.
"""

import pennylane as _qml

if tuple(int(p) for p in _qml.__version__.split(".")[:2]) < (0, 45):
    raise ImportError(f"zelt.qubit needs PennyLane 0.45 or later (Python 3.11 or later), found "
                      f"PennyLane {_qml.__version__}: pip install \"zelt-quantum[pennylane]\"")

from ._device import ZeltQubit  # noqa: E402

__all__ = ["ZeltQubit"]

"""zelt_qiskit: a Qiskit estimator primitive (``BaseEstimatorV2``) on zelt's engine.

Installed with ``pip install "zelt-quantum[qiskit]"``::

    from zelt_qiskit import Estimator
    result = Estimator().run([(circuit, observables, parameter_values)]).result()
"""

from ._estimator import Estimator

__all__ = ["Estimator"]

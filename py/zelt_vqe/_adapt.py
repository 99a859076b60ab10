"""The adaptive search: from a Hamiltonian and a pool of generators to the ground-state energy."""

from __future__ import annotations

import dataclasses
import time
from operator import index as _index
from typing import Callable, List, Optional, Tuple

import numpy as np

from ._ansatz import Ansatz, compile_generator
from ._operators import compile_for
from ._pools import POOL_KINDS, pool as make_pool
from ._ranks import Digest, SearchRanks

# What L-BFGS-B is given unless the caller says otherwise: tight enough that each step's
# optimum is converged well below chemical accuracy, so that the next step's gradients are those
# of a true optimum.
DEFAULT_OPTIMIZER_OPTIONS = {"maxiter": 10000, "gtol": 1e-6, "ftol": 1e-12}


@dataclasses.dataclass(frozen=True)
class AdaptStep:
    """One step of the search: the operator it added, the operators so far, the energy at the
    re-optimised angles, the largest pool gradient (the one that chose the operator), and the
    work: the optimiser's iterations and evaluations plus the pool gradients measured at the new
    optimum. Step 0 is the start state: no operator, the Hartree-Fock energy, the largest pool
    gradient there."""

    step: int
    num_operators: int
    operator: Optional[str]
    energy: float
    max_gradient: float
    optimizer_iterations: int
    energy_evaluations: int
    gradient_evaluations: int
    seconds: float


@dataclasses.dataclass(frozen=True, repr=False)
class AdaptResult:
    """The outcome of ``adapt``."""

    energy: float
    parameters: np.ndarray
    operators: List[str]
    generators: List[List[Tuple[float, str]]]
    qasm: str
    converged: bool
    reason: str
    history: List[AdaptStep]
    energy_evaluations: int
    gradient_evaluations: int
    cnot_count: int
    seconds: float
    num_qubits: int
    num_electrons: int
    hf_state_idx: int

    def __repr__(self):
        return (f"AdaptResult(energy={self.energy:.10f}, operators={len(self.operators)}, "
                f"converged={self.converged}, reason={self.reason!r}, "
                f"cnot_count={self.cnot_count}, seconds={self.seconds:.3f})")


def _launcher_rank():
    """This process's rank under an MPI launcher (Open MPI, MPICH/Hydra, PMIx), 0 without one."""
    import os

    for variable in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"):
        value = os.environ.get(variable)
        if value is not None and value.isdigit():
            return int(value)
    return 0


def _checked_count(value, name):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return _index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def _checked_positive_float(value, name):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a float, not bool")
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a float, not {type(value).__name__}") from None
    if not np.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite number >= 0, got {value}")
    return value


def adapt(hamiltonian, num_qubits, num_electrons, *, pool="fermionic", gradient_tolerance=1e-3,
          max_operators=None, energy_tolerance=None, reference_energy=None,
          optimizer_options=None, verbose=True, callback: Optional[Callable] = None,
          progress=False) -> AdaptResult:
    """Adaptive variational search for the ground-state energy of ``hamiltonian``.

    Starts from the Hartree-Fock state 2**num_electrons - 1. At each step it computes the
    gradient of every pool operator (``pool_gradients``), stops when their largest magnitude is
    below ``gradient_tolerance`` or ``max_operators`` operators were added, and otherwise appends
    the operator with the largest one (ties: the first in pool order) and re-optimises every
    angle from the previous optimum (the new angle from 0) with scipy's L-BFGS-B on the exact
    energy and gradient.

    :param pool: a kind of ``zelt_vqe.pool`` ("fermionic", "qubit-excitation", "qubit") or a list
        of ``(label, generator)`` pairs.
    :param energy_tolerance: with ``reference_energy``, the search also stops, converged, once the
        energy is less than energy_tolerance above reference_energy.
    :param reference_energy: the energy that ``energy_tolerance`` counts from; the two go together.
    :param optimizer_options: options for L-BFGS-B, which update ``DEFAULT_OPTIMIZER_OPTIONS``
        (``{"maxiter": 10000, "gtol": 1e-6, "ftol": 1e-12}``).
    :param verbose: one line per step on ``sys.stdout`` (step 0 is the Hartree-Fock start; under an
        MPI launcher only on rank 0).
    :param callback: called with each ``AdaptStep``, step 0 included.
    :param progress: a tqdm progress bar (needs the tqdm package).

    Under mpirun with the MPI build, every rank runs the whole search and reaches the same bits.
    Before any work the ranks check that they were given the same search (else RuntimeError on
    every rank) and that none refused its inputs (else every rank raises that rank's error); a
    failure during the search on one rank is raised on every rank when the others finish.
    """
    with SearchRanks() as ranks:
        # Every rank checks its inputs, then the ranks agree that they run the same search and that
        # none refused its inputs, before any work; a failure during the search ends it on every
        # rank at the meeting after it.
        failure, search, digest = None, None, 0
        try:
            search = _Search(hamiltonian, num_qubits, num_electrons, pool, gradient_tolerance,
                             max_operators, energy_tolerance, reference_energy, optimizer_options,
                             callback)
            digest = search.digest()
        except Exception as error:  # noqa: BLE001 - every rank raises it at the meeting
            failure = error
        ranks.agree(digest, failure)
        # Under an MPI launcher every rank runs the same search to the same bits; rank 0 alone
        # prints.
        shown = ranks.rank == 0 and _launcher_rank() == 0
        try:
            result = search.run(verbose=verbose and shown, progress=progress and shown)
        except BaseException as error:
            ranks.agree(0, error)
            raise
        ranks.agree(0)
        return result


class _Search:
    """One adaptive search with its inputs checked and compiled."""

    def __init__(self, hamiltonian, num_qubits, num_electrons, pool, gradient_tolerance,
                 max_operators, energy_tolerance, reference_energy, optimizer_options, callback):
        num_qubits = _checked_count(num_qubits, "num_qubits")
        num_electrons = _checked_count(num_electrons, "num_electrons")
        if num_qubits < 1 or num_qubits > 58:
            raise ValueError(f"num_qubits must be between 1 and 58, got {num_qubits}")
        if num_electrons < 0 or num_electrons > num_qubits:
            raise ValueError(f"num_electrons ({num_electrons}) must be between 0 and num_qubits "
                             f"({num_qubits})")
        gradient_tolerance = _checked_positive_float(gradient_tolerance, "gradient_tolerance")
        if max_operators is not None:
            max_operators = _checked_count(max_operators, "max_operators")
            if max_operators < 0:
                raise ValueError(f"max_operators must be >= 0, got {max_operators}")
        if (energy_tolerance is None) != (reference_energy is None):
            raise ValueError("energy_tolerance and reference_energy go together")
        if energy_tolerance is not None:
            energy_tolerance = _checked_positive_float(energy_tolerance, "energy_tolerance")
            reference_energy = float(reference_energy)
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable")
        options = dict(DEFAULT_OPTIMIZER_OPTIONS)
        if optimizer_options is not None:
            options.update(optimizer_options)

        h = compile_for(hamiltonian, num_qubits)
        if isinstance(pool, str):
            if pool not in POOL_KINDS:
                raise ValueError(f"unknown pool {pool!r}; use one of {', '.join(POOL_KINDS)} or a "
                                 "list of (label, generator) pairs")
            operators = make_pool(pool, num_qubits, num_electrons)
        elif isinstance(pool, (list, tuple)):
            operators = list(pool)
            for k, entry in enumerate(operators):
                if not isinstance(entry, (list, tuple)) or len(entry) != 2 or \
                        not isinstance(entry[0], str):
                    raise TypeError(f"pool entry {k} must be a (label, generator) pair")
        else:
            raise TypeError(f"pool must be a pool kind or a list of (label, generator) pairs, not "
                            f"{type(pool).__name__}")
        labels = [label for label, _ in operators]
        compiled = [compile_generator(g, num_qubits, f"pool operator {label!r}")
                    for label, g in operators]
        if not compiled:
            raise ValueError("the pool is empty")
        hf_state_idx = (1 << num_electrons) - 1
        self.h, self.num_qubits, self.num_electrons = h, num_qubits, num_electrons
        self.labels, self.compiled, self.hf_state_idx = labels, compiled, hf_state_idx
        self.gradient_tolerance, self.max_operators = gradient_tolerance, max_operators
        self.energy_tolerance, self.reference_energy = energy_tolerance, reference_energy
        self.options, self.callback = options, callback

    def digest(self):
        """What the ranks compare: every input that shapes the search's bits, in order."""
        digest = Digest().add(self.num_qubits, self.num_electrons).add_terms(self.h.terms())
        digest.add(len(self.compiled))
        for label, generator in zip(self.labels, self.compiled):
            digest.add(label).add_terms(generator.strings)
        digest.add(self.gradient_tolerance, self.max_operators, self.energy_tolerance,
                   self.reference_energy)
        for key in sorted(self.options):
            digest.add(key, self.options[key])
        return digest.value()

    def run(self, verbose, progress):
        import scipy.optimize
        import threadpoolctl

        h, num_qubits, num_electrons = self.h, self.num_qubits, self.num_electrons
        labels, compiled, hf_state_idx = self.labels, self.compiled, self.hf_state_idx
        gradient_tolerance, max_operators = self.gradient_tolerance, self.max_operators
        energy_tolerance, reference_energy = self.energy_tolerance, self.reference_energy
        options, callback = self.options, self.callback

        bar = None
        if progress:
            import tqdm.auto

            bar = tqdm.auto.tqdm(total=max_operators, unit="operator", desc="adapt")

        start = time.perf_counter()
        chosen: List[int] = []
        theta = np.zeros(0)
        ansatz = Ansatz._alone(num_qubits, hf_state_idx, [])
        energy = ansatz.energy(h, theta)
        history: List[AdaptStep] = []
        energy_evaluations = 1
        gradient_evaluations = 0
        converged = False
        reason = "max_operators"
        try:
            gradients = ansatz._engine.pool_gradients(h, theta, compiled)
            gradient_evaluations += 1
            # Step 0 is the start: the Hartree-Fock energy and the pool gradients measured there.
            record = AdaptStep(step=0, num_operators=0, operator=None, energy=energy,
                               max_gradient=float(np.max(np.abs(gradients))), optimizer_iterations=0,
                               energy_evaluations=1, gradient_evaluations=1,
                               seconds=time.perf_counter() - start)
            history.append(record)
            if verbose:
                print(f"adapt step 0: 0 operators, energy {energy:.10f} (Hartree-Fock), max gradient "
                      f"{record.max_gradient:.3e}; {num_qubits} qubits, {num_electrons} electrons, "
                      f"{len(compiled)} pool operators", flush=True)
            if callback is not None:
                callback(record)
            step = 0
            while True:
                best = int(np.argmax(np.abs(gradients)))
                max_gradient = float(abs(gradients[best]))
                if max_gradient < gradient_tolerance:
                    converged, reason = True, "gradient_tolerance"
                    break
                if energy_tolerance is not None and energy - reference_energy < energy_tolerance:
                    converged, reason = True, "energy_tolerance"
                    break
                if max_operators is not None and len(chosen) >= max_operators:
                    break
                step_start = time.perf_counter()
                chosen.append(best)
                ansatz = Ansatz._alone(num_qubits, hf_state_idx, [compiled[k] for k in chosen])
                x0 = np.append(theta, 0.0)
                counts = {"f": 0}

                def fun(x, ansatz=ansatz, counts=counts):
                    counts["f"] += 1
                    return ansatz._engine.energy_and_gradient(h, x)

                # L-BFGS-B's vectors hold one entry per angle: BLAS threads only wait on each other
                # (and take the cores the engine's own pool runs on), so it runs on one.
                with threadpoolctl.threadpool_limits(1, user_api="blas"):
                    result = scipy.optimize.minimize(fun, x0, jac=True, method="L-BFGS-B",
                                                     options=options)
                theta = np.ascontiguousarray(result.x, dtype=np.float64)
                energy = ansatz.energy(h, theta)
                # The pool gradients at the new optimum, which choose the next operator or stop.
                gradients = ansatz._engine.pool_gradients(h, theta, compiled)
                energy_evaluations += counts["f"] + 1
                gradient_evaluations += counts["f"] + 1
                step += 1
                record = AdaptStep(step=step, num_operators=len(chosen), operator=labels[best],
                                   energy=energy, max_gradient=max_gradient,
                                   optimizer_iterations=int(result.nit),
                                   energy_evaluations=counts["f"] + 1,
                                   gradient_evaluations=counts["f"] + 1,
                                   seconds=time.perf_counter() - step_start)
                history.append(record)
                if verbose:
                    print(f"adapt step {step}: {len(chosen)} operators, energy {energy:.10f}, "
                          f"max gradient {max_gradient:.3e}, added {labels[best]} "
                          f"({record.optimizer_iterations} iterations, {record.seconds:.3f} s)",
                          flush=True)
                if bar is not None:
                    bar.update(1)
                if callback is not None:
                    callback(record)
        finally:
            if bar is not None:
                bar.close()
        seconds = time.perf_counter() - start
        return AdaptResult(
            energy=energy, parameters=theta.copy(), operators=[labels[k] for k in chosen],
            generators=[compiled[k].strings for k in chosen], qasm=ansatz.qasm(theta),
            converged=converged, reason=reason, history=history,
            energy_evaluations=energy_evaluations, gradient_evaluations=gradient_evaluations,
            cnot_count=ansatz.cnot_count(), seconds=seconds, num_qubits=num_qubits,
            num_electrons=num_electrons, hf_state_idx=hf_state_idx)

"""The adaptive search: from a Hamiltonian and a pool of generators to the ground-state energy."""

from __future__ import annotations

import dataclasses
import json
import math
import time
import warnings
from typing import Callable, List, Optional, Tuple

import numpy as np

from ._ansatz import Ansatz, compile_generator
from ._checks import count, qubit_count
from ._operators import compile_for
from ._pools import POOL_KINDS, pool as make_pool
from ._ranks import Digest, SearchRanks

# The optimisers a search can re-optimise its angles with, by name.
OPTIMIZERS = ("bfgs", "l-bfgs-b")

# What each optimiser is given unless the caller says otherwise: tight enough that each step's
# optimum is converged well below chemical accuracy, so that the next step's gradients are those
# of a true optimum.
DEFAULT_OPTIMIZER_OPTIONS = {
    "bfgs": {"maxiter": 10000, "gtol": 1e-6},
    "l-bfgs-b": {"maxiter": 10000, "gtol": 1e-6, "ftol": 1e-12},
}

# The default stopping rule needs no exact energy: the Euclidean norm of the pool's gradient
# vector below DEFAULT_GRADIENT_NORM_TOLERANCE and the energy variance <H^2> - <H>^2 below
# DEFAULT_VARIANCE_TOLERANCE. The norm sees many small gradients that together still lower the
# energy, which the largest one alone misses; the variance tells a plateau of the pool (small
# gradients far above the ground state, as N2 meets 2.1 mHa above it) from the ground state. Where
# the rule stopped the searches of the benchmark page, the error above the exact energy was 0.30
# to 0.67 times the variance divided by 1 hartree (docs/vqe-default-rule.md), so the bound keeps
# the error there within chemical accuracy (see docs/vqe.md, "Settings for a new molecule").
DEFAULT_GRADIENT_NORM_TOLERANCE = 1e-3
DEFAULT_VARIANCE_TOLERANCE = 1.6e-3

# The energy scale that turns the variance into an estimate of the error: E - E0 ~ variance / gap
# for a state near the ground state, with the gap taken as 1 hartree (an over-estimate where the
# benchmark molecules' searches stopped; not a bound).
ERROR_ESTIMATE_GAP = 1.0

# A search whose variance rule holds it back stops, unconverged, when this many steps together
# lowered the energy by less than STALL_ENERGY: the pool cannot take it further.
STALL_STEPS = 50
STALL_ENERGY = 1e-6

# Above this energy variance (hartree^2) a search stopped by its gradients is far from any
# eigenstate: its energy may be far above the ground state's (the estimate above passes chemical
# accuracy).
VARIANCE_WARNING = 1.6e-3

# The format of the records that AdaptResult.save writes.
_RECORD_FORMAT = "zelt_vqe.adapt/1"


class AdaptWarning(UserWarning):
    """A search ended somewhere its result cannot vouch for: the optimiser failed at a step, or
    the energy variance at the end says the state is far from an eigenstate."""


@dataclasses.dataclass(frozen=True, repr=False)
class AdaptCheckpoint:
    """Everything a search needs to carry on where it was: the chosen operators (indices into the
    pool, with their labels), the angles, the optimiser's inverse Hessian (BFGS; None for
    L-BFGS-B) and the work counted so far. ``adapt(..., resume=...)`` takes it (or the step or
    result that holds it) and continues to the same bits as a search that never stopped."""

    search: int
    chosen: Tuple[int, ...]
    labels: Tuple[str, ...]
    parameters: np.ndarray
    inverse_hessian: Optional[np.ndarray]
    step: int
    energy_evaluations: int
    gradient_evaluations: int
    seconds: float
    history: Tuple["AdaptStep", ...]

    def __repr__(self):
        return f"AdaptCheckpoint(step={self.step}, operators={len(self.chosen)})"


@dataclasses.dataclass(frozen=True)
class AdaptStep:
    """One step of the search: the operator it added, the operators so far, the energy at the
    re-optimised angles, the largest pool gradient (the one that chose the operator) and the
    norm of the pool's gradients at the new optimum (the ones that choose the next operator or
    stop), the energy variance <H^2> - <H>^2 there (zero exactly at an eigenstate), and the work:
    the optimiser's iterations and evaluations plus the pool gradients measured at the new
    optimum, and whether the optimiser reported success. Step 0 is the start state: no operator,
    the Hartree-Fock energy, the pool's gradients there.

    The record the callback receives holds a ``checkpoint`` to resume the search from; the
    records kept in ``AdaptResult.history`` drop it (an inverse Hessian a step would add up)."""

    step: int
    num_operators: int
    operator: Optional[str]
    energy: float
    max_gradient: float
    optimizer_iterations: int
    energy_evaluations: int
    gradient_evaluations: int
    seconds: float
    gradient_norm: float = 0.0
    variance: float = 0.0
    optimizer_success: bool = True
    optimizer_message: str = ""
    checkpoint: Optional[AdaptCheckpoint] = dataclasses.field(default=None, compare=False,
                                                              repr=False)


@dataclasses.dataclass(frozen=True, repr=False)
class AdaptResult:
    """The outcome of ``adapt``.

    ``converged`` says that the search met its stopping rule (``reason``): the pool's gradients
    are small, or the energy is within ``energy_tolerance`` of ``reference_energy``. Small pool
    gradients mean a stationary point of the pool, not the ground state: ``variance``, the energy
    variance at the end, is zero only at an eigenstate; ``error_estimate`` turns it into an
    estimate of the error above the ground state and ``eigenvalue_distance`` into a bound on the
    distance to the nearest eigenvalue. ``optimizer_failures`` lists the steps whose optimiser did not report success."""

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
    max_gradient: float = 0.0
    gradient_norm: float = 0.0
    variance: float = 0.0
    optimizer: str = "bfgs"
    optimizer_failures: List[int] = dataclasses.field(default_factory=list)
    checkpoint: Optional[AdaptCheckpoint] = dataclasses.field(default=None, compare=False)

    @property
    def error_estimate(self) -> float:
        """An estimate of the energy's error above the ground state, in hartree: the variance
        divided by ERROR_ESTIMATE_GAP (1 hartree). Where the default rule stopped the benchmark
        molecules' searches the true error was 0.30 to 0.67 times it; it is an estimate for states
        near the ground state, not a bound (earlier in a search it can under-state the error)."""
        return max(self.variance, 0.0) / ERROR_ESTIMATE_GAP

    @property
    def eigenvalue_distance(self) -> float:
        """sqrt(variance): some eigenvalue of H lies within this distance of the energy (a bound,
        though not one that says which eigenvalue)."""
        return math.sqrt(max(self.variance, 0.0))

    def __repr__(self):
        return (f"AdaptResult(energy={self.energy:.10f}, operators={len(self.operators)}, "
                f"converged={self.converged}, reason={self.reason!r}, "
                f"gradient_norm={self.gradient_norm:.3e}, variance={self.variance:.3e}, "
                f"cnot_count={self.cnot_count}, seconds={self.seconds:.3f})")

    def save(self, path) -> None:
        """Writes the result, with what ``adapt(..., resume=...)`` needs to carry on, as JSON.
        Floats are written so that they read back to the same bits."""
        with open(path, "w", encoding="utf-8") as out:
            json.dump(_result_record(self), out)

    @classmethod
    def load(cls, path) -> "AdaptResult":
        """Reads a result that ``save`` wrote."""
        with open(path, encoding="utf-8") as source:
            record = json.load(source)
        return _result_from_record(record)


def _step_record(step: AdaptStep):
    record = {f.name: getattr(step, f.name) for f in dataclasses.fields(AdaptStep)
              if f.name != "checkpoint"}
    return record


def _result_record(result: AdaptResult):
    checkpoint = result.checkpoint
    record = {"format": _RECORD_FORMAT}
    for f in dataclasses.fields(AdaptResult):
        value = getattr(result, f.name)
        if f.name == "history":
            value = [_step_record(s) for s in value]
        elif f.name == "parameters":
            value = [float(x) for x in value]
        elif f.name == "generators":
            value = [[[float(c), str(t)] for c, t in g] for g in value]
        elif f.name == "checkpoint":
            if checkpoint is None:
                value = None
            else:
                value = {
                    "search": checkpoint.search, "chosen": list(checkpoint.chosen),
                    "labels": list(checkpoint.labels),
                    "parameters": [float(x) for x in checkpoint.parameters],
                    "inverse_hessian": None if checkpoint.inverse_hessian is None else
                    [[float(x) for x in row] for row in checkpoint.inverse_hessian],
                    "step": checkpoint.step,
                    "energy_evaluations": checkpoint.energy_evaluations,
                    "gradient_evaluations": checkpoint.gradient_evaluations,
                    "seconds": checkpoint.seconds,
                }
        record[f.name] = value
    return record


def _result_from_record(record):
    if not isinstance(record, dict) or record.get("format") != _RECORD_FORMAT:
        raise ValueError(f"not a saved zelt_vqe.adapt result (format {_RECORD_FORMAT!r})")
    try:
        history = [AdaptStep(**s) for s in record["history"]]
        saved = record["checkpoint"]
        checkpoint = None
        if saved is not None:
            inverse = saved["inverse_hessian"]
            checkpoint = AdaptCheckpoint(
                search=int(saved["search"]), chosen=tuple(int(k) for k in saved["chosen"]),
                labels=tuple(str(x) for x in saved["labels"]),
                parameters=np.asarray(saved["parameters"], dtype=np.float64),
                inverse_hessian=None if inverse is None else np.asarray(inverse, dtype=np.float64),
                step=int(saved["step"]), energy_evaluations=int(saved["energy_evaluations"]),
                gradient_evaluations=int(saved["gradient_evaluations"]),
                seconds=float(saved["seconds"]), history=tuple(history))
        fields = {f.name: record[f.name] for f in dataclasses.fields(AdaptResult)
                  if f.name in record}
        fields["history"] = history
        fields["checkpoint"] = checkpoint
        fields["parameters"] = np.asarray(record["parameters"], dtype=np.float64)
        fields["generators"] = [[(float(c), str(t)) for c, t in g] for g in record["generators"]]
        return AdaptResult(**fields)
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError(f"a saved zelt_vqe.adapt result that is damaged: {error}") from None


def _launcher_rank():
    """This process's rank under an MPI launcher (Open MPI, MPICH/Hydra, PMIx), 0 without one."""
    import os

    for variable in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"):
        value = os.environ.get(variable)
        if value is not None and value.isdigit():
            return int(value)
    return 0


def _checked_float(value, name):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a float, not bool")
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a float, not {type(value).__name__}") from None
    if not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value}")
    return value


def _checked_positive_float(value, name):
    value = _checked_float(value, name)
    if value < 0:
        raise ValueError(f"{name} must be a finite number >= 0, got {value}")
    return value


def adapt(hamiltonian, num_qubits, num_electrons, *, pool="fermionic", gradient_tolerance=None,
          gradient_norm_tolerance=None, variance_tolerance=None, max_operators=None, energy_tolerance=None,
          reference_energy=None, optimizer="bfgs", optimizer_options=None, verbose=True,
          callback: Optional[Callable] = None, progress=False, resume=None) -> AdaptResult:
    """Adaptive variational search for the ground-state energy of ``hamiltonian``.

    Starts from the Hartree-Fock state 2**num_electrons - 1. At each step it computes the
    gradient of every pool operator (``pool_gradients``), stops when the stopping rule holds or
    ``max_operators`` operators were added, and otherwise appends the operator with the largest
    gradient (ties: the first in pool order) and re-optimises every angle from the previous
    optimum (the new angle from 0) on the exact energy and gradient.

    The stopping rule, by default one that needs no exact energy: the norm of the pool's
    gradient vector below 1e-3 and the energy variance <H^2> - <H>^2 below 1.6e-3 hartree^2
    (``DEFAULT_GRADIENT_NORM_TOLERANCE``, ``DEFAULT_VARIANCE_TOLERANCE``). Given explicitly, the
    tolerances replace the default rule: the search stops when every gradient tolerance given is
    met (``gradient_tolerance`` on the largest single gradient, the peers' usual rule;
    ``gradient_norm_tolerance`` on the norm) and so is ``variance_tolerance`` if given, or, with
    ``energy_tolerance`` and ``reference_energy``, when the energy is within energy_tolerance of
    the reference. Pool gradients that are all exactly zero stop any search (reason
    "zero_gradient"); a search that its variance rule holds back stops, unconverged, once
    STALL_STEPS steps lowered the energy by less than STALL_ENERGY (reason "stalled").

    :param pool: a kind of ``zelt_vqe.pool`` ("fermionic", "qubit-excitation", "qubit") or a list
        of ``(label, generator)`` pairs.
    :param gradient_tolerance: stop when the largest pool gradient is below it.
    :param gradient_norm_tolerance: stop when the norm of the pool's gradients is below it.
    :param variance_tolerance: with a gradient tolerance, stop only when the energy variance is
        also below it (in hartree^2); alone, stop when the variance is below it.
    :param energy_tolerance: with ``reference_energy``, the search also stops, converged, once the
        energy is less than energy_tolerance above reference_energy.
    :param reference_energy: the energy that ``energy_tolerance`` counts from; the two go together.
    :param optimizer: "bfgs" (the default: scipy's BFGS, started at each step from the previous
        step's inverse Hessian with an identity row and column for the new angle) or "l-bfgs-b".
    :param optimizer_options: options for the optimiser, which update
        ``DEFAULT_OPTIMIZER_OPTIONS[optimizer]``.
    :param verbose: one line per step on ``sys.stdout`` (step 0 is the Hartree-Fock start; under an
        MPI launcher only on rank 0).
    :param callback: called with each ``AdaptStep``, step 0 included; the record holds a
        ``checkpoint`` to resume from.
    :param progress: a tqdm progress bar (needs the tqdm package).
    :param resume: an ``AdaptResult`` (also one read by ``AdaptResult.load``), an ``AdaptStep``
        that the callback received, or their ``checkpoint``: the search carries on from its
        operators, angles and inverse Hessian to the same bits as a search that never stopped.
        The Hamiltonian, qubits, electrons, pool and optimiser must be the ones it came from; the
        stopping rule may differ.

    Under mpirun with the MPI build, every rank runs the search on its own copy of the state, the
    pool's gradients shared out among the ranks (each a slice, gathered in pool order), and reaches
    the same bits as one process. Before any work the ranks check that they were given the same
    search (else RuntimeError on every rank) and that none refused its inputs (else every rank
    raises that rank's error); a failure during the search on one rank (a callback raising,
    KeyboardInterrupt, MemoryError) is raised on every rank at the next step.
    """
    with SearchRanks() as ranks:
        # Every rank checks its inputs, then the ranks agree that they run the same search and that
        # none refused its inputs, before any work; a failure during the search ends it on every
        # rank at the meeting after it.
        failure, search, digest = None, None, 0
        try:
            search = _Search(hamiltonian, num_qubits, num_electrons, pool, gradient_tolerance,
                             gradient_norm_tolerance, variance_tolerance, max_operators, energy_tolerance,
                             reference_energy, optimizer, optimizer_options, callback, resume)
            digest = search.digest()
        except Exception as error:  # noqa: BLE001 - every rank raises it at the meeting
            failure = error
        ranks.agree(digest, failure)
        # Under an MPI launcher every rank runs the same search to the same bits; rank 0 alone
        # prints.
        shown = ranks.rank == 0 and _launcher_rank() == 0
        try:
            result = search.run(ranks, verbose=verbose and shown, progress=progress and shown)
        except BaseException as error:
            # A failure that a meeting raised is already every rank's; any other is told to the
            # others at their next meeting.
            if not ranks.failed:
                ranks.agree(0, error)
            raise
        ranks.agree(0)
        if shown:
            search.warn(result)
        return result


def _checkpoint_of(resume):
    if isinstance(resume, (AdaptResult, AdaptStep)):
        checkpoint = resume.checkpoint
        if checkpoint is None:
            raise ValueError("resume: this record holds no checkpoint (the records of a result's "
                             "history drop theirs; resume from the result, or from the record the "
                             "callback received)")
        return checkpoint
    if isinstance(resume, AdaptCheckpoint):
        return resume
    raise TypeError(f"resume must be an AdaptResult, an AdaptStep or an AdaptCheckpoint, not "
                    f"{type(resume).__name__}")


class _Search:
    """One adaptive search with its inputs checked and compiled."""

    def __init__(self, hamiltonian, num_qubits, num_electrons, pool, gradient_tolerance,
                 gradient_norm_tolerance, variance_tolerance, max_operators, energy_tolerance, reference_energy,
                 optimizer, optimizer_options, callback, resume):
        num_qubits = qubit_count(num_qubits)
        num_electrons = count(num_electrons, "num_electrons")
        if num_electrons < 0 or num_electrons > num_qubits:
            raise ValueError(f"num_electrons ({num_electrons}) must be between 0 and num_qubits "
                             f"({num_qubits})")
        if gradient_tolerance is not None:
            gradient_tolerance = _checked_positive_float(gradient_tolerance, "gradient_tolerance")
        if gradient_norm_tolerance is not None:
            gradient_norm_tolerance = _checked_positive_float(gradient_norm_tolerance,
                                                              "gradient_norm_tolerance")
        if variance_tolerance is not None:
            variance_tolerance = _checked_positive_float(variance_tolerance, "variance_tolerance")
        if max_operators is not None:
            max_operators = count(max_operators, "max_operators")
            if max_operators < 0:
                raise ValueError(f"max_operators must be >= 0, got {max_operators}")
        if (energy_tolerance is None) != (reference_energy is None):
            raise ValueError("energy_tolerance and reference_energy go together")
        if energy_tolerance is not None:
            energy_tolerance = _checked_positive_float(energy_tolerance, "energy_tolerance")
            reference_energy = _checked_float(reference_energy, "reference_energy")
        if gradient_tolerance is None and gradient_norm_tolerance is None and \
                variance_tolerance is None and energy_tolerance is None:
            gradient_norm_tolerance = DEFAULT_GRADIENT_NORM_TOLERANCE
            variance_tolerance = DEFAULT_VARIANCE_TOLERANCE
        if not isinstance(optimizer, str) or optimizer.lower() not in OPTIMIZERS:
            raise ValueError(f"unknown optimizer {optimizer!r}; use one of {', '.join(OPTIMIZERS)}")
        optimizer = optimizer.lower()
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable")
        options = dict(DEFAULT_OPTIMIZER_OPTIONS[optimizer])
        if optimizer_options is not None:
            if not isinstance(optimizer_options, dict):
                raise TypeError("optimizer_options must be a dict")
            options.update(optimizer_options)
        checkpoint = None if resume is None else _checkpoint_of(resume)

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
        self.gradient_norm_tolerance = gradient_norm_tolerance
        self.variance_tolerance = variance_tolerance
        self.energy_tolerance, self.reference_energy = energy_tolerance, reference_energy
        self.optimizer, self.options, self.callback = optimizer, options, callback
        self.search_digest = self._search_digest()
        if checkpoint is not None:
            self._check_checkpoint(checkpoint)
        self.checkpoint = checkpoint

    def _search_digest(self):
        """The digest of what makes a search's path: every input but its stopping rule, which a
        resumed search may change."""
        digest = Digest().add(self.num_qubits, self.num_electrons).add_terms(self.h.terms())
        digest.add(len(self.compiled))
        for label, generator in zip(self.labels, self.compiled):
            digest.add(label).add_terms(generator.strings)
        digest.add(self.optimizer)
        for key in sorted(self.options):
            digest.add(key, self.options[key])
        return digest.value()

    def _check_checkpoint(self, checkpoint):
        if checkpoint.search != self.search_digest:
            raise ValueError("resume: the record comes from a different search (its Hamiltonian, "
                             "qubits, electrons, pool, optimiser or optimiser options differ)")
        count = len(checkpoint.chosen)
        if len(checkpoint.labels) != count or checkpoint.parameters.shape != (count,) or \
                any(not 0 <= k < len(self.labels) or self.labels[k] != label
                    for k, label in zip(checkpoint.chosen, checkpoint.labels)):
            raise ValueError("resume: the record's operators and angles do not match its pool")
        inverse = checkpoint.inverse_hessian
        if self.optimizer == "bfgs" and (inverse is None or inverse.shape != (count, count)):
            raise ValueError("resume: the record holds no inverse Hessian of its angles")
        if not np.all(np.isfinite(checkpoint.parameters)):
            raise ValueError("resume: the record's angles are not finite")

    def digest(self):
        """What the ranks compare: every input that shapes the search's bits, in order."""
        digest = Digest().add(self.search_digest)
        digest.add(self.gradient_tolerance, self.gradient_norm_tolerance, self.variance_tolerance,
                   self.max_operators,
                   self.energy_tolerance, self.reference_energy)
        if self.checkpoint is not None:
            digest.add(self.checkpoint.chosen, self.checkpoint.step)
            digest.add(*[float(x) for x in self.checkpoint.parameters])
        return digest.value()

    def _stop(self, gradients, energy, variance, energies):
        """The reason the search stops at these pool gradients, energy and variance (after the
        steps' energies so far), and whether that is convergence; None to go on."""
        largest = float(np.max(np.abs(gradients)))
        norm = float(np.linalg.norm(gradients))
        # A gradient of exactly zero everywhere is a stationary point whatever the tolerance (a
        # tolerance of 0 would otherwise never be met).
        if largest == 0.0:
            return "zero_gradient", True
        if self.energy_tolerance is not None and \
                energy - self.reference_energy < self.energy_tolerance:
            return "energy_tolerance", True
        rules = []
        if self.gradient_tolerance is not None:
            rules.append(("gradient_tolerance", largest < self.gradient_tolerance))
        if self.gradient_norm_tolerance is not None:
            rules.append(("gradient_norm_tolerance", norm < self.gradient_norm_tolerance))
        if self.variance_tolerance is not None:
            rules.append(("variance_tolerance", variance < self.variance_tolerance))
        if rules and all(met for _, met in rules):
            return rules[0][0], True
        if self.variance_tolerance is not None and len(energies) > STALL_STEPS and \
                energies[-STALL_STEPS - 1] - energies[-1] < STALL_ENERGY:
            return "stalled", False
        return None

    @staticmethod
    def _variance(ansatz, h, theta):
        """The energy and its variance <H^2> - <H>^2 at theta."""
        engine = ansatz._engine
        if hasattr(engine, "energy_and_variance"):
            energy, variance = engine.energy_and_variance(h, theta)
            return float(energy), float(variance)
        from . import _engine

        psi = ansatz.state(theta)
        rows = np.arange(psi.shape[0], dtype=np.uint64)
        h_psi = _engine.hamiltonian_rows(h, psi, rows)
        energy = engine.energy(h, theta)
        return float(energy), float(np.vdot(h_psi, h_psi).real - energy * energy)

    @staticmethod
    def _next_inverse_hessian(inverse):
        """The previous step's inverse Hessian with an identity row and column for the new angle,
        symmetrised and, when rounding left it indefinite, its eigenvalues clipped positive, so
        that BFGS accepts it as its start."""
        count = inverse.shape[0] + 1
        start = np.eye(count)
        start[:-1, :-1] = inverse
        start = 0.5 * (start + start.T)
        try:
            np.linalg.cholesky(start)
        except np.linalg.LinAlgError:
            values, vectors = np.linalg.eigh(start)
            floor = 1e-8 * max(float(np.max(values)), 1.0)
            start = (vectors * np.maximum(values, floor)) @ vectors.T
            start = 0.5 * (start + start.T)
        return start

    def _optimise(self, ansatz, theta, inverse):
        """The re-optimised angles, the new inverse Hessian (BFGS), the optimiser's result and the
        evaluations it made."""
        import scipy.optimize
        import threadpoolctl

        h = self.h
        counts = {"f": 0}

        def fun(x):
            counts["f"] += 1
            return ansatz._engine.energy_and_gradient(h, x)

        x0 = np.append(theta, 0.0)
        # The optimisers' vectors and matrices hold one entry (row) per angle: BLAS threads only
        # wait on each other (and take the cores the engine's own pool runs on), so they run on
        # one, which also keeps their bits independent of the machine's core count.
        with threadpoolctl.threadpool_limits(1, user_api="blas"):
            if self.optimizer == "bfgs":
                options = dict(self.options)
                options["hess_inv0"] = self._next_inverse_hessian(inverse)
                result = scipy.optimize.minimize(fun, x0, jac=True, method="BFGS",
                                                 options=options)
                inverse = np.array(result.hess_inv, dtype=np.float64)
            else:
                result = scipy.optimize.minimize(fun, x0, jac=True, method="L-BFGS-B",
                                                 options=self.options)
                inverse = None
        return np.ascontiguousarray(result.x, dtype=np.float64), inverse, result, counts["f"]

    def run(self, ranks, verbose, progress):
        h, num_qubits, num_electrons = self.h, self.num_qubits, self.num_electrons
        labels, compiled, hf_state_idx = self.labels, self.compiled, self.hf_state_idx
        max_operators, callback = self.max_operators, self.callback

        bar = None
        if progress:
            import tqdm.auto

            bar = tqdm.auto.tqdm(total=max_operators, unit="operator", desc="adapt")

        start = time.perf_counter()
        checkpoint = self.checkpoint
        if checkpoint is None:
            chosen: List[int] = []
            theta = np.zeros(0)
            inverse = np.zeros((0, 0)) if self.optimizer == "bfgs" else None
            history: List[AdaptStep] = []
            energy_evaluations = gradient_evaluations = step = 0
            earlier_seconds = 0.0
        else:
            chosen = list(checkpoint.chosen)
            theta = np.array(checkpoint.parameters, dtype=np.float64)
            inverse = None if checkpoint.inverse_hessian is None else \
                np.array(checkpoint.inverse_hessian, dtype=np.float64)
            history = list(checkpoint.history)
            energy_evaluations = checkpoint.energy_evaluations
            gradient_evaluations = checkpoint.gradient_evaluations
            step = checkpoint.step
            earlier_seconds = checkpoint.seconds

        def elapsed():
            return earlier_seconds + time.perf_counter() - start

        def checkpoint_now():
            return AdaptCheckpoint(
                search=self.search_digest, chosen=tuple(chosen),
                labels=tuple(labels[k] for k in chosen), parameters=theta.copy(),
                inverse_hessian=None if inverse is None else inverse.copy(), step=step,
                energy_evaluations=energy_evaluations, gradient_evaluations=gradient_evaluations,
                seconds=elapsed(), history=tuple(history))

        def record_step(record):
            """Keeps the record in the history without its checkpoint and hands it, with one, to
            the callback."""
            history.append(record)
            if callback is not None:
                callback(dataclasses.replace(record, checkpoint=checkpoint_now()))

        def pool_gradients():
            # Each rank a slice of the pool; a slice's gradients are the bits of the whole call's.
            return ranks.share(
                lambda lo, hi: ansatz._engine.pool_gradients(h, theta, compiled[lo:hi]),
                len(compiled))

        ansatz = Ansatz._alone(num_qubits, hf_state_idx, [compiled[k] for k in chosen])
        energy, variance = self._variance(ansatz, h, theta)
        gradients = pool_gradients()
        converged, reason = False, "max_operators"
        try:
            if checkpoint is None:
                energy_evaluations += 1
                gradient_evaluations += 1
                # Step 0 is the start: the Hartree-Fock energy and the pool gradients measured
                # there.
                record = AdaptStep(step=0, num_operators=0, operator=None, energy=energy,
                                   max_gradient=float(np.max(np.abs(gradients))),
                                   optimizer_iterations=0, energy_evaluations=1,
                                   gradient_evaluations=1, seconds=elapsed(),
                                   gradient_norm=float(np.linalg.norm(gradients)),
                                   variance=variance)
                if verbose:
                    print(f"adapt step 0: 0 operators, energy {energy:.10f} (Hartree-Fock), max "
                          f"gradient {record.max_gradient:.3e}, gradient norm "
                          f"{record.gradient_norm:.3e}, variance {variance:.3e}; {num_qubits} "
                          f"qubits, {num_electrons} electrons, {len(compiled)} pool operators",
                          flush=True)
                record_step(record)
            elif verbose:
                print(f"adapt resumed at step {step}: {len(chosen)} operators, energy "
                      f"{energy:.10f}, gradient norm {np.linalg.norm(gradients):.3e}", flush=True)
            while True:
                best = int(np.argmax(np.abs(gradients)))
                max_gradient = float(abs(gradients[best]))
                stop = self._stop(gradients, energy, variance, [r.energy for r in history])
                if stop is not None:
                    reason, converged = stop
                    break
                if max_operators is not None and len(chosen) >= max_operators:
                    break
                step_start = time.perf_counter()
                chosen.append(best)
                ansatz = Ansatz._alone(num_qubits, hf_state_idx, [compiled[k] for k in chosen])
                theta, inverse, result, evaluations = self._optimise(ansatz, theta, inverse)
                energy, variance = self._variance(ansatz, h, theta)
                # The pool gradients at the new optimum, which choose the next operator or stop.
                gradients = pool_gradients()
                energy_evaluations += evaluations + 1
                gradient_evaluations += evaluations + 1
                step += 1
                success = bool(result.success)
                record = AdaptStep(step=step, num_operators=len(chosen), operator=labels[best],
                                   energy=energy, max_gradient=max_gradient,
                                   optimizer_iterations=int(result.nit),
                                   energy_evaluations=evaluations + 1,
                                   gradient_evaluations=evaluations + 1,
                                   seconds=time.perf_counter() - step_start,
                                   gradient_norm=float(np.linalg.norm(gradients)),
                                   variance=variance, optimizer_success=success,
                                   optimizer_message=str(result.message))
                if verbose:
                    failed = "" if success else f"; optimiser: {record.optimizer_message}"
                    print(f"adapt step {step}: {len(chosen)} operators, energy {energy:.10f}, "
                          f"max gradient {max_gradient:.3e}, added {labels[best]}, gradient norm "
                          f"{record.gradient_norm:.3e}, variance {variance:.3e} "
                          f"({record.optimizer_iterations} iterations, {record.seconds:.3f} s"
                          f"{failed})", flush=True)
                if bar is not None:
                    bar.update(1)
                record_step(record)
        finally:
            if bar is not None:
                bar.close()
        if verbose:
            print(f"adapt stopped: {reason}, {len(chosen)} operators, energy {energy:.10f}, max "
                  f"gradient {float(np.max(np.abs(gradients))):.3e}, gradient norm "
                  f"{np.linalg.norm(gradients):.3e}, variance {variance:.3e}", flush=True)
        return AdaptResult(
            energy=energy, parameters=theta.copy(), operators=[labels[k] for k in chosen],
            generators=[compiled[k].strings for k in chosen], qasm=ansatz.qasm(theta),
            converged=converged, reason=reason, history=history,
            energy_evaluations=energy_evaluations, gradient_evaluations=gradient_evaluations,
            cnot_count=ansatz.cnot_count(), seconds=elapsed(), num_qubits=num_qubits,
            num_electrons=num_electrons, hf_state_idx=hf_state_idx,
            max_gradient=float(np.max(np.abs(gradients))),
            gradient_norm=float(np.linalg.norm(gradients)), variance=variance,
            optimizer=self.optimizer,
            optimizer_failures=[r.step for r in history if not r.optimizer_success],
            checkpoint=checkpoint_now())

    @staticmethod
    def warn(result):
        """Warns when the result cannot vouch for itself."""
        if result.reason == "stalled":
            warnings.warn(f"adapt stalled: the last {STALL_STEPS} steps lowered the energy by less "
                          f"than {STALL_ENERGY:g} hartree while its variance stayed at "
                          f"{result.variance:.3e} hartree^2", AdaptWarning, stacklevel=3)
        if result.optimizer_failures:
            warnings.warn(f"adapt: the optimiser did not report success at step(s) "
                          f"{result.optimizer_failures}", AdaptWarning, stacklevel=3)
        # A search stopped by its gradients cannot tell a stationary point of the pool from the
        # ground state; the variance can tell one far from every eigenstate.
        if result.converged and result.reason != "energy_tolerance" and \
                result.variance > VARIANCE_WARNING:
            warnings.warn(f"adapt stopped ({result.reason}) with an energy variance of "
                          f"{result.variance:.3e} hartree^2: the state is far from an eigenstate, "
                          "and its energy may be far above the ground state's", AdaptWarning,
                          stacklevel=3)

"""Ansatz circuits of generator exponentials on a basis start state."""

from __future__ import annotations

import numpy as np

from . import _engine
from ._checks import count, qubit_count
from ._operators import _terms, compile_for


def compile_generator(generator, num_qubits, what="generator"):
    """An engine generator from a list of (coefficient, text) pairs (or an engine generator)."""
    if isinstance(generator, _engine.Generator):
        if generator.max_qubit >= num_qubits:
            raise ValueError(f"{what} acts on qubit {generator.max_qubit}, but the register has "
                             f"{num_qubits} qubits")
        return generator
    try:
        return _engine.Generator(_terms(generator, what), num_qubits)
    except ValueError as error:
        raise ValueError(f"{what}: {error}") from None


def _kind_of(error):
    """The exception type that the other ranks raise for this rank's refusal."""
    for kind in (TypeError, MemoryError, ValueError):
        if isinstance(error, kind):
            return kind.__name__
    return "RuntimeError"


class Ansatz:
    """The circuit exp(-i theta_{K-1} G_{K-1}) ... exp(-i theta_0 G_0) applied to the basis state
    ``hf_state_idx`` of ``num_qubits`` qubits (qubit q is bit q of the index).

    ``generators`` is a list of generators, each a list of ``(coefficient, "X0 Y1 Z2")`` pairs in
    the Pauli text notation of ``zelt.PauliSum.add_term``: G = sum_j c_j P_j with real
    coefficients and mutually commuting strings (a Pauli rotation, a fermionic or qubit
    excitation). Each gate costs one pass over the state per distinct flip mask of its strings.

    ``isa`` forces an instruction-set variant ("baseline", "avx2", "avx512") for tests and
    benchmarks; every variant gives the same bits.

    ``layout`` chooses how the states are stored. With ``None`` (the default) it is chosen
    automatically: ``"packed-sector"`` when every generator keeps the number of spin-up and of
    spin-down electrons (Jordan-Wigner in OpenFermion's order: even qubits spin-up, odd qubits
    spin-down; read from each generator's strings), so that only the basis states with the start's
    two counts are stored, otherwise ``"whole"`` (all 2**num_qubits amplitudes). Asking for
    ``"packed-sector"`` raises ValueError, naming the generator, when one does not keep both
    counts; ``"whole"`` keeps every state whole. Both layouts give the same energies and gradients
    to rounding (1e-12), each with the same bits on every thread count and variant. States spread
    over MPI ranks are whole. Memory for the states is checked before they are made: MemoryError
    names the sector's size.

    In the MPI build under an MPI launcher the states are spread over the job's ranks, with the
    bits of one process on every rank count: then every rank must make the same calls with the
    same arguments in the same order, and a call whose arguments differ between ranks raises
    RuntimeError on every rank."""

    __slots__ = ("_engine", "_generators")

    def __init__(self, num_qubits, hf_state_idx, generators, *, isa=None, layout=None):
        self._build(num_qubits, hf_state_idx, generators, isa, spread=True, layout=layout)

    @classmethod
    def _alone(cls, num_qubits, hf_state_idx, generators):
        """The adaptive search's own circuits: evaluated on this process's states even in an MPI
        job, so that a rank that fails during a search leaves no other rank waiting for it."""
        ansatz = cls.__new__(cls)
        ansatz._build(num_qubits, hf_state_idx, generators, None, spread=False, layout=None)
        return ansatz

    def _build(self, num_qubits, hf_state_idx, generators, isa, spread, layout):
        try:
            num_qubits, hf_state_idx, compiled = self._inputs(num_qubits, hf_state_idx,
                                                              generators, isa, layout)
        except Exception as error:
            # In an MPI job the other ranks are making their ansatz, a collective call: this
            # rank's refusal meets them there, and every rank raises the lowest refusing rank's.
            if spread:
                _engine.refuse_construction(_kind_of(error), str(error))
            raise
        self._engine = _engine.Ansatz(num_qubits, hf_state_idx, compiled, isa=isa, spread=spread,
                                      layout=layout)
        self._generators = tuple(compiled)

    @staticmethod
    def _inputs(num_qubits, hf_state_idx, generators, isa, layout):
        num_qubits = qubit_count(num_qubits)
        hf_state_idx = count(hf_state_idx, "hf_state_idx", 0)
        if hf_state_idx >> num_qubits:
            raise ValueError(f"hf_state_idx {hf_state_idx} is not a basis state of {num_qubits} "
                             f"qubits (it must be below 2**{num_qubits})")
        if isinstance(generators, (str, bytes)) or not isinstance(generators, (list, tuple)):
            raise TypeError("generators must be a list of generators, each a list of "
                            "(coefficient, 'X0 Y1') pairs")
        compiled = [compile_generator(g, num_qubits, f"generator {k}")
                    for k, g in enumerate(generators)]
        if isa is not None and not isinstance(isa, str):
            raise TypeError("isa must be a str or None")
        if layout is not None and not isinstance(layout, str):
            raise TypeError("layout must be 'packed-sector', 'whole' or None")
        return num_qubits, hf_state_idx, compiled

    @property
    def num_qubits(self) -> int:
        return self._engine.num_qubits

    @property
    def hf_state_idx(self) -> int:
        return self._engine.start

    @property
    def num_parameters(self) -> int:
        return self._engine.num_parameters

    @property
    def layout(self) -> str:
        """How the states are stored: ``"packed-sector"`` (the basis states of the start's spin-up
        and spin-down electron counts alone) or ``"whole"`` (all 2**num_qubits amplitudes)."""
        return self._engine.layout

    @property
    def stored_amplitudes(self) -> int:
        """The amplitudes each state of the layout holds: C(ceil(n/2), n_up) * C(floor(n/2),
        n_down) packed, 2**num_qubits whole. An evaluation holds two such states."""
        return self._engine.stored_amplitudes

    @property
    def generators(self):
        """Each generator's merged strings as (coefficient, text) pairs."""
        return [g.strings for g in self._generators]

    def _theta(self, theta):
        if theta is None or isinstance(theta, (str, bytes, dict)):
            raise TypeError(f"theta must be a sequence of {self.num_parameters} floats, "
                            f"not {type(theta).__name__}")
        # Angles are real numbers: complex values (whose imaginary part a float conversion drops),
        # dates, durations, texts and masked arrays (whose mask it drops) are refused, not read.
        if isinstance(theta, np.ma.MaskedArray):
            raise TypeError("theta must be a sequence of floats, not a masked array")
        try:
            given = np.asarray(theta)
        except (TypeError, ValueError):
            given = None
        if (given is None or given.dtype.kind not in "biufO"
                or (given.dtype.kind == "O"
                    and any(isinstance(x, (str, bytes)) for x in given.ravel()))):
            what = "" if given is None or given.dtype.kind == "O" else f" of {given.dtype}"
            raise TypeError(f"theta must be a sequence of {self.num_parameters} real floats, "
                            f"not {type(theta).__name__}{what}")
        try:
            theta = given.astype(np.float64, copy=False)
        except (TypeError, ValueError):
            raise TypeError(f"theta must be a sequence of {self.num_parameters} floats") from None
        if theta.ndim != 1 or theta.shape[0] != self.num_parameters:
            raise ValueError(f"theta must hold {self.num_parameters} angles (one per generator), "
                             f"got shape {theta.shape}")
        if not np.all(np.isfinite(theta)):
            raise ValueError("theta holds a value that is not finite")
        return np.ascontiguousarray(theta)

    def _checked(self, check):
        """``check()``'s value. When it raises on a spread ansatz, this rank's refusal meets the
        call that the other ranks make, and every rank raises the lowest refusing rank's error:
        no rank is left waiting for this one."""
        try:
            return check()
        except Exception as error:
            self._engine.refuse(_kind_of(error), str(error))
            raise

    def energy(self, hamiltonian, theta) -> float:
        """<psi(theta)|H|psi(theta)>."""
        h, theta = self._checked(lambda: (compile_for(hamiltonian, self.num_qubits),
                                          self._theta(theta)))
        return self._engine.energy(h, theta)

    def energy_and_gradient(self, hamiltonian, theta):
        """The energy (the same float as ``energy``) and its exact gradient by adjoint
        differentiation, as ``(float, numpy.ndarray)``: ready for
        ``scipy.optimize.minimize(..., jac=True)``."""
        h, theta = self._checked(lambda: (compile_for(hamiltonian, self.num_qubits),
                                          self._theta(theta)))
        return self._engine.energy_and_gradient(h, theta)

    def energy_variance(self, hamiltonian, theta):
        """``(energy, variance)``: the energy (the same float as ``energy``) and
        ``<H^2> - <H>^2 = ||H psi||^2 - E^2``, from the H psi the energy computes. The variance is
        zero exactly at an eigenstate; its square root bounds the distance of E from the nearest
        eigenvalue."""
        h, theta = self._checked(lambda: (compile_for(hamiltonian, self.num_qubits),
                                          self._theta(theta)))
        return self._engine.energy_and_variance(h, theta)

    def state(self, theta):
        """The amplitudes of psi(theta) as a complex numpy array of 2**num_qubits entries, in
        every layout."""
        return self._engine.state(self._checked(lambda: self._theta(theta)))

    def packed_state(self, theta):
        """The amplitudes the layout stores, ``stored_amplitudes`` of them. Packed: entry
        ``r_up * num_down + r_down`` is the amplitude of the basis state whose even qubits
        (spin-up) are the r_up-th and whose odd qubits (spin-down) are the r_down-th of their
        strings of the start's electron counts, each spin's strings in ascending order of their
        basis indices (num_down = C(floor(n/2), n_down)). Whole: the same array as ``state``."""
        return self._engine.packed_state(self._checked(lambda: self._theta(theta)))

    def qasm(self, theta) -> str:
        """OpenQASM 3 over stdgates.inc: x gates preparing hf_state_idx, then each gate as its
        standard decomposition (basis changes, a cx ladder and rz per Pauli string). Its state
        equals ``state(theta)`` up to a global phase."""
        return self._engine.qasm(self._theta(theta))

    def cnot_count(self) -> int:
        """The number of cx gates in ``qasm``."""
        return self._engine.cnot_count()

    def __repr__(self):
        return (f"zelt_vqe.Ansatz(num_qubits={self.num_qubits}, "
                f"hf_state_idx={self.hf_state_idx}, {self.num_parameters} generators)")


def pool_gradients(hamiltonian, ansatz, theta, generators):
    """For each generator G_k, dE/dphi at phi = 0 of appending exp(-i phi G_k) to ``ansatz`` at
    ``theta``: i <psi|[G_k, H]|psi> = 2 Im <H psi|G_k psi>. One application of H and one pass per
    generator. Returns a numpy array."""
    if not isinstance(ansatz, Ansatz):
        raise TypeError(f"ansatz must be a zelt_vqe.Ansatz, not {type(ansatz).__name__}")

    def checks():
        h = compile_for(hamiltonian, ansatz.num_qubits)
        if isinstance(generators, (str, bytes)) or not isinstance(generators, (list, tuple)):
            raise TypeError("generators must be a list of generators")
        compiled = [compile_generator(g, ansatz.num_qubits, f"generator {k}")
                    for k, g in enumerate(generators)]
        return h, ansatz._theta(theta), compiled

    return ansatz._engine.pool_gradients(*ansatz._checked(checks))

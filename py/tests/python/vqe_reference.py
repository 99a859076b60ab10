"""Independent references for the zelt_vqe tests: Pauli strings as explicit matrices, excitation
generators from OpenFermion, exact states by matrix exponentials, molecules from the data files
that OpenFermion ships, and OpenQASM 3 simulated by Qiskit.

Nothing here calls zelt_vqe. Conventions: qubit q is bit q of a basis index (qubit 0 least
significant); a generator or Hamiltonian is a list of (coefficient, "X0 Y1 Z2") pairs; a gate of
angle theta applies exp(-i theta G).
"""

from __future__ import annotations

import functools
import itertools
import os
import warnings

import importlib.util
import sys

import numpy as np
import scipy.linalg
import scipy.sparse
import scipy.sparse.linalg
import threadpoolctl


def _lazy_module(name: str):
    """The module, loaded on its first attribute access (importlib's LazyLoader): OpenFermion's
    import takes about 4 s (it brings Cirq, SymPy and pandas), which a process that only builds
    random inputs, such as the CPU-count test's subprocesses, never needs."""
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.find_spec(name)
    spec.loader = importlib.util.LazyLoader(spec.loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


openfermion = _lazy_module("openfermion")

# The references' matrices are small: one BLAS thread each is fastest, and keeps them from
# competing with the simulator's threads (or with a loaded machine) for the CPUs.
threadpoolctl.threadpool_limits(1)

CHEMICAL_ACCURACY = 1.6e-3

_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}

# The gate names that stdgates.inc defines (and Qiskit's names for the same gates).
STDGATES = {
    "p", "phase", "x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "rx", "ry", "rz", "cx", "CX",
    "cy", "cz", "cp", "cphase", "crx", "cry", "crz", "ch", "swap", "ccx", "cswap", "cu", "id",
    "u1", "u2", "u3", "U", "u", "gphase", "global_phase", "barrier",
}


# --- Pauli strings ----------------------------------------------------------------------------

def factors(text: str) -> list[tuple[int, str]]:
    """ "X0 Y3" -> [(0, "X"), (3, "Y")]; identity factors dropped."""
    out = []
    for token in text.split():
        if token[0] != "I":
            out.append((int(token[1:]), token[0]))
    return out


def canonical(text: str) -> str:
    """The same string with its factors in ascending qubit order."""
    return " ".join(f"{letter}{qubit}" for qubit, letter in sorted(factors(text)))


def masks(text: str) -> tuple[int, int, int]:
    """(flip mask of X and Y, phase mask of Y and Z, number of Y) of a Pauli string."""
    flip = phase = ys = 0
    for qubit, letter in factors(text):
        if letter in "XY":
            flip |= 1 << qubit
        if letter in "YZ":
            phase |= 1 << qubit
        ys += letter == "Y"
    return flip, phase, ys


def _pauli_columns(text: str, n: int):
    """P|b> = i**ny * (-1)**popcount(b & phase) |b ^ flip>  (Y|0> = i|1>, Y|1> = -i|0>)."""
    flip, phase, ys = masks(text)
    basis = np.arange(1 << n, dtype=np.int64)
    parity = np.zeros(1 << n, dtype=np.int64)
    for q in range(n):
        if phase >> q & 1:
            parity ^= basis >> q & 1
    return basis ^ flip, basis, (1j ** ys) * (1.0 - 2.0 * parity)


def pauli_sparse(text: str, n: int) -> scipy.sparse.csr_matrix:
    rows, cols, values = _pauli_columns(text, n)
    return scipy.sparse.csr_matrix((values, (rows, cols)), shape=(1 << n, 1 << n))


def pauli_kron(text: str, n: int) -> np.ndarray:
    """The same matrix as a Kronecker product (the highest qubit is the leftmost factor)."""
    per_qubit = [_PAULI["I"]] * n
    for qubit, letter in factors(text):
        per_qubit[qubit] = _PAULI[letter]
    full = np.ones((1, 1), dtype=complex)
    for matrix in reversed(per_qubit):
        full = np.kron(full, matrix)
    return full


def operator_sparse(terms, n: int) -> scipy.sparse.csr_matrix:
    """sum_j c_j P_j as a sparse matrix (repeated entries summed)."""
    rows, cols, values = [np.zeros(0, dtype=np.int64)], [np.zeros(0, dtype=np.int64)], [np.zeros(0)]
    for coefficient, text in terms:
        r, c, v = _pauli_columns(text, n)
        rows.append(r)
        cols.append(c)
        values.append(coefficient * v)
    return scipy.sparse.coo_matrix(
        (np.concatenate(values).astype(complex), (np.concatenate(rows), np.concatenate(cols))),
        shape=(1 << n, 1 << n)).tocsr()


def operator_dense(terms, n: int) -> np.ndarray:
    return operator_sparse(terms, n).toarray()


def commute(a: str, b: str) -> bool:
    fa, pa, _ = masks(a)
    fb, pb, _ = masks(b)
    # Two strings anticommute on each qubit where one flips and the other carries a phase, unless
    # both are the same letter; the symplectic form counts exactly those.
    return (bin(fa & pb).count("1") + bin(pa & fb).count("1")) % 2 == 0


# --- States -----------------------------------------------------------------------------------

def basis_vector(n: int, index: int) -> np.ndarray:
    psi = np.zeros(1 << n, dtype=complex)
    psi[index] = 1.0
    return psi


def apply_gate(generator, theta: float, psi: np.ndarray, n: int) -> np.ndarray:
    """exp(-i theta G) psi: scipy's dense expm up to 10 qubits, its expm_multiply above."""
    g = operator_sparse(generator, n)
    if n <= 10:
        return scipy.linalg.expm(-1j * theta * g.toarray()) @ psi
    return scipy.sparse.linalg.expm_multiply(-1j * theta * g.tocsc(), psi)


def ansatz_state(n: int, hf_state_idx: int, generators, theta) -> np.ndarray:
    """prod_k exp(-i theta_k G_k) |hf>, gate 0 applied first."""
    psi = basis_vector(n, hf_state_idx)
    for generator, angle in zip(generators, theta):
        psi = apply_gate(generator, float(angle), psi, n)
    return psi


def expectation(matrix, psi: np.ndarray) -> float:
    return float(np.real(np.vdot(psi, matrix @ psi)))


def commutator_gradient(h_matrix, g_matrix, psi: np.ndarray) -> float:
    """dE/dphi at 0 of appending exp(-i phi G): i <psi|[G, H]|psi>."""
    value = 1j * (np.vdot(psi, g_matrix @ (h_matrix @ psi)) - np.vdot(psi, h_matrix @ (g_matrix @ psi)))
    assert abs(value.imag) < 1e-10
    return float(value.real)


def equal_up_to_phase(a: np.ndarray, b: np.ndarray, atol: float) -> bool:
    overlap = np.vdot(b, a)
    if abs(overlap) < 1e-12:
        return False
    return np.allclose(a * (abs(overlap) / overlap), b, atol=atol, rtol=0)


# --- Generators ---------------------------------------------------------------------------------

def qubit_operator_terms(op: openfermion.QubitOperator) -> list[tuple[float, str]]:
    """A Hermitian QubitOperator as (real coefficient, text) pairs, zeros dropped."""
    out = []
    for term, coefficient in sorted(op.terms.items()):
        coefficient = complex(coefficient)
        assert abs(coefficient.imag) < 1e-12, (term, coefficient)
        if abs(coefficient.real) > 1e-14:
            out.append((coefficient.real, " ".join(f"{letter}{qubit}" for qubit, letter in term)))
    return out


def _excitation_operator(occupied, virtual):
    """T = a†_a a_i, or a†_a a†_b a_j a_i for occupied (i, j) and virtual (a, b)."""
    ladder = tuple((p, 1) for p in virtual) + tuple((p, 0) for p in reversed(occupied))
    return openfermion.FermionOperator(ladder)


def fermionic_generator(occupied, virtual) -> list[tuple[float, str]]:
    """Jordan-Wigner of G = i (T - T†), with OpenFermion's transform."""
    t = _excitation_operator(occupied, virtual)
    g = 1j * (t - openfermion.hermitian_conjugated(t))
    return qubit_operator_terms(openfermion.jordan_wigner(g))


def _qubit_raise(p):
    return openfermion.QubitOperator(f"X{p}", 0.5) + openfermion.QubitOperator(f"Y{p}", -0.5j)


def _qubit_lower(p):
    return openfermion.QubitOperator(f"X{p}", 0.5) + openfermion.QubitOperator(f"Y{p}", 0.5j)


def qubit_excitation_generator(occupied, virtual) -> list[tuple[float, str]]:
    """G = i (T - T†) with T built from qubit ladder operators (|0><1| and |1><0|, no Z strings)."""
    t = openfermion.QubitOperator(())
    for p in virtual:
        t = t * _qubit_raise(p)
    for p in reversed(occupied):
        t = t * _qubit_lower(p)
    g = 1j * (t - openfermion.hermitian_conjugated(t))
    g.compress(1e-14)
    return qubit_operator_terms(g)


def generator_dict(generator) -> dict[str, float]:
    """A generator as {canonical string: summed coefficient}, zero sums dropped."""
    out: dict[str, float] = {}
    for coefficient, text in generator:
        key = canonical(text)
        out[key] = out.get(key, 0.0) + float(coefficient)
    return {k: v for k, v in out.items() if abs(v) > 1e-14}


def same_generator(a, b, tol=1e-12) -> bool:
    da, db = generator_dict(a), generator_dict(b)
    return da.keys() == db.keys() and all(abs(da[k] - db[k]) <= tol for k in da)


def excitations(num_qubits: int, num_electrons: int):
    """Spin-conserving singles then doubles, occupied -> virtual, in lexicographic order."""
    occupied = range(num_electrons)
    virtual = range(num_electrons, num_qubits)
    singles = [((i,), (a,)) for i in occupied for a in virtual if i % 2 == a % 2]
    doubles = [
        ((i, j), (a, b))
        for i, j in itertools.combinations(occupied, 2)
        for a, b in itertools.combinations(virtual, 2)
        if (i % 2) + (j % 2) == (a % 2) + (b % 2)
    ]
    return singles + doubles


def excitation_label(prefix: str, occupied, virtual) -> str:
    return f"{prefix} {','.join(map(str, occupied))}->{','.join(map(str, virtual))}"


def expected_pool(kind: str, num_qubits: int, num_electrons: int):
    """(label, generator) pairs of the fermionic or qubit-excitation pool."""
    build, prefix = {
        "fermionic": (fermionic_generator, "f"),
        "qubit-excitation": (qubit_excitation_generator, "qe"),
    }[kind]
    return [
        (excitation_label(prefix, occ, virt), build(occ, virt))
        for occ, virt in excitations(num_qubits, num_electrons)
    ]


# --- Hamiltonians -------------------------------------------------------------------------------

MOLECULE_FILES = {
    "H2": "H2_sto-3g_singlet_0.7414",
    "LiH": "H1-Li1_sto-3g_singlet_1.45",
}


@functools.lru_cache(maxsize=None)
def molecule(name: str):
    """(terms, n_qubits, n_electrons, fci_energy, hf_energy) from OpenFermion's data file."""
    data = openfermion.MolecularData(
        filename=os.path.join(openfermion.config.DATA_DIRECTORY, MOLECULE_FILES[name]))
    data.load()
    fermionic = openfermion.get_fermion_operator(data.get_molecular_hamiltonian())
    terms = qubit_operator_terms(openfermion.jordan_wigner(fermionic))
    return terms, int(data.n_qubits), int(data.n_electrons), float(data.fci_energy), float(data.hf_energy)


@functools.lru_cache(maxsize=None)
def molecule_matrix(name: str) -> scipy.sparse.csr_matrix:
    terms, n, *_ = molecule(name)
    return operator_sparse(terms, n)


def random_pauli_terms(n: int, count: int, seed: int, identity: bool = True):
    """A real combination of random distinct Pauli strings on n qubits (a Hermitian operator)."""
    rng = np.random.default_rng(seed)
    seen = set()
    terms = [(float(rng.normal()), "")] if identity else []
    while len(terms) < count:
        letters = rng.choice(list("IXYZ"), size=n)
        text = " ".join(f"{letter}{q}" for q, letter in enumerate(letters) if letter != "I")
        if text and text not in seen:
            seen.add(text)
            terms.append((float(rng.normal()), text))
    return terms


def random_number_conserving_terms(num_qubits: int, seed: int):
    """A random real particle-number-conserving Hamiltonian (one- and two-body, Jordan-Wigner)."""
    op = openfermion.random_interaction_operator(num_qubits, real=True, seed=seed)
    qubit_op = openfermion.jordan_wigner(openfermion.get_fermion_operator(op))
    qubit_op.compress(1e-12)
    return qubit_operator_terms(qubit_op)


def sector_indices(n: int, num_electrons: int) -> np.ndarray:
    return np.array([b for b in range(1 << n) if bin(b).count("1") == num_electrons], dtype=np.int64)


def dense_ground_energy(terms, n: int, num_electrons=None) -> float:
    """numpy's eigvalsh of the dense matrix, restricted to the sector's basis states if given."""
    matrix = operator_sparse(terms, n)
    if num_electrons is not None:
        idx = sector_indices(n, num_electrons)
        matrix = matrix[idx][:, idx]
    return float(np.linalg.eigvalsh(matrix.toarray())[0])


# --- OpenQASM 3 through Qiskit ----------------------------------------------------------------

def qiskit_circuit(qasm: str, reader: str = "native"):
    """Qiskit's circuit from OpenQASM 3 text, through one of its two readers: "native", its own
    compiled one, or "reference", the one built on the openqasm3 package's reference grammar. The
    reference reader takes about 10 ms a line (7.6 s for a 730-line ansatz, the native one 0.03 s),
    so the tests read whole ansätze natively and keep the reference reader for a short text with
    every kind of line the writer emits."""
    import qiskit.qasm3
    from qiskit.exceptions import ExperimentalWarning

    if reader == "reference":
        return qiskit.qasm3.loads(qasm)
    assert reader == "native", reader
    with warnings.catch_warnings():
        # The native reader warns, once per call, that its interface may still change.
        warnings.simplefilter("ignore", ExperimentalWarning)
        return qiskit.qasm3.loads_experimental(qasm)


def qiskit_state(qasm: str, reader: str = "native") -> np.ndarray:
    from qiskit.quantum_info import Statevector

    return np.asarray(Statevector(qiskit_circuit(qasm, reader)).data)


# --- Generators of every kind, placed on chosen qubits -----------------------------------------

def generator_kinds(p0: int, p1: int, p2: int, p3: int) -> dict[str, list[tuple[float, str]]]:
    """One generator of every kind on the four qubits p0 < p1 < p2 < p3 (and those between)."""
    return {
        "rotation-1q": [(1.0, f"Y{p3}")],
        "rotation": [(0.7, f"X{p0} Y{p1} Z{p2} X{p3}")],
        "fermionic-single": fermionic_generator((p0,), (p2,)),
        "fermionic-single-downward": fermionic_generator((p3,), (p0,)),
        "fermionic-double": fermionic_generator((p0, p1), (p2, p3)),
        "qubit-single": qubit_excitation_generator((p0,), (p3,)),
        "qubit-double": qubit_excitation_generator((p0, p1), (p2, p3)),
        # Commuting strings with three different flip masks (and one that flips nothing).
        "several-masks": [(0.3, f"X{p0} X{p3}"), (-0.2, f"Y{p0} Y{p3}"), (0.5, f"Z{p0} Z{p3}"),
                          (0.25, f"Z{p1}")],
        "diagonal": [(0.4, f"Z{p0}"), (-0.9, f"Z{p1} Z{p3}")],
        # The identity string makes a global phase, which state() must carry.
        "with-identity": [(0.4, ""), (0.6, f"X{p1} Y{p2}")],
        "repeated-string": [(0.25, f"X{p0} Y{p2}"), (0.5, f"X{p0} Y{p2}")],
    }


def random_ansatz(n: int, seed: int, gates: int = 12):
    """(hf_state_idx, generators, theta): gates of every kind on random qubits of n >= 4."""
    rng = np.random.default_rng(seed)
    names = sorted(generator_kinds(0, 1, 2, 3))
    generators = []
    for k in range(gates):
        qubits = sorted(rng.choice(n, size=4, replace=False).tolist())
        generators.append(generator_kinds(*qubits)[names[k % len(names)]])
    hf_state_idx = int(rng.integers(0, 1 << n))
    theta = rng.uniform(-np.pi, np.pi, size=len(generators))
    return hf_state_idx, generators, theta

"""Searches on real molecules: H2 and LiH in the STO-3G basis, built with OpenFermion.

Needs the interop extra: pip install "zelt-quantum[interop]" (OpenFermion, numpy and scipy).

The molecular data (integrals, Hartree-Fock and full-CI energies) are the files that OpenFermion
ships for its own tests, so nothing is computed with a quantum-chemistry package here. Each
molecule's electronic Hamiltonian is mapped to qubits with the Jordan-Wigner transform and handed
to zelt term by term with PauliSum.add_term.

Jordan-Wigner puts spin orbital p on qubit p, and zelt's basis index has qubit q as bit q, so the
Hartree-Fock state (the n lowest spin orbitals occupied) is the basis index 2**n - 1.

Run with `python examples/molecules.py`. Besides zelt's own
progress lines it prints, per molecule, one line of the form

    result LiH: qubits=12 terms=631 hf_index=15 hf_energy=... zelt_hf_energy=... \
        final_energy=... exact_ground=... fci_energy=...

with every energy in hartree, written with full precision.
"""

from __future__ import annotations

import os
import sys

try:
    import numpy as np
    import openfermion
    import scipy.linalg
    import scipy.sparse
    import scipy.sparse.linalg
except ImportError as error:
    sys.exit(f"examples/molecules.py needs {error.name!r}, which is not installed: "
             'pip install "zelt-quantum[interop]"')

import zelt

# Under an MPI launcher every rank runs this script and gets the same result; zelt prints its
# lines on rank 0 alone, and so does the script (Open MPI and MPICH name the rank in the
# environment).
if int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0"))) != 0:
    sys.stdout = open(os.devnull, "w")

# Name -> OpenFermion data file (without .hdf5): equilibrium bond lengths in angstrom.
MOLECULES = {
    "H2": "H2_sto-3g_singlet_0.7414",
    "LiH": "H1-Li1_sto-3g_singlet_1.45",
}


def load_molecule(name: str) -> openfermion.MolecularData:
    """The molecule's data as OpenFermion ships it."""
    path = os.path.join(openfermion.config.DATA_DIRECTORY, MOLECULES[name])
    molecule = openfermion.MolecularData(filename=path)
    molecule.load()
    return molecule


def qubit_terms(molecule: openfermion.MolecularData) -> list[tuple[float, str]]:
    """The Jordan-Wigner qubit Hamiltonian as (coefficient, "X0 Z1 Y2") pairs."""
    fermionic = openfermion.get_fermion_operator(molecule.get_molecular_hamiltonian())
    qubit_operator = openfermion.jordan_wigner(fermionic)
    terms = []
    for factors, coefficient in qubit_operator.terms.items():
        # The Hamiltonian is Hermitian and Jordan-Wigner keeps every coefficient real.
        if abs(coefficient.imag) > 1e-12:
            raise ValueError(f"complex coefficient {coefficient} on {factors}")
        ops = " ".join(f"{op}{qubit}" for qubit, op in factors)
        terms.append((float(coefficient.real), ops))
    return terms


def to_pauli_sum(terms: list[tuple[float, str]]) -> zelt.PauliSum:
    hamiltonian = zelt.PauliSum()
    for coefficient, ops in terms:
        hamiltonian.add_term(coefficient, ops)
    return hamiltonian


def hartree_fock_index(n_electrons: int) -> int:
    """The basis index with spin orbitals (qubits) 0 .. n_electrons - 1 occupied."""
    return (1 << n_electrons) - 1


def hamiltonian_matrix(terms: list[tuple[float, str]], n_qubits: int) -> scipy.sparse.csr_matrix:
    """The qubit Hamiltonian as a sparse matrix in zelt's basis order (qubit q is bit q).

    A Pauli string P sends basis state b to phase(b) * |b ^ flip>, where flip marks its X and Y
    factors and phase(b) = i**(number of Y) * (-1)**(parity of b on its Y and Z factors), because
    Y = iXZ. Molecular Hamiltonians have real orbitals, so every matrix entry is real.
    """
    dim = 1 << n_qubits
    basis = np.arange(dim, dtype=np.int64)
    rows, cols, values = [], [], []
    for coefficient, ops in terms:
        flip = phase_mask = ys = 0
        for factor in ops.split():
            op, bit = factor[0], 1 << int(factor[1:])
            if op in "XY":
                flip ^= bit
            if op in "YZ":
                phase_mask ^= bit
            ys += op == "Y"
        if ys % 2:
            raise ValueError(f"term {ops!r} has an imaginary matrix")
        parity = np.zeros(dim, dtype=np.int64)
        for q in range(n_qubits):
            if phase_mask >> q & 1:
                parity ^= basis >> q & 1
        sign = (-1.0) ** (ys // 2) * (1.0 - 2.0 * parity)
        rows.append(basis ^ flip)
        cols.append(basis)
        values.append(coefficient * sign)
    return scipy.sparse.coo_matrix(
        (np.concatenate(values), (np.concatenate(rows), np.concatenate(cols))), shape=(dim, dim)
    ).tocsr()


def exact_ground_energy(terms: list[tuple[float, str]], n_qubits: int) -> float:
    """The lowest eigenvalue of the qubit Hamiltonian over all 2**n_qubits basis states.

    This is the floor for any state a circuit can make, whatever its particle number; it is at or
    below the full-CI energy, which is the lowest one at the molecule's own electron count.
    """
    matrix = hamiltonian_matrix(terms, n_qubits)
    if matrix.shape[0] <= 64:
        return float(scipy.linalg.eigvalsh(matrix.toarray())[0])
    return float(scipy.sparse.linalg.eigsh(matrix, k=1, which="SA")[0][0])


def basis_state_energy(terms: list[tuple[float, str]], n_qubits: int, index: int) -> float:
    """zelt's energy of one basis state: a run with no iterations measures only the start."""
    result = zelt.QuantumBrask(n_qubits).run(to_pauli_sum(terms), -float("inf"), 0, index)
    return result["final_energy"]


def search(name: str, max_iters: int = 60) -> dict[str, float | int]:
    """Runs zelt from the Hartree-Fock state of the molecule and collects the energies."""
    molecule = load_molecule(name)
    terms = qubit_terms(molecule)
    n_qubits = molecule.n_qubits
    hf_index = hartree_fock_index(molecule.n_electrons)
    # Chemical accuracy above full CI.
    target = molecule.fci_energy + 1.6e-3
    result = zelt.QuantumBrask(n_qubits).run(to_pauli_sum(terms), target, max_iters, hf_index)
    return {
        "qubits": n_qubits,
        "terms": len(terms),
        "hf_index": hf_index,
        "hf_energy": float(molecule.hf_energy),
        "zelt_hf_energy": basis_state_energy(terms, n_qubits, hf_index),
        "final_energy": result["final_energy"],
        "exact_ground": exact_ground_energy(terms, n_qubits),
        "fci_energy": float(molecule.fci_energy),
    }


def main() -> int:
    for name in MOLECULES:
        summary = search(name)
        fields = " ".join(f"{key}={value!r}" for key, value in summary.items())
        # zelt writes its progress lines to the file descriptor directly; keep ours in order.
        sys.stdout.flush()
        print(f"result {name}: {fields}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Adaptive searches on molecules in the STO-3G basis, from PySCF through OpenFermion.

Needs the chemistry extra: `python3 -m pip install ".[chemistry]"` (PySCF, OpenFermion-PySCF).
Each molecule's electronic Hamiltonian is mapped to qubits with Jordan-Wigner (qubit 2i is
spatial orbital i spin up, 2i+1 spin down), solved exactly in its particle-number sector with
zelt_vqe.ground_energy, and searched with zelt_vqe.adapt from the Hartree-Fock state. One line a
molecule:

    H2     4 qubits  2 electrons  exact -1.1372701747  adapt -1.1372701747  error 0.0000 mHa ...

Each search uses adapt's default stopping rule, which needs no exact energy (the pool gradients'
norm below 1e-3 and the energy variance below 1.6e-3 hartree^2); the exact energy only grades it.
Run `python examples/adapt_molecules.py` for the light molecules, `--all` to add N2 (16 qubits
with a frozen core, and 20), `--pool qubit-excitation` or `--pool qubit` for the other pools,
`--gradient-tolerance 1e-3` for the peers' usual rule (the largest gradient alone, which stops H6
and N2 above chemical accuracy), and `--energy-tolerance 1e-3` to stop each search once it is
within 1 mHa of the exact energy.
"""

from __future__ import annotations

import argparse
import sys

try:
    import openfermion
    import openfermionpyscf
except ImportError as error:  # pragma: no cover - the message is the point
    sys.exit(f"{error.name} is missing: install the chemistry extra with "
             "`python3 -m pip install \".[chemistry]\"`")

import zelt_vqe

CHEMICAL_ACCURACY = 1.6e-3  # hartree

# name: (geometry in angstrom, frozen core orbitals, gradient tolerance). With the largest-gradient
# rule alone, H6 and N2 need a tighter tolerance than the usual 1e-3 to end within chemical
# accuracy; the benchmark page measures both.
MOLECULES = {
    "H2": ([("H", (0, 0, 0)), ("H", (0, 0, 0.7414))], 0, 1e-3),
    "LiH": ([("Li", (0, 0, 0)), ("H", (0, 0, 1.5949))], 0, 1e-3),
    "BeH2": ([("Be", (0, 0, 0)), ("H", (0, 0, 1.3264)), ("H", (0, 0, -1.3264))], 0, 1e-3),
    "H2O": ([("O", (0, 0, 0.1173)), ("H", (0, 0.7572, -0.4692)), ("H", (0, -0.7572, -0.4692))],
            0, 1e-3),
    "H6": ([("H", (0, 0, 1.5 * k)) for k in range(6)], 0, 1e-4),
    "N2-16": ([("N", (0, 0, 0)), ("N", (0, 0, 1.0977))], 2, 1e-4),
    "N2-20": ([("N", (0, 0, 0)), ("N", (0, 0, 1.0977))], 0, 1e-4),
}
LIGHT = ["H2", "LiH", "BeH2", "H2O", "H6"]


def molecule_hamiltonian(name):
    """(qubit operator, qubits, electrons) of the molecule, with its frozen core removed."""
    geometry, frozen, _ = MOLECULES[name]
    molecule = openfermionpyscf.run_pyscf(
        openfermion.MolecularData(geometry, "sto-3g", multiplicity=1, charge=0))
    if frozen:
        occupied = list(range(frozen))
        active = list(range(frozen, molecule.n_orbitals))
        fermionic = molecule.get_molecular_hamiltonian(occupied_indices=occupied,
                                                       active_indices=active)
        qubits, electrons = 2 * len(active), molecule.n_electrons - 2 * frozen
    else:
        fermionic = molecule.get_molecular_hamiltonian()
        qubits, electrons = molecule.n_qubits, molecule.n_electrons
    return openfermion.jordan_wigner(fermionic), qubits, electrons


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("molecules", nargs="*", help=f"names among {', '.join(MOLECULES)}")
    parser.add_argument("--all", action="store_true", help="every molecule, N2 included")
    parser.add_argument("--pool", default="fermionic",
                        choices=["fermionic", "qubit-excitation", "qubit"])
    parser.add_argument("--gradient-tolerance", type=float, default=None, metavar="GRADIENT",
                        help="stop when the largest pool gradient is below this (e.g. 1e-3) "
                             "instead of by the default rule")
    parser.add_argument("--energy-tolerance", type=float, default=None, metavar="HARTREE",
                        help="stop each search, converged, once its energy is this close to the "
                             "exact one (e.g. 1e-3), with no gradient tolerance to reach first")
    args = parser.parse_args()
    names = args.molecules or (list(MOLECULES) if args.all else LIGHT)
    for name in names:
        operator, qubits, electrons = molecule_hamiltonian(name)
        hamiltonian = zelt_vqe.Hamiltonian(operator)
        exact = zelt_vqe.ground_energy(hamiltonian, qubits, electrons)
        if args.energy_tolerance is not None:
            stop = {"energy_tolerance": args.energy_tolerance, "reference_energy": exact}
        elif args.gradient_tolerance is not None:
            stop = {"gradient_tolerance": args.gradient_tolerance}
        else:
            stop = {}
        result = zelt_vqe.adapt(hamiltonian, qubits, electrons, pool=args.pool, verbose=False,
                                **stop)
        error = result.energy - exact
        print(f"{name:6} {qubits:2} qubits {electrons:2} electrons  exact {exact:.10f}  "
              f"adapt {result.energy:.10f}  error {error * 1e3:.4f} mHa  "
              f"{len(result.operators)} operators  {result.cnot_count} cx  "
              f"{result.seconds:.2f} s  estimate {result.error_estimate * 1e3:.4f} mHa  "
              f"{'within' if error < CHEMICAL_ACCURACY else 'OUTSIDE'} chemical accuracy",
              flush=True)


if __name__ == "__main__":
    main()

"""Pauli sums used by the benchmarks, written as text files that the C++ benchmark and every peer
read: one term per line, "coef P0 P1 ...", each factor a letter X/Y/Z and a qubit index (qubit q is
bit q of the basis index)."""
from __future__ import annotations

import pathlib
import random

Term = tuple[float, list[tuple[str, int]]]


def ising_chain(n: int, j: float = -1.0, h: float = -0.5) -> list[Term]:
    terms: list[Term] = [(j, [("Z", q), ("Z", q + 1)]) for q in range(n - 1)]
    terms += [(h, [("X", q)]) for q in range(n)]
    return terms


def random_local(n: int, count: int, seed: int, k: int = 4) -> list[Term]:
    rng = random.Random(seed)
    terms: list[Term] = []
    for _ in range(count):
        qubits = rng.sample(range(n), k)
        terms.append((rng.uniform(-1.0, 1.0), [(rng.choice("XYZ"), q) for q in qubits]))
    return terms


def jordan_wigner_sum(n: int, seed: int) -> list[Term]:
    """OpenFermion's Jordan-Wigner transform of a random real interaction operator on n spin
    orbitals: a chemistry-shaped sum (one- and two-body excitations, Z strings)."""
    import openfermion as of

    op = of.jordan_wigner(of.random_interaction_operator(n, real=True, seed=seed))
    terms: list[Term] = []
    for factors, coef in sorted(op.terms.items()):
        c = complex(coef)
        if abs(c.imag) > 1e-12 * max(1.0, abs(c.real)):
            raise ValueError("non-Hermitian term from jordan_wigner")
        if c.real != 0.0:
            terms.append((c.real, [(p, q) for q, p in factors]))
    return terms


def write(path: pathlib.Path, terms: list[Term]) -> None:
    lines = [repr(c) + "".join(f" {p}{q}" for p, q in ops) for c, ops in terms]
    path.write_text("\n".join(lines) + "\n")


def read(path: pathlib.Path) -> list[Term]:
    terms: list[Term] = []
    for line in path.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        terms.append((float(fields[0]), [(f[0], int(f[1:])) for f in fields[1:]]))
    return terms


def zelt_sum(terms: list[Term]):
    import zelt

    h = zelt.PauliSum()
    for c, ops in terms:
        h.add_term(c, " ".join(f"{p}{q}" for p, q in ops))
    return h

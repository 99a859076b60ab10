"""Operator pools: spin-conserving single and double excitations from the occupied to the virtual
spin orbitals, as fermionic (Jordan-Wigner) or qubit excitations, and the Pauli strings of the
qubit excitations."""

from __future__ import annotations

from ._checks import count, qubit_count

# Products of single-qubit Paulis: (a, b) -> (phase, a * b).
_PRODUCT = {
    ("I", "I"): (1, "I"), ("I", "X"): (1, "X"), ("I", "Y"): (1, "Y"), ("I", "Z"): (1, "Z"),
    ("X", "I"): (1, "X"), ("X", "X"): (1, "I"), ("X", "Y"): (1j, "Z"), ("X", "Z"): (-1j, "Y"),
    ("Y", "I"): (1, "Y"), ("Y", "X"): (-1j, "Z"), ("Y", "Y"): (1, "I"), ("Y", "Z"): (1j, "X"),
    ("Z", "I"): (1, "Z"), ("Z", "X"): (1j, "Y"), ("Z", "Y"): (-1j, "X"), ("Z", "Z"): (1, "I"),
}


def _multiply(a, b):
    """The product of two operators, each a dict {tuple of letters: complex coefficient}."""
    out = {}
    for sa, ca in a.items():
        for sb, cb in b.items():
            phase = 1
            letters = []
            for x, y in zip(sa, sb):
                p, z = _PRODUCT[(x, y)]
                phase *= p
                letters.append(z)
            key = tuple(letters)
            out[key] = out.get(key, 0) + ca * cb * phase
    return out


def _ladder(qubit, n, raising, jordan_wigner):
    """(X -+ iY)/2 on `qubit`, with Z on every lower qubit under Jordan-Wigner."""
    sign = -1j if raising else 1j
    base = ["Z" if (jordan_wigner and q < qubit) else "I" for q in range(n)]
    x, y = list(base), list(base)
    x[qubit], y[qubit] = "X", "Y"
    return {tuple(x): 0.5, tuple(y): 0.5 * sign}


def _generator(creations, annihilations, n, jordan_wigner):
    """G = i (T - T^dagger) for T = a+_c1 a+_c2 ... a_a1 a_a2 ... (given in that order), as
    (coefficient, text) pairs with real coefficients, strings sorted by their text."""
    def product(ops):
        out = {tuple("I" * n): 1.0}
        for qubit, raising in ops:
            out = _multiply(out, _ladder(qubit, n, raising, jordan_wigner))
        return out

    t = product([(q, True) for q in creations] + [(q, False) for q in annihilations])
    # T^dagger reverses the order and swaps creation and annihilation.
    t_dagger = product([(q, True) for q in reversed(annihilations)]
                       + [(q, False) for q in reversed(creations)])
    g = {}
    for key, value in t.items():
        g[key] = g.get(key, 0) + 1j * value
    for key, value in t_dagger.items():
        g[key] = g.get(key, 0) - 1j * value
    terms = []
    for key, value in g.items():
        if abs(value) < 1e-14:
            continue
        assert abs(value.imag) < 1e-14, "an excitation generator is Hermitian"
        text = " ".join(f"{letter}{q}" for q, letter in enumerate(key) if letter != "I")
        terms.append((float(value.real), text))
    terms.sort(key=lambda term: term[1])
    return terms


def excitations(num_qubits, num_electrons):
    """The spin-conserving excitations: singles (i, a) with i occupied, a virtual and the same
    spin (i % 2 == a % 2), lexicographic; then doubles (i, j, a, b) with i < j occupied, a < b
    virtual and as many spin-down orbitals among (a, b) as among (i, j), lexicographic."""
    occupied = range(num_electrons)
    virtual = range(num_electrons, num_qubits)
    singles = [(i, a) for i in occupied for a in virtual if i % 2 == a % 2]
    doubles = [(i, j, a, b) for i in occupied for j in occupied if i < j
               for a in virtual for b in virtual if a < b
               and (i % 2) + (j % 2) == (a % 2) + (b % 2)]
    return singles, doubles


POOL_KINDS = ("fermionic", "qubit-excitation", "qubit")


def pool(kind, num_qubits, num_electrons):
    """The operator pool of ``kind`` for ``num_electrons`` electrons in ``num_qubits`` spin
    orbitals (qubit 2i is spatial orbital i spin up, 2i+1 spin down; the Hartree-Fock state
    occupies qubits 0 to num_electrons - 1, basis state 2**num_electrons - 1). A list of
    ``(label, generator)`` pairs, each generator a list of ``(coefficient, "X0 Y1")`` pairs:

    - "fermionic": G = i (T - T^dagger), T = a+_a a_i for a single i -> a and
      a+_a a+_b a_j a_i for a double (i, j) -> (a, b), under Jordan-Wigner (so exp(-i theta G) =
      exp(theta (T - T^dagger))); labels "f 0->4", "f 0,1->4,5".
    - "qubit-excitation": the same with qubit ladder operators, without the Z strings; labels
      "qe 0->4", "qe 0,1->4,5".
    - "qubit": the distinct Pauli strings of the qubit-excitation generators, coefficient 1, in
      order of first appearance; each label is its string."""
    if not isinstance(kind, str):
        raise TypeError(f"kind must be a str, not {type(kind).__name__}")
    if kind not in POOL_KINDS:
        raise ValueError(f"unknown pool kind {kind!r}; use one of {', '.join(POOL_KINDS)}")
    num_qubits = count(num_qubits, "num_qubits")
    num_electrons = count(num_electrons, "num_electrons")
    num_qubits = qubit_count(num_qubits)
    if num_qubits % 2:
        raise ValueError(f"num_qubits must be even (two spin orbitals per spatial orbital), "
                         f"got {num_qubits}")
    if num_electrons < 0 or num_electrons > num_qubits:
        raise ValueError(f"num_electrons must be between 0 and num_qubits ({num_qubits}), "
                         f"got {num_electrons}")
    singles, doubles = excitations(num_qubits, num_electrons)
    jordan_wigner = kind == "fermionic"
    prefix = "f" if jordan_wigner else "qe"
    ops = []
    for i, a in singles:
        ops.append((f"{prefix} {i}->{a}", _generator([a], [i], num_qubits, jordan_wigner)))
    for i, j, a, b in doubles:
        ops.append((f"{prefix} {i},{j}->{a},{b}",
                    _generator([a, b], [j, i], num_qubits, jordan_wigner)))
    if kind != "qubit":
        return ops
    seen = set()
    strings = []
    for _, generator in ops:
        for _, text in generator:
            if text not in seen:
                seen.add(text)
                strings.append((text, [(1.0, text)]))
    return strings

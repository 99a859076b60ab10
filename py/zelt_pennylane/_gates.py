"""PennyLane operations as products of Pauli-generator exponentials.

Each native operation becomes a list of gates exp(-i a G) on the operation's own wires (G a sum of
mutually commuting Pauli strings, the angle a = offset + scale * op.data[k] or a constant) and a
global phase exp(i b), b affine in op.data the same way. The rules are in the operation's local
wire positions and cached per operation kind, so that a circuit of a few hundred gates costs a
dictionary look-up per gate.
"""

from __future__ import annotations

import math

import pennylane as qml

_PI = math.pi

# Local terms: ((coefficient, ((letter, local wire), ...)), ...).


def _t(*pairs):
    out = []
    for coefficient, word in pairs:
        letters = tuple((word[i], i) for i in range(len(word)) if word[i] != "I")
        out.append((float(coefficient), letters))
    return tuple(out)


# A projector exp(i pi P) = exp(-i pi P) = exp(-i pi/k (k P)) with k P an integer-weighted Pauli sum
# whose identity part goes into the phase: gates, phase.
_FIXED = {
    "Identity": ((), ()),
    # X = i exp(-i pi/2 X), likewise Y and Z.
    "PauliX": (((_t((1, "X")), -1, 0.0, _PI / 2),), ((-1, 0.0, _PI / 2),)),
    "PauliY": (((_t((1, "Y")), -1, 0.0, _PI / 2),), ((-1, 0.0, _PI / 2),)),
    "PauliZ": (((_t((1, "Z")), -1, 0.0, _PI / 2),), ((-1, 0.0, _PI / 2),)),
    # H = X RY(pi/2) = i exp(-i pi/2 X) exp(-i pi/4 Y).
    "Hadamard": (((_t((1, "Y")), -1, 0.0, _PI / 4), (_t((1, "X")), -1, 0.0, _PI / 2)),
                 ((-1, 0.0, _PI / 2),)),
    "S": (((_t((1, "Z")), -1, 0.0, _PI / 4),), ((-1, 0.0, _PI / 4),)),
    "T": (((_t((1, "Z")), -1, 0.0, _PI / 8),), ((-1, 0.0, _PI / 8),)),
    "SX": (((_t((1, "X")), -1, 0.0, _PI / 4),), ((-1, 0.0, _PI / 4),)),
    # P = |1><1| (x) |-><-| = (I - Z0 - X1 + Z0 X1) / 4.
    "CNOT": (((_t((-1, "ZI"), (-1, "IX"), (1, "ZX")), -1, 0.0, _PI / 4),), ((-1, 0.0, -_PI / 4),)),
    "CY": (((_t((-1, "ZI"), (-1, "IY"), (1, "ZY")), -1, 0.0, _PI / 4),), ((-1, 0.0, -_PI / 4),)),
    "CZ": (((_t((-1, "ZI"), (-1, "IZ"), (1, "ZZ")), -1, 0.0, _PI / 4),), ((-1, 0.0, -_PI / 4),)),
    # P = (I - SWAP) / 2 = (I - XX - YY - ZZ) / 4.
    "SWAP": (((_t((-1, "XX"), (-1, "YY"), (-1, "ZZ")), -1, 0.0, _PI / 4),),
             ((-1, 0.0, -_PI / 4),)),
    # iSWAP = exp(i pi/4 (XX + YY)).
    "ISWAP": (((_t((1, "XX"), (1, "YY")), -1, 0.0, -_PI / 4),), ()),
    # P = |11><11| (x) |-><-| = (I - Z0)(I - Z1)(I - X2) / 8.
    "Toffoli": (((_t((-1, "ZII"), (-1, "IZI"), (-1, "IIX"), (1, "ZZI"), (1, "ZIX"), (1, "IZX"),
                     (-1, "ZZX")), -1, 0.0, _PI / 8),), ((-1, 0.0, -_PI / 8),)),
    # P = |1><1| (x) (I - SWAP) / 2.
    "CSWAP": (((_t((-1, "ZII"), (-1, "IXX"), (-1, "IYY"), (-1, "IZZ"), (1, "ZXX"), (1, "ZYY"),
                   (1, "ZZZ")), -1, 0.0, _PI / 8),), ((-1, 0.0, -_PI / 8),)),
}

# Several parameters: Rot(a, b, c) = RZ(c) RY(b) RZ(a); U3(t, p, l) = exp(i (p + l) / 2)
# RZ(p) RY(t) RZ(l); U2(p, l) = U3(pi/2, p, l); U1 = PhaseShift.
_Z, _Y = _t((1, "Z")), _t((1, "Y"))
_MULTI = {
    "Rot": (((_Z, 0, 0.5, 0.0), (_Y, 1, 0.5, 0.0), (_Z, 2, 0.5, 0.0)), ()),
    "U3": (((_Z, 2, 0.5, 0.0), (_Y, 0, 0.5, 0.0), (_Z, 1, 0.5, 0.0)),
           ((1, 0.5, 0.0), (2, 0.5, 0.0))),
    "U2": (((_Z, 1, 0.5, 0.0), (_Y, -1, 0.0, _PI / 4), (_Z, 0, 0.5, 0.0)),
           ((0, 0.5, 0.0), (1, 0.5, 0.0))),
    "U1": (((_Z, 0, 0.5, 0.0),), ((0, 0.5, 0.0),)),
}

# One parameter, read from the operation's own generator: U(x) = exp(i x G).
_FROM_GENERATOR = frozenset({
    "RX", "RY", "RZ", "PhaseShift", "ControlledPhaseShift", "CRX", "CRY", "CRZ", "IsingXX",
    "IsingYY", "IsingZZ", "IsingXY", "MultiRZ", "PauliRot", "SingleExcitation",
    "SingleExcitationPlus", "SingleExcitationMinus", "DoubleExcitation", "DoubleExcitationPlus",
    "DoubleExcitationMinus", "OrbitalRotation", "GlobalPhase",
})

# The letters of the fermionic double excitation on (r, s, q, p) = (wires1[0], wires1[-1],
# wires2[0], wires2[-1]), coefficients in 1/16, with Z on the wires inside each range.
_DOUBLE_WORDS = (("XXXY", -1), ("XXYX", -1), ("XYXX", 1), ("XYYY", -1), ("YXXX", 1),
                 ("YXYY", -1), ("YYXY", 1), ("YYYX", 1))

NATIVE = frozenset(_FIXED) | frozenset(_MULTI) | _FROM_GENERATOR | {
    "FermionicSingleExcitation", "FermionicDoubleExcitation"}

_rules = {}


def _jordan_wigner_single(n):
    inner = "Z" * (n - 2)
    return (((_t((0.25, "X" + inner + "Y"), (-0.25, "Y" + inner + "X")), 0, 1.0, 0.0),), ())


def _jordan_wigner_double(n1, n2):
    terms = []
    for letters, sign in _DOUBLE_WORDS:
        word = (letters[0] + "Z" * (n1 - 2) + letters[1] + letters[2] + "Z" * (n2 - 2) +
                letters[3])
        terms.append((sign / 16.0, word))
    return (((_t(*terms), 0, 1.0, 0.0),), ())


def _from_generator(op):
    generator = op.generator()
    sentence = generator.pauli_rep
    if sentence is None:
        sentence = qml.pauli_decompose(qml.matrix(generator, wire_order=op.wires),
                                       wire_order=op.wires, pauli=True)
    position = {w: i for i, w in enumerate(op.wires)}
    identity = 0.0
    terms = []
    for word, coefficient in sentence.items():
        c = complex(coefficient)
        if abs(c.imag) > 1e-12:
            raise ValueError(f"{op.name} has a generator that is not Hermitian")
        if c.real == 0.0:
            continue
        if not word:
            identity += c.real
            continue
        # exp(i x G) = exp(-i x (-G)).
        letters = tuple(sorted((letter, position[w]) for w, letter in word.items()))
        terms.append((-c.real, letters))
    terms.sort(key=lambda t: t[1])
    gates = ((tuple(terms), 0, 1.0, 0.0),) if terms else ()
    phase = ((0, identity, 0.0),) if identity else ()
    return gates, phase


def _kind(op):
    """The key under which an operation's local rule is cached."""
    name = op.name
    if name == "PauliRot":
        return name, len(op.wires), op.hyperparameters["pauli_word"]
    if name == "FermionicDoubleExcitation":
        return name, len(op.hyperparameters["wires1"]), len(op.hyperparameters["wires2"])
    return name, len(op.wires)


def rule(op):
    """The local (gates, phase) of a native operation (see the module's docstring), or None when
    the engine does not run it natively. Adjoints of native operations are native."""
    if isinstance(op, qml.ops.Adjoint):
        base = rule(op.base)
        if base is None:
            return None
        gates, phase = base
        return (tuple((t, p, -s, -o) for t, p, s, o in reversed(gates)),
                tuple((p, -s, -o) for p, s, o in phase))
    name = op.name
    if name not in NATIVE:
        return None
    kind = _kind(op)
    found = _rules.get(kind)
    if found is not None:
        return found
    if name in _FIXED:
        found = _FIXED[name]
    elif name in _MULTI:
        found = _MULTI[name]
    elif name == "FermionicSingleExcitation":
        found = _jordan_wigner_single(len(op.wires))
    elif name == "FermionicDoubleExcitation":
        found = _jordan_wigner_double(len(op.hyperparameters["wires1"]),
                                      len(op.hyperparameters["wires2"]))
    else:
        found = _from_generator(op)
    _rules[kind] = found
    return found


def is_native(op):
    return rule(op) is not None

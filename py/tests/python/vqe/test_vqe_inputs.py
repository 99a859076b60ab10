"""Bad inputs to zelt_vqe get ordinary ValueError or TypeError exceptions with messages that
name the problem, and a failed call leaves the objects it was given as they were."""

import math

import numpy as np
import pytest

import zelt_vqe

import vqe_reference as ref

GOOD = [[(0.5, "X0 Y1"), (-0.5, "Y0 X1")], [(1.0, "Y2")], [(0.3, "Z0 Z3")]]

CONSTRUCTOR_ERRORS = [
    # (id, arguments, exception, message pattern)
    ("no-qubits", (0, 0, GOOD), ValueError, "qubit"),
    ("negative-qubits", (-2, 0, GOOD), ValueError, "qubit"),
    ("register-too-large", (62, 0, []), ValueError, ""),
    ("start-beyond-register", (4, 16, GOOD), ValueError, "16"),
    ("negative-start", (4, -1, GOOD), ValueError, "-1"),
    ("generator-qubit-beyond-register", (4, 0, [[(1.0, "X0 Z4")]]), ValueError, "4"),
    ("non-commuting-one-qubit", (4, 0, [[(1.0, "X0"), (1.0, "Z0")]]), ValueError, "commut"),
    ("non-commuting-strings", (4, 0, [[(0.5, "X0 Y1"), (0.5, "X0 X1")]]), ValueError, "commut"),
    ("empty-generator", (4, 0, [GOOD[0], []]), ValueError, ""),
    ("zero-coefficients", (4, 0, [[(0.0, "X0 Y1"), (0.0, "Y0 X1")]]), ValueError, ""),
    ("nan-coefficient", (4, 0, [[(math.nan, "X0")]]), ValueError, ""),
    ("inf-coefficient", (4, 0, [[(math.inf, "X0")]]), ValueError, ""),
    # Finite coefficients of one string that add up to an infinite one.
    ("coefficients-merging-to-inf", (4, 0, [GOOD[0], [(1e308, "Y1"), (1e308, "Y1")]]), ValueError,
     r"^generator 1: .*Y1.*not finite"),
    ("coefficients-merging-to-minus-inf",
     (4, 0, [[(0.5, "Z0 Y1"), (-1e308, "Y1 Z0"), (-1e308, "Z0 Y1")]]), ValueError,
     r"^generator 0: .*Z0 Y1.*not finite"),
    ("bad-letter", (4, 0, [[(1.0, "Q0")]]), ValueError, "Q0"),
    ("letter-without-qubit", (4, 0, [[(1.0, "X")]]), ValueError, ""),
    ("fractional-qubit", (4, 0, [[(1.0, "X1.5")]]), ValueError, ""),
    ("qubits-as-text", ("4", 0, GOOD), TypeError, ""),
    ("qubits-none", (None, 0, GOOD), TypeError, ""),
    ("start-as-text", (4, "3", GOOD), TypeError, ""),
    ("generators-as-text", (4, 0, "X0 Y1"), TypeError, ""),
    ("pair-in-wrong-order", (4, 0, [[("X0", 1.0)]]), TypeError, ""),
    ("text-not-a-string", (4, 0, [[(1.0, 7)]]), TypeError, ""),
    ("term-not-a-pair", (4, 0, [[1.0]]), TypeError, ""),
]


@pytest.mark.parametrize("args, exception, pattern",
                         [pytest.param(*row[1:], id=row[0]) for row in CONSTRUCTOR_ERRORS])
def test_ansatz_refuses_bad_arguments(args, exception, pattern):
    with pytest.raises(exception, match=pattern or None) as info:
        zelt_vqe.Ansatz(*args)
    assert str(info.value).strip()


def test_unknown_instruction_set_variant_is_refused():
    with pytest.raises(ValueError, match="sse9"):
        zelt_vqe.Ansatz(4, 0, GOOD, isa="sse9")


def test_complex_generator_coefficient_is_refused():
    with pytest.raises((TypeError, ValueError)):
        zelt_vqe.Ansatz(4, 0, [[(0.5j, "X0 Y1")]])


@pytest.fixture
def ansatz():
    return zelt_vqe.Ansatz(4, 0b0101, GOOD)


H = [(0.5, "Z0 Z1"), (0.2, "X2"), (-0.1, "Y1 Y3")]
THETA = [0.3, -0.2, 0.7]

CALL_ERRORS = [
    ("energy-short-theta", lambda a: a.energy(H, THETA[:2]), ValueError, "3"),
    ("energy-long-theta", lambda a: a.energy(H, THETA + [0.1]), ValueError, "3"),
    ("gradient-short-theta", lambda a: a.energy_and_gradient(H, THETA[:2]), ValueError, "3"),
    ("state-long-theta", lambda a: a.state(THETA + [0.1]), ValueError, "3"),
    ("qasm-short-theta", lambda a: a.qasm(THETA[:1]), ValueError, "3"),
    ("nan-theta", lambda a: a.energy(H, [0.1, math.nan, 0.2]), ValueError, ""),
    ("inf-theta-gradient", lambda a: a.energy_and_gradient(H, [0.1, math.inf, 0.2]), ValueError, ""),
    ("inf-theta-state", lambda a: a.state([0.1, -math.inf, 0.2]), ValueError, ""),
    ("theta-none", lambda a: a.energy(H, None), TypeError, ""),
    # Angles are real: nothing is dropped (an imaginary part, a mask) or read from a date or text.
    ("theta-complex-array", lambda a: a.energy(H, np.array(THETA) + 0.5j), TypeError, "complex"),
    ("theta-complex-zero-imaginary", lambda a: a.state(np.array(THETA, dtype=complex)), TypeError,
     "complex"),
    ("theta-complex-list", lambda a: a.energy_and_gradient(H, [0.3, 1j, 0.7]), TypeError, ""),
    ("theta-datetime64",
     lambda a: a.energy(H, np.array(["2020-01-01"] * 3, dtype="datetime64[D]")), TypeError,
     "datetime64"),
    ("theta-timedelta64", lambda a: a.qasm(np.array([1, 2, 3], dtype="timedelta64[s]")), TypeError,
     "timedelta64"),
    ("theta-strings", lambda a: a.energy(H, np.array(["0.3", "-0.2", "0.7"])), TypeError, ""),
    ("theta-list-of-strings", lambda a: a.state(["0.3", "-0.2", "0.7"]), TypeError, ""),
    ("theta-object-array-with-string",
     lambda a: a.energy(H, np.array([0.3, "-0.2", 0.7], dtype=object)), TypeError, ""),
    ("theta-masked-array", lambda a: a.energy(H, np.ma.masked_array(THETA, mask=[0, 1, 0])),
     TypeError, "masked"),
    ("theta-masked-array-no-mask", lambda a: a.energy(H, np.ma.masked_array(THETA)), TypeError,
     "masked"),
    ("pool-gradients-complex-theta",
     lambda a: zelt_vqe.pool_gradients(H, a, np.array(THETA, dtype=complex), GOOD), TypeError, ""),
    ("theta-object", lambda a: a.energy(H, object()), TypeError, ""),
    ("hamiltonian-beyond-register", lambda a: a.energy([(1.0, "Z4")], THETA), ValueError, "4"),
    # zelt reads these as +1; zelt_vqe refuses every qubit outside the register.
    ("hamiltonian-i-beyond-register", lambda a: a.energy([(1.0, "Z0 I7")], THETA), ValueError, "7"),
    ("hamiltonian-z-at-64", lambda a: a.energy([(1.0, "Z64")], THETA), ValueError, "64"),
    ("hamiltonian-object-beyond-register",
     lambda a: a.energy_and_gradient(zelt_vqe.Hamiltonian([(1.0, "X1 Z9")]), THETA), ValueError, "9"),
    ("hamiltonian-bad-text", lambda a: a.energy([(1.0, "Z0 W1")], THETA), ValueError, "W"),
    # Finite coefficients whose energy would overflow: of one string, and of several.
    ("hamiltonian-merging-to-inf",
     lambda a: a.energy([(0.5, "X2"), (1e308, "Z0 Z1"), (1e308, "Z1 Z0")], THETA), ValueError,
     r"Z0 Z1.*not finite"),
    ("hamiltonian-sum-beyond-float",
     lambda a: a.energy_and_gradient([(1e308, "Z0"), (1e308, "Z1")], THETA), ValueError,
     "largest float"),
    ("pool-gradients-hamiltonian-merging-to-inf",
     lambda a: zelt_vqe.pool_gradients([(-1e308, "Y1 Y3"), (-1e308, "Y1 Y3")], a, THETA, GOOD),
     ValueError, "Y1 Y3"),
    ("hamiltonian-number", lambda a: a.energy(42, THETA), TypeError, ""),
    ("hamiltonian-none", lambda a: a.energy(None, THETA), TypeError, ""),
    ("pool-gradients-short-theta",
     lambda a: zelt_vqe.pool_gradients(H, a, THETA[:2], GOOD), ValueError, "3"),
    ("pool-gradients-non-commuting",
     lambda a: zelt_vqe.pool_gradients(H, a, THETA, [[(1.0, "X0"), (1.0, "Y0")]]), ValueError,
     "commut"),
    ("pool-gradients-generator-beyond-register",
     lambda a: zelt_vqe.pool_gradients(H, a, THETA, [[(1.0, "Y5")]]), ValueError, "5"),
    ("pool-gradients-empty-generator",
     lambda a: zelt_vqe.pool_gradients(H, a, THETA, [[]]), ValueError, ""),
    ("pool-gradients-hamiltonian-beyond-register",
     lambda a: zelt_vqe.pool_gradients([(1.0, "Z6")], a, THETA, GOOD), ValueError, "6"),
    ("pool-gradients-not-an-ansatz",
     lambda a: zelt_vqe.pool_gradients(H, "ansatz", THETA, GOOD), TypeError, ""),
]


@pytest.mark.parametrize("call, exception, pattern",
                         [pytest.param(*row[1:], id=row[0]) for row in CALL_ERRORS])
def test_bad_calls_raise_and_change_nothing(ansatz, call, exception, pattern):
    state = ansatz.state(THETA).copy()
    energy, gradient = ansatz.energy_and_gradient(H, THETA)
    with pytest.raises(exception, match=pattern or None) as info:
        call(ansatz)
    assert str(info.value).strip()
    # The ansatz answers as before, to the bit.
    assert (ansatz.num_qubits, ansatz.hf_state_idx, ansatz.num_parameters) == (4, 0b0101, 3)
    np.testing.assert_array_equal(ansatz.state(THETA), state)
    again, again_gradient = ansatz.energy_and_gradient(H, THETA)
    assert again == energy
    np.testing.assert_array_equal(again_gradient, gradient)


@pytest.mark.parametrize("theta", [
    pytest.param(np.array(THETA, dtype=np.float32), id="float32"),
    pytest.param(np.array([0, 1, -2]), id="int64"),
    pytest.param(np.array(THETA, dtype=object), id="object-floats"),
    pytest.param([np.float16(0.25), 1, np.float64(-0.5)], id="mixed-list"),
    pytest.param(tuple(THETA), id="tuple"),
])
def test_theta_of_real_numbers_is_read_as_float64(ansatz, theta):
    expected = np.array([float(x) for x in np.asarray(theta).ravel()])
    assert ansatz.energy(H, theta) == ansatz.energy(H, expected)


def test_hamiltonian_of_huge_coefficients_that_cancel_is_accepted(ansatz):
    # The merged coefficient of Z0 Z1 is 0: the energy is that of the other terms.
    h = [(1e308, "Z0 Z1"), (0.2, "X2"), (-1e308, "Z0 Z1")]
    terms = [(0.0, "Z0 Z1"), (0.2, "X2")]
    assert ansatz.energy(h, THETA) == pytest.approx(ansatz.energy(terms, THETA), abs=1e-15)


def test_theta_array_is_not_modified(ansatz):
    theta = np.array(THETA)
    ansatz.energy_and_gradient(H, theta)
    ansatz.state(theta)
    np.testing.assert_array_equal(theta, THETA)


def test_hamiltonian_object_refuses_bad_terms():
    with pytest.raises(ValueError):
        zelt_vqe.Hamiltonian([(1.0, "Z0 Q1")])
    with pytest.raises(TypeError):
        zelt_vqe.Hamiltonian(3.5)


@pytest.mark.parametrize("args, exception, pattern", [
    pytest.param(("bosonic", 4, 2), ValueError, "bosonic", id="unknown-kind"),
    pytest.param(("fermionic", 4, 5), ValueError, "5", id="more-electrons-than-qubits"),
    pytest.param(("qubit", 4, -1), ValueError, "-1", id="negative-electrons"),
    pytest.param(("fermionic", 5, 2), ValueError, "5", id="odd-qubits-fermionic"),
    pytest.param(("qubit-excitation", 7, 2), ValueError, "7", id="odd-qubits-excitation"),
    pytest.param(("qubit", 3, 1), ValueError, "3", id="odd-qubits-qubit"),
    pytest.param((3, 4, 2), TypeError, "", id="kind-not-a-string"),
    pytest.param(("fermionic", "4", 2), TypeError, "", id="qubits-as-text"),
])
def test_pool_refuses_bad_arguments(args, exception, pattern):
    with pytest.raises(exception, match=pattern or None):
        zelt_vqe.pool(*args)


@pytest.mark.parametrize("args, exception", [
    pytest.param(([(1.0, "Z4")], 4, None), ValueError, id="hamiltonian-beyond-register"),
    pytest.param(([(1.0, "Z0")], 4, 5), ValueError, id="more-electrons-than-qubits"),
    pytest.param(([(1.0, "Z0")], 4, -1), ValueError, id="negative-electrons"),
    pytest.param(([(1.0, "Z0")], 0, None), ValueError, id="no-qubits"),
    pytest.param(([(1.0, "Z0")], "4", None), TypeError, id="qubits-as-text"),
    pytest.param(("Z0", 4, None), TypeError, id="hamiltonian-as-text"),
])
def test_ground_energy_refuses_bad_arguments(args, exception):
    with pytest.raises(exception):
        zelt_vqe.ground_energy(*args)


def test_refusal_of_one_generator_names_it():
    # Among several good generators, the error names the bad one's strings.
    generators = GOOD + [[(1.0, "X1 Z2"), (1.0, "Z1 X2")], [(1.0, "Y0")]]
    # X1 Z2 and Z1 X2 anticommute on both qubits, so they commute: this ansatz is fine ...
    zelt_vqe.Ansatz(4, 0, generators)
    generators[3] = [(1.0, "X1 Z2"), (1.0, "Z1 Y3")]
    with pytest.raises(ValueError, match="commut") as info:
        zelt_vqe.Ansatz(4, 0, generators)
    assert "X1" in str(info.value) or "3" in str(info.value)
    assert not ref.commute("X1 Z2", "Z1 Y3")

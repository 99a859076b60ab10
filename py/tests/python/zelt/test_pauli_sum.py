"""PauliSum.add_term: argument conversion, the text notation of Pauli strings, and the factories."""

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from conftest import (
    H2_TERMS,
    LIH_TERMS,
    FailingFloat,
    IndexLike,
    build_sum,
    reference_energy,
    stable_id,
    start_energy,
)
from zelt import PauliSum

INVALID_INDEX = "Invalid qubit index"
INVALID_OPERATOR = "Invalid Pauli operator (use I, X, Y, Z)"


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class MyStr(str):
    pass


def _probe_states(n):
    """Start states that tell Z patterns apart (basis states) and X patterns apart (Hadamard)."""
    if n <= 4:
        return [None, *range(2**n)]
    return [None, 0, 1, 2 ** (n - 1), 2**n - 1, int("10" * (n // 2), 2)]


def _assert_term_acts_like(ops_str, factors, n, coefficient=0.75):
    ps = PauliSum()
    assert ps.add_term(coefficient, ops_str) is None
    for hf in _probe_states(n):
        expected = reference_energy([(factors, coefficient)], n, hf)
        assert start_energy(n, ps, hf) == pytest.approx(expected, abs=1e-12), (ops_str, hf)


# --- coefficient conversion -----------------------------------------------------------------


@pytest.mark.parametrize(
    "coefficient, expected",
    [
        (0.5, 0.5),
        (-2.25, -2.25),
        (1, 1.0),
        (-3, -3.0),
        (2**53 + 1, float(2**53 + 1)),
        (True, 1.0),
        (FloatLike(0.25), 0.25),
        (IndexLike(7), 7.0),
        (Fraction(1, 4), 0.25),
        (Decimal("0.1"), 0.1),
        (np.float64(1.5), 1.5),
        (np.int64(4), 4.0),
        (math.inf, math.inf),
        (-math.inf, -math.inf),
    ],
    ids=stable_id,
)
def test_coefficient_conversion(coefficient, expected):
    # An identity term on a normalised basis state contributes exactly its coefficient.
    ps = PauliSum()
    ps.add_term(coefficient, "")
    energy = start_energy(1, ps, 0)
    assert type(energy) is float
    assert energy == expected


def test_nan_coefficient_is_stored():
    ps = PauliSum()
    ps.add_term(math.nan, "Z0")
    assert math.isnan(start_energy(1, ps, 0))


@pytest.mark.parametrize(
    "coefficient, ops_str, exc, prefix",
    [
        ("1.0", "Z0", TypeError, "argument 'coefficient': "),
        (None, "Z0", TypeError, "argument 'coefficient': "),
        (1j, "Z0", TypeError, "argument 'coefficient': "),
        ([1.0], "Z0", TypeError, "argument 'coefficient': "),
        (object(), "Z0", TypeError, "argument 'coefficient': "),
        ("1.0", 3, TypeError, "argument 'coefficient': "),
        (10**400, "Z0", OverflowError, None),
        (FailingFloat(), "Z0", ZeroDivisionError, "no float today"),
        (1.0, 3, TypeError, "argument 'ops_str': "),
        (1.0, None, TypeError, "argument 'ops_str': "),
        (1.0, b"Z0", TypeError, "argument 'ops_str': "),
        (1.0, ["Z0"], TypeError, "argument 'ops_str': "),
        (1.0, "Z0 Q1", ValueError, INVALID_OPERATOR),
    ],
    ids=stable_id,
)
def test_add_term_conversion_failures_leave_the_sum_unchanged(coefficient, ops_str, exc, prefix):
    ps = PauliSum()
    ps.add_term(0.5, "Z0")
    with pytest.raises(exc) as info:
        ps.add_term(coefficient, ops_str)
    assert type(info.value) is exc
    if prefix is not None:
        assert str(info.value).startswith(prefix)
    assert start_energy(1, ps, 1) == -0.5


def test_coefficient_type_error_carries_the_float_conversion_message():
    with pytest.raises(TypeError) as info:
        PauliSum().add_term("x", "Z0")
    with pytest.raises(TypeError) as builtin:
        math.sqrt("x")  # the interpreter's own float conversion
    assert str(info.value) == f"argument 'coefficient': {builtin.value}"


def test_str_subclass_is_accepted_as_ops_str():
    _assert_term_acts_like(MyStr("Z0 Z1"), "Z0 Z1", 2)


def test_unencodable_ops_str_fails_and_leaves_the_sum_unchanged():
    ps = PauliSum()
    ps.add_term(0.5, "Z0")
    with pytest.raises((TypeError, UnicodeError)):
        ps.add_term(1.0, "Z0 \ud800")
    assert start_energy(1, ps, 1) == -0.5


# --- the text notation ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "ops_str, factors, n",
    [
        ("Z0 X1 Y2", [(0, "Z"), (1, "X"), (2, "Y")], 3),
        ("X1 Z0", [(1, "X"), (0, "Z")], 2),
        ("X0 X1", [(0, "X"), (1, "X")], 2),
        ("", [], 1),
        (" \t\n", [], 1),
        ("  Z0\tX1\n", [(0, "Z"), (1, "X")], 2),
        ("  Z0\tZ1\n", [(0, "Z"), (1, "Z")], 2),
        ("Z0  Z1", [(0, "Z"), (1, "Z")], 2),
        ("Z+3", [(3, "Z")], 4),
        ("Z007", [(7, "Z")], 8),
        ("Z+00", [(0, "Z")], 1),
        ("I3", [(3, "I")], 4),
        ("I0 Z1", [(0, "I"), (1, "Z")], 2),
        ("Z0 Z0", [(0, "Z"), (0, "Z")], 1),
        ("Y0", [(0, "Y")], 1),
        ("X2", [(2, "X")], 3),
    ],
    ids=stable_id,
)
def test_pauli_string_notation(ops_str, factors, n):
    _assert_term_acts_like(ops_str, factors, n)


# Every character of the Unicode White_Space set separates factors.
WHITE_SPACE = [
    "\t", "\n", "\x0b", "\x0c", "\r", " ", "\x85", "\xa0", "\u1680",
    *[chr(c) for c in range(0x2000, 0x200B)],
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
]  # fmt: skip


@pytest.mark.parametrize("sep", WHITE_SPACE, ids=lambda s: f"U+{ord(s):04X}")
def test_white_space_separates_factors(sep):
    _assert_term_acts_like(f"{sep}Z0{sep}{sep}Z1{sep}", [(0, "Z"), (1, "Z")], 2)


@pytest.mark.parametrize("sep", WHITE_SPACE, ids=lambda s: f"U+{ord(s):04X}")
def test_white_space_only_is_an_identity_term(sep):
    _assert_term_acts_like(sep * 3, [], 1)


def test_largest_qubit_index_is_accepted():
    ps = PauliSum()
    assert ps.add_term(1.0, "Z18446744073709551615") is None
    assert ps.add_term(1.0, "I+018446744073709551615") is None


@pytest.mark.parametrize(
    "ops_str, message",
    [
        ("Z", INVALID_INDEX),
        ("Z-1", INVALID_INDEX),
        ("Z+", INVALID_INDEX),
        ("Z-", INVALID_INDEX),
        ("Z++1", INVALID_INDEX),
        ("Z+-1", INVALID_INDEX),
        ("Zx", INVALID_INDEX),
        ("Z1x", INVALID_INDEX),
        ("1Z", INVALID_INDEX),
        ("Z0,X1", INVALID_INDEX),
        ("Z 0", INVALID_INDEX),
        ("Qx", INVALID_INDEX),
        ("ZZ0", INVALID_INDEX),
        ("Z18446744073709551616", INVALID_INDEX),
        ("Z99999999999999999999999", INVALID_INDEX),
        ("Z\u0663", INVALID_INDEX),  # ARABIC-INDIC DIGIT THREE
        ("Z\uff11", INVALID_INDEX),  # FULLWIDTH DIGIT ONE
        ("Z\u00b2", INVALID_INDEX),  # SUPERSCRIPT TWO
        ("Z\u03010", INVALID_INDEX),  # a combining mark belongs to the index text
        # Not White_Space, so these glue Z0 and X1 into one token.
        ("Z0\u200bX1", INVALID_INDEX),
        ("Z0\x1cX1", INVALID_INDEX),
        ("Z0\x1dX1", INVALID_INDEX),
        ("Z0\x1eX1", INVALID_INDEX),
        ("Z0\x1fX1", INVALID_INDEX),
        ("Z0\u180eX1", INVALID_INDEX),
        ("Z0\ufeffX1", INVALID_INDEX),
        ("z0", INVALID_OPERATOR),
        ("x1", INVALID_OPERATOR),
        ("Q1", INVALID_OPERATOR),
        ("H0", INVALID_OPERATOR),
        ("+0", INVALID_OPERATOR),
        ("-1", INVALID_OPERATOR),
        ("00", INVALID_OPERATOR),
        ("\u03a91", INVALID_OPERATOR),  # GREEK CAPITAL OMEGA
        ("\u00c90", INVALID_OPERATOR),  # LATIN CAPITAL E WITH ACUTE
        ("\u21240", INVALID_OPERATOR),  # DOUBLE-STRUCK CAPITAL Z
        ("\U0001d4351", INVALID_OPERATOR),  # a four-byte letter
        ("\uff3a0", INVALID_OPERATOR),  # FULLWIDTH LATIN CAPITAL Z
        # The first failing token decides; valid tokens before it are discarded.
        ("Z0 Q1", INVALID_OPERATOR),
        ("Z0 Zx", INVALID_INDEX),
        ("Q1 Zx", INVALID_OPERATOR),
        ("Zx Q1", INVALID_INDEX),
        ("Z0 X1 Y2 Z", INVALID_INDEX),
        ("Z0\tZ1\nq2", INVALID_OPERATOR),
    ],
    ids=stable_id,
)
def test_malformed_pauli_strings(ops_str, message):
    ps = PauliSum()
    ps.add_term(0.5, "Z0")
    with pytest.raises(ValueError) as info:
        ps.add_term(1.0, ops_str)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    # Nothing of the failed call was added: only 0.5 * Z0 acts on the basis state |1>.
    assert start_energy(1, ps, 1) == -0.5
    assert start_energy(1, ps, 0) == 0.5


def test_terms_accumulate_in_one_sum():
    ps = PauliSum()
    ps.add_term(0.5, "Z0")
    ps.add_term(0.25, "Z0")
    ps.add_term(-2.0, "")
    ps.add_term(1.0, "Z1")
    # Dyadic values: every grouping of the sums is exact.
    assert start_energy(2, ps, 1) == -0.75 - 2.0 + 1.0
    assert start_energy(2, ps, 2) == 0.75 - 2.0 - 1.0


# --- factories ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "factory, terms, n",
    [(PauliSum.h2, H2_TERMS, 2), (PauliSum.lih, LIH_TERMS, 4)],
    ids=["h2", "lih"],
)
def test_factory_models_match_their_term_tables(factory, terms, n):
    ps = factory()
    for hf in [None, *range(2**n)]:
        assert start_energy(n, ps, hf) == pytest.approx(reference_energy(terms, n, hf), abs=1e-12)


@pytest.mark.parametrize(
    "hf, expected",
    [
        (0, H2_TERMS[0][1] + H2_TERMS[1][1] + H2_TERMS[2][1] + H2_TERMS[3][1]),
        (1, H2_TERMS[0][1] - H2_TERMS[1][1] + H2_TERMS[2][1] - H2_TERMS[3][1]),
        (2, H2_TERMS[0][1] + H2_TERMS[1][1] - H2_TERMS[2][1] - H2_TERMS[3][1]),
        (None, H2_TERMS[0][1] + H2_TERMS[4][1]),
    ],
)
def test_h2_energies_of_simple_states(hf, expected):
    assert start_energy(2, PauliSum.h2(), hf) == pytest.approx(expected, abs=1e-12)


def test_factory_sum_can_be_extended():
    ps = PauliSum.lih()
    ps.add_term(1.5, "")
    assert start_energy(4, ps, 12) == pytest.approx(-7.4 + 1.5, abs=1e-12)
    assert start_energy(4, PauliSum.lih(), 12) == pytest.approx(-7.4, abs=1e-12)


def test_built_by_hand_equals_factory():
    for hf in [None, 0, 1, 2, 3]:
        assert start_energy(2, build_sum(H2_TERMS), hf) == pytest.approx(
            start_energy(2, PauliSum.h2(), hf), abs=1e-12
        )

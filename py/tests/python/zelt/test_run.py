"""QuantumBrask construction and run: argument conversion, the result dictionary and failures."""

import math
import re
from fractions import Fraction

import pytest

import zelt
from conftest import H2_TERMS, FailingFloat, IndexLike, reference_energy, stable_id, start_energy
from zelt import PauliSum, QuantumBrask


def _dyadic_sum():
    """-1.25 + 0.5 * Z0: on |1> its energy is exactly -1.75 however the sums are grouped."""
    ps = PauliSum()
    ps.add_term(-1.25, "")
    ps.add_term(0.5, "Z0")
    return ps


# --- constructor ----------------------------------------------------------------------------


@pytest.mark.parametrize("num_qubits", [0, 1, 59, 2**63, 2**64 - 1, IndexLike(3)], ids=stable_id)
def test_constructor_accepts_any_unsigned_count(num_qubits):
    assert type(QuantumBrask(num_qubits)) is QuantumBrask


@pytest.mark.parametrize(
    "num_qubits, exc",
    [(-1, OverflowError), (2**64, OverflowError), (2.0, TypeError), ("2", TypeError), (None, TypeError)],
    ids=stable_id,
)
def test_constructor_conversion_failures(num_qubits, exc):
    with pytest.raises(exc) as info:
        QuantumBrask(num_qubits)
    assert type(info.value) is exc
    if exc is TypeError:
        assert str(info.value).startswith("argument 'num_qubits': ")


def test_index_object_sets_the_qubit_count():
    result = QuantumBrask(IndexLike(3)).run(PauliSum(), 0.0, 0)
    assert result["gate_count"] == 3


# --- argument conversion of run -------------------------------------------------------------

_H2 = PauliSum.h2()
HAMILTONIAN_MSG = "argument 'hamiltonian': '{}' object cannot be converted to 'PauliSum'"


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1, 0.0, 1), {}, TypeError, HAMILTONIAN_MSG.format("int")),
        ((1, "x", -1, -1), {}, TypeError, HAMILTONIAN_MSG.format("int")),
        ((None, 0.0, 1), {}, TypeError, HAMILTONIAN_MSG.format("NoneType")),
        (("Z0", 0.0, 1), {}, TypeError, HAMILTONIAN_MSG.format("str")),
        ((QuantumBrask(2), 0.0, 1), {}, TypeError, HAMILTONIAN_MSG.format("QuantumBrask")),
        ((PauliSum, 0.0, 1), {}, TypeError, HAMILTONIAN_MSG.format("type")),
        ((_H2, "x", -1), {}, TypeError, "argument 'target_energy': "),
        ((_H2, None, 1), {}, TypeError, "argument 'target_energy': "),
        ((_H2, 1j, 1), {}, TypeError, "argument 'target_energy': "),
        ((_H2, 10**400, -1), {}, OverflowError, None),
        ((_H2, FailingFloat(), -1), {}, ZeroDivisionError, "no float today"),
        ((_H2, 0.0, -1), {}, OverflowError, None),
        ((_H2, 0.0, -1, "x"), {}, OverflowError, None),
        ((_H2, 0.0, 2**64), {}, OverflowError, None),
        ((_H2, 0.0, 10.0), {}, TypeError, "argument 'max_iters': "),
        ((_H2, 0.0, 10.0, -1), {}, TypeError, "argument 'max_iters': "),
        ((_H2, 0.0, "5"), {}, TypeError, "argument 'max_iters': "),
        ((_H2, 0.0, None), {}, TypeError, "argument 'max_iters': "),
        ((_H2, 0.0, 1, -1), {}, OverflowError, None),
        ((_H2, 0.0, 1, 2**64), {}, OverflowError, None),
        ((_H2, 0.0, 1), {"hf_state_idx": 1.0}, TypeError, "argument 'hf_state_idx': "),
        ((_H2, 0.0, 1), {"hf_state_idx": "0"}, TypeError, "argument 'hf_state_idx': "),
    ],
    ids=stable_id,
)
@pytest.mark.parametrize("num_qubits", [2, 59])
def test_run_conversion_failures(num_qubits, args, kwargs, exc, message, capfd):
    # With 59 qubits the state could not even be created: conversion comes first.
    with pytest.raises(exc) as info:
        QuantumBrask(num_qubits).run(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        if message.startswith("argument 'hamiltonian'"):
            assert str(info.value) == message
        else:
            assert str(info.value).startswith(message)
    captured = capfd.readouterr()
    assert captured.out == ""


@pytest.mark.parametrize(
    "target, converged",
    [(True, True), (IndexLike(-2), False), (Fraction(-7, 4), True), (-1.7500000000000002, False),
     (math.inf, True), (-math.inf, False), (math.nan, False)],
    ids=stable_id,
)
def test_target_energy_conversion(target, converged):
    result = QuantumBrask(1).run(_dyadic_sum(), target, 0, 1)
    assert result["final_energy"] == -1.75
    assert result["converged"] is converged


def test_index_objects_for_max_iters_and_hf_state_idx(capfd):
    result = QuantumBrask(1).run(_dyadic_sum(), -10.0, IndexLike(1), IndexLike(1))
    assert result["final_energy"] == -1.75
    assert capfd.readouterr().out == (
        "Starting Brask Loop. Initial Energy: -1.750000\n"
        "Iter 0: Energy = -1.750000 | Entropy = 0.0000\n"
    )


def test_explicit_none_hf_state_idx_is_the_same_as_omitting_it(capfd):
    qb = QuantumBrask(2)
    results = [
        qb.run(PauliSum.h2(), -10.0, 8),
        qb.run(PauliSum.h2(), -10.0, 8, None),
        qb.run(PauliSum.h2(), -10.0, 8, hf_state_idx=None),
    ]
    outputs = capfd.readouterr().out
    for r in results:
        r.pop("execution_time_ms")
        # Parallel sums may group differently from call to call: compare energies loosely.
        assert r.pop("final_energy") == pytest.approx(reference_energy(H2_TERMS, 2), abs=1e-12)
    assert results[0] == results[1] == results[2]
    assert results[0]["gate_count"] == 3
    runs = outputs.split("Starting Brask Loop")
    assert runs[0] == "" and runs[1] == runs[2] == runs[3]


# --- result dictionary ----------------------------------------------------------------------


def test_result_dictionary_keys_and_types():
    result = QuantumBrask(2).run(PauliSum.h2(), -1.13, 50)
    assert type(result) is dict
    assert list(result) == ["final_energy", "gate_count", "execution_time_ms", "converged", "qasm"]
    assert [type(v) for v in result.values()] == [float, int, int, bool, str]
    assert 0 <= result["execution_time_ms"] < 60_000
    assert result["converged"] is False


@pytest.mark.parametrize(
    "num_qubits, hf, max_iters, gates",
    [(2, None, 0, 2), (2, 0, 0, 0), (2, 3, 0, 0), (4, None, 0, 4), (0, None, 0, 0), (2, None, 7, 3),
     (2, None, 12, 3), (2, None, 13, 4), (1, None, 30, 1), (2, 1, 7, 1), (2, 1, 14, 2)],
)
def test_gate_count(num_qubits, hf, max_iters, gates):
    ps = PauliSum()
    ps.add_term(1.0, "Z0" if num_qubits else "")
    assert QuantumBrask(num_qubits).run(ps, -10.0, max_iters, hf)["gate_count"] == gates


def test_hf_state_zero_differs_from_the_hadamard_start():
    with_index = QuantumBrask(2).run(PauliSum.h2(), -10.0, 0, 0)
    without = QuantumBrask(2).run(PauliSum.h2(), -10.0, 0)
    assert with_index["gate_count"] == 0 and without["gate_count"] == 2
    assert with_index["final_energy"] == pytest.approx(reference_energy(H2_TERMS, 2, 0), abs=1e-12)
    assert without["final_energy"] == pytest.approx(reference_energy(H2_TERMS, 2, None), abs=1e-12)


@pytest.mark.parametrize("max_iters", [0, 5])
def test_converged_when_target_equals_final_energy(max_iters, capfd):
    result = QuantumBrask(1).run(_dyadic_sum(), -1.75, max_iters, 1)
    assert result["final_energy"] == -1.75
    assert result["converged"] is True
    below = QuantumBrask(1).run(_dyadic_sum(), math.nextafter(-1.75, -math.inf), max_iters, 1)
    assert below["converged"] is False


def test_nan_target_never_converges(capfd):
    result = QuantumBrask(1).run(_dyadic_sum(), math.nan, 60, 1)
    assert result["converged"] is False
    out = capfd.readouterr().out
    assert "Converged" not in out
    assert "Iter 50: Energy = -1.750000" in out


def test_nan_energy_is_not_converged():
    ps = PauliSum()
    ps.add_term(math.nan, "")
    result = QuantumBrask(1).run(ps, math.inf, 3, 0)
    assert math.isnan(result["final_energy"])
    assert result["converged"] is False


def test_run_leaves_the_hamiltonian_unchanged():
    ps = PauliSum.h2()
    before = [start_energy(2, ps, hf) for hf in (None, 0, 1, 2, 3)]
    QuantumBrask(2).run(ps, -10.0, 60)
    QuantumBrask(2).run(ps, -10.0, 20, 1)
    after = [start_energy(2, ps, hf) for hf in (None, 0, 1, 2, 3)]
    assert after == pytest.approx(before, abs=1e-14)
    assert after == pytest.approx([reference_energy(H2_TERMS, 2, hf) for hf in (None, 0, 1, 2, 3)])



# A Z (or I) on a qubit the state lacks reads bit 0 in every row: it contributes as if it were +1,
# at any qubit index a 64-bit integer holds, from every start.
@pytest.mark.parametrize(
    "num_qubits, terms, hf, energy",
    [
        (2, [(2.0, "Z5")], None, 2.0),
        (2, [(2.0, "Z5")], 3, 2.0),
        (2, [(0.5, ""), (2.0, "I5")], None, 2.5),
        (2, [(1.0, "Z0 Z3 I7")], 1, -1.0),
        (0, [(2.0, ""), (1.0, "Z3 I7"), (0.25, "Z0")], None, 3.25),
        (3, [(1.0, "Z1 Z64")], 2, -1.0),
        (3, [(-1.5, f"Z{2**64 - 1}"), (1.0, f"Z2 I{2**64 - 1}")], 4, -2.5),
    ],
    ids=stable_id,
)
def test_z_outside_the_register_reads_bit_zero(num_qubits, terms, hf, energy, capfd):
    ps = PauliSum()
    for coefficient, ops in terms:
        ps.add_term(coefficient, ops)
    assert start_energy(num_qubits, ps, hf) == pytest.approx(energy, abs=1e-14)
    capfd.readouterr()


# --- failures inside the run ----------------------------------------------------------------


def _x5():
    ps = PauliSum()
    ps.add_term(1.0, "X5")
    return ps


def _sum_of(*terms):
    # A factory of a sum of unit-weight terms, for the table below.
    def make():
        ps = PauliSum()
        for ops in terms:
            ps.add_term(1.0, ops)
        return ps
    make.__qualname__ = f"sum of {terms!r}"
    return make


@pytest.mark.parametrize(
    "num_qubits, hamiltonian, hf, message",
    [
        (2, PauliSum.h2, 4, r"Index out of bounds for state vector"),
        (2, PauliSum.h2, 2**64 - 1, r"Index out of bounds for state vector"),
        (0, PauliSum, 1, r"Index out of bounds for state vector"),
        (59, PauliSum.h2, None, r"Invalid layout"),
        (59, PauliSum.h2, 0, r"Invalid layout"),
        (64, PauliSum, None, r"Invalid layout"),
        (2**64 - 1, PauliSum.h2, None, r"Invalid layout"),
        (0, PauliSum.h2, None, r"index out of bounds: the len is 1 but the index is 3"),
        (2, _x5, None, r"index out of bounds: the len is 4 but the index is 3[2-5]"),
        # An X or Y outside the register is reported with a Z outside it beside it.
        (2, _sum_of("Z6 Y5"), None, r"index out of bounds: the len is 4 but the index is 32"),
        (2, _sum_of("Z9", "X1 Z2 X7"), 0, r"index out of bounds: the len is 4 but the index is 130"),
    ],
    ids=stable_id,
)
def test_internal_errors(num_qubits, hamiltonian, hf, message, internal_error, capfd):
    ps = hamiltonian()
    with pytest.raises(BaseException) as info:
        QuantumBrask(num_qubits).run(ps, 0.0, 5, hf)
    exc = info.value
    assert type(exc) is internal_error
    assert type(exc).__mro__ == (internal_error, BaseException, object)
    assert not isinstance(exc, Exception)
    assert re.fullmatch(message, str(exc))
    captured = capfd.readouterr()
    assert captured.out == ""
    assert re.search(message, captured.err)
    # The interpreter and the objects stay usable.
    assert QuantumBrask(2).run(PauliSum.h2(), -10.0, 0)["gate_count"] == 2


def test_internal_error_type_name(internal_error):
    assert internal_error.__name__ == "InternalError"
    assert not hasattr(zelt, "InternalError")


def test_state_too_large_for_memory_raises_memory_error(capfd):
    with pytest.raises(MemoryError):
        QuantumBrask(58).run(PauliSum(), 0.0, 0)
    assert capfd.readouterr().out == ""

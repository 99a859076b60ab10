"""Whole runs, byte for byte: progress lines on fd 1, the result and the OpenQASM text.

Every scripted run here is deterministic: the start circuit holds only Hadamards (or nothing) and
the only gate ever added is a CX on qubits 0 and 1, so no rotation is ever tuned at random. The
strategy adds that CX once the energy has stayed put (within 1e-4) for six decisions in a row, and
a progress line appears for every fiftieth iteration.
"""

import contextlib
import io
import math

import openqasm3
import pytest
from openqasm3 import ast

from conftest import H2_TERMS, LIH_TERMS, reference_energy
from zelt import PauliSum, QuantumBrask

ADD_CX = "Strategy: Adding CX on qubits [0, 1]"
HALT = "Strategy: Converged. Halting."
CX = "cx q[0], q[1];\n"

E_H2_HADAMARD = reference_energy(H2_TERMS, 2, None)  # |++>, unchanged by any number of CX
E_H2_1 = reference_energy(H2_TERMS, 2, 1)  # |01>: qubit 0 set
E_H2_3 = reference_energy(H2_TERMS, 2, 3)  # |11>: a CX from |01>
E_LIH_12 = reference_energy(LIH_TERMS, 4, 12)


def start(energy):
    return f"Starting Brask Loop. Initial Energy: {energy:.6f}"


def progress(k, energy, entropy):
    return f"Iter {k}: Energy = {energy:.6f} | Entropy = {entropy}"


def qasm(n, body=""):
    return f'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[{n}] q;\nbit[{n}] c;\n\n' + body


def hadamards(n):
    return "".join(f"h q[{q}];\n" for q in range(n))


def _zero_qubit_sum():
    ps = PauliSum()
    ps.add_term(0.5, "")
    ps.add_term(2.0, "Z5")  # a Z on a qubit the state lacks reads bit 0 everywhere
    return ps


def _x0():
    ps = PauliSum()
    ps.add_term(1.0, "X0")
    return ps


CASES = {
    "h2_8_iterations": dict(
        n=2, ham=PauliSum.h2, target=-10.0, iters=8, hf=None,
        lines=[start(E_H2_HADAMARD), progress(0, E_H2_HADAMARD, "2.0000"), ADD_CX],
        qasm=qasm(2, hadamards(2) + CX), energy=E_H2_HADAMARD, converged=False,
    ),
    "h2_8_iterations_nan_target": dict(
        n=2, ham=PauliSum.h2, target=math.nan, iters=8, hf=None,
        lines=[start(E_H2_HADAMARD), progress(0, E_H2_HADAMARD, "2.0000"), ADD_CX],
        qasm=qasm(2, hadamards(2) + CX), energy=E_H2_HADAMARD, converged=False,
    ),
    "h2_120_iterations": dict(
        n=2, ham=PauliSum.h2, target=-1.2, iters=120, hf=None,
        lines=[start(E_H2_HADAMARD), progress(0, E_H2_HADAMARD, "2.0000")]
        + [ADD_CX] * 8  # k = 6, 12, ..., 48
        + [progress(50, E_H2_HADAMARD, "2.0000")]
        + [ADD_CX] * 8  # k = 54, ..., 96
        + [progress(100, E_H2_HADAMARD, "2.0000")]
        + [ADD_CX] * 3,  # k = 102, 108, 114
        qasm=qasm(2, hadamards(2) + CX * 19), energy=E_H2_HADAMARD, converged=False,
    ),
    "h2_infinite_target_halts_at_once": dict(
        n=2, ham=PauliSum.h2, target=math.inf, iters=8, hf=None,
        lines=[start(E_H2_HADAMARD), HALT],
        qasm=qasm(2, hadamards(2)), energy=E_H2_HADAMARD, converged=True,
    ),
    "h2_no_iterations": dict(
        n=2, ham=PauliSum.h2, target=-10.0, iters=0, hf=None,
        lines=[start(E_H2_HADAMARD)],
        qasm=qasm(2, hadamards(2)), energy=E_H2_HADAMARD, converged=False,
    ),
    "h2_no_iterations_above_target": dict(
        n=2, ham=PauliSum.h2, target=0.0, iters=0, hf=None,
        lines=[start(E_H2_HADAMARD)],
        qasm=qasm(2, hadamards(2)), energy=E_H2_HADAMARD, converged=True,
    ),
    # From |01> each CX toggles between |01> and |11>; every energy change resets the count, so
    # CX gates come at k = 6, 13, 20, ..., 55.
    "h2_basis_state_1_60_iterations": dict(
        n=2, ham=PauliSum.h2, target=-10.0, iters=60, hf=1,
        lines=[start(E_H2_1), progress(0, E_H2_1, "0.0000")]
        + [ADD_CX] * 7
        + [progress(50, E_H2_3, "0.0000"), ADD_CX],
        qasm=qasm(2, CX * 8), energy=E_H2_1, converged=False,
    ),
    "lih_basis_state_12_converges_at_once": dict(
        n=4, ham=PauliSum.lih, target=-7.0, iters=5, hf=12,
        lines=[start(E_LIH_12), HALT],
        qasm=qasm(4), energy=E_LIH_12, converged=True,
    ),
    "empty_hamiltonian": dict(
        n=2, ham=PauliSum, target=-1.0, iters=7, hf=None,
        lines=[start(-0.0), progress(0, -0.0, "2.0000"), ADD_CX],
        qasm=qasm(2, hadamards(2) + CX), energy=-0.0, converged=False,
    ),
    "empty_hamiltonian_zero_target": dict(
        n=2, ham=PauliSum, target=0.0, iters=7, hf=None,
        lines=[start(-0.0), HALT],
        qasm=qasm(2, hadamards(2)), energy=-0.0, converged=True,
    ),
    # One amplitude of probability 1: its entropy share is (-1) * log2(1) = -0.0.
    "zero_qubits": dict(
        n=0, ham=_zero_qubit_sum, target=-1.0, iters=51, hf=None,
        lines=[start(2.5), progress(0, 2.5, "-0.0000"), progress(50, 2.5, "-0.0000")],
        qasm=qasm(0), energy=2.5, converged=False,
    ),
    # One qubit: the stagnation never adds a CX.
    "one_qubit_hadamard": dict(
        n=1, ham=_x0, target=-1.0, iters=60, hf=None,
        lines=[start(1.0), progress(0, 1.0, "1.0000"), progress(50, 1.0, "1.0000")],
        qasm=qasm(1, hadamards(1)), energy=1.0, converged=False,
    ),
}  # fmt: skip


@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_whole_run(case, capfd):
    result = QuantumBrask(case["n"]).run(case["ham"](), case["target"], case["iters"], case["hf"])
    out = capfd.readouterr().out
    assert out == "".join(line + "\n" for line in case["lines"])
    assert result["qasm"] == case["qasm"]
    assert result["gate_count"] == case["qasm"].count(";\n") - 4
    assert result["converged"] is case["converged"]
    assert result["final_energy"] == pytest.approx(case["energy"], abs=1e-12)
    if case["energy"] == 0.0:
        assert math.copysign(1.0, result["final_energy"]) == -1.0


def test_runs_on_one_object_do_not_share_strategy_state(capfd):
    qb = QuantumBrask(2)
    ps = PauliSum.h2()
    first = qb.run(ps, -10.0, 11)
    first_out = capfd.readouterr().out
    second = qb.run(ps, -10.0, 11)
    # Had the stagnation count carried over, the second run would add its CX earlier or twice.
    assert capfd.readouterr().out == first_out
    assert first_out.count(ADD_CX) == 1
    assert first["qasm"] == second["qasm"] == qasm(2, hadamards(2) + CX)


def _gates(program):
    gates = []
    for stmt in program.statements:
        if isinstance(stmt, ast.QuantumGate):
            qubits = []
            for q in stmt.qubits:
                assert isinstance(q, ast.IndexedIdentifier) and q.name.name == "q"
                [[index]] = q.indices
                qubits.append(index.value)
            gates.append((stmt.name.name, stmt.arguments, tuple(qubits)))
    return gates


@pytest.mark.parametrize("n", [0, 2, 5])
def test_qasm_of_a_real_run_parses(n):
    ps = PauliSum()
    ps.add_term(0.25, "Z0" if n else "")
    result = QuantumBrask(n).run(ps, -10.0, 30)
    program = openqasm3.parse(result["qasm"])
    assert program.version == "3.0"
    include, qubits, bits, *rest = program.statements
    assert isinstance(include, ast.Include) and include.filename == "stdgates.inc"
    assert isinstance(qubits, ast.QubitDeclaration)
    assert qubits.qubit.name == "q" and qubits.size.value == n
    assert isinstance(bits, ast.ClassicalDeclaration) and bits.identifier.name == "c"
    assert isinstance(bits.type, ast.BitType) and bits.type.size.value == n
    assert bits.init_expression is None
    adds = 4 if n > 1 else 0  # k = 6, 12, 18, 24
    expected = [("h", [], (q,)) for q in range(n)] + [("cx", [], (0, 1))] * adds
    assert _gates(program) == expected
    assert len(rest) == len(expected) == result["gate_count"]


def test_progress_lines_bypass_python_level_stdout(capfd):
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        QuantumBrask(2).run(PauliSum.h2(), math.inf, 3)
    assert buffer.getvalue() == ""
    assert capfd.readouterr().out == f"{start(E_H2_HADAMARD)}\n{HALT}\n"

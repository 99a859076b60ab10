"""The zelt_vqe package beside zelt: zelt neither imports nor exposes it, importing it adds
nothing to zelt, it reads zelt's PauliSum, and its entry points are documented with types."""

import importlib.resources
import subprocess
import sys

import pytest
import zelt
import zelt_vqe


def run_python(code):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_import_zelt_does_not_import_or_expose_zelt_vqe():
    out = run_python(
        "import sys, zelt\n"
        "print(sorted(m for m in sys.modules if m.startswith('zelt_vqe')),"
        " [a for a in dir(zelt) if 'vqe' in a.lower()])")
    assert out.split() == ["[]", "[]"]


def test_importing_zelt_vqe_adds_nothing_to_zelt():
    out = run_python(
        "import zelt\n"
        "before = {a: id(getattr(zelt, a)) for a in dir(zelt)}\n"
        "import zelt_vqe\n"
        "after = {a: id(getattr(zelt, a)) for a in dir(zelt)}\n"
        "print(before == after)")
    assert out.strip() == "True"


def test_entry_points_exist_and_are_documented():
    for name in ["Ansatz", "Hamiltonian", "pool", "pool_gradients", "ground_energy", "adapt"]:
        entry = getattr(zelt_vqe, name)
        assert entry.__doc__ and entry.__doc__.strip(), name
    files = [f.name for f in importlib.resources.files("zelt_vqe").iterdir()]
    assert "py.typed" in files
    assert any(name.endswith(".pyi") for name in files), files


def test_reads_a_pauli_sum_without_changing_it():
    ps = zelt.PauliSum()
    ps.add_term(0.5, "Z0 Z1")
    ps.add_term(-0.25, "X0 X1")
    before = zelt.QuantumBrask(2).run(ps, 0.0, 0, 1)["final_energy"]
    ansatz = zelt_vqe.Ansatz(2, 1, [[(0.5, "X0 Y1"), (-0.5, "Y0 X1")]])
    energy = ansatz.energy(ps, [0.3])
    assert abs(energy - ansatz.energy([(0.5, "Z0 Z1"), (-0.25, "X0 X1")], [0.3])) < 1e-15
    assert zelt_vqe.Hamiltonian(ps).num_terms == 2
    # The start state's energy, as zelt measures it, is what the ansatz gives at angle 0; and
    # zelt still gives it afterwards with the same object.
    assert ansatz.energy(ps, [0.0]) == before
    assert zelt.QuantumBrask(2).run(ps, 0.0, 0, 1)["final_energy"] == before


@pytest.mark.parametrize("kind, expected, message", [
    ("internal", None, "the message"),  # zelt's internal error type
    ("input", ValueError, "Invalid qubit index"),  # the library's own messages
    ("argument", ValueError, "the message"),
    ("memory", MemoryError, "the message"),
    ("ranks", RuntimeError, "the message"),
    ("other", None, "the message"),  # any other C++ exception is an internal error too
])
def test_cpp_errors_reach_python_as_the_zelt_module_raises_them(kind, expected, message,
                                                                internal_error, capfd):
    from zelt_vqe import _engine

    expected = expected or internal_error
    with pytest.raises(BaseException) as caught:
        _engine._throw(kind, "the message")
    assert type(caught.value) is expected
    assert str(caught.value) == message
    report = capfd.readouterr().err
    if expected is internal_error:
        # The one type, with its report on standard error, as from zelt.
        assert report.startswith("zelt: internal error at ") and report.endswith(": the message\n")
    else:
        assert report == ""

"""Shape of the two Python classes: finality, slots, docstrings, signatures and argument checking."""

import inspect
import math
import re
import weakref

import pytest

from conftest import start_energy
from zelt import PauliSum, QuantumBrask

ADD_TERM_DOC = 'Adds a term to the Hamiltonian.\nops_str format: "Z0 X1 Y2"'
RUN_DOC = (
    "Runs a simulation with a custom Hamiltonian.\n"
    "hf_state_idx: Optional index for Hartree-Fock initialization (e.g., 12 for |1100>)."
)


def _instances():
    return [PauliSum(), QuantumBrask(2)]


@pytest.mark.parametrize("cls", [PauliSum, QuantumBrask])
def test_class_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("obj", _instances(), ids=["PauliSum", "QuantumBrask"])
def test_instances_have_no_dict_and_no_weakref(obj):
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("cls", [PauliSum, QuantumBrask])
def test_class_reports_builtins_module(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__


def test_class_docstrings_and_text_signatures():
    assert PauliSum.__doc__ == "Wrapper for PauliSum to be exposed to Python"
    assert PauliSum.__text_signature__ == "()"
    # An empty class docstring: CPython reports None (static type) or "" (heap type).
    assert QuantumBrask.__doc__ in (None, "")
    assert QuantumBrask.__text_signature__ == "(num_qubits)"


@pytest.mark.parametrize(
    "func, text_signature, doc",
    [
        (PauliSum.add_term, "($self, coefficient, ops_str)", ADD_TERM_DOC),
        (PauliSum.h2, "()", "Factory for H2 Hamiltonian (convenience)"),
        (PauliSum.lih, "()", "Factory for LiH Hamiltonian (convenience)"),
        (QuantumBrask.run, "($self, hamiltonian, target_energy, max_iters, hf_state_idx=None)", RUN_DOC),
    ],
    ids=["add_term", "h2", "lih", "run"],
)
def test_method_docstrings_and_text_signatures(func, text_signature, doc):
    assert func.__text_signature__ == text_signature
    assert func.__doc__ == doc


@pytest.mark.parametrize(
    "obj, expected",
    [
        (PauliSum, "()"),
        (QuantumBrask, "(num_qubits)"),
        (PauliSum.add_term, "(self, /, coefficient, ops_str)"),
        (PauliSum().add_term, "(coefficient, ops_str)"),
        (PauliSum.h2, "()"),
        (PauliSum().lih, "()"),
        (QuantumBrask.run, "(self, /, hamiltonian, target_energy, max_iters, hf_state_idx=None)"),
        (QuantumBrask(1).run, "(hamiltonian, target_energy, max_iters, hf_state_idx=None)"),
    ],
    ids=lambda v: None if isinstance(v, str) else getattr(v, "__qualname__", None),
)
def test_inspect_signature(obj, expected):
    assert str(inspect.signature(obj)) == expected


def test_run_default_for_hf_state_idx_is_none():
    param = inspect.signature(QuantumBrask.run).parameters["hf_state_idx"]
    assert param.default is None
    assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


# Names a native class may carry in its own dictionary without adding a Python entry point.
_PLUMBING = {"__new__", "__doc__", "__module__"}


@pytest.mark.parametrize(
    "cls, entry_points",
    [(PauliSum, {"add_term", "h2", "lih"}), (QuantumBrask, {"run"})],
)
def test_exactly_the_listed_entry_points(cls, entry_points):
    assert set(vars(cls)) - _PLUMBING == entry_points
    assert [n for n in dir(cls) if not n.startswith("_")] == sorted(entry_points)


@pytest.mark.parametrize("obj", _instances(), ids=["PauliSum", "QuantumBrask"])
def test_no_length_iteration_or_value_comparison(obj):
    with pytest.raises(TypeError):
        len(obj)
    with pytest.raises(TypeError):
        iter(obj)
    with pytest.raises(TypeError):
        obj < obj
    other = type(obj)() if type(obj) is PauliSum else QuantumBrask(2)
    assert obj == obj and obj != other
    assert hash(obj) == hash(obj)
    assert re.fullmatch(rf"<{type(obj).__name__} object at 0x[0-9a-fA-F]+>", repr(obj))


@pytest.mark.parametrize("factory, n, hf", [("h2", 2, 0), ("lih", 4, 12)])
def test_factories_through_class_and_instance_return_new_objects(factory, n, hf):
    holder = PauliSum()
    from_class = getattr(PauliSum, factory)()
    from_instance = getattr(holder, factory)()
    again = getattr(PauliSum, factory)()
    objects = [holder, from_class, from_instance, again]
    assert all(type(o) is PauliSum for o in objects)
    assert len({id(o) for o in objects}) == 4
    # The instance it was called through stays empty: an empty sum has energy -0.0.
    holder_energy = start_energy(n, holder, hf)
    assert holder_energy == 0.0 and math.copysign(1.0, holder_energy) == -1.0
    energies = [start_energy(n, o, hf) for o in (from_class, from_instance, again)]
    assert energies[0] < -1.0
    assert energies == pytest.approx([energies[0]] * 3, abs=1e-12)


_PS = PauliSum()
_QB = QuantumBrask(2)


@pytest.mark.parametrize(
    "call",
    [
        lambda: PauliSum(1),
        lambda: PauliSum(x=1),
        lambda: PauliSum.h2(1),
        lambda: PauliSum.lih(x=1),
        lambda: _PS.h2(_PS),
        lambda: _PS.add_term(1.0),
        lambda: _PS.add_term(ops_str="Z0"),
        lambda: _PS.add_term(1.0, "Z0", 2),
        lambda: _PS.add_term(1.0, "Z0", extra=2),
        lambda: _PS.add_term(1.0, coefficient=2.0),
        lambda: _PS.add_term(1.0, "Z0", coefficient=2.0),
        lambda: PauliSum.add_term(1.0, "Z0"),
        lambda: QuantumBrask(),
        lambda: QuantumBrask(1, 2),
        lambda: QuantumBrask(qubits=2),
        lambda: QuantumBrask(2, num_qubits=2),
        lambda: _QB.run(),
        lambda: _QB.run(_PS, 0.0),
        lambda: _QB.run(_PS, 0.0, 1, None, None),
        lambda: _QB.run(_PS, 0.0, 1, seed=1),
        lambda: _QB.run(_PS, 0.0, max_iter=1),
        lambda: _QB.run(_PS, 0.0, 1, max_iters=1),
        lambda: QuantumBrask.run(_PS, 0.0, 1),
    ],
)
def test_wrong_argument_counts_and_unknown_keywords_raise_type_error(call, capfd):
    with pytest.raises(TypeError):
        call()
    assert capfd.readouterr().out == ""


def test_keywords_are_accepted_for_every_parameter(capfd):
    ps = PauliSum()
    assert ps.add_term(ops_str="Z0", coefficient=0.5) is None
    qb = QuantumBrask(num_qubits=1)
    result = qb.run(max_iters=0, hf_state_idx=1, target_energy=0.0, hamiltonian=ps)
    assert result["final_energy"] == -0.5
    assert capfd.readouterr().out == "Starting Brask Loop. Initial Energy: -0.500000\n"

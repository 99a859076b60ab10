"""The type information that ships with the installed module, as type checkers see it.

zelt is a single compiled module, so its stub travels as the stub-only package `zelt-stubs` beside
it (PEP 561). mypy and pyright are run on small scripts against the installed package, from an
empty folder so that nothing of the source tree is on their path; stubtest compares the stub with
the runtime signatures.
"""

import ast
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zelt

# Every use here is right; mypy --strict and pyright must accept all of it.
GOOD = '''\
from typing import TYPE_CHECKING

import zelt

if TYPE_CHECKING:
    from typing_extensions import assert_type

    from zelt import RunResult


def search(n: int, hamiltonian: zelt.PauliSum, start: "int | None") -> "RunResult":
    return zelt.QuantumBrask(n).run(hamiltonian, -1.1, 10, hf_state_idx=start)


h = zelt.PauliSum()
h.add_term(0.5, "Z0 X1")
h.add_term(1, ops_str="Z1")
h.add_term(coefficient=True, ops_str="")
result = search(2, zelt.PauliSum.h2(), None)
if TYPE_CHECKING:
    assert_type(result["final_energy"], float)
    assert_type(result["gate_count"], int)
    assert_type(result["execution_time_ms"], int)
    assert_type(result["converged"], bool)
    assert_type(result["qasm"], str)
    assert_type(zelt.PauliSum.lih(), zelt.PauliSum)
    assert_type(h.add_term(0.5, "Z0"), None)
    # The dictionary has exactly these keys: one missing or one more would not type-check.
    literal: RunResult = {
        "final_energy": -1.0,
        "gate_count": 0,
        "execution_time_ms": 0,
        "converged": True,
        "qasm": "",
    }
zelt.QuantumBrask(num_qubits=4).run(
    hamiltonian=zelt.PauliSum.lih(), target_energy=-7.5, max_iters=3, hf_state_idx=12
)
names: "list[str]" = zelt.__all__

import zelt_interop

with zelt_interop.quiet():
    zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -1.13, 10, hf_state_idx=1)
full: str = zelt_interop.with_start_state(result["qasm"], 1)
if TYPE_CHECKING:
    assert_type(zelt_interop.from_openfermion(object()), zelt.PauliSum)
    assert_type(zelt_interop.from_qiskit(object()), zelt.PauliSum)
    assert_type(zelt_interop.from_pennylane(object()), zelt.PauliSum)
    assert_type(zelt_interop.ground_energy(object()), float)
'''

# Every line marked "# bad" is an error for both checkers, and no other line is.
BAD = '''\
import zelt

h = zelt.PauliSum()
result = zelt.QuantumBrask(2).run(h, -1.0, 5)
zelt.QuantumBrask(2.0)  # bad: a float qubit count
zelt.QuantumBrask("2")  # bad
zelt.QuantumBrask(2).run(h, -1.0)  # bad: max_iters missing
zelt.QuantumBrask(2).run(zelt.QuantumBrask(2), -1.0, 5)  # bad: not a PauliSum
zelt.QuantumBrask(2).run(h, "low", 5)  # bad
zelt.QuantumBrask(2).run(h, -1.0, 5, hf_state_idx=1.5)  # bad
zelt.QuantumBrask(2).run(h, -1.0, 5, start=1)  # bad: no such parameter
h.add_term("0.5", "Z0")  # bad
h.add_term(0.5, 3)  # bad
h.add_term(0.5, "Z0").add_term(1.0, "Z1")  # bad: add_term returns None
zelt.PauliSum(3)  # bad
result["final_energy"].upper()  # bad
result["fidelity"]  # bad: no such key
text: str = result["gate_count"]  # bad
zelt.InternalError  # bad: not a module attribute
zelt.QuantumBrask(2).num_qubits  # bad: not readable




class Mine(zelt.PauliSum):  # bad: the class is final
    pass


import zelt_interop

zelt_interop.with_start_state(result["qasm"], 1.5)  # bad: not an index
zelt_interop.with_start_state(b"OPENQASM", 1)  # bad
zelt_interop.ground_energy(h).upper()  # bad: a float
zelt_interop.from_qiskit(h).add_term(1.0, "Z0").add_term(1.0, "Z1")  # bad
zelt_interop.quiet(1)  # bad
zelt_interop.to_qiskit  # bad: no such function
'''


def bad_lines() -> set[int]:
    return {i for i, line in enumerate(BAD.splitlines(), start=1) if "# bad" in line}


@pytest.fixture
def scripts(tmp_path: Path) -> Path:
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    return tmp_path


def checker_env() -> dict[str, str]:
    env = dict(os.environ)
    for name in ("PYTHONPATH", "MYPYPATH"):
        env.pop(name, None)
    return env


def test_stub_is_installed_as_a_stub_package() -> None:
    site = Path(zelt.__file__).resolve().parent
    assert (site / "zelt-stubs" / "__init__.pyi").is_file()
    # The converters are a typed package of their own (PEP 561 marker and stub).
    assert (site / "zelt_interop" / "py.typed").is_file()
    assert (site / "zelt_interop" / "__init__.pyi").is_file()


def test_mypy_strict_sees_the_installed_stub(scripts: Path) -> None:
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--python-executable", sys.executable, "--show-error-codes", "good.py", "bad.py"],
        cwd=scripts, capture_output=True, text=True, env=checker_env(), timeout=300,
    )
    out = run.stdout + run.stderr
    assert "import-not-found" not in out and "import-untyped" not in out, out
    errors = re.findall(r"^(good|bad)\.py:(\d+): error:", out, flags=re.MULTILINE)
    assert [line for file, line in errors if file == "good"] == [], out
    assert {int(line) for file, line in errors if file == "bad"} == bad_lines(), out


def test_pyright_sees_the_installed_stub(scripts: Path) -> None:
    run = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         "good.py", "bad.py"],
        cwd=scripts, capture_output=True, text=True, env=checker_env(), timeout=300,
    )
    report = json.loads(run.stdout)
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"]
    missing = [d for d in errors if d.get("rule") in ("reportMissingImports",
                                                      "reportMissingModuleSource")]
    assert not missing, missing
    by_file: dict[str, set[int]] = {"good.py": set(), "bad.py": set()}
    for d in errors:
        by_file[Path(d["file"]).name].add(d["range"]["start"]["line"] + 1)
    assert by_file["good.py"] == set(), errors
    assert by_file["bad.py"] == bad_lines(), errors


@pytest.mark.parametrize("module", ["zelt", "zelt_interop"])
def test_stubtest_matches_the_runtime(tmp_path: Path, module: str) -> None:
    # RunResult exists only for annotations; everything else must agree with the runtime.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("zelt.RunResult\n")
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--allowlist", str(allowlist),
         "--ignore-unused-allowlist"],
        cwd=tmp_path, capture_output=True, text=True, env=checker_env(), timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_result_dictionary_matches_its_typed_dict() -> None:
    # The stub's RunResult fields, in order, against a real result.
    stub = Path(zelt.__file__).resolve().parent / "zelt-stubs" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    (run_result,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "RunResult"]
    fields = [(n.target.id, n.annotation.id) for n in run_result.body
              if isinstance(n, ast.AnnAssign)]
    result = zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -1.13, 20)
    assert [name for name, _ in fields] == list(result)
    assert [kind for _, kind in fields] == [type(v).__name__ for v in result.values()]

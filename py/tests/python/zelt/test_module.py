"""The zelt module object: its attributes, and how it behaves on repeated or foreign initialisation."""

import os
import subprocess
import sys
import textwrap

import zelt


def test_module_docstring():
    assert zelt.__doc__ == "Python module for Talvenor"


def test_all_lists_the_classes_in_registration_order():
    assert zelt.__all__ == ["QuantumBrask", "PauliSum"]
    assert type(zelt.__all__) is list


def test_no_other_public_attributes():
    public = [name for name in dir(zelt) if not name.startswith("_")]
    assert sorted(public) == ["PauliSum", "QuantumBrask"]
    assert isinstance(zelt.QuantumBrask, type)
    assert isinstance(zelt.PauliSum, type)


def _run_child(body):
    """Runs body in a fresh interpreter that imports the same zelt file as this process."""
    prelude = f"import sys\nsys.path.insert(0, {os.path.dirname(zelt.__file__)!r})\n"
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_second_initialisation_returns_the_first_module_object():
    out = _run_child(
        """
        import ctypes
        import importlib.machinery
        import importlib.util
        import zelt

        loader = importlib.machinery.ExtensionFileLoader("zelt", zelt.__file__)
        module_spec = importlib.util.spec_from_file_location("zelt", zelt.__file__, loader=loader)
        again = importlib.util.module_from_spec(module_spec)
        print(again is zelt, again.PauliSum is zelt.PauliSum)

        init = ctypes.PyDLL(zelt.__file__).PyInit_zelt
        init.restype = ctypes.py_object
        direct = init()
        print(direct is zelt, direct.__all__ is zelt.__all__)
        """
    )
    assert out.split() == ["True"] * 4


_SUBINTERP_IMPORT = textwrap.dedent(
    """
    import os
    try:
        import zelt
    except ImportError:
        os.write(1, b"ImportError\\n")
    except BaseException as exc:
        os.write(1, ("other " + type(exc).__name__ + "\\n").encode())
    else:
        os.write(1, b"imported\\n")
    """
)


def test_import_from_a_sub_interpreter_fails_with_import_error():
    # _testcapi ships with CPython; on a Python built without it the import below fails the test
    # instead of skipping it.
    out = _run_child(
        f"""
        import _testcapi
        import zelt

        code = "import sys\\nsys.path.insert(0, " + repr(sys.path[0]) + ")\\n" + {_SUBINTERP_IMPORT!r}
        sys.stdout.flush()
        status = _testcapi.run_in_subinterp(code)
        sys.stdout.flush()
        print("status", status)
        # The main interpreter's module stays usable.
        print(zelt.QuantumBrask(1).run(zelt.PauliSum(), 0.0, 0)["gate_count"])
        """
    )
    lines = [line for line in out.splitlines() if not line.startswith("Starting Brask Loop")]
    assert lines == ["ImportError", "status 0", "1"]

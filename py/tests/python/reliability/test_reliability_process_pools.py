"""Internal errors across process boundaries: pickling (the type is not a module attribute) and the
process pools that carry a worker's error back to the caller."""

import pickle
import subprocess
import sys
import textwrap

import pytest

import zelt

CHILD_TIMEOUT_S = 120
MESSAGE = "Index out of bounds for state vector"


def raise_internal_error():
    zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), 0.0, 1, hf_state_idx=4)


@pytest.fixture
def raised(internal_error, capfd):
    with pytest.raises(internal_error) as caught:
        raise_internal_error()
    capfd.readouterr()
    return caught.value


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_internal_error_survives_pickling_with_its_type_and_message(raised, internal_error, protocol):
    raised.detail = "kept"  # an attribute set on the instance travels too
    copy = pickle.loads(pickle.dumps(raised, protocol))
    assert type(copy) is internal_error
    assert copy.args == (MESSAGE,)
    assert str(copy) == MESSAGE
    assert copy.detail == "kept"
    # Nothing was added to the module for it.
    assert zelt.__all__ == ["QuantumBrask", "PauliSum"]
    assert not hasattr(zelt, "InternalError")


def test_a_fresh_interpreter_unpickles_it_without_importing_zelt_first(raised):
    source = textwrap.dedent(
        f"""
        import pickle, sys
        assert "zelt" not in sys.modules
        error = pickle.loads({pickle.dumps(raised)!r})
        assert sys.modules["zelt"].__file__ == {zelt.__file__!r}
        print(type(error).__module__, type(error).__name__, isinstance(error, Exception), error)
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=CHILD_TIMEOUT_S
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"zelt InternalError False {MESSAGE}\n"


POOL_SCRIPT = '''
import concurrent.futures, multiprocessing, sys
import zelt

def fail():
    zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), 0.0, 1, hf_state_idx=4)

def fail_caught(_):
    # multiprocessing.Pool loses a worker to a BaseException; catching it in the function and
    # returning it lets the pool deliver it.
    try:
        fail()
    except BaseException as error:
        return error

if __name__ == "__main__":
    method, module_file = sys.argv[1:]
    assert zelt.__file__ == module_file, zelt.__file__
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
        try:
            executor.submit(fail).result(timeout=60)
        except BaseException as error:
            print("executor", type(error).__module__, type(error).__name__, error, flush=True)
    with context.Pool(1) as pool:
        for error in pool.map(fail_caught, range(2)):
            print("pool", type(error).__module__, type(error).__name__, error, flush=True)
'''


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_process_pools_deliver_the_workers_internal_error(method, tmp_path):
    script = tmp_path / "pools.py"
    script.write_text(POOL_SCRIPT)
    proc = subprocess.run(
        [sys.executable, str(script), method, zelt.__file__],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT_S,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines() == [
        f"executor zelt InternalError {MESSAGE}",
        f"pool zelt InternalError {MESSAGE}",
        f"pool zelt InternalError {MESSAGE}",
    ]
    # Each worker wrote the error's report to its standard error.
    assert proc.stderr.count(f": {MESSAGE}\n") == 3

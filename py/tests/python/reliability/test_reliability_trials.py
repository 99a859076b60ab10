"""Reliability trials: memory exhaustion, fork, errors from the pool, broken standard output,
concurrent threads, extreme inputs and a short soak.

Whatever could hang or kill the interpreter runs in a child interpreter with a timeout."""

import math
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zelt
from conftest import H2_TERMS, LIH_TERMS, build_sum, dense_operator, reference_energy, start_energy
from zelt import PauliSum, QuantumBrask

# A hang in a child (a deadlocked pool, a blocked write) fails the test instead of stalling the run.
CHILD_TIMEOUT_S = 120

H2_START = reference_energy(H2_TERMS, 2)

CHILD_PRELUDE = f"""
import os, sys
import zelt
assert zelt.__file__ == {zelt.__file__!r}, zelt.__file__
"""


def run_child(source, *, stdout=subprocess.PIPE, pass_fds=(), env=None):
    """Runs `source` in a fresh interpreter that imports the same zelt."""
    return subprocess.run(
        [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(source)],
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        pass_fds=pass_fds,
        timeout=CHILD_TIMEOUT_S,
        env=env,
    )


def check_child(proc):
    assert proc.returncode == 0, f"child exited with {proc.returncode}\nstderr:\n{proc.stderr[-4000:]}"
    return proc


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def interpreter_still_usable():
    assert start_energy(2, PauliSum.h2()) == pytest.approx(H2_START, abs=1e-12)


# --- Memory exhaustion -----------------------------------------------------------------------


@pytest.mark.parametrize("num_qubits", [34, 40, 58])
@pytest.mark.parametrize("hf_state_idx", [None, 0])
def test_state_larger_than_memory_raises_memory_error_before_anything(num_qubits, hf_state_idx, capfd):
    with pytest.raises(MemoryError, match=f"{num_qubits} qubits"):
        QuantumBrask(num_qubits).run(PauliSum.h2(), -1.0, 5, hf_state_idx)
    assert capfd.readouterr().out == ""
    interpreter_still_usable()


@pytest.mark.parametrize("num_qubits", [59, 64, 2**64 - 1])
def test_qubit_count_beyond_any_layout_is_an_internal_error(num_qubits, internal_error, capfd):
    machine = QuantumBrask(num_qubits)  # the constructor accepts any count
    with pytest.raises(internal_error, match="^Invalid layout$"):
        machine.run(PauliSum.h2(), -1.0, 5)
    captured = capfd.readouterr()
    assert captured.out == ""
    assert "Invalid layout" in captured.err
    interpreter_still_usable()


# 24 qubits: 256 MiB per state. The limit is set above what the child has mapped once its pool is
# running, so only the search's own blocks can fail.
ADDRESS_SPACE_CHILD = """
import resource
from zelt import PauliSum, QuantumBrask
def mapped():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
def threads():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("Threads:"))
# Start the pool under no limit, every worker of it: the pool starts its workers on demand and
# asynchronously, so on busy CPUs one search may leave some unstarted, and a worker that starts
# under the limit cannot get its thread-local data (glibc aborts the process).
import os, time
before, deadline = threads(), time.monotonic() + 10
while True:
    QuantumBrask(17).run(PauliSum.lih(), -100.0, 1)
    if threads() - before >= len(os.sched_getaffinity(0)) - 1 or time.monotonic() > deadline:
        break
    time.sleep(0.05)
reference = QuantumBrask(16).run(PauliSum.lih(), -100.0, 2)["final_energy"]
headroom = {headroom_mib} << 20
limit = mapped() + headroom
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
for attempt in range(3):
    try:
        QuantumBrask(24).run(PauliSum.lih(), -100.0, 2, {hf})
    except MemoryError:
        pass
    else:
        raise SystemExit("a 24-qubit search ran within %d MiB" % {headroom_mib})
# Usable under the same limit: what failed was given back.
assert QuantumBrask(16).run(PauliSum.lih(), -100.0, 2)["final_energy"] == reference
small = PauliSum(); small.add_term(0.5, "Z0 X1"); small.add_term(-1.0, "")
assert QuantumBrask(2).run(small, -100.0, 1, 0)["final_energy"] == -1.0
# The pool starts its workers asynchronously, so one may still be starting as the child exits;
# under the cap glibc aborts a thread it cannot give thread-local data (on busy CPUs, after the
# checks above had passed). The limit goes before the exit.
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("done")
"""


@pytest.mark.parametrize(
    "headroom_mib",
    [128, 400],  # the start state itself fails; the start state fits but its evaluation copy does not
    ids=["start-state", "evaluation-copy"],
)
@pytest.mark.parametrize("hf", ["None", "0"])
def test_address_space_limit_gives_memory_error(headroom_mib, hf):
    # One malloc arena: glibc reserves 64 MiB of address space (128 MiB while it aligns it) for a
    # thread's arena when that thread first allocates, so a pool worker's first allocation after
    # the cap could take the whole headroom and fail a later 1 MiB search (seen once on 2 busy
    # CPUs). With one arena only the searches' own blocks count against the cap.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    source = ADDRESS_SPACE_CHILD.format(headroom_mib=headroom_mib, hf=hf)
    proc = check_child(run_child(source, env=env))
    assert proc.stdout.endswith("done\n")


def test_search_leaves_no_block_resident(capfd):
    # A 24-qubit state is 256 MiB; with a start index every page of it is written.
    QuantumBrask(4).run(PauliSum.lih(), -100.0, 1)
    before = resident_kib()
    for hf_state_idx in (0, None):
        QuantumBrask(24).run(PauliSum.lih(), -100.0, 1, hf_state_idx)
        growth_mib = (resident_kib() - before) / 1024
        assert growth_mib < 64, f"{growth_mib:.0f} MiB still resident after the search (hf_state_idx={hf_state_idx})"
    capfd.readouterr()


# --- Errors raised inside parallel sums ----------------------------------------------------


def off_register_sum(num_qubits):
    # Many terms, so that the sum over terms is spread over the pool, then one that leaves the state.
    hamiltonian = build_sum(LIH_TERMS * 12)
    hamiltonian.add_term(0.5, f"Z1 X{num_qubits + 5}")
    return hamiltonian


def test_index_error_in_a_parallel_sum_reaches_the_caller_and_the_pool_recovers(internal_error, capfd):
    bad = off_register_sum(20)
    expected = f"index out of bounds: the len is {2**20} but the index is {2**25}"
    reference = QuantumBrask(20).run(PauliSum.lih(), -100.0, 2)["final_energy"]
    for hf_state_idx in (None, 0, 3):
        with pytest.raises(internal_error) as caught:
            QuantumBrask(20).run(bad, -100.0, 3, hf_state_idx)
        assert str(caught.value) == expected
        assert not isinstance(caught.value, Exception)
    assert QuantumBrask(20).run(PauliSum.lih(), -100.0, 2)["final_energy"] == reference
    assert capfd.readouterr().err.count(expected) == 3


def test_a_thousand_failing_calls_leave_nothing_behind(internal_error, capfd):
    # 2^17 amplitudes: the clear and the copy run on the pool before the energy fails.
    bad = build_sum([("Z0", 1.0), ("Z1 X21", 0.5)])
    good = PauliSum.lih()
    reference = QuantumBrask(17).run(good, -100.0, 2, 0)["final_energy"]
    for _ in range(50):
        with pytest.raises(internal_error):
            QuantumBrask(17).run(bad, -100.0, 1, 0)
    before = resident_kib()
    for _ in range(1000):
        with pytest.raises(internal_error, match="^index out of bounds: the len is 131072 but the index is 2097152$"):
            QuantumBrask(17).run(bad, -100.0, 1, 0)
    growth_kib = resident_kib() - before
    capfd.readouterr()
    assert growth_kib < 4096, f"resident memory grew by {growth_kib} KiB over 1000 failing calls"
    assert QuantumBrask(17).run(good, -100.0, 2, 0)["final_energy"] == reference


# --- Fork ----------------------------------------------------------------------------------


def test_forked_children_search_correctly_after_the_pool_ran():
    proc = run_child(
        """
        from zelt import PauliSum, QuantumBrask
        h = PauliSum.lih()
        def search(num_qubits):
            return QuantumBrask(num_qubits).run(h, -100.0, 3)["final_energy"]
        parent = search(18)   # the pool is up and warm
        def child(depth):
            result = QuantumBrask(18).run(h, -100.0, 3)["final_energy"]
            if result != parent:
                os._exit(3)
            if depth:
                pid = os.fork()
                if pid == 0:
                    child(depth - 1)
                _, status = os.waitpid(pid, 0)
                os._exit(0 if status == 0 else 4)
            os._exit(0)
        pids = []
        for depth in (0, 0, 1):
            pid = os.fork()
            if pid == 0:
                child(depth)
            pids.append(pid)
        statuses = [os.waitpid(pid, 0)[1] for pid in pids]
        assert statuses == [0, 0, 0], statuses
        import multiprocessing as mp
        with mp.get_context("fork").Pool(2) as pool:
            results = pool.map(search, [18] * 4)
        assert results == [parent] * 4
        assert QuantumBrask(18).run(h, -100.0, 3)["final_energy"] == parent
        sys.stderr.write("done\\n")
        """,
        stdout=subprocess.DEVNULL,
    )
    check_child(proc)
    assert proc.stderr.endswith("done\n")


# --- Broken standard output ----------------------------------------------------------------

BROKEN_OUTPUT_CHILD = """
from zelt import PauliSum, QuantumBrask
mode = {mode!r}
saved = os.dup(1)
if mode == "closed":
    os.close(1)
elif mode == "full":
    fd = os.open("/dev/full", os.O_WRONLY); os.dup2(fd, 1); os.close(fd)
elif mode == "reader-gone":
    r, w = os.pipe(); os.close(r); os.dup2(w, 1); os.close(w)
h = PauliSum.h2()
for _ in range(3):
    try:
        QuantumBrask(2).run(h, -10.0, 5)
    except BaseException as e:
        assert not isinstance(e, Exception), type(e)
        sys.stderr.write("caught %s: %s\\n" % (type(e).__name__, e))
    else:
        raise SystemExit("the search ran with a broken standard output")
os.dup2(saved, 1)
assert abs(QuantumBrask(2).run(h, -10.0, 0)["final_energy"] - {h2_start!r}) < 1e-12
"""


@pytest.mark.parametrize(
    "mode, reason",
    [("closed", "Bad file descriptor"), ("full", "No space left on device"), ("reader-gone", "Broken pipe")],
)
def test_broken_standard_output_is_an_internal_error(mode, reason):
    proc = check_child(run_child(BROKEN_OUTPUT_CHILD.format(mode=mode, h2_start=H2_START)))
    assert proc.stderr.count(f"caught InternalError: failed printing to stdout: {reason}\n") == 3
    assert proc.stdout == "Starting Brask Loop. Initial Energy: -0.871442\n"


def test_reader_leaving_mid_search_stops_it_with_an_internal_error():
    read_end, write_end = os.pipe()
    try:
        child = subprocess.Popen(
            [
                sys.executable,
                "-c",
                CHILD_PRELUDE
                + textwrap.dedent(
                    """
                    from zelt import PauliSum, QuantumBrask
                    try:
                        QuantumBrask(2).run(PauliSum.h2(), -10.0, 10**9)  # prints until stopped
                    except BaseException as e:
                        sys.stderr.write("caught %s: %s\\n" % (type(e).__name__, e))
                    devnull = os.open(os.devnull, os.O_WRONLY); os.dup2(devnull, 1)
                    assert QuantumBrask(2).run(PauliSum.h2(), -10.0, 0, 0)["gate_count"] == 0
                    sys.stderr.write("done\\n")
                    """
                ),
            ],
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
        )
        os.close(write_end)
        write_end = -1
        with os.fdopen(read_end, "rb") as reader:
            read_end = -1
            first = reader.read(len(b"Starting Brask Loop."))
        _, err = child.communicate(timeout=CHILD_TIMEOUT_S)
    finally:
        for fd in (read_end, write_end):
            if fd >= 0:
                os.close(fd)
    assert first == b"Starting Brask Loop."
    assert child.returncode == 0, err
    assert "caught InternalError: failed printing to stdout: Broken pipe\n" in err
    assert err.endswith("done\n")


# --- Threads -------------------------------------------------------------------------------


def test_threads_share_and_drop_pauli_sums_while_searches_run():
    proc = run_child(
        """
        import gc, threading
        from zelt import PauliSum, QuantumBrask
        shared = [PauliSum.lih(), PauliSum.h2()]
        expected = [QuantumBrask(16).run(shared[0], -100.0, 3)["final_energy"],
                    QuantumBrask(2).run(shared[1], -100.0, 3)["final_energy"]]
        own = PauliSum(); own.add_term(1.0, "Z0 X1"); own.add_term(0.5, "Y3 Z2")
        own_expected = QuantumBrask(14).run(own, -100.0, 2)["final_energy"]
        del own
        problems = []
        def searcher(k):
            try:
                for i in range(12):
                    which = (k + i) % 2
                    r = QuantumBrask(16 if which == 0 else 2).run(shared[which], -100.0, 3)
                    if r["final_energy"] != expected[which]:
                        problems.append(("shared", which, r["final_energy"]))
            except BaseException as e:
                problems.append(repr(e))
        def dropper():
            try:
                for i in range(60):
                    mine = PauliSum(); mine.add_term(1.0, "Z0 X1"); mine.add_term(0.5, "Y3 Z2")
                    r = QuantumBrask(14).run(mine, -100.0, 2)
                    del mine
                    gc.collect()
                    if r["final_energy"] != own_expected:
                        problems.append(("own", r["final_energy"]))
            except BaseException as e:
                problems.append(repr(e))
        threads = [threading.Thread(target=searcher, args=(k,)) for k in range(6)]
        threads += [threading.Thread(target=dropper) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        assert not any(t.is_alive() for t in threads), "a search thread hung"
        assert problems == [], problems[:5]
        sys.stderr.write("done\\n")
        """,
        stdout=subprocess.DEVNULL,
    )
    check_child(proc)
    assert proc.stderr.endswith("done\n")


# --- Extreme inputs ------------------------------------------------------------------------


@pytest.mark.parametrize("coefficient", [math.inf, -math.inf, math.nan])
def test_non_finite_coefficients_pass_through(coefficient, capfd):
    hamiltonian = PauliSum()
    hamiltonian.add_term(coefficient, "Z0")
    # From the basis state 0, <Z0> is exactly 1, so the energy is the coefficient itself.
    result = QuantumBrask(1).run(hamiltonian, 0.0, 3, hf_state_idx=0)
    assert struct.pack("<d", result["final_energy"]) == struct.pack("<d", coefficient) or (
        math.isnan(coefficient) and math.isnan(result["final_energy"])
    )
    assert result["converged"] is (0.0 >= coefficient)
    # From the Hadamard start, <Z0> is 0 and an infinite coefficient gives NaN.
    result = QuantumBrask(2).run(hamiltonian, -1.0, 3)
    assert math.isnan(result["final_energy"]) and result["converged"] is False
    capfd.readouterr()
    interpreter_still_usable()


@pytest.mark.parametrize("target, converged", [(math.nan, False), (math.inf, True), (-math.inf, False)])
def test_non_finite_targets_run_to_completion(target, converged, capfd):
    result = QuantumBrask(2).run(PauliSum.h2(), target, 60)
    assert result["converged"] is converged
    assert math.isfinite(result["final_energy"])
    assert result["final_energy"] == pytest.approx(H2_START, abs=1e-12)  # a CX does not change it
    capfd.readouterr()


def test_zero_qubits(internal_error, capfd):
    identity = PauliSum()
    identity.add_term(2.0, "")
    identity.add_term(1.0, "Z3 I7")  # Z on a qubit the state lacks reads a 0 bit
    assert start_energy(0, identity) == 3.0
    assert start_energy(0, identity, 0) == 3.0
    result = QuantumBrask(0).run(identity, 0.0, 5)
    assert result["gate_count"] == 0 and result["final_energy"] == 3.0
    with pytest.raises(internal_error, match="^Index out of bounds for state vector$"):
        QuantumBrask(0).run(identity, 0.0, 5, 1)
    with pytest.raises(internal_error, match="^index out of bounds: the len is 1 but the index is 1$"):
        QuantumBrask(0).run(build_sum([("X0", 1.0)]), 0.0, 5)
    capfd.readouterr()
    interpreter_still_usable()


def test_empty_hamiltonian_gives_negative_zero(capfd):
    result = QuantumBrask(3).run(PauliSum(), 0.0, 4)
    assert struct.pack("<d", result["final_energy"]) == struct.pack("<d", -0.0)
    assert capfd.readouterr().out.startswith("Starting Brask Loop. Initial Energy: -0.000000\n")


def test_megabyte_ops_strings():
    hamiltonian = PauliSum()
    factors = "Z0 " * 349525  # an odd count of Z0 acts as one Z0
    assert len(factors) > 2**20 - 8
    hamiltonian.add_term(0.75, factors)
    hamiltonian.add_term(0.25, "Z" + "0" * 2**20 + "1")  # a megabyte of leading zeros: qubit 1
    for bad, message in [
        ("Z" + "9" * 2**20, "Invalid qubit index"),
        ("\u3000" * 2**18 + " Z0 " * 1000 + "Q1", r"Invalid Pauli operator \(use I, X, Y, Z\)"),
        ("Z0 " * 349525 + "Z0,", "Invalid qubit index"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            hamiltonian.add_term(1.0, bad)
    # Basis state 3 (qubits 0 and 1 set): 0.75 * -1 + 0.25 * -1; the failed calls added nothing.
    assert start_energy(2, hamiltonian, 3) == -1.0
    assert start_energy(2, hamiltonian, 0) == 1.0


def test_a_hundred_thousand_terms():
    strings = ["", "Z0", "X1", "Z0 Z1", "X0 X1 Y2", "Y1 Y2", "Z2 X0"]
    rng = np.random.default_rng(11)
    coefficients = rng.uniform(-1.0, 1.0, size=100_000)
    hamiltonian = PauliSum()
    for k, c in enumerate(coefficients):
        hamiltonian.add_term(float(c), strings[k % len(strings)])
    totals = [float(coefficients[k :: len(strings)].sum()) for k in range(len(strings))]
    operator = dense_operator(list(zip(strings, totals)), 3)
    scale = float(np.abs(coefficients).sum())
    for hf_state_idx in (None, 5):
        psi = np.full(8, 0.7071067811865475**3) if hf_state_idx is None else np.eye(8)[hf_state_idx]
        expected = float(np.real(np.vdot(psi, operator @ psi)))
        assert start_energy(3, hamiltonian, hf_state_idx) == pytest.approx(expected, abs=1e-13 * scale)


# --- Soak ----------------------------------------------------------------------------------


def test_short_soak_keeps_resident_memory_flat(capfd):
    h2, lih = PauliSum.h2(), PauliSum.lih()
    reference_small = QuantumBrask(2).run(h2, -1.2, 20)["final_energy"]
    reference_large = QuantumBrask(20).run(lih, -100.0, 2)["final_energy"]
    for _ in range(200):  # warm-up: the pool's threads, their arenas, the interpreter's caches
        QuantumBrask(2).run(h2, -1.2, 20)
    capfd.readouterr()
    before = resident_kib()
    for round_ in range(10):
        for _ in range(200):
            assert QuantumBrask(2).run(h2, -1.2, 20)["final_energy"] == reference_small
        assert QuantumBrask(20).run(lih, -100.0, 2)["final_energy"] == reference_large
        capfd.readouterr()
    growth_kib = resident_kib() - before
    assert growth_kib < 4096, f"resident memory grew by {growth_kib} KiB over 2010 searches"

"""Reproducibility and threads: the same bits from two runs, from concurrent Python threads and
on any number of CPUs; compiled work lets other Python threads run."""

import concurrent.futures
import hashlib
import os
import pickle
import statistics
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import zelt_vqe

import vqe_reference as ref

# This file's folder and the shared test helpers' (vqe_reference.py), which subprocesses import.
HERE = Path(__file__).resolve().parent
HELPERS = HERE.parent


def lih_case():
    terms, n, ne, *_ = ref.molecule("LiH")
    generators = [g for _, g in ref.expected_pool("fermionic", n, ne)]
    theta = np.random.default_rng(21).uniform(-0.3, 0.3, size=len(generators))
    return n, 2**ne - 1, generators, terms, theta


def large_case(n=16, gates=40, terms=150):
    hf, generators, theta = ref.random_ansatz(n, seed=n, gates=gates)
    return n, hf, generators, ref.random_pauli_terms(n, terms, seed=n + 1), theta


def fingerprint(n, hf, generators, terms, theta, **options):
    """The bits of every output, hashed: state, energy, gradient, pool gradients, QASM."""
    ansatz = zelt_vqe.Ansatz(n, hf, generators, **options)
    hamiltonian = zelt_vqe.Hamiltonian(terms)
    energy, gradient = ansatz.energy_and_gradient(hamiltonian, theta)
    parts = [
        ansatz.state(theta).tobytes(),
        np.float64(ansatz.energy(hamiltonian, theta)).tobytes(),
        np.float64(energy).tobytes(),
        gradient.tobytes(),
        zelt_vqe.pool_gradients(hamiltonian, ansatz, theta, generators[:10]).tobytes(),
        ansatz.qasm(theta).encode(),
    ]
    return hashlib.sha256(b"|".join(parts)).hexdigest()


def cpu_variants():
    flags = set()
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("flags"):
                flags.update(line.split(":", 1)[1].split())
    # The avx512 variant needs the foundation and the byte/word, doubleword/quadword, vector-length
    # and population-count extensions.
    avx512 = {"avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512_vpopcntdq"}
    return ["baseline"] + ["avx2"] * ("avx2" in flags) + ["avx512"] * (avx512 <= flags)


@pytest.mark.parametrize("case", [
    pytest.param(lambda: large_case(4, 10, 12), id="4-qubits"),
    pytest.param(lambda: large_case(5, 12, 20), id="5-qubits"),
    pytest.param(lih_case, id="LiH"),
    pytest.param(lambda: large_case(16, 30, 80), id="16-qubits"),
])
def test_every_instruction_set_variant_gives_the_same_bits(case):
    args = case()
    default = fingerprint(*args)
    for isa in cpu_variants():
        assert fingerprint(*args, isa=isa) == default, isa


def test_two_runs_give_the_same_bits():
    for case in (lih_case(), large_case(14, 20, 60)):
        assert fingerprint(*case) == fingerprint(*case)


def test_concurrent_calls_from_python_threads_give_the_same_bits():
    n, hf, generators, terms, theta = lih_case()
    ansatz = zelt_vqe.Ansatz(n, hf, generators)
    hamiltonian = zelt_vqe.Hamiltonian(terms)
    energy, gradient = ansatz.energy_and_gradient(hamiltonian, theta)
    state = ansatz.state(theta)

    def work(k):
        # Half the calls share the objects, half build their own.
        a = ansatz if k % 2 else zelt_vqe.Ansatz(n, hf, generators)
        h = hamiltonian if k % 3 else terms
        e, g = a.energy_and_gradient(h, theta)
        return e, g.tobytes(), a.state(theta).tobytes()

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(work, range(16)))
    for e, g, s in results:
        assert e == energy and g == gradient.tobytes() and s == state.tobytes()


# The cases come from the test in a file, so that the subprocesses do not build them again (LiH's
# Hamiltonian needs OpenFermion).
FINGERPRINT_SCRIPT = textwrap.dedent("""
    import os, pickle, sys
    cpus = sys.argv[1]
    if cpus != "all":
        # Before the module starts its thread pool: it sees only these CPUs.
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(cpus)]))
    sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]
    import test_vqe_threads as t
    with open(sys.argv[3], "rb") as cases:
        print(len(os.sched_getaffinity(0)), *(t.fingerprint(*case) for case in pickle.load(cases)))
""")


def test_bits_do_not_depend_on_the_number_of_cpus(tmp_path):
    available = len(os.sched_getaffinity(0))
    cases = tmp_path / "cases.pickle"
    cases.write_bytes(pickle.dumps([large_case(), lih_case()]))
    outputs = {}
    for cpus in ["1", "2", "all"]:
        proc = subprocess.run([sys.executable, "-c", FINGERPRINT_SCRIPT, cpus, str(HERE), str(cases)],
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stderr
        seen, *prints = proc.stdout.split()
        assert int(seen) == (available if cpus == "all" else min(int(cpus), available))
        outputs[cpus] = prints
    assert outputs["1"] == outputs["2"] == outputs["all"]


def progress_of_another_thread(call, calls):
    """How far a counting Python thread gets while `call` runs, for each of `calls` calls.

    Python threads switch every microsecond here: a call that holds the interpreter lock lets
    the counter move only in the few bytecodes around it; one that releases it lets the counter
    run all along.
    """
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=count, daemon=True)
    thread.start()
    during = []
    try:
        for _ in range(calls):
            before = counter[0]
            call()
            during.append(counter[0] - before)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    return during


def test_compiled_calls_let_other_python_threads_run():
    n, hf, generators, terms, theta = large_case(16, 60, 300)
    # The whole layout, whose calls are long beside the sort's: the packed one makes them several
    # times shorter, and the counter's progress during them is what this compares. (Every layout's
    # calls release the lock the same way, in the binding.)
    ansatz = zelt_vqe.Ansatz(n, hf, generators, layout="whole")
    hamiltonian = zelt_vqe.Hamiltonian(terms)
    ansatz.energy_and_gradient(hamiltonian, theta)
    # The baseline: a C call that holds the lock throughout (sorting floats).
    data = list(np.random.default_rng(0).random(300_000))
    held = progress_of_another_thread(lambda: sorted(data), 20)
    during = progress_of_another_thread(lambda: ansatz.energy_and_gradient(hamiltonian, theta), 20)
    # A call that held the lock would let the counter move only around it, as the sort does: about
    # the sort's figure. Calls that release it gave some 230 to 280 times that on 2 idle CPUs, but
    # under 3 times on 2 CPUs busy with the rest of the test command (the counter then gets far
    # less than a CPU): twice the sort's figure still tells the two apart. Medians over the calls:
    # on busy CPUs the system may stop the calling thread between two calls, and the counter then
    # runs on for as long, whatever the call does (a sum of 20 sorts reached 3.6 million there,
    # against some 1,500 a sort on idle CPUs).
    median_held, median_during = statistics.median(held), statistics.median(during)
    assert median_during > 2 * median_held + 1000, (median_during, median_held)

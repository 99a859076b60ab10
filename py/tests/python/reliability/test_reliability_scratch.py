"""What a search leaves behind and what it needs of its thread: nothing sized by the Hamiltonian or
the state stays mapped after a search, and a search runs in a thread with Python's smallest stack.

Each trial runs in a child interpreter, where a crash or a stray allocation cannot touch the runner."""

import subprocess
import sys
import textwrap

import zelt

CHILD_TIMEOUT_S = 120

CHILD_PRELUDE = f"""
import ctypes, gc, os, sys, threading
import zelt
assert zelt.__file__ == {zelt.__file__!r}, zelt.__file__
def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
def trim():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
"""


def run_child(source):
    return subprocess.run(
        [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(source)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=CHILD_TIMEOUT_S,
    )


def test_a_search_in_a_thread_with_the_smallest_stack_runs():
    child = run_child(
        """
        threading.stack_size(32768)
        results = {}
        def work():
            results["lih"] = zelt.QuantumBrask(4).run(zelt.PauliSum.lih(), -7.5, 60, hf_state_idx=12)
            wide = zelt.PauliSum()
            for q in range(16):
                wide.add_term(0.1, f"X{q} Y{(q + 1) % 16} Z{(q + 2) % 16}")
            results["wide"] = zelt.QuantumBrask(16).run(wide, -100.0, 2)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        print(results["lih"]["final_energy"], results["wide"]["gate_count"], file=sys.stderr)
        """
    )
    assert child.returncode == 0, child.stderr
    energy, gates = child.stderr.split()[-2:]
    assert float(energy) == -7.4 and gates == "16"


def test_nothing_sized_by_the_hamiltonian_stays_resident_after_a_search():
    # About 55 bytes per term per thread stayed mapped before the scratch moved into the search.
    child = run_child(
        """
        def build():
            h = zelt.PauliSum()
            for t in range(200_000):
                h.add_term(1.0, f"Z{t % 3} X{(t + 1) % 3}")
            return h
        def one_round(search):
            h = build()
            if search:
                zelt.QuantumBrask(3).run(h, -1.0, 0)
            del h
            trim()
            return rss_mib()
        def in_threads(search):
            threads = [threading.Thread(target=one_round, args=(search,)) for _ in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
            trim()
            return rss_mib()
        one_round(False)
        in_threads(False)
        without = max(one_round(False), in_threads(False))
        with_search = max(one_round(True), in_threads(True))
        print(without, with_search, file=sys.stderr)
        """
    )
    assert child.returncode == 0, child.stderr
    without, with_search = map(float, child.stderr.split()[-2:])
    assert with_search < without + 8, (without, with_search)

"""Soak: ten thousand small searches and a hundred at 20 qubits in one interpreter, printing the
resident memory as it goes. Not a test: run it by hand and record the numbers in
docs/reliability.md.

    PYTHONPATH=<dir of the built module> python fuzz/soak.py > /dev/null
"""

import os
import sys
import time

import zelt


def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def report(label, start):
    sys.stderr.write(f"{label}: VmRSS {resident_kib()} KiB after {time.time() - start:.0f} s\n")


def main():
    h2, lih = zelt.PauliSum.h2(), zelt.PauliSum.lih()
    small_ref = zelt.QuantumBrask(2).run(h2, -1.2, 20)["final_energy"]
    large_ref = zelt.QuantumBrask(20).run(lih, -100.0, 3)["final_energy"]
    for _ in range(100):
        zelt.QuantumBrask(2).run(h2, -1.2, 20)
    start = time.time()
    report("after warm-up", start)
    base = resident_kib()
    for k in range(1, 10_001):
        assert zelt.QuantumBrask(2).run(h2, -1.2, 20)["final_energy"] == small_ref
        if k % 2000 == 0:
            report(f"{k} small searches", start)
    small_growth = resident_kib() - base
    base = resident_kib()
    for k in range(1, 101):
        assert zelt.QuantumBrask(20).run(lih, -100.0, 3)["final_energy"] == large_ref
        if k % 20 == 0:
            report(f"{k} searches at 20 qubits", start)
    large_growth = resident_kib() - base
    sys.stderr.write(f"growth: {small_growth} KiB over 10000 small, {large_growth} KiB over 100 at 20 qubits\n")


if __name__ == "__main__":
    main()

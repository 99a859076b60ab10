"""How a search's time grows with its length: `run` on the 2-qubit H2 model with an unreachable
target, so that every iteration runs and every sixth stagnant one appends CX(0, 1). Prints the
median time of each length and the ratio of the longest to the shortest (6.0 for linear growth).

    python bench/long_runs.py [--iters 10000,60000] [--repeats 3] [--json FILE]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

import zelt


def timed_run(iters: int) -> tuple[float, int]:
    # The progress lines go to file descriptor 1; keep them off the terminal.
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            start = time.perf_counter()
            result = zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -1e9, iters)
            elapsed = time.perf_counter() - start
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
    return elapsed, result["gate_count"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--iters", default="10000,60000")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--json", help="also write the medians and gate counts to this file")
    args = ap.parse_args()
    lengths = [int(x) for x in args.iters.split(",")]
    medians = []
    rows = []
    for iters in lengths:
        samples = [timed_run(iters) for _ in range(args.repeats)]
        median = statistics.median(s[0] for s in samples)
        medians.append(median)
        rows.append({"iters": iters, "seconds": median, "gates": samples[0][1]})
        print(f"{iters:>7} iterations: {median * 1e3:9.1f} ms  ({samples[0][1]} gates)")
    print(f"ratio {lengths[-1]}/{lengths[0]} iterations: {medians[-1] / medians[0]:.1f}x")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out)


if __name__ == "__main__":
    main()

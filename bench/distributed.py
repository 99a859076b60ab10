"""The spread state's benchmark: searches of 22 and 26 qubits on 1, 2, 4 and 8 ranks of this
machine (threads divided among the ranks), the MPI build at one rank against the default build, and
the bytes and time of one global gate and one global flip-mask group. Writes docs/distributed.json
and prints the tables of docs/distributed.md.

    python bench/distributed.py --plain-python P --mpi-python Q --bench BUILD/zelt_distributed_bench

P has the default build of zelt installed, Q the MPI build. Searches run from the Hadamard start
on a Heisenberg chain with a field (XX, YY and ZZ on neighbours, Z on every qubit), so the pairs at
the top of the register flip global qubits.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

SEARCH = r"""
import json, os, resource, sys, zelt
n, iters = int(sys.argv[1]), int(sys.argv[2])
h = zelt.PauliSum()
for i in range(n - 1):
    h.add_term(0.5, f"X{i} X{i+1}"); h.add_term(0.5, f"Y{i} Y{i+1}"); h.add_term(1.0, f"Z{i} Z{i+1}")
for i in range(n):
    h.add_term(0.3, f"Z{i}")
r = zelt.QuantumBrask(n).run(h, -1e9, iters)
rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0")))
with open(os.path.join(sys.argv[3], f"rank{rank}.json"), "w") as f:
    json.dump({"ms": r["execution_time_ms"], "energy": r["final_energy"].hex(),
               "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}, f)
"""


def launcher(ranks):
    return ["mpirun", "-n", str(ranks), "--oversubscribe", "--bind-to", "none"]


def search(python, n, iters, ranks=None):
    """One search; its time per evaluation (the loop's time over iters + 1 evaluations)."""
    with tempfile.TemporaryDirectory() as out:
        command = ([] if ranks is None else launcher(ranks)) + [python, "-c", SEARCH, str(n),
                                                                str(iters), out]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        records = [json.loads(p.read_text()) for p in pathlib.Path(out).glob("rank*.json")]
    energies = {r["energy"] for r in records}
    assert len(energies) == 1, energies
    return {"ms_per_iteration": records[0]["ms"] / iters, "energy": energies.pop(),
            "peak_rss_mib_per_rank": max(r["peak_rss_mib"] for r in records)}


def median_searches(rows, n, iters, repeats):
    """Every row's median over the repeats, the rows interleaved so that a change in the machine's
    load reaches all of them alike."""
    runs = {label: [] for label, _, _ in rows}
    for _ in range(repeats):
        for label, python, ranks in rows:
            runs[label].append(search(python, n, iters, ranks))
    results = []
    for label, python, ranks in rows:
        energies = {r["energy"] for r in runs[label]}
        assert len(energies) == 1, energies
        results.append({"n": n, "run": label, "ranks": ranks or 1, "energy": energies.pop(),
                        "ms_per_iteration": statistics.median(
                            r["ms_per_iteration"] for r in runs[label]),
                        "peak_rss_mib_per_rank": max(
                            r["peak_rss_mib_per_rank"] for r in runs[label])})
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plain-python", required=True)
    parser.add_argument("--mpi-python", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    os.environ.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
    os.environ.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    started = time.time()
    load = os.getloadavg()
    results = {"searches": [], "costs": [], "load_average_at_start": load,
               "cores": os.cpu_count()}
    for n, iters in ((22, 10), (26, 3)):
        rows = [("default build, 1 process", args.plain_python, None),
                ("MPI build, no launcher", args.mpi_python, None)]
        rows += [(f"MPI build, {p} rank{'s' if p > 1 else ''}", args.mpi_python, p)
                 for p in (1, 2, 4, 8)]
        for r in median_searches(rows, n, iters, args.repeats if n < 26 else 3):
            results["searches"].append(r)
            print(json.dumps(r), flush=True)
        assert len({r["energy"] for r in results["searches"] if r["n"] == n}) == 1
        for p in (1, 2, 4, 8):
            out = subprocess.run(launcher(p) + [args.bench, str(n), "5"], check=True,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                results["costs"].append(json.loads(line))
                print(line, flush=True)
    results["minutes"] = (time.time() - started) / 60
    (ROOT / "docs" / "distributed.json").write_text(json.dumps(results, indent=1) + "\n")

    print("\n| n | run | ms per iteration | vs default build | peak RSS per rank (MiB) |")
    print("|---|---|---|---|---|")
    for n in (22, 26):
        rows = [r for r in results["searches"] if r["n"] == n]
        base = rows[0]["ms_per_iteration"]
        for r in rows:
            print(f"| {n} | {r['run']} | {r['ms_per_iteration']:.1f} | "
                  f"{r['ms_per_iteration'] / base:.2f} | {r['peak_rss_mib_per_rank']:.0f} |")
    print("\n| n | case | ranks | time | MiB sent + received per rank | exchange rounds |")
    print("|---|---|---|---|---|---|")
    for c in results["costs"]:
        print(f"| {c['n']} | {c['case']} | {c['ranks']} | {c['seconds'] * 1e3:.2f} ms | "
              f"{c['bytes_per_rank'] / 2**20:.0f} | {c['messages_per_rank'] // 2} |")


if __name__ == "__main__":
    main()

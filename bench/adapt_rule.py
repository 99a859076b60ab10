"""The adaptive search's default settings on the molecules of the benchmark page: the stopping rule
that needs no exact energy (gradient norm and energy variance) graded against the exact sector
energy, and the optimiser that carries BFGS's inverse Hessian from step to step against L-BFGS-B
from scratch, both in one run on the same CPUs. Writes docs/vqe-default-rule.md and .json.

    python bench/adapt_rule.py                    # every molecule, 8 CPUs per search
    python bench/adapt_rule.py H6 N2-16 --cpus 4  # some, on 4 CPUs
    python bench/adapt_rule.py --quick            # the light molecules, into build-bench/

Each search runs in a process of its own (`--job`), pinned to the first CPUs this process may use,
one search at a time; the exact energy is zelt_vqe.ground_energy on the molecule's electron
sector and is computed after the search, which never sees it.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

ORDER = ["H2", "LiH", "BeH2", "H2O", "H6", "N2-16", "N2-20"]
LIGHT = ["H2", "LiH", "BeH2", "H2O", "H6"]
CHEMICAL_ACCURACY = 1.6e-3


def job(name, optimizer, rule):
    """One search: its figures as a JSON line on stdout."""
    import pyscf.lib

    import zelt_vqe
    from adapt_molecules import molecule_hamiltonian

    # PySCF on one thread: on several its orbitals' signs vary from run to run.
    with pyscf.lib.with_omp_threads(1):
        operator, qubits, electrons = molecule_hamiltonian(name)
    hamiltonian = zelt_vqe.Hamiltonian(operator)
    options = {"gradient_tolerance": 1e-3} if rule == "max-gradient-1e-3" else {}
    start = time.perf_counter()
    result = zelt_vqe.adapt(hamiltonian, qubits, electrons, optimizer=optimizer, verbose=False,
                            **options)
    seconds = time.perf_counter() - start
    start = time.perf_counter()
    exact = zelt_vqe.ground_energy(hamiltonian, qubits, electrons)
    exact_seconds = time.perf_counter() - start
    steps = result.history
    within = next((s.step for s in steps if s.energy - exact < CHEMICAL_ACCURACY), None)
    print(json.dumps({
        "molecule": name, "optimizer": optimizer, "rule": rule, "qubits": qubits,
        "electrons": electrons, "exact": exact, "energy": result.energy,
        "error_mha": (result.energy - exact) * 1e3, "variance": result.variance,
        "estimate_mha": result.error_estimate * 1e3, "reason": result.reason,
        "operators": len(result.operators), "iterations": sum(s.optimizer_iterations for s in steps),
        "seconds": seconds, "exact_seconds": exact_seconds, "first_within_step": within,
        # The error over the variance where the variance is below its default bound: what the
        # error estimate is checked on.
        "ratio": [(s.energy - exact) / s.variance for s in steps[1:]
                  if 1e-12 < s.variance < 1.6e-3],
    }), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("molecules", nargs="*")
    parser.add_argument("--cpus", type=int, default=8)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cap", type=float, default=3600.0, help="seconds per search")
    parser.add_argument("--job", nargs=3, metavar=("MOLECULE", "OPTIMIZER", "RULE"))
    args = parser.parse_args()
    if args.job:
        job(*args.job)
        return
    names = args.molecules or (LIGHT if args.quick else ORDER)
    out = ROOT / ("build-bench" if args.quick else "docs")
    out.mkdir(exist_ok=True)
    cpus = sorted(os.sched_getaffinity(0))[:args.cpus]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    rows = []
    for name in names:
        runs = [("bfgs", "default")]
        # L-BFGS-B from scratch on the same rule, where it finishes in reasonable time.
        if name in LIGHT:
            runs.append(("l-bfgs-b", "default"))
        # The peers' usual rule, to show where it stops.
        runs.append(("bfgs", "max-gradient-1e-3"))
        for optimizer, rule in runs:
            command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, __file__,
                       "--job", name, optimizer, rule]
            try:
                done = subprocess.run(command, env=env, capture_output=True, text=True,
                                      timeout=args.cap, check=True)
                row = json.loads(done.stdout.strip().splitlines()[-1])
            except subprocess.TimeoutExpired:
                row = {"molecule": name, "optimizer": optimizer, "rule": rule,
                       "timeout": args.cap}
            rows.append(row)
            print(json.dumps({k: v for k, v in row.items() if k != "ratio"}), flush=True)
    machine = {"date": datetime.date.today().isoformat(), "cpus": len(cpus),
               "processor": platform.processor() or platform.machine(),
               "python": platform.python_version()}
    (out / "vqe-default-rule.json").write_text(json.dumps({"machine": machine, "rows": rows},
                                                          indent=1) + "\n")
    write_page(out / "vqe-default-rule.md", machine, rows)


def write_page(path, machine, rows):
    lines = [
        "# The adaptive search's defaults on the benchmark molecules",
        "",
        "Made by `python bench/adapt_rule.py` (the figures in `vqe-default-rule.json` beside this "
        f"page), {machine['date']}, {machine['cpus']} CPUs per search, one search at a time, "
        "Python " + machine["python"] + ". Molecules as on the "
        "[benchmark page](vqe-benchmarks.md) (STO-3G, Jordan-Wigner, fermionic pool).",
        "",
        "The default rule stops when the pool's gradient norm is below 1e-3 and the energy "
        "variance below 1.6e-3 hartree²; it never sees the exact energy, which grades it here. "
        "`max-gradient-1e-3` is the peers' usual rule (the largest gradient below 1e-3). "
        "Estimate: `result.error_estimate`, the variance over 1 hartree; ratio: the error over "
        "the variance (hartree⁻¹) at every step whose variance is below 1.6e-3, its range: below 1 "
        "the estimate over-states the error.",
        "",
        "| molecule | qubits | optimiser | rule | stopped by | operators | iterations | seconds "
        "| error (mHa) | estimate (mHa) | within 1.6 mHa | ratio range |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        if "timeout" in r:
            lines.append(f"| {r['molecule']} | | {r['optimizer']} | {r['rule']} | did not finish "
                         f"in {r['timeout']:.0f} s | | | | | | | |")
            continue
        ratio = r["ratio"]
        span = f"{min(ratio):.2f}–{max(ratio):.2f}" if ratio else ""
        lines.append(
            f"| {r['molecule']} | {r['qubits']} | {r['optimizer']} | {r['rule']} | {r['reason']} "
            f"| {r['operators']} | {r['iterations']} | {r['seconds']:.2f} | {r['error_mha']:.4f} "
            f"| {r['estimate_mha']:.4f} | {'yes' if r['error_mha'] < 1.6 else 'no'} | {span} |")
    path.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

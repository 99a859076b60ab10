"""The packed spin-sector layout of zelt_vqe: H applied to a packed state against PySCF's FCI
product (`pyscf.fci.direct_spin1.contract_2e`, on the same molecule's integrals and the same
sector), and the energy and gradient of the full singles-and-doubles ansatz packed against whole,
side by side in one run, each measurement in a process of its own pinned to its CPUs.

    python bench/sector.py                          # N2 frozen core (16 qubits) and N2 (20)
    python bench/sector.py --molecules N2-16 --threads 1 --repeats 3

Prints a table and writes the measurements as JSON (default build-bench/sector.json, outside
the repository). Needs the chemistry packages of bench/requirements.txt (PySCF,
OpenFermion-PySCF).
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
ALLOWED = sorted(os.sched_getaffinity(0))


def median_time(fn, repeats):
    """fn's median wall time over `repeats` calls after one warm-up call, and its last result."""
    out = fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def pyscf_problem(name):
    """(h1e, eri, norb, (n_up, n_down), core energy) of the molecule's active space, PySCF on one
    thread so that its orbitals are the same on every run."""
    import pyscf.lib
    from adapt_molecules import MOLECULES
    from pyscf import gto, mcscf, scf

    geometry, frozen, _ = MOLECULES[name]
    with pyscf.lib.with_omp_threads(1):
        mol = gto.M(atom=[(a, xyz) for a, xyz in geometry], basis="sto-3g", verbose=0)
        mf = scf.RHF(mol).run()
        norb = mol.nao - frozen
        nelec = mol.nelectron - 2 * frozen
        cas = mcscf.CASCI(mf, norb, nelec)
        h1e, core = cas.get_h1eff()
        eri = cas.get_h2eff()
    return h1e, eri, norb, (nelec // 2, nelec // 2), core


def job_pyscf(spec):
    import numpy as np
    import pyscf.lib
    from pyscf.fci import cistring, direct_spin1

    h1e, eri, norb, nelec, _ = pyscf_problem(spec["molecule"])
    pyscf.lib.num_threads(spec["threads"])
    h2e = direct_spin1.absorb_h1e(h1e, eri, norb, nelec, 0.5)
    shape = (cistring.num_strings(norb, nelec[0]), cistring.num_strings(norb, nelec[1]))
    civec = np.random.default_rng(0).standard_normal(shape)
    civec /= np.linalg.norm(civec)
    seconds, _ = median_time(lambda: direct_spin1.contract_2e(h2e, civec, norb, nelec),
                             spec["repeats"])
    return {"seconds": seconds, "dimension": shape[0] * shape[1]}


def job_zelt_apply(spec):
    import numpy as np
    import pyscf.lib
    import zelt_vqe
    from adapt_molecules import molecule_hamiltonian
    from zelt_vqe import _engine
    from zelt_vqe._operators import compile_for

    with pyscf.lib.with_omp_threads(1):
        operator, qubits, electrons = molecule_hamiltonian(spec["molecule"])
    h = compile_for(zelt_vqe.Hamiltonian(operator), qubits)
    up = down = electrons // 2
    op = _engine.SectorHamiltonian(h, qubits, up, down)
    rng = np.random.default_rng(0)
    given = rng.standard_normal(op.dimension) + 0j
    given /= np.linalg.norm(given)
    out = np.zeros(op.dimension, dtype=np.complex128)
    seconds, _ = median_time(lambda: op.apply(given, out), spec["repeats"])
    return {"seconds": seconds, "dimension": op.dimension, "terms": h.num_terms}


def job_zelt_gradient(spec):
    import numpy as np
    import pyscf.lib
    import zelt_vqe
    from adapt_molecules import molecule_hamiltonian

    with pyscf.lib.with_omp_threads(1):
        operator, qubits, electrons = molecule_hamiltonian(spec["molecule"])
    hamiltonian = zelt_vqe.Hamiltonian(operator)
    generators = [g for _, g in zelt_vqe.pool("fermionic", qubits, electrons)]
    ansatz = zelt_vqe.Ansatz(qubits, (1 << electrons) - 1, generators, layout=spec["layout"])
    theta = np.random.default_rng(7).uniform(-0.1, 0.1, len(generators))
    seconds, (energy, gradient) = median_time(
        lambda: ansatz.energy_and_gradient(hamiltonian, theta), spec["repeats"])
    return {"seconds": seconds, "parameters": len(generators), "energy": energy,
            "gradient": [float(g) for g in gradient], "layout": ansatz.layout,
            "stored_amplitudes": ansatz.stored_amplitudes}


JOBS = {"pyscf": job_pyscf, "zelt-apply": job_zelt_apply, "zelt-gradient": job_zelt_gradient}


def run_job(spec):
    """The job in a process of its own on the first `threads` CPUs of this process's set."""
    threads = spec["threads"]
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1", PYTHONWARNINGS="ignore")
    proc = subprocess.run([sys.executable, __file__, "--job", json.dumps(spec)], env=env,
                          capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(f"{spec}: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--molecules", nargs="+", default=["N2-16", "N2-20"])
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 4])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", default=str(ROOT / "build-bench" / "sector.json"))
    parser.add_argument("--job", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.job:
        spec = json.loads(args.job)
        os.sched_setaffinity(0, set(ALLOWED[:spec["threads"]]))
        print(json.dumps(JOBS[spec["kind"]](spec)))
        return
    records = []
    print(f"{'molecule':<8} {'threads':>7} {'case':<26} {'seconds':>10}  notes")
    for molecule in args.molecules:
        for threads in args.threads:
            if threads > len(ALLOWED):
                continue
            cases = [("pyscf", {}), ("zelt-apply", {}),
                     ("zelt-gradient", {"layout": "packed-sector"}),
                     ("zelt-gradient", {"layout": "whole"})]
            for kind, extra in cases:
                spec = {"kind": kind, "molecule": molecule, "threads": threads,
                        "repeats": args.repeats, **extra}
                result = run_job(spec)
                records.append({**spec, **result})
                name = kind + (f" ({extra['layout']})" if extra else "")
                notes = (f"dimension {result['dimension']}" if "dimension" in result else
                         f"{result['parameters']} parameters, {result['stored_amplitudes']} "
                         f"amplitudes a state")
                print(f"{molecule:<8} {threads:>7} {name:<26} {result['seconds']:>10.4f}  {notes}",
                      flush=True)
            packed, whole = records[-2], records[-1]
            difference = max(abs(a - b) for a, b in zip(packed["gradient"], whole["gradient"]))
            print(f"{'':<8} {'':>7} packed - whole: energy "
                  f"{abs(packed['energy'] - whole['energy']):.1e}, gradient {difference:.1e}")
    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    for r in records:
        r.pop("gradient", None)
    out.write_text(json.dumps(records, indent=1))


if __name__ == "__main__":
    main()

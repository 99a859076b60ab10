"""The benchmark suite in one command: builds and runs the C++ benchmark of zelt's kernels, runs
the peers (qulacs, qiskit, qiskit-aer, pennylane-lightning, numpy) on the same machine in the same
run with explicit thread counts, checks that every peer computes zelt's numbers, and writes
docs/benchmarks.md, docs/benchmarks.png and docs/benchmarks.json.

    bash bench/run.sh            # full run
    bash bench/run.sh --quick    # small n, few repeats
"""
from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
BUILD = ROOT / "build-bench"
# The bandwidth probe's cases: a copy and an in-place pass on 1, 2, 4 and 8 threads and the pool.
PROBE_KINDS = [f"{kind}{k}" for kind in ("copy", "inplace") for k in ("1", "2", "4", "8", "")]


def probe_label(kind: str) -> str:
    """The probe table's column for a PROBE_KINDS entry: "copy, 4 threads", "in-place, pool"."""
    name = "copy" if kind.startswith("copy") else "in-place"
    threads = kind.removeprefix("copy").removeprefix("inplace")
    return f"{name}, {threads} thread{'s' if threads != '1' else ''}" if threads else f"{name}, pool"
DOCS = ROOT / "docs"
# Where the report goes: docs/ for a full run, a scratch folder for --quick (set in main).
OUT = DOCS
# The CPUs this process may run on; every thread count and pinning stays inside this set.
ALLOWED = sorted(os.sched_getaffinity(0))
sys.path.insert(0, str(BENCH))
import sums  # noqa: E402

PEERS = ["qulacs", "qiskit-aer", "qiskit", "lightning", "numpy"]
LIBS = ["zelt"] + PEERS

H2 = [(-1.052373245772859, []), (0.39793742484318045, [("Z", 0)]),
      (-0.39793742484318045, [("Z", 1)]), (-0.01128010425623538, [("Z", 0), ("Z", 1)]),
      (0.18093119978423156, [("X", 0), ("X", 1)]), (0.18093119978423156, [("Y", 0), ("Y", 1)])]
LIH = [(-7.0, []), (0.1, [("Z", 0)]), (0.1, [("Z", 1)]), (0.2, [("Z", 2)]), (0.2, [("Z", 3)]),
       (0.05, [("X", 0), ("X", 1), ("Y", 2), ("Y", 3)]),
       (0.05, [("Y", 0), ("Y", 1), ("X", 2), ("X", 3)]),
       (-0.1, [("Z", 0), ("Z", 1)]), (-0.1, [("Z", 2), ("Z", 3)])]


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def modes(quick):
    if quick:
        return dict(gate_ns=[10, 14, 18], state_ns=[10, 14, 18], cpp_n=(4, 18, 2),
                    sum_ns=[12, 14], rand_counts=[100, 1000], jw_ns=[8, 12], budget=2 ** 26,
                    repeats=3, time_budget=0.5, max_call=3.0, cpp_reps=3, cpp_min_time=0.02,
                    search_iters={"small": 100, "big": 10}, search_n=12, mem_ns=[20, 22], peer_mem_nmax=22,
                    thread_ks=[1, 2, 4, 8, 16], thread_ns=[12, 14])
    return dict(gate_ns=list(range(10, 27, 2)), state_ns=list(range(10, 27, 2)),
                cpp_n=(4, 26, 2), sum_ns=list(range(12, 25, 2)), rand_counts=[100, 1000, 5000],
                jw_ns=[12, 14, 16], budget=2 ** 31, repeats=5, time_budget=1.0, max_call=5.0,
                cpp_reps=5, cpp_min_time=0.05, search_iters={"small": 400, "big": 20},
                search_n=16, mem_ns=[20, 22, 24, 26, 27], peer_mem_nmax=24, thread_ks=[1, 2, 4, 8, 12, 16],
                thread_ns=[14, 18, 22])


def run(cmd, env=None, **kw):
    return subprocess.run(cmd, env=env, check=True, **kw)


# ---------------------------------------------------------------------------------------------
# Inputs


def write_sums(cfg):
    d = BUILD / "sums"
    sd = d / "search"
    shutil.rmtree(d, ignore_errors=True)
    sd.mkdir(parents=True)
    made = []

    def put(folder, name, n, terms, timed=True):
        path = folder / f"{name}_n{n}.txt"
        sums.write(path, terms)
        return {"name": name, "n": n, "path": str(path), "terms": len(terms), "time": timed}

    for n in cfg["sum_ns"]:
        made.append(put(d, "ising", n, sums.ising_chain(n)))
        for count in cfg["rand_counts"]:
            if count * 2 ** n <= cfg["budget"]:
                made.append(put(d, f"rand4_{count}", n, sums.random_local(n, count, seed=1000 + n)))
    for n in cfg["jw_ns"]:
        terms = sums.jordan_wigner_sum(n, seed=7)
        if len(terms) * 2 ** n <= cfg["budget"]:
            made.append(put(d, "jw", n, terms))
    sn = cfg["search_n"]
    small, big = cfg["search_iters"]["small"], cfg["search_iters"]["big"]
    searches = [
        dict(put(sd, "h2", 2, H2), hf=None, iters=small, target=-1e9),
        dict(put(sd, "lih", 4, LIH), hf=12, iters=small, target=-1e9),
        dict(put(sd, "ising", sn, sums.ising_chain(sn)), hf=1, iters=big, target=-1e9),
        dict(put(sd, "rand4_100", sn, sums.random_local(sn, 100, seed=1000 + sn)), hf=1, iters=big,
             target=-1e9),
        dict(put(sd, "rand4_500", sn, sums.random_local(sn, 500, seed=2000 + sn)), hf=1, iters=big,
             target=-1e9),
        dict(put(sd, "jw", 12, sums.jordan_wigner_sum(12, seed=7)), hf=0b000000111111, iters=big,
             target=-1e9),
    ]
    return made, searches


# ---------------------------------------------------------------------------------------------
# C++ side


def build_cpp(py):
    env = dict(os.environ, PATH=f"{pathlib.Path(py).parent}:{os.environ['PATH']}")
    run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DZELT_BUILD_BENCHMARKS=ON",
         "-DZELT_BUILD_MODULE=OFF", "-DZELT_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={py}"], env=env, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(BUILD), "--target", "zelt_bench", "-j", str(os.cpu_count())],
        env=env, stdout=subprocess.DEVNULL)
    return BUILD / "bench" / "cpp" / "zelt_bench"


def cpp_bench(exe, cfg, threads, extra, out, reuse=False):
    nmin, nmax, nstep = cfg["cpp_n"]
    cmd = [str(exe), f"--zelt_nmin={nmin}", f"--zelt_nmax={nmax}", f"--zelt_nstep={nstep}",
           f"--zelt_terms={BUILD / 'sums'}", f"--zelt_threads={threads}",
           f"--benchmark_repetitions={cfg['cpp_reps']}", "--benchmark_report_aggregates_only=true",
           f"--benchmark_min_time={cfg['cpp_min_time']}", "--benchmark_min_warmup_time=0.02",
           "--benchmark_format=console", f"--benchmark_out={out}", "--benchmark_out_format=json",
           *extra]
    if not reuse:
        with open(pathlib.Path(out).with_suffix(".log"), "w") as console:  # progress, to follow
            run(cmd, stdout=console)
    data = json.loads(pathlib.Path(out).read_text())
    res = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        res[name] = {"time": b["real_time"] * unit, "bytes_per_second": b.get("bytes_per_second")}
    return res, data["context"]


def cpp_checks(exe, threads):
    out = subprocess.run([str(exe), "--zelt_check", f"--zelt_terms={BUILD / 'sums'}",
                          f"--zelt_threads={threads}"], check=True, capture_output=True, text=True)
    return {(c["name"], c["n"]): c for c in json.loads(out.stdout)}


# ---------------------------------------------------------------------------------------------
# Peers, each in its own process with its thread settings in the environment


def peer_env(lib, threads):
    env = dict(os.environ)
    env.update(OMP_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads),
               QISKIT_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if lib == "numpy":
        # The machine may set these for old OpenBLAS builds; they slow a current numpy.
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
        env["OMP_NUM_THREADS"] = "1"
    return env


def lib_threads(lib, threads):
    return 1 if lib == "numpy" else threads


def run_peer(py, lib, threads, plan_path, only, reuse=False, label=None, pythonpath=None):
    label = label or lib
    out = BUILD / f"peer_{label}.json"
    if reuse:
        log(f"{label}: previous results reused")
        return json.loads(out.read_text())
    cmd = [py, str(BENCH / "peers.py"), "--lib", lib, "--threads", str(lib_threads(lib, threads)),
           "--plan", str(plan_path), "--out", str(out), "--only", only]
    if lib == "zelt" and threads < len(ALLOWED):
        # Bounds oneTBB's default arena, on CPUs of the set this run was given.
        cmd = ["taskset", "-c", ",".join(str(c) for c in ALLOWED[:threads])] + cmd
    env = peer_env(lib, threads)
    if pythonpath:
        env["PYTHONPATH"] = str(pythonpath)
    t = time.perf_counter()
    p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        log(f"{label} failed:\n{p.stderr[-3000:]}")
        return None
    log(f"{label}: done in {time.perf_counter() - t:.0f} s")
    return json.loads(out.read_text())


MEM_SCRIPT = r"""
import os, resource, sys, numpy as np
lib, n = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[3])
import sums, peers
terms = [(-1.0, [("Z", 0), ("Z", 1)]), (-0.5, [("X", 0)])]
def hwm():
    # VmHWM starts afresh at exec; ru_maxrss keeps the parent's peak across fork and exec.
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1])
base = hwm()
if lib == "zelt":
    import zelt
    base = hwm()
    fd = os.open(os.devnull, os.O_WRONLY); os.dup2(fd, 1)
    zelt.QuantumBrask(n).run(sums.zelt_sum(terms), -1e9, 2, hf_state_idx=1)
else:
    be = peers.make_backend(lib, int(sys.argv[4]))
    base = hwm()
    def telemetry(circuit):
        s = be.copy(start)
        for g in circuit:
            be.apply(s, *g)
        return be.energy(obs, s), be.entropy(s)
    obs = be.observable(terms, n); start = be.new(n, 1)
    peers.search_loop(telemetry, n, 1, 2, -1e9)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
os.write(2, f"{base} {peak} {hwm()}\n".encode())
"""


def peak_memory(py, cfg, threads, libs):
    rows = []
    for n in cfg["mem_ns"]:
        for lib in libs:
            if lib in ("qiskit-aer",):
                continue
            if lib != "zelt" and n > cfg["peer_mem_nmax"]:
                continue  # peers hold several states (lightning one per thread in its energy)
            cmd = [py, "-c", MEM_SCRIPT, lib, str(n), str(BENCH), str(lib_threads(lib, threads))]
            p = subprocess.run(cmd, env=peer_env(lib, threads), capture_output=True, text=True)
            if p.returncode != 0:
                rows.append({"lib": lib, "n": n, "error": p.stderr.strip().splitlines()[-1:]})
                continue
            base, maxrss, peak = map(int, p.stderr.strip().splitlines()[-1].split())
            rows.append({"lib": lib, "n": n, "baseline_kib": base, "peak_kib": peak,
                         "ru_maxrss_kib": maxrss})
        log(f"peak memory n={n} done")
    return rows


def long_runs(py, quick):
    """bench/long_runs.py: a 2-qubit search of 10,000 and 60,000 stagnant iterations."""
    out = BUILD / "long_runs.json"
    iters = "2000,12000" if quick else "10000,60000"
    run([py, str(BENCH / "long_runs.py"), "--iters", iters, "--repeats", "3", "--json", str(out)],
        stdout=subprocess.DEVNULL)
    return json.loads(out.read_text())


# ---------------------------------------------------------------------------------------------
# Checks: a peer's number is reported only when it computes what zelt computes


def rel_ok(a, b, tol=1e-9):
    return abs(a - b) <= tol * max(abs(b), 1.0)


def validate(reports, ref, zelt_search):
    problems = {}
    for lib, rep in reports.items():
        if rep is None or lib == "zelt":
            continue
        bad = []
        for c in rep["checks"]:
            z = ref.get((c["name"], c["n"]))
            if z is None:
                bad.append(f"no zelt reference for {c['name']} n={c['n']}")
                continue
            if not rel_ok(c["energy"], z["energy"]):
                bad.append(f"energy {c['name']} n={c['n']}: {c['energy']!r} vs zelt {z['energy']!r}")
            if c["entropy"] is not None and not rel_ok(c["entropy"], z["entropy"]):
                # A library's own entropy may skip a different range of tiny probabilities than
                # zelt's (p > 1e-12): its entropy figures are refused, its other figures stand.
                for r in rep["results"]:
                    if r["case"] == "entropy":
                        r["rejected"] = True
                bad.append(f"entropy n={c['n']}: {c['entropy']!r} vs zelt {z['entropy']!r} "
                           "(figure refused)")
        for r in rep["results"]:
            if r["case"].startswith("search/") and "energy" in r:
                z = zelt_search.get((r["case"], r["n"]))
                if z is None or not rel_ok(r["energy"], z["energy"]) or r["gates"] != z["gates"]:
                    bad.append(f"{r['case']} n={r['n']}: energy {r.get('energy')!r}, "
                               f"{r.get('gates')} gates vs zelt {z}")
                    r["rejected"] = True
        problems[lib] = bad
    return problems


def implausible(reports, cpp, problems):
    """A gate, clone or entropy figure that moves the state faster than four times this machine's
    best probe on a block of that size cannot be doing the work: it is refused. (CX touches half
    the amplitudes, and a block in cache can beat the probe, hence the margin.)"""
    for lib, rep in reports.items():
        if rep is None or lib == "zelt":
            continue
        for r in rep["results"]:
            case, n, t = r["case"], r["n"], r.get("time")
            if t is None or not (case.startswith("gate/") or case in ("clone", "clone_gate",
                                                                       "entropy")):
                continue
            nbytes = case_bytes(case, n, {}, {})
            best = max([cpp[k]["bytes_per_second"] for k in
                        (f"probe/{p}/{n}" for p in PROBE_KINDS)
                        if k in cpp] or [0])
            if best and (t <= 0 or nbytes / t > 4 * best):
                r["rejected"] = True
                problems.setdefault(lib, []).append(
                    f"{case} n={n}: {fmt_time(t)} would be "
                    f"{(nbytes / t / 1e9) if t > 0 else float('inf'):.3g} GB/s, over four times "
                    f"the probe's {best / 1e9:.3g} GB/s (figure refused)")


# ---------------------------------------------------------------------------------------------
# Report


def fmt_time(t):
    if t is None:
        return "–"
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"


def case_bytes(case, n, terms_of, search_bytes):
    s = 16 * 2 ** n
    if case.startswith("gate/") or case == "clone":
        return 2 * s
    if case == "clone_gate":
        return 4 * s
    if case == "entropy":
        return s
    if case.startswith("energy/"):
        return terms_of[(case.split("/", 1)[1], n)] * s
    if case.startswith("search/"):
        return search_bytes.get((case, n))
    return None


def machine_info():
    cpu = "unknown"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = "unknown"
    try:
        for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 2**20:.1f} GiB"
    except OSError:
        pass
    caches = []
    last_level = 0  # bytes of the largest cache
    base = pathlib.Path(f"/sys/devices/system/cpu/cpu{ALLOWED[0]}/cache")
    for index in sorted(base.glob("index*")):
        try:
            level = (index / "level").read_text().strip()
            kind = (index / "type").read_text().strip()
            size = (index / "size").read_text().strip()
            shared = (index / "shared_cpu_list").read_text().strip()
        except OSError:
            continue
        label = {"Data": "d", "Instruction": "i", "Unified": ""}.get(kind, kind)
        caches.append(f"L{level}{label} {size} (CPUs {shared})")
        units = {"K": 2**10, "M": 2**20, "G": 2**30}
        if size[-1] in units and size[:-1].isdigit():
            last_level = max(last_level, int(size[:-1]) * units[size[-1]])
    return {"cpu": cpu, "cores": os.cpu_count(), "allowed": len(ALLOWED), "memory": mem,
            "caches": caches, "llc_bytes": last_level, "kernel": platform.release(), "python": platform.python_version(),
            "load": os.getloadavg(), "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M")}


def versions(py):
    code = ("import importlib.metadata as m, json; print(json.dumps({p: m.version(p) for p in "
            "['zelt','qulacs','qiskit','qiskit-aer','pennylane','pennylane-lightning','numpy',"
            "'openfermion','tbb']}))")
    return json.loads(subprocess.run([py, "-c", code], capture_output=True, text=True,
                                     check=True).stdout)


def write_report(cfg, args, info, vers, cpp, cpp_ctx, reports, problems, threads_table, memory,
                 terms_of, searches, elapsed, cpp_base, long):
    # Gather times: (case, n) -> lib -> seconds
    table = {}
    notes = {}
    for name, r in cpp.items():
        parts = name.split("/")
        if parts[0] == "probe":
            continue
        case, n = "/".join(parts[:-1]), int(parts[-1])
        table.setdefault((case, n), {})["zelt"] = r["time"]
    for lib, rep in reports.items():
        if rep is None or any(not x.endswith("(figure refused)") for x in problems.get(lib, [])):
            continue
        for r in rep["results"]:
            if "time" in r and not r.get("rejected"):
                table.setdefault((r["case"], r["n"]), {})[lib] = r["time"]
                if r.get("note"):
                    notes[lib] = r["note"]
    zs = reports.get("zelt")
    search_bytes = {}
    for item in searches:
        key = (f"search/{item['name']}", item["n"])
        gates = next((r["gates"] for r in (zs or {"results": []})["results"]
                      if (r["case"], r["n"]) == key), 0)
        start_gates = 0 if item["hf"] is not None else item["n"]
        avg = start_gates + max(gates - start_gates, 0) / 2
        search_bytes[key] = (2 + 2 * avg + item["terms"] + 1) * 16 * 2 ** item["n"]

    def probe(kind, n):
        r = cpp.get(f"probe/{kind}/{n}")
        return r["bytes_per_second"] if r else None

    # What memory can move: the best probe figure (copy or in-place, any thread count) on a
    # block at least twice the last-level cache. Smaller blocks are served by the caches, so a
    # kernel on a state of that size is not given as a fraction of it.
    llc = info.get("llc_bytes") or 0
    probe_ns = sorted({int(k.split("/")[-1]) for k in cpp if k.startswith("probe/")})
    beyond = [n for n in probe_ns if 16 * 2 ** n >= 2 * llc]
    mem_bw = max([probe(k, n) or 0 for n in beyond for k in PROBE_KINDS] or [0]) or None

    order = ["gate/H/low", "gate/H/high", "gate/RX/low", "gate/RX/high", "gate/RZ/low",
             "gate/RZ/high", "gate/CX/low", "gate/CX/high", "clone", "clone_gate", "entropy"]
    cases = sorted(table, key=lambda k: (order.index(k[0]) if k[0] in order else
                                         (100 if k[0].startswith("energy") else 200), k[0], k[1]))
    peer_cols = [p for p in PEERS if p in reports and reports[p] is not None]
    lines = []
    head = ["case", "n", "zelt", "GB/s", "of BW"] + peer_cols + ["fastest peer", "zelt / fastest"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    ratios = []
    for key in cases:
        case, n = key
        row = table[key]
        nbytes = case_bytes(case, n, terms_of, search_bytes)
        bw = mem_bw if 16 * 2 ** n >= 2 * llc else None
        zt = row.get("zelt")
        if case.startswith("search/"):
            zt = row.get("zelt")
        gbs = nbytes / zt / 1e9 if (zt and nbytes) else None
        frac = (nbytes / zt) / bw if (zt and nbytes and bw) else None

        def cell(lib):
            t = row.get(lib)
            if t is None:
                return "–"
            if nbytes:
                return f"{fmt_time(t)} ({nbytes / t / 1e9:.3g} GB/s)" if t > 0 else "≈0"
            return fmt_time(t)

        peers_here = {p: row[p] for p in peer_cols if row.get(p)}
        if not peers_here:
            continue  # zelt-only sizes are in benchmarks.json
        fastest = min(peers_here, key=peers_here.get) if peers_here else None
        ratio = zt / peers_here[fastest] if (fastest and zt) else None
        if ratio is not None:
            ratios.append((case, n, ratio, fastest))
        lines.append("| " + " | ".join([
            case, str(n), fmt_time(zt), f"{gbs:.3g}" if gbs else "–",
            f"{100 * frac:.0f}%" if frac else "–", *[cell(p) for p in peer_cols],
            fastest or "–", f"{ratio:.2f}" if ratio else "–"]) + " |")

    probe_lines = ["| n | " + " | ".join(probe_label(k) for k in PROBE_KINDS) + " |",
                   "|---|" + "---|" * len(PROBE_KINDS)]
    for n in sorted({int(k.split("/")[-1]) for k in cpp if k.startswith("probe/")}):
        probe_lines.append(f"| {n} | " + " | ".join(
            f"{probe(k, n) / 1e9:.3g} GB/s" if probe(k, n) else "–"
            for k in PROBE_KINDS) + " |")

    # per-case summary of ratios at the largest n measured
    summary = {}
    for case, n, ratio, fastest in ratios:
        if case not in summary or n > summary[case][0]:
            summary[case] = (n, ratio, fastest)
    summary_lines = ["| case | largest n | zelt / fastest peer | fastest peer | geometric mean over n |",
                     "|---|---|---|---|---|"]
    for case in sorted(summary, key=lambda c: -summary[c][1]):
        rs = [r for c, _, r, _ in ratios if c == case and r > 0]
        gm = math.exp(sum(math.log(r) for r in rs) / len(rs)) if rs else float("nan")
        n, ratio, fastest = summary[case]
        summary_lines.append(f"| {case} | {n} | {ratio:.2f} | {fastest} | {gm:.2f} |")

    isa = cpp_ctx.get("zelt_isa", "?")
    variant_lines = [f"| case | n | baseline | {isa} | speed-up |", "|---|---|---|---|---|"]
    for name in sorted(cpp_base, key=lambda k: (k.rsplit("/", 1)[0], int(k.rsplit("/", 1)[1]))):
        if name in cpp and cpp[name]["time"] > 0:
            case, n = name.rsplit("/", 1)
            b, v = cpp_base[name]["time"], cpp[name]["time"]
            variant_lines.append(f"| {case} | {n} | {fmt_time(b)} | {fmt_time(v)} | {b / v:.2f}× |")
    bound = (BENCH / "bound.md").read_text().strip()

    th = ["| threads K | " + " | ".join(c for c in threads_table["columns"]) + " |",
          "|---|" + "---|" * len(threads_table["columns"])]
    for k, vals in threads_table["rows"]:
        th.append(f"| {k} | " + " | ".join(fmt_time(v) for v in vals) + " |")

    mem = ["| n | state (16·2^n) | " + " | ".join(l for l in LIBS if l != "qiskit-aer") + " |",
           "|---|---|" + "---|" * (len(LIBS) - 1)]
    for n in cfg["mem_ns"]:
        cells = []
        for lib in LIBS:
            if lib == "qiskit-aer":
                continue
            r = next((m for m in memory if m["lib"] == lib and m["n"] == n), None)
            if not r or "peak_kib" not in r:
                cells.append("–")
            else:
                cells.append(f"{r['peak_kib'] / 2**20:.2f} GiB ({(r['peak_kib'] - r['baseline_kib']) / (16 * 2**n / 1024):.2f}× state)")
        mem.append(f"| {n} | {16 * 2**n / 2**30:.3g} GiB | " + " | ".join(cells) + " |")

    threads = args.threads
    prob_lines = []
    for lib, bad in problems.items():
        wrong = [x for x in bad if not x.endswith("(figure refused)")]
        # Each refusal once (two reference states of one size give the same entropy line), by
        # its reason.
        refused = list(dict.fromkeys(x for x in bad if x.endswith("(figure refused)")))
        disagree = [x for x in refused if x.startswith("entropy ")]
        fast = [x for x in refused if x not in disagree]
        if wrong:
            prob_lines.append(f"- **{lib}: not reported** — " + "; ".join(wrong[:5]))
        if disagree:
            prob_lines.append(f"- {lib}: its entropy figures refused, as its entropy disagrees "
                              "with zelt's: " + "; ".join(disagree[:2]))
        if fast:
            prob_lines.append(f"- {lib}: {len(fast)} figure(s) refused as faster than the "
                              "machine can move the state: " + "; ".join(fast[:2]))
    thread_settings = [
        f"- zelt (C++ benchmark): `oneapi::tbb::global_control(max_allowed_parallelism, {threads})`"
        f" (oneTBB default concurrency here: {cpp_ctx.get('tbb_default_concurrency')}).",
        f"- zelt (Python `run`): oneTBB default arena, {'bounded with `taskset -c %s`' % ','.join(str(c) for c in ALLOWED[:threads]) if threads < len(ALLOWED) else 'all %d CPUs it may use' % len(ALLOWED)}.",
        f"- qulacs: `OMP_NUM_THREADS={threads}`.",
        f"- qiskit-aer: `AerSimulator(method='statevector', max_parallel_threads={threads}, "
        "fusion_enable=False)`; every call is a circuit run, so a gate is timed as "
        "(run with k copies − run with none)/k and an energy as (run with the sum − run with one Z).",
        f"- qiskit (`quantum_info.Statevector`): `RAYON_NUM_THREADS={threads}`; gates on its data "
        "array use the numpy kernels.",
        f"- pennylane-lightning (lightning.qubit kernels called directly): `OMP_NUM_THREADS={threads}`.",
        "- numpy: 1 thread (elementwise ufuncs are single-threaded; BLAS limited to 1 with "
        "threadpoolctl; OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset for that process). "
        f"Thread pools it saw: {json.dumps(reports.get('numpy', {}) and reports['numpy'].get('threadpools'))}.",
    ]
    md = f"""# Benchmarks

Generated by `bash bench/run.sh{' --quick' if args.quick else ''}` on {info['date']} in {elapsed / 60:.1f} minutes.{(' Taken from the previous run: ' + ', '.join(sorted(args.reuse.split(','))) + '.') if args.reuse else ''}

## Machine and settings

- CPU: {info['cpu']}, {info['cores']} CPUs of which this run may use {info['allowed']}, {info['memory']} memory, Linux {info['kernel']}, Python {info['python']}.
- Caches: {'; '.join(info['caches']) or 'unknown'}.
- zelt's kernels: the {cpp_ctx.get('zelt_isa', 'unknown')} variant (chosen by CPU detection; the energy table below also times the baseline variant).
- Load average at the start: {', '.join(f'{x:.2f}' for x in info['load'])}.
- Versions: {', '.join(f'{k} {v}' for k, v in vers.items())}.
- Mode: {'quick' if args.quick else 'full'}; every figure is the median of the repeats after a warm-up (C++: {cfg['cpp_reps']} repetitions of at least {cfg['cpp_min_time']} s each; Python: up to {cfg['repeats']} samples, at least 3, each timing enough calls to last about 1 ms).
{chr(10).join(thread_settings)}

## How to read the table

- Time is per call (searches: per iteration of `QuantumBrask.run`, output sent to /dev/null, against the same work written with each peer: apply the circuit to a copy of the start state, take the energy and the entropy).
- GB/s is the nominal traffic divided by the time: one read and one write of the state vector (16·2^n bytes) for a gate or a clone, two for clone + gate, one read for the entropy, one read per term for an energy, and their sum for a search iteration.
- "of BW" is zelt's GB/s as a fraction of what this machine's memory moves, measured in the same run: the best of a copy and an in-place pass, on one thread and on all {threads}, over blocks at least twice the last-level cache ({f'{mem_bw / 1e9:.3g} GB/s' if mem_bw else 'not measured in this run'}). It is given only for states of that size: smaller ones sit in the caches, where a kernel may well exceed it. Sizes that only the C++ benchmark runs (n < 10) are in benchmarks.json.
- "zelt / fastest" is zelt's time divided by the fastest peer's; above 1 zelt is slower.
- Every peer's energy and entropy on a reference state (H, RZ, CX, RX, CX, RZ layers built with the peer's own gates) agree with zelt's to 1e-9 relative, and each peer's searches end at zelt's energy and gate count; a peer that does not is not reported.
{chr(10).join(prob_lines)}

## Results

{chr(10).join(lines)}

![time against qubit count](benchmarks.png)

## zelt against the fastest peer (largest n per case, and the geometric mean over n)

{chr(10).join(summary_lines)}

## The energy on each instruction-set variant (C++ benchmark, same run)

{chr(10).join(variant_lines)}

{bound}

## Memory bandwidth probe (same run)

{chr(10).join(probe_lines)}

## zelt's pool: energy and entropy at K threads

Measured with the C++ benchmark under `oneapi::tbb::global_control(max_allowed_parallelism, K)`.

{chr(10).join(th)}

## Peak memory of a run

Peak resident set (VmHWM, which unlike `ru_maxrss` does not carry the parent's peak across fork and exec; both are in benchmarks.json) of a fresh process that runs `QuantumBrask(n).run` for 2 iterations from a basis state (and for each peer the same loop), with the growth over the process's size before the state was made, in units of one state vector.

{chr(10).join(mem)}

## Long runs

A 2-qubit search (`QuantumBrask(2).run` on the built-in H2 model with an unreachable target) whose
every sixth stagnant iteration appends CX(0, 1) (`python bench/long_runs.py`, median of 3). Linear
growth would make the longer run {long[-1]['iters'] / long[0]['iters']:.0f}× the shorter.

| iterations | gates at the end | time | per iteration |
|---|---|---|---|
{chr(10).join(f"| {r['iters']:,} | {r['gates']:,} | {fmt_time(r['seconds'])} | {fmt_time(r['seconds'] / r['iters'])} |" for r in long)}

Ratio of the two: {long[-1]['seconds'] / long[0]['seconds']:.1f}×.
"""
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "benchmarks.md").write_text(md)
    plot(table, peer_cols, cpp, cpp_base)
    return summary


PANEL_TITLES = {
    "gate/H/low": "one H gate, low qubit",
    "gate/RX/high": "one RX gate, high qubit",
    "gate/CX/high": "one CX gate, high qubits",
    "clone_gate": "copy of the state and one gate",
    "entropy": "entropy of the state",
    "energy/ising": "energy, Ising chain",
    "energy/rand4_100": "energy, 100 random 4-qubit terms",
    "energy/jw": "energy, chemistry-like sum (Jordan-Wigner)",
    "search/ising": "whole search, Ising chain (per iteration)",
    "search/rand4_100": "whole search, random sum (per iteration)",
    "search/jw": "whole search, chemistry-like sum (per iteration)",
}


def plot(table, peer_cols, cpp, cpp_base):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    panels = list(PANEL_TITLES)
    # Two panels a row, 10 inches wide at 80 dpi: the page shows the picture at about its own
    # width (800 pixels), so its text stays readable (scripts/docs.sh checks the shrink).
    rows = (len(panels) + 1) // 2
    fig, axes = plt.subplots(rows, 2, figsize=(10, 3.6 * rows))
    colours = dict(zip(["zelt"] + PEERS, ["black", "tab:blue", "tab:orange", "tab:red",
                                          "tab:green", "tab:purple"]))
    for ax in axes.flat[len(panels):]:
        ax.axis("off")
    for ax, case in zip(axes.flat, panels):
        for lib in ["zelt"] + peer_cols:
            pts = sorted((n, v[lib]) for (c, n), v in table.items() if c == case and lib in v
                         and v[lib] > 0)
            if pts:
                ax.plot(*zip(*pts), marker="o", label=lib, color=colours[lib],
                        linewidth=2.5 if lib == "zelt" else 1.2)
        base_pts = sorted((int(k.rsplit("/", 1)[1]), r["time"]) for k, r in cpp_base.items()
                          if k.rsplit("/", 1)[0] == case and r["time"] > 0)
        if base_pts:
            ax.plot(*zip(*base_pts), marker="x", linestyle=":", color="black",
                    label="zelt, baseline variant")
        probe_pts = []
        for (c, n) in table:
            if c == case:
                r = cpp.get(f"probe/{'copy' if case.startswith('clone') else 'inplace'}/{n}")
                if r:
                    probe_pts.append((n, 32 * 2 ** n / r["bytes_per_second"]))
        if probe_pts and not case.startswith(("energy", "search")):
            ax.plot(*zip(*sorted(probe_pts)), linestyle="--", color="grey",
                    label="bandwidth probe (pool)")
        ax.set_yscale("log")
        ax.set_title(PANEL_TITLES[case])
        ax.set_xlabel("qubits")
        ax.set_ylabel("time per call (s)")
        shown = sorted({n for line in ax.get_lines() for n in line.get_xdata()})
        if 0 < len(shown) <= 12:
            ax.set_xticks(shown)  # the qubit counts measured, also where there is only one
        else:
            ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.grid(True, which="both", alpha=0.3)
        if ax.get_lines():
            ax.legend(fontsize=8)
    fig.suptitle("Time per call against qubit count (log scale; lower is better)")
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.4 / fig.get_figheight()))  # room for the title
    fig.savefig(OUT / "benchmarks.png", dpi=80)


# ---------------------------------------------------------------------------------------------
# The searches alone


def searches_only(py, cfg, args, searches):
    """Per iteration of QuantumBrask.run against the peers' same loop, in one run with the same
    threads; with --before, a second build of zelt (the folder holding its module, put first on
    PYTHONPATH) in a column of its own. Writes build-bench/searches.md and prints it."""
    plan = dict(gate_ns=[], state_ns=[], sums=[], searches=searches, repeats=cfg["repeats"],
                time_budget=cfg["time_budget"], max_call=cfg["max_call"])
    plan_path = BUILD / "plan-searches.json"
    plan_path.write_text(json.dumps(plan))
    columns = []
    if args.before:
        columns.append(("zelt before", run_peer(py, "zelt", args.threads, plan_path, "search",
                                                label="zelt-before", pythonpath=args.before)))
    columns.append(("zelt", run_peer(py, "zelt", args.threads, plan_path, "search")))
    libs = [lib for lib in args.libs.split(",") if lib]
    for lib in libs:
        columns.append((lib, run_peer(py, lib, args.threads, plan_path, "search")))
    found = {name: {(r["case"], r["n"]): r for r in rep["results"]} if rep else {}
             for name, rep in columns}
    zelt = found["zelt"]
    # Every column's search must end where zelt's does: the same gate count, the energy to 1e-9
    # (zelt's own builds bit for bit).
    for name, rows in found.items():
        for key, r in rows.items():
            z = zelt.get(key)
            if z is None or "energy" not in r:
                continue
            same = (r["energy"] == z["energy"] if name.startswith("zelt")
                    else abs(r["energy"] - z["energy"]) <= 1e-9 * max(1.0, abs(z["energy"])))
            if not same or r["gates"] != z["gates"]:
                sys.exit(f"{name} {key}: energy {r['energy']!r}, {r['gates']} gates; "
                         f"zelt {z['energy']!r}, {z['gates']} gates")
    terms = {(f"search/{s['name']}", s["n"]): s["terms"] for s in searches}
    head = ["case", "n", "terms"] + [name for name, _ in columns]
    head += [f"{lib} / {name}" for lib in libs for name, _ in columns if name.startswith("zelt")]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for key in sorted(zelt, key=lambda k: (k[1], k[0])):
        times = {name: rows.get(key, {}).get("time") for name, rows in found.items()}
        cells = [key[0], str(key[1]), str(terms.get(key, ""))]
        cells += [fmt_time(times[name]) for name, _ in columns]
        for lib in libs:
            for name, _ in columns:
                if name.startswith("zelt"):
                    t, z = times[lib], times[name]
                    cells.append(f"{t / z:.2f}" if t and z else "–")
        lines.append("| " + " | ".join(cells) + " |")
    info = machine_info()
    threads = f"{args.threads} thread{'s' if args.threads != 1 else ''}"
    text = (f"Per iteration of `QuantumBrask.run`, {threads} for every library, "
            f"{'quick' if args.quick else 'full'} mode, load average at the start "
            f"{', '.join(f'{x:.2f}' for x in info['load'])}; a ratio is the peer's time over zelt's (above 1 zelt is faster).\n\n"
            + "\n".join(lines) + "\n")
    (BUILD / "searches.md").write_text(text)
    print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small n, few repeats")
    ap.add_argument("--threads", type=int, default=len(ALLOWED),
                    help="threads for zelt's pool and every multi-threaded peer (default: the "
                         "CPUs this process may use)")
    ap.add_argument("--libs", default=",".join(PEERS), help="peers to run")
    ap.add_argument("--searches", action="store_true",
                    help="only the whole searches, zelt against --libs, into build-bench/searches.md")
    ap.add_argument("--before", default="",
                    help="with --searches: a folder holding another build of zelt's module, timed "
                         "in a column of its own")
    ap.add_argument("--reuse", default="",
                    help="parts to take from the previous run in build-bench instead of running "
                         "them again: cpp, threads, zelt and peer names (for report work)")
    args = ap.parse_args()
    reuse = set(filter(None, args.reuse.split(",")))
    global OUT
    if args.quick:
        OUT = BUILD / "quick"  # a quick run never replaces the committed docs/benchmarks.*
    t0 = time.perf_counter()
    cfg = modes(args.quick)
    py = sys.executable
    info = machine_info()
    log(f"load average {info['load']}, {info['cores']} cores, {args.threads} threads")

    made, searches = write_sums(cfg)
    terms_of = {(m["name"], m["n"]): m["terms"] for m in made}
    log(f"{len(made)} Pauli sums written")
    if args.searches:
        searches_only(py, cfg, args, searches)
        return
    exe = build_cpp(py)
    log("C++ benchmark built")
    ref = cpp_checks(exe, args.threads)
    cpp, ctx = cpp_bench(exe, cfg, args.threads, [], BUILD / "cpp.json", "cpp" in reuse)
    log(f"C++ benchmark: {len(cpp)} cases")
    # The energy once more on the baseline variant, so that the vector kernels' gain shows.
    cpp_base = {}
    if ctx.get("zelt_isa") != "baseline":
        cpp_base, _ = cpp_bench(exe, cfg, args.threads, ["--zelt_isa=baseline",
                                                         "--zelt_cases=energy"],
                                BUILD / "cpp_baseline.json", "cpp" in reuse)

    # zelt's pool at K threads: the energy of the Ising chain and the random 100-term sum, and
    # the entropy.
    cols, rows = [], []
    for n in cfg["thread_ns"]:
        cols += [f"energy/ising n={n}", f"entropy n={n}"]
    for k in cfg["thread_ks"]:
        if k > len(ALLOWED):
            continue
        flt = "|".join([f"energy/ising/{n}$|entropy/{n}$" for n in cfg["thread_ns"]])
        res, _ = cpp_bench(exe, dict(cfg, cpp_n=(min(cfg["thread_ns"]), max(cfg["thread_ns"]),
                                                 2)), k,
                           [f"--benchmark_filter=^({flt})", "--zelt_cases=energy,entropy"],
                           BUILD / f"cpp_threads_{k}.json", "threads" in reuse)
        vals = []
        for n in cfg["thread_ns"]:
            vals += [res.get(f"energy/ising/{n}", {}).get("time"),
                     res.get(f"entropy/{n}", {}).get("time")]
        rows.append((k, vals))
    threads_table = {"columns": cols, "rows": rows}
    log("thread scaling done")

    plan = dict(gate_ns=cfg["gate_ns"], state_ns=cfg["state_ns"], sums=made, searches=searches,
                repeats=cfg["repeats"], time_budget=cfg["time_budget"], max_call=cfg["max_call"])
    plan_path = BUILD / "plan.json"
    plan_path.write_text(json.dumps(plan))
    reports = {"zelt": run_peer(py, "zelt", args.threads, plan_path, "search", "zelt" in reuse)}
    zelt_search = {(r["case"], r["n"]): r for r in reports["zelt"]["results"]}
    libs = [l for l in args.libs.split(",") if l]
    for lib in libs:
        reports[lib] = run_peer(py, lib, args.threads, plan_path, "gate,state,energy,search",
                                lib in reuse)
    problems = validate(reports, ref, zelt_search)
    implausible(reports, cpp, problems)
    for lib, bad in problems.items():
        if bad:
            log(f"{lib}: {len(bad)} problem(s): {bad[:3]}")
    memory = peak_memory(py, cfg, args.threads, ["zelt"] + [l for l in libs if l != "qiskit"])
    long = long_runs(py, args.quick)
    log("long runs done")
    vers = versions(py)
    elapsed = time.perf_counter() - t0
    summary = write_report(cfg, args, info, vers, cpp, ctx, reports, problems, threads_table,
                           memory, terms_of, searches, elapsed, cpp_base, long)
    (OUT / "benchmarks.json").write_text(json.dumps(
        {"machine": info, "versions": vers, "threads": args.threads, "quick": args.quick,
         "cpp": cpp, "cpp_baseline": cpp_base, "peers": reports, "problems": problems, "thread_scaling": threads_table,
         "memory": memory, "long_runs": long, "reference": [dict(v) for v in ref.values()]},
        indent=1))
    log(f"wrote {OUT}/benchmarks.md, .png, .json in {elapsed / 60:.1f} min")
    for case, (n, ratio, fastest) in sorted(summary.items(), key=lambda kv: -kv[1][1]):
        print(f"  {case:24s} n={n:2d}  zelt/fastest = {ratio:6.2f}  ({fastest})")


if __name__ == "__main__":
    main()

"""One benchmark worker: runs one library's cases in this process, with the thread settings that
the harness put in the environment before any library was imported, and writes a JSON report.

    python bench/peers.py --lib qulacs --threads 16 --plan plan.json --out out.json

Libraries: zelt (the Python module: whole searches only), qulacs, qiskit (quantum_info.Statevector),
qiskit-aer (AerSimulator), lightning (pennylane-lightning's lightning.qubit kernels, called directly),
numpy (a plain NumPy state vector). Every library builds the reference state with its own H, RX, RZ
and CX and reports its energies and entropies on it, so the harness can check them against zelt's.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sums  # noqa: E402

import numpy as np  # noqa: E402

LN2 = math.log(2.0)


def reference_circuit(n):
    """The gates of the C++ benchmark's reference state, as (name, qubits, angle)."""
    gates = [("H", (q,), 0.0) for q in range(n)]
    gates += [("RZ", (q,), 0.1 + 0.13 * q) for q in range(n)]
    gates += [("CX", (q, q + 1), 0.0) for q in range(n - 1)]
    gates += [("RX", (q,), 0.2 + 0.11 * q) for q in range(n)]
    gates += [("CX", (q, q - 1), 0.0) for q in range(n - 1, 0, -1)]
    gates += [("RZ", (q,), 0.3 + 0.05 * q) for q in range(n)]
    return gates


def entropy_bits(p):
    p = p[p > 1e-12]
    return float(-(p * np.log2(p)).sum())


# ---------------------------------------------------------------------------------------------
# Backends. Each has: new(n, basis=0) -> state, apply(state, name, qubits, angle), copy(state),
# observable(terms, n), energy(obs, state), entropy(state). Where a library times a case in a
# different way (Aer's whole-circuit runs), the case functions below say so.


class NumpyBackend:
    name = "numpy"

    def new(self, n, basis=0):
        s = np.zeros(1 << n, dtype=np.complex128)
        s[basis] = 1.0
        return s

    def apply(self, s, name, qubits, angle):
        n = s.size.bit_length() - 1
        if name == "CX":
            c, t = qubits
            v = s.reshape((2,) * n)  # axis k is qubit n-1-k
            idx = [slice(None)] * n
            idx[n - 1 - c] = 1
            sub = v[tuple(idx)]
            ax = n - 1 - t - (1 if t < c else 0)  # target axis inside sub
            i0 = [slice(None)] * (n - 1)
            i1 = [slice(None)] * (n - 1)
            i0[ax], i1[ax] = 0, 1
            tmp = sub[tuple(i0)].copy()
            sub[tuple(i0)] = sub[tuple(i1)]
            sub[tuple(i1)] = tmp
            return
        (q,) = qubits
        v = s.reshape(-1, 2, 1 << q)
        a0, a1 = v[:, 0, :], v[:, 1, :]
        if name == "H":
            k = 0.7071067811865475
            t = a0 - a1
            a0 += a1
            a0 *= k
            t *= k
            a1[...] = t
        elif name == "RX":
            c, sn = math.cos(angle / 2), math.sin(angle / 2)
            t = a0.copy()
            a0 *= c
            a0 += (-1j * sn) * a1
            a1 *= c
            a1 += (-1j * sn) * t
        elif name == "RZ":
            a0 *= complex(math.cos(angle / 2), -math.sin(angle / 2))
            a1 *= complex(math.cos(angle / 2), math.sin(angle / 2))
        else:
            raise ValueError(name)

    def copy(self, s):
        return s.copy()

    def observable(self, terms, n):
        idx = np.arange(1 << n, dtype=np.uint64)
        prepared = []
        for c, ops in terms:
            flip = phase = 0
            turns = 0
            for p, q in ops:
                b = 1 << q
                if p in "XY":
                    flip ^= b
                if p in "YZ":
                    phase ^= b
                if p == "Y":
                    turns += 3
            sign = None
            if phase:
                sign = 1.0 - 2.0 * (np.bitwise_count(idx & np.uint64(phase)) & 1).astype(np.float64)
            partner = (idx ^ np.uint64(flip)) if flip else None
            prepared.append((c, partner, sign, 1j ** (turns % 4)))
        return prepared

    def energy(self, obs, s):
        total = 0.0
        cs = s.conj()
        for c, partner, sign, base in obs:
            other = s if partner is None else s[partner]
            if sign is not None:
                other = other * sign
            total += c * (base * np.vdot(s, other)).real
        del cs
        return total

    def entropy(self, s):
        return entropy_bits(s.real * s.real + s.imag * s.imag)

    def vector(self, s):
        return s


class QulacsBackend:
    name = "qulacs"

    def __init__(self):
        import qulacs
        from qulacs import gate

        self.q = qulacs
        self.g = gate

    def new(self, n, basis=0):
        s = self.q.QuantumState(n)
        s.set_computational_basis(basis)
        return s

    def gate(self, name, qubits, angle):
        # qulacs' rotations are exp(+i angle/2 P): zelt's RX(a) is qulacs' RX(-a).
        if name == "H":
            return self.g.H(qubits[0])
        if name == "RX":
            return self.g.RX(qubits[0], -angle)
        if name == "RZ":
            return self.g.RZ(qubits[0], -angle)
        if name == "CX":
            return self.g.CNOT(qubits[0], qubits[1])
        raise ValueError(name)

    def apply(self, s, name, qubits, angle):
        self.gate(name, qubits, angle).update_quantum_state(s)

    def copy(self, s):
        return s.copy()

    def observable(self, terms, n):
        o = self.q.Observable(n)
        for c, ops in terms:
            o.add_operator(c, " ".join(f"{p} {q}" for p, q in ops))
        return o

    def energy(self, obs, s):
        return float(np.real(obs.get_expectation_value(s)))

    def entropy(self, s):
        return s.get_entropy() / LN2  # qulacs reports nats

    def vector(self, s):
        return s.get_vector()


class LightningBackend:
    """lightning.qubit's C++ state vector through its bindings. PennyLane's wire 0 is the most
    significant bit, so zelt's qubit q is wire n-1-q."""

    name = "lightning"

    def __init__(self):
        from pennylane_lightning import lightning_qubit_ops as ops

        self.ops = ops

    def new(self, n, basis=0):
        s = self.ops.StateVectorC128(n)
        if basis:
            v = np.zeros(1 << n, dtype=np.complex128)
            v[basis] = 1.0
            s.updateData(v)
        return s

    def apply(self, s, name, qubits, angle):
        n = self._n(s)
        w = [n - 1 - q for q in qubits]
        if name == "H":
            s.Hadamard(w, False, [])
        elif name == "RX":
            s.RX(w, False, [angle])
        elif name == "RZ":
            s.RZ(w, False, [angle])
        elif name == "CX":
            s.CNOT(w, False, [])
        else:
            raise ValueError(name)

    def bound(self, s, name, qubits, angle):
        n = self._n(s)
        w = [n - 1 - q for q in qubits]
        f = {"H": s.Hadamard, "RX": s.RX, "RZ": s.RZ, "CX": s.CNOT}[name]
        params = [angle] if name in ("RX", "RZ") else []
        return lambda: f(w, False, params)

    @staticmethod
    def _n(s):
        return s.size().bit_length() - 1

    def copy(self, s):
        n = self._n(s)
        v = np.empty(1 << n, dtype=np.complex128)
        s.getState(v)
        return self.from_vector(v)

    def from_vector(self, v):
        n = v.size.bit_length() - 1
        t = self.ops.StateVectorC128(n)
        t.updateData(v)
        return t

    def observable(self, terms, n):
        o = self.ops.observables
        coeffs, parts = [], []
        for c, ops in terms:
            named = [o.NamedObsC128({"X": "PauliX", "Y": "PauliY", "Z": "PauliZ"}[p], [n - 1 - q])
                     for p, q in ops]
            if not named:
                named = [o.NamedObsC128("Identity", [0])]
            coeffs.append(c)
            parts.append(named[0] if len(named) == 1 else o.TensorProdObsC128(named))
        return o.HamiltonianC128(np.array(coeffs, dtype=np.float64), parts)

    def energy(self, obs, s):
        return float(self.ops.MeasurementsC128(s).expval(obs))

    def entropy(self, s):
        return entropy_bits(self.ops.MeasurementsC128(s).probs())

    def vector(self, s):
        n = self._n(s)
        v = np.empty(1 << n, dtype=np.complex128)
        s.getState(v)
        # wire order: index bits reversed relative to zelt
        return v.reshape((2,) * n).transpose(tuple(range(n))[::-1]).reshape(-1) if n > 1 else v


class QiskitBackend:
    """qiskit.quantum_info.Statevector (qiskit's own state vector: NumPy plus qiskit's native
    Pauli expectation)."""

    name = "qiskit"

    def __init__(self):
        from qiskit.quantum_info import Operator, SparsePauliOp, Statevector

        self.Statevector, self.SparsePauliOp, self.Operator = Statevector, SparsePauliOp, Operator
        self.np_backend = NumpyBackend()

    def new(self, n, basis=0):
        return self.Statevector.from_int(basis, (2,) * n)

    def apply(self, s, name, qubits, angle):
        # Statevector.evolve goes through einsum; the NumPy kernels give the same result without
        # rebuilding the object, and the data array is updated in place.
        self.np_backend.apply(s._data, name, qubits, angle)

    def copy(self, s):
        return s.copy()

    def observable(self, terms, n):
        return self.SparsePauliOp.from_sparse_list(
            [("".join(p for p, _ in ops), [q for _, q in ops], c) for c, ops in terms], num_qubits=n)

    def energy(self, obs, s):
        return float(np.real(s.expectation_value(obs)))

    def entropy(self, s):
        return entropy_bits(s.probabilities())

    def vector(self, s):
        return s.data


class AerBackend:
    """qiskit-aer's AerSimulator, statevector method, gate fusion off. Every call is a whole
    circuit run, so a case is timed as the difference of two runs that share the overhead."""

    name = "qiskit-aer"

    def __init__(self, threads):
        from qiskit import QuantumCircuit
        from qiskit.quantum_info import SparsePauliOp
        from qiskit_aer import AerSimulator

        self.QuantumCircuit, self.SparsePauliOp = QuantumCircuit, SparsePauliOp
        self.sim = AerSimulator(method="statevector", precision="double", fusion_enable=False,
                                # without this Aer drops the qubits that no gate touches, and a
                                # one-qubit circuit is simulated on one qubit
                                enable_truncation=False,
                                max_parallel_threads=threads, max_parallel_experiments=1)
        self.threads = threads

    def add(self, qc, name, qubits, angle):
        if name == "H":
            qc.h(qubits[0])
        elif name == "RX":
            qc.rx(angle, qubits[0])
        elif name == "RZ":
            # qiskit's rz is exp(-i a/2 Z), the same as zelt's
            qc.rz(angle, qubits[0])
        elif name == "CX":
            qc.cx(qubits[0], qubits[1])
        else:
            raise ValueError(name)

    def circuit(self, n, gates, basis=0):
        qc = self.QuantumCircuit(n)
        for q in range(n):
            if basis >> q & 1:
                qc.x(q)
        for g in gates:
            self.add(qc, *g)
        return qc

    def observable(self, terms, n):
        return self.SparsePauliOp.from_sparse_list(
            [("".join(p for p, _ in ops), [q for _, q in ops], c) for c, ops in terms], num_qubits=n)

    def run(self, qc):
        r = self.sim.run(qc, shots=1).result()
        if not r.success:
            raise RuntimeError(r.status)
        return r.data(0)

    def energy_and_entropy(self, n, gates, obs, basis=0, want_entropy=True):
        qc = self.circuit(n, gates, basis)
        qc.save_expectation_value(obs, list(range(n)), label="e")
        if want_entropy:
            qc.save_probabilities(label="p")
        d = self.run(qc)
        return float(d["e"]), (entropy_bits(np.asarray(d["p"])) if want_entropy else None)


# ---------------------------------------------------------------------------------------------
# Timing: a warm-up call, then repeats; each sample times enough calls to last about a
# millisecond; the result is the median. A case whose warm-up call alone exceeds max_call seconds
# is skipped, and the number of repeats shrinks to fit time_budget (never below 3).


def measure(fn, plan, setup=None):
    repeats, budget, max_call = plan["repeats"], plan["time_budget"], plan["max_call"]
    if setup:
        setup()
    t = time.perf_counter()
    fn()
    first = time.perf_counter() - t
    if first > max_call:
        return {"skipped": f"one call took {first:.1f} s (limit {max_call} s)"}
    inner = max(1, int(1e-3 / max(first, 1e-7))) if setup is None else 1
    if inner > 1:  # a second warm-up at the batch size
        for _ in range(inner):
            fn()
    reps = max(3, min(repeats, int(budget / max(first * inner, 1e-9))))
    samples = []
    for _ in range(reps):
        if setup:
            setup()
        t = time.perf_counter()
        for _ in range(inner):
            fn()
        samples.append((time.perf_counter() - t) / inner)
    return {"time": statistics.median(samples), "repeats": reps, "inner": inner}


def make_backend(lib, threads):
    if lib == "numpy":
        return NumpyBackend()
    if lib == "qulacs":
        return QulacsBackend()
    if lib == "lightning":
        return LightningBackend()
    if lib == "qiskit":
        return QiskitBackend()
    if lib == "qiskit-aer":
        return AerBackend(threads)
    raise ValueError(lib)


def reference_state(be, n):
    s = be.new(n)
    for g in reference_circuit(n):
        be.apply(s, *g)
    return s


GATES = {  # case -> (gate, qubits as a function of n)
    "H/low": ("H", lambda n: (0,), 0.0), "H/high": ("H", lambda n: (n - 1,), 0.0),
    "RX/low": ("RX", lambda n: (0,), 0.3), "RX/high": ("RX", lambda n: (n - 1,), 0.3),
    "RZ/low": ("RZ", lambda n: (0,), 0.3), "RZ/high": ("RZ", lambda n: (n - 1,), 0.3),
    "CX/low": ("CX", lambda n: (1, 0), 0.0), "CX/high": ("CX", lambda n: (n - 2, n - 1), 0.0),
}


def gate_cases(be, plan, out):
    if isinstance(be, QiskitBackend):
        return  # qiskit's own gate kernels are Aer's; its Statevector data is plain NumPy
    for n in plan["gate_ns"]:
        if isinstance(be, AerBackend):
            z = be.SparsePauliOp("Z" + "I" * (n - 1))
            base = be.circuit(n, [])
            base.save_expectation_value(z, list(range(n)))
            for case, (name, qs, angle) in GATES.items():
                k = 64 if n <= 16 else (16 if n <= 20 else 8)
                qc = be.circuit(n, [(name, qs(n), angle)] * k)
                qc.save_expectation_value(z, list(range(n)))
                a = measure(lambda: be.run(base), plan)
                b = measure(lambda: be.run(qc), plan)
                if "time" in a and "time" in b:
                    out.append({"case": f"gate/{case}", "n": n,
                                "time": max(b["time"] - a["time"], 0.0) / k,
                                "note": f"({k} gates - 0 gates)/{k} per run"})
                else:
                    out.append({"case": f"gate/{case}", "n": n, **(a if "skipped" in a else b)})
            continue
        s = reference_state(be, n)
        for case, (name, qs, angle) in GATES.items():
            if isinstance(be, LightningBackend):
                fn = be.bound(s, name, qs(n), angle)
            elif isinstance(be, QulacsBackend):
                g = be.gate(name, qs(n), angle)
                fn = lambda g=g: g.update_quantum_state(s)  # noqa: E731
            else:
                fn = lambda name=name, q=qs(n), a=angle: be.apply(s, name, q, a)  # noqa: E731
            out.append({"case": f"gate/{case}", "n": n, **measure(fn, plan)})
        del s


def state_cases(be, plan, out):
    if isinstance(be, AerBackend):
        return
    for n in plan["state_ns"]:
        s = reference_state(be, n)
        holder = []

        def clone():
            holder.clear()
            holder.append(be.copy(s))

        def clone_gate():
            holder.clear()
            c = be.copy(s)
            be.apply(c, "H", (0,), 0.0)
            holder.append(c)

        out.append({"case": "clone", "n": n, **measure(clone, plan)})
        out.append({"case": "clone_gate", "n": n, **measure(clone_gate, plan)})
        holder.clear()
        out.append({"case": "entropy", "n": n, **measure(lambda: be.entropy(s), plan)})
        del s


class Predictor:
    """Seconds per unit of work (terms x amplitudes) of the last size measured for each sum, to
    skip a case before running one call that would take longer than max_call. A small state's
    rate carries fixed costs and overestimates a large one's, which is the safe side."""

    def __init__(self):
        self.rate = {}

    def too_slow(self, name, work, max_call):
        return self.rate.get(name, 0.0) * work > max_call

    def saw(self, name, seconds, work):
        self.rate[name] = seconds / work


def energy_cases(be, plan, out, checks):
    pred = Predictor()
    by_n = {}
    for item in plan["sums"]:
        by_n.setdefault(item["n"], []).append(item)
    for n in sorted(by_n):
        if isinstance(be, AerBackend):
            ref_gates = reference_circuit(n)
            z = be.SparsePauliOp("Z" + "I" * (n - 1))
            for item in by_n[n]:
                work = item["terms"] * 2 ** n
                if pred.too_slow(item["name"], work, plan["max_call"]):
                    out.append({"case": f"energy/{item['name']}", "n": n,
                                "skipped": f"predicted over {plan['max_call']} s per call"})
                    continue
                terms = sums.read(pathlib.Path(item["path"]))
                obs = be.observable(terms, n)
                t = time.perf_counter()
                e, ent = be.energy_and_entropy(n, ref_gates, obs)
                pred.saw(item["name"], time.perf_counter() - t, work)
                checks.append({"name": item["name"], "n": n, "energy": e, "entropy": ent})
                if not item.get("time", True):
                    continue
                # Timed on H on every qubit (the prefix cancels in the difference; the reference
                # circuit would only add run time).
                prep = [("H", (q,), 0.0) for q in range(n)]
                qa = be.circuit(n, prep)
                qa.save_expectation_value(z, list(range(n)))
                qb = be.circuit(n, prep)
                qb.save_expectation_value(obs, list(range(n)))
                a = measure(lambda: be.run(qa), plan)
                b = measure(lambda: be.run(qb), plan)
                if "time" in a and "time" in b:
                    out.append({"case": f"energy/{item['name']}", "n": n,
                                "time": max(b["time"] - a["time"], 0.0),
                                "note": "run with the sum - run with one Z"})
                else:
                    out.append({"case": f"energy/{item['name']}", "n": n,
                                **(a if "skipped" in a else b)})
            continue
        s = reference_state(be, n)
        ent = be.entropy(s)
        for item in by_n[n]:
            work = item["terms"] * 2 ** n
            if pred.too_slow(item["name"], work, plan["max_call"]):
                out.append({"case": f"energy/{item['name']}", "n": n,
                            "skipped": f"predicted over {plan['max_call']} s per call"})
                continue
            terms = sums.read(pathlib.Path(item["path"]))
            obs = be.observable(terms, n)
            t = time.perf_counter()
            e = be.energy(obs, s)
            pred.saw(item["name"], time.perf_counter() - t, work)
            checks.append({"name": item["name"], "n": n, "energy": e, "entropy": ent})
            if item.get("time", True):
                out.append({"case": f"energy/{item['name']}", "n": n,
                            **measure(lambda: be.energy(obs, s), plan)})
            del obs
        del s


# ---------------------------------------------------------------------------------------------
# Whole searches: the work of QuantumBrask.run from a start state, written with the library:
# per iteration the circuit is applied to a copy of the start state and the energy and entropy
# taken; the circuit grows by CX(0, 1) after six iterations whose energy moved by less than 1e-4,
# as zelt's strategy does (its circuits have no rotation angles to tune or prune).

DBL_MAX = sys.float_info.max


def search_loop(telemetry, n, hf, iters, target):
    circuit = [] if hf is not None else [("H", (q,), 0.0) for q in range(n)]
    energy, _ = telemetry(circuit)
    last, stagnant, done = DBL_MAX, 0, 0
    for _ in range(iters):
        if energy <= target:
            break
        if abs(energy - last) < 1e-4:
            stagnant += 1
            last = energy
            if stagnant >= 6 and n > 1:
                stagnant = 0
                circuit.append(("CX", (0, 1), 0.0))
        else:
            stagnant = 0
            last = energy
        energy, _ = telemetry(circuit)
        done += 1
    return energy, len(circuit), done


def search_cases(be, lib, plan, out):
    for item in plan["searches"]:
        n, hf, iters, target = item["n"], item["hf"], item["iters"], item["target"]
        terms = sums.read(pathlib.Path(item["path"]))
        if lib == "zelt":
            import zelt

            h = sums.zelt_sum(terms)
            brask = zelt.QuantumBrask(n)
            devnull = os.open(os.devnull, os.O_WRONLY)
            saved = os.dup(1)
            sys.stdout.flush()
            os.dup2(devnull, 1)
            try:
                brask.run(h, target, 1, hf_state_idx=hf)  # warm-up
                samples, res = [], None
                for _ in range(max(3, min(plan["repeats"], 5))):
                    t = time.perf_counter()
                    res = brask.run(h, target, iters, hf_state_idx=hf)
                    samples.append(time.perf_counter() - t)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
                os.close(devnull)
            out.append({"case": f"search/{item['name']}", "n": n,
                        "time": statistics.median(samples) / iters, "iters": iters,
                        "energy": res["final_energy"], "gates": res["gate_count"]})
            continue
        if isinstance(be, AerBackend):
            obs = be.observable(terms, n)

            def telemetry(circuit):
                return be.energy_and_entropy(n, circuit, obs, basis=hf or 0)
        else:
            obs = be.observable(terms, n)
            start = be.new(n, hf or 0)

            def telemetry(circuit):
                s = be.copy(start)
                for g in circuit:
                    be.apply(s, *g)
                return be.energy(obs, s), be.entropy(s)

        t = time.perf_counter()
        search_loop(telemetry, n, hf, 1, target)
        first = time.perf_counter() - t
        if first * iters > plan["max_call"] * 4:
            out.append({"case": f"search/{item['name']}", "n": n,
                        "skipped": f"one iteration took {first:.2f} s"})
            continue
        samples, res = [], None
        for _ in range(max(3, min(plan["repeats"], 5))):
            t = time.perf_counter()
            res = search_loop(telemetry, n, hf, iters, target)
            samples.append(time.perf_counter() - t)
        out.append({"case": f"search/{item['name']}", "n": n,
                    "time": statistics.median(samples) / iters, "iters": iters,
                    "energy": res[0], "gates": res[1]})


def thread_report(lib):
    info = {}
    try:
        from threadpoolctl import threadpool_info

        info["threadpools"] = [{k: d.get(k) for k in ("internal_api", "num_threads", "architecture",
                                                       "version", "user_api")}
                               for d in threadpool_info()]
    except Exception as exc:  # pragma: no cover - informational only
        info["threadpools"] = str(exc)
    return info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--threads", type=int, required=True)
    ap.add_argument("--plan", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--only", default="gate,state,energy,search")
    args = ap.parse_args()
    plan = json.loads(pathlib.Path(args.plan).read_text())
    only = set(args.only.split(","))
    results, checks = [], []
    be = None if args.lib == "zelt" else make_backend(args.lib, args.threads)
    if args.lib == "numpy":
        from threadpoolctl import threadpool_limits

        threadpool_limits(args.threads)
    if be is not None:
        if "energy" in only:
            energy_cases(be, plan, results, checks)
        if "gate" in only:
            gate_cases(be, plan, results)
        if "state" in only:
            state_cases(be, plan, results)
    if "search" in only:
        search_cases(be, args.lib, plan, results)
    report = {"lib": args.lib, "threads": args.threads, "results": results, "checks": checks,
              "env": {k: os.environ.get(k) for k in ("OMP_NUM_THREADS", "OPENBLAS_CORETYPE",
                                                     "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS")},
              **thread_report(args.lib)}
    pathlib.Path(args.out).write_text(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()

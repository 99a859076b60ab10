"""The packed spin-sector layout: chosen when every generator keeps the spin-up and spin-down
electron counts, the same energies, gradients, pool gradients, states and variances as the whole
layout (to 1e-12) and as dense references, the same bits on every variant and CPU count, refusals
that name the generator, and memory checked from the sector's size before anything is made."""

import math
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import zelt_vqe

import vqe_reference as ref

# This file's folder and the shared test helpers' (vqe_reference.py), which subprocesses import.
HERE = Path(__file__).resolve().parent
HELPERS = HERE.parent


def spin_keeping_generators(n, seed, count):
    """Random fermionic and qubit excitations that keep both spin counts (each electron moves
    between orbitals of its own spin), and a diagonal generator."""
    rng = np.random.default_rng(seed)
    generators = []
    while len(generators) < count:
        kind = len(generators) % 4
        if kind == 0:  # a single within one spin
            spin = int(rng.integers(2))
            p, q = sorted(rng.choice(np.arange(spin, n, 2), size=2, replace=False).tolist())
            generators.append(ref.fermionic_generator((p,), (q,)))
        elif kind == 1:  # a double with one electron of each spin
            p, r = rng.choice(np.arange(0, n, 2), size=2, replace=False).tolist()
            q, s = rng.choice(np.arange(1, n, 2), size=2, replace=False).tolist()
            generators.append(ref.fermionic_generator(tuple(sorted((p, q))), tuple(sorted((r, s)))))
        elif kind == 2:  # a qubit double within one spin
            spin = int(rng.integers(2))
            picks = sorted(rng.choice(np.arange(spin, n, 2), size=4, replace=False).tolist())
            generators.append(ref.qubit_excitation_generator(tuple(picks[:2]), tuple(picks[2:])))
        else:
            a, b = rng.choice(n, size=2, replace=False).tolist()
            generators.append([(0.4, f"Z{a} Z{b}"), (-0.3, f"Z{a}")])
    return generators


def molecule_case(name):
    terms, n, ne, *_ = ref.molecule(name)
    generators = [g for _, g in ref.expected_pool("fermionic", n, ne)]
    theta = np.random.default_rng(5).uniform(-0.4, 0.4, size=len(generators))
    return n, 2**ne - 1, generators, terms, theta


def random_case(n, seed, count=24):
    generators = spin_keeping_generators(n, seed, count)
    rng = np.random.default_rng(seed + 1)
    # A start with three spin-up and two spin-down electrons on random orbitals.
    up = rng.choice(np.arange(0, n, 2), size=3, replace=False)
    down = rng.choice(np.arange(1, n, 2), size=2, replace=False)
    start = int(sum(1 << int(q) for q in [*up, *down]))
    theta = rng.uniform(-np.pi, np.pi, size=count)
    return n, start, generators, ref.random_number_conserving_terms(n, seed), theta


CASES = [
    pytest.param(lambda: molecule_case("H2"), id="H2"),
    pytest.param(lambda: molecule_case("LiH"), id="LiH"),
    pytest.param(lambda: random_case(10, 3), id="random-10"),
    pytest.param(lambda: random_case(11, 4), id="random-11-odd-register"),
]


def up_down(n, start):
    even = sum(1 << q for q in range(0, n, 2))
    return bin(start & even).count("1"), bin(start & ~even).count("1")


@pytest.mark.parametrize("case", CASES)
def test_packed_layout_agrees_with_the_whole_layout_and_a_dense_reference(case):
    n, start, generators, terms, theta = case()
    packed = zelt_vqe.Ansatz(n, start, generators)
    whole = zelt_vqe.Ansatz(n, start, generators, layout="whole")
    up, down = up_down(n, start)
    assert packed.layout == "packed-sector" and whole.layout == "whole"
    assert packed.stored_amplitudes == math.comb((n + 1) // 2, up) * math.comb(n // 2, down)
    assert whole.stored_amplitudes == 2**n
    h = zelt_vqe.Hamiltonian(terms)

    e_packed, g_packed = packed.energy_and_gradient(h, theta)
    e_whole, g_whole = whole.energy_and_gradient(h, theta)
    assert e_packed == packed.energy(h, theta)
    assert abs(e_packed - e_whole) < 1e-12
    np.testing.assert_allclose(g_packed, g_whole, rtol=0, atol=1e-12)
    np.testing.assert_allclose(packed.state(theta), whole.state(theta), rtol=0, atol=1e-13)
    pool = generators[:8]
    np.testing.assert_allclose(zelt_vqe.pool_gradients(h, packed, theta, pool),
                               zelt_vqe.pool_gradients(h, whole, theta, pool), rtol=0, atol=1e-12)

    # The dense reference: the state by matrix exponentials, the variance from H's matrix.
    psi = ref.ansatz_state(n, start, generators, theta)
    matrix = ref.operator_sparse(terms, n)
    h_psi = matrix @ psi
    energy = float(np.vdot(psi, h_psi).real)
    assert abs(e_packed - energy) < 1e-10
    for ansatz in (packed, whole):
        e, variance = ansatz.energy_variance(h, theta)
        assert e == ansatz.energy(h, theta)
        assert abs(variance - (float(np.vdot(h_psi, h_psi).real) - energy**2)) < 1e-9


def test_one_ansatz_evaluated_with_several_hamiltonians_gives_each_its_own_energy():
    # The packed evaluations keep tables of the last Hamiltonian's diagonal: a Hamiltonian that
    # differs (and one made again from the same terms) must not read another's.
    n, start, generators, terms, theta = random_case(10, 9, count=10)
    other = [(c * 1.5 if "X" not in t and "Y" not in t else c, t) for c, t in terms]
    ansatz = zelt_vqe.Ansatz(n, start, generators)
    expected = {}
    for name, ts in (("a", terms), ("b", other)):
        expected[name] = zelt_vqe.Ansatz(n, start, generators).energy(ts, theta)
    assert expected["a"] != expected["b"]
    h_a, h_b = zelt_vqe.Hamiltonian(terms), zelt_vqe.Hamiltonian(other)
    for name, h in (("a", h_a), ("b", h_b), ("a", h_a), ("b", other), ("a", terms)):
        assert ansatz.energy(h, theta) == expected[name]


def test_packed_state_is_the_sector_in_the_documented_order():
    n, start, generators, terms, theta = random_case(9, 7, count=12)
    ansatz = zelt_vqe.Ansatz(n, start, generators)
    up, down = up_down(n, start)
    ups = sorted(sum(1 << (2 * k) for k in c)
                 for c in __import__("itertools").combinations(range((n + 1) // 2), up))
    downs = sorted(sum(1 << (2 * k + 1) for k in c)
                   for c in __import__("itertools").combinations(range(n // 2), down))
    whole = ansatz.state(theta)
    packed = ansatz.packed_state(theta)
    assert packed.shape == (len(ups) * len(downs),)
    order = [u | d for u in ups for d in downs]
    assert packed.tobytes() == whole[order].tobytes()
    # Nothing outside the sector.
    rest = np.ones(2**n, dtype=bool)
    rest[order] = False
    assert not whole[rest].any()
    # The whole layout stores the whole state.
    whole_layout = zelt_vqe.Ansatz(n, start, generators, layout="whole")
    assert whole_layout.packed_state(theta).shape == (2**n,)


BREAKING = {
    "spin-flip single": ref.fermionic_generator((0,), (1,)),
    "qubit-pool string": [(1.0, "X0 Y2")],
    "mixed-spin qubit double": ref.qubit_excitation_generator((0, 1), (3, 5)),
}


@pytest.mark.parametrize("name", sorted(BREAKING))
def test_a_generator_that_breaks_a_spin_count_keeps_the_whole_layout(name):
    n, start, generators, terms, theta = random_case(8, 11, count=8)
    generators = generators[:3] + [BREAKING[name]] + generators[3:]
    theta = np.append(theta, 0.37)
    auto = zelt_vqe.Ansatz(n, start, generators)
    assert auto.layout == "whole" and auto.stored_amplitudes == 2**n
    with pytest.raises(ValueError, match="generator 3 does not keep the spin-up and spin-down"):
        zelt_vqe.Ansatz(n, start, generators, layout="packed-sector")
    # The whole layout's bits: the same as asking for it.
    forced = zelt_vqe.Ansatz(n, start, generators, layout="whole")
    h = zelt_vqe.Hamiltonian(terms)
    assert auto.state(theta).tobytes() == forced.state(theta).tobytes()
    e, g = auto.energy_and_gradient(h, theta)
    e2, g2 = forced.energy_and_gradient(h, theta)
    assert e == e2 and g.tobytes() == g2.tobytes()


def test_a_pool_that_breaks_a_spin_count_is_refused_only_when_packing_is_required():
    n, start, generators, terms, theta = random_case(8, 12, count=6)
    h = zelt_vqe.Hamiltonian(terms)
    pool = [generators[0], BREAKING["spin-flip single"]]
    auto = zelt_vqe.Ansatz(n, start, generators)
    required = zelt_vqe.Ansatz(n, start, generators, layout="packed-sector")
    whole = zelt_vqe.Ansatz(n, start, generators, layout="whole")
    expected = zelt_vqe.pool_gradients(h, whole, theta, pool)
    np.testing.assert_allclose(zelt_vqe.pool_gradients(h, auto, theta, pool), expected,
                               rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match="pool generator 1 does not keep"):
        zelt_vqe.pool_gradients(h, required, theta, pool)
    # The refusal changed nothing: the next calls give what they gave before.
    np.testing.assert_allclose(zelt_vqe.pool_gradients(h, required, theta, pool[:1]),
                               expected[:1], rtol=0, atol=1e-12)


def test_variance_of_a_hamiltonian_that_moves_spins_uses_every_row():
    n, start, generators, terms, theta = random_case(8, 13, count=8)
    # A term that flips one spin: H psi leaves the sector.
    terms = terms + [(0.25, "X0 X1"), (0.5, "Y2 X3 Z4")]
    ansatz = zelt_vqe.Ansatz(n, start, generators)
    assert ansatz.layout == "packed-sector"
    h = zelt_vqe.Hamiltonian(terms)
    psi = ref.ansatz_state(n, start, generators, theta)
    h_psi = ref.operator_sparse(terms, n) @ psi
    energy = float(np.vdot(psi, h_psi).real)
    e, variance = ansatz.energy_variance(h, theta)
    assert abs(e - energy) < 1e-10
    assert abs(variance - (float(np.vdot(h_psi, h_psi).real) - energy**2)) < 1e-9
    # Energy and gradients of a packed state are exact for any H (the state stays inside).
    e_packed, g_packed = ansatz.energy_and_gradient(h, theta)
    e_whole, g_whole = zelt_vqe.Ansatz(n, start, generators,
                                       layout="whole").energy_and_gradient(h, theta)
    assert abs(e_packed - e_whole) < 1e-12
    np.testing.assert_allclose(g_packed, g_whole, rtol=0, atol=1e-12)


def test_variance_is_zero_at_an_eigenstate():
    terms, n, ne, fci, _ = ref.molecule("H2")
    generators = [g for _, g in ref.expected_pool("fermionic", n, ne)]
    import scipy.optimize
    ansatz = zelt_vqe.Ansatz(n, 2**ne - 1, generators)
    h = zelt_vqe.Hamiltonian(terms)
    best = scipy.optimize.minimize(lambda t: ansatz.energy_and_gradient(h, t),
                                   np.zeros(len(generators)), jac=True, method="BFGS",
                                   options={"gtol": 1e-10})
    e, variance = ansatz.energy_variance(h, best.x)
    assert abs(e - fci) < 1e-9 and abs(variance) < 1e-9


def fingerprint(n, start, generators, terms, theta, **options):
    ansatz = zelt_vqe.Ansatz(n, start, generators, **options)
    assert ansatz.layout == "packed-sector"
    h = zelt_vqe.Hamiltonian(terms)
    e, g = ansatz.energy_and_gradient(h, theta)
    parts = [ansatz.packed_state(theta), np.float64(e), g,
             np.array(ansatz.energy_variance(h, theta)),
             zelt_vqe.pool_gradients(h, ansatz, theta, generators[:6])]
    return b"|".join(p.tobytes() for p in parts).hex()


def large_packed_case():
    # 20 qubits, 5 + 5 electrons: 252 x 252 amplitudes, enough for the pool's pieces.
    n = 20
    generators = spin_keeping_generators(n, 21, 40)
    rng = np.random.default_rng(22)
    up = rng.choice(np.arange(0, n, 2), size=5, replace=False)
    down = rng.choice(np.arange(1, n, 2), size=5, replace=False)
    start = int(sum(1 << int(q) for q in [*up, *down]))
    terms = ref.random_pauli_terms(n, 120, seed=23)
    return n, start, generators, terms, rng.uniform(-1, 1, size=len(generators))


def test_packed_bits_are_the_same_on_every_instruction_set_variant():
    from test_vqe_threads import cpu_variants
    case = large_packed_case()
    default = fingerprint(*case)
    for isa in cpu_variants():
        assert fingerprint(*case, isa=isa) == default, isa


@pytest.mark.parametrize("n, up, down, terms", [
    # complex groups, groups whose partners leave the sector, odd counts of up strings
    pytest.param(12, 3, 2, lambda: ref.random_pauli_terms(12, 150, seed=31), id="random-strings"),
    # one- and two-body terms: weight tables and groups summed term by term, both spins' flips
    pytest.param(14, 3, 3, lambda: ref.random_number_conserving_terms(14, 5), id="two-body"),
    pytest.param(12, 2, 2, lambda: ref.molecule("LiH")[0], id="LiH"),
])
def test_packed_product_is_the_row_passes_on_the_sectors_rows(n, up, down, terms):
    # Every row's sum takes the groups and their terms in the order of the row passes, so the
    # values are the same exactly (zeros may differ in sign only) on every variant.
    from test_vqe_threads import cpu_variants
    from zelt_vqe import _engine
    from zelt_vqe._operators import compile_for

    h = compile_for(zelt_vqe.Hamiltonian(terms()), n)
    rng = np.random.default_rng(n + up)
    for isa in cpu_variants():
        op = _engine.SectorHamiltonian(h, n, up, down, isa=isa)
        rows = op.basis_states()
        psi = rng.standard_normal(op.dimension) + 1j * rng.standard_normal(op.dimension)
        whole = np.zeros(2**n, dtype=complex)
        whole[rows] = psi
        out = np.zeros(op.dimension, dtype=complex)
        op.apply(psi, out)
        expected = _engine.hamiltonian_rows(h, whole, rows, isa=isa)
        assert np.array_equal(out, expected), isa


FINGERPRINT_SCRIPT = textwrap.dedent("""
    import os, pickle, sys
    cpus = sys.argv[1]
    if cpus != "all":
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(cpus)]))
    sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]
    import test_vqe_sector as t
    with open(sys.argv[3], "rb") as cases:
        print(t.fingerprint(*pickle.load(cases)))
""")


def test_packed_bits_do_not_depend_on_the_number_of_cpus(tmp_path):
    cases = tmp_path / "case.pickle"
    cases.write_bytes(pickle.dumps(large_packed_case()))
    outputs = set()
    for cpus in ["1", "3", "all"]:
        proc = subprocess.run([sys.executable, "-c", FINGERPRINT_SCRIPT, cpus, str(HERE),
                               str(cases)], capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stderr
        outputs.add(proc.stdout)
    assert len(outputs) == 1


def test_a_packed_search_on_30_qubits_needs_only_its_sector():
    # Two electrons of each spin in 15 orbitals each: 105 x 105 amplitudes, where two whole states
    # would take 32 GiB.
    n, start = 30, 0b1111
    generators = [ref.fermionic_generator((0,), (28,)), ref.fermionic_generator((1, 2), (27, 28))]
    ansatz = zelt_vqe.Ansatz(n, start, generators)
    assert ansatz.layout == "packed-sector" and ansatz.stored_amplitudes == 105 * 105
    h = zelt_vqe.Hamiltonian([(0.5, "Z0 Z28"), (0.25, "X0 Z1 Z2 Z3 Z4 Z5 Z6 Z7 Z8 Z9 Z10 Z11 Z12 "
                                                      "Z13 Z14 Z15 Z16 Z17 Z18 Z19 Z20 Z21 Z22 "
                                                      "Z23 Z24 Z25 Z26 Z27 X28")])
    theta = np.array([0.3, -0.2])
    e, g = ansatz.energy_and_gradient(h, theta)
    assert np.isfinite(e) and g.shape == (2,)
    assert ansatz.packed_state(theta).shape == (105 * 105,)


def test_a_sector_too_large_is_refused_before_anything_is_listed():
    # 34 qubits at half filling: 24,310 x 24,310 amplitudes, 9.5 GB a state.
    n = 34
    start = sum(1 << q for q in range(17))
    ansatz = zelt_vqe.Ansatz(n, start, [ref.fermionic_generator((0,), (18,))])
    assert ansatz.stored_amplitudes == math.comb(17, 9) * math.comb(17, 8)
    limit = "import resource; resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))"
    script = textwrap.dedent(f"""
        {limit}
        import sys; sys.path.insert(0, {str(HELPERS)!r})
        import vqe_reference as ref, zelt_vqe
        ansatz = zelt_vqe.Ansatz({n}, {start}, [ref.fermionic_generator((0,), (18,))])
        try:
            ansatz.energy([(1.0, "Z0")], [0.1])
        except MemoryError as error:
            print("MemoryError", error)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("MemoryError")
    assert "590976100 amplitudes" in proc.stdout and "C(17, 9)" in proc.stdout


def test_a_number_sector_too_large_is_refused_before_its_rows_are_listed():
    # A generator that moves an electron between spins keeps the whole layout, which walks the
    # number sector: 34 qubits at half filling is refused from the sizes alone, at once, instead
    # of listing the 2**34 basis states first.
    n = 34
    start = sum(1 << q for q in range(17))
    ansatz = zelt_vqe.Ansatz(n, start, [ref.fermionic_generator((0,), (19,))])
    assert ansatz.layout == "whole"
    with pytest.raises(MemoryError, match="two states of 34 qubits .*list of the 2333606220 basis "
                                          "states with 17 bits set"):
        ansatz.energy([(1.0, "Z0")], [0.1])


@pytest.mark.parametrize("call, message", [
    ("ansatz.energy([(1.0, 'Z0')], [0.1])", "two states of 26 qubits"),
    # The output array first, then the evaluation's state: which of the two is refused depends on
    # the margin for the pool's threads (on 2 CPUs the array fits and the state does not).
    ("ansatz.state([0.1])", "67108864 amplitudes"),
])
def test_whole_states_are_admitted_before_they_are_made(call, message):
    # 26 qubits under a 1.5 GiB address-space limit: two whole states (2 GiB) do not fit, and the
    # refusal comes before either is made; the process lives on and a small ansatz still runs.
    script = textwrap.dedent(f"""
        import resource; resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
        import zelt_vqe
        ansatz = zelt_vqe.Ansatz(26, 3, [[(1.0, "X0 Y2")]])
        assert ansatz.layout == "whole"
        try:
            {call}
        except MemoryError as error:
            print("MemoryError", error)
        print(zelt_vqe.Ansatz(4, 3, [[(1.0, "X0 Y2")]]).energy([(1.0, "Z0")], [0.1]))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.splitlines()
    assert first.startswith("MemoryError") and message in first, first
    assert abs(float(second) + np.cos(0.2)) < 1e-12


@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_ground_energy_in_the_packed_sectors_matches_the_molecule(name):
    terms, n, ne, fci, _ = ref.molecule(name)
    assert abs(zelt_vqe.ground_energy(terms, n, ne) - fci) < 1e-9


def test_ground_energy_takes_the_lowest_spin_sector():
    # A spin-keeping H whose lowest state in the 3-electron sector has all three spins up: the
    # minimum over the spin sectors, as over the whole number sector.
    n = 8
    terms = ref.random_number_conserving_terms(n, seed=31) + [(-2.0, "Z1"), (-2.0, "Z3"),
                                                             (-2.0, "Z5"), (-2.0, "Z7")]
    expected = ref.dense_ground_energy(terms, n, 3)
    assert abs(zelt_vqe.ground_energy(terms, n, 3) - expected) < 1e-10


def test_ground_energy_refuses_a_sector_too_large_with_its_size():
    script = textwrap.dedent("""
        import resource; resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        import zelt_vqe
        try:
            zelt_vqe.ground_energy([(1.0, "Z0 Z35"), (0.5, "Z1")], 36, 18)
        except MemoryError as error:
            print("MemoryError", error)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("MemoryError") and "amplitudes" in proc.stdout

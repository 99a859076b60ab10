"""zelt_vqe.adapt's optimisers, stopping rules, error estimate, warnings and resumption: a search
carried on from a checkpoint (in memory or saved as JSON) reaches the bits of one that never
stopped."""

import dataclasses
import json
import math

import numpy as np
import pytest

import zelt_vqe

import vqe_reference as ref


def lih_search(**options):
    terms, n, ne, *_ = ref.molecule("LiH")
    steps = []
    options.setdefault("verbose", False)
    result = zelt_vqe.adapt(terms, n, ne, callback=steps.append, **options)
    return result, steps


@pytest.fixture(scope="module")
def lih():
    return lih_search()


def same_search(a, b):
    assert a.operators == b.operators
    assert a.parameters.tobytes() == b.parameters.tobytes()
    assert a.energy == b.energy
    assert a.variance == b.variance
    assert a.gradient_norm == b.gradient_norm
    # Every record the same but for the time it took.
    untimed = [[dataclasses.replace(s, seconds=0.0) for s in r.history] for r in (a, b)]
    assert untimed[0] == untimed[1]
    assert a.reason == b.reason


@pytest.mark.parametrize("optimizer", ["bfgs", "l-bfgs-b"])
def test_each_optimizer_reaches_chemical_accuracy_and_reports_its_work(optimizer):
    result, steps = lih_search(optimizer=optimizer)
    exact = ref.dense_ground_energy(*ref.molecule("LiH")[:3])
    assert -1e-9 < result.energy - exact < ref.CHEMICAL_ACCURACY
    assert result.optimizer == optimizer
    assert result.optimizer_failures == []
    assert all(s.optimizer_success for s in steps)
    assert all(s.optimizer_iterations > 0 for s in steps[1:])
    inverse = result.checkpoint.inverse_hessian
    if optimizer == "bfgs":
        # The inverse Hessian carried between steps: one row and column per angle, symmetric
        # positive definite.
        assert inverse.shape == (len(result.operators),) * 2
        assert np.allclose(inverse, inverse.T, atol=1e-12)
        assert np.linalg.eigvalsh(inverse).min() > 0
    else:
        assert inverse is None


def test_bfgs_carrying_its_curvature_needs_fewer_iterations_than_l_bfgs_b(lih):
    bfgs, _ = lih
    lbfgsb, _ = lih_search(optimizer="l-bfgs-b")
    iterations = [sum(s.optimizer_iterations for s in r.history) for r in (bfgs, lbfgsb)]
    assert iterations[0] < iterations[1]


def test_variance_and_gradient_norm_are_the_dense_references(lih):
    result, _ = lih
    terms, n, ne, *_ = ref.molecule("LiH")
    pool = dict(zelt_vqe.pool("fermionic", n, ne))
    generators = [pool[label] for label in result.operators]
    psi = ref.ansatz_state(n, 2**ne - 1, generators, result.parameters)
    h = ref.molecule_matrix("LiH")
    h_psi = h @ psi
    energy = np.vdot(psi, h_psi).real
    assert result.variance == pytest.approx(np.vdot(h_psi, h_psi).real - energy**2, abs=1e-10)
    assert result.eigenvalue_distance == pytest.approx(math.sqrt(max(result.variance, 0)))
    # The estimate of the error above the exact energy holds here.
    exact = ref.dense_ground_energy(terms, n, ne)
    assert 0 <= result.energy - exact <= result.error_estimate
    gradients = [ref.commutator_gradient(h, ref.operator_sparse(g, n), psi)
                 for g in pool.values()]
    assert result.gradient_norm == pytest.approx(np.linalg.norm(gradients), abs=1e-9)
    assert result.max_gradient == pytest.approx(max(abs(g) for g in gradients), abs=1e-9)
    assert result.reason == "gradient_norm_tolerance"
    assert result.gradient_norm < zelt_vqe.DEFAULT_GRADIENT_NORM_TOLERANCE
    assert result.variance < zelt_vqe.DEFAULT_VARIANCE_TOLERANCE


def rule_met(record, max_gradient, rule):
    """Whether the record (and the largest gradient at its state) meet every tolerance given."""
    checks = {"gradient_tolerance": max_gradient, "gradient_norm_tolerance": record.gradient_norm,
              "variance_tolerance": record.variance}
    return all(checks[name] < tolerance for name, tolerance in rule.items())


@pytest.mark.parametrize("rule, reason", [
    ({"gradient_tolerance": 1e-3}, "gradient_tolerance"),
    ({"gradient_norm_tolerance": 1e-2}, "gradient_norm_tolerance"),
    ({"variance_tolerance": 1e-3}, "variance_tolerance"),
    ({"gradient_norm_tolerance": 1e-2, "variance_tolerance": 1e-4}, "gradient_norm_tolerance"),
])
def test_an_explicit_rule_replaces_the_default(rule, reason):
    result, steps = lih_search(**rule)
    assert result.converged and result.reason == reason
    # The largest gradient at each state is the one that chose the next step's operator.
    largest = [s.max_gradient for s in steps[1:]] + [result.max_gradient]
    met = [rule_met(s, g, rule) for s, g in zip(steps, largest)]
    # It stopped at the first state that met the rule.
    assert met[-1] and not any(met[:-1])


def test_zero_tolerance_stops_at_an_exactly_zero_gradient():
    # The Hartree-Fock state of a diagonal Hamiltonian: every pool gradient is exactly 0, which
    # no tolerance of 0 is below; the search stops there instead of looping.
    terms = [(1.0, "Z0"), (0.5, "Z1 Z2"), (-0.25, "Z3")]
    result = zelt_vqe.adapt(terms, 4, 2, gradient_tolerance=0.0, verbose=False)
    assert result.converged and result.reason == "zero_gradient"
    assert result.operators == []
    assert result.variance == 0.0


def test_a_stationary_state_far_from_an_eigenstate_is_warned_about():
    # H = X0 X1 on |01>: energy 0 and variance 1; the pool's one generator commutes with
    # everything that matters, so its gradient is exactly 0 and the search stops at once.
    pool = [("z", [(1.0, "Z0")])]
    with pytest.warns(zelt_vqe.AdaptWarning, match="variance"):
        result = zelt_vqe.adapt([(1.0, "X0 X1")], 2, 1, pool=pool, verbose=False)
    assert result.converged and result.reason == "zero_gradient"
    assert result.variance == pytest.approx(1.0)


def test_optimiser_failures_are_reported_and_warned_about():
    with pytest.warns(zelt_vqe.AdaptWarning, match="optimiser"):
        result, steps = lih_search(max_operators=3, optimizer_options={"maxiter": 1})
    assert result.optimizer_failures == [s.step for s in steps if not s.optimizer_success]
    assert result.optimizer_failures
    assert all(s.optimizer_message for s in steps if not s.optimizer_success)


@pytest.mark.parametrize("optimizer", ["bfgs", "l-bfgs-b"])
def test_resume_from_a_result_reaches_the_bits_of_an_unbroken_search(optimizer):
    full, _ = lih_search(optimizer=optimizer)
    part, _ = lih_search(optimizer=optimizer, max_operators=5)
    assert not part.converged
    resumed, steps = lih_search(optimizer=optimizer, resume=part)
    same_search(resumed, full)
    # The callback saw only the steps after the resumption.
    assert [s.step for s in steps] == list(range(6, len(full.history)))


def test_resume_from_a_callback_record_after_an_interrupt(lih):
    full, _ = lih
    seen = []

    def interrupt(step):
        seen.append(step)
        if step.step == 7:
            raise KeyboardInterrupt

    terms, n, ne, *_ = ref.molecule("LiH")
    with pytest.raises(KeyboardInterrupt):
        zelt_vqe.adapt(terms, n, ne, callback=interrupt, verbose=False)
    resumed, _ = lih_search(resume=seen[-1])
    same_search(resumed, full)


def test_saved_result_loads_to_the_same_bits_and_resumes(tmp_path):
    full, _ = lih_search()
    part, _ = lih_search(max_operators=4)
    path = tmp_path / "part.json"
    part.save(path)
    loaded = zelt_vqe.AdaptResult.load(path)
    assert loaded.parameters.tobytes() == part.parameters.tobytes()
    assert loaded.history == part.history
    assert loaded.checkpoint.inverse_hessian.tobytes() == part.checkpoint.inverse_hessian.tobytes()
    assert (loaded.energy, loaded.qasm, loaded.operators) == (part.energy, part.qasm, part.operators)
    same_search(lih_search(resume=loaded)[0], full)


def test_resume_carries_on_with_a_tighter_rule(lih):
    loose, _ = lih_search(gradient_norm_tolerance=1e-2)
    tight, _ = lih_search(gradient_norm_tolerance=1e-4)
    resumed, _ = lih_search(gradient_norm_tolerance=1e-4, resume=loose)
    same_search(resumed, tight)


def test_history_records_drop_their_checkpoints(lih):
    result, steps = lih
    assert all(s.checkpoint is None for s in result.history)
    assert all(s.checkpoint is not None for s in steps)
    assert steps[3].checkpoint.step == 3 and len(steps[3].checkpoint.chosen) == 3


def refusal(kind, **options):
    return pytest.param(kind, options, id="-".join(options))


@pytest.mark.parametrize("kind, options", [
    refusal(ValueError, reference_energy=float("inf"), energy_tolerance=1e-3),
    refusal(ValueError, reference_energy=float("nan"), energy_tolerance=1e-3),
    refusal(ValueError, gradient_norm_tolerance=-1.0),
    refusal(ValueError, gradient_norm_tolerance=float("nan")),
    refusal(ValueError, optimizer="newton"),
    refusal(ValueError, optimizer=None),
    refusal(TypeError, optimizer_options=[("maxiter", 3)]),
    refusal(TypeError, resume="result.json"),
])
def test_bad_options_are_refused_before_any_output(capsys, kind, options):
    terms, n, ne, *_ = ref.molecule("H2")
    steps = []
    with pytest.raises(kind):
        zelt_vqe.adapt(terms, n, ne, callback=steps.append, **options)
    assert steps == [] and capsys.readouterr() == ("", "")


def test_resume_refuses_a_record_of_another_search(lih):
    result, _ = lih
    terms, n, ne, *_ = ref.molecule("H2")
    with pytest.raises(ValueError, match="different search"):
        zelt_vqe.adapt(terms, n, ne, resume=result, verbose=False)
    with pytest.raises(ValueError, match="different search"):
        lih_search(resume=result, optimizer="l-bfgs-b")
    with pytest.raises(ValueError, match="no checkpoint"):
        lih_search(resume=result.history[2])


@pytest.mark.parametrize("damage", [
    lambda r: r.update(format="other"),
    lambda r: r.pop("history"),
    lambda r: r["checkpoint"].update(parameters="x"),
])
def test_a_damaged_saved_result_is_refused(tmp_path, lih, damage):
    result, _ = lih
    path = tmp_path / "r.json"
    result.save(path)
    record = json.loads(path.read_text())
    damage(record)
    path.write_text(json.dumps(record))
    with pytest.raises(ValueError):
        zelt_vqe.AdaptResult.load(path)

#include "zelt/neural/brain/neural_brask_brain.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "zelt/neural/brain/coin.hpp"

namespace zelt {
namespace {

// The stagnation test's own tolerance (not prune_threshold, though the run passes the same value).
constexpr double kStagnationTolerance = 0.0001;
constexpr std::uint64_t kStagnationLimit = 6;
constexpr double kRemovalFloor = 1e-10;

// A parameter's place: (operation index, parameter index).
struct Slot {
  std::uint64_t operation;
  std::uint64_t parameter;
};

}  // namespace

NeuralBraskBrain::NeuralBraskBrain(double prune_threshold_, double target_energy_,
                                   SignSource* signs)
    : prune_threshold(prune_threshold_),
      target_energy(target_energy_),
      last_energy(std::numeric_limits<double>::max()),
      stagnation_count(0),
      step_gain(0.1),
      perturbation_gain(0.1),
      stability_constant(10.0),
      step_decay(0.602),
      perturbation_decay(0.101),
      iteration(0),
      lent_signs_(signs) {}

double step_gain_at(const NeuralBraskBrain& brain, std::uint64_t k) {
  const double next = static_cast<double>(k + 1);
  return brain.step_gain / std::pow(brain.stability_constant + next, brain.step_decay);
}

double perturbation_gain_at(const NeuralBraskBrain& brain, std::uint64_t k) {
  const double next = static_cast<double>(k + 1);
  return brain.perturbation_gain / std::pow(next, brain.perturbation_decay);
}

void NeuralBraskBrain::optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) {
  std::vector<double> theta;
  std::vector<Slot> slots;
  // Only operations that carry an angle can have parameters; the circuit lists them in order.
  for (const std::uint64_t j : circuit.operations.angled()) {
    const std::vector<double>& params = circuit.operations[j].params;
    for (std::size_t p = 0; p < params.size(); ++p) {
      theta.push_back(params[p]);
      slots.push_back(Slot{j, p});
    }
  }
  const std::size_t n = theta.size();
  if (n == 0) return;

  const double a_k = step_gain_at(*this, iteration);
  const double c_k = perturbation_gain_at(*this, iteration);

  std::vector<double> delta(n);
  SignSource& signs = lent_signs_ != nullptr ? *lent_signs_ : system_signs_;
  signs.fill(delta);

  std::vector<double> shifted(n);
  for (std::size_t i = 0; i < n; ++i) shifted[i] = delta[i] * c_k + theta[i];
  const double e_plus = energy(shifted);
  for (std::size_t i = 0; i < n; ++i) shifted[i] = theta[i] - delta[i] * c_k;
  const double e_minus = energy(shifted);

  const double g = ((e_plus - e_minus) / (c_k + c_k)) * a_k;
  for (std::size_t i = 0; i < n; ++i) {
    const double updated = theta[i] - delta[i] * g;
    const Slot slot = slots[i];
    if (slot.operation >= circuit.operations.size()) continue;
    if (slot.parameter >= circuit.operations[slot.operation].params.size()) continue;
    circuit.operations.set_parameter(slot.operation, slot.parameter, updated);
  }
}

EvolutionAction NeuralBraskBrain::evaluate_and_evolve(const BraskGraph& circuit, double energy,
                                                      double /*entropy*/) {
  advance_schedule();
  if (energy <= target_energy) return Converged{};

  // Every operation that does not carry an angle has angle 0, which is never removed, so the scan
  // visits only those that do, in circuit order: the first hit is the full scan's first hit.
  for (const std::uint64_t i : circuit.operations.angled()) {
    const Operation& op = circuit.operations[i];
    // Any kind's first parameter counts, as does a rotation's own angle.
    const double angle = op.params.empty() ? rotation_angle(op) : op.params[0];
    const double magnitude = std::fabs(angle);
    if (kRemovalFloor < magnitude && magnitude < prune_threshold) return RemoveGate{i};
  }

  if (std::fabs(energy - last_energy) < kStagnationTolerance) {
    ++stagnation_count;
    last_energy = energy;
    if (stagnation_count >= kStagnationLimit && circuit.num_qubits > 1) {
      stagnation_count = 0;
      return AddGate{GateType::CX(), {0, 1}};
    }
    return Keep{};
  }
  stagnation_count = 0;
  last_energy = energy;
  return Keep{};
}

}  // namespace zelt

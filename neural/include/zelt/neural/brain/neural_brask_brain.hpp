#pragma once

#include <cstdint>

#include "zelt/core/strategy/brask_strategy.hpp"
#include "zelt/neural/brain/coin.hpp"

namespace zelt {

// The simultaneous-perturbation strategy: one SPSA step over every parameter per iteration, removal
// of near-zero rotations, and a CX on qubits 0 and 1 when the energy has stopped moving.
//
// The step's gains follow `iteration`, which evaluate_and_evolve advances. A strategy of one's own
// that uses only optimize_parameters steps the schedule with advance_schedule().
class NeuralBraskBrain final : public BraskStrategy {
 public:
  // Signs come from `signs` (lent, it must outlive the strategy), or from the operating-system
  // seeded SystemSignSource when it is null.
  NeuralBraskBrain(double prune_threshold, double target_energy, SignSource* signs = nullptr);

  void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) override;
  EvolutionAction evaluate_and_evolve(const BraskGraph& circuit, double energy,
                                      double entropy) override;

  // Moves the gain schedule on by one step (what evaluate_and_evolve does first).
  void advance_schedule() { ++iteration; }

  double prune_threshold;
  double target_energy;
  double last_energy;
  std::uint64_t stagnation_count;
  double step_gain;
  double perturbation_gain;
  double stability_constant;
  double step_decay;
  double perturbation_decay;
  std::uint64_t iteration;

 private:
  SystemSignSource system_signs_;
  SignSource* lent_signs_;  // null: system_signs_
};

// The SPSA gains of step k: a_k = a / (A + k + 1)^alpha and c_k = c / (k + 1)^gamma.
double step_gain_at(const NeuralBraskBrain& brain, std::uint64_t k);
double perturbation_gain_at(const NeuralBraskBrain& brain, std::uint64_t k);

}  // namespace zelt

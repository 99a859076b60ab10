#pragma once

#include <cstdint>

#include "zelt/core/strategy/brask_strategy.hpp"

namespace zelt {

// The simultaneous-perturbation strategy: one SPSA step over every parameter per iteration, removal
// of near-zero rotations, and a CX on qubits 0 and 1 when the energy has stopped moving.
class NeuralBraskBrain final : public BraskStrategy {
 public:
  NeuralBraskBrain(double prune_threshold, double target_energy);

  void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) override;
  EvolutionAction evaluate_and_evolve(const BraskGraph& circuit, double energy,
                                      double entropy) override;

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
};

// The SPSA gains of step k: a_k = a / (A + k + 1)^alpha and c_k = c / (k + 1)^gamma.
double step_gain_at(const NeuralBraskBrain& brain, std::uint64_t k);
double perturbation_gain_at(const NeuralBraskBrain& brain, std::uint64_t k);

}  // namespace zelt

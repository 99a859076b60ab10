// The whole search on the LiH model: SPSA through the driver loop lowers the energy of a rotation
// circuit started from the basis state 12, and never goes below the exact ground energy.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/dense_reference.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"
#include "zelt/neural/brain/neural_brask_brain.hpp"

namespace zelt {
namespace {

// Forwards to the real strategy and keeps every energy the loop showed it.
class Recording final : public BraskStrategy {
 public:
  explicit Recording(BraskStrategy& inner) : inner_(inner) {}
  void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) override {
    inner_.optimize_parameters(circuit, energy);
  }
  EvolutionAction evaluate_and_evolve(const BraskGraph& circuit, double energy,
                                      double entropy) override {
    energies.push_back(energy);
    return inner_.evaluate_and_evolve(circuit, energy, entropy);
  }
  std::vector<double> energies;

 private:
  BraskStrategy& inner_;
};

// Basis 12 sets qubits 2 and 3, which is where their Z terms want them; RY(1.5) turns them far
// away, so the descent back is large and steady. Qubits 0 and 1 start near |0>.
BraskGraph start_circuit() {
  BraskGraph g{{}, 4};
  for (std::uint64_t q = 0; q < 4; ++q) {
    const double angle = q < 2 ? 0.1 : 1.5;
    g.add_gate_with_params(GateType::RY(angle), {q}, {angle});
  }
  return g;
}

BraskState lih_start() {
  BraskState start(4);
  start.set_computational_basis(12);
  return start;
}

TEST(LiHSearch, LowersTheEnergyAndStaysAboveTheGroundEnergy) {
  const PauliSum lih = lih_hamiltonian();
  const double ground = zelt::testing::ground_energy(lih, 4);
  const BraskState reference = lih_start();
  const double start_energy = evaluate_circuit_energy(reference, start_circuit(), lih);

  NeuralBraskBrain brain(0.0001, -1e9);  // the target is never reached
  Recording strategy(brain);
  ::testing::internal::CaptureStdout();
  auto [circuit, energy] = run_brask_loop(lih_start(), lih, strategy, start_circuit(), 500);
  const std::string output = ::testing::internal::GetCapturedStdout();

  // Runs differ (the draws are seeded from the OS); observed gains are 0.19 to 0.26.
  EXPECT_LT(energy, start_energy - 0.1) << "start " << start_energy;
  EXPECT_GE(energy, ground - 1e-9);
  ASSERT_EQ(strategy.energies.size(), 500u);
  for (std::size_t k = 0; k < strategy.energies.size(); ++k) {
    ASSERT_GE(strategy.energies[k], ground - 1e-9) << "iteration " << k;
  }
  // The returned energy is that of the returned circuit.
  EXPECT_NEAR(evaluate_circuit_energy(reference, circuit, lih), energy, 1e-12);
  for (const Operation& op : circuit.operations) {
    if (op.gate.has_angle() && !op.params.empty()) {
      EXPECT_EQ(op.gate.angle, op.params[0]);
    }
  }
  EXPECT_EQ(output.rfind("Starting Brask Loop. Initial Energy: -6.928798\nIter 0: Energy = ", 0),
            0u);
  std::size_t progress_lines = 0;
  for (std::size_t at = output.find("\nIter "); at != std::string::npos;
       at = output.find("\nIter ", at + 1)) {
    ++progress_lines;
  }
  EXPECT_EQ(progress_lines, 10u);  // k = 0, 50, ..., 450
}

}  // namespace
}  // namespace zelt

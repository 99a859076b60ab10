// A strategy of our own on zelt's driver loop: it grows the circuit by one RY rotation per qubit,
// lets the SPSA optimiser of zelt::neural tune the angles, and stops at the target energy.
//
// The Hamiltonian, 0.8 X0 + 0.6 Z0 + 0.5 X1, has a product ground state that RY rotations reach:
// its lowest energy is -sqrt(0.8^2 + 0.6^2) - 0.5 = -1.5. The program exits 0 when the loop gets
// within 1e-3 of it, 1 otherwise.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"
#include "zelt/neural/brain/neural_brask_brain.hpp"
#include "zelt/search/run_search.hpp"

namespace {

class RotationGrower final : public zelt::BraskStrategy {
 public:
  explicit RotationGrower(double target_energy)
      : target_energy_(target_energy), spsa_(/*prune_threshold=*/0.0, target_energy) {
    // Larger steps than the defaults: this landscape is smooth and the angles travel far.
    spsa_.step_gain = 0.5;
  }

  void optimize_parameters(zelt::BraskGraph& circuit, const zelt::EnergyCallback& energy) override {
    spsa_.optimize_parameters(circuit, energy);
    // The SPSA gains follow a schedule that its own decisions advance; ours replace them.
    spsa_.advance_schedule();
  }

  zelt::EvolutionAction evaluate_and_evolve(const zelt::BraskGraph& circuit, double energy,
                                            double /*entropy*/) override {
    if (energy <= target_energy_) return zelt::Converged{};
    // One RY per qubit, in qubit order, starting a little away from 0 so the gradient is alive.
    if (next_qubit_ < circuit.num_qubits) {
      return zelt::AddGate{zelt::GateType::RY(0.1), {next_qubit_++}};
    }
    return zelt::Keep{};
  }

 private:
  double target_energy_;
  zelt::NeuralBraskBrain spsa_;
  std::uint64_t next_qubit_ = 0;
};

}  // namespace

int main() {
  zelt::PauliSum hamiltonian;
  hamiltonian.add_term({{0, zelt::Pauli::X}}, 0.8);
  hamiltonian.add_term({{0, zelt::Pauli::Z}}, 0.6);
  hamiltonian.add_term({{1, zelt::Pauli::X}}, 0.5);
  const double ground = -1.5;
  const double target = ground + 1e-3;

  // The same search as Python's QuantumBrask.run (memory check, timing, OpenQASM text), from
  // basis state 0 and an empty two-qubit circuit, with our strategy.
  RotationGrower strategy(target);
  const zelt::SearchResult result =
      zelt::run_search(hamiltonian, strategy, zelt::BraskGraph{{}, 2}, 5000, target);
  const double energy = result.final_energy;

  std::printf("final energy %.9f (ground %.9f), %llu gates in %llu ms\n", energy, ground,
              static_cast<unsigned long long>(result.gate_count),
              static_cast<unsigned long long>(result.execution_time_ms));
  std::fputs(result.qasm.c_str(), stdout);
  const bool reached = energy <= target && energy >= ground - 1e-12;
  std::printf("%s\n", reached ? "reached the target" : "did not reach the target");
  return reached ? 0 : 1;
}

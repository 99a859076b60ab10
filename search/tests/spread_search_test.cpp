// The search behind run on a state spread over the ranks: a circuit of rotations on global qubits,
// tuned by SPSA, ends on every rank with the bits of the same search in one process; the signs of
// a step are rank 0's on every rank.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zelt/compiler/qasm/to_open_qasm.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/spread_driver.hpp"
#include "zelt/neural/brain/coin.hpp"
#include "zelt/neural/brain/neural_brask_brain.hpp"
#include "zelt/neural/brain/rank_zero_signs.hpp"
#include "zelt/search/run_search.hpp"

namespace zelt {
namespace {

// The same signs on every rank and in every run: a fixed-seed generator.
class SeededSigns final : public SignSource {
 public:
  double draw() override { return (engine_() >> 63) != 0 ? 1.0 : -1.0; }

 private:
  std::mt19937_64 engine_{2024};
};

// Adds a rotation on each of the top qubits (the global ones on several ranks) in turn, then a CX
// from the top qubit onto qubit 0, and lets SPSA tune the angles.
class TopRotations final : public BraskStrategy {
 public:
  TopRotations(std::uint64_t num_qubits, SignSource& signs)
      : num_qubits_(num_qubits), spsa_(0.0, -100.0, &signs) {}

  void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) override {
    spsa_.optimize_parameters(circuit, energy);
    spsa_.advance_schedule();
  }

  EvolutionAction evaluate_and_evolve(const BraskGraph&, double, double) override {
    const std::uint64_t step = added_++;
    const std::uint64_t top = num_qubits_ - 1;
    switch (step) {
      case 0:
        return AddGate{GateType::RY(0.4), {top}};
      case 1:
        return AddGate{GateType::RX(-0.7), {top - 1}};
      case 2:
        return AddGate{GateType::CX(), {top, 0}};
      case 3:
        return AddGate{GateType::RZ(0.9), {top - 2}};
      case 4:
        return AddGate{GateType::SWAP(), {top, 1}};
      default:
        return Keep{};
    }
  }

 private:
  std::uint64_t num_qubits_;
  std::uint64_t added_ = 0;
  NeuralBraskBrain spsa_;
};

PauliSum hamiltonian(std::uint64_t n) {
  std::mt19937_64 rng(n);
  std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
  std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
  PauliSum sum;
  for (int t = 0; t < 20; ++t) {
    const Pauli op = static_cast<Pauli>(1 + t % 3);
    sum.add_term({{qubit(rng), op}, {n - 1 - static_cast<std::uint64_t>(t % 3), Pauli::X}},
                 coefficient(rng));
  }
  sum.add_term({{n - 1, Pauli::Z}, {n - 2, Pauli::Y}}, 0.5);
  return sum;
}

class SpreadSearch : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SpreadSearch, RotationsOnGlobalQubitsEndWithTheBitsOfOneProcess) {
  const std::uint64_t n = GetParam();
  const PauliSum sum = hamiltonian(n);
  BraskGraph start{{}, n};
  for (std::uint64_t q = 0; q < n; ++q) start.add_gate(GateType::H(), {q});

  SeededSigns spread_signs;
  TopRotations spread_strategy(n, spread_signs);
  const SearchResult spread = run_search(sum, spread_strategy, start, 8, -100.0, 3);

  // The same search in this process alone.
  SeededSigns plain_signs;
  TopRotations plain_strategy(n, plain_signs);
  BraskState plain_start(n);
  plain_start.set_computational_basis(3);
  const auto [plain_circuit, plain_energy] =
      run_brask_loop(std::move(plain_start), sum, plain_strategy, start, 8);

  EXPECT_EQ(std::bit_cast<std::uint64_t>(spread.final_energy),
            std::bit_cast<std::uint64_t>(plain_energy));
  EXPECT_EQ(spread.gate_count, n + 5);
  EXPECT_EQ(spread.qasm, to_open_qasm(plain_circuit));
}

// Each rank's strategy draws its own system signs; every rank still evaluates rank 0's angles and
// ends with the same circuit and energy.
TEST_P(SpreadSearch, RanksAgreeWhateverSignsTheirStrategiesDraw) {
  const std::uint64_t n = GetParam();
  BraskGraph start{{}, n};
  for (std::uint64_t q = 0; q < n; ++q) start.add_gate(GateType::H(), {q});
  SystemSignSource own_signs;
  TopRotations strategy(n, own_signs);
  const SearchResult result = run_search(hamiltonian(n), strategy, start, 8, -100.0);

  const distributed::Communicator comm = distributed::Communicator::duplicate_world();
  // The circuit's text as a double: the top bits of its hash, exactly representable.
  const double qasm = static_cast<double>(std::hash<std::string>{}(result.qasm) >> 12);
  const double mine[2] = {result.final_energy, qasm};
  std::vector<double> all(2 * static_cast<std::size_t>(comm.size()));
  comm.allgather(mine, all);
  for (int r = 0; r < comm.size(); ++r) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(all[2 * r]), std::bit_cast<std::uint64_t>(mine[0]))
        << "rank " << r;
    EXPECT_EQ(all[2 * r + 1], mine[1]) << "rank " << r;
  }
  EXPECT_EQ(result.gate_count, n + 5);
}

INSTANTIATE_TEST_SUITE_P(Qubits, SpreadSearch, ::testing::Values(6, 16, 17));

TEST(RankZeroSigns, EveryRankTakesRankZerosSigns) {
  const distributed::Communicator comm = distributed::Communicator::duplicate_world();
  RankZeroSigns signs(comm);
  std::vector<double> mine(64);
  signs.fill(mine);
  mine.push_back(signs.draw());
  std::vector<double> all(mine.size() * static_cast<std::size_t>(comm.size()));
  comm.allgather(mine, all);
  int plus = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k], mine[k % mine.size()]);
    EXPECT_TRUE(all[k] == 1.0 || all[k] == -1.0);
    plus += all[k] == 1.0;
  }
  EXPECT_GT(plus, 0);
  EXPECT_LT(plus, static_cast<int>(all.size()));
}

}  // namespace
}  // namespace zelt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zelt::distributed::ensure_mpi_initialised();
  int failed = RUN_ALL_TESTS() != 0;
  const zelt::distributed::Communicator comm = zelt::distributed::Communicator::duplicate_world();
  return comm.min_over_ranks(failed ? 0 : 1) == 0;
}

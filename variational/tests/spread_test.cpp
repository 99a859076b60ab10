// The spread evaluator against one process, bit for bit, under mpirun with 1, 2, 4 and 8 ranks:
// every kind of pass (families on low and global qubits, a single rotation, diagonal strings and a
// string too wide for families), in a particle-number sector and on whole states, with every
// instruction-set variant forced; and the refusals, raised on every rank alike. Every rank builds
// the same inputs from the same seeds.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "cases.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/variational/spread_evaluator.hpp"

namespace zelt::variational {
namespace {

using namespace cases;

// 12 qubits spread over up to 4 ranks (8 hold it whole), 14 over up to 16.
class SpreadRegisters : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SpreadRegisters, EveryVariantGivesTheBitsOfOneProcess) {
  const std::uint64_t n = GetParam();
  std::mt19937_64 rng(n);
  const Hamiltonian h = random_hamiltonian(n, 60, rng);
  const Ansatz mixed(n, 0b1011, generators_for(n));
  std::vector<Generator> excitations;
  excitations.push_back(double_excitation(n, 0, 1, 2, 3));
  excitations.push_back(double_excitation(n, 1, 2, n / 2 + 1, n - 1));
  excitations.push_back(double_excitation(n, 0, 3, n - 2, n - 1));
  const Ansatz conserving(n, 0b1011, std::move(excitations));
  // A start that the last rank holds.
  const Ansatz high_start(n, (std::uint64_t{3} << (n - 2)) | 0b101, generators_for(n));
  for (const Ansatz* ansatz : {&mixed, &conserving, &high_start}) {
    std::vector<double> theta;
    std::uniform_real_distribution<double> angle(-2.0, 2.0);
    for (std::size_t k = 0; k < ansatz->num_parameters(); ++k) theta.push_back(angle(rng));
    Evaluator one(Isa::Baseline);
    const Results reference = evaluate(one, *ansatz, h, theta);
    for (Isa isa : supported_isas()) {
      SpreadEvaluator spread(distributed::Communicator::duplicate_world(), isa);
      EXPECT_TRUE(same_bits(reference, evaluate(spread, *ansatz, h, theta)))
          << isa_name(isa) << ", start " << ansatz->start() << ", " << spread.ranks() << " ranks, "
          << (spread.spreads(n) ? "spread" : "whole");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Qubits, SpreadRegisters, ::testing::Values(12, 14));

TEST(SpreadRefusals, BadInputAndDifferentArgumentsAreRefusedOnEveryRank) {
  const std::uint64_t n = 14;
  std::mt19937_64 rng(1);
  const Hamiltonian h = random_hamiltonian(n, 10, rng);
  const Ansatz ansatz(n, 0b111, {double_excitation(n, 0, 1, 12, 13)});
  SpreadEvaluator ev(distributed::Communicator::duplicate_world());
  EXPECT_THROW(ev.energy(ansatz, h, std::vector<double>{0.1, 0.2}), InvalidArgument);
  const std::vector<double> mine{0.1 * (1 + ev.rank())};
  if (ev.ranks() > 1) {
    EXPECT_THROW(ev.energy(ansatz, h, mine), std::runtime_error);
  }
  // The ranks go on together afterwards.
  EXPECT_EQ(ev.energy(ansatz, h, std::vector<double>{0.4}),
            Evaluator().energy(ansatz, h, std::vector<double>{0.4}));
}

}  // namespace
}  // namespace zelt::variational

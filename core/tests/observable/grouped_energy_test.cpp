// The grouped energy evaluation against the per-term definition, bit for bit: same tree, same
// additions, whatever the grouping, the state size or the policy.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>

#include "support/per_term_energy.hpp"
#include "support/policies.hpp"
#include "support/random_inputs.hpp"
#include "support/values.hpp"
#include "util/parallel.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::bits_of;

using testing::energy_under;
using testing::expectation_per_term;
using testing::random_unnormalised_state;

// Checks that grouping the terms of a Pauli sum leaves the last bit of its energy unchanged. Each
// comparison takes a serial per-term evaluation as reference and sets the grouped one beside it,
// under the serial and pool policies. Inputs come from fixed seeds, so a mismatch can be
// reproduced. The plain tests add small budgets, signed zeros and the choice of which bad term is
// reported.
class GroupedEnergy : public ::testing::TestWithParam<std::tuple<std::uint64_t, std::size_t>> {};

TEST_P(GroupedEnergy, MatchesPerTermDefinitionBitForBit) {
  const auto [n, terms] = GetParam();
  std::mt19937_64 rng(n * 1000 + terms);
  const BraskState state = random_unnormalised_state(n, rng);
  const PauliSum sum = testing::random_pauli_sum(n, terms, rng);
  const double reference = expectation_per_term<SerialPolicy>(sum, state);
  // Comparing bits is stricter than comparing doubles, since == would accept -0.0 for 0.0.
  EXPECT_EQ(bits_of(expectation_per_term<PoolPolicy>(sum, state)), bits_of(reference));
  EXPECT_EQ(bits_of(energy_under<SerialPolicy>(sum, state)), bits_of(reference));
  EXPECT_EQ(bits_of(energy_under<PoolPolicy>(sum, state)), bits_of(reference));
  EXPECT_EQ(bits_of(sum.expectation_value(state)), bits_of(reference));
}

INSTANTIATE_TEST_SUITE_P(SizesAndTermCounts, GroupedEnergy,
                         ::testing::Values(std::make_tuple(1, 5), std::make_tuple(3, 40),
                                           std::make_tuple(8, 300), std::make_tuple(14, 70),
                                           std::make_tuple(15, 9), std::make_tuple(17, 150)));

TEST(GroupedEnergy, SuperleavesOfSeveralLeavesFoldLikeTheTree) {
  // A small partial-sum budget makes each work item fold 2, 4, ... leaves itself.
  std::mt19937_64 rng(7);
  const BraskState state = random_unnormalised_state(18, rng);
  const PauliSum sum = testing::random_pauli_sum(18, 40, rng);
  const double reference = expectation_per_term<SerialPolicy>(sum, state);
  // Against the sum's 40 terms these budgets are one below the term count, then 1, 2, 4 and 8
  // times it. The reference takes no budget, so one value serves them all.
  for (std::uint64_t budget : {1u, 40u, 80u, 160u, 320u}) {
    EXPECT_EQ(bits_of(energy_under<PoolPolicy>(sum, state, budget)), bits_of(reference)) << budget;
    EXPECT_EQ(bits_of(energy_under<SerialPolicy>(sum, state, budget)), bits_of(reference))
        << budget;
  }
}

TEST(GroupedEnergy, ZeroSumsKeepTheirSign) {
  // A state with all amplitudes zero makes every term sum a signed zero; the sign must follow the
  // per-term additions exactly.
  BraskState state(15);
  // Clears the amplitude of the zero basis state, the only nonzero one in a new state.
  state.mutable_amplitudes()[0] = {0.0, 0.0};
  PauliSum sum;
  sum.add_term({{0, Pauli::Y}}, 1.0);
  sum.add_term({{1, Pauli::Y}, {2, Pauli::Z}}, -1.0);
  // Negative coefficients turn +0.0 into -0.0, and +0.0 + -0.0 gives +0.0, so the sign of the
  // total depends on which zeros are added.
  sum.add_term({}, -2.0);
  const double reference = expectation_per_term<SerialPolicy>(sum, state);
  EXPECT_EQ(bits_of(energy_under<PoolPolicy>(sum, state)), bits_of(reference));
  EXPECT_EQ(bits_of(energy_under<SerialPolicy>(sum, state)), bits_of(reference));
}

TEST(GroupedEnergy, AScratchKeptAcrossSumsGivesEachItsOwnBits) {
  // A scratch keeps the order and blocks of the last sum it saw and reuses them for the same masks:
  // sums that differ only in an operator, only in term order, only in coefficients or in length,
  // one after another on one scratch, each give the bits of the per-term definition.
  std::mt19937_64 rng(11);
  const BraskState state = random_unnormalised_state(16, rng);
  const PauliSum a = testing::random_pauli_sum(16, 120, rng);
  PauliSum other_operator = a;  // the same flip masks, one phase mask differs
  for (PauliTerm& term : other_operator.terms) {
    if (!term.ops.empty() && term.ops[0].op == Pauli::X) {
      term.ops[0].op = Pauli::Y;
      break;
    }
  }
  PauliSum reordered = a;
  std::swap(reordered.terms[3], reordered.terms[90]);
  PauliSum rescaled = a;
  for (PauliTerm& term : rescaled.terms) term.coefficient *= -1.5;
  PauliSum shorter = a;
  shorter.terms.pop_back();
  const PauliSum b = testing::random_pauli_sum(16, 120, rng);

  const std::pair<const PauliSum*, const char*> sums[] = {{&a, "a"},
                                                          {&other_operator, "another operator"},
                                                          {&a, "a"},
                                                          {&reordered, "reordered"},
                                                          {&rescaled, "rescaled"},
                                                          {&shorter, "shorter"},
                                                          {&b, "b"},
                                                          {&a, "a"}};
  EnergyScratch scratch;
  const auto check = [&](auto policy, const char* where) {
    for (const auto& [sum, name] : sums) {
      const double reference = expectation_per_term<SerialPolicy>(*sum, state);
      for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(bits_of(grouped_expectation<decltype(policy)>(*sum, state, scratch)),
                  bits_of(reference))
            << name << " " << where << " call " << call;
      }
    }
  };
  // The pool's blocks are smaller than the serial ones: the sums go through each block size in
  // turn, and then once more with the sizes alternating.
  check(PoolPolicy{}, "on the pool");
  check(SerialPolicy{}, "serially");
  for (const auto& [sum, name] : sums) {
    const double reference = expectation_per_term<SerialPolicy>(*sum, state);
    EXPECT_EQ(bits_of(grouped_expectation<PoolPolicy>(*sum, state, scratch)), bits_of(reference))
        << name;
    EXPECT_EQ(bits_of(grouped_expectation<SerialPolicy>(*sum, state, scratch)), bits_of(reference))
        << name;
  }
}

TEST(GroupedEnergy, ReportsTheFirstOffendingTermInTableOrder) {
  const BraskState state(3);
  PauliSum sum;
  sum.add_term({{0, Pauli::Z}}, 1.0);
  sum.add_term({{5, Pauli::Y}}, 1.0);
  // Also out of range, but its index would be 1 << 3 = 8. The expected 32 = 1 << 5 belongs to the
  // earlier term, so neither the smallest index nor the last term may win.
  sum.add_term({{3, Pauli::X}}, 1.0);
  try {
    (void)energy_under<PoolPolicy>(sum, state);
    FAIL() << "expected an index error";
  } catch (const InternalError& error) {
    EXPECT_EQ(error.message(), "index out of bounds: the len is 8 but the index is 32");
  }
}

}  // namespace
}  // namespace zelt

// The Shannon entropy of a state against hand values and the dense reference: its threshold and
// non-finite edges and the agreement of the serial and pool sums.

#include "state/entropy.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/dense_reference.hpp"
#include "support/policies.hpp"
#include "util/parallel.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using F = PauliFactor;
using Qubits = std::vector<std::uint64_t>;

using testing::Policy;
using testing::policy_name;

double entropy(Policy p, const BraskState& s) {
  return testing::with_policy(p, [&](auto policy) { return entropy_with<decltype(policy)>(s); });
}

BraskState hadamard_state(std::uint64_t n) {
  BraskState s(n);
  for (std::uint64_t q = 0; q < n; ++q) s.apply_gate(GateType::H(), Qubits{q}, {});
  return s;
}

template <class P>
class Entropy : public ::testing::Test {
 protected:
  static constexpr Policy kPolicy = testing::policy_of<P>;
  static double H(const BraskState& s) { return entropy_with<P>(s); }
};
TYPED_TEST_SUITE(Entropy, testing::BothPolicies, testing::PolicyNames);

TYPED_TEST(Entropy, BasisStatesHaveNone) {
  // One amplitude of probability 1: its share (-1) log2 1 is -0.0, and a sum that starts from
  // -0.0 keeps it.
  EXPECT_EQ(TestFixture::H(BraskState(0)), 0.0);
  EXPECT_TRUE(std::signbit(TestFixture::H(BraskState(0))));
  EXPECT_EQ(TestFixture::H(BraskState(1)), 0.0);
  BraskState s(4);
  s.set_computational_basis(11);
  EXPECT_EQ(TestFixture::H(s), 0.0);
  BraskState large(16);
  large.set_computational_basis(40000);
  EXPECT_EQ(TestFixture::H(large), 0.0);
}

TYPED_TEST(Entropy, HadamardStatesGiveOneBitPerQubit) {
  EXPECT_NEAR(TestFixture::H(hadamard_state(1)), 1.0, 1e-15);
  EXPECT_NEAR(TestFixture::H(hadamard_state(3)), 3.0, 1e-14);
  EXPECT_NEAR(TestFixture::H(hadamard_state(16)), 16.0, 1e-12);
  BraskState half(1);
  half.mutable_amplitudes()[0] = Complex{std::sqrt(0.5), 0.0};
  half.mutable_amplitudes()[1] = Complex{std::sqrt(0.5), 0.0};
  EXPECT_NEAR(TestFixture::H(half), 1.0, 1e-15);
}

TYPED_TEST(Entropy, ThresholdIsStrictlyAboveOneTrillionth) {
  // 1e-6 squared is exactly the double 1e-12: at the threshold, no share.
  ASSERT_EQ(1e-6 * 1e-6, 1e-12);
  BraskState s(2);
  s.mutable_amplitudes()[0] = Complex{0.0, 0.0};
  s.mutable_amplitudes()[2] = Complex{1e-6, 0.0};
  EXPECT_EQ(TestFixture::H(s), 0.0);
  s.mutable_amplitudes()[2] = Complex{0.0, 1e-6};
  EXPECT_EQ(TestFixture::H(s), 0.0);

  // Twice the threshold adds exactly (-p) log2 p of its probability.
  const double x = std::sqrt(2e-12);
  const double p = x * x;
  ASSERT_GT(p, 1e-12);
  s.mutable_amplitudes()[2] = Complex{x, 0.0};
  const double share = (-p) * std::log2(p);
  EXPECT_GT(share, 0.0);
  EXPECT_EQ(TestFixture::H(s), share);

  // Just above the threshold counts; a 1 alongside adds (-1) log2 1 = 0.
  const double y = std::nextafter(1e-6, 1.0);
  ASSERT_GT(y * y, 1e-12);
  s.mutable_amplitudes()[2] = Complex{y, 0.0};
  s.mutable_amplitudes()[1] = Complex{1.0, 0.0};
  EXPECT_EQ(TestFixture::H(s), (-(y * y)) * std::log2(y * y));
}

TYPED_TEST(Entropy, NonFiniteProbabilities) {
  BraskState s(1);
  s.mutable_amplitudes()[1] = Complex{std::numeric_limits<double>::quiet_NaN(), 0.0};
  EXPECT_EQ(TestFixture::H(s), 0.0);  // NaN share counts as 0; the 1 adds nothing
  s.mutable_amplitudes()[1] = Complex{std::numeric_limits<double>::infinity(), 0.0};
  EXPECT_EQ(TestFixture::H(s), -std::numeric_limits<double>::infinity());
}

TYPED_TEST(Entropy, RandomStatesMatchDenseReference) {
  for (std::uint64_t n : {1u, 3u, 8u}) {
    const testing::DenseVector psi = testing::random_state(n, 40 + n);
    EXPECT_NEAR(TestFixture::H(testing::from_dense(psi, n)), testing::dense_entropy(psi), 1e-12);
  }
}

class EntropyLarge : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(EntropyLarge, PoolAndSerialSumsAreBitIdentical) {
  const std::uint64_t n = GetParam();
  const testing::DenseVector psi = testing::random_state(n, 60 + n);
  const BraskState s = testing::from_dense(psi, n);
  const double serial = entropy(Policy::Serial, s);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(entropy(Policy::Pool, s)),
            std::bit_cast<std::uint64_t>(serial));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(s.calculate_entropy()),
            std::bit_cast<std::uint64_t>(serial));
  EXPECT_NEAR(serial, testing::dense_entropy(psi), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Qubits, EntropyLarge, ::testing::Values(15u, 16u, 17u));

}  // namespace
}  // namespace zelt

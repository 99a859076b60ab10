// The energy of a Pauli sum against hand values and the dense reference: its signed-zero edges,
// its errors, and the agreement of the serial and pool sums.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "state/entropy.hpp"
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
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using testing::Policy;
using testing::policy_name;

double energy(Policy p, const PauliSum& h, const BraskState& s) {
  return testing::energy_under(p, h, s);
}

double entropy(Policy p, const BraskState& s) {
  return testing::with_policy(p, [&](auto policy) { return entropy_with<decltype(policy)>(s); });
}

PauliSum single(std::vector<PauliFactor> ops, double coefficient) {
  PauliSum s;
  s.add_term(std::move(ops), coefficient);
  return s;
}

BraskState hadamard_state(std::uint64_t n) {
  BraskState s(n);
  for (std::uint64_t q = 0; q < n; ++q) s.apply_gate(GateType::H(), Qubits{q}, {});
  return s;
}

std::string internal_error_message(Policy p, const PauliSum& h, const BraskState& s) {
  try {
    (void)energy(p, h, s);
  } catch (const InternalError& e) {
    return e.message();
  } catch (...) {
    return "<other exception>";
  }
  return "<no exception>";
}

template <class P>
class Energy : public ::testing::Test {
 protected:
  static constexpr Policy kPolicy = testing::policy_of<P>;
  static double E(const PauliSum& h, const BraskState& s) { return testing::energy_under<P>(h, s); }
};
TYPED_TEST_SUITE(Energy, testing::BothPolicies, testing::PolicyNames);

TYPED_TEST(Energy, EmptySumIsNegativeZero) {
  const PauliSum empty;
  for (std::uint64_t n : {0u, 2u, 15u}) {
    const BraskState s = testing::from_dense(testing::random_state(n, 3), n);
    const double e = TestFixture::E(empty, s);
    EXPECT_EQ(e, 0.0);
    EXPECT_TRUE(std::signbit(e)) << n << " qubits";
  }
  EXPECT_TRUE(std::signbit(empty.expectation_value(BraskState(1))));
}

TYPED_TEST(Energy, IdentityTermGivesItsCoefficientTimesTheNorm) {
  const PauliSum id = single({}, 0.5);
  EXPECT_EQ(TestFixture::E(id, BraskState(3)), 0.5);
  EXPECT_NEAR(TestFixture::E(id, testing::from_dense(testing::random_state(4, 9), 4)), 0.5, 1e-15);
  // Not divided by the norm: doubling every amplitude quadruples the value.
  BraskState big(1);
  big.mutable_amplitudes()[0] = Complex{2.0, 0.0};
  EXPECT_EQ(TestFixture::E(id, big), 2.0);
  // I factors behave like no factor.
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::I}, F{2, Pauli::I}}, -1.5), BraskState(3)), -1.5);
}

TYPED_TEST(Energy, OneQubitExpectations) {
  BraskState zero(1);
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::Z}}, 1.0), zero), 1.0);
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::X}}, 1.0), zero), 0.0);
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::Y}}, 1.0), zero), 0.0);
  BraskState one(1);
  one.set_computational_basis(1);
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::Z}}, 1.0), one), -1.0);

  const double r = 1.0 / std::sqrt(2.0);
  BraskState plus_i(1);
  plus_i.mutable_amplitudes()[0] = Complex{r, 0.0};
  plus_i.mutable_amplitudes()[1] = Complex{0.0, r};
  EXPECT_NEAR(TestFixture::E(single({F{0, Pauli::Y}}, 1.0), plus_i), 1.0, 1e-15);
  EXPECT_NEAR(TestFixture::E(single({F{0, Pauli::X}}, 1.0), plus_i), 0.0, 1e-15);
  BraskState minus_i = plus_i.clone();
  minus_i.mutable_amplitudes()[1] = Complex{0.0, -r};
  EXPECT_NEAR(TestFixture::E(single({F{0, Pauli::Y}}, 1.0), minus_i), -1.0, 1e-15);

  BraskState plus(1);
  plus.mutable_amplitudes()[0] = Complex{r, 0.0};
  plus.mutable_amplitudes()[1] = Complex{r, 0.0};
  EXPECT_NEAR(TestFixture::E(single({F{0, Pauli::X}}, 1.0), plus), 1.0, 1e-15);
  EXPECT_NEAR(TestFixture::E(single({F{0, Pauli::Y}}, 1.0), plus), 0.0, 1e-15);
}

TYPED_TEST(Energy, CoefficientMultipliesTheFinishedTermSum) {
  // One small term: the row values are added in index order from -0.0, and the coefficient
  // scales the finished sum once (not each row value).
  const BraskState s = testing::from_dense(testing::random_state(3, 23), 3);
  const auto a = s.amplitudes();
  double term_sum = -0.0;
  for (std::uint64_t i = 0; i < 8; ++i) {
    const std::uint64_t j = i ^ 2u;  // X1
    term_sum += a[i].re * a[j].re + a[i].im * a[j].im;
  }
  EXPECT_EQ(TestFixture::E(single({F{1, Pauli::X}}, 0.1), s), term_sum * 0.1);
}

TYPED_TEST(Energy, FactorOrderDoesNotMatter) {
  const BraskState s = testing::from_dense(testing::random_state(3, 17), 3);
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::Z}, F{1, Pauli::X}}, 0.7), s),
            TestFixture::E(single({F{1, Pauli::X}, F{0, Pauli::Z}}, 0.7), s));
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::Y}, F{1, Pauli::X}, F{2, Pauli::Z}}, -1.3), s),
            TestFixture::E(single({F{2, Pauli::Z}, F{0, Pauli::Y}, F{1, Pauli::X}}, -1.3), s));
  EXPECT_EQ(TestFixture::E(single({F{2, Pauli::Y}, F{0, Pauli::Y}}, 1.0), s),
            TestFixture::E(single({F{0, Pauli::Y}, F{2, Pauli::Y}}, 1.0), s));
}

TYPED_TEST(Energy, RepeatedFactorsFollowTheRowRule) {
  // X0 X0 cancels its flips: every row pairs with itself, value |a_i|^2 summed.
  const BraskState s = testing::from_dense(testing::random_state(2, 5), 2);
  EXPECT_NEAR(TestFixture::E(single({F{0, Pauli::X}, F{0, Pauli::X}}, 1.0), s), 1.0, 1e-15);
  // Y0 Y0: no flip, phase (-i)(-i) = -1 in rows with bit 0 clear and (i)(i) = -1 with it set.
  EXPECT_NEAR(TestFixture::E(single({F{0, Pauli::Y}, F{0, Pauli::Y}}, 1.0), s), -1.0, 1e-15);
  // Z1 Z1: (-1)^2 in rows with bit 1 set: identity.
  EXPECT_NEAR(TestFixture::E(single({F{1, Pauli::Z}, F{1, Pauli::Z}}, 2.0), s), 2.0, 1e-15);
}

TYPED_TEST(Energy, ZOrIOutsideTheRegisterActsLikeIdentity) {
  // A Z on a qubit the state lacks reads bit 0 in every row: Z5 with 2.0 on a normalised two-qubit
  // state contributes 2.0.
  EXPECT_EQ(TestFixture::E(single({F{5, Pauli::Z}}, 2.0), BraskState(2)), 2.0);
  const BraskState s = testing::from_dense(testing::random_state(2, 1), 2);
  EXPECT_NEAR(TestFixture::E(single({F{5, Pauli::Z}}, 2.0), s), 2.0, 1e-15);
  EXPECT_EQ(TestFixture::E(single({F{5, Pauli::Z}, F{0, Pauli::X}}, 1.0), s),
            TestFixture::E(single({F{0, Pauli::X}}, 1.0), s));
  EXPECT_EQ(TestFixture::E(single({F{5, Pauli::I}, F{0, Pauli::X}}, 1.0), s),
            TestFixture::E(single({F{0, Pauli::X}}, 1.0), s));
  EXPECT_EQ(TestFixture::E(single({F{3, Pauli::Z}, F{7, Pauli::I}, F{1, Pauli::Z}}, 1.0), s),
            TestFixture::E(single({F{1, Pauli::Z}}, 1.0), s));
  // Qubits beyond any 64-bit index, up to the largest: Z and I have no effect either.
  EXPECT_EQ(TestFixture::E(single({F{64, Pauli::Z}, F{kMax64, Pauli::I}, F{1, Pauli::Y}}, 1.0), s),
            TestFixture::E(single({F{1, Pauli::Y}}, 1.0), s));
  EXPECT_EQ(TestFixture::E(single({F{kMax64, Pauli::Z}}, -1.5), s),
            TestFixture::E(single({}, -1.5), s));
  // In a sum beside terms inside the register, from an empty state of no qubits too.
  PauliSum h2 = h2_hamiltonian();
  const double h2_energy = TestFixture::E(h2, s);
  h2.add_term({F{0, Pauli::Z}, F{2, Pauli::Z}}, 0.25);
  EXPECT_NEAR(TestFixture::E(h2, s) - h2_energy,
              0.25 * TestFixture::E(single({F{0, Pauli::Z}}, 1.0), s), 1e-15);
  EXPECT_EQ(TestFixture::E(single({F{0, Pauli::Z}, F{kMax64, Pauli::Z}}, 3.0), BraskState(0)), 3.0);
}

TYPED_TEST(Energy, XOrYOutsideTheRegisterIsReportedBesideAZOutsideIt) {
  const BraskState s(2);
  EXPECT_EQ(internal_error_message(TestFixture::kPolicy,
                                   single({F{6, Pauli::Z}, F{5, Pauli::X}}, 1.0), s),
            "index out of bounds: the len is 4 but the index is 32");
  PauliSum z_first;
  z_first.add_term({F{3, Pauli::Z}}, 1.0);
  z_first.add_term({F{0, Pauli::Z}, F{4, Pauli::Y}}, 1.0);
  EXPECT_EQ(internal_error_message(TestFixture::kPolicy, z_first, s),
            "index out of bounds: the len is 4 but the index is 16");
}

TYPED_TEST(Energy, XOrYOutsideTheRegisterRaisesTheIndexError) {
  const BraskState s(2);
  EXPECT_EQ(internal_error_message(TestFixture::kPolicy, single({F{5, Pauli::X}}, 1.0), s),
            "index out of bounds: the len is 4 but the index is 32");
  EXPECT_EQ(internal_error_message(TestFixture::kPolicy, single({F{2, Pauli::Y}}, 1.0), s),
            "index out of bounds: the len is 4 but the index is 4");
  EXPECT_EQ(internal_error_message(TestFixture::kPolicy,
                                   single({F{0, Pauli::X}, F{3, Pauli::X}}, 1.0), s),
            "index out of bounds: the len is 4 but the index is 9");
  // A bad term after good ones still stops the whole evaluation.
  PauliSum mixed = h2_hamiltonian();
  mixed.add_term({F{0, Pauli::Z}, F{6, Pauli::Y}}, 0.1);
  EXPECT_EQ(internal_error_message(TestFixture::kPolicy, mixed, s),
            "index out of bounds: the len is 4 but the index is 64");
  // Qubits of 64 or more behave like any other qubit the state does not have.
  const std::string beyond =
      internal_error_message(TestFixture::kPolicy, single({F{64, Pauli::X}}, 1.0), s);
  EXPECT_EQ(beyond.rfind("index out of bounds: the len is 4 but the index is ", 0), 0u) << beyond;
  const std::string far =
      internal_error_message(TestFixture::kPolicy, single({F{kMax64, Pauli::Y}}, 1.0), s);
  EXPECT_EQ(far.rfind("index out of bounds: the len is 4 but the index is ", 0), 0u) << far;
}

TYPED_TEST(Energy, H2ModelOnBasisAndHadamardStates) {
  const PauliSum h = h2_hamiltonian();
  const double c1 = -1.052373245772859, c2 = 0.39793742484318045, c3 = -0.39793742484318045,
               c4 = -0.01128010425623538, c5 = 0.18093119978423156;
  BraskState s(2);
  EXPECT_NEAR(TestFixture::E(h, s), c1 + c2 + c3 + c4, 1e-15);
  s.set_computational_basis(1);
  EXPECT_NEAR(TestFixture::E(h, s), c1 - c2 + c3 - c4, 1e-15);
  s.set_computational_basis(2);
  EXPECT_NEAR(TestFixture::E(h, s), c1 + c2 - c3 - c4, 1e-15);
  s.set_computational_basis(3);
  EXPECT_NEAR(TestFixture::E(h, s), c1 - c2 - c3 + c4, 1e-15);
  EXPECT_NEAR(TestFixture::E(h, hadamard_state(2)), c1 + c5, 1e-15);
  // Variational bound from the dense diagonalisation.
  const double ground = testing::ground_energy(h, 2);
  EXPECT_GE(TestFixture::E(h, testing::from_dense(testing::random_state(2, 2), 2)), ground - 1e-12);
}

TYPED_TEST(Energy, LiHModelMatchesDenseReference) {
  const PauliSum h = lih_hamiltonian();
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const testing::DenseVector psi = testing::random_state(4, seed);
    const double e = TestFixture::E(h, testing::from_dense(psi, 4));
    EXPECT_NEAR(e, testing::dense_energy(h, psi, 4), 1e-13);
    EXPECT_GE(e, testing::ground_energy(h, 4) - 1e-12);
  }
  // All-zero basis state: only the diagonal terms contribute.
  EXPECT_NEAR(TestFixture::E(h, BraskState(4)), -7.0 + 0.1 + 0.1 + 0.2 + 0.2 - 0.1 - 0.1, 1e-15);
}

// Random Pauli sums on random states against Re <psi|H|psi> from dense matrices.
PauliSum random_sum(std::uint64_t n, std::uint64_t seed, std::size_t terms) {
  std::uint64_t x = seed * 0x2545F4914F6CDD1Dull + 1;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  PauliSum s;
  for (std::size_t t = 0; t < terms; ++t) {
    std::vector<PauliFactor> ops;
    // A random subset of distinct qubits in a random (rotated) order.
    const std::uint64_t start = next() % n;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t q = (start + k) % n;
      const auto p = static_cast<Pauli>(next() % 4);
      if (next() % 3 != 0) ops.push_back(F{q, p});
    }
    const double coefficient = static_cast<double>(next() % 2001) / 1000.0 - 1.0;
    s.add_term(std::move(ops), coefficient);
  }
  return s;
}

TYPED_TEST(Energy, RandomSumsMatchDenseReference) {
  for (std::uint64_t n = 1; n <= 6; ++n) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const PauliSum h = random_sum(n, seed * 10 + n, 12);
      const testing::DenseVector psi = testing::random_state(n, seed + 100 * n);
      EXPECT_NEAR(TestFixture::E(h, testing::from_dense(psi, n)), testing::dense_energy(h, psi, n),
                  1e-13)
          << n << " qubits, seed " << seed;
    }
  }
}

// Large states and many terms: both levels of the sum split on the pool.

class EnergyLarge : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(EnergyLarge, PoolAndSerialSumsAreBitIdenticalAndCorrect) {
  const std::uint64_t n = GetParam();
  const testing::DenseVector psi = testing::random_state(n, 31 + n);
  const BraskState s = testing::from_dense(psi, n);
  // More terms than one leaf of the term sum holds.
  const PauliSum h = random_sum(n, 5, 100);

  const double serial = energy(Policy::Serial, h, s);
  const double pool = energy(Policy::Pool, h, s);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(serial), std::bit_cast<std::uint64_t>(pool));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(h.expectation_value(s)),
            std::bit_cast<std::uint64_t>(pool));
  // Repeated pool calls give the same bits.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(energy(Policy::Pool, h, s)),
            std::bit_cast<std::uint64_t>(pool));
  EXPECT_NEAR(pool, testing::dense_energy(h, psi, n), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Qubits, EnergyLarge, ::testing::Values(15u, 16u));

TEST(EnergyParallelError, IndexErrorFromInsideThePoolReachesTheCaller) {
  constexpr std::uint64_t n = 17;
  const BraskState s = testing::from_dense(testing::random_state(n, 8), n);
  PauliSum h = random_sum(n, 9, 100);
  PauliSum bad = h;
  bad.terms.insert(bad.terms.begin() + 70, PauliTerm{{F{3, Pauli::Z}, F{n, Pauli::X}}, 0.5});

  for (Policy p : {Policy::Pool, Policy::Serial}) {
    const std::string msg = internal_error_message(p, bad, s);
    const std::string prefix = "index out of bounds: the len is 131072 but the index is ";
    ASSERT_EQ(msg.rfind(prefix, 0), 0u) << policy_name(p) << ": " << msg;
    // Whichever row meets it first, the partner lies at or beyond the end of the state.
    EXPECT_GE(std::stoull(msg.substr(prefix.size())), 131072u);
  }
  try {
    (void)bad.expectation_value(s);
    ADD_FAILURE() << "no error";
  } catch (const InternalError&) {
  }

  // The pool is still usable and still deterministic afterwards.
  const double serial = energy(Policy::Serial, h, s);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(energy(Policy::Pool, h, s)),
            std::bit_cast<std::uint64_t>(serial));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(entropy(Policy::Pool, s)),
            std::bit_cast<std::uint64_t>(entropy(Policy::Serial, s)));
}

}  // namespace
}  // namespace zelt

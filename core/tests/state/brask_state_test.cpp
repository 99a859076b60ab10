// BraskState lifecycle: creation in the all-zero basis state, layout, clone, moves and basis-state
// preparation.

#include "zelt/core/state/brask_state.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/dense_reference.hpp"
#include "support/values.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::bits_of;

// Bit patterns, so that -0.0 and +0.0 are told apart.
constexpr std::uint64_t kPlusZero = 0;
const std::uint64_t kOne = std::bit_cast<std::uint64_t>(1.0);

// Compares bit patterns at every position, so a leftover amplitude or a -0.0 fails. The index must
// lie inside the state, or the loop would look only for zeros.
void expect_basis_state(const BraskState& s, std::uint64_t index) {
  const auto amps = s.amplitudes();
  for (std::uint64_t k = 0; k < amps.size(); ++k) {
    EXPECT_EQ(bits_of(amps[k].re), k == index ? kOne : kPlusZero) << "amplitude " << k;
    EXPECT_EQ(bits_of(amps[k].im), kPlusZero) << "amplitude " << k;
  }
}

// Turns the outcome of f into a string. The two bracketed results stand for no exception and for
// one of another type, so a comparison with the expected message fails readably in both cases.
std::string internal_error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.message();
  } catch (...) {
    return "<other exception>";
  }
  return "<no exception>";
}

TEST(BraskStateNew, ZeroQubitsHoldsOneAmplitudeOne) {
  const BraskState s(0);
  EXPECT_EQ(s.num_qubits(), 0u);
  EXPECT_EQ(s.dimension(), 1u);
  // The size is asserted first because expect_basis_state loops over the span and would pass
  // without a single check on an empty one.
  ASSERT_EQ(s.amplitudes().size(), 1u);
  expect_basis_state(s, 0);
}

TEST(BraskStateNew, ThreeQubitsAllZeroBasisStateWithPositiveZeros) {
  const BraskState s(3);
  EXPECT_EQ(s.num_qubits(), 3u);
  EXPECT_EQ(s.dimension(), 8u);
  ASSERT_EQ(s.amplitudes().size(), 8u);
  expect_basis_state(s, 0);
}

class BraskStateLayout : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BraskStateLayout, BlockIsAlignedAndSizedForTheRegister) {
  const std::uint64_t n = GetParam();
  const BraskState s(n);
  EXPECT_EQ(s.layout().align, 64u);
  // An amplitude is two doubles, 16 bytes, so the block holds 16 * 2^n bytes: 16 for no qubits and
  // 1048576 for 16.
  EXPECT_EQ(s.layout().size, 16u << n);
  EXPECT_EQ(s.dimension(), std::uint64_t{1} << n);
  // The address itself is tested as well as the reported alignment, since the layout could claim
  // 64 while the block lay elsewhere.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.amplitudes().data()) % 64, 0u);
  const BraskState c = s.clone();
  EXPECT_EQ(c.layout().align, 64u);
  EXPECT_EQ(c.layout().size, 16u << n);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.amplitudes().data()) % 64, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BraskStateLayout, ::testing::Values(0u, 1u, 2u, 5u, 10u, 16u));

class BraskStateTooLarge : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BraskStateTooLarge, RefusedWithInvalidLayout) {
  const std::uint64_t n = GetParam();
  EXPECT_EQ(internal_error_message([n] { BraskState s(n); }), "Invalid layout");
}

// 59 qubits would need 16 * 2^59 = 2^63 bytes, one more than a signed 64-bit integer holds, and 60
// would need 2^64, which wraps to 0. From 64 on, shifting a 64-bit one by the count is itself
// undefined, so the count has to be refused before it is used as a shift.
INSTANTIATE_TEST_SUITE_P(Counts, BraskStateTooLarge,
                         ::testing::Values(59u, 60u, 63u, 64u, 65u, 1000u, ~std::uint64_t{0}));

TEST(BraskStateClone, IsBitEqualAndIndependent) {
  BraskState source = testing::from_dense(testing::random_state(4, 7), 4);
  // Signed zeros and a NaN payload must survive the copy bit for bit.
  source.mutable_amplitudes()[3] = Complex{-0.0, 0.0};
  source.mutable_amplitudes()[5].im = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  // The snapshot is taken after the special values are written, so it holds them too.
  const std::vector<Complex> before(source.amplitudes().begin(), source.amplitudes().end());

  BraskState copy = source.clone();
  EXPECT_EQ(copy.num_qubits(), 4u);
  EXPECT_EQ(copy.dimension(), 16u);
  EXPECT_NE(copy.amplitudes().data(), source.amplitudes().data());
  EXPECT_TRUE(testing::bit_equal(copy, source));

  // The copy is changed in three ways, by a direct write, a gate and a basis reset. None may reach
  // the source's block.
  copy.mutable_amplitudes()[0] = Complex{9.0, 9.0};
  copy.apply_gate(GateType::H(), std::vector<std::uint64_t>{2}, {});
  copy.set_computational_basis(15);
  // Bytes are compared because a NaN is unequal to itself as a double.
  EXPECT_EQ(std::memcmp(source.amplitudes().data(), before.data(), 16 * before.size()), 0);
}

TEST(BraskStateClone, ZeroQubitState) {
  const BraskState s(0);
  const BraskState c = s.clone();
  EXPECT_EQ(c.dimension(), 1u);
  expect_basis_state(c, 0);
}

TEST(BraskStateMove, HandsTheBlockOver) {
  BraskState a(3);
  a.set_computational_basis(6);
  // The pointer is kept before the move. Finding it again in b and then c shows that the block
  // changed hands without its amplitudes being copied.
  const Complex* block = a.amplitudes().data();
  BraskState b(std::move(a));
  EXPECT_EQ(b.amplitudes().data(), block);
  EXPECT_EQ(b.num_qubits(), 3u);
  expect_basis_state(b, 6);

  // The target starts with one qubit, so the assignment has to replace its size along with its
  // block.
  BraskState c(1);
  c = std::move(b);
  EXPECT_EQ(c.amplitudes().data(), block);
  EXPECT_EQ(c.dimension(), 8u);
  expect_basis_state(c, 6);
}

TEST(BraskStateBasis, SetsExactlyOneAmplitude) {
  // A random start fills the amplitudes with other values, so any that the reset skipped would
  // show.
  BraskState s = testing::from_dense(testing::random_state(3, 1), 3);
  s.set_computational_basis(5);  // qubits 0 and 2 set
  expect_basis_state(s, 5);
  s.set_computational_basis(0);
  expect_basis_state(s, 0);
  s.set_computational_basis(7);
  expect_basis_state(s, 7);
}

TEST(BraskStateBasis, ClearsNegativeZerosToo) {
  BraskState s(2);
  // -0.0 equals 0.0 in a comparison, so a clear that passed over values already equal to zero
  // would leave the sign bits set.
  for (Complex& a : s.mutable_amplitudes()) a = Complex{-0.0, -0.0};
  s.set_computational_basis(1);
  expect_basis_state(s, 1);
}

TEST(BraskStateBasis, LargeStateIsClearedEverywhere) {
  // Big enough for the clear to be split over the pool.
  constexpr std::uint64_t n = 18;
  BraskState s(n);
  for (Complex& a : s.mutable_amplitudes()) a = Complex{0.25, -0.5};
  const std::uint64_t index = (std::uint64_t{1} << n) - 3;
  s.set_computational_basis(index);
  // Wrong amplitudes are counted and checked once at the end, which avoids up to 262144 separate
  // failure messages.
  std::uint64_t bad = 0;
  const auto amps = s.amplitudes();
  for (std::uint64_t k = 0; k < amps.size(); ++k) {
    const bool ok = k == index ? (bits_of(amps[k].re) == kOne && bits_of(amps[k].im) == 0)
                               : (bits_of(amps[k].re) == 0 && bits_of(amps[k].im) == 0);
    bad += ok ? 0 : 1;
  }
  EXPECT_EQ(bad, 0u);
}

struct BasisOutOfRange {
  std::uint64_t num_qubits;
  std::uint64_t index;
};

class BraskStateBasisError : public ::testing::TestWithParam<BasisOutOfRange> {};

// The index has to be checked before the old amplitudes are cleared, or the refused call would
// still have destroyed the state.
TEST_P(BraskStateBasisError, RefusedAndStateUnchanged) {
  const auto [n, index] = GetParam();
  BraskState s = testing::from_dense(testing::random_state(n, 5), n);
  const BraskState before = s.clone();
  EXPECT_EQ(internal_error_message([&] { s.set_computational_basis(index); }),
            "Index out of bounds for state vector");
  EXPECT_TRUE(testing::bit_equal(s, before));
}

// For three qubits 8 is the first index outside. The huge values catch a check that wraps or
// compares as signed, where 2^63 would be negative.
INSTANTIATE_TEST_SUITE_P(Indices, BraskStateBasisError,
                         ::testing::Values(BasisOutOfRange{3, 8}, BasisOutOfRange{3, 9},
                                           BasisOutOfRange{0, 1}, BasisOutOfRange{1, 2},
                                           BasisOutOfRange{3, ~std::uint64_t{0}},
                                           BasisOutOfRange{3, std::uint64_t{1} << 63}));

}  // namespace
}  // namespace zelt

// Gate kernels: agreement with the dense matrices, the exact arithmetic of each kernel, hand-worked
// bit-exact cases, and every refusal (with the state left as it was). Every kernel test runs
// under both execution policies.

#include "state/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/dense_reference.hpp"
#include "support/policies.hpp"
#include "support/values.hpp"
#include "util/parallel.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::bits_of;

using Qubits = std::vector<std::uint64_t>;
using Params = std::vector<double>;

constexpr double kPi = std::numbers::pi;
// As a qubit index this value cannot be used as a shift, so a kernel has to refuse it before
// building its mask.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// Written as bits to pin the exact value. It is one ulp below the double nearest to 1/sqrt(2), and
// the bit-exact checks on H depend on that choice.
const double kH = std::bit_cast<double>(std::uint64_t{0x3FE6A09E667F3BCC});

using testing::Policy;
using testing::policy_name;

// Calls the kernel directly on the raw amplitudes with the policy fixed at compile time, so a test
// chooses the policy itself instead of leaving it to BraskState::apply_gate.
template <class P>
void apply_under(BraskState& s, const GateType& g, const Qubits& q, const Params& par) {
  kernels::apply_gate<P>(s.mutable_amplitudes().data(), s.num_qubits(), g, q, par);
}

// Turns the run-time policy value into the template argument: with_policy passes an object to the
// lambda, and only its type is used.
void apply_with(Policy p, BraskState& s, const GateType& g, const Qubits& q, const Params& par) {
  testing::with_policy(p, [&](auto policy) { apply_under<decltype(policy)>(s, g, q, par); });
}

// The kernel arithmetic written out directly: one pass over the pairs (or amplitudes), every
// expression in the stated order, for the kinds whose kernel is defined to that level. Empty for
// the kinds that are only required to have their standard action.
std::optional<std::vector<Complex>> by_formula(std::vector<Complex> a, std::uint64_t n,
                                               const GateType& g, const Qubits& qubits,
                                               const Params& params) {
  const std::uint64_t dim = std::uint64_t{1} << n;
  // The first entry of params takes precedence over the angle stored in the gate, and further
  // entries are ignored.
  const double theta = params.empty() ? g.angle : params[0];
  const double h = theta * 0.5;
  const double c = std::cos(h), s = std::sin(h);
  if (g.kind == GateKind::CX) {
    const std::uint64_t mc = std::uint64_t{1} << qubits[0], mt = std::uint64_t{1} << qubits[1];
    for (std::uint64_t i = 0; i < dim; ++i) {
      // A pair is swapped only from the member whose target bit is clear, otherwise the second
      // visit would undo the first. With control 0 and target 1, i = 1 swaps with 3, and i = 3 is
      // then skipped. If both qubits are the same the condition cannot hold, so nothing moves.
      if ((i & mc) && !(i & mt)) std::swap(a[i], a[i + mt]);
    }
    return a;
  }
  // The first qubit is read before the kind is examined, so the list may not be empty even for
  // kinds that end in nullopt.
  const std::uint64_t m = std::uint64_t{1} << qubits[0];
  switch (g.kind) {
    case GateKind::Z:
      // Both parts are negated even when they are zero, which turns +0.0 into -0.0. The bit
      // comparison expects exactly that.
      for (std::uint64_t i = 0; i < dim; ++i)
        if (i & m) a[i] = Complex{-a[i].re, -a[i].im};
      return a;
    case GateKind::RZ:
      // RZ is diagonal, so each amplitude is handled on its own: multiplied by c + i s where the
      // qubit's bit is set and by c - i s where it is clear, with c and s taken at half the angle.
      for (std::uint64_t i = 0; i < dim; ++i) {
        const Complex x = a[i];
        a[i] = (i & m) ? Complex{c * x.re - s * x.im, c * x.im + s * x.re}
                       : Complex{c * x.re + s * x.im, c * x.im - s * x.re};
      }
      return a;
    // These kinds mix two amplitudes and go on to the pair walk below.
    case GateKind::X:
    case GateKind::Y:
    case GateKind::H:
    case GateKind::RX:
    case GateKind::RY:
      break;
    default:
      // I, S, SX, T, CZ and SWAP end here. Callers then skip the bit check and rely on the matrix
      // comparison alone.
      return std::nullopt;
  }
  for (std::uint64_t i = 0; i < dim; ++i) {
    // Each pair is visited once, from the index with the qubit's bit clear. For qubit 1 of three,
    // m = 2 and the walk takes i = 0, 1, 4, 5 with partners 2, 3, 6, 7.
    if (i & m) continue;
    // Both old values are copied before either is written, because each new value needs both of
    // them.
    const Complex a0 = a[i], a1 = a[i + m];
    Complex b0{}, b1{};
    switch (g.kind) {
      case GateKind::X:
        b0 = a1;
        b1 = a0;
        break;
      // Y sets the first amplitude to -i a1 and the second to i a0. Multiplying by i only
      // exchanges the parts and flips a sign, so no rounding occurs.
      case GateKind::Y:
        b0 = {a1.im, -a1.re};
        b1 = {-a0.im, a0.re};
        break;
      // The sum is formed first and then scaled once. Scaling each term before adding is equal on
      // paper but can round to a different last bit.
      case GateKind::H:
        b0 = {(a0.re + a1.re) * kH, (a0.im + a1.im) * kH};
        b1 = {(a0.re - a1.re) * kH, (a0.im - a1.im) * kH};
        break;
      // The cross terms carry a factor of -i, so the real part of one amplitude feeds the
      // imaginary part of the other: b0 = c a0 - i s a1.
      case GateKind::RX:
        b0 = {c * a0.re + s * a1.im, c * a0.im - s * a1.re};
        b1 = {c * a1.re + s * a0.im, c * a1.im - s * a0.re};
        break;
      // The RY matrix is real, so the real and imaginary parts are rotated separately.
      case GateKind::RY:
        b0 = {c * a0.re - s * a1.re, c * a0.im - s * a1.im};
        b1 = {s * a0.re + c * a1.re, s * a0.im + c * a1.im};
        break;
      default:
        break;
    }
    a[i] = b0;
    a[i + m] = b1;
  }
  return a;
}

// Returns an independent copy, so the values taken before a gate outlast the kernel's writes in
// place.
std::vector<Complex> amplitudes_of(const BraskState& s) {
  return {s.amplitudes().begin(), s.amplitudes().end()};
}

// The sizes are compared first to keep memcmp inside both blocks. Comparing bytes tells -0.0 from
// +0.0, which == would not.
bool same_bits(const std::vector<Complex>& a, const BraskState& s) {
  return a.size() == s.dimension() &&
         std::memcmp(a.data(), s.amplitudes().data(), a.size() * sizeof(Complex)) == 0;
}

// Agreement with the dense matrices.

struct GateCase {
  // Becomes part of the googletest test name, so it has to be unique within its table and use only
  // letters, digits and underscores.
  const char* name;
  std::uint64_t num_qubits;
  GateType gate;
  Qubits qubits;
  // Empty means that a rotation uses the angle stored in its gate.
  Params params;
};

// Googletest finds this operator when it prints a parameter, so a failure shows the case name
// instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const GateCase& c) { return os << c.name; }

// Besides the plain actions, the table fixes what is ignored: qubit 99 after the one X uses, a
// third qubit after CX's two, and a second parameter after the angle. CX_same_qubit fixes that a
// CX with control and target on one qubit acts as the identity.
const GateCase kSmallCases[] = {
    {"I_q0", 3, GateType::I(), {0}, {}},
    {"X_q0", 3, GateType::X(), {0}, {}},
    {"X_q2", 3, GateType::X(), {2}, {}},
    {"X_extra_qubits", 3, GateType::X(), {1, 0, 99}, {}},
    {"Y_q0", 3, GateType::Y(), {0}, {}},
    {"Y_q1", 3, GateType::Y(), {1}, {}},
    {"Z_q0", 3, GateType::Z(), {0}, {}},
    {"Z_q2", 3, GateType::Z(), {2}, {}},
    {"H_q0", 4, GateType::H(), {0}, {}},
    {"H_q3", 4, GateType::H(), {3}, {}},
    {"S_q1", 3, GateType::S(), {1}, {}},
    {"SX_q0", 3, GateType::SX(), {0}, {}},
    {"SX_q2", 3, GateType::SX(), {2}, {}},
    {"T_q1", 3, GateType::T(), {1}, {}},
    {"RX_angle", 3, GateType::RX(0.3), {1}, {}},
    {"RX_params_over_angle", 3, GateType::RX(0.3), {1}, {0.7}},
    {"RX_extra_params", 3, GateType::RX(0.0), {2}, {-1.25, 99.0}},
    {"RY_angle", 3, GateType::RY(-2.1), {0}, {}},
    {"RY_params", 3, GateType::RY(5.0), {2}, {1.1}},
    {"RZ_angle", 3, GateType::RZ(0.9), {0}, {}},
    {"RZ_params", 3, GateType::RZ(0.9), {2}, {-4.0}},
    {"RZ_large_angle", 2, GateType::RZ(40.0), {1}, {}},
    {"CX_c0_t1", 3, GateType::CX(), {0, 1}, {}},
    {"CX_c2_t0", 3, GateType::CX(), {2, 0}, {}},
    {"CX_c1_t3", 4, GateType::CX(), {1, 3}, {}},
    {"CX_same_qubit", 3, GateType::CX(), {1, 1}, {}},
    {"CX_extra_qubits", 3, GateType::CX(), {2, 1, 0}, {}},
    {"CZ_c0_t2", 3, GateType::CZ(), {0, 2}, {}},
    {"CZ_c2_t1", 3, GateType::CZ(), {2, 1}, {}},
    {"SWAP_0_2", 3, GateType::SWAP(), {0, 2}, {}},
    {"SWAP_3_1", 4, GateType::SWAP(), {3, 1}, {}},
    {"X_one_qubit", 1, GateType::X(), {0}, {}},
    {"RY_one_qubit", 1, GateType::RY(0.4), {0}, {}},
};

class KernelVsDense : public ::testing::TestWithParam<std::tuple<GateCase, std::uint64_t, Policy>> {
};

// Checks a gate three ways: against its matrix within a tolerance, against by_formula to the last
// bit where that is defined, and against BraskState::apply_gate. A kernel that is right on paper
// but orders its arithmetic differently passes the first check and can fail the second.
TEST_P(KernelVsDense, MatchesMatrixAndExactArithmetic) {
  const auto& [c, seed, policy] = GetParam();
  const testing::DenseVector psi = testing::random_state(c.num_qubits, seed);
  BraskState s = testing::from_dense(psi, c.num_qubits);
  // Taken before the kernel runs, because by_formula needs the old amplitudes and the kernel
  // overwrites them.
  const std::vector<Complex> before = amplitudes_of(s);

  apply_with(policy, s, c.gate, c.qubits, c.params);

  const testing::DenseVector expected =
      testing::gate_matrix_apply(psi, c.num_qubits, c.gate, c.qubits, c.params);
  EXPECT_LT(testing::max_abs_diff(testing::to_dense(s), expected), 1e-15);

  if (const auto exact = by_formula(before, c.num_qubits, c.gate, c.qubits, c.params)) {
    EXPECT_TRUE(same_bits(*exact, s)) << "kernel arithmetic differs in the last bits";
  }

  // The state's own entry point gives the same bits.
  BraskState t = testing::from_dense(psi, c.num_qubits);
  // A second state is built from the same vector, since s already has the gate applied.
  t.apply_gate(c.gate, c.qubits, c.params);
  EXPECT_TRUE(testing::bit_equal(s, t));
}

// 33 cases with two seeds and two policies make 132 tests.
INSTANTIATE_TEST_SUITE_P(Gates, KernelVsDense,
                         ::testing::Combine(::testing::ValuesIn(kSmallCases),
                                            ::testing::Values(1u, 2u),
                                            ::testing::Values(Policy::Serial, Policy::Pool)),
                         [](const auto& info) {
                           // The seed and the policy are added to the case name because googletest
                           // requires distinct names, for example X_q0_seed1_ followed by the
                           // policy name.
                           return std::string(std::get<0>(info.param).name) + "_seed" +
                                  std::to_string(std::get<1>(info.param)) + "_" +
                                  policy_name(std::get<2>(info.param));
                         });

// A circuit of several gates against the product of their matrices.
TEST(KernelCircuit, SequenceMatchesMatrixProduct) {
  constexpr std::uint64_t n = 4;
  // The names stay empty because these entries are only steps of one test and do not name tests of
  // their own.
  const std::vector<GateCase> circuit = {
      {"", n, GateType::H(), {0}, {}},        {"", n, GateType::CX(), {0, 3}, {}},
      {"", n, GateType::RY(0.4), {2}, {}},    {"", n, GateType::SX(), {3}, {}},
      {"", n, GateType::RZ(0.0), {1}, {1.7}}, {"", n, GateType::T(), {0}, {}},
      {"", n, GateType::CZ(), {2, 0}, {}},    {"", n, GateType::SWAP(), {1, 3}, {}},
      {"", n, GateType::Y(), {3}, {}},        {"", n, GateType::S(), {2}, {}},
      {"", n, GateType::RX(-0.8), {0}, {}},   {"", n, GateType::CX(), {3, 1}, {}},
  };
  testing::DenseVector psi = testing::random_state(n, 99);
  BraskState s = testing::from_dense(psi, n);
  for (const GateCase& g : circuit) {
    // The state and the dense vector advance together, one gate at a time, and are compared only
    // after the last.
    s.apply_gate(g.gate, g.qubits, g.params);
    psi = testing::gate_matrix_apply(psi, n, g.gate, g.qubits, g.params);
  }
  // Rounding builds up over twelve gates, so the bound is ten times that of a single gate.
  EXPECT_LT(testing::max_abs_diff(testing::to_dense(s), psi), 1e-14);
}

// Large states, where the pool splits the index range: both policies give the same bits, which
// are those of the direct arithmetic, and the values agree with the local matrix application.

const GateCase kLargeCases[] = {
    {"X_q0", 16, GateType::X(), {0}, {}},
    {"X_q15", 16, GateType::X(), {15}, {}},
    {"Y_q7", 16, GateType::Y(), {7}, {}},
    {"Z_q15", 16, GateType::Z(), {15}, {}},
    {"H_q0", 16, GateType::H(), {0}, {}},
    {"H_q14", 16, GateType::H(), {14}, {}},
    {"H_q16", 17, GateType::H(), {16}, {}},
    {"S_q3", 16, GateType::S(), {3}, {}},
    {"SX_q15", 16, GateType::SX(), {15}, {}},
    {"T_q0", 16, GateType::T(), {0}, {}},
    {"RX_q15_params", 16, GateType::RX(0.3), {15}, {0.7}},
    {"RY_q1", 16, GateType::RY(-1.3), {1}, {}},
    {"RZ_q8", 16, GateType::RZ(2.2), {8}, {}},
    {"CX_c15_t0", 16, GateType::CX(), {15, 0}, {}},
    {"CX_c0_t15", 16, GateType::CX(), {0, 15}, {}},
    {"CX_c3_t9", 15, GateType::CX(), {3, 9}, {}},
    {"CZ_c14_t2", 16, GateType::CZ(), {14, 2}, {}},
    {"SWAP_0_15", 16, GateType::SWAP(), {0, 15}, {}},
    {"SWAP_12_5", 16, GateType::SWAP(), {12, 5}, {}},
};

class KernelLargeState : public ::testing::TestWithParam<GateCase> {};

TEST_P(KernelLargeState, PoliciesAgreeBitForBit) {
  const GateCase& c = GetParam();
  const testing::DenseVector psi = testing::random_state(c.num_qubits, 1234);
  BraskState serial = testing::from_dense(psi, c.num_qubits);
  // The clone has to be made before either policy runs, so that both start from the same bits.
  BraskState pool = serial.clone();
  const std::vector<Complex> before = amplitudes_of(serial);

  apply_with(Policy::Serial, serial, c.gate, c.qubits, c.params);
  apply_with(Policy::Pool, pool, c.gate, c.qubits, c.params);

  EXPECT_TRUE(testing::bit_equal(serial, pool));
  // The reference here is the local application, since a full matrix for 16 qubits would have 2^32
  // entries.
  EXPECT_LT(testing::max_abs_diff(
                testing::to_dense(pool),
                testing::gate_local_apply(psi, c.num_qubits, c.gate, c.qubits, c.params)),
            1e-15);
  // The bit check on the pool result also covers the serial one, which was found bit-equal to it
  // above.
  if (const auto exact = by_formula(before, c.num_qubits, c.gate, c.qubits, c.params)) {
    EXPECT_TRUE(same_bits(*exact, pool));
  }
}

INSTANTIATE_TEST_SUITE_P(Gates, KernelLargeState, ::testing::ValuesIn(kLargeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Hand-worked values, exact to the bit.

template <class P>
class KernelExact : public ::testing::Test {
 protected:
  // The parameters default to an empty list, so a rotation called without them turns by its gate's
  // own angle.
  static void apply(BraskState& s, const GateType& g, const Qubits& q, const Params& p = {}) {
    apply_under<P>(s, g, q, p);
  }
};
TYPED_TEST_SUITE(KernelExact, testing::BothPolicies, testing::PolicyNames);

TYPED_TEST(KernelExact, HadamardUsesTheRoundedInverseSquareRoot) {
  // The two literals are neighbouring doubles. This pins kH to the lower one before the tests
  // below rely on it.
  EXPECT_EQ(kH, 0.7071067811865475);
  EXPECT_NE(kH, 0.7071067811865476);
  BraskState s(1);
  // From |0> both amplitudes become (1 + 0) kH and (1 - 0) kH, which is kH without further
  // rounding.
  TestFixture::apply(s, GateType::H(), {0});
  for (const Complex& a : s.amplitudes()) {
    EXPECT_EQ(a.re, 0.7071067811865475);
    EXPECT_EQ(bits_of(a.im), 0u);
  }
  // Applying H twice is the identity on paper, but the rounded constant leaves a fixed error, and
  // the test demands exactly that error.
  TestFixture::apply(s, GateType::H(), {0});
  // (k + k) k = 1 - 2^-52: one ulp of 1.0 below 1 (not the neighbouring double 1 - 2^-53, which
  // a correctly rounded 1/sqrt(2) would give); (k - k) k is +0.
  EXPECT_EQ(s.amplitudes()[0].re, (kH + kH) * kH);
  EXPECT_EQ(s.amplitudes()[0].re, 1.0 - 0x1p-52);
  EXPECT_EQ(bits_of(s.amplitudes()[0].im), 0u);
  EXPECT_EQ(bits_of(s.amplitudes()[1].re), 0u);
  EXPECT_EQ(bits_of(s.amplitudes()[1].im), 0u);
}

TYPED_TEST(KernelExact, HadamardOnEachOfTwoQubitsGivesKTimesK) {
  // k k = 0.5 - 2^-53: one ulp of 0.5 below 0.5.
  EXPECT_EQ(kH * kH, 0.5 - 0x1p-53);
  BraskState s(2);
  TestFixture::apply(s, GateType::H(), {0});
  TestFixture::apply(s, GateType::H(), {1});
  // The first H leaves kH at indices 0 and 1. The second pairs 0 with 2 and 1 with 3, so each
  // result is (kH + 0) kH or (kH - 0) kH.
  for (const Complex& a : s.amplitudes()) {
    EXPECT_EQ(a.re, kH * kH);
    EXPECT_EQ(bits_of(a.im), 0u);
  }
}

TYPED_TEST(KernelExact, XThenCXMovesTheOne) {
  BraskState s(2);
  // Qubit 1 carries the value 2, so the 1 moves from index 0 to index 2.
  TestFixture::apply(s, GateType::X(), {1});
  EXPECT_EQ(s.amplitudes()[2].re, 1.0);
  EXPECT_EQ(s.amplitudes()[0].re, 0.0);
  TestFixture::apply(s, GateType::CX(), {1, 0});  // control qubit 1 is set: flip qubit 0
  EXPECT_EQ(s.amplitudes()[3].re, 1.0);
  EXPECT_EQ(s.amplitudes()[2].re, 0.0);
  TestFixture::apply(s, GateType::CX(), {0, 1});  // control qubit 0 set: flip qubit 1 -> index 1
  EXPECT_EQ(s.amplitudes()[1].re, 1.0);
  EXPECT_EQ(s.amplitudes()[3].re, 0.0);
  TestFixture::apply(s, GateType::CX(), {1, 0});  // control 1 clear: nothing
  EXPECT_EQ(s.amplitudes()[1].re, 1.0);
}

TYPED_TEST(KernelExact, RotationsByPi) {
  const double c = std::cos(kPi * 0.5);
  ASSERT_GT(c, 0.0);  // the 64-bit cosine of pi/2 is a tiny positive number
  BraskState ry(1);
  TestFixture::apply(ry, GateType::RY(kPi), {0});
  // The half angle is used, so RY(pi) on |0> gives cos(pi/2) and sin(pi/2). The cosine is not
  // exactly zero in doubles, which is why c is expected here and not 0.
  EXPECT_EQ(ry.amplitudes()[0].re, c);
  EXPECT_EQ(ry.amplitudes()[1].re, 1.0);
  EXPECT_EQ(ry.amplitudes()[0].im, 0.0);
  EXPECT_EQ(ry.amplitudes()[1].im, 0.0);

  BraskState rx(1);
  TestFixture::apply(rx, GateType::RX(kPi), {0});
  EXPECT_EQ(rx.amplitudes()[0].re, c);
  EXPECT_EQ(rx.amplitudes()[0].im, 0.0);
  EXPECT_EQ(rx.amplitudes()[1].re, 0.0);
  // The second amplitude is -i sin(pi/2), so the whole weight lands in the imaginary part with a
  // minus sign.
  EXPECT_EQ(rx.amplitudes()[1].im, -1.0);
}

TYPED_TEST(KernelExact, RZOnZeroState) {
  for (double theta : {0.3, -1.7, kPi, 10.0}) {
    BraskState s(1);
    TestFixture::apply(s, GateType::RZ(theta), {0});
    // RZ gives |0> the phase of minus half the angle instead of leaving it alone. At pi the
    // amplitude is close to -i, so a kernel that put the whole phase on |1> would fail.
    EXPECT_EQ(s.amplitudes()[0].re, std::cos(theta * 0.5));
    EXPECT_EQ(s.amplitudes()[0].im, -std::sin(theta * 0.5));
    EXPECT_EQ(s.amplitudes()[1].re, 0.0);
    EXPECT_EQ(s.amplitudes()[1].im, 0.0);
  }
}

TYPED_TEST(KernelExact, RotationAngleComesFromParamsWhenPresent) {
  BraskState from_params(1);
  // The stored angle of 0.0 would leave |0> as it is, so agreement with RX(pi) proves that the
  // parameter was used.
  TestFixture::apply(from_params, GateType::RX(0.0), {0}, {kPi});
  BraskState from_angle(1);
  TestFixture::apply(from_angle, GateType::RX(kPi), {0}, {});
  EXPECT_TRUE(testing::bit_equal(from_params, from_angle));
  EXPECT_EQ(from_params.amplitudes()[1].im, -1.0);

  // RX(0.3) with params {0.7} rotates by 0.7, not by 0.3.
  const testing::DenseVector psi = testing::random_state(2, 8);
  BraskState a = testing::from_dense(psi, 2);
  BraskState b = testing::from_dense(psi, 2);
  BraskState c = testing::from_dense(psi, 2);
  TestFixture::apply(a, GateType::RX(0.3), {1}, {0.7});
  TestFixture::apply(b, GateType::RX(0.7), {1}, {});
  TestFixture::apply(c, GateType::RX(0.3), {1}, {});
  EXPECT_TRUE(testing::bit_equal(a, b));
  // Without this check the equality above would also hold if both angle sources were ignored.
  EXPECT_FALSE(testing::bit_equal(a, c));

  // With an empty params the gate's own angle is used, and a zero angle changes nothing.
  BraskState d = testing::from_dense(psi, 2);
  TestFixture::apply(d, GateType::RY(0.0), {0}, {});
  // This is compared by value with a tolerance, because adding products with a zero sine may
  // change the sign of a zero.
  EXPECT_LT(testing::max_abs_diff(testing::to_dense(d), psi), 1e-16);
}

TYPED_TEST(KernelExact, ZFlipsSignsIncludingZeros) {
  BraskState s(1);
  s.set_computational_basis(1);
  TestFixture::apply(s, GateType::Z(), {0});
  EXPECT_EQ(s.amplitudes()[1].re, -1.0);
  EXPECT_EQ(s.amplitudes()[1].im, 0.0);
  // The sign is tested separately because -0.0 == 0.0 is true and the line before it accepts
  // either zero.
  EXPECT_TRUE(std::signbit(s.amplitudes()[1].im));
  // Amplitude 0 has bit 0 clear: untouched, still +0.
  EXPECT_EQ(bits_of(s.amplitudes()[0].re), 0u);
  EXPECT_EQ(bits_of(s.amplitudes()[0].im), 0u);
}

TYPED_TEST(KernelExact, IdentityReadsNeitherQubitsNorParams) {
  const testing::DenseVector psi = testing::random_state(3, 4);
  BraskState s = testing::from_dense(psi, 3);
  const BraskState before = s.clone();
  TestFixture::apply(s, GateType::I(), {}, {});
  // A kernel that looked at these arguments would have to refuse the qubit index or spread the NaN
  // into the amplitudes.
  TestFixture::apply(s, GateType::I(), {kMax64}, {std::numeric_limits<double>::quiet_NaN()});
  TestFixture::apply(s, GateType::I(), {3, 4, 5}, {});
  EXPECT_TRUE(testing::bit_equal(s, before));

  // A state without qubits has no valid index to name, yet the identity still has to be accepted
  // on it.
  BraskState z(0);
  TestFixture::apply(z, GateType::I(), {});
  EXPECT_EQ(z.amplitudes()[0].re, 1.0);
}

TYPED_TEST(KernelExact, TwoQubitKindsOnOneQubitTwiceChangeNothing) {
  const testing::DenseVector psi = testing::random_state(3, 6);
  BraskState s = testing::from_dense(psi, 3);
  const BraskState before = s.clone();
  // CX acts where the control bit is set and the target bit is clear, which cannot both hold for
  // one qubit. Swapping a qubit with itself also leaves each index in place.
  TestFixture::apply(s, GateType::CX(), {1, 1});
  TestFixture::apply(s, GateType::SWAP(), {2, 2});
  EXPECT_TRUE(testing::bit_equal(s, before));
}

TYPED_TEST(KernelExact, StandardActionsOfTheExtraKinds) {
  // S|1> = i|1>; T|1> = e^{i pi/4}|1>; SX|0> = ((1+i)|0> + (1-i)|1>)/2; SX SX = X.
  BraskState s(1);
  // S and T change only the |1> amplitude, so starting from |0> would show nothing.
  s.set_computational_basis(1);
  TestFixture::apply(s, GateType::S(), {0});
  EXPECT_EQ(s.amplitudes()[1].re, 0.0);
  EXPECT_EQ(s.amplitudes()[1].im, 1.0);

  BraskState t(1);
  t.set_computational_basis(1);
  TestFixture::apply(t, GateType::T(), {0});
  // The factor has irrational parts and is rounded, so T is checked within a tolerance, whereas S
  // multiplies by i and is checked exactly.
  EXPECT_NEAR(t.amplitudes()[1].re, std::sqrt(0.5), 1e-16);
  EXPECT_NEAR(t.amplitudes()[1].im, std::sqrt(0.5), 1e-16);
  TestFixture::apply(t, GateType::T(), {0});  // T T = S
  EXPECT_NEAR(t.amplitudes()[1].re, 0.0, 1e-16);
  EXPECT_NEAR(t.amplitudes()[1].im, 1.0, 1e-15);

  BraskState sx(1);
  TestFixture::apply(sx, GateType::SX(), {0});
  EXPECT_EQ(sx.amplitudes()[0].re, 0.5);
  EXPECT_EQ(sx.amplitudes()[0].im, 0.5);
  EXPECT_EQ(sx.amplitudes()[1].re, 0.5);
  EXPECT_EQ(sx.amplitudes()[1].im, -0.5);
  TestFixture::apply(sx, GateType::SX(), {0});
  // The first amplitude is ((1+i)^2 + (1-i)^2) / 4 = (2i - 2i) / 4 = 0 and the second is 2
  // (1+i)(1-i) / 4 = 1. Every value on the way is a binary fraction, so exact equality holds.
  EXPECT_EQ(sx.amplitudes()[0].re, 0.0);
  EXPECT_EQ(sx.amplitudes()[0].im, 0.0);
  EXPECT_EQ(sx.amplitudes()[1].re, 1.0);
  EXPECT_EQ(sx.amplitudes()[1].im, 0.0);

  // CZ negates only |11>; SWAP exchanges |01> and |10>.
  BraskState cz(2);
  cz.set_computational_basis(3);
  TestFixture::apply(cz, GateType::CZ(), {1, 0});
  EXPECT_EQ(cz.amplitudes()[3].re, -1.0);
  // Resets the state to |01>, where only one of the two qubits is set and CZ may not change the
  // sign.
  cz.set_computational_basis(1);
  TestFixture::apply(cz, GateType::CZ(), {0, 1});
  EXPECT_EQ(cz.amplitudes()[1].re, 1.0);

  BraskState sw(3);
  sw.set_computational_basis(1);  // qubit 0 set
  TestFixture::apply(sw, GateType::SWAP(), {0, 2});
  // Exchanging bits 0 and 2 takes index 1 (001) to index 4 (100).
  EXPECT_EQ(sw.amplitudes()[4].re, 1.0);
  EXPECT_EQ(sw.amplitudes()[1].re, 0.0);
}

// Refusals: an internal error, before any amplitude changes.

struct ErrorCase {
  const char* name;
  std::uint64_t num_qubits;
  GateType gate;
  Qubits qubits;
  const char* message;  // nullptr: only the error type is fixed
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

// The messages follow from the shifts. For CX_target_out the first source index is 2^0 = 1 and its
// partner 1 + 2^2 = 5, while the state has 4 amplitudes. For CX_target_out_c1 it is 2 + 2^4 = 18.
// Qubit 63 gives 2^63, the largest power of two that a 64-bit index can hold.
const ErrorCase kErrorCases[] = {
    // The pair walk meets partner 2^q at i = 0; the error names it and the dimension.
    {"X_on_zero_qubit_state",
     0,
     GateType::X(),
     {0},
     "index out of bounds: the len is 1 but the index is 1"},
    {"X_q2_of_2", 2, GateType::X(), {2}, "index out of bounds: the len is 4 but the index is 4"},
    {"Y_q3_of_2", 2, GateType::Y(), {3}, "index out of bounds: the len is 4 but the index is 8"},
    {"H_q5_of_3", 3, GateType::H(), {5}, "index out of bounds: the len is 8 but the index is 32"},
    {"RX_q2_of_2",
     2,
     GateType::RX(0.5),
     {2},
     "index out of bounds: the len is 4 but the index is 4"},
    {"RY_q63_of_3",
     3,
     GateType::RY(0.5),
     {63},
     "index out of bounds: the len is 8 but the index is 9223372036854775808"},
    // CX with the control inside: the first index with control 1 and target 0 is 2^c, its
    // partner 2^c + 2^t.
    {"CX_target_out",
     2,
     GateType::CX(),
     {0, 2},
     "index out of bounds: the len is 4 but the index is 5"},
    {"CX_target_out_c1",
     2,
     GateType::CX(),
     {1, 4},
     "index out of bounds: the len is 4 but the index is 18"},
    // Missing qubit entries: the first absent entry of the qubit list.
    {"X_no_qubits", 2, GateType::X(), {}, "index out of bounds: the len is 0 but the index is 0"},
    {"RZ_no_qubits",
     2,
     GateType::RZ(0.1),
     {},
     "index out of bounds: the len is 0 but the index is 0"},
    {"Z_no_qubits", 2, GateType::Z(), {}, "index out of bounds: the len is 0 but the index is 0"},
    {"CX_one_qubit",
     2,
     GateType::CX(),
     {1},
     "index out of bounds: the len is 1 but the index is 1"},
    {"CX_no_qubits", 2, GateType::CX(), {}, "index out of bounds: the len is 0 but the index is 0"},
    // Refusals of this build beyond the pair walk: every qubit is checked against the register.
    {"Z_q2_of_2", 2, GateType::Z(), {2}, nullptr},
    {"RZ_q2_of_2", 2, GateType::RZ(0.5), {2}, nullptr},
    {"CX_control_out", 2, GateType::CX(), {2, 0}, nullptr},
    {"CX_both_out", 2, GateType::CX(), {3, 3}, nullptr},
    {"S_q2_of_2", 2, GateType::S(), {2}, nullptr},
    {"SX_q2_of_2", 2, GateType::SX(), {2}, nullptr},
    {"T_q2_of_2", 2, GateType::T(), {2}, nullptr},
    {"S_no_qubits", 2, GateType::S(), {}, nullptr},
    {"SX_no_qubits", 2, GateType::SX(), {}, nullptr},
    {"T_no_qubits", 2, GateType::T(), {}, nullptr},
    {"CZ_one_qubit", 2, GateType::CZ(), {0}, nullptr},
    {"SWAP_one_qubit", 2, GateType::SWAP(), {0}, nullptr},
    {"CZ_target_out", 2, GateType::CZ(), {0, 2}, nullptr},
    {"CZ_control_out", 2, GateType::CZ(), {2, 0}, nullptr},
    {"SWAP_second_out", 2, GateType::SWAP(), {1, 2}, nullptr},
    {"SWAP_first_out", 2, GateType::SWAP(), {2, 1}, nullptr},
    // Qubit indices that do not fit a 64-bit mask.
    {"X_q64", 2, GateType::X(), {64}, nullptr},
    {"H_qmax", 2, GateType::H(), {kMax64}, nullptr},
    {"Z_q64", 2, GateType::Z(), {64}, nullptr},
    {"RZ_qmax", 2, GateType::RZ(1.0), {kMax64}, nullptr},
    {"CX_target_q64", 2, GateType::CX(), {0, 64}, nullptr},
    {"CX_control_qmax", 2, GateType::CX(), {kMax64, 0}, nullptr},
    {"SWAP_q100", 2, GateType::SWAP(), {100, 0}, nullptr},
    {"CZ_on_zero_qubit_state", 0, GateType::CZ(), {0, 0}, nullptr},
};

class KernelError : public ::testing::TestWithParam<std::tuple<ErrorCase, Policy>> {};

// Each case is refused twice, once by the kernel under the given policy and once by
// BraskState::apply_gate, and the state is compared with the same clone after both.
TEST_P(KernelError, RaisesAndLeavesStateUnchanged) {
  const auto& [c, policy] = GetParam();
  BraskState s = testing::from_dense(testing::random_state(c.num_qubits, 21), c.num_qubits);
  const BraskState before = s.clone();
  try {
    // Every gate gets the parameter 0.25, which only the rotations read.
    apply_with(policy, s, c.gate, c.qubits, {0.25});
    // Reached only when the call returns normally. ADD_FAILURE records the failure and lets the
    // test go on to the state comparison.
    ADD_FAILURE() << "no error raised";
  } catch (const InternalError& e) {
    if (c.message != nullptr) {
      EXPECT_EQ(e.message(), c.message);
    }
  } catch (...) {
    ADD_FAILURE() << "an exception other than InternalError";
  }
  // Placed after the handlers so that it runs whether or not an error came. It would catch a
  // kernel that wrote some pairs before it noticed the bad index.
  EXPECT_TRUE(testing::bit_equal(s, before));

  // The state's own entry point refuses the same way.
  try {
    // The parameter list is empty this time, so a refusal cannot depend on an angle being passed.
    s.apply_gate(c.gate, c.qubits, std::vector<double>{});
    ADD_FAILURE() << "no error raised by BraskState::apply_gate";
  } catch (const InternalError& e) {
    if (c.message != nullptr) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_TRUE(testing::bit_equal(s, before));
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelError,
                         ::testing::Combine(::testing::ValuesIn(kErrorCases),
                                            ::testing::Values(Policy::Serial, Policy::Pool)),
                         [](const auto& info) {
                           // Joins the case name and the policy name, since each case appears once
                           // per policy.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  policy_name(std::get<1>(info.param));
                         });

// A large state refused by the pool: nothing written anywhere, and the pool keeps working.
TEST(KernelErrorLarge, PoolRefusalLeavesLargeStateUnchanged) {
  // With 16 qubits the valid indices are 0 to 15, so n itself serves below as the first qubit
  // outside.
  constexpr std::uint64_t n = 16;
  const testing::DenseVector psi = testing::random_state(n, 77);
  BraskState s = testing::from_dense(psi, n);
  const BraskState before = s.clone();
  // X and H work on pairs of amplitudes while Z and RZ are diagonal, so both kinds of walk have to
  // refuse before they write.
  for (const GateType g : {GateType::X(), GateType::Z(), GateType::RZ(0.3), GateType::H()}) {
    EXPECT_THROW(apply_with(Policy::Pool, s, g, {n}, {}), InternalError);
    EXPECT_TRUE(testing::bit_equal(s, before));
  }
  // The bad index is tried first as the target and then as the control, as either one has to be
  // checked.
  EXPECT_THROW(apply_with(Policy::Pool, s, GateType::CX(), {3, n}, {}), InternalError);
  EXPECT_THROW(apply_with(Policy::Pool, s, GateType::CX(), {n, 3}, {}), InternalError);
  EXPECT_TRUE(testing::bit_equal(s, before));

  BraskState serial = s.clone();
  // After the refusals a valid gate has to work as before. Qubit 15 pairs index 0 with 32768, so
  // the two halves of the state are mixed, and the result is compared with the serial one bit for
  // bit.
  apply_with(Policy::Pool, s, GateType::H(), {n - 1}, {});
  apply_with(Policy::Serial, serial, GateType::H(), {n - 1}, {});
  EXPECT_TRUE(testing::bit_equal(s, serial));
}

}  // namespace
}  // namespace zelt

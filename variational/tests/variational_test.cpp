/*
 * Checks the variational evaluator against independent ways to reach the same numbers: itself on
 * one thread with the baseline kernels, dense Pauli operators, central differences, and the whole
 * layout against the packed one. Most of the larger tests build a seeded random Hamiltonian and an
 * ansatz, compute a reference and then repeat the work. Bitwise comparison is used where only the
 * instruction set, thread count or cutting of a pass changes, and a tolerance where the arithmetic
 * itself differs. The remaining tests give malformed generators, Hamiltonians and ansatz choices
 * and look for the refusal and its wording, or read properties such as gate counts and flip masks.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cases.hpp"
#include "passes.hpp"
#include "support/dense_reference.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/variational/evaluator.hpp"
#include "zelt/variational/qasm.hpp"

namespace zelt::variational {
namespace {

using namespace cases;

// Small registers run serially, 17 qubits on the pool: both must give the bits of the baseline
// variant on one thread.
class VariantsAndThreads : public ::testing::TestWithParam<std::uint64_t> {};

// The reference is computed afresh for each ansatz, because the angles are drawn inside the loop
// from the generator that has already produced the Hamiltonian. Every variant then reuses that
// same theta, so a difference in bits can only come from the instruction set or the thread count.
TEST_P(VariantsAndThreads, EveryVariantAndThreadCountGivesTheSameBits) {
  const std::uint64_t n = GetParam();
  std::mt19937_64 rng(n);
  const Hamiltonian h = random_hamiltonian(n, 40, rng);
  // Every kind of pass, and (from 10 qubits on) the sector path of excitations alone.
  const Ansatz mixed(n, 0b1011, generators_for(n));
  std::vector<Generator> excitations;
  excitations.push_back(double_excitation(n, 0, 1, 2, 3));
  // With n = 5 this is the excitation on qubits 1, 2, 3 and 4. At n = 4 both upper indices would
  // be 3, so five qubits is the smallest register these inputs allow.
  excitations.push_back(double_excitation(n, 1, 2, n / 2 + 1, n - 1));
  const Ansatz conserving(n, 0b1011, std::move(excitations));
  for (const Ansatz* ansatz : {&mixed, &conserving}) {
    std::vector<double> theta;
    std::uniform_real_distribution<double> angle(-2.0, 2.0);
    for (std::size_t k = 0; k < ansatz->num_parameters(); ++k) theta.push_back(angle(rng));
    Results reference;
    // An arena caps the threads that parallel work started inside it may use. The evaluator is
    // therefore built and called within execute, here and in the loops below; outside it, the
    // default arena would decide the thread count.
    oneapi::tbb::task_arena one(1);
    one.execute([&] {
      Evaluator ev(Isa::Baseline);
      reference = evaluate(ev, *ansatz, h, theta);
    });
    for (Isa isa : supported_isas()) {
      for (int threads : {1, 2, 5}) {
        oneapi::tbb::task_arena arena(threads);
        Results r;
        arena.execute([&] {
          Evaluator ev(isa);
          r = evaluate(ev, *ansatz, h, theta);
        });
        // The comparison covers energy, gradient, pool gradients and state together, so the
        // printed variant, thread count and ansatz are what narrows down a failure.
        EXPECT_TRUE(same_bits(reference, r)) << isa_name(isa) << " on " << threads << " threads, "
                                             << (ansatz == &mixed ? "mixed" : "conserving");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Registers, VariantsAndThreads, ::testing::Values(5, 9, 17));

// One family of a pair group, as the evaluator hands it to the rotation pass.
struct FamilyCase {
  // The suite's last argument turns this into the test's name, so it must be unique within the
  // suite and made of letters and digits only.
  std::string name;
  // Bit masks over the qubits: flip holds the qubits the rotation flips, outside the Z qubits
  // beyond them, and pattern one setting of the flipped qubits. In the cases below outside shares
  // no bit with flip, and pattern is a subset of flip.
  std::uint64_t flip, outside, pattern;
  // Each case has a weight of modulus one, for example 0.6 and -0.8 with 0.36 + 0.64 = 1, which
  // keeps the rotation's cosine and weighted sine normalised.
  double weight_re, weight_im;
};

class FamilyPieces : public ::testing::TestWithParam<FamilyCase> {};

// The pieces of a pass may start and end anywhere in the family's rows (the evaluator cuts them
// at its grain, a direct caller anywhere): one call over all rows and calls over uneven pieces,
// on every variant, must give the bits of the baseline rotating one row per call.
TEST_P(FamilyPieces, EveryVariantAndEveryCutGivesTheBitsOfRowByRow) {
  const std::uint64_t n = 9;
  const FamilyCase& c = GetParam();
  const double angle = 0.7;
  // The sine is multiplied into the weight before the kernel sees it. For an angle of 0.7 and a
  // weight of (0.6, -0.8) the last three values are about 0.765, 0.387 and -0.515.
  const FamilyRotation f{c.flip,
                         c.outside,
                         c.pattern,
                         std::cos(angle),
                         std::sin(angle) * c.weight_re,
                         std::sin(angle) * c.weight_im};
  std::mt19937_64 rng(c.flip ^ c.outside);
  std::normal_distribution<double> normal;
  std::vector<Complex> start(std::uint64_t{1} << n);
  for (Complex& a : start) a = Complex{normal(rng), normal(rng)};
  // A negative zero in the first row: it equals 0.0 under ==, but memcmp tells the two apart, so a
  // variant that treats the sign of zero differently is caught.
  start[c.pattern] = Complex{-0.0, 0.0};
  // One row for each setting of the qubits that are not flipped. With 9 qubits, two flips leave
  // 2^7 = 128 rows and four flips leave 2^5 = 32.
  const std::uint64_t rows = std::uint64_t{1} << (n - std::popcount(c.flip));

  std::vector<Complex> reference = start;
  const PassKernels& baseline = pass_kernels(Isa::Baseline);
  for (std::uint64_t k = 0; k < rows; ++k) baseline.rotate_family(reference.data(), f, k, k + 1);
  // Guards the comparison below: if the baseline left the state unchanged, a variant that does
  // nothing would pass too.
  ASSERT_NE(std::memcmp(reference.data(), start.data(), start.size() * sizeof(Complex)), 0);

  // Neighbouring entries bound one piece, so each list must rise from 0 to rows without gaps. For
  // 32 rows the second list is 0, 3, 5, 19, 31, 32, giving pieces of 3, 2, 14, 12 and 1 rows that
  // start at odd offsets and end in a lone row.
  const std::vector<std::vector<std::uint64_t>> cuts{
      {0, rows}, {0, 3, 5, rows / 2 + 3, rows - 1, rows}, {0, 1, rows / 2, rows}};
  for (Isa isa : supported_isas()) {
    for (const std::vector<std::uint64_t>& at : cuts) {
      // Each cut starts from a fresh copy, since the kernel rotates the amplitudes in place.
      std::vector<Complex> state = start;
      for (std::size_t p = 0; p + 1 < at.size(); ++p) {
        pass_kernels(isa).rotate_family(state.data(), f, at[p], at[p + 1]);
      }
      EXPECT_EQ(std::memcmp(state.data(), reference.data(), state.size() * sizeof(Complex)), 0)
          << isa_name(isa) << " in " << at.size() - 1 << " pieces";
    }
  }
}

// The flips move from the lowest qubits upward, because the position of the lowest flipped qubit
// decides how the rows lie in memory. Z qubits are placed below, between and above the flips so
// that their signs vary within a run of rows as well as between runs.
INSTANTIATE_TEST_SUITE_P(
    Families, FamilyPieces,
    ::testing::Values(
        FamilyCase{"TheTwoLowestQubits", 0b11, 0, 0b01, 0.6, -0.8},
        FamilyCase{"ASingleExcitationOverAZ", 0b101, 0b10, 0b001, 0.0, 1.0},
        FamilyCase{"TheFourLowestQubits", 0b1111, 0, 0b0011, 0.0, -1.0},
        FamilyCase{"ThreeLowQubitsWithZsInAndAboveTheirBlock", 0b111, 0b1000 | 1u << 7, 0b011, 1.0,
                   0.0},
        FamilyCase{"QubitZeroAndAHighQubitWithZsBetween", 1 | 1u << 8, 0b1110 | 1u << 5, 1, -0.8,
                   0.6},
        FamilyCase{"QubitTwoAndAHighQubitWithAZBelow", 0b100 | 1u << 6, 0b1, 0b100, 0.6, 0.8},
        FamilyCase{"AQubitAboveTheBlockWithAZBelow", 1u << 5, 0b10 | 1u << 7, 0, 0.0, 1.0}),
    [](const auto& info) { return info.param.name; });

// A spin-keeping ansatz: double excitations with an electron of each spin, a spin-up single with
// its Jordan-Wigner string, and a diagonal generator.
Ansatz spin_keeping_ansatz(std::uint64_t n) {
  std::vector<Generator> g;
  g.push_back(double_excitation(n, 0, 1, 2, 3));
  // Qubits n - 3 and n - 2 have opposite parity for any n, so the upper pair holds one qubit of
  // each spin, just as 1 and 2 do. The indices stay in rising order only from n = 6 on, where they
  // are 1, 2, 3 and 4.
  g.push_back(double_excitation(n, 1, 2, n - 3, n - 2));
  std::vector<PauliFactor> x_chain{{0, Pauli::X}}, y_chain{{0, Pauli::Y}};
  // The highest even qubit, 4 for n = 6 and 8 for n = 9. Qubit 0 is even as well, so the single
  // excitation stays among the spin-up qubits whether n is odd or even.
  const std::uint64_t top = (n - 1) & ~std::uint64_t{1};
  for (std::uint64_t q = 1; q < top; ++q) {
    x_chain.push_back({q, Pauli::Z});
    y_chain.push_back({q, Pauli::Z});
  }
  x_chain.push_back({top, Pauli::Y});
  y_chain.push_back({top, Pauli::X});
  g.push_back(Generator(sum_of({term(0.5, x_chain), term(-0.5, y_chain)}), n));
  g.push_back(Generator(
      sum_of({term(0.3, {{1, Pauli::Z}, {n - 2, Pauli::Z}}), term(-0.2, {{0, Pauli::Z}})}), n));
  // Checked before the generators are moved into the ansatz; a generator that mixed the spins
  // would rule out the packed layout these tests depend on.
  for (const Generator& generator : g) EXPECT_TRUE(generator.conserves_spins());
  // Two spin-up electrons (qubits 0, 4) and two spin-down (1, 3); from 16 qubits on four of each
  // (qubits 0 to 7), a sector large enough for the pool.
  return Ansatz(n, n >= 16 ? 0xFF : 0b11011, std::move(g));
}

// The packed layout on every variant and thread count: the bits of the baseline on one thread,
// and the whole layout's energy, gradients and state to rounding.
class PackedLayout : public ::testing::TestWithParam<std::uint64_t> {};

// Two references are made on one thread, one per layout. The packed one is held to the whole one
// within a tolerance, and every variant is then held to the packed one bit for bit.
TEST_P(PackedLayout, EveryVariantAndThreadCountGivesTheSameBitsAndTheWholeLayoutsValues) {
  const std::uint64_t n = GetParam();
  std::mt19937_64 rng(n + 100);
  const Hamiltonian h = random_hamiltonian(n, 120, rng);
  const Ansatz ansatz = spin_keeping_ansatz(n);
  std::vector<double> theta;
  std::uniform_real_distribution<double> angle(-2.0, 2.0);
  for (std::size_t k = 0; k < ansatz.num_parameters(); ++k) theta.push_back(angle(rng));
  Results reference, whole;
  oneapi::tbb::task_arena one(1);
  one.execute([&] {
    Evaluator ev(Isa::Baseline, LayoutChoice::PackedSector);
    // Confirms which layout is really in use; without this check and its counterpart below, both
    // references could come from the same layout and the comparison would prove nothing.
    EXPECT_EQ(ev.layout(ansatz), Layout::PackedSector);
    reference = evaluate(ev, ansatz, h, theta);
    Evaluator plain(Isa::Baseline, LayoutChoice::Whole);
    EXPECT_EQ(plain.layout(ansatz), Layout::Whole);
    whole = evaluate(plain, ansatz, h, theta);
  });
  EXPECT_NEAR(reference.energy, whole.energy, 1e-12);
  for (std::size_t k = 0; k < theta.size(); ++k) {
    EXPECT_NEAR(reference.gradient[k], whole.gradient[k], 1e-12);
    EXPECT_NEAR(reference.pool[k], whole.pool[k], 1e-12);
  }
  for (std::size_t i = 0; i < whole.state.size(); ++i) {
    EXPECT_NEAR(reference.state[i].re, whole.state[i].re, 1e-13);
    EXPECT_NEAR(reference.state[i].im, whole.state[i].im, 1e-13);
  }
  for (Isa isa : supported_isas()) {
    for (int threads : {1, 2, 5}) {
      oneapi::tbb::task_arena arena(threads);
      Results r;
      arena.execute([&] {
        // The choice is left to the evaluator here, although the reference was forced to pack, so
        // the automatic choice has to reproduce the packed bits too.
        Evaluator ev(isa, LayoutChoice::Automatic);
        r = evaluate(ev, ansatz, h, theta);
      });
      EXPECT_TRUE(same_bits(reference, r)) << isa_name(isa) << " on " << threads << " threads";
    }
  }
}

// The sectors hold 3 * 3 = 9 of 64 states at 6 qubits, 10 * 6 = 60 of 512 at 9, where the spins
// have unequal numbers of qubits, 70 * 70 = 4900 at 16 and 330 * 330 = 108900 at 22.
INSTANTIATE_TEST_SUITE_P(Registers, PackedLayout, ::testing::Values(6, 9, 16, 22));

TEST(PackedLayout, RefusesAGeneratorThatMovesASpinWhenPackingIsRequired) {
  const std::uint64_t n = 8;
  std::vector<Generator> g;
  g.push_back(double_excitation(n, 0, 1, 2, 3));
  // A single from spin-up qubit 0 to spin-down qubit 5.
  g.push_back(Generator(sum_of({term(0.5, {{0, Pauli::X},
                                           {1, Pauli::Z},
                                           {2, Pauli::Z},
                                           {3, Pauli::Z},
                                           {4, Pauli::Z},
                                           {5, Pauli::Y}}),
                                term(-0.5, {{0, Pauli::Y},
                                            {1, Pauli::Z},
                                            {2, Pauli::Z},
                                            {3, Pauli::Z},
                                            {4, Pauli::Z},
                                            {5, Pauli::X}})}),
                        n));
  // Keeping the electron count is not enough for packing: this generator passes the first check
  // and fails the second. Both are made here because g is moved into the ansatz just below.
  EXPECT_TRUE(g[1].conserves_number());
  EXPECT_FALSE(g[1].conserves_spins());
  const Ansatz ansatz(n, 0b11, std::move(g));
  Evaluator automatic(Isa::Baseline, LayoutChoice::Automatic);
  EXPECT_EQ(automatic.layout(ansatz), Layout::Whole);
  // The whole register of 8 qubits, 2^8 amplitudes.
  EXPECT_EQ(automatic.stored_amplitudes(ansatz), 256u);
  // Construction stands outside the try block, so the refusal is expected only once the evaluator
  // is asked about this particular ansatz.
  Evaluator packed(Isa::Baseline, LayoutChoice::PackedSector);
  try {
    (void)packed.layout(ansatz);
    FAIL() << "accepted";
  } catch (const InvalidArgument& e) {
    // Generators are counted from 0, so the message must name the second one pushed, and not the
    // double excitation before it.
    EXPECT_NE(std::string(e.what()).find("generator 1 does not keep"), std::string::npos)
        << e.what();
  }
}

TEST(PackedLayout, HamiltonianOnTheSectorMatchesTheWholeStatesRows) {
  const std::uint64_t n = 10;
  std::mt19937_64 rng(3);
  const Hamiltonian h = random_hamiltonian(n, 50, rng);
  const PackedHamiltonian op(h, n, 2, 3);
  EXPECT_EQ(op.dimension(), spin_sector_size(n, 2, 3));
  // Ten qubits give five of each spin: C(5,2) = 10 placements of two electrons times C(5,3) = 10
  // placements of three.
  EXPECT_EQ(op.dimension(), 10u * 10u);
  std::vector<Complex> in(op.dimension()), out(op.dimension());
  std::normal_distribution<double> normal;
  std::vector<Complex> whole(std::uint64_t{1} << n);
  for (std::uint64_t r = 0; r < op.dimension(); ++r) {
    in[r] = Complex{normal(rng), normal(rng)};
    // Puts the sector vector into the full register, with zeros elsewhere. The random Hamiltonian
    // may lead out of the sector, but those rows are not compared, and nothing leads back in
    // because the amplitudes outside are zero.
    whole[op.basis_state(r)] = in[r];
  }
  op.apply(in, out);
  std::vector<std::uint64_t> rows;
  for (std::uint64_t r = 0; r < op.dimension(); ++r) rows.push_back(op.basis_state(r));
  std::vector<Complex> expected(rows.size());
  // The rows are listed in the packed order, so entry r of expected and entry r of out belong to
  // the same basis state.
  Evaluator().apply_hamiltonian_rows(h, whole, rows, expected);
  for (std::uint64_t r = 0; r < rows.size(); ++r) {
    EXPECT_NEAR(out[r].re, expected[r].re, 1e-12);
    EXPECT_NEAR(out[r].im, expected[r].im, 1e-12);
  }
}

TEST(Gradient, AgreesWithCentralDifferencesAndSharesTheEnergyBits) {
  const std::uint64_t n = 7;
  std::mt19937_64 rng(3);
  const Hamiltonian h = random_hamiltonian(n, 30, rng);
  // Parameter 0 drives two gates with different multipliers, parameter 1 one gate.
  const Ansatz ansatz(n, 0b0011, generators_for(n),
                      {{0, 0, 1.0}, {2, 1, 1.0}, {1, 0, -0.5}, {3, 2, 2.0}, {5, 1, 1.0}}, 3);
  // A gate's angle is its multiplier times its parameter: the third gate turns by -0.5 * 0.3 =
  // -0.15 and the fourth by 2.0 * 1.1 = 2.2. The gradient of a parameter therefore sums its gates'
  // contributions, each scaled by its multiplier.
  const std::vector<double> theta{0.3, -0.7, 1.1};
  Evaluator ev;
  std::vector<double> gradient(3);
  const double e = ev.energy_and_gradient(ansatz, h, theta, gradient);
  // Exact equality is intended: an optimiser that mixes the two calls must see one and the same
  // energy.
  EXPECT_EQ(e, ev.energy(ansatz, h, theta));
  for (std::size_t p = 0; p < 3; ++p) {
    std::vector<double> plus = theta, minus = theta;
    // The error of a central difference falls with the square of the step, about 1e-10 here, while
    // rounding in the energies divided by the step adds roughly 1e-11. Both stay well below the
    // tolerance of 1e-7.
    const double step = 1e-5;
    plus[p] += step;
    minus[p] -= step;
    const double fd = (ev.energy(ansatz, h, plus) - ev.energy(ansatz, h, minus)) / (2 * step);
    EXPECT_NEAR(gradient[p], fd, 1e-7) << "parameter " << p;
  }
}

// A generator's strings, named for the parts of the walk they exercise.
struct DenseCase {
  std::string name;
  PauliSum strings;
};

class WalkAgainstDense : public ::testing::TestWithParam<DenseCase> {};

// Every kind of part against the dense operators: the strings commute, so exp(-i theta G) is the
// product of their cos(theta c) - i sin(theta c) P, and Im <bra|G|ket> the sum of their
// c Im <bra|P|ket>.
TEST_P(WalkAgainstDense, RotationAndElementAreThoseOfTheStrings) {
  const std::uint64_t n = 13;
  const double theta = 0.9;
  const PauliSum& strings = GetParam().strings;
  const Generator g(strings, n);
  const testing::DenseVector ket = testing::random_state(n, 5);
  const testing::DenseVector bra = testing::random_state(n, 6);
  testing::DenseVector rotated = ket;
  double element = 0.0;
  for (const PauliTerm& t : strings.terms) {
    // The coefficient enters through the angle here and as a factor in the element below, so the
    // helper has to apply the bare string.
    const testing::DenseVector p = testing::pauli_term_apply(t, rotated, n);
    const testing::cplx c = std::cos(theta * t.coefficient), s = std::sin(theta * t.coefficient);
    for (std::size_t i = 0; i < rotated.size(); ++i) {
      rotated[i] = c * rotated[i] - testing::cplx(0.0, 1.0) * s * p[i];
    }
    // The element is a plain sum over the strings and acts on the original ket, whereas the
    // rotation is a product and feeds each string the result of the previous one.
    const testing::DenseVector q = testing::pauli_term_apply(t, ket, n);
    for (std::size_t i = 0; i < ket.size(); ++i) {
      element += t.coefficient * (std::conj(bra[i]) * q[i]).imag();
    }
  }
  Evaluator ev;
  BraskState state = testing::from_dense(ket, n);
  ev.apply_generator(g, theta, state);
  EXPECT_LT(testing::max_abs_diff(testing::to_dense(state), rotated), 1e-13);
  EXPECT_NEAR(ev.generator_element(g, testing::from_dense(bra, n), testing::from_dense(ket, n)),
              element, 1e-13);
}

// For 13 qubits this puts Y on 0, 3, 6, 9 and 12 and X on the other eight, so every qubit is
// flipped and none is left to number the rows.
PauliSum wide_string(std::uint64_t n) {
  std::vector<PauliFactor> factors;
  for (std::uint64_t q = 0; q < n; ++q) factors.push_back({q, q % 3 == 0 ? Pauli::Y : Pauli::X});
  return sum_of({term(0.4, factors)});
}

PauliSum hop_to_the_top(std::uint64_t n) {
  // The two strings differ on both end qubits, X against Y each time. The two sign changes cancel,
  // so the strings commute, as a generator requires.
  std::vector<PauliFactor> xy{{1, Pauli::X}, {n - 1, Pauli::Y}},
      yx{{1, Pauli::Y}, {n - 1, Pauli::X}};
  for (std::uint64_t q = 2; q + 1 < n; ++q) {
    xy.push_back({q, Pauli::Z});
    yx.push_back({q, Pauli::Z});
  }
  return sum_of({term(0.5, xy), term(-0.5, yx)});
}

PauliSum diagonal_strings() {
  std::vector<PauliTerm> terms{term(0.1, {})};
  for (std::uint64_t q = 0; q < 9; ++q) {
    // The coefficients run from -0.2 at q = 0 through zero at q = 4 to 0.2 at q = 8. The last pair
    // is qubits 8 and 11, so the register needs at least 12 qubits.
    terms.push_back(term(0.05 * static_cast<double>(q) - 0.2, {{q, Pauli::Z}, {q + 3, Pauli::Z}}));
  }
  return sum_of(terms);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, WalkAgainstDense,
    ::testing::Values(
        DenseCase{"ADoubleExcitationWithZStrings", double_excitation_strings(0, 3, 6, 12)},
        DenseCase{"SevenFlipsInOneStringMoreFamiliesThanABatch",
                  sum_of({term(0.35, {{0, Pauli::X},
                                      {1, Pauli::X},
                                      {2, Pauli::Y},
                                      {3, Pauli::X},
                                      {4, Pauli::X},
                                      {5, Pauli::X},
                                      {6, Pauli::Y},
                                      {12, Pauli::Z}})})},
        DenseCase{"TwoGroupsAndADiagonalString",
                  sum_of({term(0.4, {{0, Pauli::X}, {1, Pauli::Y}}),
                          term(-0.3, {{0, Pauli::Y}, {1, Pauli::X}}),
                          term(0.7, {{2, Pauli::X}, {5, Pauli::Z}}), term(0.2, {{3, Pauli::Z}})})},
        DenseCase{"AHopOverAZStringToTheTopQubit", hop_to_the_top(13)},
        DenseCase{"AStringTooWideForFamilies", wide_string(13)},
        DenseCase{"TwoDiagonalGroups", diagonal_strings()}),
    [](const auto& info) { return info.param.name; });

// Excitations keep the number of set bits, so from a basis state H is applied to the start's
// sector alone; the energy must be the bits of H applied to every row, and the gradient and pool
// gradients those of central differences.
TEST(Sector, NumberConservingAnsatzGivesTheEnergyOfTheWholeState) {
  const std::uint64_t n = 12;
  std::mt19937_64 rng(12);
  const Hamiltonian h = random_hamiltonian(n, 60, rng);
  std::vector<Generator> gens;
  gens.push_back(double_excitation(n, 0, 1, 6, 9));
  gens.push_back(double_excitation(n, 2, 3, 4, 11));
  gens.push_back(Generator(sum_of({term(0.5, {{1, Pauli::X}, {2, Pauli::Z}, {7, Pauli::Y}}),
                                   term(-0.5, {{1, Pauli::Y}, {2, Pauli::Z}, {7, Pauli::X}})}),
                           n));
  // The premise of the test: with a generator that changes the count, the state would leave the
  // start's sector and the comparison below would no longer be about it.
  for (const Generator& g : gens) ASSERT_TRUE(g.conserves_number());
  // Four set bits among 12 qubits make a sector of C(12,4) = 495 rows out of 4096.
  const Ansatz ansatz(n, 0b1111, gens);
  const std::vector<double> theta{0.4, -1.2, 0.9};
  Evaluator ev;
  std::vector<double> gradient(3);
  const double e = ev.energy_and_gradient(ansatz, h, theta, gradient);

  // The long way to the energy: prepare the state, apply H to all of it and take the inner
  // product. Both vectors are kept, because the pool check at the end measures the generators
  // between them.
  BraskState psi(n), lambda(n);
  ev.prepare(ansatz, theta, psi);
  ev.apply_hamiltonian(h, psi, lambda);
  EXPECT_EQ(e, ev.real_inner(psi, lambda));
  EXPECT_EQ(e, ev.energy(ansatz, h, theta));
  for (std::size_t p = 0; p < 3; ++p) {
    std::vector<double> plus = theta, minus = theta;
    plus[p] += 1e-5;
    minus[p] -= 1e-5;
    const double fd = (ev.energy(ansatz, h, plus) - ev.energy(ansatz, h, minus)) / 2e-5;
    EXPECT_NEAR(gradient[p], fd, 1e-7) << "parameter " << p;
  }
  // Pool gradients on the sector against the same generators measured on the whole state.
  std::vector<const Generator*> pool;
  for (const Generator& g : gens) pool.push_back(&g);
  std::vector<double> sector(3);
  ev.pool_gradients(ansatz, h, theta, pool, sector);
  for (std::size_t k = 0; k < 3; ++k) {
    // Appending exp(-i t G) to the circuit changes the energy at t = 0 at the rate 2 Im <H
    // psi|G|psi>, hence the factor 2 and lambda as the bra.
    EXPECT_EQ(sector[k], 2.0 * ev.generator_element(gens[k], lambda, psi)) << "generator " << k;
  }
}

TEST(Generator, UndoingAGateRestoresTheState) {
  const std::uint64_t n = 8;
  Evaluator ev;
  BraskState state(n);
  state.set_computational_basis(0b00110101);
  BraskState start(n);
  start.set_computational_basis(0b00110101);
  for (const Generator& g : generators_for(n)) {
    ev.apply_generator(g, 0.83, state);
  }
  auto gens = generators_for(n);
  // Strings commute within one generator but not across generators, so the gates must be undone
  // last to first. The index is unsigned, which is why the decrement sits in the condition: the
  // loop ends after k = 0 without wrapping.
  for (std::size_t k = gens.size(); k-- > 0;) ev.apply_generator(gens[k], -0.83, state);
  for (std::uint64_t i = 0; i < state.dimension(); ++i) {
    EXPECT_NEAR(state.amplitudes()[i].re, start.amplitudes()[i].re, 1e-14);
    EXPECT_NEAR(state.amplitudes()[i].im, start.amplitudes()[i].im, 1e-14);
  }
}

struct BadGenerator {
  std::string name;
  PauliSum terms;
  // A fragment that the error text must contain, not the whole text.
  std::string message;
};

class GeneratorErrors : public ::testing::TestWithParam<BadGenerator> {};

TEST_P(GeneratorErrors, AreRefusedWithAClearMessage) {
  try {
    // A register of 4 qubits has indices 0 to 3, which makes qubit 4 in the cases below the first
    // one outside.
    Generator g(GetParam().terms, 4);
    FAIL() << "accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// X and Y on the same qubit multiply to i Z, which is not Hermitian. The last case lists the
// factors of one string in two orders: they must be merged, 1e308 + 1e308 exceeds the largest
// double of about 1.8e308, and the message names the string in qubit order.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneratorErrors,
    ::testing::Values(
        BadGenerator{"NotCommuting",
                     sum_of({term(1.0, {{0, Pauli::X}}), term(1.0, {{0, Pauli::Z}})}),
                     "do not commute"},
        BadGenerator{"NotHermitian", sum_of({term(1.0, {{0, Pauli::X}, {0, Pauli::Y}})}),
                     "not Hermitian"},
        BadGenerator{"OutsideTheRegister", sum_of({term(1.0, {{4, Pauli::Z}})}), "qubit 4"},
        BadGenerator{"Zero", sum_of({term(1.0, {{1, Pauli::X}}), term(-1.0, {{1, Pauli::X}})}),
                     "zero"},
        BadGenerator{"NotFinite", sum_of({term(NAN, {{1, Pauli::X}})}), "not finite"},
        BadGenerator{
            "MergedToInfinity",
            sum_of({term(0.5, {{0, Pauli::Z}}), term(1e308, {{1, Pauli::Y}, {2, Pauli::Z}}),
                    term(1e308, {{2, Pauli::Z}, {1, Pauli::Y}})}),
            "string Y1 Z2 add up to a value that is not finite"}),
    [](const auto& info) { return info.param.name; });

TEST(Qasm, CountsTwoCxPerQubitBeyondTheFirstOfEachString) {
  const Ansatz ansatz(6, 3, generators_for(6));
  const std::string text = ansatz_qasm(ansatz, std::vector<double>(ansatz.num_parameters(), 0.25));
  std::size_t cx = 0;
  for (std::size_t at = text.find("cx "); at != std::string::npos; at = text.find("cx ", at + 1)) {
    ++cx;
  }
  EXPECT_EQ(cx, ansatz_cnot_count(ansatz));
  // A search backwards from position 0 can match only at the start, so this tests the prefix. The
  // start state 3 has bits 0 and 1 set, which gives the two x gates ahead of any rotation.
  EXPECT_EQ(
      text.rfind("OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[6] q;\nx q[0];\nx q[1];\n", 0),
      0u);
}

TEST(Evaluator, RefusesAHamiltonianBeyondTheRegisterBeforeAnyWork) {
  // No generators and no angles, so the Hamiltonian's qubit 5 is the only thing that can be
  // refused.
  const Ansatz ansatz(3, 0, {});
  const Hamiltonian h(sum_of({term(1.0, {{5, Pauli::Z}})}));
  Evaluator ev;
  EXPECT_THROW((void)ev.energy(ansatz, h, {}), InvalidArgument);
}

TEST(Hamiltonian, RefusesCoefficientsThatAddUpBeyondTheLargestFloat) {
  // Returns the error text, or "accepted" when construction succeeds, so one helper serves both
  // the refusals and the valid sums.
  const auto message = [](const PauliSum& sum) {
    try {
      const Hamiltonian h(sum);
      return std::string("accepted");
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
  };
  EXPECT_NE(message(sum_of({term(1.0, {{0, Pauli::X}}), term(1e308, {{1, Pauli::Z}, {0, Pauli::Z}}),
                            term(1e308, {{0, Pauli::Z}, {1, Pauli::Z}})}))
                .find("the string Z0 Z1 add up to a coefficient that is not finite"),
            std::string::npos);
  // These strings are different and each coefficient is finite; it is their total over the
  // strings, 2e308 in size, that passes the limit. Cancelling has to happen before that total is
  // taken, or the first accepted sum below would be refused as well.
  EXPECT_NE(message(sum_of({term(-1e308, {{0, Pauli::Z}}), term(-1e308, {{1, Pauli::Z}})}))
                .find("largest float"),
            std::string::npos);
  // Huge coefficients that cancel, and the largest float alone, are accepted.
  EXPECT_EQ(message(sum_of({term(1e308, {{0, Pauli::Z}}), term(-1e308, {{0, Pauli::Z}}),
                            term(1e308, {{1, Pauli::Z}})})),
            "accepted");
  // The limit itself is still allowed.
  EXPECT_EQ(message(sum_of({term(DBL_MAX, {{2, Pauli::Y}})})), "accepted");
}

TEST(Hamiltonian, NumberChangingFlipsNamesTheFirstGroupThatChangesTheCount) {
  const auto flips = [](const PauliSum& sum) { return Hamiltonian(sum).number_changing_flips(); };
  // Hopping (X X + Y Y, X Y - Y X) keeps the count; X X - Y Y pairs, a lone X changes it.
  const PauliTerm xx = term(0.5, {{0, Pauli::X}, {2, Pauli::Z}, {3, Pauli::X}});
  // On 00 and 11 the X pair and the Y pair have opposite signs and cancel, while on 01 and 10 they
  // add, so only moves that keep the count remain. Both carry the same Z on qubit 2, without which
  // they could not cancel.
  const PauliTerm yy = term(0.5, {{0, Pauli::Y}, {2, Pauli::Z}, {3, Pauli::Y}});
  EXPECT_EQ(flips(sum_of({xx, yy, term(1.0, {{1, Pauli::Z}})})), std::nullopt);
  EXPECT_EQ(flips(sum_of({term(0.5, {{0, Pauli::X}, {1, Pauli::Y}}),
                          term(-0.5, {{1, Pauli::X}, {0, Pauli::Y}})})),
            std::nullopt);
  // With the sign of the Y pair reversed, the moves between 00 and 11 survive instead. The result
  // is the flip mask of the group, qubits 0 and 3.
  EXPECT_EQ(flips(sum_of({xx, term(-0.5, {{0, Pauli::Y}, {2, Pauli::Z}, {3, Pauli::Y}})})),
            std::optional<std::uint64_t>(0b1001));
  // The hopping group is passed over and the lone X on qubit 4 is reported, so the mask shows
  // which group is at fault.
  EXPECT_EQ(flips(sum_of({xx, yy, term(0.25, {{4, Pauli::X}, {1, Pauli::Z}})})),
            std::optional<std::uint64_t>(0b10000));
  // The same strings on other phase qubits do not cancel each other.
  EXPECT_EQ(flips(sum_of({xx, term(0.5, {{0, Pauli::Y}, {1, Pauli::Z}, {3, Pauli::Y}})})),
            std::optional<std::uint64_t>(0b1001));
  // (X0 X1 + Y0 Y1)(X2 X3 + Y2 Y3), a product of hoppings, keeps it: four strings of one flip
  // mask whose weights cancel only together.
  std::vector<PauliTerm> doubles;
  for (const Pauli a : {Pauli::X, Pauli::Y}) {
    for (const Pauli b : {Pauli::X, Pauli::Y}) {
      doubles.push_back(term(0.125, {{0, a}, {1, a}, {2, b}, {3, b}}));
    }
  }
  const auto keeps = [](const std::vector<PauliTerm>& terms) {
    PauliSum sum;
    for (const PauliTerm& t : terms) sum.add_term(t.ops, t.coefficient);
    return !Hamiltonian(sum).number_changing_flips().has_value();
  };
  EXPECT_TRUE(keeps(doubles));
  // Drops the string with X on all four qubits. The other three no longer cancel on patterns such
  // as 0000, where the flip turns no set bits into four.
  std::vector<PauliTerm> missing(doubles.begin() + 1, doubles.end());
  EXPECT_FALSE(keeps(missing));
  // Flips too wide to walk every pattern: a Y on each of 18 qubits changes the count.
  std::vector<PauliFactor> wide;
  for (unsigned q = 0; q < 18; ++q) wide.push_back({q, Pauli::Y});
  // The mask has the lowest 18 bits set, 262143. One string has no partner to cancel it: from all
  // zeros it sets 18 bits at once.
  EXPECT_EQ(flips(sum_of({term(1.0, wide)})), std::optional<std::uint64_t>((1u << 18) - 1));
}

}  // namespace
}  // namespace zelt::variational

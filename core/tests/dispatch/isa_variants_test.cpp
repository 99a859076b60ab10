// Every instruction-set variant this CPU supports against the baseline, bit for bit: the chunk
// kernel's per-term sums on every chunk shape it takes, and whole energies under both policies.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "observable/grouped_energy.hpp"
#include "support/per_term_energy.hpp"
#include "support/random_inputs.hpp"
#include "support/values.hpp"
#include "util/parallel.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/state/prepared_gate.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::bits_of;
using testing::kVariants;

using testing::expectation_per_term;
using testing::random_unnormalised_state;

std::string name_of(const ::testing::TestParamInfo<Isa>& info) { return isa_name(info.param); }

// A chunk of `count` terms over `flip_count` distinct flip masks below 2^n, each term with a random
// phase mask and base quarter turns; terms are assigned to flips in runs, as the energy sorts them.
struct ChunkCase {
  // Flip masks shared by the terms: a term finds its own through slot, so several terms can use
  // one entry.
  std::vector<std::uint64_t> flips;
  // One entry per term, an index into flips. Its length is the chunk's term count, and phase_masks
  // and base_turns must stay as long as it is. As a byte it can address at most 256 flip masks.
  std::vector<std::uint8_t> slot;
  std::vector<std::uint64_t> phase_masks;
  std::vector<std::uint32_t> base_turns;

  // Rows from `state`, partners from `partners` (the same state unless given, as for a whole
  // state; another block, as for a rank's partner block).
  EnergyChunk chunk(const BraskState& state, const BraskState* partners = nullptr) const {
    // The chunk is built from raw pointers into this ChunkCase and into the states, with
    // amplitudes viewed as flat doubles. Both must outlive the chunk, and the vectors must not
    // grow while it is in use.
    return EnergyChunk{reinterpret_cast<const double*>(state.amplitudes().data()),
                       reinterpret_cast<const double*>(
                           (partners != nullptr ? *partners : state).amplitudes().data()),
                       flips.data(),
                       flips.size(),
                       slot.data(),
                       phase_masks.data(),
                       base_turns.data(),
                       slot.size()};
  }
};

// Draws the flip masks first and then each term's masks from the same generator, so a given seed
// and shape repeat the same chunk. A negative `turns` draws the base turns per term; otherwise
// every term starts from the given value.
ChunkCase random_chunk(std::uint64_t n, std::size_t count, std::size_t flip_count, int turns,
                       std::mt19937_64& rng) {
  // With n = 9 the largest mask is 511, so row ^ flip stays inside the 512 amplitudes. The shift
  // needs n below 64.
  std::uniform_int_distribution<std::uint64_t> mask(0, (std::uint64_t{1} << n) - 1);
  ChunkCase c;
  for (std::size_t d = 0; d < flip_count; ++d) c.flips.push_back(mask(rng));
  for (std::size_t k = 0; k < count; ++k) {
    // Integer division makes the slots rise in runs: 5 terms over 2 flips get 0, 0, 0, 1, 1. No
    // flip goes unused as long as flip_count is at most count.
    c.slot.push_back(static_cast<std::uint8_t>(k * flip_count / count));
    // A Z beyond the state's bits as well, which no row index reaches.
    c.phase_masks.push_back(mask(rng) | (k % 3 == 0 ? std::uint64_t{1} << 62 : 0));
    c.base_turns.push_back(turns < 0 ? static_cast<std::uint32_t>(rng() % 4)
                                     : static_cast<std::uint32_t>(turns));
  }
  return c;
}

// Each term's sum over rows [b, e) in row order from -0.0, by the formulas every path uses: the
// reference for chunks longer than the baseline kernel takes.
std::vector<double> term_sums(const ChunkCase& c, const BraskState& state, std::uint64_t b,
                              std::uint64_t e, const BraskState* partner_state = nullptr) {
  const auto amps = state.amplitudes();
  const auto partners = (partner_state != nullptr ? *partner_state : state).amplitudes();
  std::vector<double> sums;
  for (std::size_t k = 0; k < c.slot.size(); ++k) {
    // -0.0 is the neutral start for a sum: -0.0 + -0.0 stays -0.0, while a start of 0.0 would lose
    // that sign. An empty range therefore yields -0.0.
    double sum = -0.0;
    for (std::uint64_t i = b; i < e; ++i) {
      const Complex ai = amps[i];
      // The row comes from one state and its partner from the other. A flip mask of 0 pairs index
      // i with index i, which is the same amplitude only when both states are the same.
      const Complex aj = partners[i ^ c.flips[c.slot[k]]];
      // Each phase-mask bit set in the row index adds half a turn, which is two quarter turns, and
      // & 3 wraps at a full turn. Base 3 with one shared bit gives 5 & 3 = 1. Bit 62 never adds
      // anything, because the row indices stay far below it.
      const std::uint32_t turns =
          (c.base_turns[k] + 2u * static_cast<std::uint32_t>(std::popcount(i & c.phase_masks[k]))) &
          3u;
      // Two quarter turns negate the row's value before it is added, so a zero changes its sign as
      // well. The odd turns have formulas of their own.
      const double one = value_for_phase_one(ai, aj);
      sum += turns == 0   ? one
             : turns == 1 ? value_for_phase_i(ai, aj)
             : turns == 2 ? -one
                          : value_for_phase_minus_i(ai, aj);
    }
    sums.push_back(sum);
  }
  return sums;
}

// (terms, distinct flip masks, base quarter turns or -1 for mixed)
using ChunkShape = std::tuple<std::size_t, std::size_t, int>;

// GoogleTest allows only letters, digits and underscores in these names, so -1 is spelt "mixed".
// The shape {5, 2, 2} ends in "5terms_2flips_turns2".
std::string chunk_case_name(const ::testing::TestParamInfo<std::tuple<Isa, ChunkShape>>& info) {
  const auto [count, flips, turns] = std::get<1>(info.param);
  return std::string(isa_name(std::get<0>(info.param))) + "_" + std::to_string(count) + "terms_" +
         std::to_string(flips) + "flips_" +
         (turns < 0 ? std::string("mixed") : "turns" + std::to_string(turns));
}

class ChunkKernel : public ::testing::TestWithParam<std::tuple<Isa, ChunkShape>> {};

// Compares in two steps: the baseline kernel against term_sums where the chunk is short enough for
// it, then the variant against the same sums. An assertion failing in the first step points to the
// baseline or the reference rather than to the variant.
TEST_P(ChunkKernel, TermSumsMatchTheBaselineBitForBit) {
  const auto [isa, shape] = GetParam();
  const auto [count, flip_count, turns] = shape;
  // The seed depends on the shape alone, so each variant meets the same inputs. Adding 1 keeps
  // mixed turns from going negative: {5, 2, 2} gives 500 + 20 + 3 = 523.
  std::mt19937_64 rng(count * 100 + flip_count * 10 + static_cast<std::uint64_t>(turns + 1));
  const std::uint64_t n = 9;
  const BraskState state = random_unnormalised_state(n, rng);
  const ChunkCase c = random_chunk(n, count, flip_count, turns, rng);
  const EnergyChunk chunk = c.chunk(state);
  // Whole state, one aligned leaf, and a range that starts and ends off any power of two.
  for (const auto& [b, e] :
       {std::pair<std::uint64_t, std::uint64_t>{0, 512}, {256, 384}, {37, 300}, {5, 6}, {7, 7}}) {
    // The ranges include a single row, {5, 6}, and an empty one, {7, 7}, for which each term's sum
    // is expected to be -0.0.
    const std::vector<double> expected = term_sums(c, state, b, e);
    if (count <= EnergyChunk::kChunkTerms) {
      std::vector<double> baseline(count);
      energy_chunk_baseline(chunk, b, e, baseline.data());
      for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(bits_of(baseline[k]), bits_of(expected[k]));
    }
    // Variants differ in how many terms they take at once. A chunk too long for this one is
    // skipped, but only after the baseline check above has run.
    if (count > energy_kernels(isa).energy_chunk_terms) continue;
    // Filling with 1.0 exposes a term the kernel leaves unwritten, notably on the empty range,
    // where it must still store -0.0. The extra last element is a guard against writes past the
    // chunk.
    std::vector<double> got(count + 1, 1.0);
    energy_kernels(isa).energy_chunk(chunk, b, e, got.data());
    // Bits are compared because == would accept 0.0 in place of -0.0.
    for (std::size_t k = 0; k < count; ++k) {
      EXPECT_EQ(bits_of(got[k]), bits_of(expected[k]))
          << "term " << k << " rows " << b << ".." << e;
    }
    EXPECT_EQ(got[count], 1.0) << "wrote past the chunk";
  }
}

// Rows and partners are two independent random states, so a kernel that took partners from the row
// array would give other sums. The range 37 to 300 also makes it start and stop off any power of
// two.
TEST_P(ChunkKernel, PartnersReadFromTheirOwnArray) {
  const auto [isa, shape] = GetParam();
  const auto [count, flip_count, turns] = shape;
  if (count > energy_kernels(isa).energy_chunk_terms) return;  // longer than this variant takes
  std::mt19937_64 rng(count * 31 + flip_count * 7 + static_cast<std::uint64_t>(turns + 1));
  const std::uint64_t n = 9;
  const BraskState rows = random_unnormalised_state(n, rng);
  const BraskState partners = random_unnormalised_state(n, rng);
  const ChunkCase c = random_chunk(n, count, flip_count, turns, rng);
  const std::vector<double> expected = term_sums(c, rows, 37, 300, &partners);
  std::vector<double> got(count);
  energy_kernels(isa).energy_chunk(c.chunk(rows, &partners), 37, 300, got.data());
  for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(bits_of(got[k]), bits_of(expected[k])) << k;
}

// The shapes go from one flip mask for the whole chunk to one per term, with each fixed base turn
// and mixed ones. A fixed base still gives two phases, since the phase mask adds half turns: base
// 0 yields turns 0 and 2, base 1 yields 1 and 3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ChunkKernel,
    ::testing::Combine(
        ::testing::ValuesIn(kVariants),
        ::testing::Values(ChunkShape{1, 1, -1}, ChunkShape{3, 1, 0}, ChunkShape{5, 2, 2},
                          ChunkShape{8, 1, -1}, ChunkShape{8, 8, -1}, ChunkShape{9, 3, 1},
                          ChunkShape{12, 2, 3}, ChunkShape{15, 15, -1}, ChunkShape{16, 16, 0},
                          ChunkShape{16, 4, -1}, ChunkShape{16, 1, 1}, ChunkShape{40, 7, 0},
                          ChunkShape{64, 64, -1}, ChunkShape{64, 11, -1}, ChunkShape{64, 2, 2})),
    chunk_case_name);

TEST(ChunkKernelEdges, SignedZerosAndInfinitiesFollowTheScalarArithmetic) {
  // Zero amplitudes give signed-zero values whose signs the running sums must keep; an infinite
  // amplitude gives infinities and NaNs in every formula.
  BraskState state(4);
  auto amps = state.mutable_amplitudes();
  for (std::size_t i = 0; i < amps.size(); ++i) {
    // The two strides produce all four sign pairs: row 0 has both parts negative, row 3 only the
    // real part, row 5 only the imaginary part and row 1 neither.
    amps[i] = {i % 3 == 0 ? -0.0 : 0.0, i % 5 == 0 ? -0.0 : 0.0};
  }
  amps[6] = {std::numeric_limits<double>::infinity(), -1.0};
  std::mt19937_64 rng(3);
  const ChunkCase c = random_chunk(4, 16, 5, -1, rng);
  const EnergyChunk chunk = c.chunk(state);
  std::vector<double> expected(16);
  // Here the baseline kernel itself is the reference. The 16 terms go to it and to each variant
  // without a length check, so the chunk must not grow beyond what the smallest of them takes.
  energy_chunk_baseline(chunk, 0, 6, expected.data());
  std::vector<double> with_inf(16);
  energy_chunk_baseline(chunk, 0, 16, with_inf.data());
  for (Isa isa : kVariants) {
    std::vector<double> got(16);
    energy_kernels(isa).energy_chunk(chunk, 0, 6, got.data());
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(bits_of(got[k]), bits_of(expected[k])) << k;
    energy_kernels(isa).energy_chunk(chunk, 0, 16, got.data());
    for (std::size_t k = 0; k < 16; ++k) {
      // NaNs are matched only as NaNs, since floating-point arithmetic does not fix their sign and
      // payload. Any other result, infinities included, must agree in every bit.
      EXPECT_EQ(std::isnan(got[k]), std::isnan(with_inf[k])) << isa_name(isa) << " term " << k;
      if (!std::isnan(with_inf[k])) {
        EXPECT_EQ(bits_of(got[k]), bits_of(with_inf[k])) << k;
      }
    }
  }
}

// Sums over few and over many flip masks, with every phase rule, Z factors beyond the register and
// partial chunks at the end of a block.
PauliSum mixed_sum(std::uint64_t n, std::size_t terms, std::uint64_t flip_qubits,
                   std::mt19937_64& rng) {
  // Both n and flip_qubits must be at least 1, or the upper bound wraps around. flip_qubits must
  // also not exceed n, because an X or Y outside the register raises an error.
  std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
  std::uniform_int_distribution<std::uint64_t> flip_qubit(0, flip_qubits - 1);
  std::uniform_int_distribution<int> op(0, 3);
  std::normal_distribution<double> coefficient;
  PauliSum sum;
  for (std::size_t t = 0; t < terms; ++t) {
    std::vector<PauliFactor> factors;
    // Each term draws four factors independently, so one qubit can carry several of them. Keeping
    // X and Y on the low flip_qubits qubits limits the distinct flip masks: with 3 such qubits,
    // 300 terms share at most 8.
    for (int f = 0; f < 4; ++f) {
      const Pauli p = static_cast<Pauli>(op(rng));
      const bool flips = p == Pauli::X || p == Pauli::Y;
      factors.push_back({flips ? flip_qubit(rng) : qubit(rng), p});
    }
    // Terms 3, 10, 17 and so on get this factor, so even the five-term sum has one. It has to be a
    // Z, which acts as the identity there.
    if (t % 7 == 3) factors.push_back({n + 3, Pauli::Z});
    sum.add_term(std::move(factors), coefficient(rng));
  }
  return sum;
}

// P selects the serial or the pool sum, and the kernels are passed explicitly so that the CPU's
// default choice plays no part. Each call has its own scratch, so nothing carries over from an
// earlier energy.
template <class P>
double energy_with(Isa isa, const PauliSum& sum, const BraskState& state) {
  EnergyScratch scratch;
  return grouped_expectation<P>(sum, state, scratch, kDefaultPartialBudget, energy_kernels(isa));
}

// (qubits, terms, qubits that carry X and Y factors)
using SumShape = std::tuple<std::uint64_t, std::size_t, std::uint64_t>;

std::string sum_case_name(const ::testing::TestParamInfo<std::tuple<Isa, SumShape>>& info) {
  const auto [n, terms, flip_qubits] = std::get<1>(info.param);
  return std::string(isa_name(std::get<0>(info.param))) + "_n" + std::to_string(n) + "_" +
         std::to_string(terms) + "terms_" + std::to_string(flip_qubits) + "flipqubits";
}

class VariantEnergy : public ::testing::TestWithParam<std::tuple<Isa, SumShape>> {};

// One serial, ungrouped sum is the reference for both policies. Grouping terms by flip mask and
// cutting the work for the pool must therefore leave the rounding of the result unchanged, not
// merely come close.
TEST_P(VariantEnergy, MatchesThePerTermDefinitionBitForBit) {
  const auto [isa, size] = GetParam();
  const auto [n, terms, flip_qubits] = size;
  std::mt19937_64 rng(n * 1000 + terms + flip_qubits);
  const BraskState state = random_unnormalised_state(n, rng);
  const PauliSum sum = mixed_sum(n, terms, flip_qubits, rng);
  const double reference = expectation_per_term<SerialPolicy>(sum, state);
  EXPECT_EQ(bits_of(energy_with<SerialPolicy>(isa, sum, state)), bits_of(reference));
  EXPECT_EQ(bits_of(energy_with<PoolPolicy>(isa, sum, state)), bits_of(reference));
}

// The sizes run from 2 to 131072 amplitudes. The two sums of 300 terms on 8 qubits differ in their
// flips: at most 8 distinct masks in one, up to 256 in the other.
INSTANTIATE_TEST_SUITE_P(
    Sums, VariantEnergy,
    ::testing::Combine(::testing::ValuesIn(kVariants),
                       ::testing::Values(SumShape{1, 5, 1}, SumShape{3, 40, 2}, SumShape{8, 300, 3},
                                         SumShape{8, 300, 8}, SumShape{14, 70, 14},
                                         SumShape{15, 9, 2}, SumShape{17, 150, 17})),
    sum_case_name);

class VariantModels : public ::testing::TestWithParam<Isa> {};

// Compares variants with each other, not with the per-term definition, and only under the serial
// policy. For the Baseline instance both sides use the same kernels.
TEST_P(VariantModels, BuiltInModelsGiveTheBaselineBits) {
  std::mt19937_64 rng(11);
  for (const auto& [n, sum] :
       {std::pair<std::uint64_t, PauliSum>{2, h2_hamiltonian()}, {4, lih_hamiltonian()}}) {
    const BraskState state = random_unnormalised_state(n, rng);
    EXPECT_EQ(bits_of(energy_with<SerialPolicy>(GetParam(), sum, state)),
              bits_of(energy_with<SerialPolicy>(Isa::Baseline, sum, state)));
  }
}

// A new context starts on the detected variant, and a single use_isa call must switch the gate and
// the energy kernels together.
TEST_P(VariantModels, AContextEvaluatesWithTheVariantItWasGiven) {
  EvaluationContext context;
  EXPECT_EQ(context.isa(), detected_isa());
  context.use_isa(GetParam());
  EXPECT_EQ(context.isa(), GetParam());
  EXPECT_EQ(context.gate_kernels().isa, GetParam());
  EXPECT_EQ(context.energy_kernels().isa, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantModels, ::testing::ValuesIn(kVariants), name_of);

// Relies on the order of kVariants: Baseline first and the variant chosen by detection last. The
// default kernel tables must follow that same choice.
TEST(IsaDetection, BaselineIsAlwaysThereAndTheBestIsChosen) {
  ASSERT_FALSE(kVariants.empty());
  EXPECT_EQ(kVariants.front(), Isa::Baseline);
  EXPECT_EQ(detected_isa(), kVariants.back());
  EXPECT_EQ(default_gate_kernels().isa, detected_isa());
  EXPECT_EQ(default_energy_kernels().isa, detected_isa());
  for (Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
    const bool listed = std::find(kVariants.begin(), kVariants.end(), isa) != kVariants.end();
    EXPECT_EQ(isa_supported(isa), listed) << isa_name(isa);
    // This branch runs only for variants the CPU lacks. Asking for their kernels must throw, and a
    // refused use_isa must leave the context on the variant it had.
    if (!listed) {
      EXPECT_THROW((void)gate_kernels(isa), InternalError);
      EXPECT_THROW((void)energy_kernels(isa), InternalError);
      EvaluationContext context;
      EXPECT_THROW(context.use_isa(isa), InternalError);
      EXPECT_EQ(context.isa(), detected_isa());
    }
  }
}

}  // namespace
}  // namespace zelt

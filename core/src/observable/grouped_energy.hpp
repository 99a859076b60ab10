#pragma once

#include <cstdint>
#include <span>

#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/observable/energy_scratch.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"

namespace zelt {

// The energy with terms grouped by flip mask, so that one pass over a piece of the amplitudes
// serves every term of a group; each term keeps its own running sums, added in the order of the
// definition (a tree sum over terms, leaves of kTermGrain terms added in table order, of
// coefficient * S_t, each S_t a tree sum over amplitudes with leaves of kAmplitudeGrain rows), so
// the result is that definition's bits. Policy (SerialPolicy or PoolPolicy) says where the work
// runs, `kernels` with which instruction-set variant (every variant gives the same bits).
// `partial_budget` bounds the per-superleaf sums kept (in doubles) and so how the amplitude range
// is cut into work items, which never changes the result.
inline constexpr std::uint64_t kDefaultPartialBudget = std::uint64_t{1} << 20;

template <class Policy>
double grouped_expectation(const PauliSum& sum, const BraskState& state, EnergyScratch& scratch,
                           std::uint64_t partial_budget = kDefaultPartialBudget,
                           const EnergyKernels& kernels = default_energy_kernels());

// The term sums alone, for terms given as masks over `dimension` rows (a power of two, every flip
// mask below it): out[t] = S_t of masks[t] by the same tree, row i being rows[i] and its partner
// partners[i ^ flip_mask]. With partners == rows that is S_t of a whole state; a rank of a spread
// state passes its block as rows and its partner rank's block as partners.
template <class Policy>
void grouped_term_sums(std::span<const PauliMasks> masks, const Complex* rows,
                       const Complex* partners, std::uint64_t dimension, EnergyScratch& scratch,
                       std::span<double> out, std::uint64_t partial_budget = kDefaultPartialBudget,
                       const EnergyKernels& kernels = default_energy_kernels());

}  // namespace zelt

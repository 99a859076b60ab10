#pragma once

#include <cstdint>

#include "zelt/core/observable/energy_scratch.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"

namespace zelt {

// The energy with terms grouped by flip mask, so that one pass over a piece of the amplitudes
// serves every term of a group; each term keeps its own running sums, added in the order of the
// definition (a tree sum over terms, leaves of kTermGrain terms added in table order, of
// coefficient * S_t, each S_t a tree sum over amplitudes with leaves of kAmplitudeGrain rows), so
// the result is that definition's bits. Policy (SerialPolicy or PoolPolicy) says where the work
// runs. `partial_budget` bounds the per-superleaf sums kept (in doubles) and so how the amplitude
// range is cut into work items, which never changes the result.
inline constexpr std::uint64_t kDefaultPartialBudget = std::uint64_t{1} << 20;

template <class Policy>
double grouped_expectation(const PauliSum& sum, const BraskState& state, EnergyScratch& scratch,
                           std::uint64_t partial_budget = kDefaultPartialBudget);

}  // namespace zelt

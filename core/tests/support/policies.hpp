#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "observable/grouped_energy.hpp"
#include "util/parallel.hpp"
#include "zelt/core/observable/energy_scratch.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"

// The two execution policies for tests that run one behaviour under both: as the types of a typed
// suite, as a value parameter (for suites that also take other parameters) with its one dispatch
// to the policy types, and the energy under a named policy with a scratch of its own.
namespace zelt::testing {

enum class Policy { Serial, Pool };

inline std::string policy_name(Policy p) { return p == Policy::Serial ? "Serial" : "Pool"; }

// For typed suites: TYPED_TEST_SUITE(Suite, BothPolicies, PolicyNames).
using BothPolicies = ::testing::Types<SerialPolicy, PoolPolicy>;
struct PolicyNames {
  template <class P>
  static std::string GetName(int) {
    return std::is_same_v<P, SerialPolicy> ? "Serial" : "Pool";
  }
};
template <class P>
inline constexpr Policy policy_of = std::is_same_v<P, SerialPolicy> ? Policy::Serial : Policy::Pool;

// Calls fn(SerialPolicy{}) or fn(PoolPolicy{}).
template <class Fn>
decltype(auto) with_policy(Policy p, Fn&& fn) {
  if (p == Policy::Serial) return fn(SerialPolicy{});
  return fn(PoolPolicy{});
}

template <class P>
double energy_under(const PauliSum& sum, const BraskState& state,
                    std::uint64_t partial_budget = kDefaultPartialBudget) {
  EnergyScratch scratch;
  return grouped_expectation<P>(sum, state, scratch, partial_budget);
}

inline double energy_under(Policy p, const PauliSum& sum, const BraskState& state) {
  return with_policy(p, [&](auto policy) { return energy_under<decltype(policy)>(sum, state); });
}

}  // namespace zelt::testing

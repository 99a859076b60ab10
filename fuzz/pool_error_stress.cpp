// Errors thrown on pool workers. A parallel sum over a 20-qubit state whose leaves throw the
// index error (one leaf, or every leaf, at the outer or the nested level) must hand that error to
// the caller; the pool must then still compute sums correctly; a thousand failing sums in a row
// must leave nothing behind (LeakSanitizer checks at exit). Run under ASan + UBSan by
// scripts/sanitize.sh; exits non-zero on any failure.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/parallel.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace {

using namespace zelt;

constexpr std::uint64_t kQubits = 20;
constexpr std::uint64_t kDimension = std::uint64_t{1} << kQubits;

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pool_error_stress: %s\n", what);
    ++failures;
  }
}

// An outer sum over `outer` items, each a nested sum over the amplitudes of the state whose leaf
// at `bad_leaf` (or every leaf, for bad_leaf == all) throws.
double nested_sum(const BraskState& state, std::uint64_t outer, std::uint64_t bad_leaf, bool all) {
  const Complex* amps = state.amplitudes().data();
  return PoolPolicy::tree_sum(0, outer, 1, [&](std::uint64_t, std::uint64_t) {
    return PoolPolicy::tree_sum(
        0, kDimension, kAmplitudeGrain, [&](std::uint64_t b, std::uint64_t e) {
          if (all || b / kAmplitudeGrain == bad_leaf)
            throw_index_out_of_bounds(kDimension, kDimension + b);
          // One amplitude per leaf is enough to make the sum depend on the state.
          return static_cast<double>(e - b) * (amps[b].re * amps[b].re + amps[b].im * amps[b].im);
        });
  });
}

}  // namespace

int main() {
  BraskState state(kQubits);
  for (std::uint64_t q = 0; q < kQubits; ++q)
    state.apply_gate(GateType::H(), std::vector<std::uint64_t>{q}, {});
  PauliSum h = lih_hamiltonian();
  h.add_term({{19, Pauli::X}, {3, Pauli::Y}}, 0.25);
  const double before = h.expectation_value(state);
  const double norm_before = nested_sum(state, 8, kDimension, false);

  PauliSum bad = h;
  bad.add_term({{kQubits + 3, Pauli::X}}, 1.0);  // partner outside the state

  for (int round = 0; round < 1000; ++round) {
    const std::uint64_t leaf = static_cast<std::uint64_t>(round) % (kDimension / kAmplitudeGrain);
    try {
      (void)nested_sum(state, 1 + static_cast<std::uint64_t>(round % 4), leaf, round % 5 == 0);
      check(false, "a throwing leaf did not reach the caller");
    } catch (const InternalError& e) {
      check(e.message().rfind("index out of bounds: the len is 1048576 but the index is ", 0) == 0,
            "the caller got another message");
    }
    try {
      (void)bad.expectation_value(state);
      check(false, "an X outside the register gave an energy");
    } catch (const InternalError& e) {
      check(e.message() == "index out of bounds: the len is 1048576 but the index is 8388608",
            "the energy's index error has another message");
    }
  }
  check(h.expectation_value(state) == before, "the pool's energy changed after the failures");
  check(nested_sum(state, 8, kDimension, false) == norm_before,
        "the pool's sum changed after the failures");
  std::printf("pool_error_stress: 2000 failing parallel calls, %d problems\n", failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

/*
 * Holds the steps both backends share around the driver loop. A backend admits its footprint, if
 * it has one, then takes the start circuit and strategy from the plan, and after the timed loop
 * hands circuit, energy and milliseconds to result_of. The order matters: admit throws before the
 * start circuit is built.
 */
#include "run_plan.hpp"

#include <algorithm>
#include <utility>

#include "util/parallel.hpp"
#include "util/pool.hpp"
#include "zelt/compiler/qasm/to_open_qasm.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/util/memory_limits.hpp"

namespace zelt {
namespace {

// The strategy's prune threshold in every search that run makes.
constexpr double kPruneThreshold = 0.0001;

}  // namespace

BraskGraph RunPlan::take_start_circuit() {
  // The optional stays engaged after the move, so a second call would return the moved-from
  // circuit, not the standard start.
  if (start_circuit) return std::move(*start_circuit);
  BraskGraph circuit{{}, num_qubits};
  if (!basis_state) {
    for (std::uint64_t q = 0; q < num_qubits; ++q) circuit.add_gate(GateType::H(), {q});
  }
  return circuit;
}

BraskStrategy& RunPlan::strategy_for_search(std::optional<NeuralBraskBrain>& own,
                                            SignSource* signs) const {
  if (strategy != nullptr) return *strategy;
  return own.emplace(kPruneThreshold, target_energy, signs);
}

std::uint64_t faulting_threads(std::uint64_t dimension, std::uint64_t threads) {
  // With 8 threads, a block of three grains gives 3; one below a single grain still gives 1.
  return std::min(threads, std::max<std::uint64_t>(1, dimension / kCopyGrain));
}

void admit(const Footprint& footprint) {
  if (footprint.mapped) {
    ensure_memory_for(footprint.written, *footprint.mapped, footprint.what);
  } else {
    ensure_memory_for(footprint.written, footprint.what);
  }
  prepare_pool(footprint.mapped.value_or(footprint.written));
}

// s * 1000 + ns / 1000000 in unsigned 64-bit arithmetic.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  const auto total_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // For example, 1234567890 ns splits into 1 s and 234567890 ns, giving 1234.
  const std::uint64_t seconds = total_ns / 1000000000u;
  const std::uint64_t nanos = total_ns % 1000000000u;
  return seconds * 1000u + nanos / 1000000u;
}

SearchResult result_of(const RunPlan& plan, BraskGraph final_circuit, double final_energy,
                       std::uint64_t elapsed_ms) {
  SearchResult result;
  result.final_energy = final_energy;
  // The count and the QASM text must be taken before final_circuit is moved into the result.
  result.gate_count = final_circuit.operations.size();
  result.execution_time_ms = elapsed_ms;
  result.converged = plan.target_energy >= final_energy;
  result.qasm = to_open_qasm(final_circuit);
  result.final_circuit = std::move(final_circuit);
  return result;
}

}  // namespace zelt

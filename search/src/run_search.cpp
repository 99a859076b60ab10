#include "zelt/search/run_search.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "zelt/compiler/qasm/to_open_qasm.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/memory_limits.hpp"
#include "zelt/core/util/pool.hpp"
#include "zelt/neural/brain/neural_brask_brain.hpp"

namespace zelt {
namespace {

// The strategy's prune threshold in every search that run makes.
constexpr double kPruneThreshold = 0.0001;

// Below this many amplitudes the search keeps less than 2 MiB: no limit a process can run Python
// under is that tight, so the limits are not read.
constexpr std::uint64_t kCheckedDimension = std::uint64_t{1} << 16;

// Whole milliseconds of a span, truncated: s * 1000 + ns / 1000000 in unsigned 64-bit arithmetic.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  const auto total_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  const std::uint64_t seconds = total_ns / 1000000000u;
  const std::uint64_t nanos = total_ns % 1000000000u;
  return seconds * 1000u + nanos / 1000000u;
}

// Refuses a search whose start state and evaluation state cannot both be had, and sizes the pool
// for one that can. The start state is a basis state that evaluations write afresh instead of
// reading it, so of its block only the page of its one amplitude is ever written: both blocks must
// fit the address space, one the memory. Qubit counts whose state has no valid size are left to
// the state's constructor, which reports them.
void admit(std::uint64_t num_qubits, const PauliSum& hamiltonian) {
  if (num_qubits > kMaxQubits || (std::uint64_t{1} << num_qubits) < kCheckedDimension) return;
  const std::uint64_t state_bytes = std::uint64_t{16} << num_qubits;
  // The energy's working memory: a few words per term beside the states; and the start state's
  // written pages (two huge pages at most).
  const std::uint64_t scratch_bytes = 64 * static_cast<std::uint64_t>(hamiltonian.terms.size());
  const std::uint64_t start_pages = std::uint64_t{4} << 20;
  ensure_memory_for(state_bytes + start_pages + scratch_bytes, 2 * state_bytes + scratch_bytes,
                    "a search on " + std::to_string(num_qubits) +
                        " qubits (the start state and one evaluation copy)");
  // Such a search runs parallel loops from its first measurement on. The pool is sized now, with
  // room left for the search's memory, so that its threads, created at the first loop, fit beside
  // the states (smaller searches leave the sizing to their first loop).
  prepare_pool(2 * state_bytes + scratch_bytes);
}

SearchResult search_from(BraskState start, std::uint64_t basis_state,
                         const PauliSum& hamiltonian, BraskStrategy& strategy, BraskGraph circuit,
                         std::uint64_t max_iters, double target_energy) {
  EvaluationContext context;
  context.set_basis_start(basis_state);
  const auto started = std::chrono::steady_clock::now();
  auto [final_circuit, final_energy] = run_brask_loop(context, std::move(start), hamiltonian,
                                                      strategy, std::move(circuit), max_iters);
  const std::uint64_t elapsed_ms = whole_milliseconds(std::chrono::steady_clock::now() - started);

  SearchResult result;
  result.final_energy = final_energy;
  result.gate_count = final_circuit.operations.size();
  result.execution_time_ms = elapsed_ms;
  result.converged = target_energy >= final_energy;
  result.qasm = to_open_qasm(final_circuit);
  result.final_circuit = std::move(final_circuit);
  return result;
}

}  // namespace

SearchResult run_search(std::uint64_t num_qubits, const PauliSum& hamiltonian,
                        std::uint64_t max_iters, std::optional<std::uint64_t> hf_state_idx,
                        double target_energy) {
  admit(num_qubits, hamiltonian);
  const std::uint64_t basis_state = hf_state_idx.value_or(0);
  BraskState start = BraskState::basis(num_qubits, basis_state);
  BraskGraph circuit{{}, num_qubits};
  if (!hf_state_idx) {
    for (std::uint64_t q = 0; q < num_qubits; ++q) circuit.add_gate(GateType::H(), {q});
  }
  NeuralBraskBrain strategy(kPruneThreshold, target_energy);
  return search_from(std::move(start), basis_state, hamiltonian, strategy, std::move(circuit),
                     max_iters, target_energy);
}

SearchResult run_search(const PauliSum& hamiltonian, BraskStrategy& strategy,
                        BraskGraph start_circuit, std::uint64_t max_iters, double target_energy,
                        std::optional<std::uint64_t> basis_state) {
  const std::uint64_t num_qubits = start_circuit.num_qubits;
  admit(num_qubits, hamiltonian);
  const std::uint64_t index = basis_state.value_or(0);
  BraskState start = BraskState::basis(num_qubits, index);
  return search_from(std::move(start), index, hamiltonian, strategy, std::move(start_circuit),
                     max_iters, target_energy);
}

}  // namespace zelt

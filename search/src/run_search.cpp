#include "zelt/search/run_search.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "run_plan.hpp"
#include "util/pool.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/memory_limits.hpp"

namespace zelt {
namespace {

// Below this many amplitudes the search keeps less than 2 MiB: no limit a process can run Python
// under is that tight, so the limits are not read.
constexpr std::uint64_t kCheckedDimension = std::uint64_t{1} << 16;

// The memory of a search in this process, or nothing when it is too small to check. The start
// state is a basis state that evaluations write afresh instead of reading it, so of its block only
// the page of its one amplitude is ever written: both blocks must fit the address space, one the
// memory, together with what writing it takes beside its bytes. Qubit counts whose state has no
// valid size are left to the state's constructor, which reports them.
std::optional<Footprint> process_footprint(const RunPlan& plan) {
  const std::uint64_t num_qubits = plan.num_qubits;
  if (num_qubits > kMaxQubits || (std::uint64_t{1} << num_qubits) < kCheckedDimension) {
    return std::nullopt;
  }
  const std::uint64_t dimension = std::uint64_t{1} << num_qubits;
  const std::uint64_t state_bytes = 16 * dimension;
  // The energy's working memory: a few words per term beside the states.
  const std::uint64_t scratch_bytes =
      64 * static_cast<std::uint64_t>(plan.hamiltonian.terms.size());
  // What writing the state takes beside its bytes: the start state's page, the pool's threads,
  // the huge pages they fault at once, the page tables.
  const std::uint64_t threads = expected_pool_concurrency();
  const std::uint64_t margin =
      working_margin_bytes(state_bytes, threads, faulting_threads(dimension, threads));
  // Such a search runs parallel loops from its first measurement on, so the pool is sized now;
  // smaller searches leave the sizing to their first loop.
  return Footprint{state_bytes + scratch_bytes + margin, 2 * state_bytes + scratch_bytes,
                   "a search on " + std::to_string(num_qubits) +
                       " qubits (the start state and one evaluation copy)"};
}

SearchResult run(RunPlan plan) {
  if (std::optional<SearchResult> spread = search_over_ranks(plan)) return std::move(*spread);
  return search_in_process(plan);
}

}  // namespace

SearchResult search_in_process(RunPlan& plan) {
  if (const std::optional<Footprint> footprint = process_footprint(plan)) admit(*footprint);
  BraskState start = BraskState::basis(plan.num_qubits, plan.start_index());
  BraskGraph circuit = plan.take_start_circuit();
  std::optional<NeuralBraskBrain> own_strategy;
  BraskStrategy& strategy = plan.strategy_for_search(own_strategy);

  EvaluationContext context;
  context.set_basis_start(plan.start_index());
  const auto started = std::chrono::steady_clock::now();
  auto [final_circuit, final_energy] = run_brask_loop(context, std::move(start), plan.hamiltonian,
                                                      strategy, std::move(circuit), plan.max_iters);
  const std::uint64_t elapsed_ms = whole_milliseconds(std::chrono::steady_clock::now() - started);
  return result_of(plan, std::move(final_circuit), final_energy, elapsed_ms);
}

SearchResult run_search(std::uint64_t num_qubits, const PauliSum& hamiltonian,
                        std::uint64_t max_iters, std::optional<std::uint64_t> hf_state_idx,
                        double target_energy) {
  return run(RunPlan{num_qubits, hamiltonian, max_iters, target_energy, hf_state_idx, std::nullopt,
                     nullptr});
}

SearchResult run_search(const PauliSum& hamiltonian, BraskStrategy& strategy,
                        BraskGraph start_circuit, std::uint64_t max_iters, double target_energy,
                        std::optional<std::uint64_t> basis_state) {
  const std::uint64_t num_qubits = start_circuit.num_qubits;
  return run(RunPlan{num_qubits, hamiltonian, max_iters, target_energy, basis_state,
                     std::move(start_circuit), &strategy});
}

}  // namespace zelt

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"
#include "zelt/neural/brain/coin.hpp"
#include "zelt/neural/brain/neural_brask_brain.hpp"
#include "zelt/search/run_search.hpp"

namespace zelt {

// One search as its caller asked for it, made once by run_search and handed to the backend that
// runs it (this process alone, or the ranks of an MPI launch). A backend takes the start circuit
// and the strategy out of it only after it has checked the register, so that a qubit count that
// has no state fails before a circuit of that many gates is made.
struct RunPlan {
  std::uint64_t num_qubits = 0;
  const PauliSum& hamiltonian;
  std::uint64_t max_iters = 0;
  double target_energy = 0.0;
  std::optional<std::uint64_t> basis_state;  // the start state's index; nothing: basis state 0
  std::optional<BraskGraph> start_circuit;   // nothing: one H per qubit unless basis_state is given
  BraskStrategy* strategy = nullptr;         // lent; null: a NeuralBraskBrain of the search's own

  std::uint64_t start_index() const { return basis_state.value_or(0); }

  // The start circuit: the caller's, moved out of the plan, or else the standard start made now.
  BraskGraph take_start_circuit();

  // The strategy the search runs: the caller's, or else the default strategy (prune threshold
  // 0.0001, the plan's target), made in `own` with its signs drawn from `signs` (null: the
  // system's generator). `own` and `signs` must outlive the search.
  BraskStrategy& strategy_for_search(std::optional<NeuralBraskBrain>& own,
                                     SignSource* signs = nullptr) const;
};

// The memory a search keeps in this process, checked before anything of it is allocated.
struct Footprint {
  std::uint64_t written = 0;            // bytes of pages the search writes
  std::optional<std::uint64_t> mapped;  // bytes it maps, checked apart against the address-space
                                        // limits; nothing: `written` against every limit at once
  std::string what;                     // what OutOfMemory says needs the memory
};

// Threads that may fault fresh pages of a block of `dimension` amplitudes at once: the parallel
// clear and the parallel copy hand each thread a piece of at least kCopyGrain amplitudes.
std::uint64_t faulting_threads(std::uint64_t dimension, std::uint64_t threads);

// Refuses the search with OutOfMemory when the process cannot hold its footprint, then sizes the
// pool with room left for the footprint, so that its threads, created at the first parallel loop,
// fit beside the states.
void admit(const Footprint& footprint);

// Whole milliseconds of a span, truncated.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed);

// The result of a search that ended with `final_circuit` and `final_energy` after `elapsed_ms`.
SearchResult result_of(const RunPlan& plan, BraskGraph final_circuit, double final_energy,
                       std::uint64_t elapsed_ms);

// The backends. The search in this process alone:
SearchResult search_in_process(RunPlan& plan);
// The search with its state spread over the ranks of an MPI launch with more than one rank, or
// nothing when this process is alone (a build without MPI, no launcher, one rank, a forked child).
std::optional<SearchResult> search_over_ranks(RunPlan& plan);

}  // namespace zelt

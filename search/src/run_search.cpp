#include "zelt/search/run_search.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "zelt/compiler/qasm/to_open_qasm.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/memory_limits.hpp"
#include "zelt/core/util/parallel.hpp"
#include "zelt/core/util/pool.hpp"
#include "zelt/neural/brain/neural_brask_brain.hpp"
#if defined(ZELT_WITH_MPI)
#include <oneapi/tbb/global_control.h>

#include <optional>
#include <span>

#include "zelt/core/distributed/agreement.hpp"
#include "zelt/core/distributed/binding.hpp"
#include "zelt/core/distributed/communicator.hpp"
#include "zelt/core/distributed/distributed_state.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/state/kernels.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/search/rank_zero_signs.hpp"
#endif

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

// Threads that may fault fresh pages of a block of `dimension` amplitudes at once: the parallel
// clear and the parallel copy hand each thread a piece of at least kCopyGrain amplitudes.
std::uint64_t faulting_threads(std::uint64_t dimension, std::uint64_t threads) {
  return std::min(threads, std::max<std::uint64_t>(1, dimension / kCopyGrain));
}

// Refuses a search whose start state and evaluation state cannot both be had, and sizes the pool
// for one that can. The start state is a basis state that evaluations write afresh instead of
// reading it, so of its block only the page of its one amplitude is ever written: both blocks must
// fit the address space, one the memory, together with what writing it takes beside its bytes
// (working_margin_bytes: the start state's page, the pool's threads, the huge pages they fault at
// once, the page tables). Qubit counts whose state has no valid size are left to the state's
// constructor, which reports them.
void admit(std::uint64_t num_qubits, const PauliSum& hamiltonian) {
  if (num_qubits > kMaxQubits || (std::uint64_t{1} << num_qubits) < kCheckedDimension) return;
  const std::uint64_t dimension = std::uint64_t{1} << num_qubits;
  const std::uint64_t state_bytes = 16 * dimension;
  // The energy's working memory: a few words per term beside the states.
  const std::uint64_t scratch_bytes = 64 * static_cast<std::uint64_t>(hamiltonian.terms.size());
  const std::uint64_t threads = expected_pool_concurrency();
  const std::uint64_t margin =
      working_margin_bytes(state_bytes, threads, faulting_threads(dimension, threads));
  ensure_memory_for(state_bytes + scratch_bytes + margin, 2 * state_bytes + scratch_bytes,
                    "a search on " + std::to_string(num_qubits) +
                        " qubits (the start state and one evaluation copy)");
  // Such a search runs parallel loops from its first measurement on. The pool is sized now, with
  // room left for the search's memory, so that its threads, created at the first loop, fit beside
  // the states (smaller searches leave the sizing to their first loop).
  prepare_pool(2 * state_bytes + scratch_bytes);
}

SearchResult result_of(BraskGraph final_circuit, double final_energy, std::uint64_t elapsed_ms,
                       double target_energy) {
  SearchResult result;
  result.final_energy = final_energy;
  result.gate_count = final_circuit.operations.size();
  result.execution_time_ms = elapsed_ms;
  result.converged = target_energy >= final_energy;
  result.qasm = to_open_qasm(final_circuit);
  result.final_circuit = std::move(final_circuit);
  return result;
}

SearchResult search_from(BraskState start, std::uint64_t basis_state, const PauliSum& hamiltonian,
                         BraskStrategy& strategy, BraskGraph circuit, std::uint64_t max_iters,
                         double target_energy) {
  EvaluationContext context;
  context.set_basis_start(basis_state);
  const auto started = std::chrono::steady_clock::now();
  auto [final_circuit, final_energy] = run_brask_loop(context, std::move(start), hamiltonian,
                                                      strategy, std::move(circuit), max_iters);
  const std::uint64_t elapsed_ms = whole_milliseconds(std::chrono::steady_clock::now() - started);
  return result_of(std::move(final_circuit), final_energy, elapsed_ms, target_energy);
}

#if defined(ZELT_WITH_MPI)
// The ranks of a launch with more than one, or nothing for a single process (with or without a
// launcher, and in a forked child), which searches exactly as a build without MPI does.
std::optional<distributed::Communicator> several_ranks() {
  if (!distributed::in_mpi_job()) return std::nullopt;
  distributed::Communicator comm = distributed::Communicator::duplicate_world();
  // A launcher's binding confines one rank as much as several.
  distributed::warn_once_if_confined(comm);
  if (comm.size() == 1) return std::nullopt;
  return comm;
}

// Checks this rank's share against its own limits (OutOfMemory when it cannot be held; the ranks
// agree on the outcome afterwards) and sizes the pool for a share that fits.
void admit_share(const distributed::Distribution& dist, const PauliSum& hamiltonian) {
  const distributed::RankLayout& layout = dist.layout();
  const std::uint64_t block_bytes = std::uint64_t{16} << layout.local_qubits();
  const std::uint64_t terms = hamiltonian.terms.size();
  // Per term: the masks, orders and sums of the measures' scratch, and every rank's partial sum.
  const std::uint64_t scratch_bytes = (192 + 8 * layout.ranks()) * terms;
  // Where blocks are below one leaf, the whole state is gathered on every rank.
  const std::uint64_t gathered_bytes =
      layout.local_dimension() < kAmplitudeGrain ? std::uint64_t{16} << layout.num_qubits : 0;
  const std::string what = "a search on " + std::to_string(layout.num_qubits) + " qubits over " +
                           std::to_string(layout.ranks()) +
                           " MPI ranks (this rank's share of the start state and of one "
                           "evaluation copy, and one exchange buffer)";
  const std::uint64_t share_bytes =
      2 * block_bytes + 16 * dist.chunk() + scratch_bytes + gathered_bytes;
  // What writing the share takes beside its bytes, as for one process; the rank's threads are
  // at most the pool's.
  const std::uint64_t threads = expected_pool_concurrency();
  const std::uint64_t margin = working_margin_bytes(
      share_bytes, threads, faulting_threads(layout.local_dimension(), threads));
  ensure_memory_for(share_bytes + margin, what);
  // As for one process: the pool's threads are sized to fit beside the share.
  prepare_pool(share_bytes);
}

// Every term's factors against the register, in the order a measurement checks them: X and Y of
// every term first, then Z, so that the error is the one the first measurement would raise.
void check_terms_in_register(const PauliSum& hamiltonian, std::uint64_t num_qubits) {
  const std::uint64_t dimension = std::uint64_t{1} << num_qubits;
  for (const PauliTerm& term : hamiltonian.terms) check_partner_in_state(masks_of(term), dimension);
  for (const PauliTerm& term : hamiltonian.terms) {
    const PauliMasks m = masks_of(term);
    if (!phases_in_state(m, dimension)) throw_phase_outside_state(m, dimension);
  }
}

// The search with the state spread over the ranks: every rank runs it with the same inputs and
// returns the same result; rank 0's clock is the one reported. Without a start circuit, the start
// is one H per qubit (or nothing from a basis state), as QuantumBrask.run makes it.
//
// Everything that can fail on one rank alone (the rank and qubit counts, the inputs, the memory
// and the allocations) happens first, on each rank by itself; then the ranks agree, in one
// collective call, that they were given the same search and that none failed, or every rank
// raises the same error. A failure after that point ends the search on every rank too (see
// end_failed_search).
SearchResult spread_search(distributed::Communicator comm, std::uint64_t num_qubits,
                           const PauliSum& hamiltonian, BraskStrategy* strategy,
                           std::optional<BraskGraph> start_circuit, std::uint64_t max_iters,
                           double target_energy, std::optional<std::uint64_t> basis_state) {
  // Serves the agreement and the failures only, so that no rank can be inside another call on it.
  const distributed::Communicator agreement = comm.duplicate();
  distributed::Fingerprint fingerprint;
  fingerprint.add(num_qubits).add(hamiltonian).add(max_iters).add(target_energy);
  fingerprint.add(std::uint64_t{basis_state.has_value()}).add(basis_state.value_or(0));
  fingerprint.add(std::uint64_t{start_circuit.has_value()});
  if (start_circuit) fingerprint.add(*start_circuit);

  EvaluationContext context;
  BraskGraph circuit{{}, num_qubits};
  std::optional<distributed::DistributedState> start;
  std::optional<distributed::RankFailure> failure;
  try {
    const std::string thread_problem = distributed::thread_support_problem();
    if (!thread_problem.empty()) throw InternalError(thread_problem);
    // The qubit and rank counts are checked before anything is allocated.
    context.distribute(std::move(comm), num_qubits);
    distributed::Distribution& dist = *context.distribution();
    admit_share(dist, hamiltonian);
    if (start_circuit) {
      circuit = std::move(*start_circuit);
      for (const Operation& op : circuit.operations) {
        (void)kernels::prepare_gate(num_qubits, op.gate, op.qubits, op.params);
      }
    } else if (!basis_state) {
      for (std::uint64_t q = 0; q < num_qubits; ++q) circuit.add_gate(GateType::H(), {q});
    }
    // The start state checks its index before it is allocated.
    start.emplace(dist.layout(), basis_state.value_or(0));
    check_terms_in_register(hamiltonian, num_qubits);
    (void)context.working_state(dist.layout());
    dist.reserve_for_terms(hamiltonian.terms.size());
  } catch (...) {
    failure = distributed::capture_current_failure();
  }
  distributed::agree_on_search(agreement, fingerprint.value(), failure);

  try {
    distributed::Distribution& dist = *context.distribution();
    // Ranks that share a machine share its processors.
    const oneapi::tbb::global_control threads(
        oneapi::tbb::global_control::max_allowed_parallelism,
        static_cast<std::size_t>(dist.comm().processors_for_this_rank()));
    RankZeroSigns signs(dist.comm());
    std::optional<NeuralBraskBrain> own_strategy;
    if (strategy == nullptr) {
      strategy = &own_strategy.emplace(kPruneThreshold, target_energy, &signs);
    }

    const auto started = std::chrono::steady_clock::now();
    auto [final_circuit, final_energy] = run_brask_loop(context, std::move(*start), hamiltonian,
                                                        *strategy, std::move(circuit), max_iters);
    double elapsed_ms[1] = {
        static_cast<double>(whole_milliseconds(std::chrono::steady_clock::now() - started))};
    // Whole milliseconds below 2^53 travel exactly as a double.
    dist.comm().broadcast(elapsed_ms, 0);
    return result_of(std::move(final_circuit), final_energy,
                     static_cast<std::uint64_t>(elapsed_ms[0]), target_energy);
  } catch (...) {
    distributed::end_failed_search(agreement, distributed::capture_current_failure());
  }
}
#endif

}  // namespace

SearchResult run_search(std::uint64_t num_qubits, const PauliSum& hamiltonian,
                        std::uint64_t max_iters, std::optional<std::uint64_t> hf_state_idx,
                        double target_energy) {
#if defined(ZELT_WITH_MPI)
  if (std::optional<distributed::Communicator> ranks = several_ranks()) {
    return spread_search(std::move(*ranks), num_qubits, hamiltonian, nullptr, std::nullopt,
                         max_iters, target_energy, hf_state_idx);
  }
#endif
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
#if defined(ZELT_WITH_MPI)
  if (std::optional<distributed::Communicator> ranks = several_ranks()) {
    return spread_search(std::move(*ranks), num_qubits, hamiltonian, &strategy,
                         std::move(start_circuit), max_iters, target_energy, basis_state);
  }
#endif
  admit(num_qubits, hamiltonian);
  const std::uint64_t index = basis_state.value_or(0);
  BraskState start = BraskState::basis(num_qubits, index);
  return search_from(std::move(start), index, hamiltonian, strategy, std::move(start_circuit),
                     max_iters, target_energy);
}

}  // namespace zelt

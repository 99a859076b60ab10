#include <oneapi/tbb/global_control.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "binding.hpp"
#include "run_plan.hpp"
#include "state/kernels.hpp"
#include "util/parallel.hpp"
#include "util/pool.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/core/util/memory_limits.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/distributed_state.hpp"
#include "zelt/distributed/rank_agreement.hpp"
#include "zelt/distributed/spread_context.hpp"
#include "zelt/distributed/spread_driver.hpp"
#include "zelt/neural/brain/rank_zero_signs.hpp"

namespace zelt {
namespace {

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

// This rank's share of the search: its blocks of the start state and of one evaluation copy, one
// exchange buffer and the measures' scratch, all written.
Footprint share_footprint(const distributed::Distribution& dist, const PauliSum& hamiltonian) {
  const distributed::RankLayout& layout = dist.layout();
  const std::uint64_t block_bytes = std::uint64_t{16} << layout.local_qubits();
  const std::uint64_t terms = hamiltonian.terms.size();
  // Per term: the masks, orders and sums of the measures' scratch, and every rank's partial sum.
  const std::uint64_t scratch_bytes = (192 + 8 * layout.ranks()) * terms;
  // Where blocks are below one leaf, the whole state is gathered on every rank.
  const std::uint64_t gathered_bytes =
      layout.local_dimension() < kAmplitudeGrain ? std::uint64_t{16} << layout.num_qubits : 0;
  const std::uint64_t share_bytes =
      2 * block_bytes + 16 * dist.round_amplitudes() + scratch_bytes + gathered_bytes;
  // What writing the share takes beside its bytes, as for one process; the rank's threads are at
  // most the pool's.
  const std::uint64_t threads = expected_pool_concurrency();
  const std::uint64_t margin = working_margin_bytes(
      share_bytes, threads, faulting_threads(layout.local_dimension(), threads));
  return Footprint{share_bytes + margin, std::nullopt,
                   "a search on " + std::to_string(layout.num_qubits) + " qubits over " +
                       std::to_string(layout.ranks()) +
                       " MPI ranks (this rank's share of the start state and of one "
                       "evaluation copy, and one exchange buffer)"};
}

// What every rank raises when the ranks' fingerprints differ.
constexpr const char* kDifferentSearches =
    "the MPI ranks were given different searches (qubit count, Hamiltonian terms or their order, "
    "start state, iteration count or target energy differ between ranks): give every rank the "
    "same inputs in the same order, for instance terms from a list rather than a set, and start "
    "searches from one thread per rank in the same order on every rank";

// Every term's X and Y against the register, in table order as a measurement checks them, so that
// the error is the one the first measurement would raise. A Z (or I) on a qubit the register lacks
// reads a 0 bit on every row and is no error.
void check_terms_in_register(const PauliSum& hamiltonian, std::uint64_t num_qubits) {
  const std::uint64_t dimension = std::uint64_t{1} << num_qubits;
  for (const PauliTerm& term : hamiltonian.terms) check_partner_in_state(masks_of(term), dimension);
}

// The search with the state spread over the ranks: every rank runs it with the same plan and
// returns the same result; rank 0's clock is the one reported.
//
// Everything that can fail on one rank alone (the rank and qubit counts, the inputs, the memory
// and the allocations) happens first, on each rank by itself; then the ranks agree, in one
// collective call (distributed::meet, with the fingerprint taken before the checks, so that a
// check that the different inputs failed is their mismatch), that they were given the same search
// and that none failed, or every rank raises the same error. A failure after that point ends the
// search on every rank too (see end_failed_search).
SearchResult spread_search(distributed::Communicator comm, RunPlan& plan) {
  const std::uint64_t num_qubits = plan.num_qubits;
  // Serves the agreement and the failures only, so that no rank can be inside another call on it.
  const distributed::Communicator agreement = comm.duplicate();
  distributed::Digest fingerprint;
  fingerprint.add(num_qubits).add(plan.hamiltonian).add(plan.max_iters).add(plan.target_energy);
  fingerprint.add(std::uint64_t{plan.basis_state.has_value()}).add(plan.start_index());
  fingerprint.add(std::uint64_t{plan.start_circuit.has_value()});
  if (plan.start_circuit) fingerprint.add(*plan.start_circuit);

  std::optional<distributed::SpreadContext> context;
  BraskGraph circuit{{}, num_qubits};
  std::optional<distributed::DistributedState> start;
  std::optional<distributed::RankFailure> failure;
  try {
    const std::string thread_problem = distributed::thread_support_problem();
    if (!thread_problem.empty()) throw InternalError(thread_problem);
    // The qubit and rank counts are checked before anything is allocated.
    context.emplace(std::move(comm), num_qubits);
    distributed::Distribution& dist = context->distribution();
    admit(share_footprint(dist, plan.hamiltonian));
    circuit = plan.take_start_circuit();
    for (const Operation& op : circuit.operations) {
      (void)kernels::prepare_gate(num_qubits, op.gate, op.qubits, op.params);
    }
    // The start state checks its index before it is allocated.
    start.emplace(dist.layout(), plan.start_index());
    check_terms_in_register(plan.hamiltonian, num_qubits);
    (void)context->working_state(dist.layout());
    dist.reserve_for_terms(plan.hamiltonian.terms.size());
  } catch (...) {
    failure = distributed::capture_current_failure();
  }
  const distributed::MeetingOutcome met =
      distributed::meet(agreement, fingerprint.value(), failure);
  if (met.digests_differ) throw InternalError(kDifferentSearches);
  if (met.failure) distributed::raise_failure(*met.failure);

  try {
    distributed::Distribution& dist = context->distribution();
    // Ranks that share a machine share its processors.
    const oneapi::tbb::global_control threads(
        oneapi::tbb::global_control::max_allowed_parallelism,
        static_cast<std::size_t>(dist.comm().processors_for_this_rank()));
    RankZeroSigns signs(dist.comm());
    std::optional<NeuralBraskBrain> own_strategy;
    BraskStrategy& strategy = plan.strategy_for_search(own_strategy, &signs);

    const auto started = std::chrono::steady_clock::now();
    auto [final_circuit, final_energy] =
        run_brask_loop(*context, std::move(*start), plan.hamiltonian, strategy, std::move(circuit),
                       plan.max_iters);
    double elapsed_ms[1] = {
        static_cast<double>(whole_milliseconds(std::chrono::steady_clock::now() - started))};
    // Whole milliseconds below 2^53 travel exactly as a double.
    dist.comm().broadcast(elapsed_ms, 0);
    return result_of(plan, std::move(final_circuit), final_energy,
                     static_cast<std::uint64_t>(elapsed_ms[0]));
  } catch (...) {
    distributed::end_failed_search(agreement, distributed::capture_current_failure());
  }
}

}  // namespace

std::optional<SearchResult> search_over_ranks(RunPlan& plan) {
  std::optional<distributed::Communicator> ranks = several_ranks();
  if (!ranks) return std::nullopt;
  return spread_search(std::move(*ranks), plan);
}

}  // namespace zelt

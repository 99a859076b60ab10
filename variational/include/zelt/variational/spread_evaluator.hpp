#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/rank_agreement.hpp"
#include "zelt/variational/ansatz.hpp"
#include "zelt/variational/call_refusal.hpp"
#include "zelt/variational/generator.hpp"
#include "zelt/variational/hamiltonian.hpp"

namespace zelt::variational {

// While an adaptive search of this process meets the other ranks over a communicator of its own,
// the meetings of every spread evaluator are held there (the search installs it and removes it
// after): a rank whose search fails while another rank waits in a spread call made from the
// search's callback then meets that call, and every rank raises the failure instead of waiting for
// ever in meetings of two communicators.
class SearchMeeting {
 public:
  virtual ~SearchMeeting() = default;
  // A spread call's meeting (distributed::meet's order; no digest when this rank refused): the
  // lowest refusing (or failing) rank's failure, or nullopt when none; throws std::runtime_error
  // when the digests differ.
  virtual std::optional<distributed::RankFailure> meet(
      std::optional<std::uint64_t> digest, const std::optional<distributed::RankFailure>& mine) = 0;
};

// Installs the search's meeting, or removes it (nullptr).
void set_search_meeting(SearchMeeting* meeting);

// The engine's algorithms on states spread over the ranks of a communicator. Rank r of 2^k holds
// the amplitudes whose top k qubits are r (distributed::RankLayout): four blocks of 2^(n-k)
// amplitudes (the state, the adjoint state and a partner rank's two), where one process holds two
// whole states. A gate, an H term or a matrix element that flips a global qubit exchanges whole
// blocks with the one partner rank; a sum adds this rank's block sums, and every rank adds all of
// them in one tree (blocks.hpp). Every result has the bits of Evaluator on one process, on every
// rank, for every rank count.
//
// Every call is collective: each rank makes the same calls, with the same arguments, in the same
// order. A call first meets the other ranks: when their arguments differ (a digest of them), or
// any rank refuses its inputs or cannot allocate its blocks, every rank throws before any work
// (InvalidArgument or OutOfMemory with the refusing rank's message, or std::runtime_error when the
// arguments differ). Each block is admitted against the memory available before it is allocated,
// as every state is. Rank counts that are not a power of two, or above the state's blocks
// (2^block_bits(n)), compute the whole state on every rank instead, with the same bits.
//
// A process that is no longer one of the job evaluates alone, on whole states, with the bits of
// one process: the child of a fork (which must never use its parent's MPI), and a process whose
// MPI was finalised when no launcher started it; under a launcher, a call after MPI was finalised
// throws InternalError saying so.
class SpreadEvaluator {
 public:
  // The detected instruction-set variant unless one is forced; forcing one this CPU lacks throws
  // InternalError.
  explicit SpreadEvaluator(distributed::Communicator comm, std::optional<Isa> isa = std::nullopt);
  ~SpreadEvaluator();
  SpreadEvaluator(const SpreadEvaluator&) = delete;
  SpreadEvaluator& operator=(const SpreadEvaluator&) = delete;

  int rank() const;
  int ranks() const;
  Isa isa() const;
  // Whether an n-qubit state is spread over the ranks (else held whole by every rank).
  bool spreads(std::uint64_t num_qubits) const;

  // Evaluator's algorithms, with its checks and its bits.
  double energy(const Ansatz& ansatz, const Hamiltonian& h, std::span<const double> theta);
  double energy_and_gradient(const Ansatz& ansatz, const Hamiltonian& h,
                             std::span<const double> theta, std::span<double> gradient);
  void pool_gradients(const Ansatz& ansatz, const Hamiltonian& h, std::span<const double> theta,
                      std::span<const Generator* const> pool, std::span<double> out);
  // Evaluator::energy_and_variance of its whole layout.
  double energy_and_variance(const Ansatz& ansatz, const Hamiltonian& h,
                             std::span<const double> theta, double& variance);
  // The ansatz's whole state (2^n amplitudes) into `out` on every rank.
  void state(const Ansatz& ansatz, std::span<const double> theta, std::span<Complex> out);

  // A meeting with no work after it, for a rank whose call was refused before it reached the
  // meeting (and for the ranks that made this evaluator, to learn whether any of them refused its
  // ansatz): pairs with the other ranks' call or meeting, and throws on every rank what the lowest
  // refusing rank refused, `mine` on this rank. Returns when no rank refused.
  void meet(const std::optional<CallRefusal>& mine);

  // The working state, defined by the implementation alone.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelt::variational

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// How the ranks of an MPI job agree on the adaptive search they run. Every rank runs the search on
// its own copy of the state, and each computes a slice of the pool's gradients at every step,
// which the ranks then gather (the same bits as one process computing them all). The ranks meet
// before any work, to check that they were given the same search (a digest of its inputs) and that
// no rank refused its inputs; at every step, before gathering, so that a failure on one rank ends
// the search on every rank with that failure at the next step; and at the end. A process that is
// not one of an MPI job (the default build, no launcher, a forked child) is a job of one rank and
// meets nobody. In the MPI build every meeting is distributed::meet
// (zelt/distributed/rank_agreement.hpp), the one that the zelt search and the spread calls hold.
namespace zelt::vqe {

// A rank's failure as Python sees it: the Python exception's type name and message, and the rank
// it happened on. (The ranks carry it as a distributed::RankFailure, the type names of the spread
// calls' exceptions as their kinds.)
struct SearchFailure {
  int rank = 0;
  std::string kind;
  std::string message;
};

class RankAgreement {
 public:
  // Joins the job's ranks (a collective call in an MPI job). Throws std::runtime_error when this
  // rank is already in a search from another thread: the ranks' meetings would pair up across
  // searches.
  RankAgreement();
  ~RankAgreement();
  RankAgreement(const RankAgreement&) = delete;
  RankAgreement& operator=(const RankAgreement&) = delete;

  int rank() const;
  int size() const;

  // A collective call with this rank's digest of the search and its failure, if any. Returns the
  // failure of the lowest failing rank on every rank, or nothing when no rank failed; throws
  // std::runtime_error on every rank when no rank failed and the digests differ.
  std::optional<SearchFailure> agree(std::uint64_t digest,
                                     const std::optional<SearchFailure>& mine);

  // A collective call: every rank's `mine`, all of one length, laid end to end in rank order
  // into `out` (size() times as long) on every rank. The adaptive search shares its pool's
  // gradients out this way, each rank a slice of the pool.
  void gather(std::span<const double> mine, std::span<double> out);

  // Leaves the job's ranks; later calls of agree are errors. The destructor does the same.
  void close();

 private:
  struct Ranks;
  std::unique_ptr<Ranks> ranks_;
};

// What the ranks are told when their digests differ.
inline constexpr const char* kDifferentSearches =
    "the MPI ranks were given different adaptive searches (qubit count, electrons, Hamiltonian "
    "terms or their order, pool or options differ between ranks): give every rank the same inputs "
    "in the same order, for instance terms from a list rather than a set, and run searches from "
    "one thread per rank in the same order on every rank";

}  // namespace zelt::vqe

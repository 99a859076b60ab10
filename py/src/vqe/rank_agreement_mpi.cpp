#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "rank_agreement.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/rank_agreement.hpp"
#include "zelt/variational/spread_evaluator.hpp"

// The MPI build: in an MPI job the ranks meet over a communicator of the search's own.
namespace zelt::vqe {
namespace {

// Whether a search of this process is between its first and its last meeting.
std::atomic<bool> g_in_search{false};

using distributed::RankFailure;

// A Python exception's type name as the ranks' failure kind, and back: the exceptions that the
// spread calls raise travel as their own kinds, any other by its name.
RankFailure rank_failure_of(const SearchFailure& failure) {
  using Kind = RankFailure::Kind;
  if (failure.kind == "ValueError") return {Kind::kInvalidArgument, failure.message};
  if (failure.kind == "TypeError") return {Kind::kWrongType, failure.message};
  if (failure.kind == "MemoryError") return {Kind::kOutOfMemory, failure.message};
  if (failure.kind == "RuntimeError") return {Kind::kRuntime, failure.message};
  return {Kind::kNamed, failure.message, failure.kind};
}

SearchFailure search_failure_of(const RankFailure& failure) {
  std::string name = "RuntimeError";
  switch (failure.kind) {
    case RankFailure::Kind::kInvalidArgument:
      name = "ValueError";
      break;
    case RankFailure::Kind::kWrongType:
      name = "TypeError";
      break;
    case RankFailure::Kind::kOutOfMemory:
    case RankFailure::Kind::kBadAlloc:
      name = "MemoryError";
      break;
    case RankFailure::Kind::kInternal:
      name = "InternalError";
      break;
    case RankFailure::Kind::kNamed:
      name = failure.name;
      break;
    case RankFailure::Kind::kRuntime:
      break;
  }
  return {failure.rank, std::move(name), failure.message};
}

}  // namespace

// The search's meetings, and those of the spread calls made while it runs (its callback's), in one
// protocol over the search's communicator, so that either kind pairs with the other: a rank that
// fails during the search meets, in its meeting after the search, a rank that waits in a spread
// call. That rank's call then raises the failure, and its own meeting after the search, already
// met, returns the same failure without meeting again.
struct RankAgreement::Ranks final : variational::SearchMeeting {
  // Empty in a process that is not one of an MPI job.
  std::optional<distributed::Communicator> comm;
  // What a spread call met instead of the search's meeting after it: that meeting's outcome.
  struct Settled {
    std::optional<RankFailure> failure;  // none: the ranks' calls differed
  };
  std::optional<Settled> settled;

  ~Ranks() override {
    if (comm) {
      variational::set_search_meeting(nullptr);
      g_in_search.store(false);
    }
  }

  // One meeting (distributed::meet), marked when it is one of the search's own: a spread call
  // that meets the search's meeting of another rank settles this rank's.
  distributed::MeetingOutcome reduce(std::optional<std::uint64_t> digest, bool search,
                                     const std::optional<RankFailure>& mine) {
    distributed::MeetingOutcome met = distributed::meet(*comm, digest, mine, search);
    if (!search && met.any_marked) settled = Settled{met.failure};
    return met;
  }

  std::optional<RankFailure> meet(std::optional<std::uint64_t> digest,
                                  const std::optional<RankFailure>& mine) override {
    if (settled) {
      // The search has ended on another rank: no rank waits for this call.
      if (!settled->failure) throw std::runtime_error(kDifferentSearches);
      return settled->failure;
    }
    const distributed::MeetingOutcome met = reduce(digest, false, mine);
    if (met.failure) return met.failure;
    if (met.digests_differ) {
      throw std::runtime_error(
          settled ? kDifferentSearches
                  : "the MPI ranks made different calls or passed different arguments: under "
                    "MPI every rank must make the same calls with the same arguments, in the "
                    "same order");
    }
    return std::nullopt;
  }
};

RankAgreement::RankAgreement() : ranks_(std::make_unique<Ranks>()) {
  // After the program finalised MPI under a launcher the ranks cannot meet: a RuntimeError, as
  // the ranks' other failures are to zelt_vqe (to the zelt search it is its internal error).
  bool in_job = false;
  try {
    in_job = distributed::in_mpi_job();
  } catch (const InternalError& error) {
    throw std::runtime_error(error.what());
  }
  if (!in_job) return;
  // One search at a time, claimed before MPI is touched: two threads must not initialise it.
  if (g_in_search.exchange(true)) {
    throw std::runtime_error(
        "this MPI rank is already running an adaptive search in another thread: under MPI run "
        "one search at a time per rank, in the same order on every rank");
  }
  try {
    distributed::ensure_mpi_initialised();
    const std::string problem = distributed::thread_support_problem();
    if (!problem.empty()) throw std::runtime_error(problem);
    ranks_->comm.emplace(distributed::Communicator::duplicate_world());
    variational::set_search_meeting(ranks_.get());
  } catch (...) {
    g_in_search.store(false);
    throw;
  }
}

RankAgreement::~RankAgreement() = default;

int RankAgreement::rank() const { return ranks_ && ranks_->comm ? ranks_->comm->rank() : 0; }
int RankAgreement::size() const { return ranks_ && ranks_->comm ? ranks_->comm->size() : 1; }

std::optional<SearchFailure> RankAgreement::agree(std::uint64_t digest,
                                                  const std::optional<SearchFailure>& mine) {
  if (!ranks_) throw std::runtime_error("the rank agreement is closed");
  if (!ranks_->comm) return mine;
  if (ranks_->settled) {
    // A spread call of this rank met the other ranks' meeting after the search.
    if (!ranks_->settled->failure) throw std::runtime_error(kDifferentSearches);
    return search_failure_of(*ranks_->settled->failure);
  }
  // A failing rank's digest says nothing of the search, so its failure is what every rank
  // reports.
  const distributed::MeetingOutcome met =
      ranks_->reduce(mine ? std::nullopt : std::optional(digest), true,
                     mine ? std::optional(rank_failure_of(*mine)) : std::nullopt);
  if (met.digests_differ) throw std::runtime_error(kDifferentSearches);
  if (!met.failure) return std::nullopt;
  return search_failure_of(*met.failure);
}

void RankAgreement::gather(std::span<const double> mine, std::span<double> out) {
  if (!ranks_) throw std::runtime_error("the rank agreement is closed");
  const std::size_t ranks = static_cast<std::size_t>(size());
  if (out.size() != mine.size() * ranks) {
    throw std::invalid_argument("gather: output of the wrong size");
  }
  if (!ranks_->comm) {
    std::copy(mine.begin(), mine.end(), out.begin());
    return;
  }
  ranks_->comm->allgather(mine, out);
}

void RankAgreement::close() { ranks_.reset(); }

}  // namespace zelt::vqe

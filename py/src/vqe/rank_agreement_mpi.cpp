#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "rank_agreement.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/variational/spread_evaluator.hpp"

// The MPI build: in an MPI job the ranks meet over a communicator of the search's own.
namespace zelt::vqe {
namespace {

// Whether a search of this process is between its first and its last meeting.
std::atomic<bool> g_in_search{false};

constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();

// A spread call's refusal as a search failure, and back: the Python exception names.
std::string kind_name(variational::CallRefusal::Kind kind) {
  switch (kind) {
    case variational::CallRefusal::Kind::Input:
      return "ValueError";
    case variational::CallRefusal::Kind::Type:
      return "TypeError";
    case variational::CallRefusal::Kind::Memory:
      return "MemoryError";
    case variational::CallRefusal::Kind::Other:
      break;
  }
  return "RuntimeError";
}

variational::CallRefusal refusal_of(const SearchFailure& failure) {
  using Kind = variational::CallRefusal::Kind;
  if (failure.kind == "ValueError") return {Kind::Input, failure.message};
  if (failure.kind == "TypeError") return {Kind::Type, failure.message};
  if (failure.kind == "MemoryError") return {Kind::Memory, failure.message};
  if (failure.kind == "RuntimeError") return {Kind::Other, failure.message};
  return {Kind::Other,
          failure.kind + " on MPI rank " + std::to_string(failure.rank) + ": " + failure.message};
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
    std::optional<SearchFailure> failure;  // none: the ranks' calls differed
  };
  std::optional<Settled> settled;

  ~Ranks() override {
    if (comm) {
      variational::set_search_meeting(nullptr);
      g_in_search.store(false);
    }
  }

  // One meeting: the digests compared, the lowest failing rank's failure on every rank. `search`
  // tells a meeting of the search from a spread call's; a spread call that meets the search's
  // meeting of another rank settles this rank's.
  std::optional<SearchFailure> reduce(std::uint64_t digest, bool search,
                                      const std::optional<SearchFailure>& mine, bool& differ) {
    // The smallest digest, the smallest complement (the largest digest), the lowest failing rank
    // and whether any rank is in the search's meeting, in one reduction.
    std::uint64_t values[4] = {digest, ~digest,
                               mine ? static_cast<std::uint64_t>(comm->rank()) : kNoFailure,
                               search ? 0u : 1u};
    comm->min_over_ranks(values);
    std::optional<SearchFailure> failure;
    if (values[2] != kNoFailure) {
      // A failing rank's digest says nothing of the call, so its failure is what every rank
      // reports.
      const int root = static_cast<int>(values[2]);
      failure = comm->rank() == root ? *mine : SearchFailure{};
      failure->rank = root;
      comm->broadcast(failure->kind, root);
      comm->broadcast(failure->message, root);
    }
    differ = !failure && values[0] != ~values[1];
    if (!search && values[3] == 0) settled = Settled{failure};
    return failure;
  }

  std::optional<variational::CallRefusal> meet(
      std::uint64_t digest, const std::optional<variational::CallRefusal>& mine) override {
    if (settled) {
      // The search has ended on another rank: no rank waits for this call.
      if (!settled->failure) throw std::runtime_error(kDifferentSearches);
      return refusal_of(*settled->failure);
    }
    std::optional<SearchFailure> failure;
    if (mine) failure = SearchFailure{comm->rank(), kind_name(mine->kind), mine->message};
    bool differ = false;
    const std::optional<SearchFailure> found = reduce(digest, false, failure, differ);
    if (found) return refusal_of(*found);
    if (differ) {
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
    return ranks_->settled->failure;
  }
  bool differ = false;
  std::optional<SearchFailure> failure = ranks_->reduce(digest, true, mine, differ);
  if (differ) throw std::runtime_error(kDifferentSearches);
  return failure;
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

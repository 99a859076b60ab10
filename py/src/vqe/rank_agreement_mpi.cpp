#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

#include "rank_agreement.hpp"
#include "zelt/distributed/communicator.hpp"

// The MPI build: in an MPI job the ranks meet over a communicator of the search's own.
namespace zelt::vqe {
namespace {

// Whether a search of this process is between its first and its last meeting.
std::atomic<bool> g_in_search{false};

constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();

}  // namespace

struct RankAgreement::Ranks {
  // Empty in a process that is not one of an MPI job.
  std::optional<distributed::Communicator> comm;
  ~Ranks() {
    if (comm) g_in_search.store(false);
  }
};

RankAgreement::RankAgreement() : ranks_(std::make_unique<Ranks>()) {
  if (!distributed::in_mpi_job()) return;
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
  const distributed::Communicator& comm = *ranks_->comm;
  // The smallest digest, the smallest complement (the largest digest) and the lowest failing
  // rank, in one reduction.
  std::uint64_t values[3] = {digest, ~digest,
                             mine ? static_cast<std::uint64_t>(comm.rank()) : kNoFailure};
  comm.min_over_ranks(values);
  if (values[2] != kNoFailure) {
    // A failing rank's digest says nothing of the search, so its failure is what every rank
    // reports.
    const int root = static_cast<int>(values[2]);
    SearchFailure failure = comm.rank() == root ? *mine : SearchFailure{};
    failure.rank = root;
    comm.broadcast(failure.kind, root);
    comm.broadcast(failure.message, root);
    return failure;
  }
  if (values[0] != ~values[1]) throw std::runtime_error(kDifferentSearches);
  return std::nullopt;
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

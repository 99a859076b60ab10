/*
 * Answers the search's meetings from the caller's own arguments; the only state is whether ranks_
 * is still held.
 */
#include <algorithm>
#include <span>
#include <stdexcept>

#include "rank_agreement.hpp"

// The build without MPI: every process is a job of one rank.
namespace zelt::vqe {

struct RankAgreement::Ranks {};

RankAgreement::RankAgreement() : ranks_(std::make_unique<Ranks>()) {}
// Defaulted here because unique_ptr can delete Ranks only where its type is complete.
RankAgreement::~RankAgreement() = default;

int RankAgreement::rank() const { return 0; }
int RankAgreement::size() const { return 1; }

// With no second digest to compare, this rank's failure, or none, is the outcome.
std::optional<SearchFailure> RankAgreement::agree(std::uint64_t /*digest*/,
                                                  const std::optional<SearchFailure>& mine) {
  if (!ranks_) throw std::runtime_error("the rank agreement is closed");
  return mine;
}

void RankAgreement::gather(std::span<const double> mine, std::span<double> out) {
  if (!ranks_) throw std::runtime_error("the rank agreement is closed");
  // Checked first, since the copy would run past a shorter `out`.
  if (out.size() != mine.size()) throw std::invalid_argument("gather: output of the wrong size");
  std::copy(mine.begin(), mine.end(), out.begin());
}

// A second call does nothing; rank() and size() still answer afterwards.
void RankAgreement::close() { ranks_.reset(); }

}  // namespace zelt::vqe

/*
 * Checks that a state divides evenly over the ranks and works out how many of its qubits the rank
 * number holds.
 */
#include "zelt/distributed/rank_layout.hpp"

#include <bit>
#include <string>

#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt::distributed {

RankLayout make_rank_layout(std::uint64_t num_qubits, std::uint64_t ranks, std::uint64_t rank) {
  if (num_qubits > kMaxQubits) throw InternalError("Invalid layout");
  if (!std::has_single_bit(ranks)) {
    throw InternalError("zelt needs a power-of-two number of MPI ranks, not " +
                        std::to_string(ranks));
  }
  // With 4 ranks this is 2, so a state of 5 qubits keeps 3 local ones; a single rank gives 0.
  const std::uint64_t global = static_cast<std::uint64_t>(std::countr_zero(ranks));
  if (global > num_qubits) {
    // Here num_qubits is below global, hence below 63, so the shift in the message is defined.
    throw InternalError("a state of " + std::to_string(num_qubits) +
                        " qubits cannot be split over " + std::to_string(ranks) +
                        " MPI ranks (at most " + std::to_string(std::uint64_t{1} << num_qubits) +
                        ")");
  }
  return RankLayout{num_qubits, global, rank};
}

}  // namespace zelt::distributed

#include "zelt/distributed/spread_context.hpp"

#include <utility>

namespace zelt::distributed {

SpreadContext::SpreadContext(Communicator comm, std::uint64_t num_qubits)
    : distribution_(std::move(comm), num_qubits) {}

DistributedState& SpreadContext::working_state(const RankLayout& layout) {
  if (!working_ || working_->layout().num_qubits != layout.num_qubits) {
    working_.reset();  // the old block goes before the new one is mapped
    working_.emplace(layout);
  }
  return *working_;
}

}  // namespace zelt::distributed

#include "zelt/core/simulator/evaluation_context.hpp"

#include "zelt/core/dispatch/kernel_table.hpp"

namespace zelt {

BraskState& EvaluationContext::working_state(std::uint64_t num_qubits) {
  if (!working_ || working_->num_qubits() != num_qubits) {
    working_.reset();  // the old block goes before the new one is mapped
    working_.emplace(num_qubits);
  }
  return *working_;
}

void EvaluationContext::use_isa(Isa isa) { energy_.kernels = &kernel_table(isa); }

}  // namespace zelt

#include "zelt/core/simulator/evaluation_context.hpp"

namespace zelt {

BraskState& EvaluationContext::working_state(std::uint64_t num_qubits) {
  if (!working_ || working_->num_qubits() != num_qubits) {
    working_.reset();  // the old block goes before the new one is mapped
    working_.emplace(num_qubits);
  }
  return *working_;
}

void EvaluationContext::use_isa(Isa isa) {
  // Both tables are looked up before any is kept, so a refused variant changes nothing.
  const GateKernels& gates = zelt::gate_kernels(isa);
  const EnergyKernels& energy = zelt::energy_kernels(isa);
  isa_ = isa;
  gates_ = &gates;
  energy_kernels_ = &energy;
}

}  // namespace zelt

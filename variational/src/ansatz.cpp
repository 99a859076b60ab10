/*
 * Builds the description of a parameterized circuit, a start basis state and gates that each name
 * a generator, a parameter and a multiplier, and refuses indices out of range. The short
 * constructor goes through the long one, so the register, the start state and the generators are
 * checked in one place. Parameter values come later, with each evaluation, and go through
 * require_parameters then.
 */
#include "zelt/variational/ansatz.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "zelt/core/state/brask_state.hpp"

namespace zelt::variational {
namespace {

std::vector<AnsatzGate> one_gate_each(std::size_t count) {
  std::vector<AnsatzGate> gates(count);
  for (std::size_t k = 0; k < count; ++k) gates[k] = AnsatzGate{k, k, 1.0};
  return gates;
}

}  // namespace

void require_register(std::uint64_t num_qubits) {
  if (num_qubits == 0 || num_qubits > kMaxQubits) {
    throw InvalidArgument("num_qubits must be between 1 and " + std::to_string(kMaxQubits) +
                          ", got " + std::to_string(num_qubits));
  }
}

// The gates are filled in after the delegated checks and from generators_, because the argument
// has been moved from. Gate k takes generator k and parameter k, so its indices are in range by
// construction.
Ansatz::Ansatz(std::uint64_t num_qubits, std::uint64_t start, std::vector<Generator> generators)
    : Ansatz(num_qubits, start, std::move(generators), {}, 0) {
  gates_ = one_gate_each(generators_.size());
  num_parameters_ = generators_.size();
}

Ansatz::Ansatz(std::uint64_t num_qubits, std::uint64_t start, std::vector<Generator> generators,
               std::vector<AnsatzGate> gates, std::size_t num_parameters)
    : num_qubits_(num_qubits),
      start_(start),
      generators_(std::move(generators)),
      gates_(std::move(gates)),
      num_parameters_(num_parameters) {
  require_register(num_qubits_);
  // The register is checked first because it bounds this shift. On 3 qubits, 7 >> 3 is 0 and
  // passes, while 8 >> 3 is 1 and is refused.
  if (start_ >> num_qubits_ != 0) {
    throw InvalidArgument("the start basis state " + std::to_string(start_) +
                          " does not exist on " + std::to_string(num_qubits_) +
                          " qubits (it must be below 2**num_qubits)");
  }
  for (std::size_t g = 0; g < generators_.size(); ++g) {
    if (generators_[g].max_qubit() >= static_cast<std::int64_t>(num_qubits_)) {
      throw InvalidArgument("generator " + std::to_string(g) + " acts on qubit " +
                            std::to_string(generators_[g].max_qubit()) + ", but the register has " +
                            std::to_string(num_qubits_) + " qubits");
    }
  }
  for (std::size_t k = 0; k < gates_.size(); ++k) {
    const AnsatzGate& gate = gates_[k];
    if (gate.generator >= generators_.size() || gate.parameter >= num_parameters_ ||
        !std::isfinite(gate.multiplier)) {
      throw InvalidArgument("gate " + std::to_string(k) +
                            " names a generator or parameter that does not exist, or its "
                            "multiplier is not finite");
    }
  }
}

// A NaN or infinite angle would spread through sines and cosines into the amplitudes, so it is
// refused here.
void Ansatz::require_parameters(const double* theta, std::size_t count) const {
  if (count != num_parameters_) {
    throw InvalidArgument("the ansatz has " + std::to_string(num_parameters_) +
                          " parameters, but " + std::to_string(count) + " were given");
  }
  for (std::size_t p = 0; p < count; ++p) {
    if (!std::isfinite(theta[p])) {
      throw InvalidArgument("parameter " + std::to_string(p) + " is not finite");
    }
  }
}

}  // namespace zelt::variational

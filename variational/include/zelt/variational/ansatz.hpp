#pragma once

#include <cstdint>
#include <vector>

#include "zelt/variational/generator.hpp"

namespace zelt::variational {

// Gate k of an ansatz applies exp(-i multiplier * theta[parameter] * G[generator]).
struct AnsatzGate {
  std::size_t generator = 0;
  std::size_t parameter = 0;
  double multiplier = 1.0;
};

// A circuit of generator exponentials applied in order to a basis start state. A parameter may be
// shared by several gates, each with its own multiplier.
class Ansatz {
 public:
  // One gate per generator, gate k on parameter k with multiplier 1.
  Ansatz(std::uint64_t num_qubits, std::uint64_t start, std::vector<Generator> generators);

  // Gates of one's own choosing. Throws InvalidArgument when num_qubits is 0 or above the largest
  // register, start is not a basis state of it, a generator acts beyond it, or a gate names a
  // generator or parameter that does not exist or has a multiplier that is not finite.
  Ansatz(std::uint64_t num_qubits, std::uint64_t start, std::vector<Generator> generators,
         std::vector<AnsatzGate> gates, std::size_t num_parameters);

  std::uint64_t num_qubits() const { return num_qubits_; }
  std::uint64_t start() const { return start_; }
  std::size_t num_parameters() const { return num_parameters_; }
  const std::vector<Generator>& generators() const { return generators_; }
  const std::vector<AnsatzGate>& gates() const { return gates_; }

  // Throws InvalidArgument unless theta has num_parameters() finite entries.
  void require_parameters(const double* theta, std::size_t count) const;

 private:
  std::uint64_t num_qubits_;
  std::uint64_t start_;
  std::vector<Generator> generators_;
  std::vector<AnsatzGate> gates_;
  std::size_t num_parameters_;
};

// Throws InvalidArgument unless a state of num_qubits qubits can exist.
void require_register(std::uint64_t num_qubits);

}  // namespace zelt::variational

#pragma once

#include <cstdint>
#include <optional>

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/observable/energy_scratch.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/state/prepared_gate.hpp"

namespace zelt {

// Everything a search keeps from one evaluation of a circuit to the next, owned by the search and
// handed to every evaluation: the state that evaluations copy the start state into (allocated once,
// so that its pages stay mapped) and the energy's working memory. Released when the context is
// destroyed, so nothing sized by the state or the Hamiltonian outlives the search. One context
// serves one evaluation at a time.
class EvaluationContext {
 public:
  EvaluationContext() = default;
  EvaluationContext(const EvaluationContext&) = delete;
  EvaluationContext& operator=(const EvaluationContext&) = delete;

  // The evaluation state for an n-qubit start state: made on first use, reused after (a state of
  // another size replaces it). Its amplitudes are whatever the last evaluation left.
  BraskState& working_state(std::uint64_t num_qubits);

  EnergyScratch& energy_scratch() { return energy_; }

  // Says that every start state evaluated with this context is basis state `index` (a search's
  // start, which never changes), so that an evaluation writes that basis state into its working
  // state instead of copying the start state there: the same bits, half the memory traffic, and
  // the start state's own pages are never read.
  void set_basis_start(std::uint64_t index) { basis_start_ = index; }
  const std::optional<std::uint64_t>& basis_start() const { return basis_start_; }

  // The instruction-set variant of the kernels this context evaluates with, on every backend: the
  // detected one unless forced (for tests and benchmarks). Forcing a variant the CPU lacks throws
  // InternalError.
  Isa isa() const { return isa_; }
  void use_isa(Isa isa);
  // The kernels of that variant: the gates' of every evaluation and the energy's.
  const GateKernels& gate_kernels() const { return *gates_; }
  const EnergyKernels& energy_kernels() const { return *energy_kernels_; }

 private:
  std::optional<BraskState> working_;
  EnergyScratch energy_;
  std::optional<std::uint64_t> basis_start_;
  Isa isa_ = detected_isa();
  const GateKernels* gates_ = &default_gate_kernels();
  const EnergyKernels* energy_kernels_ = &default_energy_kernels();
};

}  // namespace zelt

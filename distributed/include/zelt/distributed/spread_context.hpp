#pragma once

#include <cstdint>
#include <optional>

#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/distributed_state.hpp"
#include "zelt/distributed/rank_layout.hpp"

namespace zelt::distributed {

// What a spread search keeps from one evaluation to the next, owned by the search and handed to
// every evaluation: the distribution over the ranks, the evaluation state of a spread start state,
// and the local context whose kernels (its instruction-set variant) the blocks are evaluated with.
// One context serves one evaluation at a time.
class SpreadContext {
 public:
  // Spreads evaluations of n-qubit states over the communicator's ranks (see Distribution for the
  // checks, made before anything is allocated).
  SpreadContext(Communicator comm, std::uint64_t num_qubits);
  SpreadContext(const SpreadContext&) = delete;
  SpreadContext& operator=(const SpreadContext&) = delete;

  Distribution& distribution() { return distribution_; }

  // The evaluation state of a spread start state: made on first use, reused after (a state of
  // another size replaces it). Its amplitudes are whatever the last evaluation left.
  DistributedState& working_state(const RankLayout& layout);

  // The choice of kernels (EvaluationContext::use_isa); its evaluation state stays unused.
  EvaluationContext& local() { return local_; }
  const GateKernels& gate_kernels() const { return local_.gate_kernels(); }
  const EnergyKernels& energy_kernels() const { return local_.energy_kernels(); }

 private:
  EvaluationContext local_;
  Distribution distribution_;
  std::optional<DistributedState> working_;
};

}  // namespace zelt::distributed

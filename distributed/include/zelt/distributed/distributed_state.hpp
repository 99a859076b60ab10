#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/observable/energy_scratch.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/state/prepared_gate.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/rank_layout.hpp"

namespace zelt::distributed {

// Amplitudes exchanged with a partner rank per round (2 MiB): the size of the one exchange buffer,
// and of each message pair of an exchange.
inline constexpr std::uint64_t kExchangeRoundAmplitudes = std::uint64_t{1} << 17;

// What a distributed search keeps for its evaluations: the communicator, the layout, one bounded
// exchange buffer and the measures' scratch, all sized once so that evaluations allocate nothing.
class Distribution {
 public:
  // Checks the rank count against the qubit count (see make_rank_layout) before allocating.
  // `round_amplitudes` bounds the exchange rounds (tests make it small to get many rounds out of
  // small states): a power of two of at least kAmplitudeGrain amplitudes, one leaf of the energy's
  // sums, whose rounds must be whole subtrees of them.
  Distribution(Communicator comm, std::uint64_t num_qubits,
               std::uint64_t round_amplitudes = kExchangeRoundAmplitudes);

  const Communicator& comm() const { return comm_; }
  const RankLayout& layout() const { return layout_; }
  // One round's amplitudes; empty with one rank, which never exchanges.
  std::span<Complex> exchange_buffer() { return buffer_; }
  // Amplitudes per exchange round: the whole local block when it is smaller than the bound.
  std::uint64_t round_amplitudes() const { return round_; }

  // Scratch of the measures.
  struct Scratch {
    std::vector<PauliMasks> masks;           // per term, with this rank's phase folded in
    std::vector<std::uint32_t> order;        // terms that flip global qubits, grouped by partner
    std::vector<double> partial;             // per term, this rank's subtree sum
    std::vector<double> all_partials;        // [rank * terms + term]
    std::vector<double> term_sums;           // per term, folded over the ranks
    std::vector<double> round_sums;          // [term * rounds + round] of one partner group
    std::vector<PauliMasks> group_masks;     // the terms of one grouped evaluation
    std::vector<double> group_sums;          // their sums
    std::vector<std::uint32_t> local_terms;  // the terms that flip no global qubit
    std::optional<BraskState> gathered;      // the whole state, for blocks below one leaf
    EnergyScratch energy;                    // the single-process energy of the gathered state
    std::vector<kernels::PreparedGate> prepared;  // the gates of one circuit
  };
  Scratch& scratch() { return scratch_; }

  // Sizes the measures' scratch for sums of up to `terms` terms now (the parts that grow with the
  // term count, and the whole state where blocks are gathered), so that a failed allocation shows
  // before a search's ranks agree to start rather than inside a collective evaluation.
  void reserve_for_terms(std::size_t terms);

 private:
  Communicator comm_;
  RankLayout layout_;
  std::uint64_t round_;
  std::vector<Complex> buffer_;
  Scratch scratch_;
};

// This rank's block of an n-qubit state spread as the layout says. Move-only; clone() copies.
class DistributedState {
 public:
  // The all-zero basis state: rank 0 holds the 1.
  explicit DistributedState(const RankLayout& layout);

  // The basis state `index` (InternalError "Index out of bounds for state vector" for an index
  // outside the whole state, on every rank alike, before anything is allocated). Only the owner
  // writes, its 1: the rest of every block stays as the allocator zeroed it, pages a start state
  // never needs to hold.
  DistributedState(const RankLayout& layout, std::uint64_t basis_index);

  DistributedState clone() const;

  // Makes this the basis state `index` (InternalError "Index out of bounds for state vector" for an
  // index outside the whole state, on every rank alike): every rank clears, the owner writes the 1.
  void set_computational_basis(std::uint64_t index);

  const RankLayout& layout() const { return layout_; }
  std::span<const Complex> local_amplitudes() const { return local_.amplitudes(); }
  std::span<Complex> mutable_local_amplitudes() { return local_.mutable_amplitudes(); }
  const BraskState& local_block() const { return local_; }

 private:
  DistributedState(const RankLayout& layout, BraskState local);
  friend void clone_and_apply_into(const DistributedState&, Distribution&,
                                   std::span<const Operation>, DistributedState&,
                                   const GateKernels&);

  RankLayout layout_;
  BraskState local_;
};

// Applies one gate with the bits of the single-process kernels. The gate is checked against the
// whole register first, so every rank finds the same error before any message is sent. A gate on
// a global qubit exchanges with its partner rank in rounds of dist.round_amplitudes(); all ranks
// must call it together. The block's own work runs with the gate kernels of `kernels`.
void apply_gate(DistributedState& state, Distribution& dist, const GateType& gate,
                std::span<const std::uint64_t> qubits, std::span<const double> params,
                const GateKernels& kernels = default_gate_kernels());

// A copy of the start state with the operations applied in order; every operation is checked
// before any is applied.
DistributedState clone_and_apply(const DistributedState& start, Distribution& dist,
                                 std::span<const Operation> operations,
                                 const GateKernels& kernels = default_gate_kernels());

// The same into `target`, a state of the same layout whose block is reused. On an error, target
// holds no meaningful amplitudes.
void clone_and_apply_into(const DistributedState& start, Distribution& dist,
                          std::span<const Operation> operations, DistributedState& target,
                          const GateKernels& kernels = default_gate_kernels());

// The energy and the entropy with the bits of one process, on every rank. Collective calls. The
// energy's sums over a block run with the energy kernels of `kernels`.
double expectation_value(const PauliSum& sum, const DistributedState& state, Distribution& dist,
                         const EnergyKernels& kernels = default_energy_kernels());
double entropy(const DistributedState& state, Distribution& dist);

}  // namespace zelt::distributed

#include "zelt/core/state/brask_state.hpp"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "state/entropy.hpp"
#include "state/kernels.hpp"
#include "util/parallel.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

// Gates on qubits below this are applied block by block, 2^14 amplitudes (256 KiB) at a time, up to
// kMaxBlockRun gates per walk over the blocks.
constexpr std::uint64_t kBlockQubits = 14;
constexpr std::size_t kMaxBlockRun = 64;
// On the pool a blocked walk cuts the state into at least 2^kMinBlockSplit blocks.
constexpr std::uint64_t kMinBlockSplit = 4;

// The gates of a run applied to one block that holds all their pairs.
void run_gates_on_block(Complex* amps, std::uint64_t block, const kernels::PreparedGate* run,
                        std::size_t length, const GateKernels& table) {
  for (std::size_t r = 0; r < length; ++r) {
    kernels::run_gate<SerialPolicy>(amps, block, run[r], table);
  }
}

// Where copy_and_apply takes its gates from: operations, each checked and prepared in circuit
// order as it is reached, or the gates of a prepared circuit. pull(g) gives the next gate that
// changes something, false when none is left.
struct OperationGates {
  std::span<const Operation> operations;
  std::uint64_t num_qubits;
  std::size_t next = 0;

  bool more() const { return next < operations.size(); }
  bool pull(kernels::PreparedGate& g) {
    while (next < operations.size()) {
      const Operation& op = operations[next++];
      g = kernels::prepare_gate(num_qubits, op.gate, op.qubits, op.params);
      if (!g.changes_nothing) return true;
    }
    return false;
  }
};

struct ReadyGates {
  std::span<const kernels::PreparedGate> gates;
  std::size_t next = 0;

  bool more() const { return next < gates.size(); }
  bool pull(kernels::PreparedGate& g) {
    while (next < gates.size()) {
      g = gates[next++];
      if (!g.changes_nothing) return true;
    }
    return false;
  }
};

// Copies `from` into `to` (or, when from is null, writes basis state `basis` there) and applies
// the source's gates, runs of gates on the low qubits block by block while a block is in cache,
// the first run together with the copy.
template <class Policy, class Source>
void copy_and_apply(const Complex* from, std::uint64_t basis, Complex* to, std::uint64_t num_qubits,
                    Source source, const GateKernels& table) {
  using kernels::PreparedGate;
  constexpr bool use_pool = std::is_same_v<Policy, PoolPolicy>;
  const std::uint64_t dimension = std::uint64_t{1} << num_qubits;
  // At least 16 blocks once the pool is used, so that every worker has a block; never more than
  // 2^14 amplitudes per block, so that a block stays in the core's cache.
  std::uint64_t block_qubits = num_qubits < kBlockQubits ? num_qubits : kBlockQubits;
  if (use_pool && num_qubits - block_qubits < kMinBlockSplit) {
    block_qubits = num_qubits - kMinBlockSplit;
  }
  const std::uint64_t block = std::uint64_t{1} << block_qubits;

  std::array<PreparedGate, kMaxBlockRun> run;
  bool carried = false;  // `carry` was checked while looking past a wide gate and is not yet used
  PreparedGate carry;
  bool copied = false;
  while (!copied || source.more() || carried) {
    // A run of gates inside a block. A gate that undoes the run's last one exactly removes it, so
    // a circuit that keeps appending the same pair costs a check per gate and no pass.
    std::size_t length = 0;
    bool wide_pending = false;
    PreparedGate wide;
    while (length < run.size()) {
      PreparedGate g;
      if (carried) {
        g = carry;
        carried = false;
      } else if (!source.pull(g)) {
        break;
      }
      if (length > 0 && undoes(run[length - 1], g)) {
        --length;
        continue;
      }
      if (kernels::highest_qubit(g) >= block_qubits) {
        // A wide gate is a pass of its own: look at the gate after it first.
        PreparedGate after;
        const bool more = source.pull(after);
        if (more && undoes(g, after)) continue;
        wide = g;
        wide_pending = true;
        carry = after;
        carried = more;
        break;
      }
      run[length++] = g;
    }
    const bool copy_now = !copied;
    if (copy_now || length > 0) {
      // The pass reads and writes the target, and on the copy reads the start state as well.
      const std::uint64_t bytes =
          (copy_now && from != nullptr ? 2 : 1) * dimension * sizeof(Complex);
      Policy::for_each_slice(
          0, dimension / block, 1, bytes, [&, copy_now, length](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t k = b; k < e; ++k) {
              Complex* amps = to + k * block;
              if (copy_now && from != nullptr) {
                std::memcpy(static_cast<void*>(amps), from + k * block, block * sizeof(Complex));
              } else if (copy_now) {
                std::memset(static_cast<void*>(amps), 0, block * sizeof(Complex));
                if (basis / block == k) amps[basis % block] = Complex{1.0, 0.0};
              }
              run_gates_on_block(amps, block, run.data(), length, table);
            }
          });
    }
    copied = true;
    if (wide_pending) kernels::run_gate<Policy>(to, dimension, wide, table);
  }
}

// A copy goes into a state of as many qubits only.
void check_target_for(std::uint64_t target_qubits, std::uint64_t num_qubits) {
  if (target_qubits != num_qubits) {
    throw InternalError("evaluation state of " + std::to_string(target_qubits) +
                        " qubits for a state of " + std::to_string(num_qubits));
  }
}

// Gates prepared for another register size would touch amplitudes outside this one.
void check_prepared_for(const PreparedCircuit& circuit, std::uint64_t num_qubits) {
  if (circuit.num_qubits() != num_qubits) {
    throw InternalError("circuit prepared for " + std::to_string(circuit.num_qubits()) +
                        " qubits run on a state of " + std::to_string(num_qubits));
  }
}

void check_basis_index(std::uint64_t index, std::uint64_t dimension) {
  if (index >= dimension) throw InternalError("Index out of bounds for state vector");
}

Layout layout_for(std::uint64_t num_qubits) {
  if (num_qubits > kMaxQubits) throw InternalError("Invalid layout");
  return Layout{64, std::size_t{16} << num_qubits};
}

}  // namespace

BraskState::BraskState(std::uint64_t num_qubits)
    : layout_(layout_for(num_qubits)),
      amplitudes_(static_cast<Complex*>(allocate_zeroed_block(layout_))),
      dimension_(std::uint64_t{1} << num_qubits),
      num_qubits_(num_qubits) {
  amplitudes_[0] = Complex{1.0, 0.0};
}

BraskState::BraskState(std::uint64_t num_qubits, Uninitialised)
    : layout_(layout_for(num_qubits)),
      amplitudes_(static_cast<Complex*>(allocate_block(layout_))),
      dimension_(std::uint64_t{1} << num_qubits),
      num_qubits_(num_qubits) {}

BraskState::BraskState(BraskState&& other) noexcept
    : layout_(other.layout_),
      amplitudes_(std::exchange(other.amplitudes_, nullptr)),
      dimension_(std::exchange(other.dimension_, 0)),
      num_qubits_(std::exchange(other.num_qubits_, 0)) {}

BraskState& BraskState::operator=(BraskState&& other) noexcept {
  if (this != &other) {
    release_block(amplitudes_, layout_);
    layout_ = other.layout_;
    amplitudes_ = std::exchange(other.amplitudes_, nullptr);
    dimension_ = std::exchange(other.dimension_, 0);
    num_qubits_ = std::exchange(other.num_qubits_, 0);
  }
  return *this;
}

BraskState::~BraskState() { release_block(amplitudes_, layout_); }

BraskState BraskState::clone() const {
  BraskState copy(num_qubits_, Uninitialised{});
  const Complex* from = amplitudes_;
  Complex* to = copy.amplitudes_;
  // A copy is bytes moved, the same bits in any order: large blocks are copied on the pool.
  PoolPolicy::for_each_slice(0, dimension_, kCopyGrain, 2 * dimension_ * sizeof(Complex),
                             [from, to](std::uint64_t b, std::uint64_t e) {
                               std::memcpy(static_cast<void*>(to + b), from + b,
                                           (e - b) * sizeof(Complex));
                             });
  return copy;
}

BraskState BraskState::clone_and_apply(std::span<const Operation> operations) const {
  BraskState copy(num_qubits_, Uninitialised{});
  clone_and_apply_into(operations, copy);
  return copy;
}

void BraskState::clone_and_apply_into(std::span<const Operation> operations, BraskState& target,
                                      const GateKernels& kernels) const {
  check_target_for(target.num_qubits_, num_qubits_);
  with_policy_for(dimension_, kPoolBlockedDimension, [&](auto policy) {
    copy_and_apply<decltype(policy)>(amplitudes_, 0, target.amplitudes_, num_qubits_,
                                     OperationGates{operations, num_qubits_}, kernels);
  });
}

BraskState BraskState::basis(std::uint64_t num_qubits, std::uint64_t index) {
  BraskState state(num_qubits);
  check_basis_index(index, state.dimension_);
  state.amplitudes_[0] = Complex{};
  state.amplitudes_[index] = Complex{1.0, 0.0};
  return state;
}

void BraskState::set_basis_and_apply(std::uint64_t index, std::span<const Operation> operations,
                                     const GateKernels& kernels) {
  check_basis_index(index, dimension_);
  with_policy_for(dimension_, kPoolBlockedDimension, [&](auto policy) {
    copy_and_apply<decltype(policy)>(nullptr, index, amplitudes_, num_qubits_,
                                     OperationGates{operations, num_qubits_}, kernels);
  });
}

void BraskState::clone_and_run_into(const PreparedCircuit& circuit, BraskState& target,
                                    const GateKernels& kernels) const {
  check_prepared_for(circuit, num_qubits_);
  check_target_for(target.num_qubits_, num_qubits_);
  with_policy_for(dimension_, kPoolBlockedDimension, [&](auto policy) {
    copy_and_apply<decltype(policy)>(amplitudes_, 0, target.amplitudes_, num_qubits_,
                                     ReadyGates{circuit.gates()}, kernels);
  });
}

void BraskState::set_basis_and_run(std::uint64_t index, const PreparedCircuit& circuit,
                                   const GateKernels& kernels) {
  check_prepared_for(circuit, num_qubits_);
  check_basis_index(index, dimension_);
  with_policy_for(dimension_, kPoolBlockedDimension, [&](auto policy) {
    copy_and_apply<decltype(policy)>(nullptr, index, amplitudes_, num_qubits_,
                                     ReadyGates{circuit.gates()}, kernels);
  });
}

void BraskState::set_computational_basis(std::uint64_t index) {
  check_basis_index(index, dimension_);
  Complex* amps = amplitudes_;
  PoolPolicy::for_each_slice(0, dimension_, kClearGrain, dimension_ * sizeof(Complex),
                             [amps](std::uint64_t b, std::uint64_t e) {
                               std::memset(static_cast<void*>(amps + b), 0,
                                           (e - b) * sizeof(Complex));
                             });
  amplitudes_[index] = Complex{1.0, 0.0};
}

void BraskState::apply_gate(const GateType& gate, std::span<const std::uint64_t> qubits,
                            std::span<const double> params) {
  // Every pair or amplitude of a kernel is updated on its own, so the pool gives the serial
  // kernel's bits; below the threshold the fork and join would cost more than the pass.
  const kernels::PreparedGate g = kernels::prepare_gate(num_qubits_, gate, qubits, params);
  with_policy_for(
      kernels::touched_amplitudes(g, dimension_), kPoolKernelDimension,
      [&](auto policy) { kernels::run_gate<decltype(policy)>(amplitudes_, dimension_, g); });
}

double BraskState::calculate_entropy() const { return entropy_with<PoolPolicy>(*this); }

}  // namespace zelt

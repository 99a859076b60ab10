#pragma once

#include <cstdint>
#include <span>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/state/amplitude_block.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/core/state/prepared_circuit.hpp"

namespace zelt {

// Largest qubit count whose block (16 * 2^n bytes at alignment 64) is a valid allocation size.
inline constexpr std::uint64_t kMaxQubits = 58;

// The state vector of n qubits: 2^n amplitudes in one owned, 64-byte-aligned block. Amplitude k
// is the coefficient of the basis state whose bit q is qubit q. Move-only; clone() copies.
class BraskState {
 public:
  // The all-zero basis state. Throws InternalError "Invalid layout" for 59 qubits or more and
  // OutOfMemory when the block cannot be had.
  explicit BraskState(std::uint64_t num_qubits);

  BraskState(BraskState&& other) noexcept;
  BraskState& operator=(BraskState&& other) noexcept;
  BraskState(const BraskState&) = delete;
  BraskState& operator=(const BraskState&) = delete;
  ~BraskState();

  // An independent state with a bit-for-bit copy of every amplitude.
  BraskState clone() const;

  // clone() followed by apply_gate for each operation in order, with the same bits and the same
  // first error. Runs of gates on the low qubits are applied block by block while a block is in
  // cache, the first run together with the copy.
  BraskState clone_and_apply(std::span<const Operation> operations) const;

  // The same into `target`, a state of as many qubits whose block is reused (its amplitudes are
  // overwritten), with the gate kernels of `kernels` (every variant gives the same bits). On an
  // error, target holds no meaningful amplitudes.
  void clone_and_apply_into(std::span<const Operation> operations, BraskState& target,
                            const GateKernels& kernels = default_gate_kernels()) const;

  // clone_and_apply_into and set_basis_and_apply for a circuit prepared once (no check and no
  // preparation per gate): the same bits as applying its operations. Throw InternalError when the
  // circuit was prepared for a register of another size.
  void clone_and_run_into(const PreparedCircuit& circuit, BraskState& target,
                          const GateKernels& kernels = default_gate_kernels()) const;
  void set_basis_and_run(std::uint64_t index, const PreparedCircuit& circuit,
                         const GateKernels& kernels = default_gate_kernels());

  // Makes this the basis state `index`. Throws InternalError "Index out of bounds for state
  // vector" (and changes nothing) when index >= dimension().
  void set_computational_basis(std::uint64_t index);

  // The basis state `index` of num_qubits qubits, the bits of BraskState(num_qubits) followed by
  // set_computational_basis(index), with the same errors; made from a fresh zero block and written
  // only where the two amplitudes lie, so the rest of its pages are never touched.
  static BraskState basis(std::uint64_t num_qubits, std::uint64_t index);

  // set_computational_basis(index) followed by apply_gate for each operation in order, with the
  // same bits and the same first error; the basis state is written block by block together with
  // the first run of gates, so the pass writes the block once and reads no other state. On an
  // error in an operation, this state holds no meaningful amplitudes. The gates run with the
  // kernels of `kernels`.
  void set_basis_and_apply(std::uint64_t index, std::span<const Operation> operations,
                           const GateKernels& kernels = default_gate_kernels());

  // Applies one gate in place with the exact serial kernels. A missing qubit entry or a qubit
  // outside the register throws InternalError before any amplitude changes.
  void apply_gate(const GateType& gate, std::span<const std::uint64_t> qubits,
                  std::span<const double> params);

  // The Shannon entropy in bits of the basis-state probabilities (a parallel sum on the pool).
  double calculate_entropy() const;

  std::span<const Complex> amplitudes() const { return {amplitudes_, dimension_}; }
  // Write access for kernels and tests; callers keep the layout's invariants.
  std::span<Complex> mutable_amplitudes() { return {amplitudes_, dimension_}; }
  const Layout& layout() const { return layout_; }
  std::uint64_t dimension() const { return dimension_; }
  std::uint64_t num_qubits() const { return num_qubits_; }

 private:
  struct Uninitialised {};
  BraskState(std::uint64_t num_qubits, Uninitialised);

  Layout layout_;
  Complex* amplitudes_ = nullptr;
  std::uint64_t dimension_ = 0;
  std::uint64_t num_qubits_ = 0;
};

}  // namespace zelt

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zelt/core/circuit/gate_type.hpp"

namespace zelt {

// One gate application. One-qubit kinds act on qubits[0]; two-qubit kinds take qubits[0] first
// (the control of CX) and qubits[1] second. For a rotation, params[0] (when present) is the angle
// the kernels use. Copies are deep.
struct Operation {
  GateType gate;
  std::vector<std::uint64_t> qubits;
  std::vector<double> params;
};

// The angle a rotation applies: its first parameter when it has one, else the gate's angle. 0.0 for
// the kinds that are not rotations.
inline double rotation_angle(const Operation& op) {
  if (!op.gate.has_angle()) return 0.0;
  return op.params.empty() ? op.gate.angle : op.params[0];
}

// Whether an operation carries an angle a reader may look at: it has parameters, or its kind has
// an angle of its own. Every other operation's angle is 0.
inline bool carries_angle(const Operation& op) { return !op.params.empty() || op.gate.has_angle(); }

// Sets a rotation's angle in both places it is kept, the gate's angle and params[0] when present,
// so that the written circuit is the simulated one. Does nothing for other kinds.
void set_rotation_angle(Operation& op, double value);

// Writes params[index] (which must exist); for a rotation's first parameter the gate's angle
// follows.
void set_parameter(Operation& op, std::size_t index, double value);

// A circuit's operations in application order, read as a contiguous sequence (indexing, iteration,
// a span of const Operation). Every change goes through the members below, and they keep the
// positions of the operations that carry an angle in step, so that a reader that only cares for
// those (a removal scan, a parameter walk) visits them alone instead of the whole circuit. There
// is no writable access to an element outside edit() and set_parameter(), so the positions are
// never stale.
class OperationList {
 public:
  OperationList() = default;
  explicit OperationList(std::vector<Operation> ops) { *this = std::move(ops); }
  OperationList& operator=(std::vector<Operation> ops);

  std::size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  const Operation& operator[](std::size_t i) const { return ops_[i]; }
  const Operation* data() const { return ops_.data(); }
  const Operation* begin() const { return ops_.data(); }
  const Operation* end() const { return ops_.data() + ops_.size(); }
  const Operation& front() const { return ops_.front(); }
  const Operation& back() const { return ops_.back(); }

  void push_back(Operation op);
  // Removes the operation at `pos`; those after it move down one place. Returns the position that
  // follows the removed one.
  const Operation* erase(const Operation* pos);
  void clear();
  void reserve(std::size_t n) { ops_.reserve(n); }

  // Runs change(operation) on the operation at `index` (which must exist) and takes note of what it
  // became, also when change throws.
  template <class Change>
  void edit(std::size_t index, Change&& change);

  // set_parameter() on the operation at `index`, which must have parameter `parameter`.
  void set_parameter(std::size_t index, std::size_t parameter, double value);

  // The indices of the operations that carry an angle (carries_angle), increasing.
  std::span<const std::uint64_t> angled() const { return angled_; }

 private:
  void note(std::size_t index);

  std::vector<Operation> ops_;
  std::vector<std::uint64_t> angled_;
};

template <class Change>
void OperationList::edit(std::size_t index, Change&& change) {
  Operation& op = ops_.at(index);
  try {
    std::forward<Change>(change)(op);
  } catch (...) {
    note(index);
    throw;
  }
  note(index);
}

// A circuit: operations in application order, for a register of num_qubits qubits. Nothing here
// validates an operation; malformed ones are found when a state kernel runs them.
struct BraskGraph {
  OperationList operations;
  std::uint64_t num_qubits = 0;

  // Appends (gate, qubits, no params).
  void add_gate(GateType gate, std::vector<std::uint64_t> qubits);

  // Appends (gate, qubits, params).
  void add_gate_with_params(GateType gate, std::vector<std::uint64_t> qubits,
                            std::vector<double> params);
};

}  // namespace zelt

/*
 * Edits circuits while keeping duplicated facts in step. A rotation's angle sits both in the gate
 * and in the first parameter, so writes to it go through set_rotation_angle. OperationList also
 * keeps angled_, the ascending positions of the operations that carries_angle accepts; its edits
 * update that list along with ops_, and the binary searches in erase and note rely on its order.
 */
#include "zelt/core/circuit/brask_graph.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zelt {

void set_rotation_angle(Operation& op, double value) {
  if (!op.gate.has_angle()) return;
  op.gate.angle = value;
  // An empty parameter list stays empty; the gate's angle alone then holds the value.
  if (!op.params.empty()) op.params[0] = value;
}

void set_parameter(Operation& op, std::size_t index, double value) {
  if (index == 0 && op.gate.has_angle()) {
    set_rotation_angle(op, value);
  } else {
    // Unchecked access: index must be below params.size().
    op.params[index] = value;
  }
}

OperationList& OperationList::operator=(std::vector<Operation> ops) {
  ops_ = std::move(ops);
  angled_.clear();
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    if (carries_angle(ops_[i])) angled_.push_back(i);
  }
  return *this;
}

void OperationList::push_back(Operation op) {
  ops_.push_back(std::move(op));
  if (carries_angle(ops_.back())) angled_.push_back(ops_.size() - 1);
}

const Operation* OperationList::erase(const Operation* pos) {
  // The index is taken before the vector erase, which invalidates pos. Erasing 3 with angled_ {1,
  // 3, 4} drops the 3 and lowers the 4, leaving {1, 3}. The result points at the operation that
  // moved into the gap, or one past the end after removing the last.
  const auto index = static_cast<std::uint64_t>(pos - ops_.data());
  ops_.erase(ops_.begin() + static_cast<std::ptrdiff_t>(index));
  // The removed index leaves the positions; every later one moves down with its operation.
  auto later = std::lower_bound(angled_.begin(), angled_.end(), index);
  if (later != angled_.end() && *later == index) later = angled_.erase(later);
  for (; later != angled_.end(); ++later) --*later;
  return ops_.data() + index;
}

void OperationList::clear() {
  ops_.clear();
  angled_.clear();
}

void OperationList::set_parameter(std::size_t index, std::size_t parameter, double value) {
  // The parameter exists, so the operation carries an angle before and after: nothing to note.
  zelt::set_parameter(ops_.at(index), parameter, value);
}

// Brings angled_ back in step after the operation at index was changed in place; inserting at the
// lower bound keeps the order and avoids duplicates.
void OperationList::note(std::size_t index) {
  const auto at = std::lower_bound(angled_.begin(), angled_.end(), index);
  const bool listed = at != angled_.end() && *at == index;
  const bool carries = carries_angle(ops_[index]);
  if (carries && !listed) angled_.insert(at, index);
  if (!carries && listed) angled_.erase(at);
}

void BraskGraph::add_gate(GateType gate, std::vector<std::uint64_t> qubits) {
  operations.push_back(Operation{gate, std::move(qubits), {}});
}

void BraskGraph::add_gate_with_params(GateType gate, std::vector<std::uint64_t> qubits,
                                      std::vector<double> params) {
  operations.push_back(Operation{gate, std::move(qubits), std::move(params)});
}

}  // namespace zelt

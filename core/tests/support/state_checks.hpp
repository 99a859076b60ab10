#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

// The comparisons that the blocked and fused circuit paths are held to: the same bits as one
// apply_gate per operation, and the same first error.
namespace zelt::testing {

inline bool same_bits(const BraskState& a, const BraskState& b) {
  return a.dimension() == b.dimension() &&
         std::memcmp(a.amplitudes().data(), b.amplitudes().data(), a.layout().size) == 0;
}

// A copy of the state with the circuit applied one apply_gate per operation.
inline BraskState gate_by_gate(const BraskState& state, const BraskGraph& circuit) {
  BraskState copy = state.clone();
  for (const Operation& op : circuit.operations) copy.apply_gate(op.gate, op.qubits, op.params);
  return copy;
}

// The message of the InternalError that action() throws, or nothing when it throws none.
inline std::optional<std::string> internal_error_of(const auto& action) {
  try {
    action();
  } catch (const InternalError& error) {
    return error.message();
  }
  return std::nullopt;
}

}  // namespace zelt::testing

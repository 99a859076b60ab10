#pragma once

#include <cstddef>
#include <cstdint>

// What each gate kind is, in one row per kind. The rest of the tree reads a kind's facts here
// (qubit_count, has_angle, gate_name, ...) or switches over every kind without a default, and the
// build turns a switch that misses a kind into an error (-Werror=switch), so a new kind does not
// compile until every place that must handle it does.
//
// Adding a kind, step by step:
//  1. Add its enumerator at the end of GateKind, its row to gate_traits() and raise
//     kGateKindCount; the checks at the end of this file say when a row is missing or wrong.
//  2. Give GateType a named constructor (gate_type.hpp) and the OpenQASM writer nothing: it reads
//     the row's qasm_name (check that stdgates.inc has it).
//  3. Build. Each error is a switch that must say what the kind does: its kernel in
//     state/gate_algebra.hpp (gate_piece), the amplitudes it touches in state/kernels.hpp, its
//     global-qubit form in distributed/src/distributed_state.cpp, and in the tests the dense
//     reference's matrix (tests/support/dense_reference.cpp).
//  4. The tests that go over every kind (gate_traits_test.cpp against the dense matrices, the
//     variant and self-inverse tests over random circuits of every kind) then cover it.
namespace zelt {

// The gate kinds, in declaration order.
enum class GateKind : std::uint8_t { I, X, Y, Z, H, S, SX, T, RX, RY, RZ, CX, CZ, SWAP };

// How many kinds there are: one more than the last enumerator.
inline constexpr std::size_t kGateKindCount = 14;

struct GateTraits {
  GateKind kind;
  const char* name;          // the text form's name: "I", "SX", "CX", ...
  const char* qasm_name;     // the OpenQASM 3 statement of stdgates.inc: "id", "sx", "cx", ...
  std::uint8_t arity;        // qubits it acts on; a two-qubit kind takes qubits[0] first
  std::uint8_t parameters;   // angles it carries (GateType holds one)
  bool diagonal;             // its matrix is diagonal: it only multiplies amplitudes by phases
  bool self_inverse;         // applying it twice gives back every amplitude bit for bit
  bool exchanges_on_global;  // on a qubit that another rank holds, it needs that rank's amplitudes
};

// The row of a kind. A value that is no kind gets a row without a name.
constexpr GateTraits gate_traits(GateKind kind) {
  using K = GateKind;
  switch (kind) {
    // kind, name, qasm_name, arity, parameters, diagonal, self_inverse, exchanges_on_global
    case K::I:
      return {K::I, "I", "id", 1, 0, true, true, false};
    case K::X:
      return {K::X, "X", "x", 1, 0, false, true, true};
    case K::Y:
      return {K::Y, "Y", "y", 1, 0, false, true, true};
    case K::Z:
      return {K::Z, "Z", "z", 1, 0, true, true, false};
    // H is its own inverse only up to rounding: twice gives (a0 + a1) k k, not a0.
    case K::H:
      return {K::H, "H", "h", 1, 0, false, false, true};
    case K::S:
      return {K::S, "S", "s", 1, 0, true, false, false};
    case K::SX:
      return {K::SX, "SX", "sx", 1, 0, false, false, true};
    case K::T:
      return {K::T, "T", "t", 1, 0, true, false, false};
    case K::RX:
      return {K::RX, "RX", "rx", 1, 1, false, false, true};
    case K::RY:
      return {K::RY, "RY", "ry", 1, 1, false, false, true};
    case K::RZ:
      return {K::RZ, "RZ", "rz", 1, 1, true, false, false};
    case K::CX:
      return {K::CX, "CX", "cx", 2, 0, false, true, true};
    case K::CZ:
      return {K::CZ, "CZ", "cz", 2, 0, true, true, false};
    case K::SWAP:
      return {K::SWAP, "SWAP", "swap", 2, 0, false, true, true};
  }
  return {kind, nullptr, nullptr, 0, 0, false, false, false};
}

// The number of qubits a kind acts on: 2 for CX (control, target), CZ and SWAP, 1 for the others.
constexpr std::uint64_t qubit_count(GateKind kind) { return gate_traits(kind).arity; }

// Whether a kind carries an angle (today RX, RY, RZ): the kernels then use params[0] when there is
// one, else the gate's angle, and the text forms show it.
constexpr bool has_angle(GateKind kind) { return gate_traits(kind).parameters > 0; }

// The variant's name ("I", "SX", "CX", ...); "?" for a value that is no kind.
constexpr const char* gate_name(GateKind kind) {
  const char* name = gate_traits(kind).name;
  return name != nullptr ? name : "?";
}

// The OpenQASM 3 statement of the kind ("id", "sx", "cx", ...); "?" for a value that is no kind.
constexpr const char* qasm_name(GateKind kind) {
  const char* name = gate_traits(kind).qasm_name;
  return name != nullptr ? name : "?";
}

namespace gate_traits_checks {

constexpr bool rows_complete() {
  for (std::size_t k = 0; k < kGateKindCount; ++k) {
    const GateTraits row = gate_traits(static_cast<GateKind>(k));
    if (row.name == nullptr || row.qasm_name == nullptr) return false;
    if (static_cast<std::size_t>(row.kind) != k) return false;
  }
  // Past the last kind there is none: kGateKindCount is not too small.
  return gate_traits(static_cast<GateKind>(kGateKindCount)).name == nullptr;
}

constexpr bool rows_consistent() {
  for (std::size_t k = 0; k < kGateKindCount; ++k) {
    const GateTraits row = gate_traits(static_cast<GateKind>(k));
    if (row.arity < 1 || row.arity > 2) return false;
    if (row.parameters > 1) return false;  // GateType holds one angle
    // A phase needs no amplitude of another rank.
    if (row.diagonal && row.exchanges_on_global) return false;
  }
  return true;
}

}  // namespace gate_traits_checks

static_assert(gate_traits_checks::rows_complete(),
              "every GateKind needs its row in gate_traits(), and kGateKindCount their number");
static_assert(gate_traits_checks::rows_consistent(),
              "a gate traits row is out of range or contradicts itself");

}  // namespace zelt

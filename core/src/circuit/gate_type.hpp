#pragma once

#include <cstdint>
#include <string>

namespace zelt {

// The gate kinds, in declaration order.
enum class GateKind : std::uint8_t { I, X, Y, Z, H, S, SX, T, RX, RY, RZ, CX, CZ, SWAP };

// A gate kind and, for the three rotations only, its angle in radians. A plain value.
struct GateType {
  GateKind kind = GateKind::I;
  double angle = 0.0;  // meaningful for RX, RY and RZ only

  static constexpr GateType I() { return {GateKind::I, 0.0}; }
  static constexpr GateType X() { return {GateKind::X, 0.0}; }
  static constexpr GateType Y() { return {GateKind::Y, 0.0}; }
  static constexpr GateType Z() { return {GateKind::Z, 0.0}; }
  static constexpr GateType H() { return {GateKind::H, 0.0}; }
  static constexpr GateType S() { return {GateKind::S, 0.0}; }
  static constexpr GateType SX() { return {GateKind::SX, 0.0}; }
  static constexpr GateType T() { return {GateKind::T, 0.0}; }
  static constexpr GateType RX(double angle) { return {GateKind::RX, angle}; }
  static constexpr GateType RY(double angle) { return {GateKind::RY, angle}; }
  static constexpr GateType RZ(double angle) { return {GateKind::RZ, angle}; }
  static constexpr GateType CX() { return {GateKind::CX, 0.0}; }
  static constexpr GateType CZ() { return {GateKind::CZ, 0.0}; }
  static constexpr GateType SWAP() { return {GateKind::SWAP, 0.0}; }

  constexpr bool is_rotation() const {
    return kind == GateKind::RX || kind == GateKind::RY || kind == GateKind::RZ;
  }
};

// The number of qubits a kind acts on: 2 for CX (control, target), CZ and SWAP, 1 for the others.
// Every switch over the kinds that depends on it goes through here.
constexpr std::uint64_t qubit_count(GateKind kind) {
  switch (kind) {
    case GateKind::CX:
    case GateKind::CZ:
    case GateKind::SWAP:
      return 2;
    case GateKind::I:
    case GateKind::X:
    case GateKind::Y:
    case GateKind::Z:
    case GateKind::H:
    case GateKind::S:
    case GateKind::SX:
    case GateKind::T:
    case GateKind::RX:
    case GateKind::RY:
    case GateKind::RZ:
      return 1;
  }
  return 1;  // unreachable: every enumerator is listed above
}

// Two gate values are equal when their kinds are, and for rotations their angles too.
bool operator==(const GateType& a, const GateType& b);

// The variant's name ("I", "SX", "CX", ...).
const char* gate_name(GateKind kind);

// The text form: the name, and for a rotation "(angle)" with the angle in its shortest form, as in
// RX(0.5), RZ(1.0), RY(1e-5).
std::string to_string(const GateType& gate);

}  // namespace zelt

#pragma once

#include <cstdint>
#include <string>

#include "zelt/core/circuit/gate_traits.hpp"

namespace zelt {

// A gate kind and, for the kinds with an angle (has_angle: RX, RY, RZ) only, its angle in radians.
// A plain value.
struct GateType {
  GateKind kind = GateKind::I;
  double angle = 0.0;  // meaningful for the kinds with an angle only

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

  // Whether the kind carries an angle (gate_traits.hpp).
  constexpr bool has_angle() const { return zelt::has_angle(kind); }
  // The same as has_angle(), under the name of the kinds that carry one today.
  constexpr bool is_rotation() const { return has_angle(); }
};

// Two gate values are equal when their kinds are, and for kinds with an angle their angles too.
bool operator==(const GateType& a, const GateType& b);

// The text form: the name, and for a kind with an angle "(angle)" with the angle in its shortest
// form, as in RX(0.5), RZ(1.0), RY(1e-5).
std::string to_string(const GateType& gate);

}  // namespace zelt

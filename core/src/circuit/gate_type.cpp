#include "zelt/core/circuit/gate_type.hpp"

#include "zelt/core/util/float_text.hpp"

namespace zelt {

bool operator==(const GateType& a, const GateType& b) {
  if (a.kind != b.kind) return false;
  // Bitwise-minded comparison would separate 0.0 and -0.0; angles compare as numbers.
  return !a.is_rotation() || a.angle == b.angle;
}

const char* gate_name(GateKind kind) {
  switch (kind) {
    case GateKind::I:
      return "I";
    case GateKind::X:
      return "X";
    case GateKind::Y:
      return "Y";
    case GateKind::Z:
      return "Z";
    case GateKind::H:
      return "H";
    case GateKind::S:
      return "S";
    case GateKind::SX:
      return "SX";
    case GateKind::T:
      return "T";
    case GateKind::RX:
      return "RX";
    case GateKind::RY:
      return "RY";
    case GateKind::RZ:
      return "RZ";
    case GateKind::CX:
      return "CX";
    case GateKind::CZ:
      return "CZ";
    case GateKind::SWAP:
      return "SWAP";
  }
  return "?";  // unreachable: every enumerator is listed above
}

std::string to_string(const GateType& gate) {
  std::string text = gate_name(gate.kind);
  if (gate.is_rotation()) {
    text.push_back('(');
    text += format_shortest_debug(gate.angle);
    text.push_back(')');
  }
  return text;
}

}  // namespace zelt

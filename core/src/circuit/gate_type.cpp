#include "zelt/core/circuit/gate_type.hpp"

#include "util/float_text.hpp"

namespace zelt {

bool operator==(const GateType& a, const GateType& b) {
  if (a.kind != b.kind) return false;
  // Bitwise-minded comparison would separate 0.0 and -0.0; angles compare as numbers.
  return !a.has_angle() || a.angle == b.angle;
}

std::string to_string(const GateType& gate) {
  std::string text = gate_name(gate.kind);
  if (gate.has_angle()) {
    text.push_back('(');
    text += format_shortest_debug(gate.angle);
    text.push_back(')');
  }
  return text;
}

}  // namespace zelt

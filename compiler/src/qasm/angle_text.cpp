/*
 * Appends non-finite values as words, and finite ones as shortest digits written positionally.
 */
#include "qasm/angle_text.hpp"

#include "util/float_text.hpp"

namespace zelt {

void append_angle(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  append_positional(out, shortest_digits(value), /*keep_point=*/false);
}

}  // namespace zelt

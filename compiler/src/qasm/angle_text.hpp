#pragma once

#include <string>

namespace zelt {

// The OpenQASM form of an angle: shortest round-trip digits in plain positional notation, never an
// exponent, no fraction for integral values ("2", "0", "-0", "0.0000001"); "NaN", "inf", "-inf".
// (std::to_chars in fixed form without a precision writes the exact binary value of large
// magnitudes, 99999999999999991611392 for 1e23, not the shortest digits.)
void append_angle(std::string& out, double value);

}  // namespace zelt

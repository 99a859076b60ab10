#pragma once

#include <string>

// Text forms of 64-bit floats used in the system's output. All of them are exact: the digits are
// either the shortest that read back to the same value, or correctly rounded with ties to even.
namespace zelt {

// Fixed point with exactly `digits` digits after the point, correctly rounded (ties to even), never
// an exponent; "-" for every negative value including -0.0; "NaN", "inf", "-inf".
std::string format_fixed(double value, int digits);

// The gate-angle form: shortest round-trip digits; exponent form ("1e-5", "1.5e-5", "1e16") when
// the magnitude is at least 1e16 or non-zero below 1e-4, otherwise positional with at least one
// digit after the point ("1.0", "0.0001"); "-0.0", "NaN", "inf", "-inf".
std::string format_shortest_debug(double value);

// The shortest decimal that reads back to the same finite value, as a digit string d1 d2 ... dk
// (no leading zeros except for zero itself) and the decimal exponent of d1.
struct ShortestDigits {
  bool negative;
  std::string digits;
  int exponent;
};
ShortestDigits shortest_digits(double value);

// Appends "NaN", "inf" or "-inf" and returns true for a value that is not finite; non-finite values
// share one spelling in every form.
bool append_non_finite(std::string& out, double value);

// Appends d1 d2 ... dk times 10^exponent in positional notation; with keep_point an integral value
// still gets ".0".
void append_positional(std::string& out, const ShortestDigits& d, bool keep_point);

}  // namespace zelt

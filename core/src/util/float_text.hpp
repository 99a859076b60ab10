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

// The OpenQASM form: shortest round-trip digits in plain positional notation, never an exponent,
// no fraction for integral values ("2", "0", "-0", "0.0000001"); "NaN", "inf", "-inf".
std::string format_shortest_plain(double value);

// Appends format_shortest_plain(value) to out.
void append_shortest_plain(std::string& out, double value);

}  // namespace zelt

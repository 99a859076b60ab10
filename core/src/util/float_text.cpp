/*
 * Turns doubles into text through std::to_chars, which ignores the locale. The shortest form is
 * split into sign, digits and exponent, from which the layout is then chosen; the fixed form is
 * written directly. Both formatters deal with NaN and infinities first, because the digit
 * splitting expects a finite value.
 */
#include "util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zelt {
ShortestDigits shortest_digits(double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  ShortestDigits out{false, {}, 0};
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  // 1.5e-05 splits into digits "15" and exponent -5.
  const std::size_t e = text.find('e');
  for (char ch : text.substr(0, e)) {
    if (ch != '.') out.digits.push_back(ch);
  }
  std::string_view exponent = text.substr(e + 1);
  // std::from_chars accepts a minus but no plus: with the sign left in, "+16" would fail to parse
  // and the exponent would stay 0.
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  return out;
}

bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

void append_positional(std::string& out, const ShortestDigits& d, bool keep_point) {
  if (d.negative) out.push_back('-');
  const int k = static_cast<int>(d.digits.size());
  // Digits "15" with exponent -3 get two zeros after the point: 0.0015.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return;
  }
  const int integer_digits = d.exponent + 1;
  // No digit falls after the point: "12" with exponent 3 is padded to 1200. Otherwise the point
  // splits the digits, as "1234" with exponent 1 gives 12.34.
  if (integer_digits >= k) {
    out += d.digits;
    out.append(static_cast<std::size_t>(integer_digits - k), '0');
    if (keep_point) out += ".0";
    return;
  }
  out.append(d.digits, 0, static_cast<std::size_t>(integer_digits));
  out.push_back('.');
  out.append(d.digits, static_cast<std::size_t>(integer_digits), std::string::npos);
}

std::string format_fixed(double value, int digits) {
  std::string out;
  if (append_non_finite(out, value)) return out;
  // 309 integer digits at most, a sign, a point and the fraction.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  out.assign(buffer, result.ptr);
  return out;
}

std::string format_shortest_debug(double value) {
  std::string out;
  if (append_non_finite(out, value)) return out;
  const ShortestDigits d = shortest_digits(value);
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form and comes out as "0.0" or "-0.0".
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    // Written from the integer, the exponent loses the padding of std::to_chars: "e-05" becomes
    // "e-5".
    out += std::to_string(d.exponent);
    return out;
  }
  append_positional(out, d, /*keep_point=*/true);
  return out;
}

}  // namespace zelt

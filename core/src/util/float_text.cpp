#include "zelt/core/util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zelt {
namespace {

// The shortest decimal that reads back to the same finite value, as a digit string d1 d2 ... dk
// (no leading zeros except for zero itself) and the decimal exponent of d1.
struct ShortestDigits {
  bool negative;
  std::string digits;
  int exponent;
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  ShortestDigits out{false, {}, 0};
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char ch : text.substr(0, e)) {
    if (ch != '.') out.digits.push_back(ch);
  }
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  return out;
}

// Non-finite values share one spelling in every form.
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

// Positional notation of d1 d2 ... dk times 10^exponent; with keep_point an integral value still
// gets ".0".
void append_positional(std::string& out, const ShortestDigits& d, bool keep_point) {
  if (d.negative) out.push_back('-');
  const int k = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return;
  }
  const int integer_digits = d.exponent + 1;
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

}  // namespace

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
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
    return out;
  }
  append_positional(out, d, /*keep_point=*/true);
  return out;
}

void append_shortest_plain(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  append_positional(out, shortest_digits(value), /*keep_point=*/false);
}

std::string format_shortest_plain(double value) {
  std::string out;
  append_shortest_plain(out, value);
  return out;
}

}  // namespace zelt

/*
 * Turns text such as "Z0 X1" into a list of qubit and operator pairs. The parser walks the input
 * one decoded character at a time, cuts it at Unicode whitespace, and hands each run between to
 * the token parser, which splits off the first character and reads the rest as the index. Factors
 * keep their text order, repeated qubits are not merged, and blank input gives an empty list.
 */
#include "observable/pauli_text.hpp"

#include <cstdint>
#include <limits>

#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

// One decoded character: its code point and its length in bytes. A byte that does not start a
// well-formed sequence stands for itself (length 1, not whitespace), so every input is walkable.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code_point = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
  if (at + length > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0, a no-break
    // space.
    code_point = (code_point << 6) | (byte(k) & 0x3F);
  }
  return {code_point, length};
}

// Reads [+]digits as an unsigned 64-bit value.
bool parse_index(std::string_view text, std::uint64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t result = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying: with result 1844674407370955161, digit 5 still fits
    // exactly, while digit 6 lowers the limit to ...160 and is refused.
    if (result > (kMax - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

PauliFactor parse_token(std::string_view token) {
  // The first character is skipped whole, so "é0" has a valid index and fails on its operator,
  // while a lone "Z" fails on its empty index.
  const std::size_t letter_length = decode_at(token, 0).length;
  std::uint64_t qubit = 0;
  if (!parse_index(token.substr(letter_length), qubit)) throw InvalidInput(kInvalidQubitIndex);
  if (letter_length == 1) {
    switch (token.front()) {
      case 'I':
        return {qubit, Pauli::I};
      case 'X':
        return {qubit, Pauli::X};
      case 'Y':
        return {qubit, Pauli::Y};
      case 'Z':
        return {qubit, Pauli::Z};
      default:
        break;
    }
  }
  throw InvalidInput(kInvalidPauliOperator);
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<PauliFactor> parse_pauli_string(std::string_view utf8) {
  std::vector<PauliFactor> factors;
  std::size_t at = 0;
  while (at < utf8.size()) {
    // Skip whitespace, then take the run of non-whitespace characters that follows.
    Decoded d = decode_at(utf8, at);
    if (is_unicode_whitespace(d.code_point)) {
      at += d.length;
      continue;
    }
    // The character here is not whitespace, so the inner loop advances at least once and the token
    // is never empty, as parse_token requires.
    const std::size_t start = at;
    while (at < utf8.size()) {
      d = decode_at(utf8, at);
      if (is_unicode_whitespace(d.code_point)) break;
      at += d.length;
    }
    factors.push_back(parse_token(utf8.substr(start, at - start)));
  }
  return factors;
}

}  // namespace zelt

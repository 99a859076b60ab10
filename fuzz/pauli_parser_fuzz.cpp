// Coverage-guided fuzzing of the Pauli text-notation parser against a model written here from the
// notation's rules alone.
//
// Python hands the parser well-formed UTF-8 only, so inputs that are well-formed UTF-8 are checked
// in full: the same factors, or the same message, as the model. Other byte strings are parsed too,
// for the sanitizers, and must give factors or one of the two messages, nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observable/pauli_text.hpp"
#include "zelt/core/util/error.hpp"

namespace {

using zelt::Pauli;
using zelt::PauliFactor;

// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char b0 = at(i);
    std::size_t length;
    char32_t cp;
    char32_t min;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

// The Unicode White_Space property, listed code point by code point.
constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool white(char32_t c) {
  for (char32_t w : kWhiteSpace) {
    if (w == c) return true;
  }
  return false;
}

struct ModelResult {
  std::vector<PauliFactor> factors;
  const char* error = nullptr;  // nullptr when the parse succeeds
};

// "[+]digits" as an unsigned 64-bit value, compared as decimal text against 2^64 - 1.
std::optional<std::uint64_t> model_index(const std::u32string& text) {
  std::size_t start = 0;
  if (!text.empty() && text[0] == U'+') start = 1;
  if (start == text.size()) return std::nullopt;
  std::string digits;
  for (std::size_t k = start; k < text.size(); ++k) {
    if (text[k] < U'0' || text[k] > U'9') return std::nullopt;
    digits.push_back(static_cast<char>(text[k]));
  }
  const std::size_t nonzero = digits.find_first_not_of('0');
  if (nonzero == std::string::npos) return 0;
  digits.erase(0, nonzero);
  static const std::string kMax = "18446744073709551615";
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  return std::strtoull(digits.c_str(), nullptr, 10);
}

ModelResult model_parse(const std::vector<char32_t>& text) {
  ModelResult result;
  std::vector<std::u32string> tokens;
  std::u32string current;
  for (char32_t c : text) {
    if (white(c)) {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(current);
  for (const std::u32string& token : tokens) {
    const std::optional<std::uint64_t> index = model_index(token.substr(1));
    if (!index) {
      result.factors.clear();
      result.error = zelt::kInvalidQubitIndex;
      return result;
    }
    Pauli op;
    switch (token[0]) {
      case U'I':
        op = Pauli::I;
        break;
      case U'X':
        op = Pauli::X;
        break;
      case U'Y':
        op = Pauli::Y;
        break;
      case U'Z':
        op = Pauli::Z;
        break;
      default:
        result.factors.clear();
        result.error = zelt::kInvalidPauliOperator;
        return result;
    }
    result.factors.push_back({*index, op});
  }
  return result;
}

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "pauli_parser_fuzz: %s for input of %zu bytes:", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<PauliFactor> factors;
  const char* error = nullptr;
  try {
    factors = zelt::parse_pauli_string(input);
  } catch (const zelt::InvalidInput& e) {
    error = e.what();
  }
  if (error != nullptr && std::string_view(error) != zelt::kInvalidQubitIndex &&
      std::string_view(error) != zelt::kInvalidPauliOperator) {
    fail("unknown message", input);
  }

  const std::optional<std::vector<char32_t>> text = decode_utf8(input);
  if (!text) return 0;
  const ModelResult expected = model_parse(*text);
  if ((error == nullptr) != (expected.error == nullptr))
    fail("success differs from the model", input);
  if (error != nullptr && std::string_view(error) != expected.error)
    fail("message differs from the model", input);
  if (error == nullptr && factors != expected.factors) fail("factors differ from the model", input);
  return 0;
}

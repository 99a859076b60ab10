#pragma once

#include <string_view>
#include <vector>

#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {

// The two messages of a malformed Pauli string's InvalidInput.
inline constexpr const char* kInvalidQubitIndex = "Invalid qubit index";
inline constexpr const char* kInvalidPauliOperator = "Invalid Pauli operator (use I, X, Y, Z)";

// Whether a code point is in the Unicode White_Space set.
bool is_unicode_whitespace(char32_t code_point);

// Parses the text notation of a Pauli string ("Z0 X1 Y2"), given as UTF-8: tokens are the maximal
// runs of non-whitespace characters; each token is an operator letter (its first character)
// followed by an unsigned 64-bit decimal index ("+" allowed once, leading zeros allowed). The index
// is checked before the letter. Throws InvalidInput with kInvalidQubitIndex or
// kInvalidPauliOperator at the first bad token; nothing is returned then.
std::vector<PauliFactor> parse_pauli_string(std::string_view utf8);

}  // namespace zelt

#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "zelt/core/dispatch/isa.hpp"

namespace zelt::testing {

// A double's bits: the tests compare results bit for bit, and NaN with NaN.
inline std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Every instruction-set variant of the kernels that this CPU runs, the baseline first.
inline const std::vector<Isa> kVariants(supported_isas().begin(), supported_isas().end());

}  // namespace zelt::testing

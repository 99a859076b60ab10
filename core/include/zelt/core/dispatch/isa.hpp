#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zelt/core/util/error.hpp"

namespace zelt {

// The instruction-set variants the hot kernels are compiled for. Every variant gives the same bits:
// the same products and additions in the same order, no fused multiply-add.
//   Baseline: x86-64-v2 (SSE4.2, popcnt), or whatever the target is off x86-64
//   Avx2:     AVX2 without FMA
//   Avx512:   AVX-512 F/BW/DQ/VL and VPOPCNTDQ (the energy's parities); a CPU with AVX-512 but
//             without VPOPCNTDQ runs the Avx2 variant
enum class Isa : std::uint8_t { Baseline, Avx2, Avx512 };

const char* isa_name(Isa isa);

// Whether this build holds the variant and this CPU (and its operating system) can run it.
bool isa_supported(Isa isa);

// The best supported variant, found once, on first use, from the CPU's feature flags.
Isa detected_isa();

// Every supported variant, Baseline first.
std::span<const Isa> supported_isas();

// Throws InternalError unless isa_supported(isa), so that tests and benchmarks can force any
// supported variant and nothing else.
void require_supported(Isa isa);

// A kernel family's tables, one per variant: the x86 variants' are null in a build that does not
// compile them.
template <class Table>
struct VariantTables {
  const Table* baseline = nullptr;
  const Table* avx2 = nullptr;
  const Table* avx512 = nullptr;

  // The table of `isa`; throws InternalError for a variant this CPU lacks or this build did not
  // compile. `family` names the kernels in the message.
  const Table& of(Isa isa, const char* family) const {
    require_supported(isa);
    const Table* table = nullptr;
    switch (isa) {
      case Isa::Baseline:
        table = baseline;
        break;
      case Isa::Avx2:
        table = avx2;
        break;
      case Isa::Avx512:
        table = avx512;
        break;
    }
    if (table == nullptr) {
      throw InternalError(std::string("no ") + family + " for this instruction-set variant");
    }
    return *table;
  }
};

}  // namespace zelt

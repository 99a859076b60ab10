/*
 * Maps each instruction-set variant to a constant table of its kernels and block sizes. Lookup
 * checks CPU support before choosing a table, and the default lookup caches the one for the
 * detected variant.
 */
#include "zelt/core/dispatch/kernel_table.hpp"

#include <string>

#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

// Initialisers are positional and must follow KernelTable's field order. Static storage lets
// callers hold references to these tables indefinitely.
constexpr KernelTable kBaseline{Isa::Baseline, &energy_chunk_baseline, EnergyChunk::kChunkTerms, 4,
                                &gate_piece_baseline};
#if defined(ZELT_X86_VARIANTS)
constexpr KernelTable kAvx2{Isa::Avx2, &energy_chunk_avx2, EnergyChunk::kMaxChunkTerms, 4,
                            &gate_piece_avx2};
constexpr KernelTable kAvx512{Isa::Avx512, &energy_chunk_avx512, EnergyChunk::kMaxChunkTerms, 8,
                              &gate_piece_avx512};
#endif

}  // namespace

const KernelTable& kernel_table(Isa isa) {
  if (!isa_supported(isa)) {
    throw InternalError(std::string("instruction-set variant ") + isa_name(isa) +
                        " is not supported on this CPU");
  }
  switch (isa) {
    case Isa::Baseline:
      return kBaseline;
#if defined(ZELT_X86_VARIANTS)
    case Isa::Avx2:
      return kAvx2;
    case Isa::Avx512:
      return kAvx512;
#else
    // Without the x86 variants, detection lists Baseline alone, so the support check has already
    // thrown for these two.
    case Isa::Avx2:
    case Isa::Avx512:
      break;
#endif
  }
  throw InternalError("no kernel table for this instruction-set variant");
}

const KernelTable& default_kernel_table() {
  static const KernelTable& table = kernel_table(detected_isa());
  return table;
}

}  // namespace zelt

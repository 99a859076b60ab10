#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

constexpr EnergyKernels kBaseline{Isa::Baseline, &energy_chunk_baseline, EnergyChunk::kChunkTerms,
                                  4};
#if defined(ZELT_X86_VARIANTS)
constexpr EnergyKernels kAvx2{Isa::Avx2, &energy_chunk_avx2, EnergyChunk::kMaxChunkTerms, 4};
constexpr EnergyKernels kAvx512{Isa::Avx512, &energy_chunk_avx512, EnergyChunk::kMaxChunkTerms, 8};
#endif

}  // namespace

const EnergyKernels& energy_kernels(Isa isa) {
  require_supported(isa);
  switch (isa) {
    case Isa::Baseline:
      return kBaseline;
#if defined(ZELT_X86_VARIANTS)
    case Isa::Avx2:
      return kAvx2;
    case Isa::Avx512:
      return kAvx512;
#else
    case Isa::Avx2:
    case Isa::Avx512:
      break;
#endif
  }
  throw InternalError("no energy kernels for this instruction-set variant");
}

const EnergyKernels& default_energy_kernels() {
  static const EnergyKernels& kernels = energy_kernels(detected_isa());
  return kernels;
}

}  // namespace zelt

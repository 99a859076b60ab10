/*
 * Ties each instruction-set variant's chunk kernel to its chunk size limit and looks up the entry
 * for a given Isa or the detected one; without ZELT_X86_VARIANTS the table lists the baseline
 * alone.
 */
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
constexpr VariantTables<EnergyKernels> kTables{&kBaseline, &kAvx2, &kAvx512};
#else
constexpr VariantTables<EnergyKernels> kTables{&kBaseline};
#endif

}  // namespace

const EnergyKernels& energy_kernels(Isa isa) { return kTables.of(isa, "energy kernels"); }

const EnergyKernels& default_energy_kernels() {
  // Detection and lookup run on the first call, and threads that arrive meanwhile wait for the
  // result.
  static const EnergyKernels& kernels = energy_kernels(detected_isa());
  return kernels;
}

}  // namespace zelt

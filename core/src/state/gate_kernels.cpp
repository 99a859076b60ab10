/*
 * Pairs each instruction-set variant with its compiled gate walk and looks up the table for a
 * given or the detected one. Without ZELT_X86_VARIANTS the baseline is the sole entry.
 */
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/prepared_gate.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

constexpr GateKernels kBaseline{Isa::Baseline, &gate_piece_baseline};
#if defined(ZELT_X86_VARIANTS)
constexpr GateKernels kAvx2{Isa::Avx2, &gate_piece_avx2};
constexpr GateKernels kAvx512{Isa::Avx512, &gate_piece_avx512};
constexpr VariantTables<GateKernels> kTables{&kBaseline, &kAvx2, &kAvx512};
#else
constexpr VariantTables<GateKernels> kTables{&kBaseline};
#endif

}  // namespace

const GateKernels& gate_kernels(Isa isa) { return kTables.of(isa, "gate kernels"); }

const GateKernels& default_gate_kernels() {
  // Looked up once, at the first call; later calls return the same reference.
  static const GateKernels& kernels = gate_kernels(detected_isa());
  return kernels;
}

}  // namespace zelt

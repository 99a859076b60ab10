#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/prepared_gate.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

constexpr GateKernels kBaseline{Isa::Baseline, &gate_piece_baseline};
#if defined(ZELT_X86_VARIANTS)
constexpr GateKernels kAvx2{Isa::Avx2, &gate_piece_avx2};
constexpr GateKernels kAvx512{Isa::Avx512, &gate_piece_avx512};
#endif

}  // namespace

const GateKernels& gate_kernels(Isa isa) {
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
  throw InternalError("no gate kernels for this instruction-set variant");
}

const GateKernels& default_gate_kernels() {
  static const GateKernels& kernels = gate_kernels(detected_isa());
  return kernels;
}

}  // namespace zelt

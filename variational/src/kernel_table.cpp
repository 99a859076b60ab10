#include <string>

#include "zelt/core/util/error.hpp"
#include "zelt/variational/passes.hpp"

namespace zelt::variational {

const PassKernels& pass_kernels(Isa isa) {
  if (!isa_supported(isa)) {
    throw InternalError(std::string("instruction-set variant ") + isa_name(isa) +
                        " is not supported on this CPU");
  }
  switch (isa) {
    case Isa::Baseline:
      return baseline::kPassKernels;
#if defined(ZELT_X86_VARIANTS)
    case Isa::Avx2:
      return avx2::kPassKernels;
    case Isa::Avx512:
      return avx512::kPassKernels;
#else
    case Isa::Avx2:
    case Isa::Avx512:
      break;
#endif
  }
  throw InternalError("no pass table for this instruction-set variant");
}

}  // namespace zelt::variational

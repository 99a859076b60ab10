/*
 * Maps an instruction set to its table of pass kernels, with AVX2 and AVX-512 entries only under
 * ZELT_X86_VARIANTS.
 */
#include "passes.hpp"
#include "zelt/core/dispatch/isa.hpp"

namespace zelt::variational {
namespace {

#if defined(ZELT_X86_VARIANTS)
constexpr VariantTables<PassKernels> kTables{&baseline::kPassKernels, &avx2::kPassKernels,
                                             &avx512::kPassKernels};
#else
constexpr VariantTables<PassKernels> kTables{&baseline::kPassKernels};
#endif

}  // namespace

// The tables have static storage, so evaluators can keep the returned address.
const PassKernels& pass_kernels(Isa isa) { return kTables.of(isa, "pass table"); }

}  // namespace zelt::variational

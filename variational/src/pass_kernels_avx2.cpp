// The passes compiled for AVX2: the same arithmetic as the baseline, which the compiler may carry
// out on wider vectors (separate multiplies and additions, no fused multiply-add).
#define ZELT_PASS_VARIANT avx2
#define ZELT_PASS_ISA Isa::Avx2
#include "pass_body.hpp"

// The passes compiled for AVX-512 with its vector population count: the same arithmetic as the
// baseline on wider vectors.
#define ZELT_PASS_VARIANT avx512
#define ZELT_PASS_ISA Isa::Avx512
#include "pass_body.hpp"

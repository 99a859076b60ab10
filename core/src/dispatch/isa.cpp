/*
 * Probes the CPU once for the instruction-set variants it can run and answers every query from
 * that cached list. The list runs from Baseline upwards, so its last entry is the detected
 * variant.
 */
#include "zelt/core/dispatch/isa.hpp"

#include <array>
#include <string>

#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

struct Detected {
  std::array<Isa, 3> supported{};
  std::size_t count = 0;
};

Detected detect() {
  Detected d;
  // Added unconditionally, so count is at least 1 and detected_isa can index count - 1.
  d.supported[d.count++] = Isa::Baseline;
#if defined(ZELT_X86_VARIANTS)
  // Also checks that the operating system saves the vector registers (XCR0).
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) d.supported[d.count++] = Isa::Avx2;
  // All five features are required together; a CPU with AVX2 but only some of these ends with
  // {Baseline, Avx2}, and detected_isa returns supported[1], Avx2.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vpopcntdq")) {
    d.supported[d.count++] = Isa::Avx512;
  }
#endif
  return d;
}

const Detected& detected() {
  // Initialised on first use, even under concurrent calls, and kept until exit, so spans from
  // supported_isas stay valid.
  static const Detected d = detect();
  return d;
}

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Baseline:
      return "baseline";
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512:
      return "avx512";
  }
  return "unknown";
}

bool isa_supported(Isa isa) {
  for (Isa s : supported_isas()) {
    if (s == isa) return true;
  }
  return false;
}

Isa detected_isa() {
  const Detected& d = detected();
  return d.supported[d.count - 1];
}

std::span<const Isa> supported_isas() {
  const Detected& d = detected();
  return {d.supported.data(), d.count};
}

void require_supported(Isa isa) {
  if (!isa_supported(isa)) {
    throw InternalError(std::string("instruction-set variant ") + isa_name(isa) +
                        " is not supported on this CPU");
  }
}

}  // namespace zelt

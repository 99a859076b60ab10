#pragma once

#include <cstddef>
#include <cstdint>

#include "zelt/core/dispatch/isa.hpp"

// The inner kernel of the grouped energy, compiled once per instruction-set variant. This header
// holds no inline code: the variants' translation units are built with their own target flags, and
// an inline function emitted there could be the copy that the linker keeps for everyone.
namespace zelt {

// Terms that one walk over a leaf of rows updates: up to kChunkTerms for the baseline kernel, up to
// kMaxChunkTerms for the vector kernels, as their kernel table says. Term k has flip mask
// flips[slot[k]], phase mask phase_masks[k] and base quarter turns base_turns[k]; flips holds the
// `distinct` flip masks of the chunk. Amplitudes are (re, im) pairs of doubles.
struct EnergyChunk {
  static constexpr std::size_t kChunkTerms = 16;
  static constexpr std::size_t kMaxChunkTerms = 64;

  const double* amps;      // the rows a_i, (re, im) pairs
  const double* partners;  // where a_{i ^ flip} is read: amps itself for a whole state
  const std::uint64_t* flips;
  std::size_t distinct;
  const std::uint8_t* slot;
  const std::uint64_t* phase_masks;
  const std::uint32_t* base_turns;
  std::size_t count;
};

// Writes to out[k], k < count, the sum of v_k(i) over rows [b, e) in index order, started from
// -0.0; v_k(i) is Re(conj(a_i) i^turns a_{i ^ flip}) by the formulas of pauli_masks.hpp.
using EnergyChunkKernel = void (*)(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e,
                                   double* out);

void energy_chunk_baseline(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e, double* out);
void energy_chunk_avx2(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e, double* out);
void energy_chunk_avx512(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e, double* out);

// The energy kernels of one instruction-set variant.
struct EnergyKernels {
  Isa isa;
  EnergyChunkKernel energy_chunk;
  std::size_t energy_chunk_terms;  // most terms per energy_chunk call
  // Fewest terms per work item when the energy cuts its blocks for the pool: one vector's lanes.
  // A block of two vectors walks them together, which hides an addition's latency, but on a
  // sum of few terms the pool then has too few items to occupy its threads (bench/README.md).
  std::size_t energy_min_block_terms;
};

// The energy kernels of `isa`; throws InternalError when this CPU cannot run that variant.
const EnergyKernels& energy_kernels(Isa isa);

// The energy kernels of detected_isa(), chosen once.
const EnergyKernels& default_energy_kernels();

}  // namespace zelt

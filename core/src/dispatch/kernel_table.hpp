#pragma once

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/state/prepared_gate.hpp"

namespace zelt {

// The kernels of one instruction-set variant. A search keeps the table it evaluates with in its
// evaluation context; by default that is the table of the detected variant.
struct KernelTable {
  Isa isa;
  EnergyChunkKernel energy_chunk;
  std::size_t energy_chunk_terms;  // most terms per energy_chunk call
  // Fewest terms per work item when the energy cuts its blocks for the pool: one vector's lanes.
  // A block of two vectors walks them together, which hides an addition's latency, but on a
  // sum of few terms the pool then has too few items to occupy its threads (bench/README.md).
  std::size_t energy_min_block_terms;
  GatePieceKernel gate_piece;
};

// The table of `isa`; throws InternalError when this CPU cannot run that variant, so that tests and
// benchmarks can force any supported variant and nothing else.
const KernelTable& kernel_table(Isa isa);

// The table of detected_isa(), chosen once.
const KernelTable& default_kernel_table();

}  // namespace zelt

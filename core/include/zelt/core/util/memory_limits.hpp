#pragma once

#include <cstdint>
#include <string>

namespace zelt {

// The bytes this process can still obtain: the smallest of the system's available memory
// (MemAvailable), what every memory cgroup on the path from the process's group to the root has
// left (v1 memory.limit_in_bytes - memory.usage_in_bytes, v2 memory.max - memory.current), and
// what the address-space and data-segment limits (RLIMIT_AS, RLIMIT_DATA) leave beside what the
// process has mapped already.
std::uint64_t available_memory_bytes();

// The size of a transparent huge page when the kernel may back the blocks with them (its mode,
// /sys/kernel/mm/transparent_hugepage/enabled, is "always" or "madvise": the blocks ask for huge
// pages), otherwise 0. `mode` is the text of that file, `pmd_size` of hpage_pmd_size beside it.
std::uint64_t huge_page_bytes(const std::string& mode, const std::string& pmd_size);
// The same, read from the kernel's files.
std::uint64_t huge_page_bytes();

// What a search takes beside the bytes of the blocks it writes, as measured under memory cgroups
// (docs/reliability.md, F10), for `written` bytes of blocks, a pool of `threads` (the calling
// thread included) and `faulting` threads that can write fresh pages of a block at once:
// - a fixed 4 MiB: the start state's one written page, which may be a huge page, and the search's
//   small allocations;
// - 256 KiB per thread of the pool: its stack, its malloc arena, its kernel stack and the charge
//   that the kernel batches per processor;
// - one huge page per faulting thread: threads that fault the same huge page at once are each
//   charged a whole one, and all but one hand theirs back afterwards, so for a moment each of them
//   holds a page beyond the block (a cgroup at its limit kills rather than waits for them);
// - the page tables: 4 KiB per 2 MiB written, also where huge pages back the block (the kernel
//   keeps a table in reserve beside each one).
std::uint64_t working_margin_bytes(std::uint64_t written, std::uint64_t threads,
                                   std::uint64_t faulting);

// "{what} needs {x} GiB but only {y} GiB of memory is available", in GiB when both sizes show
// there, otherwise in the largest of MiB and KiB that shows them, or else in bytes.
std::string memory_refusal(const std::string& what, std::uint64_t needed, std::uint64_t available);

// Throws OutOfMemory with memory_refusal's message when `bytes` exceed available_memory_bytes().
void ensure_memory_for(std::uint64_t bytes, const std::string& what);

// The same for blocks that map `mapped` bytes but write only `written` of them (a block's pages
// take memory when first written): the address-space and data-segment limits must leave `mapped`,
// the system's and the cgroups' available memory `written`. The message names the one that fails,
// the limits first.
void ensure_memory_for(std::uint64_t written, std::uint64_t mapped, const std::string& what);

}  // namespace zelt

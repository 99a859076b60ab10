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

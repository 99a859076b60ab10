#include "zelt/core/util/memory_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "zelt/core/util/error.hpp"
#include "zelt/core/util/process_limits.hpp"

namespace zelt {
namespace {

std::string gib(std::uint64_t bytes) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30) << " GiB";
  return text.str();
}

// What pages written from now on can still take: the system's available memory and the cgroups'.
std::uint64_t writable_left() {
  return std::min(proc_kib_field("/proc/meminfo", "MemAvailable:"),
                  cgroup_room({"memory", "memory.limit_in_bytes", "memory.usage_in_bytes",
                               "memory.max", "memory.current"}));
}

// What mappings made from now on can still take: the address-space and data-segment limits.
std::uint64_t mappable_left() {
  return std::min(rlimit_room(RLIMIT_AS, "VmSize:"), rlimit_room(RLIMIT_DATA, "VmData:"));
}

[[noreturn]] void throw_too_little(const std::string& what, std::uint64_t bytes,
                                   std::uint64_t available) {
  throw OutOfMemory(what + " needs " + gib(bytes) + " but only " + gib(available) +
                    " of memory is available");
}

}  // namespace

std::uint64_t available_memory_bytes() { return std::min(writable_left(), mappable_left()); }

void ensure_memory_for(std::uint64_t bytes, const std::string& what) {
  const std::uint64_t available = available_memory_bytes();
  if (bytes > available) throw_too_little(what, bytes, available);
}

void ensure_memory_for(std::uint64_t written, std::uint64_t mapped, const std::string& what) {
  const std::uint64_t mappable = mappable_left();
  if (mapped > mappable) throw_too_little(what, mapped, mappable);
  const std::uint64_t writable = writable_left();
  if (written > writable) throw_too_little(what, written, writable);
}

}  // namespace zelt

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

}  // namespace

std::uint64_t available_memory_bytes() {
  std::uint64_t left = proc_kib_field("/proc/meminfo", "MemAvailable:");
  left = std::min(left, cgroup_room({"memory", "memory.limit_in_bytes", "memory.usage_in_bytes",
                                     "memory.max", "memory.current"}));
  left = std::min(left, rlimit_room(RLIMIT_AS, "VmSize:"));
  left = std::min(left, rlimit_room(RLIMIT_DATA, "VmData:"));
  return left;
}

void ensure_memory_for(std::uint64_t bytes, const std::string& what) {
  const std::uint64_t available = available_memory_bytes();
  if (bytes > available) {
    throw OutOfMemory(what + " needs " + gib(bytes) + " but only " + gib(available) +
                      " of memory is available");
  }
}

}  // namespace zelt

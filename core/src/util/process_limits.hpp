#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// Readers of what the operating system lets this process still take: cgroup limits (v1 and v2,
// every group on the path from the process's own up to the root) and resource limits. The memory
// admission of a search and the sizing of the thread pool both read through these.
namespace zelt {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// limit - used, 0 when used reaches the limit, kNoLimit when there is no limit.
inline std::uint64_t room_under(std::uint64_t limit, std::uint64_t used) {
  if (limit == kNoLimit) return kNoLimit;
  return limit > used ? limit - used : 0;
}

// A limit or usage as the kernel writes it: decimal digits alone. Anything else ("max", "1e12", a
// sign, an empty text) is no limit, kNoLimit, and so is a number beyond 64 bits.
std::uint64_t parse_limit(std::string_view text);

// The number of a one-line file (a cgroup's limit or usage) by parse_limit; kNoLimit when the file
// cannot be read.
std::uint64_t read_limit_file(const std::string& path);

// A "Key: <n> kB" field of a /proc file ("/proc/meminfo", "/proc/self/status") in bytes, saturated
// at kNoLimit; kNoLimit when the file or the field is missing or its number does not parse.
std::uint64_t proc_kib_field(const char* path, const char* key);

// The smallest limit - usage over the cgroups of this process, each group on the path to the root:
// in the cgroup v1 hierarchy that carries `controller` (files v1_limit, v1_usage) and in cgroup v2
// (files v2_limit, v2_usage). A limit file holding "max", or missing, is no limit.
struct CgroupFiles {
  const char* controller;
  const char* v1_limit;
  const char* v1_usage;
  const char* v2_limit;
  const char* v2_usage;
};
std::uint64_t cgroup_room(const CgroupFiles& files);

// The soft limit of `resource` (RLIMIT_AS, RLIMIT_DATA) less the bytes of the /proc/self/status
// field `status_key` ("VmSize:", "VmData:"); kNoLimit when unlimited.
std::uint64_t rlimit_room(int resource, const char* status_key);

}  // namespace zelt

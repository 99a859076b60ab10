#include "zelt/core/util/memory_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The value of a "Key: <n> kB" line of a /proc file, in bytes.
std::uint64_t proc_kib_field(const char* path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return kNoLimit;
}

// A number from a one-line cgroup file; "max" or an unreadable file means no limit.
std::uint64_t read_number(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text == "max") return kNoLimit;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return kNoLimit;
  }
}

// What is left under limit - usage in `dir` and each of its ancestors up to `root`.
std::uint64_t left_on_path(std::string dir, const std::string& root, const char* limit_file,
                           const char* usage_file) {
  std::uint64_t left = kNoLimit;
  while (true) {
    const std::uint64_t limit = read_number(dir + "/" + limit_file);
    if (limit != kNoLimit) {
      const std::uint64_t usage = read_number(dir + "/" + usage_file);
      const std::uint64_t used = usage == kNoLimit ? 0 : usage;
      left = std::min(left, limit > used ? limit - used : 0);
    }
    if (dir.size() <= root.size()) break;
    dir.resize(dir.find_last_of('/'));
  }
  return left;
}

struct Mount {
  std::string root;   // the hierarchy's path that is mounted
  std::string point;  // where it is mounted
};

// Mounts of cgroup file systems: v1 hierarchies that carry the memory controller, and v2.
void cgroup_mounts(std::vector<Mount>& v1_memory, std::vector<Mount>& v2) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, device, root, point, fstype, source, options;
    if (!(head >> id >> parent >> device >> root >> point)) continue;
    if (!(tail >> fstype >> source >> options)) continue;
    if (fstype == "cgroup2") {
      v2.push_back({root, point});
    } else if (fstype == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) {
      v1_memory.push_back({root, point});
    }
  }
}

// The folder of a cgroup path under a mount, or "" when the mount does not hold it.
std::string folder_of(const std::string& group, const Mount& mount) {
  if (mount.root == "/") return mount.point + (group == "/" ? "" : group);
  if (group.rfind(mount.root, 0) != 0) return "";
  return mount.point + group.substr(mount.root.size());
}

std::uint64_t cgroup_available() {
  std::vector<Mount> v1_memory, v2;
  cgroup_mounts(v1_memory, v2);
  std::uint64_t left = kNoLimit;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      for (const Mount& m : v2) {
        const std::string dir = folder_of(group, m);
        if (!dir.empty()) {
          left = std::min(left, left_on_path(dir, m.point, "memory.max", "memory.current"));
        }
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      for (const Mount& m : v1_memory) {
        const std::string dir = folder_of(group, m);
        if (!dir.empty()) {
          left = std::min(left, left_on_path(dir, m.point, "memory.limit_in_bytes",
                                             "memory.usage_in_bytes"));
        }
      }
    }
  }
  return left;
}

// What a resource limit leaves beside `used` bytes.
std::uint64_t rlimit_left(int resource, std::uint64_t used) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
  if (used == kNoLimit) used = 0;
  return cap > used ? cap - used : 0;
}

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
  left = std::min(left, cgroup_available());
  left = std::min(left, rlimit_left(RLIMIT_AS, proc_kib_field("/proc/self/status", "VmSize:")));
  left = std::min(left, rlimit_left(RLIMIT_DATA, proc_kib_field("/proc/self/status", "VmData:")));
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

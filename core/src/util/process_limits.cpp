#include "util/process_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zelt {
namespace {

// What is left under limit - usage in `dir` and each of its ancestors up to `root`.
std::uint64_t room_on_path(std::string dir, const std::string& root, const char* limit_file,
                           const char* usage_file) {
  std::uint64_t room = kNoLimit;
  while (true) {
    const std::uint64_t limit = read_limit_file(dir + "/" + limit_file);
    if (limit != kNoLimit) {
      const std::uint64_t usage = read_limit_file(dir + "/" + usage_file);
      room = std::min(room, room_under(limit, usage == kNoLimit ? 0 : usage));
    }
    if (dir.size() <= root.size()) break;
    dir.resize(dir.find_last_of('/'));
  }
  return room;
}

struct Mount {
  std::string root;   // the hierarchy's path that is mounted
  std::string point;  // where it is mounted
};

// Whether `name` is one of the entries of a comma-separated list.
bool lists(const std::string& comma_list, const char* name) {
  std::istringstream entries(comma_list);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    if (entry == name) return true;
  }
  return false;
}

// Mounts of cgroup file systems: v1 hierarchies that carry `controller`, and v2.
void cgroup_mounts(const char* controller, std::vector<Mount>& v1, std::vector<Mount>& v2) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // id parent device root point options [optional fields] - type source super-options
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, device, root, point, fstype, source, options;
    if (!(head >> id >> parent >> device >> root >> point)) continue;
    if (!(tail >> fstype >> source >> options)) continue;
    if (fstype == "cgroup2") {
      v2.push_back({root, point});
    } else if (fstype == "cgroup" && lists(options, controller)) {
      v1.push_back({root, point});
    }
  }
}

// The folder of a cgroup path under a mount, or "" when the mount does not hold it.
std::string folder_of(const std::string& group, const Mount& mount) {
  if (mount.root == "/") return mount.point + (group == "/" ? "" : group);
  if (group.rfind(mount.root, 0) != 0) return "";
  return mount.point + group.substr(mount.root.size());
}

}  // namespace

std::uint64_t parse_limit(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Digits that exceed 64 bits (result_out_of_range) are beyond anything a process can reach.
  return error == std::errc{} && stop == end ? value : kNoLimit;
}

std::uint64_t read_limit_file(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text)) return kNoLimit;
  return parse_limit(text);
}

std::uint64_t proc_kib_field(const char* path, const char* key) {
  std::ifstream file(path);
  const std::string prefix = key;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string number;
    if (!(fields >> number)) return kNoLimit;
    const std::uint64_t kib = parse_limit(number);
    // Saturates: a count of kB whose bytes pass 2^64 is no limit, not a wrapped small one.
    return kib > kNoLimit / 1024 ? kNoLimit : kib * 1024;
  }
  return kNoLimit;
}

std::uint64_t cgroup_room(const CgroupFiles& files) {
  std::vector<Mount> v1, v2;
  cgroup_mounts(files.controller, v1, v2);
  std::uint64_t room = kNoLimit;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // hierarchy-id:controllers:path; v2's line has no controllers.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    const bool in_v2 = controllers.empty();
    if (!in_v2 && !lists(controllers, files.controller)) continue;
    for (const Mount& m : in_v2 ? v2 : v1) {
      const std::string dir = folder_of(group, m);
      if (dir.empty()) continue;
      room = std::min(room, in_v2 ? room_on_path(dir, m.point, files.v2_limit, files.v2_usage)
                                  : room_on_path(dir, m.point, files.v1_limit, files.v1_usage));
    }
  }
  return room;
}

std::uint64_t rlimit_room(int resource, const char* status_key) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  const std::uint64_t used = proc_kib_field("/proc/self/status", status_key);
  return room_under(static_cast<std::uint64_t>(limit.rlim_cur), used == kNoLimit ? 0 : used);
}

}  // namespace zelt

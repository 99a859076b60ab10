#include "zelt/core/util/pool.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

namespace zelt {
namespace {

// A thread costs its stack and a guard page, and glibc gives each thread that allocates an arena
// of its own, a 64 MiB reservation of address space (of which only what is used counts as data).
constexpr std::uint64_t kGuardBytes = 4096;
constexpr std::uint64_t kMallocArenaReserve = std::uint64_t{64} << 20;
constexpr std::uint64_t kMallocArenaData = std::uint64_t{1} << 20;

// Tasks left to the process beyond the pool: a thread or a child process of its own.
constexpr std::uint64_t kTaskMargin = 1;

std::uint64_t room_under(std::uint64_t limit, std::uint64_t used) {
  if (limit == kNoLimit) return kNoLimit;
  return limit > used ? limit - used : 0;
}

// A field of /proc/self/status in bytes ("VmSize:   22664 kB").
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

std::uint64_t rlimit_room(int resource, const char* status_key) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return room_under(static_cast<std::uint64_t>(limit.rlim_cur), status_bytes(status_key));
}

struct Mount {
  std::string root;   // the part of the hierarchy that is mounted
  std::string point;  // where
};

// The pids hierarchies: cgroup v1 with the pids controller, and cgroup v2.
void find_pids_mounts(std::optional<Mount>& v1, std::optional<Mount>& v2) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (type == "cgroup2" && !v2) v2 = Mount{root, point};
    if (type == "cgroup" && !v1 && ("," + options + ",").find(",pids,") != std::string::npos) {
      v1 = Mount{root, point};
    }
  }
}

std::uint64_t read_number(const std::string& path, bool& unlimited) {
  std::ifstream file(path);
  std::string text;
  unlimited = !(file >> text) || text == "max";
  return unlimited ? 0 : std::stoull(text);
}

// The smallest pids.max - pids.current from the group at `path` up to the mount's root.
std::uint64_t pids_room(const Mount& mount, std::string path) {
  if (mount.root != "/" && path.rfind(mount.root, 0) == 0) path = path.substr(mount.root.size());
  std::uint64_t room = kNoLimit;
  while (true) {
    const std::string dir = mount.point + (path == "/" ? "" : path);
    bool unlimited = true;
    const std::uint64_t max = read_number(dir + "/pids.max", unlimited);
    if (!unlimited) {
      bool unknown = true;
      const std::uint64_t current = read_number(dir + "/pids.current", unknown);
      room = std::min(room, room_under(max, unknown ? 0 : current));
    }
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return room;
}

std::uint64_t tasks_room() {
  std::optional<Mount> v1, v2;
  find_pids_mounts(v1, v2);
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::uint64_t room = kNoLimit;
  while (std::getline(groups, line)) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty() && line.rfind("0:", 0) == 0 && v2) {
      room = std::min(room, pids_room(*v2, path));
    } else if (v1 && ("," + controllers + ",").find(",pids,") != std::string::npos) {
      room = std::min(room, pids_room(*v1, path));
    }
  }
  return room;
}

// RLIMIT_NPROC caps the tasks (processes and threads) of the real user, counted over the whole
// machine; privileged processes are exempt.
std::uint64_t user_tasks_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  if (geteuid() == 0) return kNoLimit;
  const uid_t user = getuid();
  std::uint64_t tasks = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return kNoLimit;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat owner {};
    if (stat(dir.c_str(), &owner) != 0 || owner.st_uid != user) continue;
    if (DIR* threads = opendir((dir + "/task").c_str())) {
      while (const dirent* thread = readdir(threads)) tasks += thread->d_name[0] != '.';
      closedir(threads);
    }
  }
  closedir(proc);
  return room_under(static_cast<std::uint64_t>(limit.rlim_cur), tasks);
}

struct Pool {
  std::mutex mutex;
  std::atomic<bool> sized{false};
  bool fork_handlers_registered = false;
  std::optional<oneapi::tbb::global_control> cap;
  // Keeps the scheduler, and so the workers, alive between searches; finalised before a fork.
  oneapi::tbb::task_scheduler_handle handle;
  std::atomic<std::size_t> concurrency{0};
};

// Never destroyed: pool threads may still run while the process's static objects are torn down.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

void before_fork() {
  Pool& p = pool();
  p.mutex.lock();
  // Joins the workers when no other thread is inside the pool (it fails, leaving them, when one
  // is); either way the handle is spent, and both sides size and attach anew at their next loop.
  if (p.handle) (void)oneapi::tbb::finalize(p.handle, std::nothrow);
  p.sized.store(false, std::memory_order_relaxed);
}

void after_fork() { pool().mutex.unlock(); }

}  // namespace

ThreadRoom read_thread_room() {
  ThreadRoom room;
  room.tasks = std::min(tasks_room(), user_tasks_room());
  room.address_space = rlimit_room(RLIMIT_AS, "VmSize:");
  room.data = rlimit_room(RLIMIT_DATA, "VmData:");
  return room;
}

std::size_t workers_within(const ThreadRoom& room, std::size_t wanted, std::uint64_t reserve_bytes,
                           std::size_t stack_bytes) {
  std::uint64_t fit = wanted;
  if (room.tasks != kNoLimit) fit = std::min(fit, room_under(room.tasks, kTaskMargin));
  const auto by_bytes = [&](std::uint64_t bytes, std::uint64_t per_thread) {
    if (bytes != kNoLimit) fit = std::min(fit, room_under(bytes, reserve_bytes) / per_thread);
  };
  by_bytes(room.address_space, stack_bytes + kGuardBytes + kMallocArenaReserve);
  by_bytes(room.data, stack_bytes + kGuardBytes + kMallocArenaData);
  return static_cast<std::size_t>(fit);
}

void prepare_pool(std::uint64_t reserve_bytes) {
  Pool& p = pool();
  if (p.sized.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> lock(p.mutex);
  if (p.sized.load(std::memory_order_relaxed)) return;
  if (!p.fork_handlers_registered) {
    if (pthread_atfork(before_fork, after_fork, after_fork) != 0) throw std::bad_alloc();
    p.fork_handlers_registered = true;
  }
  using oneapi::tbb::global_control;
  const auto wanted =
      static_cast<std::size_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
  const std::size_t stack = global_control::active_value(global_control::thread_stack_size);
  const ThreadRoom room = read_thread_room();
  // Blocks that cannot fit at all fail on their own; sizing for them would only starve the pool
  // of later searches.
  if (reserve_bytes > room.address_space || reserve_bytes > room.data) return;
  const std::size_t workers = workers_within(room, wanted - 1, reserve_bytes, stack);
  p.cap.reset();
  if (workers + 1 < wanted) p.cap.emplace(global_control::max_allowed_parallelism, workers + 1);
  // The scheduler is created here, under the cap; its workers start at the first parallel loop.
  if (!p.handle) p.handle = oneapi::tbb::task_scheduler_handle(oneapi::tbb::attach{});
  p.concurrency.store(workers + 1, std::memory_order_relaxed);
  p.sized.store(true, std::memory_order_release);
}

std::size_t pool_concurrency() { return pool().concurrency.load(std::memory_order_relaxed); }

}  // namespace zelt

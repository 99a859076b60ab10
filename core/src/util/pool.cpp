#include "util/pool.hpp"

#include <dirent.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "util/process_limits.hpp"

namespace zelt {
namespace {

// A thread costs its stack and a guard page, and glibc gives each thread that allocates an arena
// of its own, a 64 MiB reservation of address space (of which only what is used counts as data).
constexpr std::uint64_t kGuardBytes = 4096;
constexpr std::uint64_t kMallocArenaReserve = std::uint64_t{64} << 20;
constexpr std::uint64_t kMallocArenaData = std::uint64_t{1} << 20;

// Tasks left to the process beyond the pool: a thread or a child process of its own.
constexpr std::uint64_t kTaskMargin = 1;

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
  room.tasks =
      std::min(cgroup_room({"pids", "pids.max", "pids.current", "pids.max", "pids.current"}),
               user_tasks_room());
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

std::size_t expected_pool_concurrency() {
  // A forked child keeps its parent's count but sizes its pool afresh.
  if (pool().sized.load(std::memory_order_acquire)) return pool_concurrency();
  return static_cast<std::size_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
}

std::uint64_t pool_cache_bytes() {
  static const std::uint64_t per_core = [] {
    const long reported = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return reported > 0 ? static_cast<std::uint64_t>(reported) : std::uint64_t{1} << 20;
  }();
  using oneapi::tbb::global_control;
  const std::size_t threads = std::min(
      static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency())),
      global_control::active_value(global_control::max_allowed_parallelism));
  return per_core * threads / 2;
}

}  // namespace zelt

#include "zelt/core/util/memory_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "util/process_limits.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

constexpr std::uint64_t kDefaultHugePage = std::uint64_t{2} << 20;

// A size in `unit` (a power of 1024, named `name`) with one decimal.
std::string in_unit(std::uint64_t bytes, std::uint64_t unit, const char* name) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << static_cast<double>(bytes) / static_cast<double>(unit) << ' ' << name;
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
  throw OutOfMemory(memory_refusal(what, bytes, available));
}

}  // namespace

std::string memory_refusal(const std::string& what, std::uint64_t needed, std::uint64_t available) {
  struct Unit {
    std::uint64_t bytes;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{std::uint64_t{1} << 30, "GiB"},
                                    {std::uint64_t{1} << 20, "MiB"},
                                    {std::uint64_t{1} << 10, "KiB"}};
  // The largest unit in which both sizes show: the need, and what is available unless it is
  // nothing, are not rounded to 0.0, and the two do not round to the same text.
  for (const Unit& unit : kUnits) {
    const std::string need = in_unit(needed, unit.bytes, unit.name);
    const std::string have = in_unit(available, unit.bytes, unit.name);
    const std::string zero = in_unit(0, unit.bytes, unit.name);
    if (need != have && need != zero && (have != zero || available == 0)) {
      return what + " needs " + need + " but only " + have + " of memory is available";
    }
  }
  return what + " needs " + std::to_string(needed) + " bytes but only " +
         std::to_string(available) + " bytes of memory is available";
}

std::uint64_t huge_page_bytes(const std::string& mode, const std::string& pmd_size) {
  // The mode in force is the bracketed one: "always [madvise] never".
  if (mode.find("[always]") == std::string::npos && mode.find("[madvise]") == std::string::npos) {
    return 0;
  }
  std::istringstream text(pmd_size);
  std::string digits;
  const std::uint64_t size = text >> digits ? parse_limit(digits) : kNoLimit;
  // A kernel with huge pages that does not say their size: x86-64's 2 MiB.
  return size == kNoLimit || size == 0 ? kDefaultHugePage : size;
}

std::uint64_t huge_page_bytes() {
  static const std::uint64_t bytes = [] {
    const auto text_of = [](const char* path) {
      std::ifstream file(path);
      std::ostringstream text;
      text << file.rdbuf();
      return text.str();
    };
    return huge_page_bytes(text_of("/sys/kernel/mm/transparent_hugepage/enabled"),
                           text_of("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"));
  }();
  return bytes;
}

std::uint64_t working_margin_bytes(std::uint64_t written, std::uint64_t threads,
                                   std::uint64_t faulting) {
  constexpr std::uint64_t kFixed = std::uint64_t{4} << 20;
  constexpr std::uint64_t kPerThread = std::uint64_t{256} << 10;
  // One 4 KiB page of page table maps 2 MiB.
  constexpr std::uint64_t kMappedPerTablePage = 512;
  return kFixed + kPerThread * threads + huge_page_bytes() * faulting +
         written / kMappedPerTablePage;
}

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

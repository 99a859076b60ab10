// The costs of a spread state, per rank, under mpirun: one gate on a local and on a global qubit,
// and one energy evaluation of a group of terms whose flip masks stay local or share a global
// part. Prints one JSON object per case on rank 0: the time (median of the repeats, the slowest
// rank's), and the bytes this rank sent and received.
//
//     mpirun -n P zelt_distributed_bench N REPEATS
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/distributed_state.hpp"

namespace {

using zelt::distributed::Communicator;
using zelt::distributed::DistributedState;
using zelt::distributed::Distribution;

// Seconds of fn on the slowest rank, the median over the repeats.
double time_of(const Communicator& comm, int repeats, const std::function<void()>& fn) {
  fn();  // warm-up: first touches, buffers
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    MPI_Barrier(comm.handle());
    const auto start = std::chrono::steady_clock::now();
    fn();
    double local = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double slowest = 0.0;
    MPI_Allreduce(&local, &slowest, 1, MPI_DOUBLE, MPI_MAX, comm.handle());
    times.push_back(slowest);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const Communicator& comm, const std::string& name, std::uint64_t n, double seconds,
            double bytes, std::uint64_t messages) {
  if (comm.rank() != 0) return;
  std::printf(
      "{\"case\": \"%s\", \"n\": %llu, \"ranks\": %d, \"seconds\": %.9g, \"bytes_per_rank\": %.0f, "
      "\"messages_per_rank\": %llu}\n",
      name.c_str(), static_cast<unsigned long long>(n), comm.size(), seconds, bytes,
      static_cast<unsigned long long>(messages));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 22;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  zelt::distributed::ensure_mpi_initialised();
  Distribution dist(Communicator::duplicate_world(), n);
  const Communicator& comm = dist.comm();
  const oneapi::tbb::global_control threads(
      oneapi::tbb::global_control::max_allowed_parallelism,
      static_cast<std::size_t>(comm.processors_for_this_rank()));
  const zelt::distributed::RankLayout& layout = dist.layout();
  DistributedState state(layout);
  for (std::uint64_t q = 0; q < n; ++q) {
    zelt::distributed::apply_gate(state, dist, zelt::GateType::H(), std::vector<std::uint64_t>{q},
                                  {});
  }
  const double block_bytes = 16.0 * static_cast<double>(layout.local_dimension());
  const std::uint64_t rounds =
      layout.ranks() == 1 ? 0 : layout.local_dimension() / dist.round_amplitudes();
  const bool spread = layout.ranks() > 1;

  const auto gate = [&](std::uint64_t q) {
    return [&, q] {
      zelt::distributed::apply_gate(state, dist, zelt::GateType::H(), std::vector<std::uint64_t>{q},
                                    {});
    };
  };
  report(comm, "gate/H/local", n, time_of(comm, repeats, gate(0)), 0, 0);
  report(comm, "gate/H/global", n, time_of(comm, repeats, gate(n - 1)),
         spread ? 2 * block_bytes : 0, spread ? 2 * rounds : 0);

  // Eight terms sharing one flip mask: on qubits 0 and 1 (local), or on the top qubit and 1.
  const auto group = [n](std::uint64_t flipped) {
    zelt::PauliSum sum;
    for (std::uint64_t t = 0; t < 8; ++t) {
      sum.add_term({{flipped, zelt::Pauli::X}, {1, zelt::Pauli::Y}, {2 + t, zelt::Pauli::Z}},
                   0.1 * static_cast<double>(t + 1));
    }
    (void)n;
    return sum;
  };
  const zelt::PauliSum local_group = group(0);
  const zelt::PauliSum global_group = group(n - 1);
  double sink = 0.0;
  report(comm, "energy/8 terms/local flips", n,
         time_of(comm, repeats,
                 [&] { sink += zelt::distributed::expectation_value(local_group, state, dist); }),
         0, 0);
  report(comm, "energy/8 terms/global flip group", n,
         time_of(comm, repeats,
                 [&] { sink += zelt::distributed::expectation_value(global_group, state, dist); }),
         spread ? 2 * block_bytes : 0, spread ? 2 * rounds : 0);
  if (sink == 12345.678) std::printf("%g\n", sink);
  return 0;
}

#pragma once

#include <mpi.h>

#include <cstdint>
#include <span>
#include <string>

#include "zelt/core/state/complex.hpp"

// The one place that talks to MPI. Every call checks its return code (the communicator returns
// errors instead of aborting) and turns a failure into InternalError "MPI error in <call>: <text>".
namespace zelt::distributed {

// Initialises MPI (thread level FUNNELED: zelt calls MPI only from the thread that runs the search)
// unless the program already did. MPI is then finalised at process exit, and only if zelt
// initialised it; a program that initialised MPI itself keeps the finalisation.
void ensure_mpi_initialised();

// Whether this process is one of an MPI job: MPI is initialised already (by the program, for
// instance through mpi4py), or an MPI launcher (mpirun, mpiexec, srun) started it, as the variables
// that launchers set for their processes tell. A process started without a launcher never
// initialises MPI, which could start a daemon of its own or fail where one cannot run.
bool in_mpi_job();

// A communicator of zelt's own, duplicated from MPI_COMM_WORLD, with errors returned to the caller.
// Move-only; freed on destruction while MPI is still running.
class Communicator {
 public:
  // A duplicate of MPI_COMM_WORLD, initialising MPI first if needed.
  static Communicator duplicate_world();

  Communicator(Communicator&& other) noexcept;
  Communicator& operator=(Communicator&& other) noexcept;
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;
  ~Communicator();

  int rank() const { return rank_; }
  int size() const { return size_; }

  // Sends `send` to `partner` and receives as many amplitudes from it into `recv`, in messages of
  // at most kMaxMessageAmplitudes. Both ranks of the pair make the same call with the same length.
  void exchange(std::span<const Complex> send, std::span<Complex> recv, int partner) const;

  // out[r * in.size() + k] = in[k] of rank r, for every rank.
  void allgather(std::span<const double> in, std::span<double> out) const;
  void allgather(std::span<const Complex> in, std::span<Complex> out) const;

  // Rank root's values, on every rank.
  void broadcast(std::span<double> values, int root) const;
  void broadcast(std::span<std::int8_t> values, int root) const;
  void broadcast(std::string& text, int root) const;

  // The smallest of every rank's value, on every rank.
  std::int64_t min_over_ranks(std::int64_t value) const;

  // The processors this rank may run on, divided by the number of ranks of its node (the ranks
  // that share its memory, MPI_COMM_TYPE_SHARED) allowed on at least one of the same processors;
  // at least 1. A collective call.
  int processors_for_this_rank() const;

  MPI_Comm handle() const { return comm_; }

  // Largest message, in amplitudes (32 MiB).
  static constexpr std::uint64_t kMaxMessageAmplitudes = std::uint64_t{1} << 21;

 private:
  explicit Communicator(MPI_Comm comm);

  MPI_Comm comm_ = MPI_COMM_NULL;
  int rank_ = 0;
  int size_ = 1;
};

// Throws InternalError "MPI error in <call>: <MPI's text>" unless code is MPI_SUCCESS.
void check_mpi(int code, const char* call);

}  // namespace zelt::distributed

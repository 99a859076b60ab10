#pragma once

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "zelt/core/state/complex.hpp"

// The one place that talks to MPI. Every call checks its return code (the communicator returns
// errors instead of aborting) and turns a failure into InternalError "MPI error in <call>: <text>".
namespace zelt::distributed {

// Initialises MPI (thread level SERIALIZED: searches may come from any thread, one at a time)
// unless the program already did. MPI is then finalised at process exit, and only if zelt
// initialised it, and not in a forked child; a program that initialised MPI itself keeps the
// finalisation.
void ensure_mpi_initialised();

// Whether this process is one of an MPI job: MPI is initialised already (by the program, for
// instance through mpi4py), or an MPI launcher (mpirun, mpiexec, srun) started it, as the variables
// that launchers set for their processes tell. A process started without a launcher never
// initialises MPI, which could start a daemon of its own or fail where one cannot run. The child of
// a fork (made after this library was loaded) is never one: it searches alone. After the program
// finalised MPI, a process without a launcher searches alone as well, and one under a launcher
// throws InternalError saying so.
bool in_mpi_job();

// Empty when MPI allows this thread to call it; otherwise what is wrong and how to mend it (MPI
// initialised below MPI_THREAD_SERIALIZED, and this is not the thread that initialised it).
std::string thread_support_problem();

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

  // A communicator of its own over the same ranks (a collective call).
  Communicator duplicate() const;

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

  // The smallest of every rank's value, on every rank; the second one element by element.
  std::int64_t min_over_ranks(std::int64_t value) const;
  void min_over_ranks(std::span<std::uint64_t> values) const;

  // Whether every rank calls this within `patience` of this rank (a barrier that gives up). After
  // false the barrier stays pending, and the communicator must serve nothing but abort_job.
  bool all_arrive_within(std::chrono::milliseconds patience) const;

  // Writes the message and a newline to standard error and ends every process of the job.
  [[noreturn]] void abort_job(const std::string& message) const;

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

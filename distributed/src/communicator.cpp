#include "zelt/distributed/communicator.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/write_all.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt::distributed {
namespace {

bool mpi_finalized() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  return finalized != 0;
}

// Set in the child of every fork: the child is not a rank of the job (the launcher started its
// parent), whatever MPI state and launcher variables it inherited, and must never call MPI, which
// would act on the parent's connections and shared memory.
bool g_forked_child = false;

void mark_forked_child() { g_forked_child = true; }

[[maybe_unused]] const bool g_fork_handler_registered = [] {
  return pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;
}();

// Run at the exit of a process whose MPI zelt initialised, with its exit status. MPI_Finalize
// waits until every rank finalises; a rank whose program fails (an uncaught Python exception, a
// non-zero sys.exit) while another rank has entered a search, and so waits for it in a collective
// call, would wait there with it for ever. So a failing exit ends the job, as the launchers end it
// anyway once such a process is gone; a successful one finalises.
// Writes the message to standard error and ends every process of the job. The launcher forwards
// a rank's standard error through its own pipes, and MPICH's Hydra kills the job as soon as a rank
// aborts: under load (nine tests at once) the line was lost before it was forwarded, so the rank
// gives the launcher a moment first.
[[noreturn]] void abort_with(MPI_Comm comm, const std::string& message, int status) {
  (void)write_all(STDERR_FILENO, message);
  const timespec forwarding{0, 200000000};
  nanosleep(&forwarding, nullptr);
  MPI_Abort(comm, status);
  std::_Exit(status);  // MPI_Abort does not return; should it, the process still ends here
}

void finalise_owned_mpi(int status, void*) {
  if (g_forked_child || mpi_finalized()) return;
  if (status != 0) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    abort_with(MPI_COMM_WORLD,
               "zelt: rank " + std::to_string(rank) + " of " + std::to_string(size) +
                   " is exiting with status " + std::to_string(status) +
                   ", so the job ends here rather than leave the other ranks waiting for it in a "
                   "search\n",
               status);
  }
  MPI_Finalize();
}

bool started_by_launcher() {
  // Open MPI's launcher, the PMI of MPICH's Hydra and of Slurm, and PMIx.
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMI_RANK", "PMIX_RANK"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

int as_count(std::uint64_t doubles) {
  // Callers keep messages at or below kMaxMessageAmplitudes, far below INT_MAX doubles.
  return static_cast<int>(doubles);
}

}  // namespace

void check_mpi(int code, const char* call) {
  if (code == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) length = 0;
  throw InternalError(std::string("MPI error in ") + call + ": " + std::string(text, length));
}

bool in_mpi_job() {
  if (g_forked_child) return false;
  // MPI_Initialized stays true after MPI_Finalize, and no MPI call but these two is allowed then.
  if (mpi_finalized()) {
    if (!started_by_launcher()) return false;
    throw InternalError(
        "MPI was finalised before this search, so the ranks of the job cannot search together: "
        "search before finalising MPI (MPI.Finalize() or MPI_Finalize)");
  }
  int initialised = 0;
  check_mpi(MPI_Initialized(&initialised), "MPI_Initialized");
  return initialised != 0 || started_by_launcher();
}

void ensure_mpi_initialised() {
  int initialised = 0;
  check_mpi(MPI_Initialized(&initialised), "MPI_Initialized");
  if (initialised) return;
  if (mpi_finalized()) throw InternalError("MPI was finalised before zelt could use it");
  int provided = 0;
  // SERIALIZED: searches may start from any Python thread, one at a time (each holds the
  // interpreter lock throughout). Before MPI_Init_thread returns no communicator exists whose
  // error handler could be set, so a failure here is MPI's to report.
  check_mpi(MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided), "MPI_Init_thread");
  // on_exit, not atexit: the handler needs the exit status.
  on_exit(finalise_owned_mpi, nullptr);
  if (provided < MPI_THREAD_FUNNELED) {
    throw InternalError("MPI provides no thread support: zelt needs MPI_THREAD_FUNNELED");
  }
}

std::string thread_support_problem() {
  int provided = MPI_THREAD_SINGLE;
  check_mpi(MPI_Query_thread(&provided), "MPI_Query_thread");
  if (provided >= MPI_THREAD_SERIALIZED) return "";
  int is_main = 0;
  check_mpi(MPI_Is_thread_main(&is_main), "MPI_Is_thread_main");
  if (is_main) return "";
  return "this search runs on a thread other than the one that initialised MPI, which MPI allows "
         "only at thread level MPI_THREAD_SERIALIZED or above: initialise MPI with it (mpi4py's "
         "default), or search from the thread that initialised MPI";
}

Communicator Communicator::duplicate_world() {
  ensure_mpi_initialised();
  MPI_Comm comm = MPI_COMM_NULL;
  check_mpi(MPI_Comm_dup(MPI_COMM_WORLD, &comm), "MPI_Comm_dup");
  return Communicator(comm);
}

Communicator Communicator::duplicate() const {
  MPI_Comm comm = MPI_COMM_NULL;
  check_mpi(MPI_Comm_dup(comm_, &comm), "MPI_Comm_dup");
  return Communicator(comm);
}

Communicator::Communicator(MPI_Comm comm) : comm_(comm) {
  try {
    check_mpi(MPI_Comm_set_errhandler(comm_, MPI_ERRORS_RETURN), "MPI_Comm_set_errhandler");
    check_mpi(MPI_Comm_rank(comm_, &rank_), "MPI_Comm_rank");
    check_mpi(MPI_Comm_size(comm_, &size_), "MPI_Comm_size");
  } catch (...) {
    MPI_Comm_free(&comm_);
    throw;
  }
}

Communicator::Communicator(Communicator&& other) noexcept
    : comm_(std::exchange(other.comm_, MPI_COMM_NULL)), rank_(other.rank_), size_(other.size_) {}

Communicator& Communicator::operator=(Communicator&& other) noexcept {
  if (this != &other) {
    std::swap(comm_, other.comm_);
    rank_ = other.rank_;
    size_ = other.size_;
  }
  return *this;
}

Communicator::~Communicator() {
  if (comm_ != MPI_COMM_NULL && !g_forked_child && !mpi_finalized()) MPI_Comm_free(&comm_);
}

void Communicator::exchange(std::span<const Complex> send, std::span<Complex> recv,
                            int partner) const {
  // Complex is two doubles, real part first: sent as doubles, it needs no MPI type of its own.
  for (std::uint64_t done = 0; done < send.size(); done += kMaxMessageAmplitudes) {
    const std::uint64_t count = std::min<std::uint64_t>(kMaxMessageAmplitudes, send.size() - done);
    check_mpi(MPI_Sendrecv(send.data() + done, as_count(2 * count), MPI_DOUBLE, partner, 0,
                           recv.data() + done, as_count(2 * count), MPI_DOUBLE, partner, 0, comm_,
                           MPI_STATUS_IGNORE),
              "MPI_Sendrecv");
  }
}

void Communicator::allgather(std::span<const double> in, std::span<double> out) const {
  check_mpi(MPI_Allgather(in.data(), as_count(in.size()), MPI_DOUBLE, out.data(),
                          as_count(in.size()), MPI_DOUBLE, comm_),
            "MPI_Allgather");
}

void Communicator::allgather(std::span<const Complex> in, std::span<Complex> out) const {
  check_mpi(MPI_Allgather(in.data(), as_count(2 * in.size()), MPI_DOUBLE, out.data(),
                          as_count(2 * in.size()), MPI_DOUBLE, comm_),
            "MPI_Allgather");
}

void Communicator::broadcast(std::span<double> values, int root) const {
  check_mpi(MPI_Bcast(values.data(), as_count(values.size()), MPI_DOUBLE, root, comm_),
            "MPI_Bcast");
}

void Communicator::broadcast(std::span<std::int8_t> values, int root) const {
  check_mpi(MPI_Bcast(values.data(), as_count(values.size()), MPI_INT8_T, root, comm_),
            "MPI_Bcast");
}

void Communicator::broadcast(std::string& text, int root) const {
  std::uint64_t length = text.size();
  check_mpi(MPI_Bcast(&length, 1, MPI_UINT64_T, root, comm_), "MPI_Bcast");
  text.resize(length);
  check_mpi(MPI_Bcast(text.data(), as_count(length), MPI_CHAR, root, comm_), "MPI_Bcast");
}

std::int64_t Communicator::min_over_ranks(std::int64_t value) const {
  std::int64_t result = 0;
  check_mpi(MPI_Allreduce(&value, &result, 1, MPI_INT64_T, MPI_MIN, comm_), "MPI_Allreduce");
  return result;
}

void Communicator::min_over_ranks(std::span<std::uint64_t> values) const {
  // Reduced as signed 64-bit integers with the top bit flipped, which orders them as unsigned
  // ones: MPICH 4.0 compares MPI_UINT64_T and MPI_UNSIGNED_LONG as signed under MPI_MIN, so that
  // 2^64 - 1 came out below 1 (and the agreement took a failing rank for none).
  constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
  std::vector<std::int64_t> in(values.size());
  std::vector<std::int64_t> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    in[k] = static_cast<std::int64_t>(values[k] ^ kTopBit);
  }
  check_mpi(MPI_Allreduce(in.data(), out.data(), static_cast<int>(values.size()), MPI_INT64_T,
                          MPI_MIN, comm_),
            "MPI_Allreduce");
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = static_cast<std::uint64_t>(out[k]) ^ kTopBit;
  }
}

bool Communicator::all_arrive_within(std::chrono::milliseconds patience) const {
  MPI_Request request = MPI_REQUEST_NULL;
  check_mpi(MPI_Ibarrier(comm_, &request), "MPI_Ibarrier");
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    int done = 0;
    check_mpi(MPI_Test(&request, &done, MPI_STATUS_IGNORE), "MPI_Test");
    if (done) return true;
    // The barrier stays pending: the caller is about to end the job.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void Communicator::abort_job(const std::string& message) const {
  abort_with(comm_, message + "\n", 1);
}

int Communicator::processors_for_this_rank() const {
  MPI_Comm node = MPI_COMM_NULL;
  check_mpi(MPI_Comm_split_type(comm_, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &node),
            "MPI_Comm_split_type");
  struct FreeNode {
    MPI_Comm& comm;
    ~FreeNode() { MPI_Comm_free(&comm); }
  } free_node{node};
  check_mpi(MPI_Comm_set_errhandler(node, MPI_ERRORS_RETURN), "MPI_Comm_set_errhandler");
  int node_size = 1;
  check_mpi(MPI_Comm_size(node, &node_size), "MPI_Comm_size");

  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) CPU_SET(0, &mine);
  std::vector<cpu_set_t> all(static_cast<std::size_t>(node_size));
  check_mpi(MPI_Allgather(&mine, static_cast<int>(sizeof mine), MPI_BYTE, all.data(),
                          static_cast<int>(sizeof mine), MPI_BYTE, node),
            "MPI_Allgather");
  int sharing = 0;
  for (cpu_set_t& other : all) {
    cpu_set_t common;
    CPU_AND(&common, &mine, &other);
    if (CPU_COUNT(&common) > 0) ++sharing;
  }
  return std::max(1, CPU_COUNT(&mine) / std::max(1, sharing));
}

}  // namespace zelt::distributed

// The main of the test programs run under mpirun: MPI initialised before the tests, the pool sized
// to this rank's share of the machine, and a program that fails on every rank when a test failed on
// any.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "zelt/distributed/communicator.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zelt::distributed::ensure_mpi_initialised();
  int failed = 0;
  {
    const zelt::distributed::Communicator comm = zelt::distributed::Communicator::duplicate_world();
    // Ranks on one machine share its processors.
    const oneapi::tbb::global_control threads(
        oneapi::tbb::global_control::max_allowed_parallelism,
        static_cast<std::size_t>(comm.processors_for_this_rank()));
    failed = RUN_ALL_TESTS() != 0;
    failed = comm.min_over_ranks(failed ? 0 : 1) == 0;
  }
  return failed;
}

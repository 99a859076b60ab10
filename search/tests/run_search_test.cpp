// The search behind QuantumBrask.run and its entry for C++ strategies: what it starts from, what
// it reports, and the memory check that comes before anything is allocated.

#include "zelt/search/run_search.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "zelt/compiler/qasm/to_open_qasm.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/neural/brain/neural_brask_brain.hpp"

namespace zelt {
namespace {

// The progress lines go to file descriptor 1; the tests only read the results.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(RunSearch, H2FromABasisStateKeepsAnEmptyCircuit) {
  QuietStdout quiet;
  const PauliSum h = h2_hamiltonian();
  const SearchResult r = run_search(2, h, 5, 1, -10.0);
  // Basis state 1 (qubit 0 set): c1 - c2 + c3 - c4.
  const double c1 = -1.052373245772859, c2 = 0.39793742484318045, c4 = -0.01128010425623538;
  EXPECT_NEAR(r.final_energy, c1 - c2 - c2 - c4, 1e-15);
  EXPECT_EQ(r.gate_count, 0u);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.qasm, "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[2] q;\nbit[2] c;\n\n");
}

TEST(RunSearch, WithoutAnIndexStartsFromOneHadamardPerQubit) {
  QuietStdout quiet;
  const PauliSum h = h2_hamiltonian();
  const SearchResult r = run_search(2, h, 0, std::nullopt, 100.0);
  EXPECT_EQ(r.gate_count, 2u);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.qasm, to_open_qasm(r.final_circuit));
  EXPECT_NE(r.qasm.find("h q[0];\nh q[1];\n"), std::string::npos);
}

TEST(RunSearch, AnIndexOutsideTheStateFailsBeforeAnythingIsPrinted) {
  const PauliSum h = h2_hamiltonian();
  try {
    (void)run_search(2, h, 5, 4, -1.0);
    FAIL() << "expected an internal error";
  } catch (const InternalError& error) {
    EXPECT_EQ(error.message(), "Index out of bounds for state vector");
  }
}

// A strategy that grows one RY and lets SPSA tune it with fixed signs.
class OneRotation final : public BraskStrategy {
 public:
  explicit OneRotation(SignSource& signs) : spsa_(0.0, -10.0, &signs) {}
  void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) override {
    spsa_.optimize_parameters(circuit, energy);
    spsa_.advance_schedule();
  }
  EvolutionAction evaluate_and_evolve(const BraskGraph& circuit, double, double) override {
    if (circuit.operations.empty()) return AddGate{GateType::RY(0.3), {0}};
    return Keep{};
  }

 private:
  NeuralBraskBrain spsa_;
};

class AlternatingSigns final : public SignSource {
 public:
  double draw() override { return (next_++ % 2) == 0 ? 1.0 : -1.0; }

 private:
  std::uint64_t next_ = 0;
};

TEST(RunSearch, ACallersStrategyTunesRotationsReproducibly) {
  QuietStdout quiet;
  PauliSum h;
  h.add_term({{0, Pauli::Z}}, 1.0);  // ground energy -1 at RY(pi)
  double energies[2];
  std::string texts[2];
  for (int run = 0; run < 2; ++run) {
    AlternatingSigns signs;
    OneRotation strategy(signs);
    const SearchResult r = run_search(h, strategy, BraskGraph{{}, 1}, 200, -10.0);
    energies[run] = r.final_energy;
    texts[run] = r.qasm;
    ASSERT_EQ(r.gate_count, 1u);
    // The written angle is the simulated one: the energy of RY(theta) on |0> is cos(theta).
    const Operation& ry = r.final_circuit.operations[0];
    EXPECT_EQ(ry.gate.angle, ry.params[0]);
    EXPECT_NEAR(r.final_energy, std::cos(ry.gate.angle), 1e-12);
    EXPECT_LT(r.final_energy, std::cos(0.3));
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(energies[0]), std::bit_cast<std::uint64_t>(energies[1]));
  EXPECT_EQ(texts[0], texts[1]);
}

// In a child: a 22-qubit search (two 64 MiB states) under an address-space limit that leaves
// 48 MiB beside what is mapped exits 0 when it is refused with the expected message.
void search_under_tight_address_space() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  unsigned long long vm_kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmSize: %llu kB", &vm_kib) == 1) break;
  }
  std::fclose(status);
  rlimit now{};
  getrlimit(RLIMIT_AS, &now);
  rlimit tight = now;
  tight.rlim_cur = (vm_kib + (48u << 10)) << 10;
  setrlimit(RLIMIT_AS, &tight);
  const PauliSum h = h2_hamiltonian();
  try {
    (void)run_search(22, h, 1, 0, -10.0);
  } catch (const OutOfMemory& error) {
    const std::string message = error.what();
    const bool expected = message.rfind("a search on 22 qubits", 0) == 0 &&
                          message.find("needs 128.0 MiB") != std::string::npos;
    std::_Exit(expected ? 0 : 2);
  }
  std::_Exit(1);
}

TEST(RunSearchDeathTest, RefusesASearchTheAddressSpaceLimitCannotHold) {
  EXPECT_EXIT(search_under_tight_address_space(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelt

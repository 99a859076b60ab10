// Google Benchmark timings of zelt's kernels: one gate (H, RX, RZ, CX on a low and a high qubit),
// clone, clone + one gate, the energy of Pauli sums, the entropy, and a bandwidth probe (a copy
// and an in-place pass over a block of the same size, on one thread and on the pool).
//
// Own flags, taken out before Google Benchmark sees the rest:
//   --zelt_nmin=N --zelt_nmax=N --zelt_nstep=N   qubit counts of the state-sized cases (4..26 by 2)
//   --zelt_terms=DIR     Pauli sums to time, one file per sum named NAME_nN.txt (lines "coef P0
//   P1")
//   --zelt_threads=K     bound the oneTBB pool to K threads (default: oneTBB's own default arena)
//   --zelt_check         print, for every sum file, the energy and entropy of the reference state
//                        as JSON and exit (the Python harness checks its peers against these)
//   --zelt_cases=LIST    comma list of gate,clone,energy,entropy,probe (default: all) and
//                        excitation (the variational engine's gates, only when asked for)
//   --zelt_isa=NAME      instruction-set variant of the kernels: baseline, avx2 or avx512 (default:
//                        the detected one); the chosen variant is printed in the context
#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/observable/energy_scratch.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/variational/evaluator.hpp"
#include "zelt/variational/generator.hpp"

namespace {

using zelt::BraskState;
using zelt::GateType;
using zelt::Pauli;
using zelt::PauliFactor;
using zelt::PauliSum;

struct Options {
  std::uint64_t nmin = 4, nmax = 26, nstep = 2;
  std::string terms_dir;
  int threads = 0;
  bool check = false;
  std::string cases = "gate,clone,energy,entropy,probe";
  zelt::Isa isa = zelt::detected_isa();
};

Options g_options;

bool wants(const std::string& name) {
  return ("," + g_options.cases + ",").find("," + name + ",") != std::string::npos;
}

std::uint64_t state_bytes(std::uint64_t n) { return std::uint64_t{16} << n; }

// The reference state: H on every qubit, RZ and RX layers with qubit-dependent angles and two CX
// chains, so amplitudes are complex, unequal and entangled. Peers build it from the same gates.
BraskState reference_state(std::uint64_t n) {
  BraskState s(n);
  auto one = [&](GateType g, std::uint64_t q) {
    const std::uint64_t qs[1] = {q};
    s.apply_gate(g, qs, {});
  };
  auto two = [&](std::uint64_t c, std::uint64_t t) {
    const std::uint64_t qs[2] = {c, t};
    s.apply_gate(GateType::CX(), qs, {});
  };
  for (std::uint64_t q = 0; q < n; ++q) one(GateType::H(), q);
  for (std::uint64_t q = 0; q < n; ++q) one(GateType::RZ(0.1 + 0.13 * static_cast<double>(q)), q);
  for (std::uint64_t q = 0; q + 1 < n; ++q) two(q, q + 1);
  for (std::uint64_t q = 0; q < n; ++q) one(GateType::RX(0.2 + 0.11 * static_cast<double>(q)), q);
  for (std::uint64_t q = n; q-- > 1;) two(q, q - 1);
  for (std::uint64_t q = 0; q < n; ++q) one(GateType::RZ(0.3 + 0.05 * static_cast<double>(q)), q);
  return s;
}

// Google Benchmark calls a case's function once per repetition and more while it sizes the batch;
// each size's reference state is built once and shared (the gate cases keep rotating it, which
// changes its amplitudes but not the work).
BraskState& shared_state(std::uint64_t n) {
  static std::vector<std::unique_ptr<BraskState>> states(64);
  if (!states[n]) states[n] = std::make_unique<BraskState>(reference_state(n));
  return *states[n];
}

// Reads "coef X0 Y3 Z7" lines.
PauliSum read_sum(const std::filesystem::path& path) {
  PauliSum sum;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    double coef = 0.0;
    fields >> coef;
    std::vector<PauliFactor> ops;
    std::string factor;
    while (fields >> factor) {
      Pauli p = Pauli::I;
      switch (factor[0]) {
        case 'X':
          p = Pauli::X;
          break;
        case 'Y':
          p = Pauli::Y;
          break;
        case 'Z':
          p = Pauli::Z;
          break;
        default:
          p = Pauli::I;
          break;
      }
      ops.push_back(PauliFactor{std::stoull(factor.substr(1)), p});
    }
    sum.add_term(std::move(ops), coef);
  }
  return sum;
}

// Fallbacks when no term folder is given: the transverse-field Ising chain and a random 4-local
// sum of 100 terms.
PauliSum ising_chain(std::uint64_t n) {
  PauliSum sum;
  for (std::uint64_t q = 0; q + 1 < n; ++q) sum.add_term({{q, Pauli::Z}, {q + 1, Pauli::Z}}, -1.0);
  for (std::uint64_t q = 0; q < n; ++q) sum.add_term({{q, Pauli::X}}, -0.5);
  return sum;
}

PauliSum random_local(std::uint64_t n, std::uint64_t terms, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coef(-1.0, 1.0);
  PauliSum sum;
  std::vector<std::uint64_t> qubits(n);
  for (std::uint64_t t = 0; t < terms; ++t) {
    for (std::uint64_t q = 0; q < n; ++q) qubits[q] = q;
    std::shuffle(qubits.begin(), qubits.end(), rng);
    std::vector<PauliFactor> ops;
    for (int k = 0; k < 4; ++k) ops.push_back({qubits[k], static_cast<Pauli>(1 + rng() % 3)});
    sum.add_term(std::move(ops), coef(rng));
  }
  return sum;
}

// ---- kernels ----

void gate_case(benchmark::State& st, GateType gate, std::vector<std::uint64_t> qubits,
               std::uint64_t n) {
  BraskState& s = shared_state(n);
  for (auto _ : st) {
    s.apply_gate(gate, qubits, {});
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 2 * state_bytes(n)));
}

void clone_case(benchmark::State& st, std::uint64_t n, bool with_gate) {
  const BraskState& s = shared_state(n);
  const std::uint64_t q0[1] = {0};
  // The evaluation copy of a search: into a state that is kept from one evaluation to the next.
  BraskState c(n);
  // Fault its pages in before timing: a search's kept state is written by every evaluation.
  s.clone_and_apply_into({}, c);
  for (auto _ : st) {
    s.clone_and_apply_into({}, c);
    if (with_gate) c.apply_gate(GateType::H(), q0, {});
    benchmark::DoNotOptimize(c.amplitudes().data());
    benchmark::ClobberMemory();
  }
  const std::uint64_t per = (with_gate ? 4 : 2) * state_bytes(n);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * per));
}

void entropy_case(benchmark::State& st, std::uint64_t n) {
  const BraskState& s = shared_state(n);
  for (auto _ : st) benchmark::DoNotOptimize(s.calculate_entropy());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * state_bytes(n)));
}

void energy_case(benchmark::State& st, std::shared_ptr<const PauliSum> sum, std::uint64_t n) {
  const BraskState& s = shared_state(n);
  // Working memory kept across evaluations, as a search keeps it.
  zelt::EnergyScratch scratch;
  const zelt::EnergyKernels& kernels = zelt::energy_kernels(g_options.isa);
  for (auto _ : st) benchmark::DoNotOptimize(sum->expectation_value(s, scratch, kernels));
  st.SetBytesProcessed(
      static_cast<std::int64_t>(st.iterations() * sum->terms.size() * state_bytes(n)));
  st.counters["terms"] = static_cast<double>(sum->terms.size());
}

// One gate exp(-i theta G) of the variational engine, in place on the shared state. Its bytes are
// the 64-byte lines of the state that hold an amplitude the gate rotates, each read and written
// once: all of them for a single Pauli string, fewer for an excitation, whose families pair only
// some rows, so that GB/s compares with the probe's for what the gate must move.
void excitation_case(benchmark::State& st, std::vector<std::string> strings,
                     std::vector<double> coefficients, std::uint64_t n) {
  PauliSum terms;
  for (std::size_t t = 0; t < strings.size(); ++t) {
    std::vector<PauliFactor> ops;
    std::istringstream fields(strings[t]);
    std::string factor;
    while (fields >> factor) {
      const Pauli p = factor[0] == 'X' ? Pauli::X : factor[0] == 'Y' ? Pauli::Y : Pauli::Z;
      ops.push_back(PauliFactor{std::stoull(factor.substr(1)), p});
    }
    terms.add_term(std::move(ops), coefficients[t]);
  }
  const zelt::variational::Generator g(terms, n);
  const zelt::variational::Evaluator evaluator(g_options.isa);
  std::uint64_t lines = 0;
  for (std::uint64_t line = 0; line < (std::uint64_t{1} << n) / 4; ++line) {
    bool touched = false;
    for (std::uint64_t i = 4 * line; i < 4 * line + 4 && !touched; ++i) {
      for (const auto& group : g.pair_groups()) {
        for (std::uint32_t f = group.family_begin; f < group.family_end; ++f) {
          const std::uint64_t p = g.families()[f].pattern;
          const std::uint64_t bits = i & group.flip_mask;
          touched = touched || bits == p || bits == (p ^ group.flip_mask);
        }
      }
    }
    lines += touched ? 1 : 0;
  }
  BraskState& s = shared_state(n);
  for (auto _ : st) {
    evaluator.apply_generator(g, 0.3, s);
    benchmark::ClobberMemory();
  }
  st.counters["lines_fraction"] =
      static_cast<double>(lines) / static_cast<double>((std::uint64_t{1} << n) / 4);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 2 * 64 * lines));
}

// Bandwidth probe over a block of 16 * 2^n bytes: memcpy into a second block, and an in-place
// scale of every double, on the calling thread or split over the pool.
struct Block {
  explicit Block(std::uint64_t bytes) : count(bytes / sizeof(double)) {
    data = static_cast<double*>(std::aligned_alloc(64, bytes));
    std::memset(data, 0, bytes);
    for (std::uint64_t i = 0; i < count; ++i) data[i] = 1.0;
  }
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  double* data;
  std::uint64_t count;
};

// Doubles per piece on `threads` threads: at least four pieces per thread, so that a small block
// is spread over every core as a state's kernels may spread it.
std::uint64_t probe_grain(std::uint64_t count, std::uint64_t threads) {
  return std::max<std::uint64_t>(512, count / (4 * std::max<std::uint64_t>(1, threads)));
}

// The pool's thread bound (the benchmark's --zelt_threads, or oneTBB's default).
std::uint64_t pool_threads() {
  return static_cast<std::uint64_t>(oneapi::tbb::global_control::active_value(
      oneapi::tbb::global_control::max_allowed_parallelism));
}

// Runs pass(b, e) over [0, count) on `threads` threads: the calling thread alone for 1, the whole
// pool for 0, else an arena of that many threads made once, before the timing.
class ProbeThreads {
 public:
  explicit ProbeThreads(std::uint64_t threads) : threads_(threads) {
    if (threads > 1) {
      arena_.emplace(static_cast<int>(threads));
      arena_->initialize();
    }
  }

  template <class Pass>
  void run(std::uint64_t count, const Pass& pass) {
    if (threads_ == 1) {
      pass(0, count);
      return;
    }
    const auto loop = [&] {
      oneapi::tbb::parallel_for(
          oneapi::tbb::blocked_range<std::uint64_t>(
              0, count, probe_grain(count, threads_ == 0 ? pool_threads() : threads_)),
          [&](const oneapi::tbb::blocked_range<std::uint64_t>& r) { pass(r.begin(), r.end()); });
    };
    if (arena_) {
      arena_->execute(loop);
    } else {
      loop();
    }
  }

 private:
  std::uint64_t threads_;
  std::optional<oneapi::tbb::task_arena> arena_;
};

void probe_copy(benchmark::State& st, std::uint64_t n, std::uint64_t threads) {
  Block src(state_bytes(n)), dst(state_bytes(n));
  ProbeThreads on(threads);
  const auto pass = [&](std::uint64_t lo, std::uint64_t hi) {
    std::memcpy(dst.data + lo, src.data + lo, (hi - lo) * sizeof(double));
  };
  on.run(src.count, pass);  // warm: the arena's threads started, the pages touched
  for (auto _ : st) {
    on.run(src.count, pass);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 2 * state_bytes(n)));
}

void probe_inplace(benchmark::State& st, std::uint64_t n, std::uint64_t threads) {
  Block b(state_bytes(n));
  ProbeThreads on(threads);
  const double scale = 0.9999999;
  const auto pass = [&](std::uint64_t lo, std::uint64_t hi) {
    double* d = b.data;
    for (std::uint64_t i = lo; i < hi; ++i) d[i] *= scale;
  };
  on.run(b.count, pass);
  for (auto _ : st) {
    on.run(b.count, pass);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 2 * state_bytes(n)));
}

// ---- registration ----

std::vector<std::uint64_t> qubit_counts() {
  std::vector<std::uint64_t> ns;
  for (std::uint64_t n = g_options.nmin; n <= g_options.nmax; n += g_options.nstep) ns.push_back(n);
  return ns;
}

struct SumFile {
  std::string name;
  std::uint64_t n;
  std::filesystem::path path;
};

std::vector<SumFile> sum_files() {
  std::vector<SumFile> files;
  if (g_options.terms_dir.empty()) return files;
  for (const auto& entry : std::filesystem::directory_iterator(g_options.terms_dir)) {
    const std::string stem = entry.path().stem().string();
    const auto cut = stem.rfind("_n");
    if (entry.path().extension() != ".txt" || cut == std::string::npos) continue;
    files.push_back({stem.substr(0, cut), std::stoull(stem.substr(cut + 2)), entry.path()});
  }
  std::sort(files.begin(), files.end(), [](const SumFile& a, const SumFile& b) {
    return a.name != b.name ? a.name < b.name : a.n < b.n;
  });
  return files;
}

void register_all() {
  const auto ns = qubit_counts();
  if (wants("gate")) {
    struct GateSpec {
      const char* name;
      GateType gate;
    };
    const GateSpec one_qubit[] = {
        {"H", GateType::H()}, {"RX", GateType::RX(0.3)}, {"RZ", GateType::RZ(0.3)}};
    for (const auto& g : one_qubit) {
      for (const std::uint64_t n : ns) {
        benchmark::RegisterBenchmark(
            ("gate/" + std::string(g.name) + "/low/" + std::to_string(n)).c_str(), gate_case,
            g.gate, std::vector<std::uint64_t>{0}, n);
        benchmark::RegisterBenchmark(
            ("gate/" + std::string(g.name) + "/high/" + std::to_string(n)).c_str(), gate_case,
            g.gate, std::vector<std::uint64_t>{n - 1}, n);
      }
    }
    // CX: the target is the low or high qubit, the control its neighbour.
    for (const std::uint64_t n : ns) {
      benchmark::RegisterBenchmark(("gate/CX/low/" + std::to_string(n)).c_str(), gate_case,
                                   GateType::CX(), std::vector<std::uint64_t>{1, 0}, n);
      benchmark::RegisterBenchmark(("gate/CX/high/" + std::to_string(n)).c_str(), gate_case,
                                   GateType::CX(), std::vector<std::uint64_t>{n - 2, n - 1}, n);
    }
  }
  if (wants("clone")) {
    for (const std::uint64_t n : ns) {
      benchmark::RegisterBenchmark(("clone/" + std::to_string(n)).c_str(), clone_case, n, false);
      benchmark::RegisterBenchmark(("clone_gate/" + std::to_string(n)).c_str(), clone_case, n,
                                   true);
    }
  }
  if (wants("entropy")) {
    for (const std::uint64_t n : ns)
      benchmark::RegisterBenchmark(("entropy/" + std::to_string(n)).c_str(), entropy_case, n);
  }
  if (wants("excitation")) {
    // A single Pauli string on two low and two high qubits; fermionic single and double
    // excitations (Jordan-Wigner, their Z strings) on the lowest and the highest qubits.
    for (const std::uint64_t n : ns) {
      const auto q = [&](std::uint64_t k) { return std::to_string(k); };
      const auto at = [&](const char* name, std::vector<std::string> strings,
                          std::vector<double> coefficients) {
        benchmark::RegisterBenchmark(("excitation/" + std::string(name) + "/" + q(n)).c_str(),
                                     excitation_case, strings, coefficients, n);
      };
      const auto single = [&](std::uint64_t p) {
        return std::vector<std::string>{"X" + q(p) + " Z" + q(p + 1) + " Y" + q(p + 2),
                                        "Y" + q(p) + " Z" + q(p + 1) + " X" + q(p + 2)};
      };
      const auto double_ = [&](std::uint64_t p) {
        std::vector<std::string> out;
        for (const char* word : {"XXXY", "XXYX", "XYXX", "YXXX", "XYYY", "YXYY", "YYXY", "YYYX"}) {
          std::string s;
          for (std::uint64_t k = 0; k < 4; ++k) {
            if (k != 0) s.push_back(' ');
            s.push_back(word[k]);
            s.append(q(p + k));
          }
          out.push_back(s);
        }
        return out;
      };
      const std::vector<double> eighths{0.125, 0.125, -0.125, -0.125, 0.125, 0.125, -0.125, -0.125};
      at("pauli/low", {"X0 Y1"}, {0.5});
      at("pauli/high", {"X" + q(n - 2) + " Y" + q(n - 1)}, {0.5});
      at("single/low", single(0), {0.5, -0.5});
      at("single/high", single(n - 3), {0.5, -0.5});
      at("double/low", double_(0), eighths);
      at("double/high", double_(n - 4), eighths);
    }
  }
  if (wants("probe")) {
    for (const std::uint64_t n : ns) {
      // One thread, the whole pool, and the thread counts between: the fewest threads that
      // saturate memory can move more than the whole pool, whose threads also compete.
      for (const std::uint64_t k : {1, 2, 4, 8, 0}) {
        if (k != 0 && k != 1 && k >= pool_threads()) continue;
        const std::string suffix = (k == 0 ? "" : std::to_string(k)) + "/" + std::to_string(n);
        benchmark::RegisterBenchmark(("probe/copy" + suffix).c_str(), probe_copy, n, k);
        benchmark::RegisterBenchmark(("probe/inplace" + suffix).c_str(), probe_inplace, n, k);
      }
    }
  }
  if (wants("energy")) {
    const auto files = sum_files();
    if (files.empty()) {
      for (const std::uint64_t n : ns) {
        if (n < 12) continue;
        benchmark::RegisterBenchmark(("energy/ising/" + std::to_string(n)).c_str(), energy_case,
                                     std::make_shared<const PauliSum>(ising_chain(n)), n);
        benchmark::RegisterBenchmark(("energy/rand4_100/" + std::to_string(n)).c_str(), energy_case,
                                     std::make_shared<const PauliSum>(random_local(n, 100, 7)), n);
      }
    }
    for (const SumFile& f : files) {
      benchmark::RegisterBenchmark(("energy/" + f.name + "/" + std::to_string(f.n)).c_str(),
                                   energy_case, std::make_shared<const PauliSum>(read_sum(f.path)),
                                   f.n);
    }
  }
}

int check_mode() {
  std::printf("[\n");
  bool first = true;
  for (const SumFile& f : sum_files()) {
    const BraskState s = reference_state(f.n);
    const PauliSum sum = read_sum(f.path);
    std::printf("%s  {\"name\": \"%s\", \"n\": %llu, \"energy\": %.17g, \"entropy\": %.17g}",
                first ? "" : ",\n", f.name.c_str(), static_cast<unsigned long long>(f.n),
                sum.expectation_value(s), s.calculate_entropy());
    first = false;
  }
  std::printf("\n]\n");
  return 0;
}

bool take(const std::string& arg, const char* prefix, std::string& value) {
  const std::size_t len = std::strlen(prefix);
  if (arg.compare(0, len, prefix) != 0) return false;
  value = arg.substr(len);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (take(arg, "--zelt_nmin=", v))
      g_options.nmin = std::stoull(v);
    else if (take(arg, "--zelt_nmax=", v))
      g_options.nmax = std::stoull(v);
    else if (take(arg, "--zelt_nstep=", v))
      g_options.nstep = std::max<std::uint64_t>(1, std::stoull(v));
    else if (take(arg, "--zelt_terms=", v))
      g_options.terms_dir = v;
    else if (take(arg, "--zelt_threads=", v))
      g_options.threads = std::stoi(v);
    else if (take(arg, "--zelt_cases=", v))
      g_options.cases = v;
    else if (take(arg, "--zelt_isa=", v)) {
      bool known = false;
      for (zelt::Isa isa : {zelt::Isa::Baseline, zelt::Isa::Avx2, zelt::Isa::Avx512}) {
        if (v == zelt::isa_name(isa)) {
          g_options.isa = isa;
          known = true;
        }
      }
      if (!known || !zelt::isa_supported(g_options.isa)) {
        std::fprintf(stderr, "unknown or unsupported variant: %s\n", v.c_str());
        return 1;
      }
    } else if (arg == "--zelt_check")
      g_options.check = true;
    else
      rest.push_back(argv[i]);
  }
  std::unique_ptr<oneapi::tbb::global_control> limit;
  if (g_options.threads > 0) {
    limit = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism,
        static_cast<std::size_t>(g_options.threads));
  }
  if (g_options.check) return check_mode();

  benchmark::AddCustomContext("zelt_threads",
                              std::to_string(oneapi::tbb::global_control::active_value(
                                  oneapi::tbb::global_control::max_allowed_parallelism)));
  benchmark::AddCustomContext("zelt_isa", zelt::isa_name(g_options.isa));
  benchmark::AddCustomContext("tbb_default_concurrency",
                              std::to_string(oneapi::tbb::info::default_concurrency()));
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

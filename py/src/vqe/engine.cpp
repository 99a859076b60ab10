// The compiled engine of zelt_vqe: Hamiltonians, generators and ansatz circuits, their energies,
// exact gradients and pool gradients, and the rows of H psi for the reference eigensolver. The
// Python package zelt_vqe wraps it; every call converts its arguments while it holds the
// interpreter lock and releases the lock for the compiled work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors.hpp"
#include "lib/pauli_sum_object.hpp"
#include "observable/pauli_text.hpp"
#include "rank_agreement.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/util/memory_limits.hpp"
#include "zelt/variational/backend.hpp"
#include "zelt/variational/evaluator.hpp"
#include "zelt/variational/qasm.hpp"

namespace zelt::vqe_py {
namespace {

using variational::Ansatz;
using variational::AnsatzGate;
using variational::Evaluator;
using variational::Generator;
using variational::Hamiltonian;
using variational::InvalidArgument;

using Terms = std::vector<std::pair<double, std::string>>;
using RealArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using ComplexArray =
    pybind11::array_t<std::complex<double>, pybind11::array::c_style | pybind11::array::forcecast>;
using IndexArray =
    pybind11::array_t<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// The terms in the Pauli text notation of PauliSum.add_term; `what` names the operator in errors.
PauliSum parse_terms(const Terms& terms, const std::string& what) {
  PauliSum sum;
  // Positions in error messages count from zero: if the second term of a generator is "Q1", the
  // message starts with generator term 1 ("Q1"): and ends with the parser's own text. Only
  // InvalidInput is reworded; other exceptions pass through as they are.
  for (std::size_t t = 0; t < terms.size(); ++t) {
    try {
      sum.add_term(parse_pauli_string(terms[t].second), terms[t].first);
    } catch (const InvalidInput& e) {
      throw InvalidArgument(what + " term " + std::to_string(t) + " (\"" + terms[t].second +
                            "\"): " + e.what());
    }
  }
  return sum;
}

// The sum held by a zelt.PauliSum, copied while the interpreter lock is held, so that nothing the
// caller does to the object later reaches a computation.
PauliSum copy_of_pauli_sum(pybind11::handle object) {
  // zelt's accessor, from the capsule its module registers (importing zelt registers it).
  static const zelt::py::PauliSumApi* api = [] {
    pybind11::module_::import("zelt");
    // The private module is in sys.modules, not an attribute of zelt (PyCapsule_Import would look
    // for one).
    const pybind11::object capsule =
        pybind11::module_::import(zelt::py::kPauliSumApiModule).attr("pauli_sum_of");
    void* table = PyCapsule_GetPointer(capsule.ptr(), zelt::py::kPauliSumCapsule);
    if (table == nullptr) throw pybind11::error_already_set();
    return static_cast<const zelt::py::PauliSumApi*>(table);
  }();
  const PauliSum* sum = api->pauli_sum_of(object.ptr());
  if (sum == nullptr) throw pybind11::type_error("expected a zelt.PauliSum");
  return *sum;
}

// No name gives no variant, which leaves the choice to the evaluator. A name must equal the
// isa_name spelling exactly; a known variant this CPU can't run and an unknown name get different
// messages, so a forced variant is never silently replaced by another.
std::optional<Isa> isa_named(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  for (Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
    if (*name == isa_name(isa)) {
      if (!isa_supported(isa)) {
        throw InvalidArgument("the instruction-set variant " + *name +
                              " is not supported on this CPU");
      }
      return isa;
    }
  }
  throw InvalidArgument("unknown instruction-set variant " + *name);
}

// The layout named in Python: None (the automatic choice), "packed-sector" or "whole".
variational::LayoutChoice layout_named(const std::optional<std::string>& name) {
  if (!name) return variational::LayoutChoice::Automatic;
  if (*name == "packed-sector") return variational::LayoutChoice::PackedSector;
  if (*name == "whole") return variational::LayoutChoice::Whole;
  throw InvalidArgument("unknown layout \"" + *name +
                        "\": use \"packed-sector\", \"whole\" or None (chosen automatically)");
}

// A refusal that Python made, by the name of its exception's type, as the other ranks are told it.
variational::CallRefusal refusal_named(const std::string& kind, const std::string& message) {
  using Kind = variational::CallRefusal::Kind;
  const Kind k = kind == "ValueError"    ? Kind::Input
                 : kind == "TypeError"   ? Kind::Type
                 : kind == "MemoryError" ? Kind::Memory
                                         : Kind::Other;
  return {k, message};
}

// An ansatz with the evaluator that serves its calls, one at a time.
class PyAnsatz {
 public:
  PyAnsatz(std::uint64_t num_qubits, std::uint64_t start,
           const std::vector<std::shared_ptr<Generator>>& generators,
           std::optional<std::vector<std::tuple<std::size_t, std::size_t, double>>> gates,
           std::optional<std::size_t> num_parameters, const std::optional<std::string>& isa,
           bool spread, const std::optional<std::string>& layout) {
    std::optional<Isa> variant;
    variational::LayoutChoice choice = variational::LayoutChoice::Automatic;
    std::optional<variational::CallRefusal> refusal;
    std::exception_ptr refused;
    try {
      variant = isa_named(isa);
      choice = layout_named(layout);
      std::vector<Generator> copies;
      copies.reserve(generators.size());
      for (const auto& g : generators) copies.push_back(*g);
      if (gates) {
        std::vector<AnsatzGate> list;
        for (const auto& [generator, parameter, multiplier] : *gates) {
          list.push_back(AnsatzGate{generator, parameter, multiplier});
        }
        ansatz_.emplace(num_qubits, start, std::move(copies), std::move(list),
                        num_parameters.value_or(0));
      } else {
        ansatz_.emplace(num_qubits, start, std::move(copies));
      }
    } catch (const std::exception& e) {
      refusal = refusal_of(e);
      refused = std::current_exception();
    }
    if (!spread) {
      if (refused) std::rethrow_exception(refused);
      backend_ = zelt::variational::make_local_backend(variant, choice);
      // A generator that cannot be packed when the packed layout is asked for is refused here.
      (void)backend_->layout(*ansatz_);
      return;
    }
    {
      // In an MPI job making the backend is a collective call, and so is the meeting after it, in
      // which a rank that refused its ansatz tells the others: then every rank raises that.
      pybind11::gil_scoped_release unlocked;
      backend_ = zelt::variational::make_backend(refused ? std::nullopt : variant, choice);
      backend_->meet(refusal);
    }
    if (refused) std::rethrow_exception(refused);
    // A generator that cannot be packed when the packed layout is asked for is refused here (the
    // same on every rank: states spread over ranks are whole, and refuse nothing).
    (void)backend_->layout(*ansatz_);
  }

  // What the other ranks are told of an exception thrown before a call reached their meeting.
  static variational::CallRefusal refusal_of(const std::exception& e) {
    using Kind = variational::CallRefusal::Kind;
    if (dynamic_cast<const variational::WrongType*>(&e) != nullptr) return {Kind::Type, e.what()};
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return {Kind::Input, e.what()};
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return {Kind::Memory, e.what()};
    return {Kind::Other, e.what()};
  }

  // A call that Python's checks refused before it reached the engine: on states spread over
  // ranks, the meeting that the other ranks' call (or refusal) waits for, raising the lowest
  // refusing rank's error on every rank; otherwise it returns, and the caller raises its own.
  void refuse(const std::string& kind, const std::string& message) {
    const variational::CallRefusal refusal = refusal_named(kind, message);
    pybind11::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    backend_->meet(refusal);
  }

  const Ansatz& ansatz() const { return *ansatz_; }

  // The span covers all elements of theta in C order, so an array of shape (2, 3) is read as six
  // parameters. It is taken while the interpreter lock is still held.
  double energy(const Hamiltonian& h, const RealArray& theta) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    // The interpreter lock must be given up before the mutex is awaited. A thread that waited for
    // the mutex while holding the interpreter lock would block the mutex's owner as soon as that
    // one needed the interpreter again, and neither could go on. On return the two are undone in
    // reverse: the mutex is freed first, then the interpreter lock is taken back.
    pybind11::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return backend_->energy(*ansatz_, h, t);
  }

  pybind11::tuple energy_and_gradient(const Hamiltonian& h, const RealArray& theta) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    // The result array is a Python object, so it is created, and its data pointer fetched, before
    // the interpreter lock is released. The compiled code then writes straight into it through g.
    RealArray gradient(static_cast<pybind11::ssize_t>(ansatz_->num_parameters()));
    double* g = gradient.mutable_data();
    double e;
    {
      // The inner block ends the unlocked stretch, so that make_tuple below runs with the
      // interpreter lock held again.
      pybind11::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      e = backend_->energy_and_gradient(*ansatz_, h, t, {g, ansatz_->num_parameters()});
    }
    return pybind11::make_tuple(e, gradient);
  }

  RealArray pool_gradients(const Hamiltonian& h, const RealArray& theta,
                           const std::vector<std::shared_ptr<Generator>>& pool) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    // Borrowed pointers: the shared pointers in pool own the generators and outlive the call. The
    // pointers keep the order of pool, and the output has one slot for each of them, repeated
    // entries included.
    std::vector<const Generator*> generators;
    generators.reserve(pool.size());
    for (const auto& g : pool) generators.push_back(g.get());
    RealArray out(static_cast<pybind11::ssize_t>(pool.size()));
    double* o = out.mutable_data();
    {
      pybind11::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      backend_->pool_gradients(*ansatz_, h, t, generators, {o, pool.size()});
    }
    return out;
  }

  pybind11::tuple energy_and_variance(const Hamiltonian& h, const RealArray& theta) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    double e, variance = 0.0;
    {
      pybind11::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      e = backend_->energy_and_variance(*ansatz_, h, t, variance);
    }
    return pybind11::make_tuple(e, variance);
  }

  std::string layout() const {
    return backend_->layout(*ansatz_) == variational::Layout::PackedSector ? "packed-sector"
                                                                           : "whole";
  }

  std::uint64_t stored_amplitudes() const { return backend_->stored_amplitudes(*ansatz_); }

  ComplexArray packed_state(const RealArray& theta) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    ansatz_->require_parameters(t.data(), t.size());
    const std::uint64_t size = stored_amplitudes();
    ensure_memory_for(16 * size, "the stored state's " + std::to_string(size) + " amplitudes");
    ComplexArray out(static_cast<pybind11::ssize_t>(size));
    auto* o = reinterpret_cast<Complex*>(out.mutable_data());
    {
      pybind11::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      backend_->stored_state(*ansatz_, t, {o, size});
    }
    return out;
  }

  ComplexArray state(const RealArray& theta) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    const std::uint64_t dimension = std::uint64_t{1} << ansatz_->num_qubits();
    // The checks and the result's allocation come before the evaluation's meeting; on a spread
    // state a refusal here meets the other ranks instead, so that every rank raises it.
    std::optional<ComplexArray> result;
    std::optional<variational::CallRefusal> refusal;
    std::exception_ptr refused;
    try {
      ansatz_->require_parameters(t.data(), t.size());
      ensure_memory_for(16 * dimension, "the state's " + std::to_string(dimension) +
                                            " amplitudes (2^" +
                                            std::to_string(ansatz_->num_qubits()) + ")");
      result.emplace(static_cast<pybind11::ssize_t>(dimension));
    } catch (pybind11::error_already_set& e) {
      refusal = variational::CallRefusal{
          e.matches(PyExc_MemoryError) ? variational::CallRefusal::Kind::Memory
                                       : variational::CallRefusal::Kind::Other,
          "could not allocate the state's " + std::to_string(16 * dimension) + " bytes"};
      refused = std::current_exception();
    } catch (const std::exception& e) {
      refusal = refusal_of(e);
      refused = std::current_exception();
    }
    if (refused) {
      {
        pybind11::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        backend_->meet(refusal);
      }
      std::rethrow_exception(refused);
    }
    ComplexArray& out = *result;
    auto* o = reinterpret_cast<Complex*>(out.mutable_data());
    {
      pybind11::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      backend_->state(*ansatz_, t, {o, dimension});
    }
    return out;
  }

  // Takes no mutex and keeps the interpreter lock: it reads only ansatz_, which doesn't change
  // after construction, and leaves the backend alone.
  std::string qasm(const RealArray& theta) const {
    return variational::ansatz_qasm(*ansatz_,
                                    {theta.data(), static_cast<std::size_t>(theta.size())});
  }

  std::string isa() const { return isa_name(backend_->isa()); }

 private:
  std::optional<Ansatz> ansatz_;
  std::unique_ptr<zelt::variational::Backend> backend_;
  // Guards the backend's evaluations, which are non-const calls on one shared engine and can come
  // from several Python threads once the interpreter lock is released. Two Ansatz objects have
  // separate mutexes and can run at the same time.
  std::mutex mutex_;
};

// Makes a new Evaluator for each call, so unlike the methods of PyAnsatz it shares no engine
// between threads and needs no mutex. The output has as many amplitudes as rows has entries, so a
// caller can ask for a few rows without getting the whole vector back.
ComplexArray hamiltonian_rows(const Hamiltonian& h, const ComplexArray& in, const IndexArray& rows,
                              const std::optional<std::string>& isa) {
  const Evaluator evaluator(isa_named(isa));
  ComplexArray out(rows.size());
  const std::span<const Complex> from(reinterpret_cast<const Complex*>(in.data()),
                                      static_cast<std::size_t>(in.size()));
  const std::span<const std::uint64_t> r(rows.data(), static_cast<std::size_t>(rows.size()));
  const std::span<Complex> to(reinterpret_cast<Complex*>(out.mutable_data()),
                              static_cast<std::size_t>(out.size()));
  {
    pybind11::gil_scoped_release unlocked;
    evaluator.apply_hamiltonian_rows(h, from, r, to);
  }
  return out;
}

// H on a spin sector's packed vectors, for the reference eigensolver; keeps its Hamiltonian.
class PySectorHamiltonian {
 public:
  PySectorHamiltonian(std::shared_ptr<Hamiltonian> h, std::uint64_t num_qubits,
                      std::uint64_t up_electrons, std::uint64_t down_electrons,
                      std::uint64_t extra_bytes, const std::optional<std::string>& isa)
      : h_(std::move(h)),
        op_(*h_, num_qubits, up_electrons, down_electrons, isa_named(isa), extra_bytes) {}

  std::uint64_t dimension() const { return op_.dimension(); }

  // out = H in, both complex128 vectors of dimension(); out is written in place.
  void apply(const ComplexArray& in, pybind11::array_t<std::complex<double>> out) const {
    if (!(out.flags() & pybind11::array::c_style) || !out.writeable() || out.ndim() != 1) {
      throw pybind11::type_error("out must be a writable contiguous complex128 vector");
    }
    const std::span<const Complex> from(reinterpret_cast<const Complex*>(in.data()),
                                        static_cast<std::size_t>(in.size()));
    const std::span<Complex> to(reinterpret_cast<Complex*>(out.mutable_data()),
                                static_cast<std::size_t>(out.size()));
    pybind11::gil_scoped_release unlocked;
    op_.apply(from, to);
  }

  IndexArray basis_states() const {
    IndexArray out(static_cast<pybind11::ssize_t>(op_.dimension()));
    std::uint64_t* o = out.mutable_data();
    for (std::uint64_t r = 0; r < op_.dimension(); ++r) o[r] = op_.basis_state(r);
    return out;
  }

 private:
  std::shared_ptr<Hamiltonian> h_;
  variational::PackedHamiltonian op_;
};

// The engine's errors as Python exceptions. pybind11's own (a failed conversion, a Python error
// already set) go on to pybind11; the engine's refusals of its input (InvalidArgument, a
// std::invalid_argument) are ValueError, and the ranks' disagreements and failures
// (std::runtime_error) RuntimeError; everything else takes the zelt module's translation, so an
// internal error raises the one zelt InternalError with its report on standard error.
void translate_error(std::exception_ptr raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const pybind11::builtin_exception&) {
    throw;
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (const variational::WrongType& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::runtime_error& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    zelt::py::set_python_error_from_current_exception();
  }
}

}  // namespace
}  // namespace zelt::vqe_py

PYBIND11_MODULE(_engine, m) {
  using namespace zelt;
  using namespace zelt::vqe_py;
  m.doc() = "The compiled engine of zelt_vqe (use the zelt_vqe package, not this module).";
  if (!zelt::py::adopt_internal_error_type()) throw pybind11::error_already_set();
  pybind11::register_exception_translator(translate_error);

  pybind11::class_<Hamiltonian, std::shared_ptr<Hamiltonian>>(m, "Hamiltonian")
      .def_static(
          "from_terms",
          [](const Terms& terms) {
            return std::make_shared<Hamiltonian>(parse_terms(terms, "Hamiltonian"));
          },
          pybind11::arg("terms"))
      .def_static(
          "from_pauli_sum",
          [](pybind11::handle sum) {
            return std::make_shared<Hamiltonian>(copy_of_pauli_sum(sum));
          },
          pybind11::arg("pauli_sum"))
      .def_property_readonly("num_terms", &Hamiltonian::num_terms)
      .def_property_readonly("max_qubit", &Hamiltonian::max_qubit)
      .def("number_changing_flips", &Hamiltonian::number_changing_flips)
      .def("terms", [](const Hamiltonian& h) {
        pybind11::list out;
        for (const PauliTerm& t : h.sum().terms) {
          std::string text;
          for (const PauliFactor& f : t.ops) {
            if (!text.empty()) text += ' ';
            text += "IXYZ"[static_cast<int>(f.op)];
            text += std::to_string(f.qubit);
          }
          out.append(pybind11::make_tuple(t.coefficient, text));
        }
        return out;
      });

  pybind11::class_<variational::Generator, std::shared_ptr<variational::Generator>>(m, "Generator")
      .def(pybind11::init([](const Terms& terms, std::uint64_t num_qubits) {
             variational::require_register(num_qubits);
             return std::make_shared<variational::Generator>(parse_terms(terms, "generator"),
                                                             num_qubits);
           }),
           pybind11::arg("terms"), pybind11::arg("num_qubits"))
      .def_property_readonly("max_qubit", &variational::Generator::max_qubit)
      .def_property_readonly("strings", [](const variational::Generator& g) {
        pybind11::list out;
        for (const auto& s : g.strings()) {
          out.append(pybind11::make_tuple(s.coefficient, variational::string_text(s.string)));
        }
        return out;
      });

  pybind11::class_<PyAnsatz>(m, "Ansatz")
      .def(pybind11::init<std::uint64_t, std::uint64_t,
                          const std::vector<std::shared_ptr<variational::Generator>>&,
                          std::optional<std::vector<std::tuple<std::size_t, std::size_t, double>>>,
                          std::optional<std::size_t>, const std::optional<std::string>&, bool,
                          const std::optional<std::string>&>(),
           pybind11::arg("num_qubits"), pybind11::arg("start"), pybind11::arg("generators"),
           pybind11::arg("gates") = pybind11::none(),
           pybind11::arg("num_parameters") = pybind11::none(),
           pybind11::arg("isa") = pybind11::none(), pybind11::arg("spread") = true,
           pybind11::arg("layout") = pybind11::none())
      .def_property_readonly("num_qubits",
                             [](const PyAnsatz& a) { return a.ansatz().num_qubits(); })
      .def_property_readonly("start", [](const PyAnsatz& a) { return a.ansatz().start(); })
      .def_property_readonly("num_parameters",
                             [](const PyAnsatz& a) { return a.ansatz().num_parameters(); })
      .def_property_readonly("isa", &PyAnsatz::isa)
      .def_property_readonly("layout", &PyAnsatz::layout)
      .def_property_readonly("stored_amplitudes", &PyAnsatz::stored_amplitudes)
      .def("energy_and_variance", &PyAnsatz::energy_and_variance, pybind11::arg("hamiltonian"),
           pybind11::arg("theta"))
      .def("packed_state", &PyAnsatz::packed_state, pybind11::arg("theta"))
      .def("energy", &PyAnsatz::energy, pybind11::arg("hamiltonian"), pybind11::arg("theta"))
      .def("energy_and_gradient", &PyAnsatz::energy_and_gradient, pybind11::arg("hamiltonian"),
           pybind11::arg("theta"))
      .def("pool_gradients", &PyAnsatz::pool_gradients, pybind11::arg("hamiltonian"),
           pybind11::arg("theta"), pybind11::arg("pool"))
      .def("state", &PyAnsatz::state, pybind11::arg("theta"))
      .def("refuse", &PyAnsatz::refuse, pybind11::arg("kind"), pybind11::arg("message"))
      .def("qasm", &PyAnsatz::qasm, pybind11::arg("theta"))
      .def("cnot_count",
           [](const PyAnsatz& a) { return variational::ansatz_cnot_count(a.ansatz()); });

  // For a spread ansatz that Python's checks refused before it was made: the collective calls
  // that the other ranks' construction makes, with this rank's refusal, which every rank raises.
  // Returns outside an MPI job (the caller raises its own error).
  m.def(
      "refuse_construction",
      [](const std::string& kind, const std::string& message) {
        const variational::CallRefusal refusal = refusal_named(kind, message);
        pybind11::gil_scoped_release unlocked;
        zelt::variational::make_backend(std::nullopt)->meet(refusal);
      },
      pybind11::arg("kind"), pybind11::arg("message"));
  m.def("hamiltonian_rows", &hamiltonian_rows, pybind11::arg("hamiltonian"), pybind11::arg("state"),
        pybind11::arg("rows"), pybind11::arg("isa") = pybind11::none());
  pybind11::class_<PySectorHamiltonian>(m, "SectorHamiltonian")
      .def(pybind11::init<std::shared_ptr<Hamiltonian>, std::uint64_t, std::uint64_t, std::uint64_t,
                          std::uint64_t, const std::optional<std::string>&>(),
           pybind11::arg("hamiltonian"), pybind11::arg("num_qubits"), pybind11::arg("up_electrons"),
           pybind11::arg("down_electrons"), pybind11::arg("extra_bytes") = 0,
           pybind11::arg("isa") = pybind11::none())
      .def_property_readonly("dimension", &PySectorHamiltonian::dimension)
      .def("apply", &PySectorHamiltonian::apply, pybind11::arg("state"), pybind11::arg("out"))
      .def("basis_states", &PySectorHamiltonian::basis_states);
  m.def(
      "conserves_spins", [](const Hamiltonian& h) { return h.conserves_spins(); },
      pybind11::arg("hamiltonian"));
  m.def(
      "spin_sector_size",
      [](std::uint64_t n, std::uint64_t up, std::uint64_t down) {
        return variational::spin_sector_size(n, up, down);
      },
      pybind11::arg("num_qubits"), pybind11::arg("up_electrons"), pybind11::arg("down_electrons"));
  // The admission every allocation of the package goes through: MemoryError naming `what` unless
  // `bytes` fit the memory this process can still obtain.
  m.def(
      "admit", [](std::uint64_t bytes, const std::string& what) { ensure_memory_for(bytes, what); },
      pybind11::arg("bytes"), pybind11::arg("what"));
  m.def("supported_isas", [] {
    std::vector<std::string> names;
    for (Isa isa : supported_isas()) names.emplace_back(isa_name(isa));
    return names;
  });
  m.def("detected_isa", [] { return std::string(isa_name(detected_isa())); });
  // What the tests of the error translation throw: no engine call reaches an internal error.
  m.def(
      "_throw",
      [](const std::string& kind, const std::string& message) {
        if (kind == "internal") throw InternalError(message);
        if (kind == "input") throw InvalidInput(kInvalidQubitIndex);  // messages of static storage
        if (kind == "memory") throw OutOfMemory(message);
        if (kind == "argument") throw InvalidArgument(message);
        if (kind == "ranks") throw std::runtime_error(message);
        throw std::logic_error(message);
      },
      pybind11::arg("kind"), pybind11::arg("message"),
      "Throws a C++ error of that kind, for the tests of the error translation.");

  // The ranks' meetings of one adaptive search (rank_agreement.hpp); they block until every rank
  // arrives, so the interpreter lock is released meanwhile.
  pybind11::class_<zelt::vqe::RankAgreement>(m, "RankAgreement")
      .def(pybind11::init([] {
        pybind11::gil_scoped_release unlocked;
        return std::make_unique<zelt::vqe::RankAgreement>();
      }))
      .def_property_readonly("rank", &zelt::vqe::RankAgreement::rank)
      .def_property_readonly("size", &zelt::vqe::RankAgreement::size)
      .def(
          "agree",
          [](zelt::vqe::RankAgreement& ranks, std::uint64_t digest,
             const std::optional<std::pair<std::string, std::string>>& failure)
              -> std::optional<std::tuple<int, std::string, std::string>> {
            std::optional<zelt::vqe::SearchFailure> mine;
            if (failure)
              mine = zelt::vqe::SearchFailure{ranks.rank(), failure->first, failure->second};
            std::optional<zelt::vqe::SearchFailure> found;
            {
              pybind11::gil_scoped_release unlocked;
              found = ranks.agree(digest, mine);
            }
            if (!found) return std::nullopt;
            return std::make_tuple(found->rank, found->kind, found->message);
          },
          pybind11::arg("digest"), pybind11::arg("failure"))
      .def(
          "gather",
          [](zelt::vqe::RankAgreement& ranks,
             const pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>&
                 mine) {
            pybind11::array_t<double> out(mine.size() * ranks.size());
            const std::span<const double> from(mine.data(), static_cast<std::size_t>(mine.size()));
            const std::span<double> to(out.mutable_data(), static_cast<std::size_t>(out.size()));
            {
              pybind11::gil_scoped_release unlocked;
              ranks.gather(from, to);
            }
            return out;
          },
          pybind11::arg("mine"))
      .def("close", [](zelt::vqe::RankAgreement& ranks) {
        pybind11::gil_scoped_release unlocked;
        ranks.close();
      });
}

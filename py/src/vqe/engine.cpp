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
#include <string>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "lib/pauli_parser.hpp"
#include "lib/pauli_sum_object.hpp"
#include "rank_agreement.hpp"
#include "zelt/core/dispatch/isa.hpp"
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
  pybind11::object type = pybind11::module_::import("zelt").attr("PauliSum");
  if (Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(type.ptr())) {
    throw pybind11::type_error("expected a zelt.PauliSum");
  }
  return reinterpret_cast<const zelt::py::PyPauliSum*>(object.ptr())->inner;
}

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

// An ansatz with the evaluator that serves its calls, one at a time.
class PyAnsatz {
 public:
  PyAnsatz(std::uint64_t num_qubits, std::uint64_t start,
           const std::vector<std::shared_ptr<Generator>>& generators,
           std::optional<std::vector<std::tuple<std::size_t, std::size_t, double>>> gates,
           std::optional<std::size_t> num_parameters, const std::optional<std::string>& isa,
           bool spread) {
    std::optional<Isa> variant;
    std::optional<variational::CallRefusal> refusal;
    std::exception_ptr refused;
    try {
      variant = isa_named(isa);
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
      backend_ = zelt::vqe::make_local_backend(variant);
      return;
    }
    {
      // In an MPI job making the backend is a collective call, and so is the meeting after it, in
      // which a rank that refused its ansatz tells the others: then every rank raises that.
      pybind11::gil_scoped_release unlocked;
      backend_ = zelt::vqe::make_backend(refused ? std::nullopt : variant);
      backend_->meet(refusal);
    }
    if (refused) std::rethrow_exception(refused);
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
    using Kind = variational::CallRefusal::Kind;
    const Kind k = kind == "ValueError"    ? Kind::Input
                   : kind == "TypeError"   ? Kind::Type
                   : kind == "MemoryError" ? Kind::Memory
                                           : Kind::Other;
    pybind11::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    backend_->meet(variational::CallRefusal{k, message});
  }

  const Ansatz& ansatz() const { return *ansatz_; }

  double energy(const Hamiltonian& h, const RealArray& theta) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    pybind11::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return backend_->energy(*ansatz_, h, t);
  }

  pybind11::tuple energy_and_gradient(const Hamiltonian& h, const RealArray& theta) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
    RealArray gradient(static_cast<pybind11::ssize_t>(ansatz_->num_parameters()));
    double* g = gradient.mutable_data();
    double e;
    {
      pybind11::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      e = backend_->energy_and_gradient(*ansatz_, h, t, {g, ansatz_->num_parameters()});
    }
    return pybind11::make_tuple(e, gradient);
  }

  RealArray pool_gradients(const Hamiltonian& h, const RealArray& theta,
                           const std::vector<std::shared_ptr<Generator>>& pool) {
    const std::span<const double> t(theta.data(), static_cast<std::size_t>(theta.size()));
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

  std::string qasm(const RealArray& theta) const {
    return variational::ansatz_qasm(*ansatz_,
                                    {theta.data(), static_cast<std::size_t>(theta.size())});
  }

  std::string isa() const { return isa_name(backend_->isa()); }

 private:
  std::optional<Ansatz> ansatz_;
  std::unique_ptr<zelt::vqe::Backend> backend_;
  std::mutex mutex_;
};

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

}  // namespace
}  // namespace zelt::vqe_py

PYBIND11_MODULE(_engine, m) {
  using namespace zelt;
  using namespace zelt::vqe_py;
  m.doc() = "The compiled engine of zelt_vqe (use the zelt_vqe package, not this module).";
  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const variational::WrongType& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    }
  });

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
                          std::optional<std::size_t>, const std::optional<std::string>&, bool>(),
           pybind11::arg("num_qubits"), pybind11::arg("start"), pybind11::arg("generators"),
           pybind11::arg("gates") = pybind11::none(),
           pybind11::arg("num_parameters") = pybind11::none(),
           pybind11::arg("isa") = pybind11::none(), pybind11::arg("spread") = true)
      .def_property_readonly("num_qubits",
                             [](const PyAnsatz& a) { return a.ansatz().num_qubits(); })
      .def_property_readonly("start", [](const PyAnsatz& a) { return a.ansatz().start(); })
      .def_property_readonly("num_parameters",
                             [](const PyAnsatz& a) { return a.ansatz().num_parameters(); })
      .def_property_readonly("isa", &PyAnsatz::isa)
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
        using Kind = variational::CallRefusal::Kind;
        const Kind k = kind == "ValueError"    ? Kind::Input
                       : kind == "TypeError"   ? Kind::Type
                       : kind == "MemoryError" ? Kind::Memory
                                               : Kind::Other;
        pybind11::gil_scoped_release unlocked;
        zelt::vqe::make_backend(std::nullopt)->meet(variational::CallRefusal{k, message});
      },
      pybind11::arg("kind"), pybind11::arg("message"));
  m.def("hamiltonian_rows", &hamiltonian_rows, pybind11::arg("hamiltonian"), pybind11::arg("state"),
        pybind11::arg("rows"), pybind11::arg("isa") = pybind11::none());
  m.def("supported_isas", [] {
    std::vector<std::string> names;
    for (Isa isa : supported_isas()) names.emplace_back(isa_name(isa));
    return names;
  });
  m.def("detected_isa", [] { return std::string(isa_name(detected_isa())); });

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
      .def("close", [](zelt::vqe::RankAgreement& ranks) {
        pybind11::gil_scoped_release unlocked;
        ranks.close();
      });
}

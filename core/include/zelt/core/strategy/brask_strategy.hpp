#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"

namespace zelt {

// The one circuit edit a strategy chooses per iteration.
struct AddGate {
  GateType gate;
  std::vector<std::uint64_t> qubits;
};
struct RemoveGate {
  std::uint64_t index = 0;
};
struct Keep {};
struct Converged {};

using EvolutionAction = std::variant<AddGate, RemoveGate, Keep, Converged>;

// A non-owning reference to the loop's energy function: given a parameter vector in collection
// order, the energy of the snapshot circuit with those values in place of its parameters. Valid
// only during the optimize_parameters call it is passed to.
class EnergyCallback {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EnergyCallback>)
  EnergyCallback(F& function)  // NOLINT(google-explicit-constructor): a view, like std::span
      : object_(static_cast<void*>(&function)), call_(&invoke<F>) {}

  double operator()(std::span<const double> params) const { return call_(object_, params); }

 private:
  template <class F>
  static double invoke(void* object, std::span<const double> params) {
    return (*static_cast<F*>(object))(params);
  }

  void* object_;
  double (*call_)(void*, std::span<const double>);
};

// What the driver loop needs from a strategy. The loop calls optimize_parameters at most once per
// iteration (only when some operation has parameters), then evaluate_and_evolve exactly once.
class BraskStrategy {
 public:
  virtual ~BraskStrategy() = default;

  // May change params entries and rotation angles of the circuit, and nothing else.
  virtual void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) = 0;

  // Chooses the edit for this iteration from the loop's current energy and entropy.
  virtual EvolutionAction evaluate_and_evolve(const BraskGraph& circuit, double energy,
                                              double entropy) = 0;
};

}  // namespace zelt

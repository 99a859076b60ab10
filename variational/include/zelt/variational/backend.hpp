#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/variational/ansatz.hpp"
#include "zelt/variational/call_refusal.hpp"
#include "zelt/variational/evaluator.hpp"
#include "zelt/variational/generator.hpp"
#include "zelt/variational/hamiltonian.hpp"

// Where an ansatz's evaluations run: on this process's states, or (the MPI build, in an MPI job)
// on states spread over the job's ranks, every call collective. Both give the same bits.
namespace zelt::variational {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Isa isa() const = 0;
  virtual double energy(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                        std::span<const double> theta) = 0;
  virtual double energy_and_gradient(const variational::Ansatz& ansatz,
                                     const variational::Hamiltonian& h,
                                     std::span<const double> theta, std::span<double> gradient) = 0;
  virtual void pool_gradients(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                              std::span<const double> theta,
                              std::span<const variational::Generator* const> pool,
                              std::span<double> out) = 0;
  // The whole state (2^n amplitudes) into `out`.
  virtual void state(const variational::Ansatz& ansatz, std::span<const double> theta,
                     std::span<Complex> out) = 0;
  // The energy and the variance <H^2> - <H>^2.
  virtual double energy_and_variance(const variational::Ansatz& ansatz,
                                     const variational::Hamiltonian& h,
                                     std::span<const double> theta, double& variance) = 0;
  // The layout of the ansatz's states, and the amplitudes each holds.
  virtual variational::Layout layout(const variational::Ansatz& ansatz) const = 0;
  virtual std::uint64_t stored_amplitudes(const variational::Ansatz& ansatz) const = 0;
  // The stored amplitudes (stored_amplitudes() of them) into `out`.
  virtual void stored_state(const variational::Ansatz& ansatz, std::span<const double> theta,
                            std::span<Complex> out) = 0;
  // On states spread over ranks, a meeting for a call refused before it reached the ranks'
  // meeting (or none refused): throws on every rank what the lowest refusing rank refused. On this
  // process's states nobody waits, and it returns: the caller raises its own error.
  virtual void meet(const std::optional<variational::CallRefusal>& mine) = 0;
};

// A backend on an evaluator of the engine (Evaluator, SpreadEvaluator): the calls forwarded.
template <class Engine>
class EngineBackend final : public Backend {
 public:
  template <class... Args>
  explicit EngineBackend(Args&&... args) : engine_(std::forward<Args>(args)...) {}

  Isa isa() const override { return engine_.isa(); }
  double energy(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                std::span<const double> theta) override {
    return engine_.energy(ansatz, h, theta);
  }
  double energy_and_gradient(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                             std::span<const double> theta, std::span<double> gradient) override {
    return engine_.energy_and_gradient(ansatz, h, theta, gradient);
  }
  void pool_gradients(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                      std::span<const double> theta,
                      std::span<const variational::Generator* const> pool,
                      std::span<double> out) override {
    engine_.pool_gradients(ansatz, h, theta, pool, out);
  }
  void state(const variational::Ansatz& ansatz, std::span<const double> theta,
             std::span<Complex> out) override {
    if constexpr (requires { engine_.state(ansatz, theta, out); }) {
      engine_.state(ansatz, theta, out);
    } else {
      const auto amplitudes = engine_.state(ansatz, theta).amplitudes();
      std::copy(amplitudes.begin(), amplitudes.end(), out.begin());
    }
  }
  // Engines without the packed layout or the variance (the states spread over ranks) hold whole
  // states, and refuse the variance.
  double energy_and_variance(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                             std::span<const double> theta, double& variance) override {
    if constexpr (requires { engine_.energy_and_variance(ansatz, h, theta, variance); }) {
      return engine_.energy_and_variance(ansatz, h, theta, variance);
    } else {
      throw variational::InvalidArgument(
          "the energy's variance is not computed on states spread over MPI ranks; evaluate the "
          "ansatz in one process");
    }
  }
  variational::Layout layout(const variational::Ansatz& ansatz) const override {
    if constexpr (requires { engine_.layout(ansatz); }) {
      return engine_.layout(ansatz);
    } else {
      return variational::Layout::Whole;
    }
  }
  std::uint64_t stored_amplitudes(const variational::Ansatz& ansatz) const override {
    if constexpr (requires { engine_.stored_amplitudes(ansatz); }) {
      return engine_.stored_amplitudes(ansatz);
    } else {
      return std::uint64_t{1} << ansatz.num_qubits();
    }
  }
  void stored_state(const variational::Ansatz& ansatz, std::span<const double> theta,
                    std::span<Complex> out) override {
    if constexpr (requires { engine_.stored_state(ansatz, theta, out); }) {
      engine_.stored_state(ansatz, theta, out);
    } else {
      state(ansatz, theta, out);
    }
  }
  void meet(const std::optional<variational::CallRefusal>& mine) override {
    if constexpr (requires { engine_.meet(mine); }) engine_.meet(mine);
  }

 private:
  Engine engine_;
};

// The detected instruction-set variant unless one is forced. States spread over ranks are whole
// (LayoutChoice::PackedSector is refused there); a process alone takes `layout`.
std::unique_ptr<Backend> make_backend(
    std::optional<Isa> isa,
    variational::LayoutChoice layout = variational::LayoutChoice::Automatic);

// The backend on this process's states, in the layout `layout` chooses.
std::unique_ptr<Backend> make_local_backend(
    std::optional<Isa> isa,
    variational::LayoutChoice layout = variational::LayoutChoice::Automatic);

}  // namespace zelt::variational

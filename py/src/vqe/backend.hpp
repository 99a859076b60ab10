#pragma once

#include <memory>
#include <optional>
#include <span>

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/variational/ansatz.hpp"
#include "zelt/variational/generator.hpp"
#include "zelt/variational/hamiltonian.hpp"

// Where an ansatz's evaluations run: on this process's states, or (the MPI build, in an MPI job)
// on states spread over the job's ranks, every call collective. Both give the same bits.
namespace zelt::vqe {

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
};

// The detected instruction-set variant unless one is forced.
std::unique_ptr<Backend> make_backend(std::optional<Isa> isa);

// The backend on this process's states.
std::unique_ptr<Backend> make_local_backend(std::optional<Isa> isa);

}  // namespace zelt::vqe

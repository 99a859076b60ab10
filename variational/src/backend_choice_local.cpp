#include "zelt/variational/backend.hpp"

// The build without MPI: every ansatz is evaluated on this process's states.
namespace zelt::variational {

std::unique_ptr<Backend> make_backend(std::optional<Isa> isa, variational::LayoutChoice layout) {
  return make_local_backend(isa, layout);
}

}  // namespace zelt::variational

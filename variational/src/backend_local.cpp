/*
 * Builds the single-process backend by wrapping Evaluator in EngineBackend, handing the
 * instruction set and layout choice through untouched.
 */
#include "zelt/variational/backend.hpp"
#include "zelt/variational/evaluator.hpp"

namespace zelt::variational {

std::unique_ptr<Backend> make_local_backend(std::optional<Isa> isa,
                                            variational::LayoutChoice layout) {
  return std::make_unique<EngineBackend<variational::Evaluator>>(isa, layout);
}

}  // namespace zelt::variational

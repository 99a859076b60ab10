#include "run_plan.hpp"

namespace zelt {

// A build without MPI: every search runs in this process.
std::optional<SearchResult> search_over_ranks(RunPlan&) { return std::nullopt; }

}  // namespace zelt

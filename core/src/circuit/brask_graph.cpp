#include "zelt/core/circuit/brask_graph.hpp"

#include <utility>

namespace zelt {

void BraskGraph::add_gate(GateType gate, std::vector<std::uint64_t> qubits) {
  operations.push_back(Operation{gate, std::move(qubits), {}});
}

void BraskGraph::add_gate_with_params(GateType gate, std::vector<std::uint64_t> qubits,
                                      std::vector<double> params) {
  operations.push_back(Operation{gate, std::move(qubits), std::move(params)});
}

}  // namespace zelt

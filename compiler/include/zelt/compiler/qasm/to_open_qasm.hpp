#pragma once

#include <string>

#include "zelt/core/circuit/brask_graph.hpp"

namespace zelt {

// The circuit as an OpenQASM 3 program over "stdgates.inc": the header block, then one statement
// per operation. Rotation angles come from the gate's angle, never from params. An operation with
// fewer qubits than its kind needs throws InternalError before its line is written.
std::string to_open_qasm(const BraskGraph& circuit);

}  // namespace zelt

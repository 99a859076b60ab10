#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/distributed/communicator.hpp"

// How the ranks of a spread search agree on what they run and on how it fails. Every rank runs the
// whole search with its own copy of the inputs, so a search is only well defined when all copies
// are the same, and a rank that fails alone must take the others with it instead of leaving them
// waiting in a collective call.
namespace zelt::distributed {

// A 64-bit digest of everything a rank is about to run, fed in a fixed order. Values are hashed by
// their bits, so -0.0 and 0.0 (and NaNs of different payloads) differ, as they may change a search.
class Fingerprint {
 public:
  Fingerprint& add(std::uint64_t value);
  Fingerprint& add(double value);
  // Every term in order: its factors (qubit and operator) and its coefficient.
  Fingerprint& add(const PauliSum& sum);
  // Every operation in order: kind, angle, qubits and parameters; then the qubit count.
  Fingerprint& add(const BraskGraph& circuit);

  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0x243f6a8885a308d3u;
};

// An exception of one rank, carried to the others: its kind and message.
struct RankFailure {
  enum class Kind : std::int8_t { kInternal = 1, kOutOfMemory = 2, kBadAlloc = 3 };
  Kind kind = Kind::kInternal;
  std::string message;
};

// The failure of the exception being handled (call only inside a catch block).
RankFailure capture_current_failure();

// Throws the failure as the exception it was captured from: InternalError, OutOfMemory or
// std::bad_alloc.
[[noreturn]] void raise_failure(const RankFailure& failure);

// A collective call made before anything of a search is allocated or printed, with the search's
// fingerprint and this rank's failure of the checks before it (if any). Returns on every rank when
// the fingerprints agree and no rank failed. Otherwise it throws on every rank: InternalError
// naming the mismatch when the fingerprints differ, else the failure of the lowest failing rank.
void agree_on_search(const Communicator& comm, std::uint64_t fingerprint,
                     const std::optional<RankFailure>& failure);

// How long a rank that failed inside a spread search waits for the others to fail too.
inline constexpr std::chrono::milliseconds kFailurePatience{20000};

// Called by a rank whose spread search failed after agree_on_search, with a communicator that
// served nothing else since then. When every rank fails within kFailurePatience (a failure that
// every rank meets alike, such as rank 0's failed write), every rank throws the lowest failing
// rank's failure. A rank whose failure the others do not share cannot tell them while they wait in
// a collective call: it writes its failure to standard error and aborts the job.
[[noreturn]] void end_failed_search(const Communicator& failures, const RankFailure& failure);

}  // namespace zelt::distributed

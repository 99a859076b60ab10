#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/distributed/communicator.hpp"

// How the ranks of a job agree on what they run and on how it fails: the zelt search spread over
// the ranks, the spread evaluator's calls and the adaptive search of zelt_vqe all meet this way.
// Every rank runs the same work with its own copy of the inputs, so the work is only well defined
// when all copies are the same; and a rank that fails alone must take the others with it instead
// of leaving them waiting in a collective call.
//
// A meeting, in one fixed order: each rank runs its own checks first (nothing collective), then
// the ranks make one collective call with their digests and failures, then every rank learns the
// same outcome:
//   1. when every rank knows its digest and they differ: the mismatch;
//   2. else when a rank failed: the failure of the lowest failing rank;
//   3. else every rank goes on.
// A rank whose digest was taken before its checks (the zelt search's) knows it even when a check
// fails, so a failure that the different inputs may have caused is reported as their mismatch; a
// rank that failed before it could say what it runs (a call refused before its meeting) knows no
// digest, and then nothing is compared.
namespace zelt::distributed {

// A 64-bit digest of everything a rank is about to run, fed in a fixed order: every value takes
// part in every later step, so the order of the values counts. Values are hashed by their bits,
// so -0.0 and 0.0 (and NaNs of different payloads) differ, as they may change a search.
class Digest {
 public:
  Digest& add(std::uint64_t value);
  Digest& add(double value);
  // Its length, then its bytes.
  Digest& add(std::string_view text);
  // Every term in order: its factors (qubit and operator) and its coefficient.
  Digest& add(const PauliSum& sum);
  // Every operation in order: kind, angle, qubits and parameters; then the qubit count.
  Digest& add(const BraskGraph& circuit);

  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0x243f6a8885a308d3u;
};

// An exception of one rank, carried to the others: its kind, its message and the rank it happened
// on. The kinds are the exceptions that the ranks' work throws; a Python exception that has none of
// them travels as kNamed, with its type's name.
struct RankFailure {
  enum class Kind : std::int8_t {
    kInternal = 1,         // zelt::InternalError
    kOutOfMemory = 2,      // zelt::OutOfMemory (MemoryError in Python)
    kBadAlloc = 3,         // std::bad_alloc
    kInvalidArgument = 4,  // a refused input (variational::InvalidArgument; ValueError)
    kWrongType = 5,        // an argument of the wrong type (variational::WrongType; TypeError)
    kRuntime = 6,          // any other exception (std::runtime_error; RuntimeError)
    kNamed = 7,            // a Python exception of another type, named by `name`
  };
  RankFailure() = default;
  RankFailure(Kind k, std::string text, std::string type_name = {}, int on_rank = 0)
      : kind(k), message(std::move(text)), name(std::move(type_name)), rank(on_rank) {}

  Kind kind = Kind::kInternal;
  std::string message;
  std::string name;  // kNamed only
  int rank = 0;
};

// The failure of the exception being handled (call only inside a catch block): InternalError,
// OutOfMemory and std::bad_alloc as such, any other exception as an internal error with its
// message.
RankFailure capture_current_failure();

// Throws the failure as the exception of its kind: InternalError, OutOfMemory, std::bad_alloc,
// std::invalid_argument, or std::runtime_error (for kNamed, naming the exception's type and the
// rank). The components whose own classes the kinds stand for (variational's InvalidArgument and
// WrongType) throw those instead.
[[noreturn]] void raise_failure(const RankFailure& failure);

// What every rank learns from a meeting.
struct MeetingOutcome {
  // The lowest failing rank's failure (step 2).
  std::optional<RankFailure> failure;
  // The digests differ (step 1; no failure then).
  bool digests_differ = false;
  // Whether any rank's arrival was marked.
  bool any_marked = false;

  bool agreed() const { return !failure && !digests_differ; }
};

// A meeting of every rank of `comm` (a collective call): this rank's digest (nullopt when it
// failed before it could take one) and its failure, if any. `marked` travels too: a caller whose
// meetings of two sorts may pair up (a search's own and those of the calls its callback makes)
// tells them apart by it.
MeetingOutcome meet(const Communicator& comm, std::optional<std::uint64_t> digest,
                    const std::optional<RankFailure>& failure, bool marked = false);

// How long a rank that failed inside a spread search waits for the others to fail too.
inline constexpr std::chrono::milliseconds kFailurePatience{20000};

// Called by a rank whose spread search failed after its meeting, with a communicator that served
// nothing else since then. When every rank fails within kFailurePatience (a failure that every
// rank meets alike, such as rank 0's failed write), every rank throws the lowest failing rank's
// failure. A rank whose failure the others do not share cannot tell them while they wait in a
// collective call: it writes its failure to standard error and aborts the job.
[[noreturn]] void end_failed_search(const Communicator& failures, const RankFailure& failure);

}  // namespace zelt::distributed

#include "zelt/distributed/rank_agreement.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>

#include "zelt/core/util/error.hpp"

namespace zelt::distributed {
namespace {

// The finaliser of splitmix64: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  x ^= x >> 31;
  return x;
}

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Every rank learns the failure of `root` (a rank that has one): its kind, then its message, and
// the name of a named kind.
RankFailure failure_of(const Communicator& comm, int root, const std::optional<RankFailure>& mine) {
  RankFailure failure = comm.rank() == root ? *mine : RankFailure{};
  std::int8_t kind[1] = {static_cast<std::int8_t>(failure.kind)};
  comm.broadcast(std::span<std::int8_t>(kind), root);
  failure.kind = static_cast<RankFailure::Kind>(kind[0]);
  comm.broadcast(failure.message, root);
  if (failure.kind == RankFailure::Kind::kNamed) comm.broadcast(failure.name, root);
  failure.rank = root;
  return failure;
}

}  // namespace

Digest& Digest::add(std::uint64_t value) {
  // Sequential: the state takes part in every step, so the order of the values counts.
  state_ = mix(state_ ^ mix(value + 0x9e3779b97f4a7c15u));
  return *this;
}

Digest& Digest::add(double value) { return add(std::bit_cast<std::uint64_t>(value)); }

Digest& Digest::add(std::string_view text) {
  add(static_cast<std::uint64_t>(text.size()));
  // Eight bytes to a word, the last one padded with zeros (the length tells them apart).
  for (std::size_t at = 0; at < text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, std::min<std::size_t>(8, text.size() - at));
    add(word);
  }
  return *this;
}

Digest& Digest::add(const PauliSum& sum) {
  add(static_cast<std::uint64_t>(sum.terms.size()));
  for (const PauliTerm& term : sum.terms) {
    add(static_cast<std::uint64_t>(term.ops.size()));
    for (const PauliFactor& f : term.ops) add(f.qubit).add(static_cast<std::uint64_t>(f.op));
    add(term.coefficient);
  }
  return *this;
}

Digest& Digest::add(const BraskGraph& circuit) {
  add(static_cast<std::uint64_t>(circuit.operations.size()));
  for (const Operation& op : circuit.operations) {
    add(static_cast<std::uint64_t>(op.gate.kind)).add(op.gate.angle);
    add(static_cast<std::uint64_t>(op.qubits.size()));
    for (std::uint64_t q : op.qubits) add(q);
    add(static_cast<std::uint64_t>(op.params.size()));
    for (double p : op.params) add(p);
  }
  return add(circuit.num_qubits);
}

RankFailure capture_current_failure() {
  using Kind = RankFailure::Kind;
  try {
    throw;
  } catch (const InternalError& error) {
    return {Kind::kInternal, error.message()};
  } catch (const OutOfMemory& error) {
    return {Kind::kOutOfMemory, error.what()};
  } catch (const std::bad_alloc&) {
    return {Kind::kBadAlloc, "out of memory"};
  } catch (const std::exception& error) {
    return {Kind::kInternal, error.what()};
  } catch (...) {
    return {Kind::kInternal, "unknown C++ exception"};
  }
}

void raise_failure(const RankFailure& failure) {
  switch (failure.kind) {
    case RankFailure::Kind::kInternal:
      break;
    case RankFailure::Kind::kOutOfMemory:
      throw OutOfMemory(failure.message);
    case RankFailure::Kind::kBadAlloc:
      throw std::bad_alloc();
    case RankFailure::Kind::kInvalidArgument:
      throw std::invalid_argument(failure.message);
    case RankFailure::Kind::kWrongType:
      throw std::invalid_argument(failure.message);
    case RankFailure::Kind::kRuntime:
      throw std::runtime_error(failure.message);
    case RankFailure::Kind::kNamed:
      throw std::runtime_error(failure.name + " on MPI rank " + std::to_string(failure.rank) +
                               ": " + failure.message);
  }
  throw InternalError(failure.message);
}

MeetingOutcome meet(const Communicator& comm, std::optional<std::uint64_t> digest,
                    const std::optional<RankFailure>& failure, bool marked) {
  // In one reduction: the smallest known digest and the smallest complement of one (the largest
  // digest), the lowest failing rank, whether every rank knows its digest and whether any arrival
  // is marked. A rank that knows no digest takes no part in the first two.
  std::uint64_t values[5] = {digest ? *digest : kNone, digest ? ~*digest : kNone,
                             failure ? static_cast<std::uint64_t>(comm.rank()) : kNone,
                             digest ? 1u : 0u, marked ? 0u : 1u};
  comm.min_over_ranks(values);
  MeetingOutcome outcome;
  outcome.any_marked = values[4] == 0;
  if (values[3] == 1 && values[0] != ~values[1]) {
    outcome.digests_differ = true;
  } else if (values[2] != kNone) {
    outcome.failure = failure_of(comm, static_cast<int>(values[2]), failure);
  }
  return outcome;
}

void end_failed_search(const Communicator& failures, const RankFailure& failure) {
  if (failures.all_arrive_within(kFailurePatience)) {
    std::uint64_t lowest[1] = {static_cast<std::uint64_t>(failures.rank())};
    failures.min_over_ranks(lowest);
    raise_failure(failure_of(failures, static_cast<int>(lowest[0]), failure));
  }
  failures.abort_job("zelt: rank " + std::to_string(failures.rank()) + " of " +
                     std::to_string(failures.size()) +
                     " failed inside a spread search, which the other ranks cannot learn while "
                     "they wait for it, so the job ends here: " +
                     failure.message);
}

}  // namespace zelt::distributed

/*
 * Hashes a search's inputs into one 64-bit digest, compares the ranks' digests before the search
 * runs, and carries one rank's exception to the others. A failure is captured as a kind and a
 * message, broadcast from the lowest failing rank and thrown again on every rank. The broadcasts
 * need the same root everywhere, so that root is taken from a minimum reduced over all ranks.
 */
#include "agreement.hpp"

#include <bit>
#include <limits>
#include <new>
#include <span>

#include "zelt/core/util/error.hpp"

namespace zelt::distributed {
namespace {

// The finaliser of splitmix64: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  // Xor-shifts and odd multiplications modulo 2^64 can each be undone, so distinct inputs give
  // distinct outputs.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  x ^= x >> 31;
  return x;
}

// Larger than any rank number, so it survives the minimum only when no rank failed.
constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();

// Every rank learns the failure of `root` (a rank that has one).
RankFailure failure_of(const Communicator& comm, int root, const std::optional<RankFailure>& mine) {
  // Only the root dereferences its optional; the other ranks may hold none and start from a
  // placeholder that the broadcasts overwrite.
  RankFailure failure = comm.rank() == root ? *mine : RankFailure{};
  std::int8_t kind[1] = {static_cast<std::int8_t>(failure.kind)};
  comm.broadcast(std::span<std::int8_t>(kind), root);
  failure.kind = static_cast<RankFailure::Kind>(kind[0]);
  comm.broadcast(failure.message, root);
  return failure;
}

}  // namespace

// The added constant matters for a value of 0: mix(0) is 0 and would enter the state without a
// trace of its own.
Fingerprint& Fingerprint::add(std::uint64_t value) {
  // Sequential: the state takes part in every step, so the order of the values counts.
  state_ = mix(state_ ^ mix(value + 0x9e3779b97f4a7c15u));
  return *this;
}

Fingerprint& Fingerprint::add(double value) { return add(std::bit_cast<std::uint64_t>(value)); }

Fingerprint& Fingerprint::add(const PauliSum& sum) {
  // Sizes go in before the elements, so factors split 2 + 1 between two terms hash differently
  // from the same factors split 1 + 2.
  add(static_cast<std::uint64_t>(sum.terms.size()));
  for (const PauliTerm& term : sum.terms) {
    add(static_cast<std::uint64_t>(term.ops.size()));
    for (const PauliFactor& f : term.ops) add(f.qubit).add(static_cast<std::uint64_t>(f.op));
    add(term.coefficient);
  }
  return *this;
}

Fingerprint& Fingerprint::add(const BraskGraph& circuit) {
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
  try {
    // Rethrows the exception in flight to sort it by type; with none in flight this would call
    // std::terminate. The std::exception handler must stay below the specific ones, or it would
    // take std::bad_alloc first.
    throw;
  } catch (const InternalError& error) {
    return {RankFailure::Kind::kInternal, error.message()};
  } catch (const OutOfMemory& error) {
    return {RankFailure::Kind::kOutOfMemory, error.what()};
  } catch (const std::bad_alloc&) {
    return {RankFailure::Kind::kBadAlloc, "out of memory"};
  } catch (const std::exception& error) {
    return {RankFailure::Kind::kInternal, error.what()};
  } catch (...) {
    return {RankFailure::Kind::kInternal, "unknown C++ exception"};
  }
}

void raise_failure(const RankFailure& failure) {
  switch (failure.kind) {
    case RankFailure::Kind::kOutOfMemory:
      throw OutOfMemory(failure.message);
    case RankFailure::Kind::kBadAlloc:
      throw std::bad_alloc();
    case RankFailure::Kind::kInternal:
      break;
  }
  throw InternalError(failure.message);
}

void agree_on_search(const Communicator& comm, std::uint64_t fingerprint,
                     const std::optional<RankFailure>& failure) {
  // The smallest fingerprint, the smallest complement (the largest fingerprint) and the lowest
  // failing rank, in one reduction.
  std::uint64_t values[3] = {fingerprint, ~fingerprint,
                             failure ? static_cast<std::uint64_t>(comm.rank()) : kNoFailure};
  comm.min_over_ranks(values);
  // The minimum of the complements is the complement of the maximum: digests 5 and 9 give 5 and
  // ~9, and 5 != 9 throws on every rank. Tested before failures, so a mismatch takes precedence.
  if (values[0] != ~values[1]) {
    throw InternalError(
        "the MPI ranks were given different searches (qubit count, Hamiltonian terms or their "
        "order, start state, iteration count or target energy differ between ranks): give every "
        "rank the same inputs in the same order, for instance terms from a list rather than a "
        "set, and start searches from one thread per rank in the same order on every rank");
  }
  if (values[2] != kNoFailure)
    raise_failure(failure_of(comm, static_cast<int>(values[2]), failure));
}

void end_failed_search(const Communicator& failures, const RankFailure& failure) {
  // True only once every rank has entered this function, so the collective calls below cannot wait
  // for a rank still searching.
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

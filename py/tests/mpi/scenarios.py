"""Scenarios of the spread search that go wrong on purpose, one per run: python scenarios.py NAME
OUT_DIR runs scenario NAME on this rank and writes OUT_DIR/rank<r>.json, a list of the outcomes of
its searches (the energy as float.hex, or the exception's type and message).
"""

import json
import os
import resource
import sys
import threading

import zelt


def this_rank():
    for name in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"):
        if name in os.environ:
            return int(os.environ[name])
    return 0


RANK = this_rank()


def chain(n):
    """A 16-qubit-style chain: X X couplings and Z fields, as a list of (coefficient, ops)."""
    terms = []
    for i in range(n - 1):
        terms.append((0.5, f"X{i} X{i + 1}"))
        terms.append((0.25 + 0.01 * i, f"Z{i}"))
    return terms


def build(terms):
    h = zelt.PauliSum()
    for coefficient, ops in terms:
        h.add_term(coefficient, ops)
    return h


def search(n, terms, target=-100.0, max_iters=4, hf=None):
    try:
        result = zelt.QuantumBrask(n).run(build(terms), target, max_iters, hf_state_idx=hf)
    except BaseException as error:  # the internal error derives from BaseException
        return {"error": type(error).__name__, "message": str(error)}
    return {"final_energy": result["final_energy"].hex(), "qasm": result["qasm"]}


def odd(value, other):
    return other if RANK % 2 else value


# Searches whose inputs differ between ranks, then one that agrees: the job goes on.
MISMATCHES = {
    "term_order": lambda: search(16, odd(chain(16), chain(16)[::-1])),
    "coefficient": lambda: search(16, odd(chain(16), chain(16)[:-1] + [(0.3, "Z14")])),
    "qubit_count": lambda: search(odd(16, 17), chain(16)),
    "max_iters": lambda: search(16, chain(16), max_iters=odd(4, 5)),
    "target": lambda: search(16, chain(16), target=odd(-100.0, -99.0)),
    "start": lambda: search(16, chain(16), hf=odd(None, 3)),
    # Bad on one rank only: an index outside the state there.
    "bad_start_on_one_rank": lambda: search(16, chain(16), hf=odd(3, 1 << 16)),
}


def threads():
    # Two threads per rank, each searching its own Hamiltonian; the ranks may take them in
    # different orders.
    outcomes = [None, None]

    def body(k):
        outcomes[k] = search(16, chain(16) if k == 0 else chain(16)[::-1], max_iters=3)

    workers = [threading.Thread(target=body, args=(k,)) for k in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return outcomes


def many_terms_tight_memory():
    # Two million terms on 12 qubits; rank 1 may map only 256 MiB more than it holds.
    terms = [(1e-6 * (k % 7), f"Z{k % 12} Z{(k * 5 + 1) % 12}") for k in range(2_000_000)]
    h = build(terms)
    original = resource.getrlimit(resource.RLIMIT_AS)
    if RANK == 1:
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        limit = mapped + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, original[1]))
    try:
        result = zelt.QuantumBrask(12).run(h, -100.0, 2)
        first = {"final_energy": result["final_energy"].hex()}
    except BaseException as error:
        first = {"error": type(error).__name__, "message": str(error)}
    resource.setrlimit(resource.RLIMIT_AS, original)
    return [first]


def forked_child():
    # Rank 1 forks a child that searches (alone, as one process), then every rank searches.
    outcomes = [search(14, chain(14))]
    if RANK == 1:
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.write(write_end, json.dumps(search(14, chain(14))).encode())
            os._exit(0) if os.environ.get("ZELT_CHILD_EXIT") == "_exit" else sys.exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            child = json.loads(pipe.read() or "null")
        _, status = os.waitpid(pid, 0)
        outcomes.append({"child": child, "status": status})
    outcomes.append(search(14, chain(14)))
    return outcomes


def process_pool():
    import concurrent.futures
    import multiprocessing

    outcomes = [search(14, chain(14))]
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        outcomes.append(pool.submit(search, 14, chain(14)).result(timeout=60))
    outcomes.append(search(14, chain(14)))
    return outcomes


def finalised():
    from mpi4py import MPI

    outcomes = [search(14, chain(14))]
    MPI.Finalize()
    outcomes.append(search(14, chain(14)))
    return outcomes


def fails_before_a_search(searched_first):
    # Rank 1's program fails (an uncaught exception) before a search that rank 0 enters, once
    # after every rank has searched (MPI is initialised everywhere), once before any search.
    if searched_first:
        search(14, chain(14))
    if RANK == 1:
        raise RuntimeError("rank 1 gives up before its search")
    return [search(14, chain(14))]


def fails_before_the_first_search():
    return fails_before_a_search(searched_first=False)


def fails_before_the_second_search():
    return fails_before_a_search(searched_first=True)


def main():
    name, out_dir = sys.argv[1], sys.argv[2]
    if name in MISMATCHES:
        outcomes = [MISMATCHES[name](), search(16, chain(16))]
    else:
        outcomes = globals()[name]()
    # Rank 0's progress lines went to standard output; the outcomes go to files.
    with open(os.path.join(out_dir, f"rank{RANK}.json"), "w") as f:
        json.dump(outcomes, f)


if __name__ == "__main__":
    main()

"""Adaptive searches of zelt_vqe under mpirun, one scenario per run: python vqe_scenarios.py NAME
TERMS OUT_DIR runs scenario NAME on this rank with the molecule in the JSON file TERMS
({"terms": [[coefficient, text], ...], "num_qubits": n, "num_electrons": k}) and writes
OUT_DIR/rank<r>.json, a list of the outcomes of its searches (the energy and angles as float.hex
with the operators, or the exception's type and message).
"""

import json
import os
import random
import sys
import threading

import zelt_vqe

RANK = next((int(os.environ[name]) for name in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK")
             if name in os.environ), 0)


def search(molecule, terms=None, num_electrons=None, callback=None, verbose=False):
    try:
        result = zelt_vqe.adapt(terms or molecule["terms"], molecule["num_qubits"],
                                molecule["num_electrons"] if num_electrons is None
                                else num_electrons, verbose=verbose, callback=callback)
        return {"energy": result.energy.hex(), "operators": result.operators,
                "parameters": [float(p).hex() for p in result.parameters]}
    except BaseException as error:  # noqa: BLE001 - the outcome is what the test reads
        return {"error": type(error).__name__, "message": str(error)}


def same(molecule):
    # The lines of rank 0 alone go to standard output.
    return [search(molecule, verbose=True)]


def shuffled(molecule):
    # Terms in a rank-dependent order (as a set of strings gives them), then a proper search.
    terms = list(molecule["terms"])
    random.Random(RANK).shuffle(terms)
    return [search(molecule, terms=terms), search(molecule)]


def refused_on_one_rank(molecule):
    # Rank 1 alone asks for more electrons than qubits.
    wrong = molecule["num_qubits"] + 1 if RANK == 1 else None
    return [search(molecule, num_electrons=wrong), search(molecule)]


def failed_during_search(molecule):
    # Rank 1 alone fails in the middle of the search (its callback raises at step 2).
    def callback(step):
        if RANK == 1 and step.step == 2:
            raise MemoryError("rank 1 ran out of memory at step 2")

    return [search(molecule, callback=callback), search(molecule)]


def interrupted(molecule):
    # Rank 2 alone is interrupted (Ctrl-C) in its callback at step 3, while the others go on to
    # their next step's meeting; then a proper search.
    def callback(step):
        if RANK == 2 and step.step == 3:
            raise KeyboardInterrupt

    return [search(molecule, callback=callback), search(molecule)]

def _callback_with_spread_calls(molecule, failing_rank):
    # Every rank's callback makes a spread call at each step, but the failing rank's raises
    # first at step 1, leaving the others in that call; then a spread call and a search as usual.
    spread = zelt_vqe.Ansatz(molecule["num_qubits"], 15, [[(1.0, "X0 Y11")]])
    h = [(1.0, "Z11"), (0.5, "X0 X11")]

    def callback(step):
        if RANK == failing_rank and step.step == 1:
            raise ValueError(f"rank {RANK}'s callback failed at step 1")
        spread.energy(h, [0.1 * step.step])

    outcomes = [search(molecule, callback=callback)]
    outcomes.append({"energy": float(spread.energy(h, [0.3])).hex()})
    outcomes.append(search(molecule))
    return outcomes


def callback_fails_on_rank_0(molecule):
    return _callback_with_spread_calls(molecule, 0)


def callback_fails_on_rank_1(molecule):
    return _callback_with_spread_calls(molecule, 1)


def threads(molecule):
    # Two threads of each rank search at once: each either searches or is told to wait its turn.
    outcomes = [None, None]

    def body(k):
        outcomes[k] = search(molecule)

    workers = [threading.Thread(target=body, args=(k,)) for k in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return outcomes


def forked_child(molecule):
    # Rank 1 forks a child that searches alone (as one process), then every rank searches.
    outcomes = []
    if RANK == 1:
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.write(write_end, json.dumps(search(molecule)).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            outcomes.append(json.loads(pipe.read() or "null"))
        os.waitpid(pid, 0)
    outcomes.append(search(molecule))
    return outcomes


def main():
    name, terms_path, out_dir = sys.argv[1:4]
    with open(terms_path) as f:
        molecule = json.load(f)
    molecule["terms"] = [tuple(term) for term in molecule["terms"]]
    outcomes = globals()[name](molecule)
    with open(os.path.join(out_dir, f"rank{RANK}.json"), "w") as f:
        json.dump(outcomes, f)


if __name__ == "__main__":
    main()

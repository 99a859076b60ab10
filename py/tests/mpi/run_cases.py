"""Runs the searches of a case file and records this rank's outcome of each.

python run_cases.py CASES.json OUT_DIR writes OUT_DIR/rank<r>.json: per case the result (the energy
as float.hex, so the bits compare) or the exception's type and message. Progress lines go to the
process's standard output as usual. A case with "close_stdout_on_rank_0" closes rank 0's standard
output first, so that its progress line cannot be written; one with "tight_memory_on_rank_1" lets
rank 1 map only 1 GiB more than it has.
"""

import json
import os
import resource
import sys

import zelt


def this_rank():
    for name in ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"):
        if name in os.environ:
            return int(os.environ[name])
    return 0


def run_case(case):
    hamiltonian = zelt.PauliSum()
    for coefficient, ops in case["terms"]:
        hamiltonian.add_term(coefficient, ops)
    if case.get("close_stdout_on_rank_0") and this_rank() == 0:
        os.close(1)
    if case.get("tight_memory_on_rank_1") and this_rank() == 1:
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        limit = mapped + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        result = zelt.QuantumBrask(case["n"]).run(
            hamiltonian, case["target"], case["max_iters"], hf_state_idx=case.get("hf")
        )
    except BaseException as error:  # the internal error derives from BaseException
        return {"error": type(error).__name__, "message": str(error)}
    return {
        "final_energy": result["final_energy"].hex(),
        "gate_count": result["gate_count"],
        "converged": result["converged"],
        "qasm": result["qasm"],
        "execution_time_ms": result["execution_time_ms"],
    }


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    outcomes = [run_case(case) for case in cases]
    with open(os.path.join(sys.argv[2], f"rank{this_rank()}.json"), "w") as f:
        json.dump(outcomes, f)


if __name__ == "__main__":
    main()

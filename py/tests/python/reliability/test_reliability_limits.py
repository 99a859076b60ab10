"""Reliability under limits that users and schedulers set: an address-space limit and a pids cgroup
while the pool starts its threads, forked children (multiprocessing's fork and forkserver), a
non-blocking standard output with a slow reader, and the paths that a build leaves in the module.

Everything that could abort or hang runs in a child interpreter with a timeout."""

import fcntl
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

import zelt

CHILD_TIMEOUT_S = 120
ROOT = pathlib.Path(__file__).resolve().parents[4]

CHILD_PRELUDE = f"""
import os, sys
import zelt
assert zelt.__file__ == {zelt.__file__!r}, zelt.__file__
def threads():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("Threads:"))
"""


def child_command(source):
    return [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(source)]


def run_child(source, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(
        child_command(source), stderr=subprocess.PIPE, text=True, timeout=CHILD_TIMEOUT_S, **kwargs
    )


def check_child(proc):
    assert proc.returncode == 0, f"child exited with {proc.returncode}\nstderr:\n{proc.stderr[-4000:]}"
    assert "terminate called" not in proc.stderr
    return proc


# --- The pool's threads under an address-space limit ------------------------------------------

# The limit is set before anything has run on the pool, so the pool starts its threads under it:
# 24 qubits, 256 MiB per state, two states alive in a search.
ADDRESS_SPACE_CHILD = """
import resource, time
def mapped():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (mapped() + ({headroom_mib} << 20), resource.RLIM_INFINITY))
try:
    result = zelt.QuantumBrask(24).run(zelt.PauliSum.h2(), -10.0, 1)
except MemoryError as error:
    print("MemoryError:", error, flush=True)
else:
    print("energy", repr(result["final_energy"]), flush=True)
# Workers that were still being started must not abort the process after the call returned.
time.sleep(0.2)
zelt.QuantumBrask(18).run(zelt.PauliSum.lih(), -100.0, 1)
print("done", threads(), flush=True)
"""

H2_FINAL_ENERGY = zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -10.0, 1)["final_energy"]


@pytest.mark.parametrize(
    "headroom_mib",
    # no state fits; the start state fits but not its copy; both fit with little room for threads
    # (the limits that aborted in pthread_create); room for a few threads; room for many
    [128, 300, 540, 680, 1200],
)
def test_address_space_limit_never_aborts_while_the_pool_starts(headroom_mib):
    proc = check_child(run_child(ADDRESS_SPACE_CHILD.format(headroom_mib=headroom_mib)))
    lines = [line for line in proc.stdout.splitlines() if line.startswith(("MemoryError", "energy", "done"))]
    assert len(lines) == 2 and lines[1].startswith("done"), proc.stdout[-2000:]
    first = lines[0]
    if first.startswith("MemoryError"):
        # Nothing printed by the failing search, and a message that names the bytes: refused by
        # the admission check, or a failed allocation.
        assert proc.stdout.startswith("MemoryError")
        assert re.fullmatch(
            r"MemoryError: (a search on 24 qubits \(.*\) needs [\d.]+ GiB but only [\d.]+ GiB of"
            r" memory is available|could not allocate a state vector of 268435456 bytes)",
            first,
        ), first
    else:
        assert float(first.split()[1]) == pytest.approx(H2_FINAL_ENERGY, abs=1e-12)
    if headroom_mib >= 540:
        assert first.startswith("energy"), "a search whose two states fit must run, if on fewer threads"


# --- The pool's threads in a pids cgroup ------------------------------------------------------


def pids_hierarchy():
    """The mount point of a pids cgroup hierarchy in which a child group can be made."""
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields = line.split()
            post = fields[fields.index("-") + 1 :]
            fstype, options = post[0], post[2].split(",")
            if fstype == "cgroup" and "pids" in options:
                return fields[4]
    raise AssertionError(
        "no cgroup v1 pids hierarchy on this machine: the pids-limit test needs one (run as root)"
    )


PIDS_CHILD = """
with open({procs!r}, "w") as procs:
    procs.write(str(os.getpid()))
result = zelt.QuantumBrask(20).run(zelt.PauliSum.lih(), -100.0, 3, 12)
print("energy", result["final_energy"].hex(), "threads", threads(), flush=True)
"""


@pytest.fixture(scope="module")
def free_pids_energy():
    proc = check_child(run_child(PIDS_CHILD.format(procs="/dev/null")))
    return proc.stdout.splitlines()[-1].split()[1]


@pytest.mark.parametrize("pids_max", [2, 3, 8])
def test_pids_limit_runs_the_search_on_the_threads_it_may_create(pids_max, free_pids_energy):
    group = pathlib.Path(pids_hierarchy()) / f"zelt-test-{os.getpid()}-{pids_max}"
    group.mkdir()
    try:
        (group / "pids.max").write_text(f"{pids_max}\n")
        proc = check_child(run_child(PIDS_CHILD.format(procs=str(group / "cgroup.procs"))))
    finally:
        group.rmdir()
    _, energy, _, thread_count = proc.stdout.splitlines()[-1].split()
    # The same bits on fewer threads, and never more threads than the group allows, one kept spare.
    assert energy == free_pids_energy
    assert int(thread_count) <= max(1, pids_max - 1)


# --- A search at the edge of a memory cgroup's limit --------------------------------------------


def own_memory_cgroup():
    """The folder of this process's group in a cgroup v1 memory hierarchy, where a child group with
    a limit of its own can be made."""
    mounts = {}
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields = line.split()
            post = fields[fields.index("-") + 1 :]
            if post[0] == "cgroup" and "memory" in post[2].split(","):
                mounts[fields[3]] = fields[4]
    with open("/proc/self/cgroup") as groups:
        for line in groups:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                for root, point in mounts.items():
                    if path.startswith(root):
                        return pathlib.Path(point + path[len(root.rstrip("/")) :])
    raise AssertionError(
        "no cgroup v1 memory hierarchy on this machine: the memory-limit test needs one (run as root)"
    )


# The child enters the group after importing zelt, so the group holds little more than what the
# search takes (pages charged before the move stay with the old group).
MEMORY_LIMIT_CHILD = """
with open({procs!r}, "w") as procs:
    procs.write(str(os.getpid()))
try:
    result = zelt.QuantumBrask({n}).run(zelt.PauliSum.lih(), -100.0, 2, 12)
except MemoryError as error:
    print("MemoryError", error, flush=True)
else:
    print("energy", result["final_energy"].hex(), flush=True)
"""


def test_memory_cgroup_limits_above_the_state_refuse_or_run_but_never_kill():
    # Limits from just above one state (16 MiB at 20 qubits) in steps of 1 MiB, up to where the
    # search must fit beside its page tables, the pool's threads and the huge pages they fault at
    # once (2.5 MiB a processor is generous). The out-of-memory killer ended searches in this
    # band; each limit must now give a MemoryError from the admission or the search's energy.
    n = 20
    state_mib = 16 << n >> 20
    top_mib = state_mib + 8 + (5 * len(os.sched_getaffinity(0)) + 1) // 2
    outcomes = {}
    for limit_mib in range(state_mib + 1, top_mib + 1):
        # A fresh group each time: what a child leaves charged (its page cache) stays in its group.
        group = own_memory_cgroup() / f"zelt-test-{os.getpid()}-{limit_mib}"
        group.mkdir()
        try:
            (group / "memory.limit_in_bytes").write_text(f"{limit_mib << 20}\n")
            proc = run_child(MEMORY_LIMIT_CHILD.format(procs=str(group / "cgroup.procs"), n=n))
        finally:
            group.rmdir()
        assert proc.returncode == 0, (
            f"killed under a limit of {limit_mib} MiB (exit {proc.returncode}); so far "
            f"{outcomes}\nstderr:\n{proc.stderr[-2000:]}"
        )
        outcomes[limit_mib] = proc.stdout.splitlines()[-1]
    kinds = [outcome.split()[0] for outcome in outcomes.values()]
    # Refused below a threshold, run from it on: a refusal is never followed by a larger limit's
    # refusal once one limit ran, and the largest limits run.
    assert kinds == sorted(kinds, key=lambda kind: kind == "energy"), outcomes
    assert kinds[0] == "MemoryError" and kinds[-1] == "energy", outcomes
    energies = {outcome.split()[1] for outcome in outcomes.values() if outcome.startswith("energy")}
    free = check_child(run_child(MEMORY_LIMIT_CHILD.format(procs="/dev/null", n=n)))
    assert energies == {free.stdout.splitlines()[-1].split()[1]}, outcomes
    for outcome in outcomes.values():
        if outcome.startswith("MemoryError"):
            assert re.fullmatch(
                rf"MemoryError a search on {n} qubits \(.*\) needs [\d.]+ [KM]iB but only [\d.]+ [KM]iB of"
                r" memory is available",
                outcome,
            ), outcome


# The user's process limit counts the tasks of the real user over the whole machine; the child
# becomes an otherwise idle user (root is exempt from the limit) before zelt starts its pool.
USER_LIMIT_CHILD = """
import resource
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
def user_tasks():
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{{pid}}").st_uid == 65534:
                count += len(os.listdir(f"/proc/{{pid}}/task"))
        except FileNotFoundError:
            pass
    return count
limit = user_tasks() + {spare}
resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
result = zelt.QuantumBrask(20).run(zelt.PauliSum.lih(), -100.0, 3, 12)
print("energy", result["final_energy"].hex(), "threads", threads(), flush=True)
"""


@pytest.mark.parametrize("spare", [1, 2, 5])
def test_user_process_limit_runs_the_search_on_the_threads_it_may_create(spare, free_pids_energy):
    assert os.geteuid() == 0, "this test needs root, to become a user that the limit applies to"
    proc = check_child(run_child(USER_LIMIT_CHILD.format(spare=spare)))
    _, energy, _, thread_count = proc.stdout.splitlines()[-1].split()
    assert energy == free_pids_energy
    assert int(thread_count) <= spare


# --- Forked children ----------------------------------------------------------------------------

FORK_SCRIPT = """
import multiprocessing, os, sys, time
import zelt

def threads():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("Threads:"))

def settled_threads():
    # The pool starts its workers asynchronously: on busy CPUs some are still starting when a
    # search returns. The count once it has not changed for 0.2 s (3 s at most).
    count, still, deadline = threads(), 0, time.monotonic() + 3
    while still < 10 and time.monotonic() < deadline:
        time.sleep(0.02)
        now = threads()
        still = still + 1 if now == count else 0
        count = now
    return count

def search():
    return zelt.QuantumBrask(20).run(zelt.PauliSum.lih(), -100.0, 2, 12)["final_energy"].hex()

def pool_workers_after_a_search(_=None):
    # A pool process has its main thread alone besides the pool's workers.
    energy = search()
    return settled_threads() - 1, energy

if __name__ == "__main__":
    method, module_file = sys.argv[1:]
    assert zelt.__file__ == module_file, zelt.__file__
    before = threads()
    parent_energy = search()
    parent_workers = settled_threads() - before
    if method == "forkserver":
        # The server itself runs a search on import, so its children are forked from a process
        # whose pool is running.
        multiprocessing.set_forkserver_preload(["warm_pool"])
    context = multiprocessing.get_context(method)
    with context.Pool(2) as pool:
        results = pool.map(pool_workers_after_a_search, range(4))
    after = search()
    print("parent", parent_workers, parent_energy, after, settled_threads(), flush=True)
    for workers, energy in results:
        print("child", workers, energy, flush=True)
"""

WARM_POOL = """
import zelt
zelt.QuantumBrask(20).run(zelt.PauliSum.lih(), -100.0, 1, 12)
"""


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_forked_children_get_a_full_pool(method, tmp_path):
    (tmp_path / "fork_children.py").write_text(FORK_SCRIPT)
    (tmp_path / "warm_pool.py").write_text(WARM_POOL)
    proc = subprocess.run(
        [sys.executable, str(tmp_path / "fork_children.py"), method, zelt.__file__],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=CHILD_TIMEOUT_S,
    )
    check_child(proc)
    lines = [line.split() for line in proc.stdout.splitlines() if line.startswith(("parent", "child"))]
    _, parent_workers, parent_energy, after_energy, parent_threads = lines[0]
    children = lines[1:]
    assert len(children) == 4
    # The pool starts its workers on demand, so how many a search started depends on how busy the
    # CPUs were (on busy ones a child counted 14 where its parent counted 12): every process with
    # more than one CPU has a working pool of at most one worker per other CPU.
    cpus = len(os.sched_getaffinity(0))
    for workers in [parent_workers] + [child[1] for child in children]:
        if cpus > 1:
            assert 1 <= int(workers) <= cpus - 1, f"{workers} workers on {cpus} CPUs"
    for _, workers, energy in children:
        assert energy == parent_energy
    # The parent's pool runs on after the forks: same bits, its workers back.
    assert after_energy == parent_energy
    if cpus > 1:
        assert int(parent_threads) >= 2


# --- A non-blocking standard output with a slow reader ------------------------------------------

# About 200 progress lines (every fiftieth of 10 000 iterations), far more than the pipe holds.
CHATTY_SEARCH = """
zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -10.0, 10000)
print("done", file=sys.stderr)
"""


def test_non_blocking_stdout_waits_for_a_slow_reader_and_loses_nothing():
    expected = check_child(run_child(CHATTY_SEARCH)).stdout
    assert expected.count("\n") > 150

    read_end, write_end = os.pipe()
    # The smallest pipe buffer (F_SETPIPE_SZ is Linux's 1031; Python names it from 3.10 on).
    fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
    child = subprocess.Popen(child_command(CHATTY_SEARCH), stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    received = bytearray()
    deadline = time.monotonic() + CHILD_TIMEOUT_S
    try:
        while time.monotonic() < deadline:
            chunk = os.read(read_end, 256)
            if not chunk:
                break
            received += chunk
            time.sleep(0.002)  # slow, but alive
        stderr = child.communicate(timeout=CHILD_TIMEOUT_S)[1].decode()
    finally:
        os.close(read_end)
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, stderr[-4000:]
    assert "failed printing" not in stderr
    assert received.decode() == expected


# --- What a build leaves in the module ----------------------------------------------------------


def test_module_holds_no_build_folder_path(internal_error, capfd):
    binary = pathlib.Path(zelt.__file__).read_bytes()
    assert str(ROOT).encode() not in binary
    # The error report names its source location relative to the project root.
    with pytest.raises(internal_error):
        zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), 0.0, 1, hf_state_idx=4)
    report = capfd.readouterr().err
    assert re.match(r"zelt: internal error at core/src/state/brask_state\.cpp:\d+:\d+ in ", report), report

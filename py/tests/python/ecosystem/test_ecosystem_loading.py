"""Where the installed modules load their libraries from: only the distribution's own files.

A search path that leaves the installed files (such as $ORIGIN/../.., two folders above a
`pip install --target` folder) lets whoever can write there plant a library that runs inside the
importing process. Every ELF file the distribution installs searches only folders the
distribution itself installed, and the oneTBB it loads is the one it carries.
"""

import importlib.metadata as md
import os
import shutil
import subprocess
import sys
from pathlib import Path

import zelt

DIST = "zelt-quantum"


def installed_files():
    return [Path(os.path.realpath(f.locate())) for f in md.distribution(DIST).files]


def elf_files():
    elves = []
    for path in installed_files():
        if path.is_file() and ".so" in path.name:
            with open(path, "rb") as file:
                if file.read(4) == b"\x7fELF":
                    elves.append(path)
    return elves


def search_paths(elf):
    """The RPATH and RUNPATH entries of an ELF file, as written (with $ORIGIN)."""
    dynamic = subprocess.run(["readelf", "-d", str(elf)], capture_output=True, text=True,
                             check=True).stdout
    entries = []
    for line in dynamic.splitlines():
        if "(RPATH)" in line or "(RUNPATH)" in line:
            entries += line.split("[", 1)[1].rstrip("]").split(":")
    return entries


def test_the_distribution_carries_onetbb():
    names = [elf.name for elf in elf_files()]
    assert [n for n in names if n.startswith("libtbb") and ".so.12" in n], names
    assert os.path.realpath(zelt.__file__) in map(str, elf_files())


def test_search_paths_stay_inside_the_installed_files():
    # The folders the distribution installed files into, less the install folder itself (where
    # every other distribution installs too).
    site = Path(os.path.realpath(zelt.__file__)).parent
    folders = {path.parent for path in installed_files()} - {site}
    checked = 0
    for elf in elf_files():
        for entry in search_paths(elf):
            assert entry.startswith("$ORIGIN"), (elf, entry)
            folder = Path(os.path.realpath(entry.replace("$ORIGIN", str(elf.parent), 1)))
            assert folder in folders, (elf, entry)
            checked += 1
    # The extension module's own RUNPATH is among them.
    assert checked >= 1


PLANT = r"""
#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void planted(void) {
  FILE *f = fopen(getenv("ZELT_PLANT_MARK"), "a");
  if (f) { fputs("planted library ran\n", f); fclose(f); }
}
"""

SEARCH = r"""
import sys
import zelt
chain = zelt.PauliSum()
for q in range(15):
    chain.add_term(-1.0, f"Z{q} Z{q + 1}")
zelt.QuantumBrask(16).run(chain, -100.0, 3)
libs = sorted({line.split()[-1] for line in open("/proc/self/maps") if ".so" in line})
print(*[f"loaded {lib}" for lib in libs if "tbb" in lib], sep="\n", file=sys.stderr)
print(f"module {zelt.__file__}", file=sys.stderr)
"""


def test_a_planted_library_above_a_target_folder_is_never_loaded(tmp_path):
    # The layout of `pip install --target a/b/target`: the distribution's files copied there, and
    # libtbb.so.12 (and its allocator, which libtbb loads by name) planted in every folder from the
    # target up to the one two levels above it, and in their lib/ folders.
    target = tmp_path / "a" / "b" / "target"
    site = Path(os.path.realpath(zelt.__file__)).parent
    for path in installed_files():
        relative = path.relative_to(site)
        (target / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, target / relative)
    source = tmp_path / "plant.c"
    source.write_text(PLANT)
    mark = tmp_path / "mark"
    planted = []
    for folder in [target, target.parent, target.parent.parent]:
        for where in [folder, folder / "lib"]:
            where.mkdir(exist_ok=True)
            for soname in ["libtbb.so.12", "libtbbmalloc.so.2"]:
                subprocess.run(["cc", "-shared", "-fPIC", f"-Wl,-soname,{soname}", "-o",
                                str(where / soname), str(source)], check=True)
                planted.append(str(where / soname))
    env = {**os.environ, "PYTHONPATH": str(target), "ZELT_PLANT_MARK": str(mark)}
    env.pop("LD_LIBRARY_PATH", None)
    run = subprocess.run([sys.executable, "-s", "-c", SEARCH], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=True)
    *tbb, module = [line.split(" ", 1)[1] for line in run.stderr.splitlines()]
    assert module.startswith(str(target) + "/"), module
    assert tbb and all(lib.startswith(str(target / "zelt_quantum.libs") + "/") for lib in tbb), tbb
    assert not mark.exists(), mark.read_text()
    assert not set(tbb) & set(planted)


def test_the_planted_library_runs_when_loaded(tmp_path):
    # The control for the test above: loaded at all (here by LD_PRELOAD), the planted code runs and
    # leaves its mark, so an absent mark means it was not loaded.
    source = tmp_path / "plant.c"
    source.write_text(PLANT)
    lib = tmp_path / "libplanted.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(source)], check=True)
    mark = tmp_path / "mark"
    env = {**os.environ, "ZELT_PLANT_MARK": str(mark), "LD_PRELOAD": str(lib)}
    subprocess.run([sys.executable, "-c", "import zelt"], env=env, check=True)
    assert mark.read_text() == "planted library ran\n"

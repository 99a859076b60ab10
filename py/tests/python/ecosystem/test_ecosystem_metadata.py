"""The installed distribution: its name, version and metadata as the package index and pip see them.

The import names (zelt, zelt_interop) differ from the distribution's name, which is the one a user
types: pip install, importlib.metadata and the hints in error messages all use it.
"""

import importlib.metadata as md
import os
import re
import sys
from pathlib import Path

import zelt
import zelt_interop

ROOT = Path(__file__).resolve().parents[4]
PYPROJECT = (ROOT / "pyproject.toml").read_text()
DIST = re.search(r'^name = "([^"]+)"$', PYPROJECT, flags=re.MULTILINE).group(1)


def test_the_distribution_name_is_not_the_import_name():
    # "zelt" on the package index is an unrelated project's.
    assert DIST == "zelt-quantum"


def test_version_from_the_metadata():
    version = re.search(r'^version = "([^"]+)"$', PYPROJECT, flags=re.MULTILINE).group(1)
    assert md.version(DIST) == version
    assert zelt_interop.__version__ == version
    # The module's own surface has no version attribute.
    assert not hasattr(zelt, "__version__")


def test_the_distribution_owns_the_installed_modules():
    files = {os.path.realpath(f.locate()) for f in md.distribution(DIST).files}
    for module in (zelt, zelt_interop):
        assert os.path.realpath(module.__file__) in files, module.__file__


def test_publishable_metadata():
    meta = md.metadata(DIST)
    assert meta["Metadata-Version"] >= "2.4"
    assert meta["License-Expression"] == "Apache-2.0"
    assert meta.get_all("License-File") == ["LICENSE"]
    # PEP 639: a licence expression and a licence classifier never come together.
    classifiers = meta.get_all("Classifier")
    assert not [c for c in classifiers if c.startswith("License ::")]
    licence = next(f for f in md.distribution(DIST).files if f.name == "LICENSE")
    assert "Apache License" in licence.read_text()
    assert meta["Author"] and meta["Keywords"]
    for topic in ["Physics", "Chemistry"]:
        assert f"Topic :: Scientific/Engineering :: {topic}" in classifiers
    assert any(c.startswith("Development Status :: ") for c in classifiers)
    # The interpreters named are exactly those Requires-Python admits up to the newest tested, and
    # the running one is among them.
    versions = [c.rsplit(" ", 1)[1] for c in classifiers
                if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert versions == [f"3.{minor}" for minor in range(9, 14)]
    assert meta["Requires-Python"] == ">=3.9"
    assert f"{sys.version_info[0]}.{sys.version_info[1]}" in versions


def test_install_commands_name_the_distribution():
    # Every `pip install` of this project from the index, in the README and in the converters'
    # hints, names the distribution (a local path such as ".[interop]" is not from the index).
    sources = [(ROOT / "README.md").read_text(), Path(zelt_interop.__file__).read_text()]
    commands = [c for text in sources for c in re.findall(r'pip install "?(zelt[^\s"`]*)', text)]
    assert commands, "no install command found"
    assert [c for c in commands if not c.startswith(DIST)] == []

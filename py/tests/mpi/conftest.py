"""What every test here needs: an interpreter with the MPI build of zelt (ZELT_MPI_PYTHON), a
launcher on PATH (MPIEXEC, mpirun by default), and a launcher that may start ranks as root, as CI
containers run the suite.
"""

import os
import shutil

import pytest


def pytest_configure(config):
    if not os.environ.get("ZELT_MPI_PYTHON"):
        raise pytest.UsageError("ZELT_MPI_PYTHON must name a Python with the MPI build of zelt")
    launcher = os.environ.get("MPIEXEC", "mpirun")
    if shutil.which(launcher) is None:
        raise pytest.UsageError(f"no MPI launcher {launcher!r} on PATH")


@pytest.fixture(autouse=True)
def _root_may_launch(monkeypatch):
    monkeypatch.setenv("OMPI_ALLOW_RUN_AS_ROOT", "1")
    monkeypatch.setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")

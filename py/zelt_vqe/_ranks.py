"""The ranks of an MPI job and the adaptive search: they meet before the search, to check that
every rank was given the same search and accepted its inputs, and after it, so that a failure on
one rank ends the search on every rank with the same exception. A process that is not one of an
MPI job (the default build, no launcher, a forked child) is a job of one rank.
"""

from __future__ import annotations

import hashlib
import struct

import numpy as np

from . import _engine

# The exceptions that a rank's failure is raised as on the other ranks; any other becomes a
# RuntimeError naming it.
_KINDS = {kind.__name__: kind for kind in (
    ValueError, TypeError, IndexError, OverflowError, MemoryError, KeyboardInterrupt,
    RuntimeError)}


class Digest:
    """A 64-bit digest of a search's inputs, fed in order; floats by their bits."""

    def __init__(self):
        self._hash = hashlib.blake2b(digest_size=8)

    def add(self, *values):
        for value in values:
            if isinstance(value, float):
                self._hash.update(b"f" + struct.pack("<d", value))
            else:
                text = repr(value).encode()
                self._hash.update(b"r" + struct.pack("<Q", len(text)) + text)
        return self

    def add_terms(self, terms):
        self.add(len(terms))
        for coefficient, text in terms:
            self.add(float(coefficient), str(text))
        return self

    def value(self):
        return int.from_bytes(self._hash.digest(), "little")


class SearchRanks:
    """The meetings of one search, as a context manager; ``rank`` and ``size`` of the job."""

    def __init__(self):
        self._ranks = _engine.RankAgreement()
        # Set once a meeting raised a rank's failure: every rank has then left the search, and a
        # further meeting would wait for ranks that never come.
        self.failed = False

    @property
    def rank(self):
        return self._ranks.rank

    @property
    def size(self):
        return self._ranks.size

    def agree(self, digest, error=None):
        """Returns when no rank failed and all digests agree; otherwise raises on every rank:
        ``error`` itself on the rank it happened on, the same kind of exception with the same
        message on the others, or RuntimeError when the digests differ."""
        mine = None if error is None else (type(error).__name__, str(error))
        found = self._ranks.agree(digest, mine)
        if found is None:
            return
        rank, kind, message = found
        self.failed = True
        if error is not None and rank == self.rank:
            raise error
        if kind in _KINDS:
            raise _KINDS[kind](message)
        raise RuntimeError(f"{kind} on MPI rank {rank}: {message}")

    def share(self, compute, count):
        """The values of ``compute(lo, hi)`` (a float array of hi - lo entries) over ``range(count)``,
        each rank computing one contiguous slice, gathered in order on every rank. The ranks first
        meet to learn whether any failed (in its slice or since the last meeting), so that every
        rank raises that failure here instead of waiting in the gather."""
        if self.size == 1:
            return compute(0, count)
        chunk = -(-count // self.size)
        lo = min(count, self.rank * chunk)
        hi = min(count, lo + chunk)
        mine, failure = np.zeros(chunk), None
        try:
            if hi > lo:
                mine[:hi - lo] = compute(lo, hi)
        except Exception as error:  # noqa: BLE001 - every rank raises it at the meeting
            failure = error
        self.agree(0, failure)
        return self._ranks.gather(mine)[:count]

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self._ranks.close()
        return False

"""Argument lifetimes: Python code that runs during a call (an argument's __index__, another thread
while the lock is released) may drop the caller's last reference to an argument, here by emptying
the keyword dict the caller passed and reusing the freed memory. Every call keeps its arguments
alive for as long as it reads them, and returns what the same call with plain arguments returns.

The call must receive the test's own dict, as C callers pass it (`f(**d)` in Python would pass a
copy whose values the caller's frame also holds): PyObject_Call through ctypes does that on every
Python version, operator.methodcaller on those where it passes its stored dict (3.11 does)."""
import ctypes
import gc
import operator
import random
import threading

import pytest

import kavrine
from helpers import fasta, random_dna_bytes

_object_call = ctypes.pythonapi.PyObject_Call
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
_object_call.restype = ctypes.py_object


def through_c_caller(function, kwargs):
    """(the dict the call receives, the call): the test's dict itself, passed by PyObject_Call."""
    return kwargs, lambda: _object_call(function, (), kwargs)


def through_methodcaller(function, kwargs):
    """(the dict the call receives, the call): methodcaller's stored copy; the test's dict is
    emptied so that the stored copy holds the only references to the values."""
    caller = operator.methodcaller(function.__name__, **kwargs)
    kwargs.clear()
    stored = next(r for r in gc.get_referents(caller) if isinstance(r, dict))
    return stored, lambda: caller(kavrine)


def outcome(result):
    if isinstance(result, kavrine.DistanceMatrix):
        return ("matrix", result.labels, result.to_json())
    return ("value", result)


def mutated(rng, seq, rate, block=16):
    """`seq` with about a `rate` share of its bases in blocks of `block` replaced by random ones."""
    out = bytearray(seq)
    for _ in range(int(len(seq) * rate / block)):
        start = rng.randrange(max(len(out) - block, 1))
        out[start:start + block] = random_dna_bytes(rng, block)
    return bytes(out)


# Each builder gives fresh objects on every call, equal for equal arguments: the plain call and the
# call under test share no object.


def matrix_kwargs(records, length):
    rng = random.Random(records * 7919 + length)
    base = random_dna_bytes(rng, length)
    data = fasta((f"r{i}", mutated(rng, base, 0.01 * (i % 8))) for i in range(records))
    return {"fasta_bytes": data, "k": 15, "num_hashes": 400}


def profile_kwargs(length):
    return {"sequence": random_dna_bytes(random.Random(length), length), "k": 11}


def alignment_kwargs(length):
    rng = random.Random(length)
    query = random_dna_bytes(rng, length)
    return {"query": query, "target": mutated(rng, query, 0.1), "match_score": 3,
            "mismatch_penalty": -2, "gap_open": -4}


# (function, the integer parameter whose __index__ runs, arguments for a short call, arguments for
# a call that computes for a while with the lock released, or None when the function holds it)
FUNCTIONS = {
    "jaccard_matrix": (kavrine.jaccard_matrix, "num_hashes", (matrix_kwargs, 12, 3000),
                       (matrix_kwargs, 64, 40000)),
    "mash_matrix": (kavrine.mash_matrix, "k", (matrix_kwargs, 12, 3000),
                    (matrix_kwargs, 64, 40000)),
    "jaccard_matrix_bytes": (kavrine.jaccard_matrix_bytes, "num_hashes",
                             (matrix_kwargs, 12, 3000), (matrix_kwargs, 64, 40000)),
    "kmer_profile_json": (kavrine.kmer_profile_json, "k", (profile_kwargs, 300000), None),
    "align_local": (kavrine.align_local, "gap_open", (alignment_kwargs, 1500),
                    (alignment_kwargs, 10000)),
    "align_global": (kavrine.align_global, "mismatch_penalty", (alignment_kwargs, 1500),
                     (alignment_kwargs, 10000)),
}


def build(spec):
    make, *sizes = spec
    return make(*sizes)


def reuse_freed_memory(sizes):
    """Fills freshly freed blocks of these sizes with bytes no input holds, so that a stale view
    reads garbage (or, under ASan, is reported as a use after free)."""
    return [b"\xff" * n for n in sizes for _ in range(2)]


class EmptiesTheDict:
    """An integer argument whose __index__ empties the dict the call received, dropping the last
    references to the other arguments (and to itself), then reuses their memory."""

    def __init__(self, value, keep):
        self.value = value
        self.keep = keep  # the new allocations, kept until the test ends
        self.received = None

    def __index__(self):
        sizes = [len(v) for v in self.received.values() if isinstance(v, bytes)]
        self.received.clear()
        self.keep.append(reuse_freed_memory(sizes))
        return self.value


@pytest.mark.parametrize("via", [through_c_caller, through_methodcaller],
                         ids=["c_caller", "methodcaller"])
@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_an_index_method_that_empties_the_keyword_dict(name, via):
    function, integer, short, _ = FUNCTIONS[name]
    expected = outcome(function(**build(short)))
    keep = []
    kwargs = build(short)
    dropper = kwargs[integer] = EmptiesTheDict(kwargs[integer], keep)
    received, call = via(function, kwargs)
    dropper.received = received
    del kwargs, dropper
    got = outcome(call())
    assert keep and not received, "the dict was not emptied during the call"
    assert got == expected


class Announces:
    """An integer argument whose __index__ tells the emptying thread that the call has begun."""

    def __init__(self, value, started):
        self.value = value
        self.started = started

    def __index__(self):
        self.started.set()
        return self.value


RELEASING = [name for name, spec in FUNCTIONS.items() if spec[3] is not None]


@pytest.mark.parametrize("name", RELEASING)
def test_a_thread_that_empties_the_keyword_dict_while_the_lock_is_released(name):
    function, integer, _, long = FUNCTIONS[name]
    expected = outcome(function(**build(long)))
    built, started = threading.Event(), threading.Event()
    handed_over, returned = [], [False]
    during_call, keep, errors = [], [], []

    def empty_the_dict():
        try:
            # The arguments are made on this thread so that their blocks go back to this thread's
            # malloc arena when they are freed, where its own allocations below reuse them.
            kwargs = build(long)
            kwargs[integer] = Announces(kwargs[integer], started)
            handed_over.append(kwargs)
            built.set()
            started.wait(timeout=60)
            # Runs once the calling thread lets go of the lock: inside the core work.
            sizes = [len(v) for v in kwargs.values() if isinstance(v, bytes)]
            kwargs.clear()
            keep.append(reuse_freed_memory(sizes))
            during_call.append(not returned[0])
        except BaseException as exc:  # noqa: BLE001 - reported to the main thread
            errors.append(exc)
        finally:
            built.set()

    thread = threading.Thread(target=empty_the_dict)
    thread.start()
    try:
        built.wait(timeout=60)
        assert handed_over, errors
        kwargs = handed_over.pop()
        got = outcome(_object_call(function, (), kwargs))
        returned[0] = True
    finally:
        started.set()
        thread.join(timeout=60)
    assert not errors
    assert during_call == [True], "the dict was not emptied while the call ran"
    assert got == expected

"""A signal whose handler raises ends a long call promptly with the handler's exception: Ctrl-C
(SIGINT, KeyboardInterrupt) and an alarm whose handler raises its own exception, in every long
stage of the six long functions and of kavrine_sketch's comparisons, also while another thread
keeps running Python code, and in a child forked from any thread. The process then works as
before: the pool's workers are idle and the same calls give the same results. A handler that
returns lets the call finish with its normal result, and a call on another thread than the main
one is not affected at all.

Each case runs in a child process (this file run as a script) that reports what happened as JSON.
Times are taken with time.monotonic(), which is one clock for all processes of the machine: from
the moment the parent sends SIGINT (or the child's timer is due) to the moment the child's
`except` clause runs. On a machine shared with other work, the time the child's threads spent
waiting for a CPU meanwhile (run-queue waits in /proc/PID/task/TID/schedstat: the main thread's,
and the longest of another thread's, a worker the main thread may have waited for) is not the
call's doing, and is taken off.
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from helpers import UNDER_ASAN, fasta, random_dna_bytes

# How long after the signal the exception must have reached the caller. The bound is for the
# release build; under AddressSanitizer the work between interruption points runs about five times
# slower (a started range of the comparisons took 0.21 s there, 0.04 s here), so it is wider.
BOUND = 0.5 if UNDER_ASAN else 0.2
# Calls that run to their end get less work under AddressSanitizer, which slows them several
# times; they still last far beyond the signal.
WHOLE_WORK = 1 / 3 if UNDER_ASAN else 1.0
SIGNAL_AFTER = 0.3  # seconds into the call
CHILD_TIMEOUT = 300


class Alarm(Exception):
    """What the child's SIGALRM handler raises."""


# ---------------------------------------------------------------------------------------------
# The child's side: inputs sized so that an uninterrupted call takes a few seconds here.

def _records(rng, count, length):
    return fasta((f"r{i}", random_dna_bytes(rng, length)) for i in range(count))


def _matrix_digest(result):
    if isinstance(result, bytes):
        return result.hex()
    return json.dumps([result.labels, result.to_numpy().tobytes().hex()])


def build(case, whole=False):
    """(long_call, small_call, digest) of a case: `small_call` is the same function on a small
    input, whose result (through `digest`) must be the same before and after the interrupt.
    Interrupted calls get inputs of a few seconds' work; with `whole`, the long call is run to
    its end (twice) and its input is smaller, about a second's work, still far past the signal."""
    import random

    import kavrine

    rng = random.Random(11)
    function, _, stage = case.partition("/")
    work = WHOLE_WORK if whole else 1.0
    if function in ("jaccard_matrix", "mash_matrix", "jaccard_matrix_bytes"):
        fn = getattr(kavrine, function)
        small = _records(rng, 40, 3000)
        if stage == "sketching":
            # Two long records and big sketches: sketching is nearly all of the call.
            data = _records(rng, 2, int((12_000_000 if whole else 25_000_000) * work))
            return (lambda: fn(data, 21, 1_000_000)), (lambda: fn(small)), _matrix_digest
        # Many short records: the pairwise stage is nearly all of the call.
        data = _records(rng, int((1400 if whole else 2000) * work ** 0.5), 2000)
        return (lambda: fn(data)), (lambda: fn(small)), _matrix_digest
    if function in ("align_local", "align_global"):
        fn = getattr(kavrine, function)
        length = 50_000 if function == "align_local" else 80_000  # the global fill is faster
        length = int(length * (0.8 * work ** 0.5 if whole else 1.0))
        query, target = random_dna_bytes(rng, length), random_dna_bytes(rng, length)
        return ((lambda: fn(query, target)), (lambda: fn(query[:2000], target[:2500])),
                lambda r: json.dumps(r, sort_keys=True))
    if function == "kmer_profile_json":
        seq = random_dna_bytes(rng, int((12_000_000 if whole else 20_000_000) * work))
        return ((lambda: kavrine.kmer_profile_json(seq)),
                (lambda: kavrine.kmer_profile_json(seq[:200_000], 15)),
                lambda r: hashlib.sha256(r.encode()).hexdigest())
    if function in ("ks.distances", "ks.pairs"):
        if function == "ks.distances":
            # One family: every pair shares values, so every pair is compared in full (pairs that
            # share nothing are never compared, and would make the call too short).
            fn = lambda c: _sketch_digest(ks.distances(c))  # noqa: E731
            big = int((1800 if whole else 4000) * work ** 0.5)
            family = big
        else:  # a distance bound: the indexed comparison
            fn = lambda c: _sketch_digest(ks.pairs(c, max_distance=0.05))  # noqa: E731
            big = int((25_000 if whole else 40_000) * work)
            family = 20
        import kavrine_sketch as ks
        data, small = _sketches(big, family=family), _sketches(300)
        return (lambda: fn(data)), (lambda: fn(small)), (lambda r: r)
    raise ValueError(case)


def _sketches(count, size=1024, family=20):
    """A collection of `count` sketches in families of related ones (most values shared)."""
    import numpy as np

    import kavrine_sketch as ks

    rng = np.random.default_rng(count)
    values = rng.integers(0, 1 << 60, ((count + family - 1) // family, size), dtype=np.uint64)
    values = np.repeat(values, family, axis=0)[:count]
    fresh = rng.random(values.shape) < 0.1
    values[fresh] = rng.integers(0, 1 << 60, int(fresh.sum()), dtype=np.uint64)
    values.sort(axis=1)
    return ks.Collection([f"s{i}" for i in range(count)], np.full(count, 1_000_000, dtype=np.uint64),
                         np.arange(count + 1, dtype=np.uint64) * size, values.reshape(-1),
                         k=21, num_hashes=size, seed=42, hash="murmur3")


def _sketch_digest(result):
    if hasattr(result, "tobytes"):
        return hashlib.sha256(result.tobytes()).hexdigest()
    return hashlib.sha256(b"".join(getattr(result, f).tobytes() for f in
                                   ("query", "reference", "distance", "pvalue", "shared", "total"))).hexdigest()


def _raise_alarm(signum, frame):
    raise Alarm()


def run_queue_waits(pid):
    """{thread id: seconds it has spent runnable but waiting for a CPU} for the threads of
    process `pid`; empty where the kernel does not report it."""
    waits = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return waits
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                waits[tid] = int(f.read().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            pass  # the thread has ended
    return waits


def scheduling_delay(before, after, main):
    """The part of an interval that the threads spent waiting for a CPU: the main thread's wait,
    plus the longest wait of another thread (a worker the main thread waited for)."""
    def delta(tid):
        return max(0.0, after.get(tid, 0.0) - before.get(tid, after.get(tid, 0.0)))
    others = [delta(tid) for tid in after if tid != main]
    return delta(main) + max(others, default=0.0)


def _own_waits():
    return run_queue_waits(os.getpid())


def _ready(due=None):
    """Tells the parent that the long call starts now (and when the child's own timer is due)."""
    print("ready", json.dumps(due), flush=True)


def child_interrupt(case, how):
    """The long call interrupted on the main thread, then the small call again."""
    long_call, small_call, digest = build(case)
    reference = digest(small_call())
    report = {}
    due = None
    busy = threading.Event()
    if how.endswith("-busy"):
        # Another thread runs Python code all along: taking the interpreter lock back for a poll
        # waits for it.
        def spin():
            while not busy.is_set():
                pass

        threading.Thread(target=spin, daemon=True).start()
    if how == "alarm":
        signal.signal(signal.SIGALRM, _raise_alarm)
        due = time.monotonic() + SIGNAL_AFTER
        signal.setitimer(signal.ITIMER_REAL, SIGNAL_AFTER)
    _ready(due)
    try:
        long_call()
        report["outcome"] = "returned"
    except BaseException as exc:  # noqa: BLE001 - KeyboardInterrupt is what is expected
        report["caught"], report["waits"] = time.monotonic(), _own_waits()
        report["outcome"] = type(exc).__name__
    busy.set()
    # The workers stop with the call: the process uses no CPU while the main thread sleeps.
    cpu = time.process_time()
    time.sleep(0.3)
    report["cpu_after"] = time.process_time() - cpu
    report["same_again"] = digest(small_call()) == reference
    return report


def child_thread(case):
    """The long call on another thread; SIGINT interrupts only the main thread's wait for it."""
    long_call, _, digest = build(case, whole=True)
    result = {}
    done = threading.Event()

    def run():
        try:
            result["value"] = digest(long_call())
        except BaseException as exc:  # noqa: BLE001
            result["error"] = repr(exc)
        done.set()

    worker = threading.Thread(target=run)
    _ready()
    worker.start()
    report = {"outcome": "returned"}
    try:
        done.wait()
    except KeyboardInterrupt:
        report["caught"], report["waits"] = time.monotonic(), _own_waits()
        report["outcome"] = "KeyboardInterrupt"
        # Not join(): after an exception inside it, join() may return while the thread still runs.
        done.wait()
    worker.join()
    report["thread_error"] = result.get("error")
    report["same_again"] = result.get("value") == digest(long_call())
    return report


def child_handler_returns(case):
    """A SIGINT handler that records when it ran and returns: the call goes on to its result."""
    long_call, _, digest = build(case, whole=True)
    ran = []
    signal.signal(signal.SIGINT, lambda signum, frame: ran.append((time.monotonic(), _own_waits())))
    _ready()
    value = digest(long_call())
    report = {"outcome": "returned", "ended": time.monotonic(), "handler_ran": ran}
    report["same_again"] = value == digest(long_call())
    return report


def child_fork(case, where):
    """Forks (from the main thread or from another one) after a first call, and in the new
    process interrupts the long call with its own alarm: the forking thread is that process's
    main thread, and a fresh pool serves it."""
    long_call, small_call, digest = build(case)
    reference = digest(small_call())  # the pool started, the main thread known
    read_end, write_end = os.pipe()

    def fork_and_run():
        if os.fork() != 0:
            return
        report = {"outcome": "returned"}
        try:
            signal.signal(signal.SIGALRM, _raise_alarm)
            waited, due = _own_waits(), time.monotonic() + SIGNAL_AFTER
            signal.setitimer(signal.ITIMER_REAL, SIGNAL_AFTER)
            try:
                long_call()
            except Alarm:
                report["outcome"] = "Alarm"
                caught = time.monotonic()
                report["latency"] = caught - due - scheduling_delay(waited, _own_waits(),
                                                                    str(os.getpid()))
            report["same_again"] = digest(small_call()) == reference
        finally:
            os.write(write_end, json.dumps(report).encode())
            os._exit(0)

    if where == "main thread":
        fork_and_run()
    else:
        forker = threading.Thread(target=fork_and_run)
        forker.start()
        forker.join()
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        report = json.loads(pipe.read())
    os.wait()
    return report


# ---------------------------------------------------------------------------------------------
# The parent's side.

def run_child(mode, case, how="SIGINT"):
    """Runs the child; SIGNAL_AFTER into its long call, sends it SIGINT (or lets its own timer
    go off). Returns the child's report and a function that gives the seconds from the signal to
    a time the child reported, less its main thread's run-queue wait in between (which may also
    hold the end of a wait that began just before the signal)."""
    env = dict(os.environ, KAVRINE_NUM_THREADS="2")
    proc = subprocess.Popen([sys.executable, __file__, mode, case, how], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        word, _, due = proc.stdout.readline().partition(" ")
        assert word == "ready", proc.stderr.read()[-3000:]
        due = json.loads(due)
        if due is None:  # SIGINT from here
            time.sleep(SIGNAL_AFTER)
            waited = run_queue_waits(proc.pid)
            signalled = time.monotonic()
            proc.send_signal(signal.SIGINT)
        else:
            # Sampled at (or, on a busy machine, after) the due time: never more lenient.
            time.sleep(max(0.0, due - time.monotonic()))
            waited, signalled = run_queue_waits(proc.pid), due
        out, err = proc.communicate(timeout=CHILD_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err[-3000:]
    report = json.loads(out.splitlines()[-1])

    def latency(moment, waits):
        elapsed = moment - signalled
        assert elapsed >= 0, "the child's event came before the signal"
        return elapsed - scheduling_delay(waited, waits, str(proc.pid))

    return report, latency


INTERRUPTED = [
    ("jaccard_matrix/sketching", "SIGINT"),
    ("jaccard_matrix/pairwise", "SIGINT"),
    ("jaccard_matrix/pairwise", "alarm"),
    ("mash_matrix/sketching", "alarm"),
    ("mash_matrix/pairwise", "SIGINT"),
    ("jaccard_matrix_bytes/sketching", "SIGINT"),
    ("jaccard_matrix_bytes/pairwise", "alarm"),
    ("align_local", "SIGINT"),
    ("align_local", "alarm"),
    ("align_global", "SIGINT"),
    ("align_global", "alarm"),
    ("kmer_profile_json", "SIGINT"),
    ("kmer_profile_json", "alarm"),
    ("ks.distances", "SIGINT"),
    ("ks.pairs", "alarm"),
]


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.parametrize(("case", "how"), INTERRUPTED,
                         ids=[f"{case}-{how}" for case, how in INTERRUPTED])
def test_a_raising_handler_ends_the_call_promptly(case, how):
    report, latency = run_child("interrupt", case, how)
    assert report["outcome"] == ("KeyboardInterrupt" if how == "SIGINT" else "Alarm"), report
    elapsed = latency(report["caught"], report["waits"])
    assert elapsed <= BOUND, f"{elapsed:.3f} s from the signal to the exception"
    assert report["cpu_after"] < 0.1, "work went on after the call ended"
    assert report["same_again"], "the next call differs from the one before the interrupt"


BUSY = ["align_local", "mash_matrix/pairwise"]


@pytest.mark.serial
@pytest.mark.parametrize("case", BUSY)
def test_a_busy_python_thread_does_not_delay_the_interrupt(case):
    report, latency = run_child("interrupt", case, "SIGINT-busy")
    assert report["outcome"] == "KeyboardInterrupt", report
    elapsed = latency(report["caught"], report["waits"])
    assert elapsed <= BOUND, f"{elapsed:.3f} s from the signal to the exception"
    assert report["same_again"]


THREADED = ["mash_matrix/pairwise", "align_local"]


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.parametrize("case", THREADED)
def test_a_call_on_another_thread_is_not_affected(case):
    report, latency = run_child("thread", case)
    # The main thread's join() took the KeyboardInterrupt; the call itself went on to its result.
    assert report["outcome"] == "KeyboardInterrupt"
    assert latency(report["caught"], report["waits"]) <= BOUND
    assert report["thread_error"] is None
    assert report["same_again"]


RETURNING = ["align_local", "kmer_profile_json", "mash_matrix/pairwise"]


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.parametrize("case", RETURNING)
def test_a_handler_that_returns_lets_the_call_finish(case):
    report, latency = run_child("handler_returns", case)
    assert report["outcome"] == "returned"
    assert report["same_again"]
    # The handler ran during the call, promptly, once.
    [(ran, waits)] = report["handler_ran"]
    assert latency(ran, waits) <= BOUND
    assert ran < report["ended"]


@pytest.mark.serial
@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_a_forked_child_is_interrupted_too(where):
    proc = subprocess.run([sys.executable, __file__, "fork", "mash_matrix/pairwise", where],
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT,
                          env=dict(os.environ, KAVRINE_NUM_THREADS="2"))
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["outcome"] == "Alarm"
    assert report["latency"] <= BOUND
    assert report["same_again"]


if __name__ == "__main__":
    mode, case_name, how_name = sys.argv[1:4]
    if mode == "interrupt":
        figures = child_interrupt(case_name, how_name)
    elif mode == "thread":
        figures = child_thread(case_name)
    elif mode == "fork":
        figures = child_fork(case_name, how_name)
    else:
        figures = child_handler_returns(case_name)
    print(json.dumps(figures))

"""Threads and processes: many Python threads at once give the sequential results, the lock is
released where it should be, concurrent matrix calls share one pool, and forked children (plain
os.fork and multiprocessing's "fork" start method) get a working pool of their own."""
import contextlib
import json
import multiprocessing
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import kavrine
from helpers import fasta, internal_failure_class, random_dna, random_dna_bytes

NUM_THREADS = 8
MIX_SECONDS = 2.5


def related_records(rng, count, length, prefix):
    base = random_dna(rng, length)
    records = []
    for i in range(count):
        seq = list(base)
        for _ in range(rng.randrange(0, length // 4)):
            seq[rng.randrange(length)] = rng.choice("ACGT")
        records.append((f"{prefix}{i}", "".join(seq)))
    return records


def digest(call):
    """A comparable summary of what a call returned or raised."""
    try:
        result = call()
    except BaseException as exc:  # noqa: BLE001 - failures are results here too
        return ("raised", type(exc), exc.args)
    if isinstance(result, kavrine.DistanceMatrix):
        return ("matrix", result.labels, result.n, result.to_numpy().tobytes(), result.to_json(),
                repr(result))
    return ("value", result)


def mixed_calls():
    """(name, call) for every function and member, on valid and on failing inputs."""
    rng = random.Random(2024)
    data = [fasta(related_records(rng, 25 + 10 * i, 1500, f"s{i}_")) for i in range(3)]
    shared = kavrine.jaccard_matrix(data[0], 15, 300)
    query, target = random_dna(rng, 400).encode(), random_dna(rng, 380).encode()
    long_a, long_b = random_dna(rng, 20000).encode(), random_dna(rng, 20000).encode()
    calls = []
    for i, d in enumerate(data):
        calls += [
            (f"jaccard_matrix[{i}]", lambda d=d: kavrine.jaccard_matrix(d, 15, 300)),
            (f"mash_matrix[{i}]", lambda d=d: kavrine.mash_matrix(d, k=19)),
            (f"jaccard_matrix_bytes[{i}]", lambda d=d: kavrine.jaccard_matrix_bytes(d, 11, 128)),
        ]
    calls += [
        ("matrix_utf8_error", lambda: kavrine.jaccard_matrix(data[1] + b">x\n\xff\n")),
        ("matrix_k0", lambda: kavrine.mash_matrix(data[2], 0)),
        ("matrix_capacity", lambda: kavrine.jaccard_matrix_bytes(data[0], 21, 2**60)),
        ("matrix_type_error", lambda: kavrine.jaccard_matrix(data[0].decode())),
        ("profile", lambda: kavrine.kmer_profile_json(long_a[:5000], 9)),
        ("profile_k33", lambda: kavrine.kmer_profile_json(long_a, 33)),
        ("align_local", lambda: kavrine.align_local(query, target)),
        ("align_global", lambda: kavrine.align_global(query, target, 3, -2, -4)),
        ("align_overflow", lambda: kavrine.align_global(query, query, 2**31 - 1)),
        ("hamming", lambda: kavrine.hamming(long_a, long_b)),
        ("hamming_lengths", lambda: kavrine.hamming(long_a, long_b[1:])),
        ("members", lambda: (shared.labels, shared.n, shared.to_numpy().tobytes(),
                             shared.to_json(), repr(shared))),
    ]
    return calls


def test_eight_threads_running_every_function_give_the_sequential_results():
    calls = mixed_calls()
    expected = {name: digest(call) for name, call in calls}
    # The table must hold real results and real failures, not one kind of outcome only.
    kinds = [v[0] for v in expected.values()]
    assert kinds.count("raised") == 6 and kinds.count("matrix") == 6
    assert expected["matrix_k0"][1] is internal_failure_class()

    barrier = threading.Barrier(NUM_THREADS)
    deadline = [0.0]
    done = [0] * NUM_THREADS
    mismatches, errors = [], []

    def worker(index):
        rng = random.Random(index)
        order = list(calls)
        try:
            if barrier.wait() == 0:
                deadline[0] = time.monotonic() + MIX_SECONDS
            barrier.wait()
            while time.monotonic() < deadline[0] or done[index] < len(order):
                if done[index] % len(order) == 0:
                    rng.shuffle(order)
                name, call = order[done[index] % len(order)]
                got = digest(call)
                if got != expected[name]:
                    mismatches.append((index, name))
                done[index] += 1
        except BaseException as exc:  # noqa: BLE001 - reported to the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(NUM_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors
    assert not mismatches
    assert min(done) >= len(calls)  # every thread went through every call at least once


# ---------------------------------------------------------------------------------------------
# The interpreter lock


class Counter(threading.Thread):
    """Counts in Python as fast as it can, noting the time every 1024 steps; it advances only
    while it holds the lock."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.stamps = []
        self.stop = False

    def run(self):
        while not self.stop:
            self.count += 1
            if self.count & 1023 == 0:
                self.stamps.append(time.perf_counter())


def _last_at_least(seconds, make, call, size, grow, limit):
    """Grows the input until one call lasts `seconds` (or the size reaches `limit`)."""
    while True:
        args = make(size)
        start = time.perf_counter()
        call(*args)
        if time.perf_counter() - start >= seconds or size >= limit:
            return args
        size = grow(size)


def _matrix_input(n):
    # Unrelated records with full sketches of 1000 hashes: each pair walks both sketches.
    rng = random.Random(n)
    return (fasta((f"r{i}", random_dna_bytes(rng, 2000)) for i in range(n)), 15, 1000)


def _alignment_input(n):
    rng = random.Random(n)
    # Scores this wide need the 64-bit engine, which is slower per cell: a modest matrix lasts
    # long enough. No score can leave 32 bits at these lengths.
    return (random_dna_bytes(rng, n), random_dna_bytes(rng, n), 2**15, -(2**15), -(2**15))


def _profile_input(n):
    return (random_dna_bytes(random.Random(n), n), 12)


LOCK_CASES = [
    # (id, function, input builder, first size, growth, largest size, releases the lock)
    ("jaccard_matrix_bytes", kavrine.jaccard_matrix_bytes, _matrix_input, 250, lambda n: n * 2,
     4000, True),
    ("mash_matrix", kavrine.mash_matrix, _matrix_input, 250, lambda n: n * 2, 4000, True),
    ("align_local", kavrine.align_local, _alignment_input, 2000, lambda n: int(n * 1.5), 16000,
     True),
    ("align_global", kavrine.align_global, _alignment_input, 2000, lambda n: int(n * 1.5), 16000,
     True),
    # Control: this function holds the lock by contract, so the counter must stand still; it
    # shows that the measurement tells the two behaviours apart.
    ("kmer_profile_json_holds", kavrine.kmer_profile_json, _profile_input, 250000,
     lambda n: n * 2, 8000000, False),
]


@pytest.mark.serial
@pytest.mark.parametrize("function, make, size, grow, limit, releases",
                         [case[1:] for case in LOCK_CASES], ids=[case[0] for case in LOCK_CASES])
def test_a_counting_thread_advances_exactly_while_the_lock_is_released(function, make, size, grow,
                                                                       limit, releases):
    args = _last_at_least(0.3, make, function, size, grow, limit)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)  # the counter gets the lock within 0.1 ms of asking for it
    counter = Counter()
    try:
        counter.start()
        time.sleep(0.02)
        # The counter's speed when it runs alone (this thread sleeps without the lock).
        before, start = counter.count, time.perf_counter()
        time.sleep(0.1)
        rate = (counter.count - before) / (time.perf_counter() - start)
        before, start = counter.count, time.perf_counter()
        function(*args)
        elapsed = time.perf_counter() - start
        during = counter.count - before
    finally:
        counter.stop = True
        counter.join()
        sys.setswitchinterval(interval)
    end = start + elapsed
    inside = [start] + [t for t in counter.stamps if start < t < end] + [end]
    longest_pause = max(b - a for a, b in zip(inside, inside[1:]))
    share = during / (rate * elapsed)
    figures = {"share": share, "longest_pause": longest_pause, "elapsed": elapsed}
    if releases:
        # Alone the counter would reach rate * elapsed; beside the workers on a shared machine it
        # gets less, but it keeps going through the whole call.
        assert share > 0.1, figures
        assert longest_pause < 0.5 * elapsed, figures
    else:
        # Stopped from just after the call took over until it returned; only the moments around
        # the call's start and end, when the lock may change hands, let the counter run.
        assert longest_pause > 0.8 * elapsed, figures
        assert share < 0.2, figures


# ---------------------------------------------------------------------------------------------
# One pool for all concurrent matrix calls

SHARED_POOL_SCRIPT = textwrap.dedent(
    """
    import json, os, random, sys, threading, time
    import kavrine
    from helpers import fasta, random_dna

    def tasks():
        return len(os.listdir("/proc/self/task"))

    rng = random.Random(7)
    inputs = []
    for i in range(12):
        n = [1, 0, 2, 40, 120, 300][i % 6]   # jobs without pairs, tiny jobs and larger ones
        inputs.append(fasta((f"t{i}_{j}", random_dna(rng, 400)) for j in range(n)))
    start_tasks = tasks()
    barrier = threading.Barrier(len(inputs))
    results = [[] for _ in inputs]
    errors = []
    stop = time.monotonic() + float(sys.argv[1])

    def run(i):
        try:
            barrier.wait()   # the first matrix calls of the process race to create the pool
            while True:
                results[i].append(kavrine.jaccard_matrix_bytes(inputs[i], 13, 256))
                if time.monotonic() > stop:
                    break
        except BaseException as exc:
            errors.append(repr(exc))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sequential = [kavrine.jaccard_matrix_bytes(d, 13, 256) for d in inputs]
    print(json.dumps({
        "errors": errors,
        "start_tasks": start_tasks,
        "end_tasks": tasks(),
        "calls": [len(r) for r in results],
        "all_equal": all(r == [s] * len(r) for r, s in zip(results, sequential)),
    }))
    """
)


@pytest.mark.slow
@pytest.mark.parametrize("workers", ["1", "3"])
def test_concurrent_matrix_calls_share_one_pool_without_deadlock(workers):
    env = dict(os.environ, KAVRINE_NUM_THREADS=workers,
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__),
                                           os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", SHARED_POOL_SCRIPT, "1.5"], capture_output=True,
                          text=True, env=env, timeout=120)  # a deadlock fails here
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout)
    assert report["errors"] == []
    assert report["all_equal"]
    assert min(report["calls"]) >= 1
    # The racing first calls left exactly one pool behind: its workers are the only new threads.
    assert report["end_tasks"] - report["start_tasks"] == int(workers)


# ---------------------------------------------------------------------------------------------
# Fork


@contextlib.contextmanager
def fork_with_threads_allowed():
    """Python 3.12+ warns when a process with threads forks (the pool's workers are threads);
    these tests fork on purpose to show that the module copes."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
        yield


def _pool_size():
    value = os.environ.get("KAVRINE_NUM_THREADS", "")
    if value.isdigit() and value.isascii() and int(value) > 0:
        return int(value)
    return len(os.sched_getaffinity(0))


def _fork_input():
    return fasta(related_records(random.Random(99), 40, 2000, "f"))


def child_results(data):
    """What a child reports: its matrices and its number of threads after the calls."""
    raw = kavrine.jaccard_matrix_bytes(data, 17, 400)
    dm = kavrine.mash_matrix(data, 17, 400)
    return {"raw": raw.hex(), "mash": dm.to_numpy().tobytes().hex(), "labels": dm.labels,
            "tasks": len(os.listdir("/proc/self/task"))}


def parent_results(data):
    return {"raw": kavrine.jaccard_matrix_bytes(data, 17, 400).hex(),
            "mash": kavrine.mash_matrix(data, 17, 400).to_numpy().tobytes().hex(),
            "labels": kavrine.mash_matrix(data, 17, 400).labels,
            "tasks": 1 + _pool_size()}


def _read_with_timeout(fd, pid, seconds):
    chunks = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(left, 0))
        if not ready:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("the forked child did not finish its matrix call in time")
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def run_in_os_fork(data):
    read_fd, write_fd = os.pipe()
    with fork_with_threads_allowed():
        pid = os.fork()
    if pid == 0:  # the child: never return into pytest
        status = 1
        try:
            os.close(read_fd)
            os.write(write_fd, json.dumps(child_results(data)).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_fd)
    try:
        out = _read_with_timeout(read_fd, pid, 60)
    finally:
        os.close(read_fd)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(out)


def _multiprocessing_child(connection, data):
    connection.send(child_results(data))
    connection.close()


def run_in_multiprocessing_fork(data):
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    process = context.Process(target=_multiprocessing_child, args=(sender, data))
    with fork_with_threads_allowed():
        process.start()
    sender.close()
    try:
        if not receiver.poll(60):
            raise AssertionError("the multiprocessing child did not finish its matrix call in time")
        result = receiver.recv()
    finally:
        process.join(timeout=10)
        if process.is_alive():
            process.kill()
            process.join()
    assert process.exitcode == 0
    return result


@pytest.mark.parametrize("run_child", [run_in_os_fork, run_in_multiprocessing_fork],
                         ids=["os_fork", "multiprocessing_fork"])
def test_a_forked_child_computes_matrices_with_a_fresh_pool(run_child):
    data = _fork_input()
    expected = parent_results(data)  # the parent's pool exists from here on
    got = run_child(data)
    # The child inherits the process hash keys, so its bytes equal the parent's; its one thread
    # plus a fresh pool of the configured size are all the threads it has.
    assert got == expected


def test_a_child_forked_while_the_pool_is_busy_computes_its_matrix():
    data = _fork_input()
    expected = parent_results(data)
    rng = random.Random(5)
    big = fasta((f"b{i}", random_dna_bytes(rng, 300)) for i in range(3000))
    started, finished = threading.Event(), []

    def busy():
        started.set()
        finished.append(kavrine.jaccard_matrix(big, 15, 200))

    thread = threading.Thread(target=busy)
    thread.start()
    started.wait()
    time.sleep(0.1)  # well inside the call: its workers take the pool's lock now and then
    assert thread.is_alive(), "the busy call ended before the fork: make its input larger"
    got = run_in_os_fork(data)
    thread.join(timeout=120)
    assert got == expected
    assert len(finished) == 1 and finished[0].n == 3000

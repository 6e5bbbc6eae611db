"""Where `kavrine` writes: every kind of output path (regular file, new path, symbolic link, FIFO,
character device, /dev/fd/N), outputs checked before the work and written only after it, outputs
that are inputs refused, failed writes and closed pipes, Ctrl-C and SIGTERM at each stage, and
identical bytes from run to run."""

import gzip
import io
import json
import os
import random
import signal
import stat
import subprocess
import threading
import time

import numpy as np
import pytest

import kavrine_sketch as ks
from cli_helpers import (
    child_env, family, kavrine_argv, mutate, one_error_line, parse_delimited, run, run_inline,
    run_inline_result, start, wait_for, wrapped, write_contig_genomes,
)
from helpers import UNDER_ASAN, fasta, random_dna, random_dna_bytes

from kavrine_cli import _formats, _outputs, _signals
from kavrine_cli._errors import CliError


@pytest.fixture(scope="module")
def genomes(tmp_path_factory):
    return family(tmp_path_factory.mktemp("genomes"), names=("a1", "a2", "b1"))


@pytest.fixture(scope="module")
def contig_genomes(tmp_path_factory):
    """Four genomes of three records each (cli_helpers.write_contig_genomes)."""
    return write_contig_genomes(tmp_path_factory.mktemp("contig_genomes"))


@pytest.fixture(scope="module")
def expected_tsv(genomes):
    result = run("dist", *genomes)
    assert result.returncode == 0, result.stderr
    return result.stdout


def listing(directory):
    return sorted(p.name for p in directory.iterdir())


def _fifo_reader(path, sink):
    with open(path, "rb") as f:
        sink.append(f.read())


# ---------------------------------------------------------------------------------------------
# Every kind of output path


def _prepare(kind, tmp_path):
    """(value for -o, a function returning what was written, a check of what is left there)."""
    target = tmp_path / "out.tsv"
    if kind == "regular":
        target.write_bytes(b"previous content\n")
        target.chmod(0o640)
        return str(target), target.read_bytes, lambda: (
            stat.S_ISREG(target.stat().st_mode) and stat.S_IMODE(target.stat().st_mode) == 0o640)
    if kind == "missing":
        return str(target), target.read_bytes, lambda: stat.S_ISREG(target.stat().st_mode)
    if kind in ("symlink", "dangling-symlink"):
        real = tmp_path / "elsewhere" / "real.tsv"
        real.parent.mkdir()
        if kind == "symlink":
            real.write_bytes(b"previous content\n")
        link = tmp_path / "link.tsv"
        link.symlink_to(real)
        return str(link), real.read_bytes, lambda: link.is_symlink() and stat.S_ISREG(real.stat().st_mode)
    if kind == "fifo":
        os.mkfifo(target)
        sink = []
        reader = threading.Thread(target=_fifo_reader, args=(target, sink), daemon=True)
        reader.start()

        def written():
            reader.join(60)
            return sink[0]

        return str(target), written, lambda: stat.S_ISFIFO(target.stat().st_mode)
    if kind == "char-device":
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(target, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is
        return str(target), lambda: b"", lambda: (
            stat.S_ISCHR(target.stat().st_mode) and target.stat().st_rdev == os.makedev(1, 3))
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["regular", "missing", "symlink", "dangling-symlink", "fifo", "char-device"])
def test_every_kind_of_output_path(genomes, expected_tsv, tmp_path, kind):
    given, written, still_there = _prepare(kind, tmp_path)
    result = run("dist", "-o", given, *genomes, timeout=120)
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", b"")
    assert written() == (b"" if kind == "char-device" else expected_tsv)
    assert still_there(), f"{kind}: the output path was replaced"
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".partial")]


def test_dev_fd_output_is_the_descriptor_itself(genomes, expected_tsv):
    # `-o >(cat)` in a shell: /dev/fd/N names a pipe inherited by the command.
    read_end, write_end = os.pipe()
    try:
        child = start("dist", "-o", f"/dev/fd/{write_end}", *genomes, pass_fds=(write_end,),
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            received = pipe.read()
        out, err = child.communicate(timeout=120)
    finally:
        for fd in (read_end, write_end):
            try:
                os.close(fd)
            except OSError:
                pass
    assert (child.returncode, out, err) == (0, b"", b"")
    assert received == expected_tsv


def test_dev_stdout_appends_where_the_shell_redirected(genomes, expected_tsv, tmp_path):
    # `kavrine dist -o /dev/stdout >> log`: the command writes through its descriptor 1 (opened
    # for appending by the shell), it does not replace the log file.
    log = tmp_path / "log.txt"
    log.write_bytes(b"earlier line\n")
    with open(log, "ab") as handle:
        result = subprocess.run(kavrine_argv("dist", "-o", "/dev/stdout", *genomes), stdout=handle,
                                stderr=subprocess.PIPE, env=child_env(), timeout=120, check=False)
    assert (result.returncode, result.stderr) == (0, b"")
    assert log.read_bytes() == b"earlier line\n" + expected_tsv


# ---------------------------------------------------------------------------------------------
# Outputs are checked before the work and written only when everything succeeded


@pytest.mark.parametrize("extra, message", [
    (["--plot", "no/such/dir/heat.png"], "no/such/dir/heat.png: cannot write: No such file or directory"),
    (["--plot", "heat.jpg"], "--plot heat.jpg: the file name must end in .png, .svg or .pdf"),
    (["--", "corrupt.fa.gz"], "corrupt.fa.gz: the gzip data ends early"),
    (["--", "missing.fa"], "missing.fa: cannot read: No such file or directory"),
], ids=["plot-directory-missing", "plot-bad-extension", "corrupt-input", "missing-input"])
def test_a_failed_run_leaves_every_output_as_it_was(genomes, tmp_path, extra, message):
    pytest.importorskip("matplotlib", reason="--plot checks need matplotlib")
    (tmp_path / "out.tsv").write_bytes(b"previous\n")
    (tmp_path / "corrupt.fa.gz").write_bytes(gzip.compress(b">a\nACGT\n" * 500)[:-20])
    result = run("dist", "-q", "-o", "out.tsv", *genomes, *extra, cwd=tmp_path)
    assert one_error_line(result, "dist").startswith(message)
    assert (tmp_path / "out.tsv").read_bytes() == b"previous\n"
    assert listing(tmp_path) == ["corrupt.fa.gz", "out.tsv"]


def test_one_file_given_as_two_outputs_is_refused(genomes, tmp_path):
    pytest.importorskip("matplotlib", reason="--plot checks need matplotlib")
    (tmp_path / "heat.png").symlink_to(tmp_path / "out.tsv")
    result = run("dist", *genomes, "-o", "out.tsv", "--plot", "heat.png", cwd=tmp_path)
    assert one_error_line(result, "dist") == "heat.png: given as two outputs (-o and --plot)"
    assert listing(tmp_path) == ["heat.png"]


def test_standard_output_stays_empty_when_the_plot_cannot_be_written(genomes, tmp_path):
    pytest.importorskip("matplotlib", reason="--plot checks need matplotlib")
    result = run("dist", *genomes, "--plot", str(tmp_path / "no" / "heat.png"))
    one_error_line(result, "dist")  # nothing on standard output either


@pytest.mark.slow
def test_plot_and_matrix_are_written_together(genomes, tmp_path):
    pytest.importorskip("matplotlib", reason="--plot needs matplotlib")
    pytest.importorskip("scipy", reason="--plot needs SciPy")
    result = run("dist", *genomes, "-o", "m.tsv", "--plot", "heat.svg", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert listing(tmp_path) == ["heat.svg", "m.tsv"]
    svg = (tmp_path / "heat.svg").read_text()
    # The title names the estimator and the sketches behind the values.
    assert "Mash distances, k=21, 1024 hashes, seed 42 (kavrine hash), 3 sequences" in svg


# ---------------------------------------------------------------------------------------------
# An output that is one of the inputs


@pytest.fixture
def workspace(tmp_path):
    """Inputs of every command in one folder: two FASTA files, two collections made with the same
    parameters, and an empty subfolder."""
    rng = random.Random(21)
    for name in ("good", "other"):
        (tmp_path / f"{name}.fa").write_bytes(wrapped(name, random_dna_bytes(rng, 3000)))
    for name, source in (("col.ksk", "good.fa"), ("col2.ksk", "other.fa")):
        ks.sketch(str(tmp_path / source)).save(tmp_path / name)
    (tmp_path / "sub").mkdir()
    return tmp_path


def _snapshot(directory):
    """Every entry under `directory`: its bytes, where it links to, or that it is a folder."""
    found = {}
    for path in sorted(directory.rglob("*")):
        key = str(path.relative_to(directory))
        if path.is_symlink():
            found[key] = ("link", os.readlink(path))
        elif path.is_dir():
            found[key] = "folder"
        else:
            found[key] = path.read_bytes()
    return found


def _in_folder(directory, argv, replacements):
    """`argv` with IN and OUT replaced, and file names made paths in `directory`."""
    return [replacements[a] if a in replacements else
            str(directory / a) if a.endswith((".fa", ".ksk")) else a for a in argv]


def _name_twice(way, directory, victim):
    """(input argument, output argument): two names of the file `victim`, given `way`."""
    path = directory / victim
    if way == "same-path":
        return str(path), str(path)
    if way in ("output-symlink", "input-symlink"):
        link = directory / "link"
        link.symlink_to(victim)  # relative: resolved from the link's folder
        return (str(path), str(link)) if way == "output-symlink" else (str(link), str(path))
    if way == "hard-link":
        os.link(path, directory / "hard")
        return str(path), str(directory / "hard")
    if way == "dotted-path":
        return str(path), str(directory / "sub" / ".." / victim)
    raise AssertionError(way)


# (id, arguments with IN and OUT, the file named by both). Each run also names an input that does
# not exist, or gives IN to a command that cannot use it (info of FASTA, profile of a collection):
# a check made after any reading would end in that reading error instead.
SAME_FILE = [
    ("sketch", ["sketch", "IN", "absent.fa", "-o", "OUT"], "good.fa"),
    ("dist", ["dist", "IN", "absent.fa", "-o", "OUT"], "good.fa"),
    ("tree", ["tree", "IN", "absent.fa", "-o", "OUT"], "good.fa"),
    ("info", ["info", "IN", "-o", "OUT"], "good.fa"),
    ("paste", ["paste", "OUT", "col.ksk", "IN", "absent.ksk"], "col2.ksk"),
    ("search-query", ["search", "IN", "absent.fa", "col.ksk", "-o", "OUT"], "good.fa"),
    ("search-collection", ["search", "absent.fa", "IN", "-o", "OUT"], "col.ksk"),
    ("screen-reads", ["screen", "col.ksk", "IN", "absent.fa", "-o", "OUT"], "good.fa"),
    ("screen-collection", ["screen", "IN", "absent.fa", "-o", "OUT"], "col.ksk"),
    ("pairs", ["pairs", "IN", "absent.ksk", "--workers", "1", "-o", "OUT"], "col.ksk"),
    ("align-query", ["align", "IN", "absent.fa", "-o", "OUT"], "good.fa"),
    ("align-target", ["align", "absent.fa", "IN", "-o", "OUT"], "good.fa"),
    ("profile", ["profile", "IN", "-o", "OUT"], "col.ksk"),
]


@pytest.mark.parametrize("way", ["same-path", "output-symlink", "input-symlink", "hard-link", "dotted-path"])
@pytest.mark.parametrize("argv, victim", [row[1:] for row in SAME_FILE], ids=[row[0] for row in SAME_FILE])
def test_an_output_that_is_an_input_is_refused_before_any_work(workspace, capsysbinary, argv, victim, way):
    if argv[0] == "pairs":
        pytest.importorskip("dask.distributed", reason="pairs needs Dask")
    given_in, given_out = _name_twice(way, workspace, victim)
    before = _snapshot(workspace)
    result = run_inline_result(_in_folder(workspace, argv, {"IN": given_in, "OUT": given_out}), capsysbinary)
    assert one_error_line(result, argv[0]) == (
        f"{given_out}: the output is the same file as the input {given_in}; refusing to overwrite an input")
    assert _snapshot(workspace) == before


# (id, how the test opens good.fa, arguments with FILE and FD, how the child gets the descriptor)
DESCRIPTORS = [
    ("input-dev-stdin", "rb", ["sketch", "/dev/stdin", "-o", "FILE"], "stdin"),
    ("output-dev-fd", "r+b", ["sketch", "FILE", "-o", "/dev/fd/FD"], "pass_fds"),
]


@pytest.mark.parametrize("mode, argv, passed", [row[1:] for row in DESCRIPTORS], ids=[row[0] for row in DESCRIPTORS])
def test_a_descriptor_path_is_the_file_it_is_open_on(workspace, mode, argv, passed):
    victim = workspace / "good.fa"
    before = _snapshot(workspace)
    with open(victim, mode) as handle:
        fd = handle.fileno()
        args = [str(victim) if a == "FILE" else a.replace("FD", str(fd)) for a in argv]
        result = subprocess.run(kavrine_argv(*args), capture_output=True, env=child_env(), timeout=120,
                                check=False, **({"stdin": handle} if passed == "stdin" else {"pass_fds": (fd,)}))
    given_in, given_out = args[1], args[3]
    assert one_error_line(result, "sketch") == (
        f"{given_out}: the output is the same file as the input {given_in}; refusing to overwrite an input")
    assert _snapshot(workspace) == before


@pytest.mark.parametrize("output", ["copy.fa", "sub/good.fa"], ids=["equal-bytes", "same-name-elsewhere"])
def test_another_file_like_an_input_is_written(workspace, capsysbinary, output):
    source = (workspace / "good.fa").read_bytes()
    (workspace / output).write_bytes(source)
    status, out, err = run_inline(["sketch", workspace / "good.fa", "-o", workspace / output], capsysbinary)
    assert (status, out, err) == (0, b"", b"")
    assert (workspace / output).read_bytes()[:8] == b"KAVRSKCH"
    assert (workspace / "good.fa").read_bytes() == source


def test_an_output_that_does_not_exist_is_not_an_input(workspace, capsysbinary):
    # The missing input is reported as unreadable, not as the output it names too.
    absent = workspace / "absent.fa"
    result = run_inline_result(["dist", workspace / "good.fa", absent, "-o", absent], capsysbinary)
    assert one_error_line(result, "dist") == f"{absent}: cannot read: No such file or directory"
    assert not absent.exists()


@pytest.mark.parametrize("kind", ["dev-null", "fifo", "standard-streams"])
def test_streams_both_read_and_written_are_accepted(tmp_path, kind):
    # Reading a FIFO, /dev/null or standard input does not lose anything that writing changes.
    given = {"dev-null": os.devnull, "fifo": str(tmp_path / "pipe"), "standard-streams": "-"}[kind]
    if kind == "fifo":
        os.mkfifo(given)
    target = _outputs.Outputs([given]).add(given)
    assert target.kind == ("fd" if given == "-" else "device")


# ---------------------------------------------------------------------------------------------
# Failed writes and closed pipes


def test_a_full_device_on_standard_output_is_one_line(genomes):
    with open("/dev/full", "wb") as full:
        result = subprocess.run(kavrine_argv("dist", *genomes), stdout=full, stderr=subprocess.PIPE,
                                env=child_env(), timeout=120, check=False)
    result.stdout = b""
    assert one_error_line(result, "dist") == "standard output: cannot write: No space left on device"


def test_a_full_device_given_to_o_is_written_in_place(genomes, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    full = tmp_path / "full"
    os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))  # what /dev/full is
    result = run("dist", "-o", str(full), *genomes)
    assert one_error_line(result, "dist") == f"{full}: cannot write: No space left on device"
    assert stat.S_ISCHR(full.stat().st_mode)
    assert listing(tmp_path) == ["full"]


@pytest.fixture(scope="module")
def big_profile_input(tmp_path_factory):
    """A genome whose 8-mer profile is about 400 KB of JSON, more than a pipe holds."""
    path = tmp_path_factory.mktemp("profile") / "genome.fa"
    path.write_text(">g\n" + random_dna(random.Random(3), 200_000) + "\n")
    return str(path)


def test_a_reader_that_stops_early_ends_the_command_quietly(big_profile_input):
    # `kavrine profile big.fa | head -c 50`: the reader takes 50 bytes and closes the pipe.
    with start("profile", "-k", "8", big_profile_input, stdout=subprocess.PIPE,
               stderr=subprocess.PIPE) as child:
        first = child.stdout.read(50)
        child.stdout.close()
        err = child.stderr.read()
        status = child.wait(timeout=120)
    assert len(first) == 50
    assert (status, err) == (1, b"")


@pytest.fixture(scope="module")
def pipe_filling(tmp_path_factory):
    """Inputs on which every command writing to standard output writes far more than a pipe
    holds: 300 records with 400-letter names (many.fa) and their sketches (many.ksk), two related
    28,000-base sequences to align, a 200,000-base genome to profile."""
    d = tmp_path_factory.mktemp("pipe_filling")
    rng = random.Random(17)
    (d / "many.fa").write_bytes(fasta([(f"record{i:03d}_" + "n" * 390, random_dna(rng, 300))
                                       for i in range(300)]))
    ks.sketch(str(d / "many.fa"), per_record=True).save(d / "many.ksk")
    query = random_dna_bytes(rng, 28_000)
    (d / "query.fa").write_bytes(wrapped("query", query))
    (d / "target.fa").write_bytes(wrapped("target", mutate(rng, query, 0.05)))
    (d / "genome.fa").write_bytes(wrapped("genome", random_dna_bytes(rng, 200_000)))
    return d


PIPE_BYTES = 64 * 1024  # what a Linux pipe holds by default
STANDARD_OUTPUT_WRITERS = [
    ("sketch", ["sketch", "--per-record", "-o", "-", "many.fa"]),
    ("dist", ["dist", "--per-record", "many.fa"]),
    ("tree", ["tree", "--per-record", "many.fa"]),
    ("info", ["info", "many.ksk"]),
    ("paste", ["paste", "-", "many.ksk"]),
    ("search", ["search", "--per-record", "many.fa", "many.ksk"]),
    ("screen", ["screen", "--min-identity", "-1", "many.ksk", "many.fa"]),
    ("align", ["align", "--global", "query.fa", "target.fa"]),
    ("profile", ["profile", "-k", "8", "genome.fa"]),
]
WRITER_IDS = [name for name, _ in STANDARD_OUTPUT_WRITERS]


@pytest.mark.parametrize("buffering", ["buffered", "unbuffered"])
@pytest.mark.parametrize("argv", [argv for _, argv in STANDARD_OUTPUT_WRITERS], ids=WRITER_IDS)
def test_every_command_ends_with_status_1_when_its_reader_stops_early(pipe_filling, argv, buffering):
    # `kavrine ... | head -c 10`: the reader takes a few bytes and closes the pipe while the
    # command has far more to write. Unbuffered (PYTHONUNBUFFERED, python -u), a write to a pipe
    # that lost its reader can be cut short without an error of its own.
    env = child_env()
    env.pop("PYTHONUNBUFFERED", None)
    if buffering == "unbuffered":
        env["PYTHONUNBUFFERED"] = "1"
    args = _in_folder(pipe_filling, argv, {})
    with subprocess.Popen(kavrine_argv(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env) as child:
        first = os.read(child.stdout.fileno(), 10)
        child.stdout.close()
        err = child.stderr.read()
        status = child.wait(timeout=120)
    assert first
    assert (status, err) == (1, b"")


@pytest.mark.parametrize("argv", [argv for _, argv in STANDARD_OUTPUT_WRITERS], ids=WRITER_IDS)
def test_the_early_closing_reader_has_more_than_a_pipe_to_read(pipe_filling, capsysbinary, argv):
    # What makes the test above meaningful: each complete output overflows a pipe by a good
    # margin, so the command is still writing when its reader closes.
    status, out, _ = run_inline(_in_folder(pipe_filling, argv, {}), capsysbinary)
    assert status == 0
    assert len(out) > PIPE_BYTES * 5 // 4


# ---------------------------------------------------------------------------------------------
# Ctrl-C and SIGTERM


def _records(directory, count, length):
    rng = random.Random(8)
    path = directory / f"records{count}x{length}.fa"
    path.write_text("".join(f">r{i}\n{random_dna(rng, length)}\n" for i in range(count)))
    return str(path)


@pytest.fixture(scope="module")
def many_records(tmp_path_factory):
    """5,000 copies of one 400-base sequence with 2% substitutions: quick to sketch, long to compare
    all pairs of (unrelated records share no hash and are never compared; these all do)."""
    rng = random.Random(8)
    base = random_dna(rng, 400)
    path = tmp_path_factory.mktemp("records") / "copies.fa"
    path.write_text("".join(f">r{i}\n" + "".join(c if rng.random() > 0.02 else rng.choice("ACGT") for c in base)
                            + "\n" for i in range(5000)))
    return str(path)


@pytest.fixture(scope="module")
def tiny_records(tmp_path_factory):
    """3,000 records of 26 bases (six 21-mers each): quick to compare, and a matrix of 9 million
    cells to write."""
    return _records(tmp_path_factory.mktemp("records"), 3000, 26)


def _stop(child, signum):
    with child:
        sent = time.monotonic()
        child.send_signal(signum)
        status = child.wait(timeout=30)
        elapsed = time.monotonic() - sent
        err = child.stderr.read().decode()
    return status, elapsed, err


SIGNALS = [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")]


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.skipif(UNDER_ASAN, reason="timing under AddressSanitizer is not representative")
@pytest.mark.parametrize("signum, status, word", SIGNALS, ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("stage", ["reading", "comparing", "writing"])
def test_signals_end_the_command_within_half_a_second(tmp_path, many_records, tiny_records, signum,
                                                      status, word, stage):
    out = tmp_path / "out.tsv"
    if stage == "reading":
        # The input is a FIFO that gets a header and then nothing: the command waits in a read.
        fifo = tmp_path / "in.fa"
        os.mkfifo(fifo)
        child = start("dist", "-o", str(out), str(fifo), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(fifo, "wb") as writer:
            writer.write(b">r\nACGT")
            writer.flush()
            time.sleep(1.0)
            result = _stop(child, signum)
    else:
        records = many_records if stage == "comparing" else tiny_records
        child = start("dist", "--per-record", "-o", str(out), records, stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE)
        if stage == "comparing":
            time.sleep(3.0)  # import and sketching take well under that; comparing, longer
        else:
            assert wait_for(lambda: any(n.endswith(".partial") for n in os.listdir(tmp_path)), 300)
        result = _stop(child, signum)
    got_status, elapsed, err = result
    assert (got_status, err) == (status, f"kavrine dist: {word}\n")
    assert elapsed < 0.5, f"{elapsed:.3f} s"
    assert [n for n in os.listdir(tmp_path) if n != "in.fa"] == []


def test_a_signal_taken_by_another_thread_waits_for_the_end_of_a_deferred_block():
    # Blocked in the main thread, SIGTERM goes to a thread that does not block it; the interpreter
    # would still run the handler in the main thread inside the block, before a temporary file
    # just created is recorded for removal.
    seen = []
    go = threading.Event()

    def kill() -> None:
        go.wait()
        os.kill(os.getpid(), signal.SIGTERM)

    sender = threading.Thread(target=kill)
    sender.start()  # made before the block: it does not inherit the block's signal mask
    with pytest.raises(_signals.Terminated):
        with _signals.handled(lambda signum: seen.append(signum)):
            with _signals.deferred():
                go.set()
                sender.join()
                for _ in range(200):  # the interpreter runs handlers between instructions
                    time.sleep(0.001)
                seen.append("block ends")
    assert seen == ["block ends", signal.SIGTERM]


# ---------------------------------------------------------------------------------------------
# The same inputs give the same bytes


@pytest.mark.slow
@pytest.mark.parametrize("args", [
    ["dist"], ["dist", "--per-record", "--format", "phylip"], ["dist", "--hash", "murmur3", "--top", "2"],
    ["tree"], ["tree", "--estimator", "jaccard", "-k", "16", "-s", "500"],
], ids=["dist", "dist-per-record", "dist-murmur3-top", "tree", "tree-jaccard"])
def test_two_runs_give_identical_bytes(genomes, args):
    first = run(*args, *genomes, "--threads", "1")
    second = run(*args, *genomes, "--threads", "2")
    assert first.returncode == second.returncode == 0
    assert first.stdout == second.stdout and first.stdout


# ---------------------------------------------------------------------------------------------
# Dense formats written row by row from the matrix


def _parse_tsv(payload):
    lines = payload.decode().split("\n")
    assert lines[-1] == ""
    return np.array([[float(v) for v in line.split("\t")[1:]] for line in lines[1:-1]])


@pytest.mark.parametrize("distinct", ["few", pytest.param("many", marks=pytest.mark.slow)])
def test_text_formats_keep_every_value_exactly(distinct):
    # A sketch estimate takes few distinct values (written from a table); other matrices take
    # many (written one by one): both read back bit for bit.
    rng = np.random.default_rng(4)
    n = 300
    pool = rng.random(50) if distinct == "few" else rng.random(n * n)
    values = rng.choice(pool, size=(n, n))
    values = np.triu(values, 1) + np.triu(values, 1).T
    values[0, 1] = values[1, 0] = 5e-324  # the smallest subnormal
    matrix = _formats.Matrix([f"s{i}" for i in range(n)], values)
    out = {}
    for fmt in ("tsv", "phylip", "json", "npy"):
        buffer = io.BytesIO()
        _formats.DENSE_WRITERS[fmt](matrix, buffer)
        out[fmt] = buffer.getvalue()
    assert np.array_equal(_parse_tsv(out["tsv"]), values)
    doc = json.loads(out["json"])
    assert doc["matrix"]["data"] == values[np.triu_indices(n, 1)].tolist()
    phylip_rows = out["phylip"].decode().split("\n")[1:-1]
    assert [float(v) for v in phylip_rows[-1].split("\t")[1:]] == values[-1, :-1].tolist()
    assert np.array_equal(np.load(io.BytesIO(out["npy"])), values)


# ---------------------------------------------------------------------------------------------
# Output files of in-process runs, a closed pipe, the plot


def test_closed_output_pipe_ends_quietly(contig_genomes):
    # Standard output is a pipe whose reading end is already closed (`kavrine dist ... | head`
    # after head has exited): the write fails with EPIPE.
    files, _ = contig_genomes
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run(
            kavrine_argv("dist", *files),
            stdout=write_end, stderr=subprocess.PIPE, env=child_env(), timeout=120, check=False,
        )
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (1, b"")


def test_output_file_is_complete_and_nothing_else_is_left(contig_genomes, tmp_path, capsysbinary):
    files, _ = contig_genomes
    target = tmp_path / "out.tsv"
    status, out, _ = run_inline(["dist", "-o", str(target), *files], capsysbinary)
    assert (status, out) == (0, b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.tsv"]
    labels, rows = parse_delimited(target.read_bytes(), "\t")
    assert labels == files and len(rows) == 4
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~mask


def test_failed_run_leaves_an_existing_output_untouched(contig_genomes, tmp_path, capsysbinary):
    files, _ = contig_genomes
    target = tmp_path / "out.tsv"
    target.write_bytes(b"previous\n")
    status, _, err = run_inline(["dist", "-o", str(target), files[0], str(tmp_path / "missing.fa")], capsysbinary)
    assert status == 2 and b"missing.fa" in err
    assert target.read_bytes() == b"previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.tsv"]


@pytest.mark.parametrize("failure", [OSError(28, "No space left on device"), KeyboardInterrupt()],
                         ids=["disk-full", "interrupt"])
def test_interrupted_write_removes_the_partial_file(tmp_path, failure):
    target = tmp_path / "out.bin"

    def write(handle):
        handle.write(b"half of it")
        handle.flush()
        raise failure

    outputs = _outputs.Outputs()
    planned = outputs.add(str(target))
    with pytest.raises(type(failure) if isinstance(failure, KeyboardInterrupt) else CliError):
        outputs.commit([(planned, write)])
    assert list(tmp_path.iterdir()) == []


def test_rewritten_output_keeps_its_mode(contig_genomes, tmp_path, capsysbinary):
    files, _ = contig_genomes
    target = tmp_path / "out.tsv"
    target.write_bytes(b"old")
    target.chmod(0o640)
    assert run_inline(["dist", "-o", str(target), *files[:2]], capsysbinary)[0] == 0
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes().startswith(b"\t")


def test_plot_writes_a_picture(contig_genomes, tmp_path, capsysbinary):
    pytest.importorskip("matplotlib", reason="--plot needs matplotlib")
    pytest.importorskip("scipy", reason="--plot needs SciPy")
    files, _ = contig_genomes
    picture = tmp_path / "heat.png"
    status, out, _ = run_inline(["dist", "--plot", str(picture), "-o", str(tmp_path / "m.tsv"), *files], capsysbinary)
    assert (status, out) == (0, b"")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["heat.png", "m.tsv"]

"""Where `kavrine` writes: every kind of output path (regular file, new path, symbolic link, FIFO,
character device, /dev/fd/N), outputs checked before the work and written only after it, failed
writes and closed pipes, Ctrl-C and SIGTERM at each stage, and identical bytes from run to run."""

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

from cli_helpers import (
    child_env, family, kavrine_argv, one_error_line, parse_delimited, run, run_inline, start, wait_for,
    write_contig_genomes,
)
from helpers import UNDER_ASAN, random_dna

from kavrine_cli import _formats, _outputs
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


# ---------------------------------------------------------------------------------------------
# The same inputs give the same bytes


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


@pytest.mark.parametrize("distinct", ["few", "many"])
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


@pytest.mark.parametrize("failure", [OSError(28, "No space left on device"), KeyboardInterrupt()], ids=["disk-full", "interrupt"])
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

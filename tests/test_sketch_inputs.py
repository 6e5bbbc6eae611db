"""kavrine_sketch.sketch: inputs of every kind and compression, parameters, errors, warnings,
parallel parts, progress and Ctrl-C."""
import bz2
import gzip
import io
import json
import lzma
import os
import random
import subprocess
import sys
import textwrap
import threading
import zlib

import numpy as np
import pytest

import kavrine_sketch as ks
from kavrine_sketch import _inputs, _sketching

from helpers import UNDER_ASAN, random_dna_bytes


@pytest.fixture(scope="module")
def genome_fasta():
    rng = random.Random(1)
    seqs = [random_dna_bytes(rng, 5000 + 700 * i) for i in range(3)]
    return b"".join(b">g%d sample\n" % i + b"\n".join(s[j:j + 70] for j in range(0, len(s), 70)) + b"\n"
                    for i, s in enumerate(seqs))


def compressors():
    out = {"plain": lambda b: b, "gzip": gzip.compress, "bzip2": bz2.compress, "xz": lzma.compress,
           "gzip-multimember": lambda b: gzip.compress(b[:len(b) // 2]) + gzip.compress(b[len(b) // 2:]),
           "xz-two-streams": lambda b: lzma.compress(b[:100]) + lzma.compress(b[100:]),
           "gzip-zero-padded": lambda b: gzip.compress(b) + b"\0" * 100}
    try:
        import zstandard
        out["zstd"] = lambda b: zstandard.ZstdCompressor().compress(b)
    except ImportError:
        pass
    return out


def inflaters():
    out = {"zlib": zlib}
    try:
        from isal import isal_zlib
        out["isal"] = isal_zlib
    except ImportError:
        pass
    return out


@pytest.fixture(params=sorted(inflaters()))
def inflater(request, monkeypatch):
    """gzip is inflated by zlib, or by ISA-L where the optional `isal` package is installed: both."""
    monkeypatch.setattr(_inputs, "_inflate", inflaters()[request.param])


@pytest.mark.parametrize("compression", sorted(compressors()))
def test_every_compression_and_input_kind_gives_the_same_sketch(tmp_path, genome_fasta, compression, inflater):
    data = compressors()[compression](genome_fasta)
    path = tmp_path / "sample.fasta.gz"  # the suffix says nothing: content decides
    path.write_bytes(data)
    reference = ks.sketch(genome_fasta, k=17, num_hashes=300)
    with open(path, "rb") as f:
        from_file_object = ks.sketch(f, k=17, num_hashes=300)
    for col in (ks.sketch(str(path), k=17, num_hashes=300), ks.sketch(path, k=17, num_hashes=300),
                ks.sketch(data, k=17, num_hashes=300), from_file_object):
        assert col.hashes(0).tolist() == reference.hashes(0).tolist()
        assert col.lengths.tolist() == reference.lengths.tolist()
    assert ks.sketch(path, k=17, num_hashes=300).names == ["sample"]


def test_a_folder_stands_for_its_sequence_files_told_by_content(tmp_path, genome_fasta):
    reads = b"@r1\nACGTTGCAACGTAGCTAGCTAGGA\n+\nIIIIIIIIIIIIIIIIIIIIIIII\n"
    content = {
        **{f"{kind}.seq": make(genome_fasta) for kind, make in compressors().items()},
        "reads.txt": b"\n\n" + reads,                     # any name: the content decides
        "corrupt.fa.gz": b"\x1f\x8b\x08\0garbage",           # cannot be told: kept, its reading fails
        ".hidden.fa": genome_fasta,
        "notes.fa": b"a note, not sequences\n",
        "empty.fa": b"",
        "empty.fa.gz": gzip.compress(b""),
        "signatures.sig.gz": gzip.compress(b'[{"signatures": []}]'),
        "saved.ksk": ks.COLLECTION_MAGIC + b"\0" * 64,
    }
    for name, data in content.items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "inner.fa").write_bytes(genome_fasta)
    os.symlink(tmp_path / "plain.seq", tmp_path / "link.fa")
    os.mkfifo(tmp_path / "pipe.fa")  # never opened: it could block
    kept = sorted([f"{kind}.seq" for kind in compressors()] + ["reads.txt", "corrupt.fa.gz", "link.fa"])
    assert ks.sequence_files(tmp_path) == [os.path.join(str(tmp_path), name) for name in kept]
    os.remove(tmp_path / "corrupt.fa.gz")
    col = ks.sketch(tmp_path, k=15, num_hashes=200)
    assert col.names == [_inputs.display_name(name) for name in kept if name != "corrupt.fa.gz"]
    whole = ks.sketch(genome_fasta, k=15, num_hashes=200).hashes(0).tolist()
    assert [col.hashes(i).tolist() == whole for i in range(len(col))] == \
        [name != "reads.txt" for name in kept if name != "corrupt.fa.gz"]
    (tmp_path / "none").mkdir()
    (tmp_path / "none" / "notes.txt").write_bytes(b"no sequences here\n")
    with pytest.raises(IsADirectoryError, match="without FASTA or FASTQ files"):
        ks.sketch(tmp_path / "none")
    with pytest.raises(FileNotFoundError):
        ks.sequence_files(tmp_path / "missing")


def test_names_lengths_and_per_record(tmp_path, genome_fasta):
    (tmp_path / "a.fa").write_bytes(genome_fasta)
    (tmp_path / "b.fastq.bz2").write_bytes(bz2.compress(b"@read1 x\nACGTACGTAC\n+\nIIIIIIIIII\n"))
    # reads="none": the FASTQ input is counted in bases too (by default it is a read set, whose
    # length is the genome size estimated from its sketch, as `mash sketch -r` stores).
    col = ks.sketch([tmp_path / "a.fa", tmp_path / "b.fastq.bz2"], k=5, num_hashes=50, reads="none")
    assert col.names == ["a", "b"]
    assert col.lengths.tolist() == [5000 + 5700 + 6400, 10]
    read_set = ks.sketch([tmp_path / "a.fa", tmp_path / "b.fastq.bz2"], k=5, num_hashes=50)
    h = read_set.hashes(1)
    assert read_set.lengths.tolist() == [5000 + 5700 + 6400, int(2.0 ** 64 * len(h) / float(int(h[-1])))]
    per = ks.sketch(genome_fasta, k=5, num_hashes=50, per_record=True)
    assert per.names == ["g0", "g1", "g2"]
    assert per.lengths.tolist() == [5000, 5700, 6400]
    # The joined sketch is the bottom of the records' union: no k-mer spans two records.
    union = np.unique(np.concatenate([per.hashes(i) for i in range(3)]))[:50]
    assert col.hashes(0).tolist() == union.tolist()


def test_same_values_in_every_process_and_thread_count(tmp_path, genome_fasta):
    (tmp_path / "g.fa").write_bytes(genome_fasta)
    here = ks.sketch(tmp_path / "g.fa", per_record=True, threads=1)
    here.save(tmp_path / "here.ksk")
    script = textwrap.dedent(f"""
        import kavrine_sketch as ks
        ks.sketch({str(tmp_path / 'g.fa')!r}, per_record=True, threads=2).save({str(tmp_path / 'there.ksk')!r})
    """)
    subprocess.run([sys.executable, "-c", script], check=True, env=os.environ)
    assert (tmp_path / "here.ksk").read_bytes() == (tmp_path / "there.ksk").read_bytes()
    # Different seeds give different values; the default is 42.
    assert ks.sketch(genome_fasta).hashes(0).tolist() == ks.sketch(genome_fasta, seed=42).hashes(0).tolist()
    assert ks.sketch(genome_fasta).hashes(0).tolist() != ks.sketch(genome_fasta, seed=7).hashes(0).tolist()


@pytest.mark.parametrize("per_record", [False, True], ids=["joined", "per-record"])
@pytest.mark.parametrize("kind", ["bytes", "path"])
def test_large_inputs_cut_into_parts_give_the_same_sketches(tmp_path, monkeypatch, per_record, kind):
    rng = random.Random(2)
    records = []
    for i in range(40):
        seq = random_dna_bytes(rng, rng.randrange(1000, 20000))
        width = rng.choice([60, 80, len(seq)])  # single-line records too
        records.append(b">r%d\n" % i + b"\n".join(seq[j:j + width] for j in range(0, len(seq), width)))
    text = b"\n".join(records) + b"\n"
    source = text
    if kind == "path":
        (tmp_path / "big.fa").write_bytes(text)
        source = tmp_path / "big.fa"
    whole = ks.sketch(source, k=21, num_hashes=2000, per_record=per_record, threads=1)
    monkeypatch.setattr(_sketching, "PART", 8 << 10)
    parted = ks.sketch(source, k=21, num_hashes=2000, per_record=per_record, threads=2)
    assert parted == whole


@pytest.mark.parametrize("k, num_hashes, seed, hash_, min_count, threads, error, message", [
    (0, 10, 42, "kavrine", 1, None, ValueError, "k must be in [1, 32], got 0"),
    (33, 10, 42, "kavrine", 1, None, ValueError, "k must be in [1, 32], got 33"),
    (2.5, 10, 42, "kavrine", 1, None, TypeError, "k must be an int, not float"),
    (21, 0, 42, "kavrine", 1, None, ValueError, "num_hashes must be in [1, 4294967296], got 0"),
    (21, 10, -1, "kavrine", 1, None, ValueError, "seed must be in [0, 18446744073709551615], got -1"),
    (21, 10, 1 << 32, "murmur3", 1, None, ValueError, "seed must be in [0, 4294967295]"),
    (21, 10, None, "murmur3", 1, None, ValueError, "seed=None (this process's keys) applies to hash='kavrine' only"),
    (21, 10, 42, "md5", 1, None, ValueError, "hash must be 'kavrine' or 'murmur3', got 'md5'"),
    (21, 10, 42, "kavrine", 0, None, ValueError, "min_count must be in [1, "),
    (21, 10, 42, "kavrine", 1, 0, ValueError, "threads must be in [1, 4096], got 0"),
    (True, 10, 42, "kavrine", 1, None, TypeError, "k must be an int, not bool"),
])
def test_bad_parameters(k, num_hashes, seed, hash_, min_count, threads, error, message):
    with pytest.raises(error) as info:
        ks.sketch(b">a\nACGT\n", k=k, num_hashes=num_hashes, seed=seed, hash=hash_,
                  min_count=min_count, threads=threads)
    assert message in str(info.value)


def test_bad_inputs_name_the_file(tmp_path, inflater):
    with pytest.raises(FileNotFoundError) as info:
        ks.sketch(tmp_path / "missing.fa")
    assert "missing.fa" in str(info.value)
    with pytest.raises(IsADirectoryError):
        ks.sketch(tmp_path)
    cases = {
        "json.fa": (b'{"not": "fasta"}', "json.fa: not FASTA or FASTQ: the text starts with '{' at line 1"),
        "trunc.fa.gz": (gzip.compress(b">a\nACGT\n" * 1000)[:-30], "trunc.fa.gz: the gzip data ends early"),
        "corrupt.fa.gz": (gzip.compress(b">a\nACGT\n")[:-8] + b"\0" * 8, "corrupt.fa.gz: corrupt gzip data"),
        "trailing.fa.gz": (gzip.compress(b">a\nACGT\n") + b"garbage",
                           "unexpected data after the end of the gzip stream"),
        "bad.fq": (b"@a\nACGT\n+\nII", "bad.fq: malformed FASTQ"),
        "empty.fa": (b"", "empty.fa: no FASTA or FASTQ record"),
    }
    for name, (data, message) in cases.items():
        (tmp_path / name).write_bytes(data)
        with pytest.raises(ValueError) as info:
            ks.sketch([io.BytesIO(b">ok\nACGT\n"), tmp_path / name])
        assert message in str(info.value), name
    with pytest.raises(TypeError, match="binary mode"):
        ks.sketch(io.StringIO(">a\nACGT\n"))
    with pytest.raises(TypeError, match="not int"):
        ks.sketch([b">a\nACGT\n", 5])


def test_records_without_kmers_warn_with_their_names():
    text = b">prot\nMEEPQSDPSVEPPLSQETFSDLWKLLPENNVLSPLPSQAMDDLMLSPDDIEQWF\n>short\nACG\n>ok\nACGTACGTAA\n"
    with pytest.warns(UserWarning) as record:
        col = ks.sketch(text, k=5, per_record=True)
    messages = [str(w.message) for w in record]
    assert any("record 'prot': looks like protein" in m for m in messages)
    assert any("record 'short': no k-mer of length 5" in m for m in messages)
    assert not any("'ok'" in m for m in messages)
    assert [len(col.hashes(i)) > 0 for i in range(3)] == [False, False, True]


def test_progress_reports_until_everything_is_done(tmp_path, genome_fasta):
    files = []
    for i in range(5):
        (tmp_path / f"{i}.fa").write_bytes(genome_fasta)
        files.append(tmp_path / f"{i}.fa")
    seen = []
    ks.sketch(files, progress=seen.append)
    assert seen, "progress was never called"
    last = seen[-1]
    assert (last.inputs_done, last.inputs_total) == (5, 5)
    assert last.bytes_done == last.bytes_total == 5 * len(genome_fasta)
    assert all(a.bytes_done <= b.bytes_done for a, b in zip(seen, seen[1:]))


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.skipif(UNDER_ASAN, reason="timing under AddressSanitizer is not representative")
def test_ctrl_c_ends_a_long_sketch_quickly(tmp_path):
    script = textwrap.dedent("""
        import os, signal, sys, threading, time
        import kavrine_sketch as ks
        data = (b">a\\n" + b"ACGTTGCAAG" * (60 << 20) + b"\\n")
        seen = {}
        def send():
            seen["sent"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.3, send).start()
        try:
            ks.sketch([data, data], threads=2)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted %.3f" % (time.monotonic() - seen["sent"]))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    word, *rest = out.stdout.split()
    assert word == "interrupted"
    # Measured from the signal's sending: planning the parts of the one long line and every
    # job must give way within half a second.
    assert float(rest[0]) <= 0.5


def _write_slowly(path, data):
    """Writes `data` into the FIFO at `path` in small pieces from another thread."""
    def run():
        with open(path, "wb") as f:
            for at in range(0, len(data), 1000):
                f.write(data[at:at + 1000])
    thread = threading.Thread(target=run)
    thread.start()
    return thread


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_a_fifo_is_read_once_as_a_stream(tmp_path, genome_fasta, compressed):
    data = gzip.compress(genome_fasta) if compressed else genome_fasta
    fifo = tmp_path / "reads.fa"
    os.mkfifo(fifo)
    writer = _write_slowly(fifo, data)
    got = ks.sketch([fifo, genome_fasta], k=15, num_hashes=300, threads=2)
    writer.join()
    assert got.names[0] == "reads"
    assert got.hashes(0).tolist() == got.hashes(1).tolist()
    assert int(got.lengths[0]) == int(got.lengths[1]) > 0
    # Screening reads from a FIFO too.
    writer = _write_slowly(fifo, data)
    hit = ks.screen(got[1:], fifo)
    writer.join()
    assert hit.identity.tolist() == [1.0]


def test_standard_input_by_its_path_is_read_not_taken_as_empty(tmp_path, genome_fasta):
    (tmp_path / "g.fa").write_bytes(genome_fasta)
    script = ("import json, sys, kavrine_sketch as ks; c = ks.sketch(['/dev/stdin', sys.argv[1]], k=15); "
              "print(json.dumps([c.hashes(0).tolist(), c.hashes(1).tolist(), c.lengths.tolist()]))")
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "g.fa")], input=genome_fasta,
                         capture_output=True, check=True)
    from_stdin, from_file, lengths = json.loads(out.stdout)
    assert from_stdin == from_file and len(from_file) == 1024
    assert lengths[0] == lengths[1] > 0


@pytest.mark.serial
@pytest.mark.parametrize("call", ["sketch", "screen", "load"])
def test_ctrl_c_ends_a_wait_for_a_fifo_writer_that_sends_nothing(tmp_path, call):
    fifo = tmp_path / "silent.fa"
    os.mkfifo(fifo)
    script = textwrap.dedent(f"""
        import os, signal, threading, time
        import kavrine_sketch as ks
        refs = ks.sketch(b">r\\nACGTACGTTGCAAGGT\\n", k=5)
        calls = {{"sketch": lambda: ks.sketch([b">a\\nACGTACGT\\n", {str(fifo)!r}], threads=2),
                 "screen": lambda: ks.screen(refs, {str(fifo)!r}),
                 "load": lambda: ks.load({str(fifo)!r})}}
        seen = {{}}
        def send():
            seen["sent"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.5, send).start()
        try:
            calls[{call!r}]()
            print("finished")
        except KeyboardInterrupt:
            print("interrupted %.3f" % (time.monotonic() - seen["sent"]))
    """)
    # A writer that opens the FIFO and then sends nothing until the reader has given up.
    writer = subprocess.Popen(["sh", "-c", f"exec 3>'{fifo}'; sleep 30"])
    try:
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    finally:
        writer.kill()
        writer.wait()
    assert out.returncode == 0, out.stderr
    word, *rest = out.stdout.split()
    assert word == "interrupted"
    assert float(rest[0]) <= 0.5


def test_read_fasta_gives_the_records_of_every_input_kind(tmp_path):
    text = b">a first\nacg\nTT\n>b\n\n>c\nGGA\n"
    expected = [("a", b"ACGTT"), ("b", b""), ("c", b"GGA")]
    (tmp_path / "r.fa").write_bytes(text)
    (tmp_path / "r.fa.gz").write_bytes(gzip.compress(text))
    for source in (tmp_path / "r.fa", tmp_path / "r.fa.gz", text, bz2.compress(text), io.BytesIO(text)):
        assert ks.read_fasta(source) == expected
    assert ks.read_fasta(text, 2) == expected[:2]
    fifo = tmp_path / "r.fifo"
    os.mkfifo(fifo)
    writer = _write_slowly(fifo, gzip.compress(text))
    assert ks.read_fasta(fifo) == expected
    writer.join()
    (tmp_path / "bad.fa").write_bytes(b">a\nAC\xffGT\n")
    with pytest.raises(ValueError, match=f"^{tmp_path / 'bad.fa'}: "):
        ks.read_fasta(tmp_path / "bad.fa")

"""What the command-line tests share: running `kavrine` as a child process or in-process, and
generated genomes with known relationships."""

import importlib.util
import os
import random
import subprocess
import sys
import time
from pathlib import Path

from helpers import random_dna_bytes

SOURCE = Path(__file__).resolve().parent.parent / "python"
# python/ also holds kavrine_sketch's sources without their compiled half: the build tree (or the
# installed wheel) comes first, and the sources serve only when kavrine_cli is not found there.
if importlib.util.find_spec("kavrine_cli") is None:
    sys.path.append(str(SOURCE))

import kavrine_cli  # noqa: E402

COMMANDS = ("sketch", "dist", "tree", "info", "paste", "search", "screen", "pairs", "align", "profile")


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    env.update(extra)
    return env


def kavrine_argv(*args):
    return [sys.executable, "-m", "kavrine_cli", *map(str, args)]


def run(*args, stdin=None, cwd=None, timeout=300, **kwargs):
    """`kavrine ARGS...` as a child process; its CompletedProcess (bytes)."""
    return subprocess.run(kavrine_argv(*args), input=stdin, capture_output=True, env=child_env(),
                          cwd=cwd, timeout=timeout, check=False, **kwargs)


def start(*args, cwd=None, **kwargs):
    return subprocess.Popen(kavrine_argv(*args), env=child_env(), cwd=cwd, **kwargs)


def run_inline(argv, capsysbinary):
    status = kavrine_cli.main([str(a) for a in argv])
    out, err = capsysbinary.readouterr()
    return status, out, err


def one_error_line(result, command):
    """The single line of a failed run, checked: exit status 2, nothing on standard output, one
    line `kavrine COMMAND: error: ...` on standard error."""
    err = result.stderr.decode("utf-8", "replace")
    assert result.returncode == 2, err
    assert result.stdout == b""
    assert err.count("\n") == 1 and err.endswith("\n"), err
    prefix = f"kavrine {command}: error: "
    assert err.startswith(prefix), err
    return err[len(prefix):-1]


def wait_for(condition, timeout=60.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


def mutate(rng, seq, rate):
    """`seq` (bytes) with about `rate` of its bases substituted."""
    out = bytearray(seq)
    for i in rng.sample(range(len(out)), int(len(out) * rate)):
        out[i] = b"ACGT"[(b"ACGT".index(out[i]) + rng.randrange(1, 4)) % 4]
    return bytes(out)


def wrapped(header, seq, width=80):
    lines = [b">" + header.encode()] + [seq[i:i + width] for i in range(0, len(seq), width)]
    return b"\n".join(lines) + b"\n"


def family(directory, seed=5, length=60_000, names=("a1", "a2", "b1", "b2", "c")):
    """Genome files of two close pairs (a1-a2 about 0.5 % apart, b1-b2 about 2 %), the a and b
    pairs about 6 % apart and c 12 % from all; each genome as two records. Returns the paths."""
    rng = random.Random(seed)
    base = random_dna_bytes(rng, length)
    a, b = mutate(rng, base, 0.03), mutate(rng, base, 0.03)
    genomes = {"a1": mutate(rng, a, 0.0025), "a2": mutate(rng, a, 0.0025),
               "b1": mutate(rng, b, 0.01), "b2": mutate(rng, b, 0.01), "c": mutate(rng, base, 0.12)}
    paths = []
    for name in names:
        seq = genomes[name]
        half = len(seq) // 2
        path = Path(directory) / f"{name}.fa"
        path.write_bytes(wrapped(f"{name}_1 first half", seq[:half]) + wrapped(f"{name}_2", seq[half:]))
        paths.append(str(path))
    return paths

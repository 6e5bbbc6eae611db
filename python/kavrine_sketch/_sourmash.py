"""sourmash signatures as a collection (hash "murmur3", seed 42, as sourmash computes them)."""
from __future__ import annotations

import gzip
import io
import json
import os
import zipfile
from typing import Any, Iterator, List, Optional, Union

import numpy as np

from ._collection import Collection


def _documents(path: str) -> Iterator[Any]:
    """The JSON documents of a .sig, .sig.gz or .zip of them, recognised by content."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"PK"):
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for info in z.infolist():
                if info.filename.endswith((".sig", ".sig.gz", ".json", ".json.gz")):
                    yield from _parse(z.read(info), f"{path}:{info.filename}")
        return
    yield from _parse(data, path)


def _parse(data: bytes, label: str) -> Iterator[Any]:
    if data.startswith(b"\x1f\x8b"):
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError) as e:
            raise ValueError(f"{label}: corrupt gzip data ({e})") from None
    try:
        doc = json.loads(data)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{label}: not a sourmash signature file ({e})") from None
    for item in doc if isinstance(doc, list) else [doc]:
        yield label, item


def load_sourmash(path: Union[str, "os.PathLike[str]"], k: Optional[int] = None,
                  num_hashes: Optional[int] = None) -> Collection:
    """sourmash signatures (JSON, .sig.gz, or a .zip of them) as a collection with hash "murmur3".

    Only DNA sketches of sourmash's default seed (42) with 17 <= k <= 32 import: their hash values
    are exactly this package's (sourmash keeps the full 64-bit MurmurHash3 value for every k; below
    17 Mash and this package keep 32 bits). `k` picks one k-mer size when the file holds several.
    "num" sketches import as they are; "scaled" sketches are cut to their `num_hashes` smallest
    values (by default the largest "num" among the file's sketches, else 1024), which is a bottom-k
    sketch of the same genome (the smallest hashes of a scaled sketch are the smallest overall).
    """
    path = os.fspath(path)
    found: List[Any] = []
    for label, item in _documents(path):
        if not isinstance(item, dict) or "signatures" not in item:
            raise ValueError(f"{label}: not a sourmash signature")
        name = item.get("name") or item.get("filename") or "unnamed"
        for sig in item["signatures"]:
            molecule = str(sig.get("molecule", "dna")).lower()
            if molecule != "dna":
                continue
            found.append((label, name, sig))
    if not found:
        raise ValueError(f"{path}: no DNA signature")
    sizes = sorted({int(sig["ksize"]) for _, _, sig in found})
    if k is None:
        if len(sizes) > 1:
            raise ValueError(f"{path}: signatures of several k-mer sizes {sizes}: pass k=")
        k = sizes[0]
    chosen = [(label, name, sig) for label, name, sig in found if int(sig["ksize"]) == k]
    if not chosen:
        raise ValueError(f"{path}: no signature with k={k} (found {sizes})")
    if not 17 <= k <= 32:
        raise ValueError(f"{path}: k={k}: only 17 <= k <= 32 can be compared with these sketches")
    for label, name, sig in chosen:
        if int(sig.get("seed", 42)) != 42:
            raise ValueError(f"{label}: signature {name!r} uses seed {sig.get('seed')}; only "
                             "sourmash's default seed 42 is supported")
    if num_hashes is None:
        nums = [int(sig.get("num", 0)) for _, _, sig in chosen]
        num_hashes = max(nums) if max(nums) > 0 else 1024
    names, lengths, parts = [], [], []
    for label, name, sig in chosen:
        mins = np.array(sorted(int(m) for m in sig.get("mins", [])), dtype="<u8")
        parts.append(np.unique(mins)[:num_hashes])
        names.append(name)
        lengths.append(0)
    offsets = np.zeros(len(parts) + 1, dtype="<u8")
    np.cumsum([len(p) for p in parts], out=offsets[1:])
    return Collection(names, np.array(lengths, dtype="<u8"), offsets,
                      np.concatenate(parts) if parts else np.zeros(0, dtype="<u8"), k=k,
                      num_hashes=num_hashes, seed=42, hash="murmur3")

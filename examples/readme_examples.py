"""The Python examples of README.md, verbatim, so that CI runs them and type-checks them (mypy --strict)."""
import kavrine

fasta = b">a\nACGTACGTTTGACCA\n>b\nACGTACGTTTGACGA\n>c\nTTTTGGGGCCCCAAAA\n"
m = kavrine.mash_matrix(fasta, k=5, num_hashes=1024)
print(m)               # DistanceMatrix(n=3)
print(m.labels)        # ['a', 'b', 'c']
print(m.to_numpy())    # 3x3 float64, symmetric, zero diagonal
print(m.to_json())     # {"labels":["a","b","c"],"matrix":{"n":3,"data":[...]}}

raw = kavrine.jaccard_matrix_bytes(fasta, k=5)       # 8*n*n bytes, row-major little-endian f64

kavrine.align_local(b"TTACGTAA", b"GGACGTCC")
# {'score': 8, 'query_aligned': 'ACGT', 'target_aligned': 'ACGT',
#  'query_start': 2, 'target_start': 2, 'identity': 1.0}
kavrine.align_global(b"ACGT", b"AGT", match_score=2, mismatch_penalty=-1, gap_open=-2)
# {'score': 4, 'query_aligned': 'ACGT', 'target_aligned': 'A-GT', ...}

kavrine.hamming(b"ACGT", b"ACGA")                    # 1 (None when the lengths differ)
kavrine.kmer_profile_json(b"ACGT", k=2)              # '{"1":2,"6":1}'

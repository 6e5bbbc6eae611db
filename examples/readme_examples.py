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

import glob, os, tempfile, kavrine_sketch as ks

genomes = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))
col = ks.sketch(genomes, k=21, num_hashes=1024)        # seed 42: the same values everywhere
path = os.path.join(tempfile.mkdtemp(), "genomes.ksk")
col.save(path)
col = ks.load(path)                                     # in any process: identical values
P = ks.pairs(col, max_distance=0.05)                    # Mash distance, p-value, shared/total
print(P.to_pandas().head(3).to_string(index=False))
#  query  reference query_name reference_name  distance  pvalue  shared  total
#      0          1        DH1     MG1655-K12  0.000070     0.0    1021   1024
#      2          3      ELS37            G27  0.038562     0.0     293   1024
#      2          4      ELS37    Gambia94_24  0.038943     0.0     290   1024
S = ks.screen(col, genomes[4])                          # what a read set contains, as mash screen
print(S.to_pandas().sort_values("identity").tail(2).to_string(index=False))
#  reference        name  identity  shared  total  median_multiplicity  pvalue
#          2       ELS37   0.96261     460   1024                    1     0.0
#          4 Gambia94_24   1.00000    1024   1024                    1     0.0

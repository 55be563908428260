#!/usr/bin/python3
"""Stage one: CBOW token vectors over the tokenized corpus.

usage: train_cbow.py CORPUS_IDS_TXT OUT_PREFIX

CORPUS_IDS_TXT holds one paragraph per line as space-separated token ids.
Writes OUT_PREFIX.npy (float32 [63091, 512], zero rows for ids never seen)
and OUT_PREFIX.counts.npy (int64 occurrence count per id).
"""
import os
import sys
import time

import numpy as np
from gensim.models import Word2Vec

VOCAB = 63091
DIM = 512
UNK = 1
THREADS = int(os.environ.get("MODEL_THREADS", "4"))
EPOCHS = int(os.environ.get("CBOW_EPOCHS", "5"))


def main():
    corpus, out = sys.argv[1:3]
    t = time.time()
    model = Word2Vec(corpus_file=corpus, vector_size=DIM, window=5, min_count=1, sg=0, cbow_mean=1,
                     negative=10, sample=1e-4, workers=THREADS, epochs=EPOCHS, seed=7, max_final_vocab=None)
    print(f"cbow: {model.corpus_total_words} tokens, {len(model.wv)} distinct ids, {time.time() - t:.0f} s")
    vecs = np.zeros((VOCAB, DIM), dtype=np.float32)
    counts = np.zeros(VOCAB, dtype=np.int64)
    for key in model.wv.index_to_key:
        i = int(key)
        if 0 <= i < VOCAB:
            vecs[i] = model.wv[key]
            counts[i] = model.wv.get_vecattr(key, "count")
    vecs[UNK] = 0.0
    np.save(out + ".npy", vecs)
    np.save(out + ".counts.npy", counts)


if __name__ == "__main__":
    main()

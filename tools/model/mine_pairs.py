#!/usr/bin/python3
"""Merges the mined pair files into one shuffled training set.

usage: mine_pairs.py DATA_DIR  (reads pairs-*.tsv and corpus.txt, writes pairs.tsv)

Besides the structural pairs written by extract_corpus.py it adds
inverse-cloze pairs: one sentence of a documentation paragraph against the
rest of that paragraph. Each source is capped so that no single one
dominates; the draw is seeded, so the set is the same on every run.
"""
import os
import random
import re
import sys

SEED = 20240607
CAPS = {"gcide": 140000, "wordnet": 130000, "dict": 20000, "man": 20000, "sections": 130000, "ict": 110000}
MAX_PER_LEFT = 3
SENT = re.compile(r"(?<=[.!?])\s+(?=[A-Z(\"'])")


def read_pairs(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            a, _, b = line.rstrip("\n").partition("\t")
            if a and b and len(a) < 2000 and len(b) < 2000:
                out.append((a, b))
    return out


def inverse_cloze(corpus_path, rng, want):
    # Reservoir over all eligible paragraphs keeps memory small and the draw
    # independent of where a paragraph sits in the file.
    chosen = []
    seen = 0
    with open(corpus_path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if len(line) < 150 or len(line) > 1500:
                continue
            sents = SENT.split(line)
            if len(sents) < 3:
                continue
            seen += 1
            if len(chosen) < want:
                chosen.append(line)
            else:
                j = rng.randrange(seen)
                if j < want:
                    chosen[j] = line
    pairs = []
    for para in chosen:
        sents = SENT.split(para)
        i = rng.randrange(len(sents))
        q = sents[i]
        if len(q) < 25:
            continue
        ctx = " ".join(sents[:i] + sents[i + 1:])
        pairs.append((q, ctx))
    return pairs


def main():
    d = sys.argv[1]
    rng = random.Random(SEED)
    allp = []
    for name in ("gcide", "wordnet", "dict", "man", "sections"):
        path = os.path.join(d, f"pairs-{name}.tsv")
        if not os.path.exists(path):
            continue
        ps = sorted(set(read_pairs(path)))
        rng.shuffle(ps)
        # A generic left side ("Description", "Overview") says nothing about
        # its many right sides: keep a few pairs per distinct left text.
        per_left = {}
        kept = []
        for a, b in ps:
            k = a.lower()
            if per_left.get(k, 0) < MAX_PER_LEFT:
                per_left[k] = per_left.get(k, 0) + 1
                kept.append((a, b))
        ps = kept[:CAPS[name]]
        print(f"  {name}: {len(ps)}")
        allp.extend(ps)
    ict = inverse_cloze(os.path.join(d, "corpus.txt"), rng, CAPS["ict"])
    print(f"  ict: {len(ict)}")
    allp.extend(ict)
    rng.shuffle(allp)
    with open(os.path.join(d, "pairs.tsv"), "w", encoding="utf-8") as f:
        for a, b in allp:
            f.write(f"{a}\t{b}\n")
    print(f"pairs: {len(allp)}")


if __name__ == "__main__":
    main()

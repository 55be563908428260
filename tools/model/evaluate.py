#!/usr/bin/python3
"""Evaluates a model directory the way the program uses it.

usage: evaluate.py MODEL_DIR TOKENIZE_BIN [ORACLE_DIR] [--table FILE.npy]

Tokenizes with the program's own tokenizer (TOKENIZE_BIN, built from its
sources) and pools exactly as the embedder does: the unknown id skipped, at
most 512 tokens counted, ids at or above the row count skipped, the mean,
then L2 normalization. Prints:
  - agreement with reference vectors, when ORACLE_DIR (corpus-texts.json and
    corpus-vectors.f32) is given: Spearman correlation of all pairwise
    cosines, and the mean overlap of each text's 10 nearest neighbours;
  - the checks the program relies on: a text against itself, paraphrases
    against unrelated texts, the empty text.
--table evaluates an F32 table (.npy) with MODEL_DIR's tokenizer instead of
MODEL_DIR's own model file.
"""
import json
import os
import struct
import subprocess
import sys

import numpy as np

UNK = 1
MAX_TOKENS = 512

# Paraphrase pairs of the kind an agent's memory holds; each is also
# compared with the other pairs' texts as unrelated ones.
PARAPHRASES = [
    ("The build fails because the linker cannot find libssl.",
     "Linking breaks: the OpenSSL library is missing at link time."),
    ("We decided to store the state file as JSON and rewrite it after every change.",
     "Decision: persist state in a JSON file that is rewritten whenever something changes."),
    ("The daemon listens on a Unix domain socket in /tmp.",
     "A background server accepts connections on a local socket under the temp directory."),
    ("Use a read-write lock so that many readers can search at once.",
     "Searches run concurrently under a shared lock; writers take it exclusively."),
    ("The test suite is slow because every test starts a new process.",
     "Tests take long since each one spawns a fresh process."),
    ("Remove the deprecated configuration option from the installer.",
     "Delete the obsolete setting from the install command."),
    ("Memory usage grows without bound when the cache is never evicted.",
     "The cache leaks memory because old entries are never dropped."),
    ("Parse the HTTP response body when it is gzip compressed.",
     "Decompress gzip-encoded HTTP replies before reading them."),
    ("The function returns an error when the file does not exist.",
     "If the file is missing, the call fails with an error."),
    ("Sort the results by score, highest first.",
     "Order the hits in descending order of their scores."),
    ("Recall finds notes that are semantically similar to the query.",
     "Searching returns entries whose meaning is close to the question."),
    ("The user interface shows a progress bar while downloading.",
     "A progress indicator is displayed during the download."),
]


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    start = 8 + n

    def region(name):
        b, e = header[name]["data_offsets"]
        return data[start + b:start + e]

    if "embeddings" in header:
        rows, dim = header["embeddings"]["shape"]
        dt = header["embeddings"]["dtype"]
        if dt == "F32":
            return np.frombuffer(region("embeddings"), dtype="<f4").reshape(rows, dim).astype(np.float32)
        return np.frombuffer(region("embeddings"), dtype=np.int8).reshape(rows, dim).astype(np.float32)
    rows, cols = header["embeddings_tq4"]["shape"]
    packed = np.frombuffer(region("embeddings_tq4"), dtype=np.uint8).reshape(rows, cols)
    scales = np.frombuffer(region("scales"), dtype="<f4")
    lo = (packed & 0x0F).astype(np.int16)
    hi = (packed >> 4).astype(np.int16)
    q = np.empty((rows, cols * 2), dtype=np.float32)
    q[:, 0::2] = np.where(lo > 7, lo - 16, lo)
    q[:, 1::2] = np.where(hi > 7, hi - 16, hi)
    return q * scales[:, None]


def tokenize(bin_path, tokenizer_json, texts):
    # Tabs and line ends normalize to a space either way, so replacing them
    # keeps the ids while keeping one text per line.
    inp = "".join(t.replace("\t", " ").replace("\r", " ").replace("\n", " ") + "\n" for t in texts)
    out = subprocess.run([bin_path, "ids", tokenizer_json], input=inp.encode("utf-8"),
                         capture_output=True, check=True).stdout.decode("ascii")
    lines = out.split("\n")[:len(texts)]
    return [[int(x) for x in l.split()] for l in lines]


def embed(table, ids_list):
    rows, dim = table.shape
    out = np.zeros((len(ids_list), dim), dtype=np.float32)
    for i, ids in enumerate(ids_list):
        kept = [t for t in ids if t != UNK and t < rows][:MAX_TOKENS]
        if not kept:
            continue
        v = table[kept].astype(np.float64).mean(axis=0)
        n = np.linalg.norm(v)
        out[i] = v / n if n > 0 else v
    return out


def rankdata(x):
    order = np.argsort(x, kind="stable")
    ranks = np.empty(len(x), dtype=np.float64)
    ranks[order] = np.arange(len(x), dtype=np.float64)
    # Cosines of distinct texts rarely tie exactly; ties get arbitrary but
    # consistent ranks, which moves the coefficient by far less than 1e-4.
    return ranks


def agreement(ours, ref):
    ref = ref / np.maximum(np.linalg.norm(ref, axis=1, keepdims=True), 1e-12)
    n = len(ours)
    iu = np.triu_indices(n, 1)
    a = (ours @ ours.T)[iu]
    b = (ref @ ref.T)[iu]
    ra, rb = rankdata(a), rankdata(b)
    spearman = np.corrcoef(ra, rb)[0, 1]
    so, sr = ours @ ours.T, ref @ ref.T
    np.fill_diagonal(so, -np.inf)
    np.fill_diagonal(sr, -np.inf)
    k = 10
    to = np.argsort(-so, axis=1)[:, :k]
    tr = np.argsort(-sr, axis=1)[:, :k]
    overlap = np.mean([len(set(to[i]) & set(tr[i])) / k for i in range(n)])
    return spearman, overlap


def main():
    args = [a for a in sys.argv[1:]]
    table_path = None
    if "--table" in args:
        i = args.index("--table")
        table_path = args[i + 1]
        del args[i:i + 2]
    model_dir, bin_path = args[0], args[1]
    oracle = args[2] if len(args) > 2 else None
    tok_json = os.path.join(model_dir, "tokenizer.json")
    table = np.load(table_path) if table_path else read_safetensors(os.path.join(model_dir, "model.safetensors"))
    result = {}
    if oracle and os.path.exists(os.path.join(oracle, "corpus-texts.json")):
        with open(os.path.join(oracle, "corpus-texts.json"), encoding="utf-8") as f:
            texts = json.load(f)
        ref = np.fromfile(os.path.join(oracle, "corpus-vectors.f32"), dtype="<f4").reshape(len(texts), -1)
        ours = embed(table, tokenize(bin_path, tok_json, texts))
        sp, ov = agreement(ours, ref)
        result["spearman"] = round(float(sp), 4)
        result["top10_overlap"] = round(float(ov), 4)
        print(f"reference agreement on {len(texts)} texts: Spearman {sp:.4f}, top-10 overlap {ov:.4f}")
    else:
        print("reference agreement: skipped (no reference directory)")
    texts = [t for p in PARAPHRASES for t in p] + ["", "   "]
    vecs = embed(table, tokenize(bin_path, tok_json, texts))
    n = len(PARAPHRASES)
    a, b = vecs[0:2 * n:2], vecs[1:2 * n:2]
    para = float(np.mean((a * b).sum(axis=1)))
    sims = a @ b.T
    unrel = float((sims.sum() - np.trace(sims)) / (n * n - n))
    wins = float(np.mean([sims[i, i] > np.max(np.delete(sims[i], i)) for i in range(n)]))
    selfs = (vecs[:2 * n] * vecs[:2 * n]).sum(axis=1)
    empty_zero = bool(np.all(vecs[2 * n] == 0) and np.all(vecs[2 * n + 1] == 0))
    result.update(self_score_min=round(float(selfs.min()), 6), paraphrase_mean=round(para, 4),
                  unrelated_mean=round(unrel, 4), paraphrase_top1=round(wins, 4), empty_is_zero=empty_zero)
    print(f"self-score min {selfs.min():.6f}; paraphrase cosine mean {para:.4f} vs unrelated {unrel:.4f}; "
          f"paraphrase ranked first {wins:.2f}; empty text gives zero vector: {empty_zero}")
    print("RESULT " + json.dumps(result))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Stage two: contrastive training of the token table itself.

usage: train_contrastive.py CBOW_PREFIX PAIRS_IDS_TXT TOKENIZER_JSON OUT_DIR

The model is exactly the embedder's pooling: the mean of the rows of a
text's ids (the unknown id skipped, at most 512 counted), then L2
normalization. The loss is symmetric InfoNCE over in-batch negatives.
Rows start as half the unit CBOW vector plus half a unit random vector (the
random half keeps rare tokens apart), scaled by the smooth-inverse-frequency
weight a / (a + p). Writes OUT_DIR as an F32 Model2Vec directory
(model.safetensors with "embeddings", tokenizer.json, config.json).
"""
import json
import os
import shutil
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

VOCAB = 63091
DIM = 512
UNK = 1
PAD = 0
MAX_TOKENS = 512
SIF_A = 1e-4
TEMPERATURE = 0.05
BATCH = 2048
SCHEDULE = [float(x) for x in os.environ.get("CONTRASTIVE_LRS", "1e-3,1e-3,1e-3,5e-4,5e-4").split(",")]
THREADS = int(os.environ.get("MODEL_THREADS", "4"))
SEED = 11


def load_pairs(path):
    a_ids, b_ids = [], []
    with open(path, encoding="ascii") as f:
        for line in f:
            left, _, right = line.rstrip("\n").partition("\t")
            a = [int(t) for t in left.split() if t != "1"]
            b = [int(t) for t in right.split() if t != "1"]
            a = [t for t in a if t < VOCAB][:MAX_TOKENS]
            b = [t for t in b if t < VOCAB][:MAX_TOKENS]
            if a and b and a != b:
                a_ids.append(np.array(a, dtype=np.int64))
                b_ids.append(np.array(b, dtype=np.int64))
    return a_ids, b_ids


def bag_input(seqs):
    lengths = np.fromiter((len(s) for s in seqs), dtype=np.int64, count=len(seqs))
    offsets = np.zeros(len(seqs), dtype=np.int64)
    np.cumsum(lengths[:-1], out=offsets[1:])
    return torch.from_numpy(np.concatenate(seqs)), torch.from_numpy(offsets)


def same_text_mask(seqs):
    """True where two different texts of the batch are identical (not negatives)."""
    keys = [hash(s.tobytes()) for s in seqs]
    k = torch.tensor(keys, dtype=torch.int64)
    m = k[:, None] == k[None, :]
    m.fill_diagonal_(False)
    return m


def init_table(cbow_prefix):
    cbow = np.load(cbow_prefix + ".npy").astype(np.float64)
    counts = np.load(cbow_prefix + ".counts.npy").astype(np.float64)
    p = counts / counts.sum()
    weight = SIF_A / (SIF_A + p)
    norms = np.linalg.norm(cbow, axis=1, keepdims=True)
    unit_cbow = np.divide(cbow, norms, out=np.zeros_like(cbow), where=norms > 0)
    rng = np.random.default_rng(SEED)
    r = rng.standard_normal((VOCAB, DIM))
    unit_r = r / np.linalg.norm(r, axis=1, keepdims=True)
    table = (0.5 * unit_cbow + 0.5 * unit_r) * weight[:, None]
    table[PAD] = 0.0
    table[UNK] = 0.0
    return table.astype(np.float32), counts


def write_model2vec(table, tokenizer_json, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    header = {"embeddings": {"dtype": "F32", "shape": list(table.shape), "data_offsets": [0, table.nbytes]}}
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(os.path.join(out_dir, "model.safetensors"), "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        f.write(np.ascontiguousarray(table, dtype="<f4").tobytes())
    shutil.copyfile(tokenizer_json, os.path.join(out_dir, "tokenizer.json"))
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump({"model_type": "model2vec", "hidden_dim": DIM, "normalize": True}, f)
        f.write("\n")


def main():
    cbow_prefix, pairs_path, tokenizer_json, out_dir = sys.argv[1:5]
    torch.manual_seed(SEED)
    torch.set_num_threads(THREADS)
    t0 = time.time()
    a_ids, b_ids = load_pairs(pairs_path)
    n = len(a_ids)
    print(f"pairs: {n} ({time.time() - t0:.0f} s to load)", flush=True)
    table, _ = init_table(cbow_prefix)
    os.makedirs(out_dir, exist_ok=True)
    np.save(os.path.join(out_dir, "init.npy"), table)
    emb = torch.nn.Parameter(torch.from_numpy(table))
    opt = torch.optim.SparseAdam([emb], lr=SCHEDULE[0])
    rng = np.random.default_rng(SEED)
    labels = torch.arange(BATCH)
    for epoch, lr in enumerate(SCHEDULE):
        for g in opt.param_groups:
            g["lr"] = lr
        order = rng.permutation(n)
        t = time.time()
        total, steps = 0.0, 0
        for s in range(0, n - BATCH + 1, BATCH):
            idx = order[s:s + BATCH]
            qa = [a_ids[i] for i in idx]
            qb = [b_ids[i] for i in idx]
            ia, oa = bag_input(qa)
            ib, ob = bag_input(qb)
            # Pool from a dense copy of just the rows this batch touches and
            # hand SparseAdam their gradient as one coalesced sparse tensor:
            # the same update as a sparse embedding bag, many times faster.
            rows, local = torch.unique(torch.cat([ia, ib]), return_inverse=True)
            sub = emb.data[rows].clone().requires_grad_(True)
            va = F.normalize(F.embedding_bag(local[:len(ia)], sub, oa, mode="mean"), dim=1)
            vb = F.normalize(F.embedding_bag(local[len(ia):], sub, ob, mode="mean"), dim=1)
            logits = va @ vb.T / TEMPERATURE
            # Pairs that share a side (one headword with several senses) are
            # not negatives of each other.
            mask = same_text_mask(qa) | same_text_mask(qb)
            logits = logits.masked_fill(mask, float("-inf"))
            loss = 0.5 * (F.cross_entropy(logits, labels) + F.cross_entropy(logits.T, labels))
            loss.backward()
            emb.grad = torch.sparse_coo_tensor(rows[None], sub.grad, emb.shape)
            opt.step()
            emb.data[PAD] = 0.0
            emb.data[UNK] = 0.0
            total += loss.item()
            steps += 1
        print(f"epoch {epoch + 1}/{len(SCHEDULE)} lr {lr:g}: loss {total / max(steps, 1):.4f}, "
              f"{time.time() - t:.0f} s", flush=True)
        np.save(os.path.join(out_dir, f"epoch{epoch + 1}.npy"), emb.detach().numpy())
    write_model2vec(emb.detach().numpy(), tokenizer_json, out_dir)
    print(f"contrastive stage: {time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""One weight per token, the rows' directions kept: a stage tried after the
contrastive one and left out of build_model.sh, since it cost recall on short
notes whose paths, numbers and names tell them apart. Kept to repeat that
experiment (its pairs come from extract_software.py, then mine_pairs.py).

usage: train_weights.py F32_DIR PAIRS_IDS_TXT CLEAN_IDS_TXT OUT_DIR

Each row of F32_DIR's table is multiplied by w = exp(a), a starting at 0
(w = 1). Only a is trained, with the embedder's own pooling (the mean of
the weighted rows, then L2 normalization) and the same symmetric InfoNCE as
the contrastive stage, on pairs whose right-hand sides are long and often
carry pasted noise (mine_pairs.py's pairs-weights.tsv). Tokens that help
no pair find its partner (paths, hashes, numbers, log prefixes) end with
small weights, so they weigh little in a long text's mean, while the
directions, and with them the neighbourhoods of short texts, stay as the
contrastive stage left them. Two things hold the weights back: decoupled
weight decay pulls every a towards 0, and each step also draws texts from
the contrastive stage's own clean pairs (CLEAN_IDS_TXT) and asks that every
text's neighbour distribution among them (a softmax over cosines) stay as
it was with all weights 1, so that clean prose and documentation keep
their geometry. Writes OUT_DIR as an F32 Model2Vec directory, plus
weights.npy.
"""
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from quantize import read_safetensors_f32
from train_contrastive import BATCH, PAD, SEED, TEMPERATURE, UNK, bag_input, load_pairs, same_text_mask, \
    write_model2vec

EPOCHS = 3
LR = 0.02
DECAY = 1.0     # AdamW's pull of every log-weight towards 0
DISTILL = 10.0  # share of the clean texts' neighbourhood term in the loss
CLEAN_BATCH = 1024
THREADS = int(os.environ.get("MODEL_THREADS", "4"))
CHUNK = 1024  # tokens per step of the weights' gradient: small steps stay in cache


class WeightedSum(torch.autograd.Function):
    """Sum of a bag's rows times per-token weights, differentiable in the
    weights only (the table is frozen, so its gradient is never built)."""

    @staticmethod
    def forward(ctx, weights, table, ids, offsets, bag):
        ctx.save_for_backward(table, ids, bag)
        return F.embedding_bag(ids, table, offsets, mode="sum", per_sample_weights=weights)

    @staticmethod
    def backward(ctx, grad):
        table, ids, bag = ctx.saved_tensors
        out = torch.empty(len(ids))
        for s in range(0, len(ids), CHUNK):
            rows = table.index_select(0, ids[s:s + CHUNK])
            out[s:s + CHUNK] = (rows * grad.index_select(0, bag[s:s + CHUNK])).sum(dim=1)
        return out, None, None, None, None


def pooled(table, log_w, seqs):
    ids, offsets = bag_input(seqs)
    lengths = torch.tensor([len(q) for q in seqs])
    bag = torch.repeat_interleave(torch.arange(len(seqs)), lengths)
    return F.normalize(WeightedSum.apply(torch.exp(log_w[ids]), table, ids, offsets, bag), dim=1)


def neighbours(v):
    """Log of each text's softmax over its cosines to the others."""
    # A large finite value, not -inf, takes a text out of its own row: the
    # divergence would be 0 x inf there.
    return F.log_softmax((v @ v.T).fill_diagonal_(-1e4) / TEMPERATURE, dim=1)


def main():
    src, pairs_path, clean_path, out_dir = sys.argv[1:5]
    torch.manual_seed(SEED)
    torch.set_num_threads(THREADS)
    t0 = time.time()
    table = torch.from_numpy(read_safetensors_f32(os.path.join(src, "model.safetensors")))
    a_ids, b_ids = load_pairs(pairs_path)
    n = len(a_ids)
    clean = [t for pair in zip(*load_pairs(clean_path)) for t in pair]
    print(f"pairs: {n}; clean texts: {len(clean)}", flush=True)
    unweighted = torch.zeros(table.shape[0])
    log_w = torch.zeros(table.shape[0], requires_grad=True)
    opt = torch.optim.AdamW([log_w], lr=LR, weight_decay=DECAY)
    rng = np.random.default_rng(SEED)
    labels = torch.arange(BATCH)
    os.makedirs(out_dir, exist_ok=True)
    for epoch in range(EPOCHS):
        order = rng.permutation(n)
        t = time.time()
        total, steps = 0.0, 0
        for s in range(0, n - BATCH + 1, BATCH):
            idx = order[s:s + BATCH]
            qa = [a_ids[i] for i in idx]
            qb = [b_ids[i] for i in idx]
            logits = pooled(table, log_w, qa) @ pooled(table, log_w, qb).T / TEMPERATURE
            mask = same_text_mask(qa) | same_text_mask(qb)
            logits = logits.masked_fill(mask, float("-inf"))
            loss = 0.5 * (F.cross_entropy(logits, labels) + F.cross_entropy(logits.T, labels))
            qc = [clean[i] for i in rng.choice(len(clean), CLEAN_BATCH, replace=False)]
            with torch.no_grad():
                before = neighbours(pooled(table, unweighted, qc))
            after = neighbours(pooled(table, log_w, qc))
            loss = loss + DISTILL * F.kl_div(after, before, log_target=True, reduction="batchmean")
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += loss.item()
            steps += 1
        w = torch.exp(log_w.detach()).numpy()
        q = np.quantile(w[2:], [0.01, 0.1, 0.5, 0.9, 0.99])
        print(f"epoch {epoch + 1}/{EPOCHS}: loss {total / max(steps, 1):.4f}, weight quantiles 1/10/50/90/99% "
              + " ".join(f"{x:.3f}" for x in q) + f", {time.time() - t:.0f} s", flush=True)
        np.save(os.path.join(out_dir, f"weights{epoch + 1}.npy"), w)
    w = torch.exp(log_w.detach()).numpy().astype(np.float32)
    w[PAD] = w[UNK] = 1.0
    np.save(os.path.join(out_dir, "weights.npy"), w)
    write_model2vec(table.numpy() * w[:, None], os.path.join(src, "tokenizer.json"), out_dir)
    print(f"weight stage: {time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()

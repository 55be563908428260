#!/usr/bin/python3
"""Turns an F32 Model2Vec directory into a built-in model directory (TQ4).

usage: quantize.py SRC_DIR OUT_DIR

SRC_DIR holds tokenizer.json and model.safetensors with an F32 table named
"embeddings" [rows, dim] (any Model2Vec model, for example a downloaded
potion-retrieval-32M). OUT_DIR receives tokenizer.json (copied byte for byte)
and model.safetensors in the 4-bit layout the program compiles in:
  "__metadata__" {"tq4_version": "1"},
  "embeddings_tq4" U8 [rows, dim/2]: values -8..7 in two's complement, two
                   per byte, the low nibble first;
  "scales" F32 [rows]: one scale per row, value = nibble x scale.
Each row's scale is the one that minimizes that row's squared reconstruction
error, found by a search over clipping points followed by least-squares
refinement. The error figures are printed.
"""
import json
import os
import shutil
import struct
import sys

import numpy as np


def read_safetensors_f32(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    start = 8 + n
    if "embeddings" not in header:
        sys.exit(f"{path}: no \"embeddings\" tensor")
    t = header["embeddings"]
    if t["dtype"] != "F32" or len(t["shape"]) != 2:
        sys.exit(f"{path}: \"embeddings\" must be F32 [rows, dim], not {t['dtype']} {t['shape']}")
    b, e = t["data_offsets"]
    rows, dim = t["shape"]
    if e - b != rows * dim * 4:
        sys.exit(f"{path}: \"embeddings\" size does not match its shape")
    return np.frombuffer(data[start + b:start + e], dtype="<f4").reshape(rows, dim).astype(np.float32)


def quantize_rows(table, chunk=2048):
    """Per-row scale and 4-bit codes minimizing the squared error."""
    # Chunks keep the temporaries small; rows are independent.
    parts = [quantize_chunk(table[i:i + chunk]) for i in range(0, len(table), chunk)]
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def quantize_chunk(x):
    x = x.astype(np.float64)
    amax = np.abs(x).max(axis=1)
    best_err = np.full(len(x), np.inf)
    best_s = np.zeros(len(x))
    # Clipping points from a quarter of the row's range to all of it; each
    # candidate's scale is then refit by least squares on its own codes.
    for frac in np.linspace(0.25, 1.0, 61):
        s = amax * frac / 7.5
        for _ in range(2):
            safe = np.where(s > 0, s, 1.0)
            q = np.clip(np.rint(x / safe[:, None]), -8, 7)
            qq = (q * q).sum(axis=1)
            s = np.where(qq > 0, (q * x).sum(axis=1) / np.where(qq > 0, qq, 1.0), 0.0)
        s32 = s.astype(np.float32).astype(np.float64)
        safe = np.where(s32 > 0, s32, 1.0)
        q = np.clip(np.rint(x / safe[:, None]), -8, 7)
        err = ((x - q * s32[:, None]) ** 2).sum(axis=1)
        better = err < best_err
        best_err = np.where(better, err, best_err)
        best_s = np.where(better, s32, best_s)
    safe = np.where(best_s > 0, best_s, 1.0)
    q = np.clip(np.rint(x / safe[:, None]), -8, 7).astype(np.int8)
    q[best_s == 0] = 0
    return q, best_s.astype(np.float32)


def pack(q):
    u = (q.astype(np.int16) & 0x0F).astype(np.uint8)
    return (u[:, 0::2] | (u[:, 1::2] << 4)).astype(np.uint8)


def unpack(packed, scales):
    lo = (packed & 0x0F).astype(np.int16)
    hi = (packed >> 4).astype(np.int16)
    lo = np.where(lo > 7, lo - 16, lo)
    hi = np.where(hi > 7, hi - 16, hi)
    q = np.empty((packed.shape[0], packed.shape[1] * 2), dtype=np.float32)
    q[:, 0::2] = lo
    q[:, 1::2] = hi
    return q * scales[:, None]


def write_tq4(path, packed, scales):
    rows, cols = packed.shape
    pb = packed.nbytes
    header = {
        "__metadata__": {"tq4_version": "1"},
        "embeddings_tq4": {"dtype": "U8", "shape": [rows, cols], "data_offsets": [0, pb]},
        "scales": {"dtype": "F32", "shape": [rows], "data_offsets": [pb, pb + 4 * rows]},
    }
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        f.write(packed.tobytes())
        f.write(scales.astype("<f4").tobytes())


def main():
    src, out = sys.argv[1:3]
    table = read_safetensors_f32(os.path.join(src, "model.safetensors"))
    rows, dim = table.shape
    if dim % 2:
        sys.exit("dim must be even")
    cfg = os.path.join(src, "config.json")
    if os.path.exists(cfg):
        with open(cfg) as f:
            if json.load(f).get("normalize", True) is False:
                print("warning: the source model has normalize false; the built-in model always normalizes")
    q, scales = quantize_rows(table)
    packed = pack(q)
    os.makedirs(out, exist_ok=True)
    write_tq4(os.path.join(out, "model.safetensors"), packed, scales)
    shutil.copyfile(os.path.join(src, "tokenizer.json"), os.path.join(out, "tokenizer.json"))
    rec = unpack(packed, scales)
    diff = table - rec
    norms = np.linalg.norm(table, axis=1)
    live = norms > 0
    rel = np.linalg.norm(diff, axis=1)[live] / norms[live]
    cos = (table * rec).sum(axis=1)[live] / (norms[live] * np.linalg.norm(rec, axis=1)[live] + 1e-30)
    total = np.linalg.norm(diff) / np.linalg.norm(table)
    print(f"quantized {rows} x {dim}: relative error per row mean {rel.mean():.4f}, max {rel.max():.4f}; "
          f"whole table {total:.4f}; row cosine mean {cos.mean():.5f}, min {cos.min():.5f}")
    print(f"wrote {os.path.getsize(os.path.join(out, 'model.safetensors'))} bytes")


if __name__ == "__main__":
    main()

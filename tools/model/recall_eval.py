#!/usr/bin/python3
"""Measures recall through the real daemon on the held-out development sets, to
compare model tables before one ships (build_model.sh does not run it).

usage: recall_eval.py [--queries N] EXE TOKENIZE_BIN DEV_DIR MODEL_DIR [MODEL_DIR ...]

For each model directory (tokenizer.json and model.safetensors) a daemon of
EXE is started on a fresh store with AGENT_VANTREL_MODEL_DIR pointing at it.
Its entries are written as a state file without vectors, so the daemon
embeds every body itself while loading. Each query is then asked three ways,
limit 10, and scored by NDCG@10 (one relevant entry per query):
  hybrid    the plain recall request;
  bm25      the lexical half alone: the request carries the vector of a
            decoy word, and 200 entries of that word (each with one token
            of its own, since the index's graph cannot tell exact copies
            apart) sit in another scope, so the nearest neighbours the
            index returns are all filtered out and only the BM25 list is
            left to fuse;
  semantic  the semantic half alone: the text is a stop word (no lexical
            terms) and the request carries the query's own vector, pooled
            here exactly as the embedder pools.
Sets, from DEV_DIR/packages.jsonl (packages no training pair touches):
  packages   short description -> long description
  pasted     short description -> long description followed by its
             package's control record as `apt-cache show` prints it
  notes      first sentence of the long description -> short description
             plus its install command
--queries N keeps the first N pairs of each set (a quick look; the store
then holds only those N entries).
"""
import json
import math
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

from evaluate import embed, read_safetensors, tokenize

LIMIT = 10
DECOYS = 200
DECOY_TEXT = "zymurgy"
DECOY_REPEAT = 20
FIRST_SENTENCE = re.compile(r"^(.+?[.!?])(\s|$)")


def dev_sets(dev_dir):
    with open(os.path.join(dev_dir, "packages.jsonl"), encoding="utf-8") as f:
        pkgs = [json.loads(line) for line in f]
    sets = {"packages": [], "pasted": [], "notes": []}
    for p in pkgs:
        sets["packages"].append((p["short"], p["long"]))
        sets["pasted"].append((p["short"], p["long"] + "\n\n" + p["control"]))
        m = FIRST_SENTENCE.match(p["long"])
        if m and len(m.group(1)) >= 30:
            sets["notes"].append((m.group(1), f"{p['short']}\n$ sudo apt install {p['package']}"))
    return sets


def state_file(path, bodies):
    entries = []
    for i, (scope, body) in enumerate(bodies, 1):
        entries.append({"id": i, "created_at": 1700000000, "updated_at": 1700000000, "confirmed_at": None,
                        "kind": "note", "scope": scope, "body": body, "refs": [], "ref_states": [],
                        "author": "eval", "supersedes": None, "superseded_by": None, "resolved": False,
                        "pinned": False, "embedding": []})
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"next_id": len(bodies) + 1, "embedder_fingerprint": None, "entries": entries}, f)


class Daemon:
    def __init__(self, exe, model_dir, bodies):
        self.dir = tempfile.mkdtemp(prefix="vantrel-eval-")
        self.sock_path = os.path.join(self.dir, "s")
        store = os.path.join(self.dir, "state.json")
        state_file(store, bodies)
        env = dict(os.environ, AGENT_VANTREL_SOCKET=self.sock_path, AGENT_VANTREL_STORE=store,
                   AGENT_VANTREL_MODEL_DIR=model_dir)
        self.proc = subprocess.Popen([exe, "daemon"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "log"), "w"))
        for _ in range(1200):
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(self.sock_path)
                break
            except OSError:
                self.sock.close()
                if self.proc.poll() is not None:
                    raise RuntimeError(f"daemon exited: {open(os.path.join(self.dir, 'log')).read()}")
                time.sleep(0.1)
        else:
            raise RuntimeError("daemon did not come up")
        self.reader = self.sock.makefile("rb")
        info = self.ask({"op": "info"})
        if info.get("count") != len(bodies):
            raise RuntimeError(f"daemon holds {info.get('count')} entries, expected {len(bodies)}")

    def ask(self, req):
        self.sock.sendall(json.dumps(req).encode() + b"\n")
        reply = json.loads(self.reader.readline())
        if not reply.get("ok"):
            raise RuntimeError(f"daemon refused {req.get('op')}: {reply}")
        return reply

    def close(self):
        try:
            self.ask({"op": "shutdown"})
        except (OSError, RuntimeError, ValueError):
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def ndcg(hit_ids, want):
    for r, i in enumerate(hit_ids[:LIMIT]):
        if i == want:
            return 1.0 / math.log2(r + 2)
    return 0.0


def evaluate(exe, tok_bin, model_dir, pairs):
    table = read_safetensors(os.path.join(model_dir, "model.safetensors"))
    tok_json = os.path.join(model_dir, "tokenizer.json")
    queries = [q for q, _ in pairs]
    qvec = embed(table, tokenize(tok_bin, tok_json, queries))
    decoy = embed(table, tokenize(tok_bin, tok_json, [DECOY_TEXT]))[0]
    decoys = [" ".join([DECOY_TEXT] * DECOY_REPEAT + [str(i)]) for i in range(DECOYS)]
    bodies = [("dev", e) for _, e in pairs] + [("decoy", t) for t in decoys]
    d = Daemon(exe, model_dir, bodies)
    scores = {"bm25": [], "semantic": [], "hybrid": []}
    try:
        for i, q in enumerate(queries):
            want = i + 1
            base = {"op": "recall", "scope": "dev", "limit": LIMIT}
            asks = {"hybrid": dict(base, text=q),
                    "bm25": dict(base, text=q, embedding=[float(x) for x in decoy]),
                    "semantic": dict(base, text="the", embedding=[float(x) for x in qvec[i]])}
            for mode, req in asks.items():
                hits = [h["id"] for h in d.ask(req)["hits"]]
                scores[mode].append(ndcg(hits, want))
    finally:
        d.close()
    return {m: float(np.mean(v)) for m, v in scores.items()}


def main():
    args = sys.argv[1:]
    cap = None
    if args[:1] == ["--queries"]:
        cap = int(args[1])
        args = args[2:]
    exe, tok_bin, dev_dir = args[:3]
    models = args[3:]
    sets = {k: v[:cap] for k, v in dev_sets(dev_dir).items()}
    results = {}
    for name, pairs in sets.items():
        mean_len = np.mean([len(e) for _, e in pairs])
        for m in models:
            t = time.time()
            r = evaluate(exe, tok_bin, m, pairs)
            results[(name, m)] = r
            print(f"{name} ({len(pairs)} queries, entries {mean_len:.0f} chars) {m}: "
                  f"BM25 {r['bm25']:.4f}  semantic {r['semantic']:.4f}  hybrid {r['hybrid']:.4f}  "
                  f"hybrid-BM25 {r['hybrid'] - r['bm25']:+.4f}  ({time.time() - t:.0f} s)", flush=True)
    print("RESULT " + json.dumps({f"{n}|{m}": r for (n, m), r in results.items()}))


if __name__ == "__main__":
    main()

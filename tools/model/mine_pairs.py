#!/usr/bin/python3
"""Merges the mined pair files into one shuffled training set.

usage: mine_pairs.py DATA_DIR  (reads pairs-*.tsv and corpus.txt, writes pairs.tsv)

Besides the structural pairs written by extract_corpus.py it adds
inverse-cloze pairs: one sentence of a documentation paragraph against the
rest of that paragraph. Each source is capped so that no single one
dominates; the draw is seeded, so the set is the same on every run.

When extract_software.py has run, it also writes pairs-weights.tsv for
train_weights.py (an experiment the shipped build leaves out): the software
pairs (package descriptions, changelog entries, option lines) and a sample
of the pairs above, half of them with noise pasted into the right-hand
side: log prefixes, stack-trace frames, paths, URLs, hashes, versions and
record fields built from real installed file names, homepages and package
versions (noise.json). The left side stays clean, so matching rewards
weighing such tokens little in a long text's mean.
"""
import json
import os
import random
import re
import sys

SEED = 20240607
CAPS = {"gcide": 140000, "wordnet": 130000, "dict": 20000, "man": 20000, "sections": 130000, "ict": 110000}
SOFTWARE = ("apt", "changelog", "options")
WEIGHT_SAMPLE = 60000  # pairs of the main set that keep the general geometry
NOISY_SHARE = 0.5
MAX_NOISE_LINES = 6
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


# Field names of package records, mail and HTTP headers and build logs.
FIELDS = ("Package", "Version", "Architecture", "Maintainer", "Installed-Size", "Depends", "Filename", "Size",
          "SHA256", "MD5sum", "Section", "Priority", "Homepage", "Source", "Content-Type", "Content-Length",
          "User-Agent", "Host", "Date", "X-Request-Id", "Status", "Exit-Code", "Duration", "Build-Id", "Job")


class Noise:
    def __init__(self, path, rng):
        with open(path, encoding="utf-8") as f:
            m = json.load(f)
        self.paths, self.urls = m["paths"], m["urls"]
        self.names, self.versions = m["names"], m["versions"]
        self.rng = rng

    def hexs(self, n):
        return "".join(self.rng.choice("0123456789abcdef") for _ in range(n))

    def num(self):
        # Every length and several spellings, so that each digit piece the
        # tokenizer knows turns up often enough to be weighed.
        r = self.rng
        n = str(r.randint(0, 10 ** r.randint(1, 9)))
        k = r.randrange(8)
        if k == 0:
            return f"{n}.{r.randint(0, 999)}"
        if k == 1:
            return n + r.choice(("ms", "s", "K", "M", "MB", "KiB", "%"))
        if k == 2:
            return ".".join(str(r.randint(0, 255)) for _ in range(4)) + f":{r.randint(1, 65535)}"
        return n

    def field(self):
        r, c = self.rng, self.rng.choice
        name = c(FIELDS)
        value = c((self.num(), self.hexs(r.choice((8, 32, 64))), c(self.versions).split(" ")[-1],
                   ", ".join(c(self.versions).split(" ")[0] for _ in range(r.randint(1, 5))),
                   c(self.paths), c(self.urls)))
        return f"{name}: {value}"

    def line(self):
        r, c = self.rng, self.rng.choice
        path, name = c(self.paths), c(self.names)
        stamp = (f"{r.randint(2015, 2026)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}"
                 f"T{r.randint(0, 23):02d}:{r.randint(0, 59):02d}:{r.randint(0, 59):02d}.{r.randint(0, 999):03d}Z")
        java = ".".join(re.findall(r"[a-z]+", path)[-4:]) or name
        kind = r.randrange(12)
        if kind == 0:
            return f'File "{path}", line {self.num()}, in {name}'
        if kind == 1:
            return f"at {java}.{name}({name.title()}.java:{self.num()})"
        if kind == 2:
            return f"#{r.randint(0, 30)} 0x{self.hexs(12)} in {name} () from {path}"
        if kind == 3:
            return f"{stamp} {c(('INFO', 'DEBUG', 'TRACE', 'WARN'))} [{name}-{r.randint(0, 16)}] pid={self.num()}"
        if kind == 4:
            return c(self.urls).rstrip("/") + c(("", f"/issues/{self.num()}", f"/blob/{self.hexs(7)}/{path.lstrip('/')}"))
        if kind == 5:
            return f"{path}:{self.num()}:{r.randint(1, 80)}"
        if kind == 6:
            return c((f"commit {self.hexs(40)}", f"sha256:{self.hexs(64)}",
                      f"{self.hexs(8)}-{self.hexs(4)}-{self.hexs(4)}-{self.hexs(4)}-{self.hexs(12)}"))
        if kind == 7:
            return " ".join(c(self.versions) for _ in range(r.randint(1, 4)))
        if kind == 8:
            return f"{name}={self.num()} {c(self.names)}=0x{self.hexs(8)} {c(self.names)}={self.num()}"
        if kind in (9, 10):
            return " ".join(self.field() for _ in range(r.randint(1, 6)))
        return f"{stamp} {path} {self.num()} {self.num()}"

    def paste(self, text):
        parts = SENT.split(text)
        for _ in range(self.rng.randint(1, MAX_NOISE_LINES)):
            parts.insert(self.rng.randint(0, len(parts)), self.line())
        return " ".join(parts)


def weight_pairs(d, main_pairs, rng):
    out = []
    for name in SOFTWARE:
        path = os.path.join(d, f"pairs-{name}.tsv")
        if os.path.exists(path):
            ps = read_pairs(path)
            print(f"  weights, {name}: {len(ps)}")
            out.extend(ps)
    out.extend(main_pairs[:WEIGHT_SAMPLE])
    rng.shuffle(out)
    noise = Noise(os.path.join(d, "noise.json"), rng)
    n_noisy = int(len(out) * NOISY_SHARE)
    out[:n_noisy] = [(a, noise.paste(b)) for a, b in out[:n_noisy]]
    print(f"  weights: {len(out)} pairs, {n_noisy} with pasted noise")
    return out


def write_pairs(path, pairs):
    with open(path, "w", encoding="utf-8") as f:
        for a, b in pairs:
            f.write(f"{a}\t{b}\n")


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
    write_pairs(os.path.join(d, "pairs.tsv"), allp)
    print(f"pairs: {len(allp)}")
    # Only after extract_software.py has run (train_weights.py's input, not
    # the shipped build's). Its own generator, so the main set stays the same
    # whatever this draws.
    if os.path.exists(os.path.join(d, "noise.json")):
        write_pairs(os.path.join(d, "pairs-weights.tsv"), weight_pairs(d, allp, random.Random(SEED + 1)))


if __name__ == "__main__":
    main()

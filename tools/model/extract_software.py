#!/usr/bin/python3
"""Mines software-language pairs, and holds out a development set: the input of
train_weights.py and recall_eval.py, run by hand (build_model.sh does not).

usage: extract_software.py DATA_DIR DEV_DIR

Sources (all from the Debian archive as apt and dpkg see it):
  apt       package short description - long description, from apt's package
            lists (apt-cache dumpavail) joined with the English description
            file (Translation-en) on Description-md5
  changelog one entry of an installed package's changelog.Debian.gz against
            the rest of that entry: version header, the other bullets and the
            maintainer line, the long and noisy side agents' notes have
  options   a man page option line (command and flags) - its explanation

Writes DATA_DIR/pairs-{apt,changelog,options}.tsv, DATA_DIR/noise.json (real
file paths, URLs, names and versions to paste into training texts as log
and trace lines) and DEV_DIR/packages.jsonl:
held-out packages (one per source package) whose source, short description
and first paragraph no training pair touches. Sources with an installed
binary package are never held out, since their man pages and documentation
are training text. Every draw is seeded and every list sorted.
"""
import glob
import gzip
import hashlib
import json
import os
import random
import re
import subprocess
import sys
from collections import Counter

from extract_corpus import clean, read_maybe_gz, roff_text

SEED = 20261214
DEV_PACKAGES = 5000
CAPS = {"apt": 50000, "changelog": 50000, "options": 50000}
PER_CHANGELOG = 30   # entries taken from one package's changelog
PER_PAGE = 12        # option lines taken from one man page
PER_FAMILY = 1000    # from one family of pages (gcloud_*, git-*): one tool's many subcommands
PER_PARAGRAPH = 2    # packages sharing one first paragraph (lib/-dev/-doc siblings)
MAX_SIDE = 2000
# The fields of a package record kept with a held-out package, to paste
# after its description the way `apt-cache show` prints them.
CONTROL = ("Package", "Version", "Installed-Size", "Maintainer", "Architecture", "Depends", "Homepage",
           "Section", "Filename", "Size", "SHA256")


def key(text):
    return re.sub(r"[^a-z0-9]+", " ", text.lower()).strip()


def stanzas(text):
    rec, last = {}, None
    for line in text.split("\n"):
        if not line:
            if rec:
                yield rec
            rec, last = {}, None
        elif line[0] in " \t" and last:
            rec[last] += "\n" + line
        else:
            k, _, v = line.partition(":")
            last = k
            rec[k] = v.strip()
    if rec:
        yield rec


def long_text(raw):
    """The extended description as plain text: ' .' lines end paragraphs."""
    paras, cur = [], []
    for line in raw.split("\n"):
        s = line.strip()
        if s == ".":
            if cur:
                paras.append(" ".join(cur))
            cur = []
        elif s:
            cur.append(s)
    if cur:
        paras.append(" ".join(cur))
    return [clean(p) for p in paras if clean(p)]


def translations():
    """Description-md5 -> (short, long paragraphs) from apt's Translation-en files."""
    out = {}
    for path in sorted(glob.glob("/var/lib/apt/lists/*_i18n_Translation-en*")):
        text = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", path],
                              capture_output=True, check=True).stdout.decode("utf-8", "replace")
        for rec in stanzas(text):
            desc = rec.get("Description-en")
            md5 = rec.get("Description-md5")
            if desc and md5:
                short, _, rest = desc.partition("\n")
                out[md5] = (clean(short), long_text(rest))
    if not out:
        sys.exit("no English package descriptions: run apt-get update -o Acquire::Languages=en")
    return out


def installed_packages():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\n"], capture_output=True, check=True)
    return set(out.stdout.decode().split())


def packages():
    """(source, package, short, paragraphs) for every package with a long description."""
    avail = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, check=True).stdout
    trans = translations()
    out = {}
    for rec in stanzas(avail.decode("utf-8", "replace")):
        name = rec.get("Package")
        md5 = rec.get("Description-md5")
        if not name or md5 not in trans or name in out:
            continue
        source = rec.get("Source", name).split(" ")[0]
        short, paras = trans[md5]
        if not paras or re.search(r"\b(transitional|dummy) package\b", short + " " + paras[0], re.I):
            continue
        control = "\n".join(f"{k}: {rec[k]}" for k in CONTROL if k in rec)
        out[name] = (source, name, short, paras, rec.get("Homepage", ""), rec.get("Version", ""), control)
    return [out[n] for n in sorted(out)]


def held_out_rank(source):
    return hashlib.blake2b(f"{SEED}:{source}".encode(), digest_size=8).digest()


def apt_pairs(dev_dir, noise):
    pkgs = packages()
    installed = installed_packages()
    by_source = {}
    for p in pkgs:
        by_source.setdefault(p[0], []).append(p)
    touched = {src for src, ps in by_source.items() if any(p[1] in installed for p in ps)}
    # Boilerplate: a paragraph shared by many packages ("This package
    # contains the development files") says nothing about any one of them.
    para_count = Counter(key(q) for p in pkgs for q in p[3])
    common = {k for k, n in para_count.items() if n > 3}

    def body(p):
        return [q for q in p[3] if key(q) not in common]

    dev, dev_sources = [], set()
    for src in sorted(by_source, key=held_out_rank):
        if len(dev) >= DEV_PACKAGES:
            break
        if src in touched:
            continue
        cands = [p for p in by_source[src] if len(" ".join(body(p))) >= 120]
        dev_sources.add(src)  # held out whole, whether or not it yields an entry
        if cands:
            p = cands[0]
            dev.append(p)
    train = [p for p in pkgs if p[0] not in dev_sources]
    noise["urls"] = sorted({p[4] for p in train if p[4]})
    noise["versions"] = sorted({f"{p[1]} {p[5]}" for p in train if p[5]})
    # Nothing the development set reads may appear in training, even under
    # another source package.
    dev_keys = {key(p[2]) for p in dev} | {key(body(p)[0]) for p in dev}
    per_para = Counter()
    pairs = []
    for p in train:
        short, paras = p[2], body(p)
        if not paras or key(short) in dev_keys or key(paras[0]) in dev_keys:
            continue
        per_para[key(paras[0])] += 1
        if per_para[key(paras[0])] > PER_PARAGRAPH:
            continue
        pairs.append((short, " ".join(paras)[:MAX_SIDE]))
    os.makedirs(dev_dir, exist_ok=True)
    with open(os.path.join(dev_dir, "packages.jsonl"), "w", encoding="utf-8") as f:
        for p in dev:
            rec = {"source": p[0], "package": p[1], "short": p[2], "long": "\n\n".join(body(p)),
                   "control": p[6]}
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")
    print(f"dev packages: {len(dev)} (from {len(dev_sources)} held-out sources)", flush=True)
    return pairs


# ---------------------------------------------------------------- changelogs
CL_HEAD = re.compile(r"^(\S+) \(([^)]*)\) ([^;]*);.*$")
CL_TRAIL = re.compile(r"^ -- .*")


def changelog_entries(path):
    text = read_maybe_gz(path)
    entries, cur = [], None
    for line in text.split("\n"):
        if CL_HEAD.match(line):
            cur = {"head": line.strip(), "items": [], "trail": ""}
            entries.append(cur)
        elif cur is None:
            continue
        elif CL_TRAIL.match(line):
            cur["trail"] = line.strip()
            cur = None
        elif re.match(r"^\s+[*+-] ", line):
            cur["items"].append(re.sub(r"^\s+[*+-] ", "", line).strip())
        elif line.strip() and cur["items"] and not re.match(r"^\s+\[ .* \]$", line):
            cur["items"][-1] += " " + line.strip()
    return [e for e in entries if e["items"]]


def changelog_pairs(rng):
    files = sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz"))
    per_file = []
    counts = Counter()
    for path in files:
        es = changelog_entries(path)
        per_file.append(es)
        for e in es:
            counts.update(key(i) for i in e["items"])
    pairs = []
    for es in per_file:
        rng.shuffle(es)
        taken = 0
        for e in es:
            # A line every upload repeats ("New upstream release") is no note.
            items = [i for i in e["items"] if len(i) >= 25 and counts[key(i)] <= 3]
            if not items or len(e["items"]) < 2:
                continue
            q = rng.choice(items)
            rest = [e["head"]] + ["* " + i for i in e["items"] if i != q] + [e["trail"]]
            pairs.append((q[:MAX_SIDE], clean(" ".join(rest))[:MAX_SIDE]))
            taken += 1
            if taken >= PER_CHANGELOG:
                break
    return pairs


# ---------------------------------------------------------------- man page options
def option_lines(path):
    text = read_maybe_gz(path)
    if not text or text.startswith(".so "):
        return []
    cmd = os.path.basename(path).split(".")[0]
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if re.match(r"^\.(TP|IP)\b", lines[i]) and i + 1 < len(lines):
            if lines[i].startswith(".IP"):
                tag = re.findall(r'"[^"]*"|\S+', lines[i][3:])
                tag = tag[0].strip('"') if tag else ""
                j = i + 1
            else:
                tag = lines[i + 1]
                j = i + 2
            m = re.match(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+(.*)$", tag)
            if m:
                tag = "".join(re.findall(r'"[^"]*"|\S+', m.group(2))).replace('"', "") \
                    if m.group(1) in ("BR", "RB", "IR", "RI", "BI", "IB") else m.group(2)
            tag = clean(roff_text(tag))
            expl = []
            while j < len(lines) and not re.match(r"^\.(TP|IP|PP|LP|P|SH|SS|HP)\b", lines[j]):
                s = lines[j]
                if not s.startswith(".\\\"") and not re.match(r"^\.(RS|RE|sp|br|in|ne|PD)\b", s):
                    if s.startswith("."):
                        s = re.sub(r"^\.[A-Za-z]+\s*", "", s).replace('"', "")
                    expl.append(roff_text(s))
                j += 1
            expl = clean(" ".join(expl))
            if tag.startswith("-") and len(tag) <= 80 and len(expl) >= 30:
                out.append((f"{cmd} {tag}", expl[:MAX_SIDE]))
            i = j
        else:
            i += 1
    return out


def option_pairs(rng):
    families = {}
    for path in sorted(glob.glob("/usr/share/man/man[18]/*")):
        ps = option_lines(path)
        rng.shuffle(ps)
        family = re.split(r"[_-]", os.path.basename(path))[0]
        families.setdefault(family, []).extend(ps[:PER_PAGE])
    pairs = []
    for family in sorted(families):
        ps = families[family]
        rng.shuffle(ps)
        pairs.extend(ps[:PER_FAMILY])
    return pairs


def installed_files():
    """Paths and function names of what is installed, for the noise lines."""
    paths, names = set(), set()
    for lst in sorted(glob.glob("/var/lib/dpkg/info/*.list")):
        with open(lst, encoding="utf-8", errors="replace") as f:
            for line in f:
                p = line.strip()
                base = os.path.basename(p)
                if "." in base and not p.startswith("/usr/share/doc/"):
                    paths.add(p)
                if p.startswith("/usr/share/man/man3/"):
                    names.add(base.split(".")[0])
    return sorted(paths), sorted(names)


def main():
    data_dir, dev_dir = sys.argv[1], sys.argv[2]
    rng = random.Random(SEED)
    noise = {}
    for name, make in (("apt", lambda: apt_pairs(dev_dir, noise)), ("changelog", lambda: changelog_pairs(rng)),
                       ("options", lambda: option_pairs(rng))):
        pairs = sorted(set(make()))
        rng.shuffle(pairs)
        pairs = pairs[:CAPS[name]]
        with open(os.path.join(data_dir, f"pairs-{name}.tsv"), "w", encoding="utf-8") as f:
            for a, b in pairs:
                a, b = clean(a.replace("\t", " ")), clean(b.replace("\t", " "))
                if a and b and a != b:
                    f.write(f"{a}\t{b}\n")
        print(f"pairs-{name}: {len(pairs)}", flush=True)
    noise["paths"], noise["names"] = installed_files()
    with open(os.path.join(data_dir, "noise.json"), "w", encoding="utf-8") as f:
        json.dump(noise, f)
    print("noise material: " + ", ".join(f"{k} {len(v)}" for k, v in sorted(noise.items())), flush=True)


if __name__ == "__main__":
    main()

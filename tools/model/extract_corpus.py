#!/usr/bin/python3
"""Extracts plain text and training pairs from the installed Debian packages.

Writes into OUT:
  corpus.txt   one paragraph per line, documents separated by an empty line
               (exact repeats of a paragraph are kept once)
  pairs-*.tsv  "text<TAB>text" pairs mined from the structure of each source:
               gcide (headword - sense, headword - synonyms), wordnet (lemmas -
               gloss, gloss - example), man (NAME line - DESCRIPTION start),
               dict (FOLDOC/Jargon/Devil headword - first paragraph), sections
               (page or section title - first paragraph, term - definition).
Every list of files is sorted, so the output is the same on every run.
"""
import gzip
import hashlib
import html
import os
import re
import sys
from multiprocessing import Pool

OUT = sys.argv[1]
WORKERS = int(os.environ.get("MODEL_THREADS", "4"))
MAX_PARA = 2000  # characters kept of one paragraph

WS = re.compile(r"\s+")


def clean(s):
    return WS.sub(" ", s.replace("\u00b6", " ")).strip()


def read_maybe_gz(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".gz"):
        try:
            data = gzip.decompress(data)
        except Exception:
            return ""
    return data.decode("utf-8", "replace")


# ---------------------------------------------------------------- dictd files
B64 = {c: i for i, c in enumerate("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")}


def b64num(s):
    v = 0
    for ch in s:
        v = v * 64 + B64[ch]
    return v


def dictd_entries(name):
    """(headwords, body) for each distinct entry of a dictd database."""
    idx = f"/usr/share/dictd/{name}.index"
    if not os.path.exists(idx):
        return []
    data = gzip.open(f"/usr/share/dictd/{name}.dict.dz").read()
    by_pos = {}
    order = []
    with open(idx, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3 or parts[0].startswith("00-database") or parts[0].startswith("00database"):
                continue
            key = (parts[1], parts[2])
            if key not in by_pos:
                by_pos[key] = []
                order.append(key)
            by_pos[key].append(parts[0])
    out = []
    for key in order:
        o, n = b64num(key[0]), b64num(key[1])
        body = data[o:o + n].decode("utf-8", "replace")
        out.append((by_pos[key], body))
    return out


GCIDE_MARK = re.compile(r"\[(1913 Webster|WordNet 1\.5|PJC|Century Dict\.|Webster 1913 Suppl\.|RH|MW10|NetDict|[A-Z][A-Za-z0-9 .]{0,25})\]")
GCIDE_ACCENT = re.compile(r"\[([=\"`'^~.,\-]|root)?([a-zA-Z]{1,2})\]")


def gcide_clean(s):
    s = GCIDE_MARK.sub(" ", s)
    s = s.replace("{", "").replace("}", "")
    s = GCIDE_ACCENT.sub(r"\2", s)
    s = re.sub(r"\\[^\\]*\\", " ", s)  # pronunciation spelling \Ce"re*ous\
    return clean(s)


SENSE = re.compile(r"^\s{2,4}(\d+)\.\s")


def gcide(corpus, pairs):
    for heads, body in dictd_entries("gcide"):
        lines = body.split("\n")
        head = gcide_clean(lines[0].split("\\")[0]) if lines else ""
        if not head:
            continue
        blocks = [b for b in re.split(r"\n\s*\n", body) if b.strip()]
        doc = []
        for i, blk in enumerate(blocks):
            text = blk.strip()
            if i == 0:
                # First block: headword line, etymology, possibly the first sense.
                rest = "\n".join(text.split("\n")[1:])
                text = rest
            if text.startswith("Syn:"):
                syn = gcide_clean(text[4:])
                if syn:
                    pairs.append((head, syn))
                continue
            m = re.match(r"^(\d+\.\s+)?(\([A-Za-z. ]+\)\s*)?(.*)$", text, re.S)
            sense = gcide_clean(m.group(3) if m else text)
            if text.startswith("Note:"):
                sense = gcide_clean(text[5:])
            sense = re.sub(r"^(\d+\.\s*)+(\([A-Za-z. ]+\)\s*)?", "", sense)
            if len(sense) < 8:
                continue
            doc.append(sense)
            if not text.startswith("Note:") and len(sense) < 600:
                # Quotations after the definition ("--Author.") are not the sense.
                pairs.append((head, sense.split(" --")[0].strip()))
        if doc:
            corpus.append(doc)


def dict_plain(name, corpus, pairs):
    for heads, body in dictd_entries(name):
        blocks = [b for b in re.split(r"\n\s*\n", body) if b.strip()]
        if len(blocks) < 1:
            continue
        head = clean(blocks[0].split("\n")[0]).rstrip(",")
        paras = []
        first = blocks[0].split("\n")[1:]
        if name == "devil":
            # "WORD, n.  Definition." on the first lines.
            t = clean(blocks[0])
            m = re.match(r"^([A-Z][A-Z' -]*),\s*(?:[a-z.]+\s+)?(.*)$", t)
            if m:
                head, t = m.group(1).lower(), m.group(2)
            paras = [t] + [clean(b) for b in blocks[1:]]
        else:
            rest = clean("\n".join(l for l in first if l.startswith(" ")))
            paras = ([rest] if rest else []) + [clean(b) for b in blocks[1:]]
        paras = [re.sub(r"^<[^>]*>\s*", "", p.replace("{", "").replace("}", "")) for p in paras]
        paras = [p for p in paras if len(p) > 8 and not p.startswith("(")]
        if not paras or not head:
            continue
        corpus.append(paras)
        pairs.append((head, paras[0][:MAX_PARA]))


# ---------------------------------------------------------------- WordNet
def wordnet(corpus, pairs):
    base = None
    for d in ("/usr/share/wordnet", "/usr/share/wordnet/dict"):
        if os.path.exists(os.path.join(d, "data.noun")):
            base = d
    if not base:
        return
    glosses = []
    for pos in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(base, "data." + pos), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("  "):
                    continue
                if "|" not in line:
                    continue
                left, gloss = line.split("|", 1)
                parts = left.split()
                n = int(parts[3], 16)
                lemmas = [re.sub(r"\(.*\)$", "", parts[4 + 2 * i]).replace("_", " ") for i in range(n)]
                gloss = gloss.strip()
                examples = re.findall(r'"([^"]+)"', gloss)
                definition = clean(re.sub(r'"[^"]*"', "", gloss)).strip(" ;")
                if not definition:
                    continue
                pairs.append((", ".join(lemmas), definition))
                for ex in examples:
                    ex = clean(ex)
                    if len(ex) > 10:
                        pairs.append((definition, ex))
                glosses.append(definition + ". " + " ".join(clean(e) for e in examples))
    for i in range(0, len(glosses), 50):
        corpus.append(glosses[i:i + 50])


# ---------------------------------------------------------------- man pages
ROFF_ESC = re.compile(r"\\f(\[[^\]]*\]|\(..|.)|\\s[+-]?\d|\\\*(\(..|\[[^\]]*\]|.)|\\\((..)|\\\[[^\]]*\]|\\[&|^%:ceEtu ]|\\-")


def roff_text(s):
    s = ROFF_ESC.sub(lambda m: "-" if m.group(0) == "\\-" else (" " if m.group(0) == "\\ " else ""), s)
    return s.replace("\\", "")


def man_page(path):
    text = read_maybe_gz(path)
    if text.startswith(".so ") or not text:
        return None
    sections = []
    cur_name, cur = None, []
    for line in text.split("\n"):
        if line.startswith(".SH") or line.startswith(".Sh"):
            if cur_name is not None:
                sections.append((cur_name, cur))
            cur_name = roff_text(line[3:]).strip().strip('"').upper()
            cur = []
            continue
        if line.startswith(".\\\"") or line.startswith("'\\\""):
            continue
        if line.startswith(".") or line.startswith("'"):
            m = re.match(r"^[.'](B|I|BI|IB|BR|RB|IR|RI|Nm|Nd|Ar|Fl|Xr|Em|Sy|Pa|Dv|Er|Ev|Va|Fn|Ft|Cm|Ic|Li|Ql)\s+(.*)$", line)
            if m:
                words = m.group(2)
                if m.group(1) in ("BR", "RB", "IR", "RI", "BI", "IB"):
                    words = "".join(re.findall(r'"[^"]*"|\S+', words)).replace('"', "")
                cur.append(roff_text(words))
            elif re.match(r"^[.'](PP|LP|P|sp|TP|IP|Pp|HP|br|Bl|El|It)\b", line):
                cur.append("\n\n")
            continue
        cur.append(roff_text(line))
    if cur_name is not None:
        sections.append((cur_name, cur))
    out = []
    for name, lines in sections:
        body = " ".join(lines)
        paras = [clean(p) for p in body.split("\n\n")]
        out.append((name, [p for p in paras if p]))
    return out


def man_pages(corpus, pairs):
    files = []
    for root in ("/usr/share/man",):
        for d in sorted(os.listdir(root)):
            if not d.startswith("man"):
                continue
            p = os.path.join(root, d)
            for fn in sorted(os.listdir(p)):
                files.append(os.path.join(p, fn))
    with Pool(WORKERS) as pool:
        for secs in pool.imap(man_page, files, chunksize=64):
            if not secs:
                continue
            doc = []
            name_line, desc = None, None
            for name, paras in secs:
                if name == "NAME" and paras:
                    name_line = paras[0]
                elif name == "DESCRIPTION" and paras:
                    desc = paras[0]
                if name not in ("SYNOPSIS", "SEE ALSO", "AUTHOR", "AUTHORS", "COPYRIGHT", "REPORTING BUGS"):
                    doc.extend(p for p in paras if len(p) > 20)
            if name_line and desc and len(desc) > 20:
                pairs.append((name_line, desc[:MAX_PARA]))
            if doc:
                corpus.append(doc)


# ---------------------------------------------------------------- HTML and XML
BLOCKS = {"p", "li", "dd", "dt", "h1", "h2", "h3", "h4", "h5", "h6", "td", "th", "blockquote", "caption", "title"}
HEADS = {"h1", "h2", "h3", "h4", "h5", "h6", "title"}


def html_doc(path):
    try:
        from lxml import etree, html as lhtml
    except ImportError:
        return None
    raw = read_maybe_gz(path).encode("utf-8")
    if len(raw) < 200:
        return None
    try:
        if path.endswith(".page") or path.endswith(".xml"):
            root = etree.fromstring(raw, etree.XMLParser(recover=True, resolve_entities=False))
            if root is None:
                return None
            for el in root.iter():
                if isinstance(el.tag, str) and "}" in el.tag:
                    el.tag = el.tag.split("}", 1)[1]
        else:
            root = lhtml.document_fromstring(raw)
    except Exception:
        return None
    # Code listings and page furniture are not prose.
    for bad in list(root.iter("script", "style", "pre", "code-block", "nav", "footer", "header", "screen")):
        parent = bad.getparent()
        if parent is not None:
            tail = bad.tail
            parent.remove(bad)
            if tail and tail.strip():
                prev = parent.text or ""
                parent.text = prev + " " + tail
    paras, pairs = [], []
    last_head, head_used = None, True
    last_dt = None
    def is_block(e):
        t = e.tag if isinstance(e.tag, str) else ""
        # DocBook output writes its paragraphs as <div class="para">.
        return t in BLOCKS or (t == "div" and "para" in (e.get("class") or "").split())

    for el in root.iter():
        if not is_block(el):
            continue
        tag = "p" if el.tag == "div" else el.tag
        if any(is_block(c) for c in el.iterdescendants()):
            continue
        text = clean("".join(el.itertext()))
        if not text:
            continue
        text = text[:MAX_PARA]
        if tag in HEADS:
            last_head, head_used = text, False
            if tag != "title":
                paras.append(text)
            continue
        if tag == "dt":
            last_dt = text
            paras.append(text)
            continue
        if tag == "dd" and last_dt:
            if len(text) > 20:
                pairs.append((last_dt, text))
            last_dt = None
        paras.append(text)
        if not head_used and tag == "p" and len(text) > 40:
            pairs.append((last_head, text))
            head_used = True
    return paras, pairs


def pod_doc(path):
    text = read_maybe_gz(path)
    paras, pairs = [], []
    head = None
    for blk in re.split(r"\n\s*\n", text):
        if not blk.strip() or blk.startswith(" ") or blk.startswith("\t"):
            continue
        if blk.startswith("="):
            m = re.match(r"^=(head\d|item)\s+(.*)$", blk.strip(), re.S)
            head = clean(re.sub(r"[A-Z]<+([^>]*)>+", r"\1", m.group(2))) if m else None
            continue
        p = clean(re.sub(r"[A-Z]<+(?:[^|>]*\|)?([^>]*)>+", r"\1", blk))
        if len(p) > 20:
            paras.append(p[:MAX_PARA])
            if head:
                pairs.append((head, p[:MAX_PARA]))
                head = None
    return paras, pairs


def text_doc(path):
    text = read_maybe_gz(path)
    paras = []
    for blk in re.split(r"\n\s*\n", text):
        lines = blk.split("\n")
        # Keep prose-like blocks: mostly letters, not indented code or tables.
        if not blk.strip() or sum(l.startswith("    ") or l.startswith("\t") for l in lines) > len(lines) / 2:
            continue
        p = clean(blk)
        letters = sum(c.isalpha() for c in p)
        if len(p) > 30 and letters > 0.6 * len(p):
            paras.append(p[:MAX_PARA])
    return paras, []


def fortunes(corpus):
    d = "/usr/share/games/fortunes"
    if not os.path.isdir(d):
        return
    for fn in sorted(os.listdir(d)):
        p = os.path.join(d, fn)
        if fn.endswith(".dat") or fn.endswith(".u8") or os.path.islink(p) or not os.path.isfile(p):
            continue
        items = [clean(x) for x in read_maybe_gz(p).split("\n%\n")]
        items = [x for x in items if len(x) > 20]
        for i in range(0, len(items), 20):
            corpus.append(items[i:i + 20])


def doc_file(path):
    if path.endswith((".pod", ".pod.gz")):
        return pod_doc(path)
    if path.endswith((".txt", ".txt.gz", ".rst", ".rst.gz")):
        return text_doc(path)
    return html_doc(path)


def doc_files():
    roots = ["/usr/share/doc", "/usr/share/help/C", "/usr/share/perl", "/usr/share/debian-reference",
             "/usr/share/gimp/2.0/help/en", "/usr/share/libreoffice/help/en-US"]
    other_locale = re.compile(r"^[a-z]{2}[-_][A-Z]{2}$")
    exts = (".html", ".htm", ".html.gz", ".htm.gz", ".page", ".pod", ".pod.gz", ".rst", ".rst.gz")
    files = []
    for root in roots:
        if not os.path.isdir(root):
            continue
        for dp, dns, fns in os.walk(root, followlinks=False):
            dns.sort()
            # Rust's std is re-exported by core and alloc: keep one copy; skip
            # generated indexes that are lists of names.
            dns[:] = [d for d in dns if d not in ("src", "_sources", "_static", "search", "implementors", "class-use", "index-files", "legal")
                      and not (other_locale.match(d) and d not in ("en-US", "en_US", "en-GB", "en_GB"))]
            # The kernel's rst sources duplicate its HTML pages.
            if dp == "/usr/share/doc/linux-doc-6.1":
                dns[:] = [d for d in dns if d != "Documentation"]
            for fn in sorted(fns):
                if re.search(r"\.(?!en\.)[a-z]{2}(_[A-Z]{2})?\.html$", fn):
                    continue  # a translation
                if fn.endswith(exts) and not fn.startswith(("genindex", "index-", "allclasses", "overview-tree", "package-tree", "search", "sidebar-items", "deprecated-list")):
                    files.append(os.path.join(dp, fn))
    return files


# ---------------------------------------------------------------- main
def main():
    os.makedirs(OUT, exist_ok=True)
    seen = set()
    stats = {}
    corpus_f = open(os.path.join(OUT, "corpus.txt"), "w", encoding="utf-8")

    def write_docs(source, docs):
        n = 0
        for doc in docs:
            kept = []
            for p in doc:
                p = p.replace("\t", " ")
                h = hashlib.blake2b(p.encode("utf-8", "replace"), digest_size=8).digest()
                if h in seen:
                    continue
                seen.add(h)
                kept.append(p)
                n += len(p)
            if kept:
                corpus_f.write("\n".join(kept) + "\n\n")
        stats[source] = stats.get(source, 0) + n

    def write_pairs(name, pairs):
        with open(os.path.join(OUT, f"pairs-{name}.tsv"), "w", encoding="utf-8") as f:
            for a, b in pairs:
                a, b = clean(a.replace("\t", " ")), clean(b.replace("\t", " "))
                if a and b and a != b:
                    f.write(f"{a}\t{b}\n")
        print(f"pairs-{name}: {len(pairs)}", flush=True)

    for name, fn in (("gcide", gcide), ("wordnet", wordnet)):
        docs, pairs = [], []
        fn(docs, pairs)
        write_docs(name, docs)
        write_pairs(name, pairs)
    docs, pairs = [], []
    for name in ("foldoc", "jargon", "devil"):
        dict_plain(name, docs, pairs)
    write_docs("dict", docs)
    write_pairs("dict", pairs)
    docs, pairs = [], []
    man_pages(docs, pairs)
    write_docs("man", docs)
    write_pairs("man", pairs)
    docs = []
    fortunes(docs)
    write_docs("fortunes", docs)

    files = doc_files()
    print(f"doc files: {len(files)}", flush=True)
    sec_pairs = []
    with Pool(WORKERS) as pool:
        for path, res in zip(files, pool.imap(doc_file, files, chunksize=16)):
            if not res:
                continue
            paras, prs = res
            src = path.split("/")[4] if path.startswith("/usr/share/doc/") else path.split("/")[3]
            write_docs(src, [paras])
            sec_pairs.extend(prs)
    write_pairs("sections", sec_pairs)
    corpus_f.close()
    for k, v in sorted(stats.items(), key=lambda kv: -kv[1]):
        print(f"  {k}: {v / 1e6:.1f} MB")
    print(f"total: {sum(stats.values()) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()

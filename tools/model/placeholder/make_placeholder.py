#!/usr/bin/env python3
"""Writes a small stand-in for the built-in model into src/embedding/model/.

The real built-in model is produced by the model pipeline; until it lands the
executable still needs two files to compile in. This makes a few thousand
token WordPiece vocabulary (every ASCII text tokenizes into known ids) and a
TQ4 table of random rows, laid out exactly as the loader reads the real one.
Deterministic: a fixed seed, no third-party modules.

usage: make_placeholder.py [OUTPUT_DIR]   (default: src/embedding/model)
"""

import json
import os
import random
import struct
import sys

SEED = 20240601
DIM = 512

WORDS = """
the of and to a in is it you that he was for on are with as i his they be at one
have this from or had by not word but what some we can out other were all there
when up use your how said an each she which do their time if will way about many
then them write would like so these her long make thing see him two has look more
day could go come did number sound no most people my over know water than call
first who may down side been now find any new work part take get place made live
where after back little only round man year came show every good me give our under
name very through just form sentence great think say help low line differ turn
cause much mean before move right boy old too same tell does set three want air
well also play small end put home read hand port large spell add even land here
must big high such follow act why ask men change went light kind off need house
picture try us again animal point mother world near build self earth father head
stand own page should country found answer school grow study still learn plant
cover food sun four between state keep eye never last let thought city tree cross
farm hard start might story saw far sea draw left late run while press close night
real life few north open seem together next white children begin got walk example
ease paper group always music those both mark often letter until mile river car
feet care second book carry took science eat room friend began idea fish mountain
stop once base hear horse cut sure watch color face wood main enough plain girl
usual young ready above ever red list though feel talk bird soon body dog family
direct pose leave song measure door product black short numeral class wind
question happen complete ship area half rock order fire south problem piece told
knew pass since top whole king space heard best hour better true during hundred
five remember step early hold west ground interest reach fast verb sing listen six
table travel less morning ten simple several vowel toward war lay against pattern
slow center love person money serve appear road map rain rule govern pull cold
notice voice unit power town fine certain fly fall lead cry dark machine note wait
plan figure star box noun field rest correct able pound done beauty drive stood
contain front teach week final gave green oh quick develop ocean warm free minute
strong special mind behind clear tail produce fact street inch multiply nothing
course stay wheel full force blue object decide surface deep moon island foot
system busy test record boat common gold possible plane stead dry wonder laugh
thousand ago ran check game shape equate hot miss brought heat snow tire bring yes
distant fill east paint language among
code file function class method variable value type return error test build run
module library package import export config configuration setting option default
server client request response query database table index key store cache memory
thread lock queue stack heap list array map set string number integer float bool
null true false path directory folder repository repo branch commit merge rebase
push pull diff patch review issue bug fix feature release version tag main master
api http https url json yaml toml xml html css script shell bash command line
argument flag input output stream socket port host daemon process signal pid
log logging debug trace warning info message event hook handler callback async
await task job worker pool timeout retry limit size count length width height
start stop open close read write create delete update insert remove add get put
find search match filter sort order group join split parse format encode decode
hash key token vocabulary model embedding vector dimension score rank recall
entry decision finding rejected todo artifact note scope session agent user
install uninstall doctor header handoff sweep transcript extract candidate
compile compiler link linker binary executable source header include namespace
struct enum union template pointer reference allocator arena buffer byte bytes
unicode utf ascii text word piece prefix suffix normalize lower upper case
benchmark performance latency throughput memory leak crash panic abort exit
linux macos windows unix posix kernel system network cloud docker container
python javascript typescript rust go java ruby swift kotlin cpp cmake ninja make
""".split()

SUFFIXES = """
s es ed ing er ers est ly tion tions sion ment ments ness able ible al ial ful less
ous ive ize ise ized izes izing ity ty ry y ie ies ied ism ist ists ent ence ance
ant ate ated ates ating ic ical ically ish like ward wards wise en ened ening
""".split()

LETTERS = "abcdefghijklmnopqrstuvwxyz"
DIGITS = "0123456789"
PUNCT = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"


def vocabulary():
    tokens = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    seen = set(tokens)

    def add(t):
        if t not in seen:
            seen.add(t)
            tokens.append(t)

    for c in PUNCT + DIGITS + LETTERS:
        add(c)
    for c in DIGITS + LETTERS:
        add("##" + c)
    for w in WORDS:
        add(w)
    for s in SUFFIXES:
        add("##" + s)
    for a in LETTERS:
        for b in LETTERS:
            add("##" + a + b)
    for w in WORDS:
        add("##" + w)
    return tokens


def tokenizer_json(tokens):
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": None,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {
            "type": "WordPiece",
            "unk_token": "[UNK]",
            "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": {t: i for i, t in enumerate(tokens)},
        },
    }
    return json.dumps(doc, ensure_ascii=False, indent=None, separators=(",", ":")).encode("utf-8")


def model_safetensors(rows, rng):
    cols = DIM // 2
    packed = bytes(rng.randrange(256) for _ in range(rows * cols))
    scales = b"".join(struct.pack("<f", rng.uniform(0.02, 0.2)) for _ in range(rows))
    header = {
        "__metadata__": {"tq4_version": "1"},
        "embeddings_tq4": {"dtype": "U8", "shape": [rows, cols], "data_offsets": [0, len(packed)]},
        "scales": {"dtype": "F32", "shape": [rows],
                   "data_offsets": [len(packed), len(packed) + len(scales)]},
    }
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    # Pad with spaces so the data start (8 + header length) is 8-byte aligned,
    # as safetensors writers do; the scales then sit on a 4-byte boundary.
    text += b" " * ((-(8 + len(text))) % 8)
    return struct.pack("<Q", len(text)) + text + packed + scales


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(os.path.join(here, "..", "..", ".."))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "embedding", "model")
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    tokens = vocabulary()
    with open(os.path.join(out, "tokenizer.json"), "wb") as f:
        f.write(tokenizer_json(tokens))
    with open(os.path.join(out, "model.safetensors"), "wb") as f:
        f.write(model_safetensors(len(tokens), rng))
    print(f"{len(tokens)} tokens written to {out}")


if __name__ == "__main__":
    main()

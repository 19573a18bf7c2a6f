"""Reference side of the tokenizer differential tests (Hugging Face tokenizers).

  encode <tokenizer.json> <documents> <out>
      Documents file: u32 list count, then per list u32 document count and per
      document u32 byte length + bytes (little endian). List 0 is encoded with
      the tokenizer as written; list 1 (if present) with its added tokens
      removed, so marker texts there are plain text. Writes the same layout
      with i32 ids in place of bytes.
  bench <tokenizer.json> <documents>
      Encodes list 0 one document at a time on one thread; prints
      "<seconds> <bytes>".
  codepoints <out>
      Writes "<hex> <category>" lines for the code points usable in random
      text: assigned, not private-use, without any decomposition, combining
      class 0, and never the second part of a canonical composition.
"""
import json
import os
import struct
import sys
import time
import unicodedata


def read_lists(path):
    data = open(path, "rb").read()
    at = 0

    def u32():
        nonlocal at
        (value,) = struct.unpack_from("<I", data, at)
        at += 4
        return value

    lists = []
    for _ in range(u32()):
        docs = []
        for _ in range(u32()):
            n = u32()
            docs.append(data[at:at + n].decode("utf-8"))
            at += n
        lists.append(docs)
    return lists


def load(path, strip_added=False):
    from tokenizers import Tokenizer
    text = open(path, "r", encoding="utf-8").read()
    if not strip_added:
        return Tokenizer.from_str(text)
    document = json.loads(text)
    document["added_tokens"] = []
    return Tokenizer.from_str(json.dumps(document))


def encode(tokenizer_path, documents_path, out_path):
    lists = read_lists(documents_path)
    out = [struct.pack("<I", len(lists))]
    for index, docs in enumerate(lists):
        tokenizer = load(tokenizer_path, strip_added=index > 0)
        encodings = tokenizer.encode_batch(docs, add_special_tokens=False)
        out.append(struct.pack("<I", len(docs)))
        for encoding in encodings:
            ids = encoding.ids
            out.append(struct.pack("<I%di" % len(ids), len(ids), *ids))
    open(out_path, "wb").write(b"".join(out))


def bench(tokenizer_path, documents_path):
    docs = read_lists(documents_path)[0]
    tokenizer = load(tokenizer_path)
    total = sum(len(d.encode("utf-8")) for d in docs)
    start = time.perf_counter()
    for doc in docs:
        tokenizer.encode(doc, add_special_tokens=False)
    print("%.6f %d" % (time.perf_counter() - start, total))


def codepoints(out_path):
    seconds = set()
    for cp in range(0x110000):
        decomposition = unicodedata.decomposition(chr(cp))
        if decomposition and not decomposition.startswith("<"):
            parts = decomposition.split()
            if len(parts) == 2:
                seconds.add(int(parts[1], 16))
    lines = []
    for cp in range(0x110000):
        ch = chr(cp)
        category = unicodedata.category(ch)
        if category in ("Cn", "Co", "Cs"):
            continue
        if unicodedata.decomposition(ch) or unicodedata.combining(ch) or cp in seconds:
            continue
        if 0x1161 <= cp <= 0x11C2:  # Hangul vowel and trailing jamo compose
            continue
        lines.append("%x %s" % (cp, category))
    open(out_path, "w").write("\n".join(lines) + "\n")


def main():
    # One thread: the suite runs tests side by side, and the thread pool's
    # waiting costs a tenth more CPU for the same ids.
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    mode = sys.argv[1]
    if mode == "bench":
        os.environ["RAYON_NUM_THREADS"] = "1"
        os.environ["TOKENIZERS_PARALLELISM"] = "false"
    if mode == "encode":
        encode(*sys.argv[2:5])
    elif mode == "bench":
        bench(*sys.argv[2:4])
    elif mode == "codepoints":
        codepoints(sys.argv[2])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()

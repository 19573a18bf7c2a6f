"""Segment-wise bidirectional softmax attention in float64, the oracle of the
packed attention reference test.

usage: packed_attention_oracle.py INPUT OUTPUT
INPUT: int32 T, S, D, Hq, Hkv; then float32 q [T, Hq, D], k [T, Hkv, D],
v [T, Hkv, D] (the BF16 operands widened). OUTPUT: float64 [T, Hq, D].
Every token attends to all tokens of its own segment of S tokens; query head
h reads KV head h // (Hq // Hkv); scores are scaled by 1/sqrt(D) rounded to
single precision.
"""
import sys

import numpy as np


def main() -> None:
    raw = open(sys.argv[1], "rb").read()
    t, s, d, hq, hkv = np.frombuffer(raw, dtype="<i4", count=5)
    values = np.frombuffer(raw, dtype="<f4", offset=20).astype(np.float64)
    q = values[: t * hq * d].reshape(t, hq, d)
    k = values[t * hq * d : t * (hq + hkv) * d].reshape(t, hkv, d)
    v = values[t * (hq + hkv) * d :].reshape(t, hkv, d)
    scale = float(np.float32(1.0 / np.sqrt(np.float64(d))))
    group = hq // hkv
    out = np.zeros((t, hq, d))
    for start in range(0, t, s):
        seg = slice(start, start + s)
        for h in range(hq):
            scores = q[seg, h, :] @ k[seg, h // group, :].T * scale
            weights = np.exp(scores - scores.max(axis=1, keepdims=True))
            weights /= weights.sum(axis=1, keepdims=True)
            out[seg, h, :] = weights @ v[seg, h // group, :]
    out.astype("<f8").tofile(sys.argv[2])


if __name__ == "__main__":
    main()

"""Vision encoder of a Qwen3.5 artifact in numpy: patch projection, the
learned position grid sampled bilinearly, pre-norm transformer layers with
two-axis rotary embedding and attention confined to each temporal slice,
and the merger that folds each m x m group of patches into one token.

Activations are float64; `rnd` is applied wherever the engine stores a BF16
activation (numerics.bf16), or is the identity for the unrounded pass.

Patch order: an item of grid (T, H, W) with merge size m lists its patches
slice by slice, and within a slice by m x m blocks in row-major block order,
each block's patches row-major (so the patches of one merged token are
consecutive)."""
import math

import numpy as np

import numerics

PATCH_WIDTH = 3 * 2 * 16 * 16
MERGE = 2
THETA = 10000.0
EPS = 1e-6


class VisionWeights:
    def __init__(self, artifact):
        c = artifact.config("vision")
        self.depth = int(c["depth"])
        self.hidden = int(c["hidden_size"])
        self.intermediate = int(c["intermediate_size"])
        self.heads = int(c["num_heads"])
        self.grid_side = int(round(math.sqrt(int(c["num_position_embeddings"]))))
        self.out_hidden = int(artifact.config("text")["hidden_size"])
        p = artifact.parameter
        h, i, g2, mw = self.hidden, self.intermediate, self.grid_side ** 2, MERGE * MERGE * self.hidden
        self.patch = p("vision/patch_embedding", (h, PATCH_WIDTH))
        self.patch_bias = p("vision/patch_embedding_bias", (h,))
        self.table = p("vision/position_embedding", (g2, h))
        self.layers = []
        for n in range(self.depth):
            q = f"vision/layers/{n}/"
            self.layers.append({
                "norm1": (p(q + "norm1_weight", (h,)), p(q + "norm1_bias", (h,))),
                "norm2": (p(q + "norm2_weight", (h,)), p(q + "norm2_bias", (h,))),
                "qkv": np.concatenate([p(q + "attention/" + x, (h, h)) for x in ("query", "key", "value")]),
                "qkv_bias": np.concatenate([p(q + "attention/" + x + "_bias", (h,))
                                            for x in ("query", "key", "value")]),
                "out": (p(q + "attention/output", (h, h)), p(q + "attention/output_bias", (h,))),
                "fc1": (p(q + "mlp/fc1", (i, h)), p(q + "mlp/fc1_bias", (i,))),
                "fc2": (p(q + "mlp/fc2", (h, i)), p(q + "mlp/fc2_bias", (h,))),
            })
        self.merger_norm = (p("vision/merger/norm_weight", (h,)), p("vision/merger/norm_bias", (h,)))
        self.merger_fc1 = (p("vision/merger/fc1", (mw, mw)), p("vision/merger/fc1_bias", (mw,)))
        self.merger_fc2 = (p("vision/merger/fc2", (self.out_hidden, mw)),
                           p("vision/merger/fc2_bias", (self.out_hidden,)))


def patch_coordinates(t, h, w):
    """(row, column) of every patch in patch order, as two int arrays."""
    rows = np.arange(h).reshape(h // MERGE, MERGE, 1, 1)
    cols = np.arange(w).reshape(1, 1, w // MERGE, MERGE)
    r = np.broadcast_to(rows, (h // MERGE, MERGE, w // MERGE, MERGE)).transpose(0, 2, 1, 3).reshape(-1)
    c = np.broadcast_to(cols, (h // MERGE, MERGE, w // MERGE, MERGE)).transpose(0, 2, 1, 3).reshape(-1)
    return np.tile(r, t), np.tile(c, t)


def bilinear_taps(rows, cols, h, w, side):
    """Four grid indices (int32) and weights (float32) per patch: the patch's
    place on the side x side grid in single precision, (p * (side - 1)) /
    (extent - 1)."""
    f = np.float32

    def place(p, extent):
        if extent == 1:
            return np.zeros(p.shape, dtype=np.float32)
        return (p.astype(np.float32) * f(side - 1)) / f(extent - 1)

    y, x = place(rows, h), place(cols, w)
    y0, x0 = np.floor(y).astype(np.int64), np.floor(x).astype(np.int64)
    y1, x1 = np.minimum(y0 + 1, side - 1), np.minimum(x0 + 1, side - 1)
    dy, dx = y - y0.astype(np.float32), x - x0.astype(np.float32)
    one = f(1)
    idx = np.stack([y0 * side + x0, y0 * side + x1, y1 * side + x0, y1 * side + x1], axis=1)
    wts = np.stack([(one - dy) * (one - dx), (one - dy) * dx, dy * (one - dx), dy * dx], axis=1)
    return idx.astype(np.int32), wts.astype(np.float32)


def layer_norm(x, weight, bias):
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(var + EPS) * weight + bias


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def rotate(heads, rows, cols):
    """Two-axis rotary embedding of [P, heads, D] in place of a copy: pair i
    turns elements i and i + D/2 by the patch row (i < D/4) or column."""
    d = heads.shape[2]
    quarter = d // 4
    j = np.arange(quarter)
    inv = (THETA ** (-2.0 * j / (d // 2))).astype(np.float32)
    angle_r = rows.astype(np.float32)[:, None] * inv[None, :]
    angle_c = cols.astype(np.float32)[:, None] * inv[None, :]
    angle = np.concatenate([angle_r, angle_c], axis=1).astype(np.float64)  # [P, D/2]
    s, c = np.sin(angle)[:, None, :], np.cos(angle)[:, None, :]
    a, b = heads[:, :, : d // 2], heads[:, :, d // 2:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=2)


def segment_attention(q, k, v, segment, scale):
    out = np.empty_like(q)
    for start in range(0, q.shape[0], segment):
        sl = slice(start, start + segment)
        scores = np.einsum("phd,qhd->hpq", q[sl], k[sl]) * scale
        scores -= scores.max(axis=2, keepdims=True)
        weights = np.exp(scores)
        weights /= weights.sum(axis=2, keepdims=True)
        out[sl] = np.einsum("hpq,qhd->phd", weights, v[sl])
    return out


def encode(wt, grid, patches, rnd, fault=None):
    """Output embeddings [V, out hidden] of one item; `patches` is [P, patch width]."""
    t, h, w = grid
    p, hidden, heads = t * h * w, wt.hidden, wt.heads
    d = hidden // heads
    rows, cols = patch_coordinates(t, h, w)
    x = rnd(rnd(patches @ wt.patch.T) + wt.patch_bias)
    if fault != "position-embedding":
        idx, wts = bilinear_taps(rows, cols, h, w, wt.grid_side)
        x = rnd(x + np.einsum("pk,pkc->pc", wts.astype(np.float64), wt.table[idx]))
    segment = p if fault == "segments" else h * w
    for layer in wt.layers:
        n = rnd(layer_norm(x, *layer["norm1"]))
        qkv = rnd(rnd(n @ layer["qkv"].T) + layer["qkv_bias"])
        q, k, v = (qkv[:, i * hidden:(i + 1) * hidden].reshape(p, heads, d) for i in range(3))
        if fault != "rotary":
            q, k = rnd(rotate(q, rows, cols)), rnd(rotate(k, rows, cols))
        a = rnd(segment_attention(q, k, v, segment, 1.0 / math.sqrt(d))).reshape(p, hidden)
        weight, bias = layer["out"]
        x = rnd(x + rnd(rnd(a @ weight.T) + bias))
        n = rnd(layer_norm(x, *layer["norm2"]))
        weight, bias = layer["fc1"]
        up = rnd(gelu_tanh(rnd(rnd(n @ weight.T) + bias)))
        weight, bias = layer["fc2"]
        x = rnd(x + rnd(rnd(up @ weight.T) + bias))
    n = rnd(layer_norm(x, *wt.merger_norm)).reshape(p // (MERGE * MERGE), MERGE * MERGE * hidden)
    weight, bias = wt.merger_fc1
    hid = rnd(gelu_erf(rnd(rnd(n @ weight.T) + bias)))
    weight, bias = wt.merger_fc2
    return rnd(rnd(hid @ weight.T) + bias)

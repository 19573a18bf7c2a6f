"""The DFlash block draft head, computed directly from its definition, as the
oracle of the engine's DFlash drafts.

Context. The target's residual stream after each of the draft's target
layers, concatenated per position, is the position's feature vector f. Each
draft layer turns the features of every context position into a key and a
value:
  c = rmsnorm(feature_projection . f, context_norm)
  k = rope(rmsnorm(context_key . c, key_norm) per head), v = context_value . c
Values are kept in FP16 (BF16 values convert exactly).

Block. After a context of positions 0 .. F - 1, the anchor token (at F) and
W mask tokens (at F + 1 .. F + W) are embedded with the target's table and
run through the draft layers:
  x += attention(rmsnorm(x, input_norm));  x += mlp(rmsnorm(x, post_attention_norm))
where the queries of the block attend to the layer's context keys (a
sliding layer only to the last window - 1 positions before the block, and a
key at p only when p >= query position - (window - 1)) and to every key of
the block itself (no causal mask inside the block). The drafts are the
argmax over the token domain of output_head . rmsnorm(x, final_norm) of the
W mask columns. Every draft norm scales by w as stored (no unit offset).
RoPE rotates element i with i + D/2 by position x theta^(-2i/D). Rounding
points as in text_model.py."""
import numpy as np

from text_model import _rmsnorm


class DraftConfig:
    def __init__(self, c, hidden):
        self.heads = c["num_attention_heads"]
        self.kv_heads = c["num_key_value_heads"]
        self.head_dim = c["head_dim"]
        self.intermediate = c["intermediate_size"]
        self.layers = c["num_hidden_layers"]
        self.eps = float(np.float32(c["rms_norm_eps"]))
        self.theta = float(np.float32(c["rope_parameters"]["rope_theta"]))
        self.layer_types = c["layer_types"]
        self.window = c.get("sliding_window") or 0
        flash = c["dflash_config"]
        self.target_layers = list(flash["target_layer_ids"])
        self.mask_token = flash["mask_token_id"]
        self.hidden = hidden
        if len(self.layer_types) != self.layers:
            raise ValueError("draft layer_types must cover every layer")


class DraftWeights:
    def __init__(self, artifact, cfg, component="dflash"):
        p = artifact.parameter
        h, d = cfg.hidden, cfg.head_dim
        q, kv = cfg.heads * d, cfg.kv_heads * d
        features = len(cfg.target_layers) * h
        self.feature_projection = p(component + "/feature_projection", (h, features))
        self.context_norm = p(component + "/context_norm", (h,))
        self.final_norm = p(component + "/final_norm", (h,))
        self.layers = []
        for i in range(cfg.layers):
            pre = f"{component}/layers/{i}/"
            w = {"input_norm": p(pre + "input_norm", (h,)),
                 "post_attention_norm": p(pre + "post_attention_norm", (h,))}
            for name, rows in (("query", q), ("key", kv), ("value", kv), ("context_key", kv),
                               ("context_value", kv)):
                w[name] = p(pre + "attention/" + name, (rows, h))
            w["query_norm"] = p(pre + "attention/query_norm", (d,))
            w["key_norm"] = p(pre + "attention/key_norm", (d,))
            w["output"] = p(pre + "attention/output", (h, q))
            w["gate"] = p(pre + "mlp/gate", (cfg.intermediate, h))
            w["up"] = p(pre + "mlp/up", (cfg.intermediate, h))
            w["down"] = p(pre + "mlp/down", (h, cfg.intermediate))
            self.layers.append(w)


def _rope(x, positions, theta, r):
    d = x.shape[-1]
    half = d // 2
    inv_freq = theta ** (-2.0 * np.arange(half) / d)
    angle = np.asarray(positions, dtype=np.float64)[:, None] * inv_freq[None, :]
    cos, sin = np.cos(angle)[:, None, :], np.sin(angle)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return r(np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1))


def _to_fp16(x):
    return x.astype(np.float16).astype(np.float64)


class DFlashModel:
    """The draft context of one sequence and the block proposals over it."""

    def __init__(self, cfg, text_weights, draft_weights, rounding):
        self.cfg, self.text, self.w, self.r = cfg, text_weights, draft_weights, rounding
        self.keys = [np.zeros((0, cfg.kv_heads, cfg.head_dim)) for _ in range(cfg.layers)]
        self.values = [np.zeros((0, cfg.kv_heads, cfg.head_dim)) for _ in range(cfg.layers)]

    def append(self, features):
        """Appends the features [T, L x H] of the next T context positions."""
        cfg, r, w = self.cfg, self.r, self.w
        t = features.shape[0]
        positions = self.keys[0].shape[0] + np.arange(t)
        c = r(_rmsnorm(r(features @ w.feature_projection.T), w.context_norm, cfg.eps, False))
        for i, lw in enumerate(w.layers):
            k = r(c @ lw["context_key"].T).reshape(t, cfg.kv_heads, cfg.head_dim)
            v = r(c @ lw["context_value"].T).reshape(t, cfg.kv_heads, cfg.head_dim)
            k = _rope(r(_rmsnorm(k, lw["key_norm"], cfg.eps, False)), positions, cfg.theta, r)
            self.keys[i] = np.concatenate([self.keys[i], k])
            self.values[i] = np.concatenate([self.values[i], _to_fp16(v)])

    def _attention(self, i, q, k, v, positions):
        cfg = self.cfg
        start = positions[0]
        ctx_k, ctx_v = self.keys[i][:start], self.values[i][:start]
        sliding = cfg.layer_types[i] == "sliding_attention"
        lookback = cfg.window - 1
        context_positions = np.arange(start)
        if sliding:
            keep = context_positions >= start - min(start, lookback)
            ctx_k, ctx_v, context_positions = ctx_k[keep], ctx_v[keep], context_positions[keep]
        keys = np.concatenate([ctx_k, k])
        values = np.concatenate([ctx_v, _to_fp16(v)])
        n_ctx = ctx_k.shape[0]
        group = cfg.heads // cfg.kv_heads
        scale = float(np.float32(1.0 / np.sqrt(cfg.head_dim)))
        out = np.empty(q.shape)
        for t, p in enumerate(positions):
            visible = np.ones(keys.shape[0], dtype=bool)
            if sliding:
                visible[:n_ctx] = context_positions >= p - lookback
            for h in range(cfg.heads):
                scores = np.where(visible, (keys[:, h // group, :] @ q[t, h]) * scale, -np.inf)
                e = np.exp(scores - scores.max())
                out[t, h] = (e / e.sum()) @ values[:, h // group, :]
        return out

    def propose(self, anchor, window, domain):
        """The W drafts after the context (anchor at its end); returns
        (drafts, the logits [W, domain] each came from)."""
        cfg, r, w = self.cfg, self.r, self.w
        start = self.keys[0].shape[0]
        ids = np.array([anchor] + [cfg.mask_token] * window)
        positions = start + np.arange(window + 1)
        t, d = window + 1, cfg.head_dim
        x = r(self.text.embedding[ids])
        for i, lw in enumerate(w.layers):
            a = r(_rmsnorm(x, lw["input_norm"], cfg.eps, False))
            q = r(a @ lw["query"].T).reshape(t, cfg.heads, d)
            k = r(a @ lw["key"].T).reshape(t, cfg.kv_heads, d)
            v = r(a @ lw["value"].T).reshape(t, cfg.kv_heads, d)
            q = _rope(r(_rmsnorm(q, lw["query_norm"], cfg.eps, False)), positions, cfg.theta, r)
            k = _rope(r(_rmsnorm(k, lw["key_norm"], cfg.eps, False)), positions, cfg.theta, r)
            attended = r(self._attention(i, q, k, v, positions)).reshape(t, cfg.heads * d)
            x = r(x + attended @ lw["output"].T)
            n = r(_rmsnorm(x, lw["post_attention_norm"], cfg.eps, False))
            act = r((n @ lw["gate"].T) / (1.0 + np.exp(-(n @ lw["gate"].T))) * (n @ lw["up"].T))
            x = r(x + act @ lw["down"].T)
        tail = r(_rmsnorm(x[1:], w.final_norm, cfg.eps, False))
        rows = r(self.text.head.project(tail, domain))
        drafts = [int(np.argmax(row[:domain])) for row in rows]
        return drafts, rows

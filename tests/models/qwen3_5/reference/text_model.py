"""The Qwen3.5 text model, computed directly from its definition.

A layer is a token mixer (gated delta net or gated softmax attention) and a
feed-forward block (dense SwiGLU or sparse mixture of experts), each added
into one residual stream:
  x += mixer(rmsnorm(x, input_norm));  x += ffn(rmsnorm(x, post_attention_norm))
and the logits are output_head . rmsnorm(x, final_norm). The norms of the
residual stream and of queries and keys scale by (1 + w); the gated norm of
the delta-net output by w.

`rounding` is applied wherever the device stores an activation as BF16: the
embedded and residual stream, every norm output, every projection output,
the rotated queries and keys, the convolution, recurrence and attention
outputs, the gated products and the logits. With `numerics.identity` the
pass is float64 throughout (weights and KV-cache storage stay as stored).
Everything else (router scores, gates, the recurrent state, softmax) is kept
unrounded."""
import numpy as np

import kv_codec
from numerics import f32, sigmoid, silu, softplus


def _rmsnorm(x, weight, eps, unit_offset):
    inv = 1.0 / np.sqrt(eps + np.mean(x * x, axis=-1, keepdims=True))
    return (x * inv) * ((1.0 + weight) if unit_offset else weight)


def causal_attention(q, keys, values, positions, scale):
    """Softmax attention of queries q [T, Hq, D] at `positions` over the cached
    keys and values [N, Hkv, D] of positions 0..N-1; query head h reads KV
    head h / (Hq / Hkv). Returns [T, Hq, D] (float64)."""
    t, hq, d = q.shape
    group = hq // keys.shape[1]
    out = np.empty((t, hq, d))
    visible = np.arange(keys.shape[0])[None, :] <= np.asarray(positions)[:, None]
    for h in range(hq):
        kh, vh = keys[:, h // group, :], values[:, h // group, :]
        scores = np.where(visible, (q[:, h, :] @ kh.T) * scale, -np.inf)
        p = np.exp(scores - scores.max(axis=1, keepdims=True))
        out[:, h, :] = (p / p.sum(axis=1, keepdims=True)) @ vh
    return out


def gated_delta_rule(q, k, v, g, beta, state, scale):
    """The gated delta rule over T tokens. q, k [T, Hk, Dk] (already
    L2-normalised), v [T, Hv, Dv], g and beta [T, Hv], state [Hv, Dv, Dk];
    value head h reads key head h / (Hv / Hk). Per token:
    u = beta (v - exp(g) S k); S = exp(g) S + u k^T; out = scale S q.
    Returns (out [T, Hv, Dv], final state)."""
    t, hv = v.shape[0], v.shape[1]
    heads = np.arange(hv) // (hv // q.shape[1])
    out = np.empty(v.shape)
    keys, queries, decay = k[:, heads], q[:, heads], np.exp(g)  # [T, Hv, Dk], [T, Hv]
    state = np.array(state, dtype=np.float64)  # updated in place below; the caller's stays as it was
    update = np.empty(state.shape)
    for s in range(t):
        kt, qt = keys[s], queries[s]
        alpha = decay[s][:, None]
        u = beta[s][:, None] * (v[s] - alpha * np.einsum("hvk,hk->hv", state, kt))
        state *= alpha[:, :, None]
        np.multiply(u[:, :, None], kt[:, None, :], out=update)
        state += update
        out[s] = scale * np.einsum("hvk,hk->hv", state, qt)
    return out, state


class Config:
    def __init__(self, c):
        self.moe = c["model_type"] == "qwen3_5_moe_text"
        self.hidden = c["hidden_size"]
        self.vocab = c["vocab_size"]
        self.eps = float(np.float32(c["rms_norm_eps"]))
        self.layer_types = c["layer_types"]
        self.layers = c["num_hidden_layers"]
        if len(self.layer_types) != self.layers:
            raise ValueError("layer_types must cover every layer")
        if "full_attention" in self.layer_types:
            self.heads = c["num_attention_heads"]
            self.kv_heads = c["num_key_value_heads"]
            self.head_dim = c["head_dim"]
            rope = c["rope_parameters"]
            self.theta = float(np.float32(rope["rope_theta"]))
            self.rotary_dim = int(float(np.float32(rope["partial_rotary_factor"])) * self.head_dim)
            self.axis_table = self._axis_table(rope["mrope_section"])
        if "linear_attention" in self.layer_types:
            self.key_heads = c["linear_num_key_heads"]
            self.key_dim = c["linear_key_head_dim"]
            self.value_heads = c["linear_num_value_heads"]
            self.value_dim = c["linear_value_head_dim"]
            self.conv_width = c["linear_conv_kernel_dim"]
            self.conv_channels = 2 * self.key_heads * self.key_dim + self.value_heads * self.value_dim
        if self.moe:
            self.experts = c["num_experts"]
            self.top_k = c["num_experts_per_tok"]
            self.expert_width = c["moe_intermediate_size"]
            self.shared_width = c["shared_expert_intermediate_size"]
        else:
            self.intermediate = c["intermediate_size"]

    def _axis_table(self, sections):
        pairs = self.rotary_dim // 2
        if sum(sections) != pairs:
            raise ValueError("MRoPE sections differ from the rotary width")
        table = []
        for j in range(pairs):
            if j % 3 == 1 and j < 3 * sections[1]:
                table.append(1)
            elif j % 3 == 2 and j < 3 * sections[2]:
                table.append(2)
            else:
                table.append(0)
        if [table.count(a) for a in range(3)] != list(sections):
            raise ValueError("MRoPE sections exceed interleaved axis ranges")
        return np.array(table)


class Experts:
    """The routed experts of a sparse MoE layer, expert x as (gate, up,
    down). Each is decoded when taken (a layer's banks decoded whole would
    take gigabytes as float64 at the real expert count)."""

    def __init__(self, artifact, prefix, count, width, hidden):
        self._parameter, self._prefix, self._count, self._width, self._hidden = (
            artifact.parameter, prefix, count, width, hidden)
        for x in range(count):  # a missing binding fails the load, as a decoded one would
            for part in ("gate", "up", "down"):
                if f"{prefix}experts/{x}/{part}" not in artifact.bindings:
                    raise ValueError(f"missing binding {prefix}experts/{x}/{part}")

    def __len__(self):
        return self._count

    def __getitem__(self, x):
        if not 0 <= x < self._count:
            raise IndexError(x)
        p, e, h, m = self._parameter, self._width, self._hidden, f"{self._prefix}experts/{x}/"
        return p(m + "gate", (e, h)), p(m + "up", (e, h)), p(m + "down", (h, e))


class _Stored:
    """A parameter read from the artifact at each use (the artifact keeps
    the smaller objects decoded; the larger are decoded when used)."""

    def __init__(self, artifact, name, shape):
        artifact.check_parameter(name, shape)
        self._parameter, self._name, self._shape = artifact.parameter, name, shape

    def value(self):
        return self._parameter(self._name, self._shape)


class LayerWeights(dict):
    """A layer's parameters by name; each is decoded when read."""

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return value.value() if isinstance(value, _Stored) else value


class TokenRows:
    """The rows of a [vocab, hidden] table taken by token id, each decoded
    when first taken and kept (a real-size table whole would take gigabytes
    as float64)."""

    def __init__(self, artifact, name, shape):
        artifact.check_parameter(name, shape)
        self._rows, self._name, self._shape, self._kept = artifact.parameter_rows, name, shape, {}

    def __getitem__(self, tokens):
        tokens = np.asarray(tokens, dtype=np.int64)
        for t in np.unique(tokens):
            if int(t) not in self._kept:
                if not 0 <= t < self._shape[0]:
                    raise IndexError(int(t))
                self._kept[int(t)] = self._rows(self._name, self._shape, int(t), int(t) + 1)[0]
        out = np.empty(tokens.shape + (self._shape[1],))
        for index, t in np.ndenumerate(tokens):
            out[index] = self._kept[int(t)]
        return out


class OutputHead:
    """The output head [vocab, hidden]. Its first rows (the token domain a
    run asks for) are decoded once and kept; the logits of the rows past
    them, asked for only to print whole rows, are computed from rows
    decoded a block at a time at each use."""

    BLOCK_ROWS = 8192

    def __init__(self, artifact, name, shape):
        artifact.check_parameter(name, shape)
        self._rows, self._name, self._shape = artifact.parameter_rows, name, shape
        self._kept = np.zeros((0, shape[1]))

    def leading(self, rows):
        """Rows [0, rows) decoded (read-only)."""
        if rows > self._kept.shape[0]:
            kept = self._kept.shape[0]
            self._kept = np.concatenate([self._kept, self._rows(self._name, self._shape, kept, rows)])
            self._kept.flags.writeable = False
        return self._kept[:rows]

    def project(self, hidden, domain=None):
        """hidden [T, H] times the head's rows [0, domain) (every row
        without a domain): [T, domain] in float64."""
        vocab = self._shape[0]
        if domain is not None and domain < vocab:
            return hidden @ self.leading(domain).T
        kept = self._kept.shape[0]
        parts = [hidden @ self._kept.T] if kept else []
        for a in range(kept, vocab, self.BLOCK_ROWS):
            parts.append(hidden @ self._rows(self._name, self._shape, a, min(vocab, a + self.BLOCK_ROWS)).T)
        return parts[0] if len(parts) == 1 else np.concatenate(parts, axis=1)


class Weights:
    """Every parameter of the text backbone as float64. A layer's
    parameters are keyed by their names within the layer ("input_norm",
    "attention/gate", "mlp/gate", "moe/experts", ...), so no two share a key;
    each is decoded when read (see LayerWeights), the embedding rows per
    token and the output head's rows of the token domain (see TokenRows and
    OutputHead), so that the production geometries fit in a few gigabytes."""

    def __init__(self, artifact, cfg):
        p = artifact.parameter
        h, v = cfg.hidden, cfg.vocab
        self.embedding = TokenRows(artifact, "text/token_embedding", (v, h))
        self.head = OutputHead(artifact, "text/output_head", (v, h))
        self.final_norm = p("text/final_norm", (h,))
        self.layers = []
        for i, kind in enumerate(cfg.layer_types):
            pre = f"text/layers/{i}/"
            w = LayerWeights()

            def take(name, shape):
                if name in w:
                    raise ValueError(f"{pre}{name} taken twice")
                w[name] = _Stored(artifact, pre + name, shape)

            take("input_norm", (h,))
            take("post_attention_norm", (h,))
            if kind == "full_attention":
                q, kv, d = cfg.heads * cfg.head_dim, cfg.kv_heads * cfg.head_dim, cfg.head_dim
                for name, rows in (("query", q), ("key", kv), ("gate", q), ("value", kv)):
                    take("attention/" + name, (rows, h))
                take("attention/query_norm", (d,))
                take("attention/key_norm", (d,))
                take("attention/output", (h, q))
            else:
                k, vv, hv = cfg.key_heads * cfg.key_dim, cfg.value_heads * cfg.value_dim, cfg.value_heads
                for name, rows in (("query", k), ("key", k), ("value", vv), ("z", vv), ("a_projection", hv),
                                   ("b_projection", hv)):
                    take("gdn/" + name, (rows, h))
                take("gdn/a_log", (hv,))
                take("gdn/dt_bias", (hv,))
                take("gdn/convolution", (cfg.conv_width, cfg.conv_channels))
                take("gdn/norm", (cfg.value_dim,))
                take("gdn/output", (h, vv))
            if cfg.moe:
                m, e, s = pre + "moe/", cfg.expert_width, cfg.shared_width
                take("moe/router", (cfg.experts, h))
                take("moe/shared_score", (1, h))
                w["moe/experts"] = Experts(artifact, m, cfg.experts, e, h)
                w["moe/shared"] = (p(m + "shared/gate", (s, h)), p(m + "shared/up", (s, h)),
                                   p(m + "shared/down", (h, s)))
            else:
                take("mlp/gate", (cfg.intermediate, h))
                take("mlp/up", (cfg.intermediate, h))
                take("mlp/down", (h, cfg.intermediate))
            self.layers.append(w)


class TextModel:
    """One sequence's forward pass; keeps the KV cache and the delta-net state."""

    def __init__(self, cfg, weights, kv_dtype, rounding):
        if kv_dtype not in kv_codec.KV_DTYPES:
            raise ValueError(f"unknown KV dtype {kv_dtype}")
        self.cfg, self.w, self.kv_dtype, self.r = cfg, weights, kv_dtype, rounding
        self.position = 0
        self.rope_delta = 0  # added to every axis of positions without explicit rotary positions
        self.kv = {}  # layer -> (K [positions, Hkv, D], V [positions, Hkv, D])
        self.conv = {}  # layer -> the last conv_width - 1 inputs [W - 1, C]
        self.state = {}  # layer -> recurrent state [Hv, Dv, Dk]
        self.min_routing_margin = np.inf
        self.router_scores = {}  # (layer, position) -> router scores, MoE models
        self.capture_layers = ()  # layers whose output residual stream forward keeps
        self.captured = {}  # layer -> residual stream [T, H] after it, of the last chunk

    # One chunk of consecutive tokens; returns the final-normalised hidden [T, H].
    # rope_positions [T, 3] gives each token's three rotary positions;
    # embeddings (columns, rows [n, H]) replace the token embeddings of those
    # chunk columns (a vision encoder's output).
    def forward(self, tokens, rope_positions=None, embeddings=None):
        cfg, r = self.cfg, self.r
        tokens = np.asarray(tokens, dtype=np.int64)
        if tokens.size == 0 or tokens.min() < 0 or tokens.max() >= cfg.vocab:
            raise ValueError("token ids must be non-empty and below the vocabulary size")
        positions = self.position + np.arange(tokens.size)
        if rope_positions is None:
            rope_positions = np.stack([positions + self.rope_delta] * 3, axis=1)
        x = r(self.w.embedding[tokens])
        if embeddings is not None:
            columns, rows = embeddings
            x[columns] = r(np.asarray(rows, dtype=np.float64))
        for i, kind in enumerate(cfg.layer_types):
            w = self.w.layers[i]
            normed = r(_rmsnorm(x, w["input_norm"], cfg.eps, True))
            if kind == "full_attention":
                mixed = self._attention(i, w, normed, positions, rope_positions)
            else:
                mixed = self._gated_delta_net(i, w, normed)
            x = r(x + mixed)
            normed = r(_rmsnorm(x, w["post_attention_norm"], cfg.eps, True))
            x = r(x + (self._moe(i, w, normed, positions) if cfg.moe else self._dense(w, normed)))
            if i in self.capture_layers:
                self.captured[i] = x
        self.position += tokens.size
        return r(_rmsnorm(x, self.w.final_norm, cfg.eps, True))

    def logits(self, final_hidden, domain=None):
        """The logits of the head's rows [0, domain) (every row without a domain)."""
        return self.r(self.w.head.project(final_hidden, domain))

    def _rope(self, x, rope_positions):
        cfg = self.cfg
        half = cfg.rotary_dim // 2
        i = np.arange(half)
        inv_freq = f32(cfg.theta ** (-2.0 * i / cfg.rotary_dim))
        pos = rope_positions[:, cfg.axis_table]  # [T, half]
        angle = f32(pos * inv_freq).astype(np.float64)
        cos, sin = np.cos(angle)[:, None, :], np.sin(angle)[:, None, :]
        a, b = x[..., :half], x[..., half : cfg.rotary_dim]
        out = x.copy()
        out[..., :half] = a * cos - b * sin
        out[..., half : cfg.rotary_dim] = a * sin + b * cos
        return self.r(out)

    def _attention(self, i, w, normed, positions, rope_positions):
        cfg, r = self.cfg, self.r
        t, d, hq, hkv = normed.shape[0], cfg.head_dim, cfg.heads, cfg.kv_heads
        q = r(normed @ w["attention/query"].T).reshape(t, hq, d)
        k = r(normed @ w["attention/key"].T).reshape(t, hkv, d)
        gate = r(normed @ w["attention/gate"].T).reshape(t, hq, d)
        v = r(normed @ w["attention/value"].T).reshape(t, hkv, d)
        q = self._rope(r(_rmsnorm(q, w["attention/query_norm"], cfg.eps, True)), rope_positions)
        k = self._rope(r(_rmsnorm(k, w["attention/key_norm"], cfg.eps, True)), rope_positions)
        k_stored, v_stored = kv_codec.store(self.kv_dtype, k, v)
        old_k, old_v = self.kv.get(i, (np.zeros((0, hkv, d)), np.zeros((0, hkv, d))))
        keys, values = np.concatenate([old_k, k_stored]), np.concatenate([old_v, v_stored])
        self.kv[i] = (keys, values)
        out = causal_attention(q, keys, values, positions, float(np.float32(1.0 / np.sqrt(d))))
        gated = r(r(out) * sigmoid(gate))
        return gated.reshape(t, hq * d) @ w["attention/output"].T

    def _gated_delta_net(self, i, w, normed):
        cfg, r = self.cfg, self.r
        t = normed.shape[0]
        hk, dk, hv, dv, width = cfg.key_heads, cfg.key_dim, cfg.value_heads, cfg.value_dim, cfg.conv_width
        g = -np.exp(w["gdn/a_log"]) * softplus(normed @ w["gdn/a_projection"].T + w["gdn/dt_bias"])  # [T, Hv]
        beta = sigmoid(normed @ w["gdn/b_projection"].T)
        projected = r(normed @ np.concatenate([w["gdn/query"], w["gdn/key"], w["gdn/value"]]).T)  # [T, C]
        z = r(normed @ w["gdn/z"].T).reshape(t, hv, dv)
        history = np.concatenate([self.conv.get(i, np.zeros((width - 1, cfg.conv_channels))), projected])
        self.conv[i] = history[-(width - 1) :].copy()
        taps = w["gdn/convolution"]  # [width, C]; tap width - 1 applies to the current input
        acc = sum(taps[j] * history[j : j + t] for j in range(width))
        mixed = r(silu(acc))
        q = mixed[:, : hk * dk].reshape(t, hk, dk)
        k = mixed[:, hk * dk : 2 * hk * dk].reshape(t, hk, dk)
        v = mixed[:, 2 * hk * dk :].reshape(t, hv, dv)
        q = q / np.sqrt(np.sum(q * q, axis=-1, keepdims=True) + 1e-6)
        k = k / np.sqrt(np.sum(k * k, axis=-1, keepdims=True) + 1e-6)
        state = self.state.get(i, np.zeros((hv, dv, dk)))
        out, state = gated_delta_rule(q, k, v, g, beta, state, float(np.float32(1.0 / np.sqrt(dk))))
        self.state[i] = state
        gated = r(_rmsnorm(r(out), w["gdn/norm"], cfg.eps, False) * silu(z))
        return gated.reshape(t, hv * dv) @ w["gdn/output"].T

    def _dense(self, w, normed):
        act = self.r(silu(normed @ w["mlp/gate"].T) * (normed @ w["mlp/up"].T))
        return act @ w["mlp/down"].T

    def _moe(self, layer, w, normed, positions):
        cfg = self.cfg
        scores = normed @ w["moe/router"].T  # [T, E]
        for s, position in enumerate(positions):
            self.router_scores[(layer, int(position))] = scores[s]
        shared_scale = sigmoid(normed @ w["moe/shared_score"].T)[:, 0]
        sg, su, sd = w["moe/shared"]
        shared = (silu(normed @ sg.T) * (normed @ su.T)) @ sd.T
        tokens = normed.shape[0]
        chosen = np.empty((tokens, cfg.top_k), dtype=np.int64)
        alpha = np.empty((tokens, cfg.top_k))
        for s in range(tokens):
            order = np.lexsort((np.arange(cfg.experts), -scores[s]))
            chosen[s] = order[: cfg.top_k]
            if cfg.top_k < cfg.experts:
                margin = scores[s, order[cfg.top_k - 1]] - scores[s, order[cfg.top_k]]
                self.min_routing_margin = min(self.min_routing_margin, margin)
            e = np.exp(scores[s, chosen[s]] - scores[s, chosen[s, 0]])
            alpha[s] = e / e.sum()
        # Each taken expert is read once for all its tokens; the terms are
        # then added in each token's order of choice.
        terms = np.empty((tokens, cfg.top_k, cfg.hidden))
        for x in np.unique(chosen):
            gate, up, down = w["moe/experts"][int(x)]
            for s, rank in zip(*np.nonzero(chosen == x)):
                terms[s, rank] = alpha[s, rank] * (down @ (silu(gate @ normed[s]) * (up @ normed[s])))
        out = np.empty_like(normed)
        for s in range(tokens):
            total = np.zeros(cfg.hidden)
            for rank in range(cfg.top_k):
                total += terms[s, rank]
            out[s] = total + shared_scale[s] * shared[s]
        return out

"""The model's multi-token-prediction (MTP) head, computed directly from its
definition, as the oracle of the engine's MTP drafts.

The head is one more full-attention decoder layer with its own KV cache. Its
column at position t joins the embedding of the token that follows t with
the target's final-normalised hidden state at t:
  x = input_projection . [rmsnorm(embedding, embedding_norm),
                          rmsnorm(hidden, hidden_norm)]
then runs the layer (x += attention(rmsnorm(x, input_norm)); x +=
ffn(rmsnorm(x, post_attention_norm))) and gives rmsnorm(x, final_norm), whose
argmax through the target's output head over the token domain is the draft.
Every norm scales by (1 + w). Rounding points as in text_model.py.

Drafts after a prompt of N tokens whose next token is s: the head runs over
the prompt columns (hidden t with token t + 1, the last with s), the last
column's proposal is draft 1; draft j + 1 comes from one more column at
position N + j - 1 pairing draft j with the previous MTP hidden."""
import numpy as np

from text_model import TextModel, _rmsnorm


class MtpWeights:
    """The MTP parameters (float64), with the layer's parameters keyed as a
    text layer's, so the text layer's mixer and FFN code runs them."""

    def __init__(self, artifact, cfg):
        p = artifact.parameter
        h = cfg.hidden
        self.input_projection = p("mtp/input_projection", (h, 2 * h))
        self.embedding_norm = p("mtp/embedding_norm", (h,))
        self.hidden_norm = p("mtp/hidden_norm", (h,))
        self.final_norm = p("mtp/final_norm", (h,))
        pre = "mtp/layers/0/"
        q, kv, d = cfg.heads * cfg.head_dim, cfg.kv_heads * cfg.head_dim, cfg.head_dim
        w = {"input_norm": p(pre + "input_norm", (h,)), "post_attention_norm": p(pre + "post_attention_norm", (h,))}
        for name, rows in (("query", q), ("key", kv), ("gate", q), ("value", kv)):
            w["attention/" + name] = p(pre + "attention/" + name, (rows, h))
        w["attention/query_norm"] = p(pre + "attention/query_norm", (d,))
        w["attention/key_norm"] = p(pre + "attention/key_norm", (d,))
        w["attention/output"] = p(pre + "attention/output", (h, q))
        if cfg.moe:
            m, e, s = pre + "moe/", cfg.expert_width, cfg.shared_width
            w["moe/router"] = p(m + "router", (cfg.experts, h))
            w["moe/shared_score"] = p(m + "shared_score", (1, h))
            w["moe/experts"] = [(p(f"{m}experts/{x}/gate", (e, h)), p(f"{m}experts/{x}/up", (e, h)),
                                 p(f"{m}experts/{x}/down", (h, e))) for x in range(cfg.experts)]
            w["moe/shared"] = (p(m + "shared/gate", (s, h)), p(m + "shared/up", (s, h)), p(m + "shared/down", (h, s)))
        else:
            w["mlp/gate"] = p(pre + "mlp/gate", (cfg.intermediate, h))
            w["mlp/up"] = p(pre + "mlp/up", (cfg.intermediate, h))
            w["mlp/down"] = p(pre + "mlp/down", (h, cfg.intermediate))
        self.layer = w


class MtpModel:
    """One sequence's MTP head; keeps the head's KV cache (positions 0, 1, ...
    in order, as the columns are run)."""

    def __init__(self, cfg, text_weights, mtp_weights, kv_dtype, rounding):
        self.cfg, self.text, self.w, self.r = cfg, text_weights, mtp_weights, rounding
        # The text layer code over the MTP layer: attention layer 0 keeps the
        # head's KV cache.
        self.layer = TextModel(cfg, text_weights, kv_dtype, rounding)
        self.position = 0

    def forward(self, next_tokens, hidden):
        """Columns at positions position .. position + T - 1: next_tokens [T]
        (the token after each position), hidden [T, H] (the target's
        final-normalised hidden at each position). Returns the MTP hidden [T, H]."""
        cfg, r, w = self.cfg, self.r, self.w
        tokens = np.asarray(next_tokens, dtype=np.int64)
        if tokens.size == 0 or tokens.min() < 0 or tokens.max() >= cfg.vocab:
            raise ValueError("MTP token ids must be non-empty and below the vocabulary size")
        hidden = np.asarray(hidden, dtype=np.float64).reshape(tokens.size, cfg.hidden)
        positions = self.position + np.arange(tokens.size)
        rope_positions = np.stack([positions] * 3, axis=1)
        embedded = r(_rmsnorm(r(self.text.embedding[tokens]), w.embedding_norm, cfg.eps, True))
        normed_hidden = r(_rmsnorm(hidden, w.hidden_norm, cfg.eps, True))
        x = r(np.concatenate([embedded, normed_hidden], axis=1) @ w.input_projection.T)
        lw = w.layer
        a = r(_rmsnorm(x, lw["input_norm"], cfg.eps, True))
        x = r(x + self.layer._attention(0, lw, a, positions, rope_positions))
        n = r(_rmsnorm(x, lw["post_attention_norm"], cfg.eps, True))
        x = r(x + (self.layer._moe(0, lw, n, positions) if cfg.moe else self.layer._dense(lw, n)))
        self.position += tokens.size
        return r(_rmsnorm(x, w.final_norm, cfg.eps, True))

    def logits(self, mtp_hidden, domain=None):
        """The logits of the target head's rows [0, domain) (every row without a domain)."""
        return self.r(self.text.head.project(mtp_hidden, domain))


def prompt_drafts(model, prompt, target_hidden, next_token, window, domain, chunk=0, fed=None):
    """The W drafts after a prompt: target_hidden [N, H] of the prompt's
    columns, next_token the token after the prompt. The prompt's MTP columns
    run in chunks of `chunk` (0: all at once); with `fed`, draft j + 1 is
    computed from fed[j] instead of draft j. Returns (drafts, the logits
    [W, domain] each came from)."""
    n = len(prompt)
    following = list(prompt[1:]) + [next_token]
    chunk = chunk or n
    for begin in range(0, n, chunk):
        end = min(begin + chunk, n)
        mtp_hidden = model.forward(following[begin:end], target_hidden[begin:end])
    previous = mtp_hidden[-1:]
    drafts, rows = [], []
    for j in range(window):
        row = model.logits(previous, domain)[0]
        rows.append(row)
        drafts.append(int(np.argmax(row[:domain])))
        if j + 1 < window:
            previous = model.forward([fed[j] if fed else drafts[-1]], previous)
    return drafts, np.stack(rows)

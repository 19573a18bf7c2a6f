"""Reference forward pass of a Qwen3.5 text model stored in a .drelix artifact,
written with numpy and sharing nothing with the engine; tests use it as an
oracle for the engine's logits, greedy tokens and log-probabilities.

Usage (with the project venv's python):

  reference_forward.py ARTIFACT --kv-dtype {bf16,int8,fp8,nvfp4,k8v4}
      --tokens 1,2,3 [--chunk N] [--steps N] [--top-k N] [--full-logits | --domain-logits]
      [--token-domain N] [--forced 4,5] [--score] [--mtp-drafts W]
      [--media FILE]
  reference_forward.py --serve

With --serve, the process answers requests read from its standard input,
on its standard output, until its input ends (one process kept for many runs, so the interpreter's start and
each artifact's weight decoding are paid once): a request is one line holding
the JSON array of the arguments above, its answer one line, "ok " followed by
the record exactly as a one-shot run prints it, or "error " followed by a
JSON string of what a one-shot run would have printed to standard error. The
last few artifacts stay decoded (read-only) between requests.

With --media, FILE is a JSON object describing a prompt with images or
video: {"rope_positions": 3 x N ints (plane-major: temporal, height,
width), "rope_delta": the RoPE delta of the tokens after the prompt,
"positions": prompt positions of the media tokens, "embeddings": one row of
hidden-size floats per media token}. The media tokens' embeddings are those
rows (a vision encoder's output, given as input) and every prompt token
rotates at its three positions; generated tokens rotate at position + delta
on every axis.

Generation (default): the prompt `--tokens` is run in chunks of `--chunk`
tokens (default: the whole prompt at once), then `--steps` greedy steps
(default 1), each one token. Step 0's logits are those of the last prompt
token; step s > 0 feeds the greedy id of step s - 1, or with `--forced` the
given id s - 1 (for instance the engine's own choices, so that every step
stays comparable after a near tie; the steps are then one more than the
forced ids). Prints one JSON object:

  {"mode": "generate", "kv_dtype", "token_domain", "vocab",
   "tolerance": absolute bound on |engine logit - reference logit|,
   "greedy_ids": [...], "min_routing_margin", "routing_score_deviation",
   "routing_stable" (MoE models; see the tolerance; null, null, true for
   dense models),
   "steps": [{"position", "greedy", "margin": top1 - top2 logit,
              "decisive": margin > 2 x tolerance (the engine must pick the
                          same id; otherwise either of the near-tied ids),
              "top": [[id, logit], ...] (best first, --top-k entries, 8 by
                     default), "digest": {"sum", "sum_abs", "l2"} over the
                     token-domain rows, "logits": [...] with --full-logits
                     (every vocabulary row) or --domain-logits (the token
                     domain's rows),
              "deviation": the measured rounding deviation (see below)}]}

With --dflash-drafts W (models with a DFlash head), "dflash" holds the W
drafts of the block draft head after the prompt, anchored on step 0's greedy
id, in the form of "mtp" below (see dflash_model.py).

With --mtp-drafts W (models with an MTP head), the object also holds the
W drafts the MTP head proposes after the prompt, whose next token is step
0's greedy id (see mtp_model.py):

  "mtp": {"drafts": [...], "tolerance": as below, for the drafts' logits,
          "steps": [{"draft", "margin", "decisive", "top"}]}

Scoring (--score): log-probabilities of tokens[i] given tokens[0..i-1] for
i >= 1, the prompt run in chunks as above:

  {"mode": "score", "kv_dtype", "token_domain", "tolerance" (for
   log-probabilities), "logprobs": [...], "argmax": [...], ...}

Greedy ids and log-probabilities range over the first `token_domain` rows
(default: the ids the artifact's tokenizer defines).

Scope: the text backbone of dense and MoE models, their MTP head and the
DFlash block draft head over text positions (all three rotary axes equal),
and the text backbone over a media prompt whose vision embeddings are given;
not the DFlash2 head, no vision encoder (see vision_forward.py). Weights are
decoded to float64 when used: the artifact keeps decoded what fits a few
gigabytes and decodes the rest (the large matrices of the production
geometries) at each use, the embedding rows per token and the output head's
rows of the token domain once (artifact.py, text_model.py), so one run of
the 5120-wide geometry with its 248320-row vocabulary stays below about 6 GB.

Tolerance. The pass is computed twice over the same tokens: once rounding to
BF16 at every point where the engine stores a BF16 activation (the reported
logits), once in float64 with no activation rounding (weights and KV-cache
codes as stored). Their largest logit difference d, taken over all steps, is
the effect of all those roundings together; the engine performs roundings of
the same precision at the same points (some placed differently inside fused
operations, some finer, such as TF32 products), so its own deviation from the
float64 pass is of the same size, and its distance from the reported logits
is at most about 2d. The tolerance is 3d (a third for the placement
differences) plus one BF16 unit in the last place of the largest logit
magnitude (both sides round the logits to BF16). For log-probabilities the
bound doubles (the target logit and the log-sum-exp each move by at most the
logit tolerance). MoE routing is a discontinuity the bound does not cover:
min_routing_margin is the smallest gap between the last selected and the
first unselected expert score over all tokens and layers,
routing_score_deviation the largest router-score difference between the two
passes, and routing_stable says that every gap exceeds three times that
difference; when it is false a rounding can switch experts and the engine may
legitimately differ by more than the tolerance (choose other tokens)."""
import argparse
import json
import math
import os
import sys

# The matrices are small: one BLAS thread is fastest, and keeps parallel test
# runs from oversubscribing the machine.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numerics  # noqa: E402
from artifact import Artifact  # noqa: E402
from kv_codec import KV_DTYPES  # noqa: E402
from dflash_model import DFlashModel, DraftConfig, DraftWeights  # noqa: E402
from mtp_model import MtpModel, MtpWeights, prompt_drafts  # noqa: E402
from text_model import Config, TextModel, Weights  # noqa: E402


def token_domain(artifact):
    """The number of ids the tokenizer defines (its ids are dense)."""
    document = json.loads(artifact.resource("text", "tokenizer.json"))
    ids = set(document["model"]["vocab"].values()) | {t["id"] for t in document.get("added_tokens", [])}
    return max(ids) + 1


def load(path):
    artifact = Artifact(path)
    cfg = Config(artifact.config("text"))
    return artifact, cfg, Weights(artifact, cfg)


def prompt_chunks(model, prompt, chunk, media=None):
    """Runs the prompt in chunks; yields each chunk's final hidden [T, H]."""
    n = len(prompt)
    if media is not None:
        planes = np.asarray(media["rope_positions"], dtype=np.int64).reshape(3, n)
        given = dict(zip(media["positions"], media["embeddings"]))
        model.rope_delta = int(media["rope_delta"])
    for begin in range(0, n, chunk):
        end = min(n, begin + chunk)
        if media is None:
            yield model.forward(prompt[begin:end])
            continue
        columns = [p - begin for p in range(begin, end) if p in given]
        rows = [given[begin + c] for c in columns]
        yield model.forward(prompt[begin:end], planes[:, begin:end].T, (columns, rows) if columns else None)


def run_sequence(cfg, weights, kv_dtype, rounding, prompt, chunk, forced, columns="last", media=None, domain=None):
    """Runs the prompt in chunks and then each forced token alone.

    Returns (logits after the prompt and after each forced token, model), or
    with columns == "all" the logits of every prompt column; of the head's
    rows [0, domain) (every row without a domain)."""
    model = TextModel(cfg, weights, kv_dtype, rounding)
    rows = []
    for hidden in prompt_chunks(model, prompt, chunk, media):
        rows.append(model.logits(hidden if columns == "all" else hidden[-1:], domain))
    if columns != "all":
        rows = rows[-1:]
    for token in forced:
        rows.append(model.logits(model.forward([token]), domain))
    return np.concatenate(rows), model


def prompt_hidden(cfg, weights, kv_dtype, rounding, prompt, chunk):
    """The final-normalised hidden [N, H] of every prompt column and the model."""
    model = TextModel(cfg, weights, kv_dtype, rounding)
    hidden = [model.forward(prompt[begin : begin + chunk]) for begin in range(0, len(prompt), chunk)]
    return np.concatenate(hidden), model


def mtp_drafts(loaded, args, domain, next_token):
    """The MTP drafts after the prompt, from the rounded pass, with their
    margins and the tolerance measured against the float64 pass (fed the
    same drafts, so the two stay comparable after a near tie)."""
    cfg, weights, mtp = loaded.cfg, loaded.weights, loaded.mtp()
    runs = {}
    fed = None
    for name, rounding in (("device", numerics.bf16), ("exact", numerics.identity)):
        hidden, _ = prompt_hidden(cfg, weights, args.kv_dtype, rounding, args.tokens, args.chunk)
        model = MtpModel(cfg, weights, mtp, args.kv_dtype, rounding)
        runs[name] = prompt_drafts(model, args.tokens, hidden, next_token, args.mtp_drafts, domain, args.chunk, fed)
        fed = runs[name][0]
    drafts, rows = runs["device"]
    return draft_steps(drafts, rows, runs["exact"][1], domain, args.top_k)


def draft_steps(drafts, rows, exact, domain, top_k):
    """The tolerance of draft logits against the float64 pass and each
    draft's margin, decisiveness and top entries."""
    deviation = float(np.max(np.abs(rows[:, :domain] - exact[:, :domain])))
    tolerance = 3.0 * deviation + bf16_ulp(float(np.max(np.abs(rows[:, :domain]))))
    steps = []
    for draft, row in zip(drafts, rows):
        valid = row[:domain]
        order = np.lexsort((np.arange(domain), -valid))
        margin = float(valid[order[0]] - valid[order[1]]) if domain > 1 else math.inf
        steps.append({"draft": draft, "margin": margin, "decisive": margin > 2.0 * tolerance,
                      "top": [[int(i), float(valid[i])] for i in order[:top_k]]})
    return {"drafts": drafts, "tolerance": tolerance, "steps": steps}


def dflash_drafts(loaded, args, domain, anchor):
    """The DFlash drafts after the prompt (anchor: the token after it), from
    the rounded pass, with the tolerance against the float64 pass."""
    cfg, weights = loaded.cfg, loaded.weights
    draft_cfg, draft_weights = loaded.dflash()
    runs = {}
    for name, rounding in (("device", numerics.bf16), ("exact", numerics.identity)):
        model = TextModel(cfg, weights, args.kv_dtype, rounding)
        model.capture_layers = tuple(draft_cfg.target_layers)
        draft = DFlashModel(draft_cfg, weights, draft_weights, rounding)
        for begin in range(0, len(args.tokens), args.chunk):
            model.forward(args.tokens[begin : begin + args.chunk])
            draft.append(np.concatenate([model.captured[i] for i in draft_cfg.target_layers], axis=1))
        runs[name] = draft.propose(anchor, args.dflash_drafts, domain)
    drafts, rows = runs["device"]
    return draft_steps(drafts, rows, runs["exact"][1], domain, args.top_k)


def bf16_ulp(x):
    x = max(abs(x), 2.0 ** -126)
    return 2.0 ** (math.floor(math.log2(x)) - 7)


def generate(cfg, weights, args, domain):
    device = TextModel(cfg, weights, args.kv_dtype, numerics.bf16)
    logits, ids = [], []
    prompt = args.tokens
    for hidden in prompt_chunks(device, prompt, args.chunk, args.media):
        pass
    # The rows past the token domain only to print whole rows.
    printed = None if args.full_logits else domain
    row = device.logits(hidden[-1:], printed)[0]
    fed = []
    for step in range(args.steps):
        logits.append(row)
        ids.append(int(np.argmax(row[:domain])))
        if step + 1 < args.steps:
            fed.append(args.forced[step] if args.forced else ids[-1])
            row = device.logits(device.forward([fed[-1]]), printed)[0]
    exact, exact_model = run_sequence(cfg, weights, args.kv_dtype, numerics.identity, prompt, args.chunk, fed,
                                      media=args.media, domain=domain)
    deviations = [float(np.max(np.abs(a[:domain] - b[:domain]))) for a, b in zip(logits, exact)]
    peak = max(float(np.max(np.abs(row[:domain]))) for row in logits)
    tolerance = 3.0 * max(deviations) + bf16_ulp(peak)
    steps = []
    for s, row in enumerate(logits):
        valid = row[:domain]
        order = np.lexsort((np.arange(domain), -valid))
        margin = float(valid[order[0]] - valid[order[1]]) if domain > 1 else math.inf
        entry = {
            "position": len(prompt) - 1 + s,
            "greedy": ids[s],
            "margin": margin,
            "decisive": margin > 2.0 * tolerance,
            "top": [[int(i), float(valid[i])] for i in order[: args.top_k]],
            "digest": {"sum": float(valid.sum()), "sum_abs": float(np.abs(valid).sum()),
                       "l2": float(np.sqrt(np.sum(valid * valid)))},
            "deviation": deviations[s],
        }
        if args.full_logits or args.domain_logits:
            entry["logits"] = [float(v) for v in (row if args.full_logits else valid)]
        steps.append(entry)
    result = {"mode": "generate", "greedy_ids": ids, "tolerance": tolerance, "steps": steps}
    result.update(routing(cfg, device, exact_model))
    return result


def routing(cfg, device, exact):
    """How near the MoE routing decisions are to switching experts: the
    smallest gap between the last selected and the first unselected expert
    score, the largest router-score difference between the rounded and the
    float64 pass, and whether every gap exceeds three times that difference
    (then roundings like the engine's cannot switch an expert)."""
    if not cfg.moe or math.isinf(device.min_routing_margin):
        return {"min_routing_margin": None, "routing_score_deviation": None, "routing_stable": True}
    deviation = max(float(np.max(np.abs(device.router_scores[key] - exact.router_scores[key])))
                    for key in device.router_scores)
    margin = float(device.min_routing_margin)
    return {"min_routing_margin": margin, "routing_score_deviation": deviation,
            "routing_stable": margin > 3.0 * deviation}


def log_softmax_at(rows, targets, domain):
    valid = rows[:, :domain]
    peak = valid.max(axis=1, keepdims=True)
    lse = np.log(np.exp(valid - peak).sum(axis=1)) + peak[:, 0]
    return valid[np.arange(len(targets)), targets] - lse


def score(cfg, weights, args, domain):
    tokens = args.tokens
    if len(tokens) < 2:
        raise ValueError("scoring needs at least two tokens")
    if max(tokens) >= domain:
        raise ValueError("scored tokens must lie in the token domain")
    runs = {}
    for name, rounding in (("device", numerics.bf16), ("exact", numerics.identity)):
        runs[name] = run_sequence(cfg, weights, args.kv_dtype, rounding, tokens, args.chunk, [], columns="all",
                                  domain=domain)
    device, model = runs["device"]
    exact, exact_model = runs["exact"]
    targets = np.array(tokens[1:])
    logprobs = log_softmax_at(device[:-1], targets, domain)
    deviation = float(np.max(np.abs(device[:-1, :domain] - exact[:-1, :domain])))
    tolerance = 2.0 * (3.0 * deviation + bf16_ulp(float(np.max(np.abs(device[:-1, :domain])))))
    result = {"mode": "score", "tolerance": tolerance, "deviation": deviation,
              "logprobs": [float(v) for v in logprobs],
              "argmax": [int(np.argmax(row[:domain])) for row in device[:-1]]}
    result.update(routing(cfg, model, exact_model))
    return result


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("artifact")
    parser.add_argument("--kv-dtype", choices=KV_DTYPES, default="bf16")
    parser.add_argument("--tokens", required=True, type=lambda s: [int(t) for t in s.split(",") if t])
    parser.add_argument("--chunk", type=int, default=0, help="prefill chunk size (0: whole prompt)")
    parser.add_argument("--steps", type=int, default=1)
    parser.add_argument("--top-k", type=int, default=8)
    logits = parser.add_mutually_exclusive_group()
    logits.add_argument("--full-logits", action="store_true")
    logits.add_argument("--domain-logits", action="store_true")
    parser.add_argument("--token-domain", type=int, default=0)
    parser.add_argument("--forced", type=lambda s: [int(t) for t in s.split(",") if t], default=[],
                        help="ids fed after each step instead of the greedy ones")
    parser.add_argument("--score", action="store_true")
    parser.add_argument("--mtp-drafts", type=int, default=0, help="MTP drafts after the prompt (1..5)")
    parser.add_argument("--dflash-drafts", type=int, default=0, help="DFlash drafts after the prompt (1..15)")
    parser.add_argument("--media", help="JSON file: rotary positions and vision embeddings of the prompt")
    args = parser.parse_args(argv)
    if not args.tokens:
        parser.error("--tokens needs at least one id")
    if args.chunk < 0 or args.steps < 1 or args.top_k < 1:
        parser.error("--chunk must be >= 0, --steps and --top-k >= 1")
    if args.forced:
        if args.steps not in (1, len(args.forced) + 1):
            parser.error("--forced gives steps - 1 ids")
        args.steps = len(args.forced) + 1
    if args.mtp_drafts and (args.score or not 1 <= args.mtp_drafts <= 5):
        parser.error("--mtp-drafts takes 1..5 drafts and generation mode")
    if args.dflash_drafts and (args.score or not 1 <= args.dflash_drafts <= 15):
        parser.error("--dflash-drafts takes 1..15 drafts and generation mode")
    args.chunk = args.chunk or len(args.tokens)
    if args.media:
        if args.score or args.mtp_drafts:
            parser.error("--media takes generation mode without --mtp-drafts")
        with open(args.media, encoding="utf-8") as f:
            args.media = json.load(f)
        n = len(args.tokens)
        if len(args.media["rope_positions"]) != 3 * n or len(args.media["positions"]) != len(
                args.media["embeddings"]) or any(not 0 <= p < n for p in args.media["positions"]):
            parser.error("--media does not describe the prompt")
    return args


class Loaded:
    """An artifact opened for runs: its text configuration, the decoded text
    weights and, once asked for, the MTP and DFlash heads' weights."""

    def __init__(self, path):
        self.artifact, self.cfg, self.weights = load(path)
        self._domain = self._mtp = self._dflash = None

    def domain(self):
        if self._domain is None:
            self._domain = token_domain(self.artifact)
        return self._domain

    def mtp(self):
        if self._mtp is None:
            self._mtp = MtpWeights(self.artifact, self.cfg)
        return self._mtp

    def dflash(self):
        if self._dflash is None:
            draft_cfg = DraftConfig(self.artifact.config("dflash"), self.cfg.hidden)
            self._dflash = (draft_cfg, DraftWeights(self.artifact, draft_cfg))
        return self._dflash


def run(args, loaded):
    """The record of one request (parsed arguments) over an opened artifact."""
    cfg, weights = loaded.cfg, loaded.weights
    domain = args.token_domain or loaded.domain()
    if not 1 <= domain <= cfg.vocab:
        raise ValueError("token domain must lie in [1, vocab_size]")
    result = score(cfg, weights, args, domain) if args.score else generate(cfg, weights, args, domain)
    if args.mtp_drafts:
        result["mtp"] = mtp_drafts(loaded, args, domain, result["greedy_ids"][0])
    if args.dflash_drafts:
        result["dflash"] = dflash_drafts(loaded, args, domain, result["greedy_ids"][0])
    result.update({"kv_dtype": args.kv_dtype, "token_domain": domain, "vocab": cfg.vocab})
    return json.dumps(result, separators=(",", ":"))  # one C-encoded string


def _freeze(value):
    """Makes every array reachable from value read-only, so that a run that
    wrote into a kept weight would fail instead of changing later runs."""
    if isinstance(value, np.ndarray):
        value.flags.writeable = False
    elif isinstance(value, (list, tuple)):
        for item in value:
            _freeze(item)
    elif isinstance(value, dict):
        for item in value.values():
            _freeze(item)
    elif hasattr(value, "__dict__"):
        _freeze(vars(value))


class Cache:
    """The artifacts a serving process keeps open, the most recently used
    last. An artifact is known by its path and its file's identity, size and
    modification time, so a file rewritten at the same path is opened anew."""

    KEEP = 4

    def __init__(self):
        self.entries = {}

    def get(self, path):
        st = os.stat(path)
        key = (os.path.realpath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
        loaded = self.entries.pop(key, None)
        if loaded is None:
            loaded = Loaded(path)
            while len(self.entries) >= self.KEEP:
                del self.entries[next(iter(self.entries))]
        self.entries[key] = loaded
        return loaded


def serve(requests, answers):
    """Answers requests until the end of its input: each request is one line
    holding a JSON array of command-line arguments (as main takes them), each
    answer one line, "ok " and the record exactly as a one-shot run prints it,
    or "error " and a JSON string with the failure's message (what a one-shot
    run would have printed to standard error)."""
    import contextlib
    import io
    import traceback

    cache = Cache()
    for line in requests:
        errors = io.StringIO()
        try:
            with contextlib.redirect_stderr(errors):
                args = parse_args(json.loads(line))
                loaded = cache.get(args.artifact)
                _freeze(loaded)
                answer = "ok " + run(args, loaded)
        except SystemExit:  # argparse has written why to the redirected stderr
            answer = "error " + json.dumps(errors.getvalue() or "invalid arguments")
        except Exception:  # noqa: BLE001 - every failure is the request's answer
            answer = "error " + json.dumps(errors.getvalue() + traceback.format_exc())
        answers.write((answer + "\n").encode("utf-8"))
        answers.flush()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv == ["--serve"]:
        # The requests and answers go over the descriptor that was standard
        # input and output; anything else printed goes to standard error.
        requests, answers = os.fdopen(os.dup(0), "rb"), os.fdopen(os.dup(1), "wb")
        os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
        os.dup2(2, 1)
        serve(requests, answers)
        return
    args = parse_args(argv)
    sys.stdout.write(run(args, Loaded(args.artifact)))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

"""Checks of the reference forward pass that need no engine.

  selftest.py checks
      KV-cache codec cases, row-range decoding, attention against a brute-force formulation, the
      delta rule against its matrix form, rotary embedding properties, MoE
      routing.
  selftest.py decoders ARTIFACT EXPECTED_JSON
      every tensor of ARTIFACT decodes to the values EXPECTED_JSON lists
      ({"object id": {"decoded": [...], "original": [...]}, ...}, row-major),
      and stays within its format's rounding of the original values.
  selftest.py smoke ARTIFACT...
      the forward pass runs on each model; chunked prefill gives the same
      logits as one-shot prefill; scoring agrees with generation, forced
      steps included; the logit tolerance admits a pass that rounds values
      up to half a unit away and refuses passes with plain faults; on models
      with an MTP head, the drafts after the prompt do not depend on the
      chunking and feeding a draft back reproduces the next one.
  selftest.py rows ARTIFACT...
      the records of a run (generation with every logit printed, and the
      MTP drafts on models with an MTP head) are the same bytes when every
      matrix is decoded by rows at each use, as the large matrices of the
      production geometries are, as when the matrices are kept decoded.
Prints "ok" when every check passes; a failed check raises."""
import copy
import math
import os
import sys

# The matrices are small: one BLAS thread is fastest, and keeps parallel test
# runs from oversubscribing the machine.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import artifact  # noqa: E402
import kv_codec  # noqa: E402
import mtp_model  # noqa: E402
import numerics  # noqa: E402
import reference_forward  # noqa: E402
import weight_formats  # noqa: E402
from artifact import Artifact  # noqa: E402
from text_model import Config, TextModel, causal_attention, gated_delta_rule  # noqa: E402


def close(a, b, tol, what):
    diff = float(np.max(np.abs(np.asarray(a) - np.asarray(b))))
    if not diff <= tol:
        raise AssertionError(f"{what}: difference {diff} exceeds {tol}")


def check_bf16_rounding(rng):
    """numpy's BF16 rounding against ml_dtypes' cast: ties to even, carries
    into the exponent, overflow to infinity, subnormals, NaN."""
    import ml_dtypes

    edges = [0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00008000, 0x00018000, 0x3F808000,
             0x3F818000, 0x3F808001, 0x3FFFFFFF, 0x7F7F7FFF, 0x7F7F8000, 0x7F7FFFFF, 0xFF7FFFFF,
             0x7F800000, 0xFF800000, 0x7F800001, 0x7FC00000, 0xFFFFFFFF]
    bits = np.concatenate([np.array(edges, dtype=np.uint32),
                           rng.integers(0, 2 ** 32, size=1 << 16, dtype=np.uint64).astype(np.uint32)])
    x = bits.view(np.float32)
    with np.errstate(invalid="ignore"):  # casts of NaN payloads
        got = numerics.bf16(x)
        expected = x.astype(ml_dtypes.bfloat16).astype(np.float64)
    same = (got.view(np.uint64) == expected.view(np.uint64)) | (np.isnan(got) & np.isnan(expected))
    if not same.all():
        first = int(np.argmin(same))
        raise AssertionError(f"BF16 rounding of {int(bits[first]):#010x}: {got[first]} != {expected[first]}")
    close(numerics.bf16(1.00390625), 1.0, 0, "a scalar tie rounds to even")



def check_fp8_fp4_codes(rng):
    """numpy's E4M3 and E2M1 rounding and E4M3 decoding against ml_dtypes:
    every code decoded; ties to even, saturation, subnormals, signed zeros and
    (E4M3) NaN in the rounding. E2M1 has no NaN code: ml_dtypes turns NaN into
    zero, the reference keeps it NaN so that it cannot hide."""
    import ml_dtypes

    def same(got, expected):
        return (got.view(np.uint64) == expected.view(np.uint64)) | (np.isnan(got) & np.isnan(expected))

    codes = np.arange(256, dtype=np.uint8)
    with np.errstate(invalid="ignore"):
        decoded = codes.view(ml_dtypes.float8_e4m3fn).astype(np.float64)
    ok = same(numerics.e4m3_bits_to_float(codes), decoded)
    if not ok.all():
        raise AssertionError(f"E4M3 code {int(np.argmin(ok)):#04x} decodes wrong")

    # Every E4M3 and E2M1 value, the midpoints between neighbours (ties), the
    # floats just beside them, values past saturation and random floats.
    grid = np.unique(np.abs(decoded[np.isfinite(decoded)]))
    e2m1_grid = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])
    points = []
    for g in (grid, e2m1_grid):
        mid = (g[:-1] + g[1:]) / 2
        points += [g, mid, np.nextafter(mid.astype(np.float32), np.float32(0)),
                   np.nextafter(mid.astype(np.float32), np.float32(np.inf))]
    x = np.concatenate(points + [np.array([2.0 ** -10, 2.0 ** -11, 1e-30, 450.0, 464.0, 1e6, 6.5, 7.0, 100.0,
                                           0.25, 0.75, np.inf]),
                                 rng.standard_normal(1 << 14) * np.exp2(rng.integers(-12, 10, 1 << 14))])
    x = np.concatenate([x, -x]).astype(np.float32)
    with np.errstate(invalid="ignore"):
        clipped8 = np.clip(x, -numerics.E4M3_MAX, numerics.E4M3_MAX)
        clipped4 = np.clip(x, -numerics.E2M1_MAX, numerics.E2M1_MAX)
        checks = [("E4M3", numerics.e4m3(x), clipped8.astype(ml_dtypes.float8_e4m3fn).astype(np.float64)),
                  ("E2M1", numerics.e2m1(x), clipped4.astype(ml_dtypes.float4_e2m1fn).astype(np.float64))]
    if not np.isnan(numerics.e4m3(np.nan)) or not np.isnan(numerics.e2m1(np.nan)):
        raise AssertionError("NaN must round to NaN")
    for name, got, expected in checks:
        ok = same(got, expected)
        if not ok.all():
            first = int(np.argmin(ok))
            raise AssertionError(f"{name} rounding of {float(x[first])!r}: {got[first]} != {expected[first]}")

def check_kv_codec(rng):
    h = kv_codec.HADAMARD
    close(h @ h, np.eye(256), 1e-12, "the rotation is its own inverse")
    one_hot = np.zeros(256)
    one_hot[0] = 1.0
    close(kv_codec.rotate(one_hot), np.full(256, 0.0625), 0, "one-hot row rotates to 1/16 everywhere")

    zero = np.zeros((2, 256))
    for dtype in kv_codec.KV_DTYPES:
        k, v = kv_codec.store(dtype, zero, zero)
        close(k, zero, 0, f"{dtype} keeps zero keys")
        close(v, zero, 0, f"{dtype} keeps zero values")

    # Group of 16 whose largest magnitude is 6: scale 1, codes are the values
    # rounded to E2M1; 0.25 lies halfway between 0 and 0.5 and goes to 0.
    group = np.array([6.0, 0.25, 0.75, -1.25, 2.5, 5.0, -6.0, 0.1] + [0.0] * 8)
    expected = np.array([6.0, 0.0, 1.0, -1.0, 2.0, 4.0, -6.0, 0.0] + [0.0] * 8)
    close(kv_codec._nvfp4_groups(np.tile(group, 16)), np.tile(expected, 16), 0, "nvfp4 group codes")
    # A tiny group keeps the smallest scale 2^-9 instead of flushing to zero
    # (3e-3 / 2^-9 = 1.54 rounds to the code 1.5).
    tiny = np.tile(np.array([3e-3] + [0.0] * 15), 16)
    close(kv_codec._nvfp4_groups(tiny), np.tile(np.array([1.5 * 2.0 ** -9] + [0.0] * 15), 16), 0, "nvfp4 tiny group")
    # Largest magnitude 448: FP8 scale 1, codes are E4M3 roundings.
    row = rng.uniform(-448, 448, 256)
    row[3] = 448.0
    close(kv_codec._fp8_row(row), numerics.e4m3(row), 0, "fp8 row at scale one")
    # int8: error at most half a step of the group's FP16 scale.
    row = numerics.bf16(rng.normal(size=256))
    step = np.repeat(numerics.fp16(np.abs(row.reshape(4, 64)).max(axis=1) / 127.0), 64)
    if np.any(np.abs(kv_codec._int8_groups(row) - row) > 0.5 * step + 1e-12):
        raise AssertionError("int8 error exceeds half a step")
    # bf16 cache: keys unchanged, values rounded to FP16.
    k = numerics.bf16(rng.normal(size=(3, 256)) * 1e-6)
    k_out, v_out = kv_codec.store("bf16", k, k)
    close(k_out, k, 0, "bf16 keys")
    close(v_out, numerics.fp16(k), 0, "bf16 values in FP16")
    # The quantised forms stay near the rows they store.
    rows = numerics.bf16(rng.normal(size=(8, 256)))
    for dtype, bound in (("int8", 0.04), ("fp8", 0.15), ("nvfp4", 0.8), ("k8v4", 0.8)):
        k_out, v_out = kv_codec.store(dtype, rows, rows)
        close(k_out, rows, bound, f"{dtype} keys")
        close(v_out, rows, bound, f"{dtype} values")


def brute_force_attention(q, keys, values, positions, scale):
    t, hq, d = q.shape
    group = hq // keys.shape[1]
    out = np.zeros((t, hq, d))
    for i in range(t):
        for h in range(hq):
            weights = [math.exp(scale * float(np.dot(q[i, h], keys[j, h // group]))) for j in range(positions[i] + 1)]
            total = sum(weights)
            for j, w in enumerate(weights):
                out[i, h] += (w / total) * values[j, h // group]
    return out


def check_attention(rng):
    # Three queries at positions 4..6 over 7 cached positions, 4 query heads on 2 KV heads.
    q, keys, values = rng.normal(size=(3, 4, 8)), rng.normal(size=(7, 2, 8)), rng.normal(size=(7, 2, 8))
    positions = np.array([4, 5, 6])
    close(causal_attention(q, keys, values, positions, 0.35),
          brute_force_attention(q, keys, values, positions, 0.35), 1e-12, "attention")


def check_delta_rule(rng):
    t, hk, hv, dk, dv = 5, 2, 4, 6, 3
    q = rng.normal(size=(t, hk, dk))
    k = rng.normal(size=(t, hk, dk))
    k /= np.linalg.norm(k, axis=-1, keepdims=True)
    v = rng.normal(size=(t, hv, dv))
    g = -rng.uniform(0.0, 1.0, size=(t, hv))
    beta = rng.uniform(0.0, 1.0, size=(t, hv))
    start = rng.normal(size=(hv, dv, dk))
    out, state = gated_delta_rule(q, k, v, g, beta, start.copy(), 0.5)
    # Matrix form: S_t = S_{t-1} exp(g) (I - beta k k^T) + beta v k^T.
    for h in range(hv):
        s = start[h]
        for i in range(t):
            kk = k[i, h // 2]
            s = math.exp(g[i, h]) * s @ (np.eye(dk) - beta[i, h] * np.outer(kk, kk)) + beta[i, h] * np.outer(v[i, h], kk)
            close(out[i, h], 0.5 * s @ q[i, h // 2], 1e-12, "delta-rule output")
        close(state[h], s, 1e-12, "delta-rule state")
    # Two runs with the state carried equal one run.
    first, mid = gated_delta_rule(q[:2], k[:2], v[:2], g[:2], beta[:2], start.copy(), 0.5)
    second, end = gated_delta_rule(q[2:], k[2:], v[2:], g[2:], beta[2:], mid, 0.5)
    close(np.concatenate([first, second]), out, 1e-12, "split delta rule")
    close(end, state, 1e-12, "split delta-rule state")


def check_rope(rng):
    config = {"model_type": "qwen3_5_text", "hidden_size": 8, "vocab_size": 4, "rms_norm_eps": 1e-6,
              "num_hidden_layers": 1, "layer_types": ["full_attention"], "num_attention_heads": 1,
              "num_key_value_heads": 1, "head_dim": 256, "intermediate_size": 8,
              "rope_parameters": {"rope_theta": 10000000, "partial_rotary_factor": 0.25,
                                  "mrope_section": [11, 11, 10]}}
    cfg = Config(config)
    # Interleaved axes: 0, 1, 2 repeated ten times, then 0, 1.
    if list(cfg.axis_table) != [0, 1, 2] * 10 + [0, 1]:
        raise AssertionError(f"axis table {list(cfg.axis_table)}")
    model = TextModel(cfg, None, "bf16", numerics.identity)
    q, k = rng.normal(size=(1, 1, 256)), rng.normal(size=(1, 1, 256))

    def rotated(x, position):
        return model._rope(x, np.array([[position] * 3]))

    close(rotated(q, 0), q, 0, "position 0 leaves a head unchanged")
    close(rotated(q, 9)[..., 64:], q[..., 64:], 0, "elements beyond the rotary width stay")
    close(np.linalg.norm(rotated(q, 9)), np.linalg.norm(q), 1e-12, "rotation keeps the norm")
    # Scores depend on the distance of the positions only (angles are single precision).
    base = float(np.sum(rotated(q, 7) * rotated(k, 3)))
    close(float(np.sum(rotated(q, 107) * rotated(k, 103))), base, 1e-4, "relative positions")
    # Each pair takes its position from its own axis.
    axes = model._rope(q, np.array([[5, 0, 0]]))
    close(axes[..., 1], q[..., 1], 0, "pair 1 reads the height axis")
    close(axes[..., 0], rotated(q, 5)[..., 0], 0, "pair 0 reads the temporal axis")


def check_moe_routing(rng):
    """Top-k by score, equal scores by the smaller index; softmax weights over
    the chosen scores; the shared expert scaled by the sigmoid of its score."""

    class Moe:
        moe, experts, top_k, hidden = True, 4, 2, 3

    h = Moe.hidden
    # Rows of the router give scores 1, 3, 3, 2 for the input (1, 0, 0).
    router = np.array([[1.0, 0, 0], [3.0, 0, 0], [3.0, 0, 0], [2.0, 0, 0]])
    experts = [(rng.normal(size=(2, h)), rng.normal(size=(2, h)), rng.normal(size=(h, 2))) for _ in range(4)]
    shared = (rng.normal(size=(2, h)), rng.normal(size=(2, h)), rng.normal(size=(h, 2)))
    w = {"moe/router": router, "moe/shared_score": np.array([[0.5, 0, 0]]), "moe/experts": experts,
         "moe/shared": shared}
    model = TextModel(Moe, None, "bf16", numerics.identity)
    x = np.array([[1.0, 0.0, 0.0]])
    got = model._moe(0, w, x, [0])

    def ffn(gate, up, down):
        return down @ (numerics.silu(gate @ x[0]) * (up @ x[0]))

    expected = 0.5 * ffn(*experts[1]) + 0.5 * ffn(*experts[2]) + numerics.sigmoid(0.5) * ffn(*shared)
    close(got[0], expected, 1e-12, "MoE routing")
    close(model.min_routing_margin, 1.0, 0, "routing margin between the last taken and the first left expert")


def check_row_split_blocks(rng):
    """A row-split matrix decodes alike whole and in blocks of rows (random
    bytes are a valid encoding; some scales are not finite)."""
    for fmt in weight_formats.ROW_SPLIT:
        n, k = 7, 200
        size = weight_formats.encoded_size(fmt, "row_split_k128_v1", [n, k])
        data = rng.integers(0, 256, size, dtype=np.uint8)
        kept = weight_formats.BLOCK_VALUES
        with np.errstate(invalid="ignore", over="ignore"):
            whole = weight_formats.decode(fmt, "row_split_k128_v1", [n, k], data)
            try:
                weight_formats.BLOCK_VALUES = 3 * 256  # blocks of 3 rows (256 padded columns)
                blocks = weight_formats.decode(fmt, "row_split_k128_v1", [n, k], data)
            finally:
                weight_formats.BLOCK_VALUES = kept
        if not np.array_equal(whole, blocks, equal_nan=True):
            raise AssertionError(f"{fmt}: decoding in blocks of rows differs")


def check_decode_rows(rng):
    """A row range of a matrix decodes from its own bytes to the rows of the
    whole decoding, in every format (NVFP4 at its 128-row tiles only)."""
    cases = [(fmt, "row_split_k128_v1", [7, 200], [(0, 7), (2, 5), (6, 7)]) for fmt in weight_formats.ROW_SPLIT]
    cases += [("fp8_e4m3fn_row_bf16", "row_scale_v1", [5, 48], [(1, 4)]),
              ("bf16", "contiguous_le_v1", [4, 6], [(1, 3)]),
              ("nvfp4", "block_scale_k16_m128x4_v1", [384, 128], [(128, 384), (0, 128)])]
    for fmt, layout, shape, ranges in cases:
        data = rng.integers(0, 256, weight_formats.encoded_size(fmt, layout, shape), dtype=np.uint8)
        read = lambda offset, length: data[offset : offset + length].tobytes()  # noqa: E731
        with np.errstate(invalid="ignore", over="ignore"):
            whole = weight_formats.decode(fmt, layout, shape, data)
            for a, b in ranges:
                rows = weight_formats.decode_rows(fmt, layout, shape, read, a, b)
                if rows is None or not np.array_equal(rows, whole[a:b], equal_nan=True):
                    raise AssertionError(f"{fmt}: rows [{a}, {b}) decode unlike the whole matrix's")
    if weight_formats.decode_rows("nvfp4", "block_scale_k16_m128x4_v1", [384, 128], read, 64, 128) is not None:
        raise AssertionError("nvfp4 rows cut inside a tile decoded")


def checks():
    rng = np.random.default_rng(5)
    check_row_split_blocks(rng)
    check_decode_rows(rng)
    check_bf16_rounding(rng)
    check_fp8_fp4_codes(rng)
    check_moe_routing(rng)
    check_kv_codec(rng)
    check_attention(rng)
    check_delta_rule(rng)
    check_rope(rng)


def quantisation_bound(fmt, original):
    """A coarse bound on the error the format's round-to-nearest encoding may
    make on each value of a [rows, columns] matrix (its scales rounded as
    stored): it catches misplaced bits and signs; the exact comparison with
    the engine's decodings catches the rest."""
    rows = original.reshape(original.shape[0], -1)
    if fmt in weight_formats.ROW_SPLIT:
        group, _, bits = weight_formats.ROW_SPLIT[fmt]
        padded = np.zeros((rows.shape[0], -(-rows.shape[1] // group) * group))
        padded[:, : rows.shape[1]] = rows
        amax = np.abs(padded.reshape(rows.shape[0], -1, group)).max(axis=2)
        step = np.repeat(amax / (2 ** (bits - 1) - 1), group, axis=1)[:, : rows.shape[1]]
        return (0.5 * step + amax.max() * 2.0 ** -10).reshape(original.shape)
    if fmt == "fp8_e4m3fn_row_bf16":
        amax = np.abs(rows).max(axis=1, keepdims=True)
        return (np.abs(rows) * 2.0 ** -3 + amax * 2.0 ** -9).reshape(original.shape)
    if fmt == "nvfp4":
        amax = np.abs(rows.reshape(rows.shape[0], -1, 16)).max(axis=2)
        return np.repeat(amax * 0.25 + np.abs(rows).max() * 2.0 ** -9, 16, axis=1).reshape(original.shape)
    if fmt == "bf16":
        return np.abs(original) * 2.0 ** -8
    return np.zeros(original.shape)


def decoders(path, expected_path):
    import json

    artifact = Artifact(path)
    expected = json.load(open(expected_path))
    if not expected:
        raise AssertionError("no expected tensors")
    for object_id, record in expected.items():
        got = artifact.object_values(object_id)
        want = np.asarray(record["decoded"], dtype=np.float64)
        if got.size != want.size:
            raise AssertionError(f"{object_id}: {got.size} values, expected {want.size}")
        # The engine's decodings are single precision.
        close(got.reshape(-1), want, 1e-6 * max(1.0, float(np.max(np.abs(want)))), object_id)
        # And the values stay within the format's rounding of what was encoded.
        original = np.asarray(record["original"], dtype=np.float64).reshape(got.shape)
        fmt = artifact.object_format(object_id)
        if np.any(np.abs(got - original) > quantisation_bound(fmt, original)):
            raise AssertionError(f"{object_id}: decoded values stray beyond the format's rounding")


def check_tolerance(path, cfg, weights, prompt, result):
    """The tolerance admits a pass that rounds differently and refuses passes
    with plain faults."""
    ids = result["greedy_ids"]
    reported = np.array([step["logits"] for step in result["steps"]])
    rng = np.random.default_rng(11)

    def displaced(x):  # every BF16 rounding taken from a value up to half a unit away
        x = np.asarray(x, dtype=np.float64)
        return numerics.bf16(x * (1.0 + rng.uniform(-2.0 ** -9, 2.0 ** -9, size=x.shape)))

    def distance(w, rounding=numerics.bf16):
        logits, _ = reference_forward.run_sequence(cfg, w, "bf16", rounding, prompt, 4, ids[:-1])
        return float(np.max(np.abs(logits - reported)))

    if not distance(weights, displaced) <= result["tolerance"]:
        raise AssertionError(f"{path}: differently placed roundings exceed the tolerance")
    attention = cfg.layer_types.index("full_attention")
    linear = cfg.layer_types.index("linear_attention")
    faults = {
        "query norm without its unit offset": lambda w: w.layers[attention].update(
            {"attention/query_norm": w.layers[attention]["attention/query_norm"] - 1.0}),
        "a and b gating rows swapped": lambda w: w.layers[linear].update(
            {"gdn/a_projection": w.layers[linear]["gdn/b_projection"],
             "gdn/b_projection": w.layers[linear]["gdn/a_projection"]}),
        "final norm without its unit offset": lambda w: setattr(w, "final_norm", w.final_norm - 1.0),
    }
    for name, fault in faults.items():
        broken = copy.copy(weights)
        broken.layers = [type(layer)(layer) for layer in weights.layers]
        fault(broken)
        if not distance(broken) > result["tolerance"]:
            raise AssertionError(f"{path}: the tolerance admits a fault: {name}")


def smoke(paths):
    prompt = [3, 17, 250, 9, 42, 101, 7, 64, 33]
    for path in paths:
        loaded = reference_forward.Loaded(path)
        artifact, cfg, weights, domain = loaded.artifact, loaded.cfg, loaded.weights, loaded.domain()
        results = {}
        for chunk in (len(prompt), 4, 1):
            args = reference_forward.parse_args([path, "--tokens", ",".join(map(str, prompt)),
                                                 "--chunk", str(chunk), "--steps", "3", "--full-logits"])
            results[chunk] = reference_forward.generate(cfg, weights, args, domain)
        base = results[len(prompt)]
        if base["tolerance"] <= 0 or not math.isfinite(base["tolerance"]):
            raise AssertionError(f"{path}: tolerance {base['tolerance']}")
        for chunk, result in results.items():
            if result["greedy_ids"] != base["greedy_ids"]:
                raise AssertionError(f"{path}: chunk {chunk} changes the greedy ids")
            for a, b in zip(result["steps"], base["steps"]):
                close(a["logits"], b["logits"], 1e-9, f"{path}: chunk {chunk} logits")
        check_tolerance(path, cfg, weights, prompt, base)
        if cfg.moe and not base["routing_stable"] and cfg.top_k == cfg.experts:
            raise AssertionError(f"{path}: routing that takes every expert reported unstable")
        # Scoring the generated continuation: the log-probability of each
        # greedy token is the largest one of its column.
        sequence = prompt + base["greedy_ids"][:-1]
        args = reference_forward.parse_args([path, "--tokens", ",".join(map(str, sequence)), "--chunk", "4", "--score"])
        scored = reference_forward.score(cfg, weights, args, domain)
        if scored["argmax"][len(prompt) - 1 :] != base["greedy_ids"][:-1]:
            raise AssertionError(f"{path}: scoring argmax differs from the greedy ids")
        for logprob in scored["logprobs"]:
            if not logprob <= 0.0:
                raise AssertionError(f"{path}: log-probability {logprob} above zero")
        # Forcing other ids: each step's greedy id is the argmax of scoring that path.
        forced = [11, 12]
        args = reference_forward.parse_args([path, "--tokens", ",".join(map(str, prompt)), "--forced", "11,12"])
        steered = reference_forward.generate(cfg, weights, args, domain)
        args = reference_forward.parse_args([path, "--tokens", ",".join(map(str, prompt + forced)), "--score"])
        if steered["greedy_ids"][:2] != reference_forward.score(cfg, weights, args, domain)["argmax"][-2:]:
            raise AssertionError(f"{path}: forced steps differ from scoring")
        if "mtp" in artifact.directory["components"]:
            check_mtp_drafts(path, loaded, prompt, domain, base["greedy_ids"][0])


def check_mtp_drafts(path, loaded, prompt, domain, next_token):
    cfg, weights = loaded.cfg, loaded.weights
    records = {}
    for chunk in (len(prompt), 4, 1):
        args = reference_forward.parse_args([path, "--tokens", ",".join(map(str, prompt)), "--chunk", str(chunk),
                                             "--mtp-drafts", "3"])
        records[chunk] = reference_forward.mtp_drafts(loaded, args, domain, next_token)
    base = records[len(prompt)]
    if len(base["drafts"]) != 3 or not 0 < base["tolerance"] < math.inf:
        raise AssertionError(f"{path}: MTP record {base}")
    for chunk, record in records.items():
        if record["drafts"] != base["drafts"]:
            raise AssertionError(f"{path}: chunk {chunk} changes the MTP drafts")
        for a, b in zip(record["steps"], base["steps"]):
            close([v for _, v in a["top"]], [v for _, v in b["top"]], 1e-9, f"{path}: chunk {chunk} MTP logits")
    for step in base["steps"]:
        if step["top"][0][0] != step["draft"] or not 0 <= step["draft"] < domain:
            raise AssertionError(f"{path}: MTP draft is not the best id of the token domain")
    # Draft 2 is the head's proposal for the column that pairs draft 1 with
    # the MTP hidden of the prompt's last column, at the next position.
    mtp = loaded.mtp()
    hidden, _ = reference_forward.prompt_hidden(cfg, weights, "bf16", numerics.bf16, prompt, len(prompt))
    model = mtp_model.MtpModel(cfg, weights, mtp, "bf16", numerics.bf16)
    following = prompt[1:] + [next_token]
    last = model.forward(following, hidden)[-1:]
    if model.position != len(prompt):
        raise AssertionError(f"{path}: MTP columns are not at the prompt positions")
    second = model.logits(model.forward([base["drafts"][0]], last))[0]
    if int(np.argmax(second[:domain])) != base["drafts"][1]:
        raise AssertionError(f"{path}: the second MTP draft does not follow from the first")


def rows(paths):
    for path in paths:
        request = [path, "--tokens", "3,17,250,9,42,101,7,64,33", "--steps", "2", "--full-logits"]
        if "mtp" in reference_forward.Loaded(path).artifact.directory["components"]:
            request += ["--mtp-drafts", "2"]
        args = reference_forward.parse_args(request)
        kept = reference_forward.run(args, reference_forward.Loaded(path))
        limits = artifact.LARGE_OBJECT_VALUES, artifact.KEPT_VALUES
        artifact.LARGE_OBJECT_VALUES, artifact.KEPT_VALUES = 0, 0
        try:
            by_rows = reference_forward.run(args, reference_forward.Loaded(path))
        finally:
            artifact.LARGE_OBJECT_VALUES, artifact.KEPT_VALUES = limits
        if by_rows != kept:
            raise AssertionError(f"{path}: decoding by rows at each use changes the record")


def main(argv):
    if argv[:1] == ["checks"] and len(argv) == 1:
        checks()
    elif argv[:1] == ["decoders"] and len(argv) == 3:
        decoders(argv[1], argv[2])
    elif argv[:1] == ["smoke"] and len(argv) >= 2:
        smoke(argv[1:])
    elif argv[:1] == ["rows"] and len(argv) >= 2:
        rows(argv[1:])
    else:
        sys.stderr.write(__doc__)
        return 2
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The modelled time of one decode pass at full model size, from the launches
of one counted pass of a model with one layer of each kind or more
(drelix-perf-pass): the pass's head and tail launches once, each layer kind's
launches (those of its first layer in the counted pass) times the layer count
of that kind in the full model.

Per kernel: DRAM bytes (the distinct sectors read plus the distinct sectors
written: a sector both read and written moves twice), requested bytes, the
ideal bytes, the MMA work and the modelled time max(DRAM bytes / bandwidth,
MMA work / tensor throughput) plus the launch cost. The ideal bytes of a
launch, from the regions it touched and the pass's shapes:
  weights: every byte of every weight object it reads (an embedding gather:
    the rows it reads; a sparse MoE expert bank: every byte of each expert it
    reads, the experts the counted pass's router chose; a launch that reads
    under 90% of a stacked parent, one projection of several: what it
    reads);
  KV: an attention kernel the context's rows of its layer (keys, values and
    their scales of every position before the new token, by the cache's
    geometry) plus what it writes; any other
    launch what it touches (page tables);
  state: what it touches (a recurrence reads and writes its slot whole);
  activations: at most its inputs and outputs by shape (a linear: K and N
    values per row plus a residual of N; the split attention kernel only its
    query, keys and values in, its reduction only its output), else what it
    touches. Partials written by one launch and read by the next are not
    ideal.

A DFlash round (drelix-perf-pass --dflash K) adds the draft's launches
(section "draft": the context append and the proposal) once each; the
launches that read or move the target's features (the append's feature
projection and gather, the verification's feature capture) are scaled from
the counted model's feature layers to the full model's (--feature-layers);
and the round adds the speculative replay fold, which a one-layer model
cannot run: its bytes are its ideal, each GDN layer's state slot of every
row read and written, one graph node per GDN layer.
"""
import argparse
import json
import sys

BANDWIDTH = 1792e9  # bytes/s
# Dense tensor throughput with FP32 accumulation, from NVIDIA's published
# RTX 5090 figure (3,352 AI TOPS: FP4 with 2:4 sparsity) and its ratios:
# halved for dense, FP8 at half of FP4, FP16/BF16 at half of FP8, and the
# GeForce half rate of FP32 accumulation for FP16/BF16 and FP8.
TENSOR = {
    "nvfp4.m16n8k64": 1676e12,
    "e4m3.m16n8k32": 419e12,
    "s8.m16n8k32": 838e12,
    "bf16.m16n8k16": 209.5e12,
    "f16.m16n8k16": 209.5e12,
    "tf32.m16n8k8": 104.8e12,
}
LAUNCH_EAGER = 3e-6
LAUNCH_GRAPH_NODE = 1.5e-6
LAUNCH_DEPENDENT = 0.5e-6


def load(path):
    launches, model = [], None
    with open(path) as f:
        for line in f:
            record = json.loads(line)
            if "model" in record:
                model = record["model"]
            else:
                launches.append(record)
    return launches, model


def short_name(launch):
    kernel = launch["kernel"]
    for prefix in ("void ", "ops::kernel::", "ops::detail::", "small_t::", "gdn::"):
        kernel = kernel.replace(prefix, "")
    return kernel.split("<")[0].split("(")[0].split(" at 0x")[0]


def sample_scale(launch):
    """Grid blocks per block run: above 1 for a launch that ran a sample."""
    grid = launch["grid"][0] * launch["grid"][1] * launch["grid"][2]
    return grid / launch["blocks"] if launch["blocks"] else 1.0


def scaled_regions(launch):
    """The launch's regions, a sampled launch's traffic scaled by its block
    count and capped at each region's size."""
    scale = sample_scale(launch)
    if scale == 1.0:
        return launch["regions"]
    out = []
    for r in launch["regions"]:
        cap = r.get("bytes", float("inf"))
        out.append(dict(r, read=min(r["read"] * scale, cap), written=min(r.get("written", 0) * scale, cap)))
    return out


def ideal_bytes(launch, shapes):
    """(ideal, weight + KV part, experts read) of one launch."""
    name = launch["kernel"]
    # The columns of the pass: the rows of a decode pass, the tokens of a prefill chunk.
    batch, context = shapes["tokens"], shapes["context"]
    prefill = shapes["prefill_chunk"] > 0
    regions = scaled_regions(launch)
    touched = lambda kind, key: sum(r[key] for r in regions if r["kind"] == kind)
    weight = 0
    experts = 0
    linear_k = linear_n = 0
    for r in regions:
        if r["kind"] != "weight":
            continue
        if "embed_gather" in name:
            weight += r["read"]
        elif "moe" in name and shapes["experts"] and r["read"] < 0.9 * r["bytes"]:
            expert = r["bytes"] / shapes["experts"]
            count = max(1, round(r["read"] / expert))
            experts = max(experts, count)
            weight += count * expert
        else:
            # A launch that reads only some rows of a stacked parent (one
            # projection of several in one object) must read those rows.
            part = r["read"] / r["bytes"] if r["read"] < 0.9 * r["bytes"] else 1.0
            weight += r["bytes"] * part
            shape = r.get("shape", [])
            if r["bytes"] >= (256 << 10) and len(shape) == 2:
                linear_n += round(shape[0] * part)
                linear_k = max(linear_k, shape[1])
    kv = touched("kv", "read") + touched("kv", "written")
    if "causal_attention" in name and "reduce" not in name:
        # A prefill chunk's rows attend to the context and the chunk: each
        # position's keys and values read once.
        rows = context + batch if prefill else context * batch
        kv = rows * shapes["kv_token_bytes"] + touched("kv", "written")
    state = touched("state", "read") + touched("state", "written")
    act_read, act_written = touched("activation", "read"), touched("activation", "written")
    if "causal_attention" in name and "reduce" in name:
        act_read, act_written = 0, min(act_written, shapes["q_heads"] * shapes["head_dim"] * batch * 2)
    elif "causal_attention" in name:
        q = (shapes["q_heads"] + 2 * shapes["kv_heads"]) * shapes["head_dim"] * batch * 2
        # A decode pass's split attention writes partials (its reduction
        # writes the output); a prefill chunk's attention its output.
        out = shapes["q_heads"] * shapes["head_dim"] * batch * 2 if prefill else 0
        act_read, act_written = min(act_read, q + 64 * batch), min(act_written, out)
    elif linear_n:
        act_read = min(act_read, (linear_k + linear_n) * batch * 2 + 64 * batch)
        act_written = min(act_written, linear_n * batch * 2)
    return weight + kv + state + act_read + act_written, weight + kv, experts


def feature_scale(launch, model, feature_layers):
    """The full model's feature layers over the counted model's, for a launch
    that reads or moves the target's features; else 1."""
    counted = model.get("feature_layers", 0)
    if not counted or not feature_layers:
        return 1.0
    name = launch["kernel"]
    projection = any("feature_projection" in r["name"] for r in launch["regions"] if r["kind"] == "weight")
    if projection or "prepare_ragged_prefix" in name:
        return feature_layers / counted
    return 1.0


def model_pass(launches, model, counts, graph, feature_layers=0):
    kinds = {}
    for launch in launches:
        if launch["section"] == "layer":
            kinds.setdefault(launch["kind"], launch["layer"])
    shapes = dict(model)
    # Records written before the tool gave the cache's geometry: BF16 keys and values.
    shapes.setdefault("kv_token_bytes", 2 * shapes["kv_heads"] * shapes["head_dim"] * 2)
    shapes.setdefault("prefill_chunk", 0)
    shapes["tokens"] = shapes["prefill_chunk"] or shapes["batch"]
    rows = []
    captured = False
    for launch in launches:
        section = launch["section"]
        scale_features = feature_scale(launch, model, feature_layers)
        if "scatter_bf16_batch" in launch["kernel"]:
            # The verification's feature capture: one copy per feature layer,
            # all of one shape; the first counted one stands for them.
            if captured:
                continue
            captured = True
            multiplier = feature_layers or model.get("feature_layers", 1)
            where = "features"
        elif section == "layer":
            if kinds[launch["kind"]] != launch["layer"]:
                continue
            multiplier = counts[launch["kind"]]
            where = launch["kind"]
        elif section == "draft":
            multiplier = 1
            where = launch["part"]
        else:
            multiplier = 1
            where = section
        scale = sample_scale(launch)
        flops = sum(m["flops"] for m in launch["mma"].values()) * scale
        mma_time = sum(m["flops"] / TENSOR[t] for t, m in launch["mma"].items()) * scale
        if launch["dependent"]:
            cost = LAUNCH_DEPENDENT
        else:
            cost = LAUNCH_GRAPH_NODE if graph else LAUNCH_EAGER
        ideal, weight_kv, experts = ideal_bytes(launch, shapes)
        # A sampled launch's distinct sectors do not scale with its blocks
        # (blocks share their inputs): its DRAM bytes are taken as its ideal.
        dram = ideal if scale > 1.0 else launch["dram_read_bytes"] + launch["dram_written_bytes"]
        dram, ideal, weight_kv = dram * scale_features, ideal * scale_features, weight_kv * scale_features
        flops, mma_time = flops * scale_features, mma_time * scale_features
        time = max(dram / BANDWIDTH, mma_time) + cost
        rows.append({
            "where": where, "kernel": short_name(launch), "grid": launch["grid"], "launches": multiplier,
            "dram": dram, "requested": launch["requested_bytes"] * scale * scale_features, "ideal": ideal,
            "weight_kv": weight_kv, "flops": flops, "time": time, "mma_time": mma_time, "experts": experts,
            "blocks": launch["blocks"] if scale > 1.0 else None,
        })
    return rows


def mb(x):
    return f"{x / 1e6:,.2f}"


def table(rows, title, batch, prefill=False, speculative_round=False):
    out = [f"#### {title}", "",
           "| where | kernel | grid | launches | DRAM MB | requested MB | ideal MB | DRAM / ideal "
           "| MMA GFLOP | time per launch µs | time µs |",
           "|---|---|---|---|---|---|---|---|---|---|---|"]
    total = weight_kv = 0.0
    launches = 0
    worst = (0.0, "")
    for r in rows:
        ratio = r["dram"] / r["ideal"] if r["ideal"] else float("inf")
        grid = "x".join(map(str, r["grid"])) + (f" ({r['blocks']} run)" if r["blocks"] else "")
        out.append(f"| {r['where']} | `{r['kernel']}` | {grid} | {r['launches']} "
                   f"| {mb(r['dram'])} | {mb(r['requested'])} | {mb(r['ideal'])} | {ratio:.3f} "
                   f"| {r['flops'] / 1e9:.3f} | {r['time'] * 1e6:.2f} | {r['time'] * r['launches'] * 1e6:,.1f} |")
        total += r["time"] * r["launches"]
        weight_kv += r["weight_kv"] * r["launches"]
        launches += r["launches"]
        if r["ideal"] >= 1e6 and ratio > worst[0]:
            worst = (ratio, r["kernel"])
    dram = sum(r["dram"] * r["launches"] for r in rows)
    ideal = sum(r["ideal"] * r["launches"] for r in rows)
    fraction = weight_kv / BANDWIDTH / total
    per_layer = {}
    for r in rows:  # the gate-up and down banks of one layer read the same experts
        per_layer[r["where"]] = max(per_layer.get(r["where"], 0), r["experts"])
    multiplier = {r["where"]: r["launches"] for r in rows}
    experts = sum(n * multiplier[w] for w, n in per_layer.items())
    expert_note = f" Experts read per pass: {experts} ({per_layer.get('gdn', 0)} in each linear-attention layer, {per_layer.get('full', 0)} in each full-attention layer)." \
        if experts else ""
    if prefill:
        mma = sum(r["mma_time"] * r["launches"] for r in rows)
        bound = sum(r["mma_time"] * r["launches"] for r in rows if r["mma_time"] > r["dram"] / BANDWIDTH)
        out += ["",
                f"Chunk: {launches} launches, DRAM {mb(dram)} MB against ideal {mb(ideal)} MB "
                f"({dram / ideal:.3f}), MMA {sum(r['flops'] * r['launches'] for r in rows) / 1e12:,.2f} TFLOP; "
                f"modelled {total * 1e6:,.1f} µs, {batch / total:,.1f} prompt tokens/s; the MMA-bound launches "
                f"{bound / total:.1%} of the time (MMA work alone {mma * 1e6:,.1f} µs); weights and KV "
                f"{mb(weight_kv)} MB would take {weight_kv / BANDWIDTH * 1e6:,.1f} µs at the full bandwidth."
                + expert_note,
                ""]
        return "\n".join(out), {"time": total, "tokens_per_second": batch / total, "mma_time": mma}
    if speculative_round:
        out += ["",
                f"The round's launches: {launches}, DRAM {mb(dram)} MB against ideal {mb(ideal)} MB "
                f"({dram / ideal:.3f}), weights and KV {mb(weight_kv)} MB; modelled {total * 1e6:,.1f} µs "
                f"before the replay fold; largest DRAM / ideal of a kernel with at least 1 MB ideal: "
                f"{worst[0]:.3f} (`{worst[1]}`).",
                ""]
        return "\n".join(out), {"time": total}
    out += ["",
            f"Pass: {launches} launches, DRAM {mb(dram)} MB against ideal {mb(ideal)} MB "
            f"({dram / ideal:.3f}), weights and KV {mb(weight_kv)} MB; modelled "
            f"{total * 1e6:,.1f} µs, {batch / total:,.1f} tokens/s, {fraction:.1%} of the bandwidth limit; "
            f"largest DRAM / ideal of a kernel with at least 1 MB ideal: {worst[0]:.3f} (`{worst[1]}`)."
            + expert_note,
            ""]
    return "\n".join(out), {"time": total, "tokens_per_second": batch / total, "fraction": fraction}


def dflash_round(rows, model, counts, graph):
    """The round's parts, the fold from its ideal, and the tokens per second
    of a round per accepted length 1 .. K + 1 (lines of markdown)."""
    part = lambda names: sum(r["time"] * r["launches"] for r in rows if r["where"] in names)
    append, proposal = part({"append"}), part({"proposal"})
    verify = sum(r["time"] * r["launches"] for r in rows) - append - proposal
    batch, k = model["batch"], model["dflash"]
    gdn = counts.get("gdn", 0)
    fold_bytes = 2 * model["state_slot_bytes"] * batch
    fold = gdn * (fold_bytes / BANDWIDTH + (LAUNCH_GRAPH_NODE if graph else LAUNCH_EAGER))
    total = append + proposal + verify + fold
    lines = [f"Round: context append {append * 1e6:,.1f} µs, proposal {proposal * 1e6:,.1f} µs, "
             f"target verification of {k + 1} columns {verify * 1e6:,.1f} µs, replay fold (its ideal, "
             f"{fold_bytes / 1e6:.2f} MB in each of {gdn} GDN layers) {fold * 1e6:,.1f} µs: "
             f"{total * 1e6:,.1f} µs per round.", "",
             "| accepted length a | " + " | ".join(str(a) for a in range(1, k + 2)) + " |",
             "|---|" + "---|" * (k + 1),
             "| tokens/s | " + " | ".join(f"{a * batch / total:,.1f}" for a in range(1, k + 2)) + " |", ""]
    return "\n".join(lines), {"round_time": total, "append": append, "proposal": proposal, "verify": verify,
                              "fold": fold}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("launches", help="drelix-perf-pass output")
    parser.add_argument("--layers", required=True, help="layer counts of the full model, e.g. gdn=30,full=10")
    parser.add_argument("--title", default="decode pass")
    parser.add_argument("--eager", action="store_true", help="eager launches (default: a replayed graph)")
    parser.add_argument("--q-heads", type=int, required=True)
    parser.add_argument("--kv-heads", type=int, required=True)
    parser.add_argument("--head-dim", type=int, required=True)
    parser.add_argument("--experts", type=int, default=0, help="routed experts of a sparse MoE block")
    parser.add_argument("--feature-layers", type=int, default=0,
                        help="target layers a DFlash head reads features of in the full model")
    parser.add_argument("--summary", help="write the pass's figures as JSON here")
    args = parser.parse_args()
    launches, model = load(args.launches)
    if model is None:
        sys.exit("no model record in " + args.launches)
    counts = {k: int(v) for k, v in (item.split("=") for item in args.layers.split(","))}
    model.update(q_heads=args.q_heads, kv_heads=args.kv_heads, head_dim=args.head_dim,
                 experts=args.experts)
    rows = model_pass(launches, model, counts, not args.eager, args.feature_layers)
    chunk = model.get("prefill_chunk", 0)
    text, summary = table(rows, args.title, chunk or model["batch"], prefill=chunk > 0,
                          speculative_round=bool(model.get("dflash")))
    print(text)
    if model.get("dflash"):
        text, round_summary = dflash_round(rows, model, counts, not args.eager)
        print(text)
        summary.update(round_summary)
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(summary, f)


if __name__ == "__main__":
    main()

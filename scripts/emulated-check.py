"""Checks one greedy generation of the emulated backend against the numpy
reference forward and the host backend's token ids.

usage: emulated-check.py --model ARTIFACT --record STEP_LOGITS_JSON
           --logits STEP_LOGITS_F32 --host-ids "1 2 3" [--kv-dtype bf16]
           [--chunk N] [--reference-out FILE]

The record and the logits are those drelix-step-logits wrote on the emulated
backend (the prompt ids, the generated ids, and the logits of the tokenizer's
ids at every step). The reference forward runs the same prompt in the same
prefill chunks and is fed the emulated run's own tokens, so every step stays
comparable after a near tie. Its tolerance is its own, fixed before the
emulated logits are read: three times the largest deviation between its
BF16-rounded and its float64 pass plus one BF16 unit of the largest logit
(see reference_forward.py), so it follows the roundings of the model's
weight formats and of the engine's activation storage and is not tuned here.

Every step's logits must lie within the tolerance of the reference's. A step
whose reference margin (top-1 minus top-2 logit) exceeds twice the tolerance
is decisive: there the emulated id must equal the reference's greedy id and,
until the host run parts from the emulated one (at a near tie: after it the
two runs continue different texts), the host id. At least half of the steps must be decisive, or the
case says too little (choose another prompt). Prints one line per step and
the count of checked steps; exits 1 on any failure."""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
reference = os.path.join(here, "..", "tests", "models", "qwen3_5", "reference", "reference_forward.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--logits", required=True)
    parser.add_argument("--host-ids", required=True)
    parser.add_argument("--kv-dtype", default="bf16")
    parser.add_argument("--chunk", type=int, default=1024)
    parser.add_argument("--reference-out")
    args = parser.parse_args()

    with open(args.record) as f:
        record = json.load(f)
    prompt, ids, domain = record["prompt_ids"], record["token_ids"], int(record["domain"])
    host = [int(t) for t in args.host_ids.split()]
    steps = len(ids)
    logits = np.fromfile(args.logits, dtype="<f4").astype(np.float64)
    if logits.size != steps * domain:
        sys.exit(f"{args.logits}: {logits.size} values, expected {steps} steps of {domain}")
    logits = logits.reshape(steps, domain)

    command = [sys.executable, reference, args.model, "--kv-dtype", args.kv_dtype,
               "--tokens", ",".join(map(str, prompt)), "--chunk", str(args.chunk), "--steps", str(steps),
               "--token-domain", str(domain), "--top-k", "2", "--domain-logits"]
    if steps > 1:
        command += ["--forced", ",".join(map(str, ids[:-1]))]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("reference forward failed:\n" + run.stderr)
    if args.reference_out:
        with open(args.reference_out, "w") as f:
            f.write(run.stdout)
    expected = json.loads(run.stdout)
    tolerance = float(expected["tolerance"])
    failures = []
    if not expected["routing_stable"]:
        failures.append("the reference's expert routing is near a switch: choose another prompt")
    checked = 0
    parted = False
    print(f"tolerance {tolerance:.6f} (decisive margin > {2 * tolerance:.6f}); {len(prompt)} prompt tokens")
    for s in range(steps):
        step = expected["steps"][s]
        worst = float(np.max(np.abs(logits[s] - np.asarray(step["logits"][:domain], dtype=np.float64))))
        decisive = bool(step["decisive"])
        host_id = host[s] if s < len(host) and not parted else None
        line = (f"step {s}: emulated {ids[s]} host {host_id} reference {step['greedy']} "
                f"margin {step['margin']:.4f} max |logit - reference| {worst:.4f}")
        if worst > tolerance:
            failures.append(f"step {s}: logits differ from the reference by {worst:.6f} > {tolerance:.6f}")
        if decisive:
            checked += 1
            line += " decisive"
            if ids[s] != step["greedy"] or (host_id is not None and host_id != ids[s]):
                failures.append(f"step {s}: decisive, but the ids differ (emulated {ids[s]}, host {host_id}, "
                                f"reference {step['greedy']})")
        if host_id is not None and host_id != ids[s]:
            parted = True
            line += " (the host run parts here)"
        print(line)
    print(f"checked steps: {checked} of {steps}")
    if 2 * checked < steps:
        failures.append(f"only {checked} of {steps} steps are decisive: choose another prompt")
    if not parted and len(host) < steps:
        failures.append(f"the host run stopped after {len(host)} of {steps} tokens")
    for failure in failures:
        print(failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
